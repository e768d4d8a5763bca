// The volume that an unmount or a removal takes off line is the disk's own, whatever letter the
// driver reports for it: a stale letter, or one that Windows has given another volume since,
// must never see the flush, the lock or the dismount meant for the disk, nor the announcement
// that its drive has gone.
#include "DriverTest.h"

#include "VirtualDiskController.h"
#include "VirtualDiskInventory.h"
#include "mount/VirtualDiskVolume.h"

#include <vesk/MemoryStream.h>

#include <winioctl.h>

#include <functional>
#include <memory>

using vesk::P;

namespace {

class CNumberedController : public klv::CVirtualDiskController {
public:
    using klv::CVirtualDiskController::CVirtualDiskController;
    unsigned int getDeviceNumber() const { return static_cast<unsigned int>(deviceNumber); }
};

class VolumeOfflineTest : public CMountTest {
protected:
    // A letter of the prefix's own that no other test takes: the tests with real letters run one
    // at a time.
    static constexpr wchar_t otherDisksLetter = L'K';

    std::unique_ptr<CNumberedController> mount(wchar_t letter) {
        P<vesk::CMemoryStream> disk = new vesk::CMemoryStream(1 << 20);
        return std::make_unique<CNumberedController>(controlDevicePath(), disk, disk, letter, 512);
    }
};

TEST_F(VolumeOfflineTest, FlushLockAndDismountReachTheDisksOwnDeviceWhateverLetterTheDriverReports) {
    struct CRemoval {
        const char* name;
        std::function<void(std::unique_ptr<CNumberedController>&, const std::wstring&)> remove;
    };
    const CRemoval removals[] = {
        {"the controller's unforced unmount",
         [](std::unique_ptr<CNumberedController>& disk, const std::wstring&) { disk->ensureUnmounted(false); }},
        {"the inventory's unforced removal",
         [](std::unique_ptr<CNumberedController>& disk, const std::wstring& control) {
             klv::CVirtualDiskInventory(control).removeDisk(disk->getDeviceNumber());
         }},
    };
    struct COtherVolume {
        const char* name;
        wchar_t letter;
        bool isDiskOfTheDriver;
    };
    const COtherVolume others[] = {{"Wine's C:", L'C', false}, {"another disk's letter", otherDisksLetter, true}};

    for (const CRemoval& removal : removals) {
        for (const COtherVolume& other : others) {
            SCOPED_TRACE(std::string(removal.name) + ", the letter of " + other.name);
            control->resetTestSettings();
            std::unique_ptr<CNumberedController> otherDisk;
            if (other.isDiskOfTheDriver) {
                otherDisk = mount(other.letter);
                ASSERT_EQ(otherDisk->getMountPoint().toStdWString(), std::wstring(1, other.letter) + L":\\");
            }
            control->setQuerySchedule(1, 0, 1, 0, false, other.letter);
            std::unique_ptr<CNumberedController> disk = mount(L'\0');
            const unsigned int number = disk->getDeviceNumber();
            const vesk::String devicePath = disk->getVirtualDiskDevicePath();
            // The driver's word is all the controller has for its mount point.
            EXPECT_EQ(disk->getMountPoint().toStdWString(), std::wstring(1, other.letter) + L":\\");
            const vesk::String otherPath = vesk::String(L"\\\\.\\") + vesk::String(1, other.letter) + L":";
            EXPECT_FALSE(klv::CVirtualDiskVolume::isNameOfDevice(otherPath, devicePath));
            if (otherDisk) {
                EXPECT_TRUE(klv::CVirtualDiskVolume::isNameOfDevice(otherPath, otherDisk->getVirtualDiskDevicePath()));
            }
            const size_t controlsBefore = volumeControls->getCodes().size();
            const size_t broadcastsBefore = broadcasts->getBroadcasts().size();

            removal.remove(disk, controlDevicePath());

            // Nor are the other volume's programs told that their drive went.
            const std::vector<CBroadcastRecorder::CBroadcast> sent = broadcasts->getBroadcasts();
            for (size_t i = broadcastsBefore; i < sent.size(); ++i)
                EXPECT_EQ(sent[i].volume.dbcv_unitmask & (1u << (other.letter - L'A')), 0u) << "broadcast " << i;

            // The flush and the dismount reached this disk, and the only lock went with them.
            EXPECT_EQ(control->getVolumeEventKinds(number), (std::vector<unsigned int>{KVTD_VOLUME_EVENT_FLUSH,
                                                                                       KVTD_VOLUME_EVENT_DISMOUNT,
                                                                                       KVTD_VOLUME_EVENT_REMOVE}));
            const std::vector<DWORD> codes = volumeControls->getCodes();
            EXPECT_EQ(std::vector<DWORD>(codes.begin() + static_cast<long>(controlsBefore), codes.end()),
                      (std::vector<DWORD>{FSCTL_LOCK_VOLUME, FSCTL_DISMOUNT_VOLUME}));
            if (otherDisk) {
                EXPECT_TRUE(control->getVolumeEventKinds(otherDisk->getDeviceNumber()).empty());
                EXPECT_TRUE(control->getDiskState(otherDisk->getDeviceNumber()).exists);
            }
            disk.reset();
            otherDisk.reset();
        }
    }
}

TEST_F(VolumeOfflineTest, ADiskIsItsDevicesOwnNameAndNoneOfAnotherOrOfNothing) {
    std::unique_ptr<CNumberedController> first = mount(otherDisksLetter);
    // Reported without being linked, so that the mount need not wait for a letter.
    control->setQuerySchedule(1, 0, 1, 0, false, L'Q');
    std::unique_ptr<CNumberedController> second = mount(L'\0');
    const vesk::String firstPath = first->getVirtualDiskDevicePath();
    EXPECT_TRUE(klv::CVirtualDiskVolume::isNameOfDevice(firstPath, firstPath));
    EXPECT_TRUE(klv::CVirtualDiskVolume::isNameOfDevice(L"\\\\.\\K:", firstPath));
    EXPECT_TRUE(klv::CVirtualDiskVolume::isNameOfDevice(L"k:", firstPath));
    EXPECT_FALSE(klv::CVirtualDiskVolume::isNameOfDevice(L"\\\\.\\K:", second->getVirtualDiskDevicePath()));
    EXPECT_FALSE(klv::CVirtualDiskVolume::isNameOfDevice(second->getVirtualDiskDevicePath(), firstPath));
    // Wine links no volume names: one that the driver reports leads nowhere.
    EXPECT_FALSE(klv::CVirtualDiskVolume::isNameOfDevice(L"\\\\?\\Volume{00000000-0000-0000-0000-6b616c76696d}\\",
                                                         firstPath));
    EXPECT_FALSE(klv::CVirtualDiskVolume::isNameOfDevice(L"\\\\.\\kalvimo-no-such-device", L"\\\\.\\kalvimo-no-such-device"));
}

}  // namespace

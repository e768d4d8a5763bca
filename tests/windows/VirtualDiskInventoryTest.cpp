/*
 * Checks that virtual disks can be listed and removed by something other than the controller that
 * mounted them. Each test mounts disks through controllers, then opens a separate inventory on the
 * same control device path, so what the inventory knows comes from the driver and not from the
 * controllers. The fixture's recorders show what a removal did on its way: volume events seen by
 * the driver, control codes sent to the volume, and broadcasts. They keep collecting over a whole
 * test, so expected lists include what mounting and earlier attempts left there.
 */
#include "CatchError.h"
#include "DiskDevice.h"
#include "DriverTest.h"
#include "TestBytes.h"

#include "VirtualDiskController.h"
#include "VirtualDiskInventory.h"

#include <vesk/MemoryStream.h>

#include <winioctl.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using vesk::P;

namespace {

class InventoryTest : public CMountTest {
protected:
    // The base set-up runs first; the 1 MiB stream made after it backs the disks that mount()
    // creates, so two mounts in one test share the same bytes.
    void SetUp() override {
        CMountTest::SetUp();
        disk = new vesk::CMemoryStream(1 << 20);
    }

    // A mount that the driver reports with the letter and a name at the first query, without
    // taking a real drive letter.
    std::unique_ptr<klv::CVirtualDiskController> mount(wchar_t reportedLetter, bool writable = true) {
        // The schedule has to be in place before the controller is constructed, because that is
        // when the disk is mounted. A later call leaves disks already mounted with their own
        // letter: the first test still sees Q after mounting R.
        control->setQuerySchedule(1, 0, 1, 0, false, reportedLetter);
        return std::make_unique<klv::CVirtualDiskController>(controlDevicePath(), disk.get(),
                                                             writable ? disk.get() : nullptr, L'\0', 512);
    }

    static std::wstring volumeNameOfDisk(long long number) {
        wchar_t name[64];
        // The number fills eight hexadecimal digits, so disk 10 gives 0000000a. The result is 49
        // characters long and fits the buffer with its terminator.
        swprintf(name, 64, L"\\\\?\\Volume{%08x-0000-0000-0000-6b616c76696d}\\", static_cast<unsigned int>(number));
        return name;
    }

    P<vesk::CMemoryStream> disk;
};

TEST_F(InventoryTest, ListsEveryDiskOfTheDriverInNumberOrderWithLetterAndVolumeName) {
    klv::CVirtualDiskInventory inventory(controlDevicePath());
    // This inventory is built before any disk exists and reused below, so getDisks() must ask the
    // driver anew rather than return a list kept from construction.
    EXPECT_TRUE(inventory.getDisks().empty());

    auto first = mount(L'Q');
    auto second = mount(L'R', false);

    const auto disks = inventory.getDisks();
    // A fatal check, because the lines below index both entries.
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_LT(disks[0].deviceNumber, disks[1].deviceNumber);
    EXPECT_EQ(disks[0].devicePath.toStdWString(), first->getVirtualDiskDevicePath().toStdWString());
    EXPECT_EQ(disks[1].devicePath.toStdWString(), second->getVirtualDiskDevicePath().toStdWString());
    EXPECT_EQ(disks[0].driveLetter, L'Q');
    EXPECT_EQ(disks[1].driveLetter, L'R');
    EXPECT_EQ(disks[0].volumeName.toStdWString(), volumeNameOfDisk(disks[0].deviceNumber));

    // Destroying a controller removes its disk, and the same inventory must notice without being
    // reopened.
    second.reset();
    ASSERT_EQ(inventory.getDisks().size(), 1u);
    EXPECT_EQ(inventory.getDisks()[0].deviceNumber, disks[0].deviceNumber);
}

TEST_F(InventoryTest, ADiskIsListedWhileOtherDisksComeAndGoAroundIt) {
    // Other hosts' disks of the same driver appear and vanish while a listing runs: the names
    // before this disk's in the namespace change under the listing.
    const auto churnOnce = [this](std::vector<std::unique_ptr<klv::CVirtualDiskController>>& disks) {
        for (int i = 0; i < 8; ++i)
            disks.push_back(std::make_unique<klv::CVirtualDiskController>(
                controlDevicePath(), P<vesk::CMemoryStream>(new vesk::CMemoryStream(1 << 16)),
                P<vesk::CMemoryStream>(nullptr), L'\0', 512));
    };
    std::vector<std::unique_ptr<klv::CVirtualDiskController>> before;
    // These eight are mounted before the watched disk, and the thread below then keeps replacing
    // them.
    churnOnce(before);
    auto controller = mount(L'Q');
    const std::wstring devicePath = controller->getVirtualDiskDevicePath().toStdWString();
    std::atomic<bool> done(false);
    // From here until the join only the thread touches the vector of earlier disks, which is why
    // it needs no lock.
    std::thread churn([&] {
        std::vector<std::unique_ptr<klv::CVirtualDiskController>> others;
        while (!done.load()) {
            before.clear();
            others.clear();
            churnOnce(others);
            churnOnce(before);
        }
    });
    klv::CVirtualDiskInventory inventory(controlDevicePath());
    // Misses are counted and judged after the join. A fatal assertion inside the loop would leave
    // the function with the thread still joinable, which ends the process.
    int missed = 0;
    for (int listing = 0; listing < 200; ++listing) {
        bool found = false;
        for (const auto& disk : inventory.getDisks()) found = found || disk.devicePath.toStdWString() == devicePath;
        if (!found) ++missed;
    }
    // The flag must be set before joining, or the thread would never leave its loop.
    done = true;
    churn.join();
    EXPECT_EQ(missed, 0);
}

TEST_F(InventoryTest, RemovesADiskByNumberAfterFlushingLockingAndDismountingItsVolumeAnnouncingItsDrive) {
    auto controller = mount(L'Q');
    klv::CVirtualDiskInventory inventory(controlDevicePath());
    // at() throws on an empty list, so a missing disk fails the test here instead of reading out
    // of bounds.
    const long long number = inventory.getDisks().at(0).deviceNumber;

    inventory.removeDisk(number);
    EXPECT_TRUE(inventory.getDisks().empty());
    EXPECT_EQ(control->getCounters().disksPresent, 0u);
    // The driver's own record gives the order of the steps; the lock does not appear in it and is
    // checked through the control codes below.
    EXPECT_EQ(control->getVolumeEventKinds(static_cast<unsigned int>(number)),
              (std::vector<unsigned int>{KVTD_VOLUME_EVENT_FLUSH, KVTD_VOLUME_EVENT_DISMOUNT, KVTD_VOLUME_EVENT_REMOVE}));
    EXPECT_EQ(volumeControls->getCodes(), (std::vector<DWORD>{FSCTL_LOCK_VOLUME, FSCTL_DISMOUNT_VOLUME}));
    // Codes come in pairs because one notification is sent as two broadcasts. The first pair stems
    // from the mount, the other two from the removal.
    EXPECT_EQ(broadcasts->getEvents(), (std::vector<int>{0x8000, 0x8000, 0x8003, 0x8003, 0x8004, 0x8004}));

    // The controller finds its disk gone and tears down without complaint.
    log->clear();
    controller.reset();
    EXPECT_EQ(log->countErrors(), 0u);
}

TEST_F(InventoryTest, AnUnknownNumberAndARefusedRemovalAreErrorsThatLeaveTheDisks) {
    auto controller = mount(L'Q');
    klv::CVirtualDiskInventory inventory(controlDevicePath());
    const long long number = inventory.getDisks().at(0).deviceNumber;

    // With a single disk present, the next number up belongs to none.
    const vesk::CError unknown = catchError([&] { inventory.removeDisk(number + 1); });
    EXPECT_EQ(unknown.getCategory().toStdWString(), L"sys");
    EXPECT_EQ(unknown.getCode(), ERROR_FILE_NOT_FOUND);

    control->failNextRemove(STATUS_DEVICE_BUSY_VALUE);
    const vesk::CError refused = catchError([&] { inventory.removeDisk(number); });
    // The status injected above reaches the caller translated into a Win32 error code.
    EXPECT_EQ(refused.getCode(), 170);
    EXPECT_EQ(refused.getProps().get(L"func").toStdWString(), L"DeviceIoControl IOCTL_IMDISK_REMOVE_DEVICE");
    EXPECT_EQ(refused.getProps().get(L"action").toStdWString(), L"CVirtualDiskInventory removeDisk");
    // Neither failure may cost the disk its place in the list.
    EXPECT_EQ(inventory.getDisks().size(), 1u);
}

TEST_F(InventoryTest, AVolumeThatCannotBeLockedKeepsItsDiskListedAndServedUntilARemovalByForce) {
    auto controller = mount(L'Q');
    klv::CVirtualDiskInventory inventory(controlDevicePath());
    const long long number = inventory.getDisks().at(0).deviceNumber;
    const unsigned int device = static_cast<unsigned int>(number);

    // What Windows answers while files on the volume are open; Wine never refuses a lock.
    volumeControls->refuseLock(ERROR_ACCESS_DENIED);
    const vesk::CError refused = catchError([&] { inventory.removeDisk(number); });
    EXPECT_EQ(refused.getCategory().toStdWString(), L"sys");
    EXPECT_EQ(refused.getCode(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(refused.getProps().get(L"func").toStdWString(), L"DeviceIoControl FSCTL_LOCK_VOLUME");
    ASSERT_EQ(inventory.getDisks().size(), 1u);
    // The flush precedes the lock, so it has already happened when the lock is refused; the
    // dismount and the removal never start.
    EXPECT_EQ(control->getVolumeEventKinds(device), (std::vector<unsigned int>{KVTD_VOLUME_EVENT_FLUSH}));
    EXPECT_EQ(broadcasts->getEvents(), (std::vector<int>{0x8000, 0x8000})) << "no removal announced";
    {
        // Reading back what was written proves that the disk still serves requests, not merely
        // that it is listed. The block closes this handle before the forced removal.
        CDiskDevice disk(controller->getVirtualDiskDevicePath().toStdWString());
        const std::vector<unsigned char> data = pattern(4096, 3);
        EXPECT_EQ(disk.write(4096, data.data(), 4096), 0u);
        std::vector<unsigned char> back(4096);
        EXPECT_EQ(disk.read(4096, back.data(), 4096), 0u);
        EXPECT_EQ(back, data);
    }

    // Forced, the removal goes out at once: no flush, no lock, no dismount.
    const size_t controlsBefore = volumeControls->getCodes().size();
    inventory.removeDisk(number, true);
    EXPECT_TRUE(inventory.getDisks().empty());
    // The flush here is the one from the refused attempt; force adds nothing but the removal.
    EXPECT_EQ(control->getVolumeEventKinds(device),
              (std::vector<unsigned int>{KVTD_VOLUME_EVENT_FLUSH, KVTD_VOLUME_EVENT_REMOVE}));
    EXPECT_EQ(volumeControls->getCodes().size(), controlsBefore);
}

TEST_F(InventoryTest, ADriverThatDoesNotRunCannotBeAsked) {
    // Constructing the inventory is enough to fail; no listing is requested.
    const vesk::CError error = catchError([&] { klv::CVirtualDiskInventory(L"\\\\.\\kvnone_ctl"); });
    EXPECT_EQ(error.getCategory().toStdWString(), L"sys");
    EXPECT_EQ(error.getCode(), ERROR_FILE_NOT_FOUND);
}

}  // namespace

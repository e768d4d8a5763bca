#include "CatchError.h"
#include "DriverTest.h"

#include "VirtualDiskController.h"
#include "VirtualDiskInventory.h"

#include <vesk/MemoryStream.h>

#include <memory>

using vesk::P;

namespace {

class InventoryTest : public CMountTest {
protected:
    void SetUp() override {
        CMountTest::SetUp();
        disk = new vesk::CMemoryStream(1 << 20);
    }

    // A mount that the driver reports with the letter and a name at the first query, without
    // taking a real drive letter.
    std::unique_ptr<klv::CVirtualDiskController> mount(wchar_t reportedLetter, bool writable = true) {
        control->setQuerySchedule(1, 0, 1, 0, false, reportedLetter);
        return std::make_unique<klv::CVirtualDiskController>(controlDevicePath(), disk.get(),
                                                             writable ? disk.get() : nullptr, L'\0', 512);
    }

    static std::wstring volumeNameOfDisk(long long number) {
        wchar_t name[64];
        swprintf(name, 64, L"\\\\?\\Volume{%08x-0000-0000-0000-6b616c76696d}\\", static_cast<unsigned int>(number));
        return name;
    }

    P<vesk::CMemoryStream> disk;
};

TEST_F(InventoryTest, ListsEveryDiskOfTheDriverInNumberOrderWithLetterAndVolumeName) {
    klv::CVirtualDiskInventory inventory(controlDevicePath());
    EXPECT_TRUE(inventory.getDisks().empty());

    auto first = mount(L'Q');
    auto second = mount(L'R', false);

    const auto disks = inventory.getDisks();
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_LT(disks[0].deviceNumber, disks[1].deviceNumber);
    EXPECT_EQ(disks[0].devicePath.toStdWString(), first->getVirtualDiskDevicePath().toStdWString());
    EXPECT_EQ(disks[1].devicePath.toStdWString(), second->getVirtualDiskDevicePath().toStdWString());
    EXPECT_EQ(disks[0].driveLetter, L'Q');
    EXPECT_EQ(disks[1].driveLetter, L'R');
    EXPECT_EQ(disks[0].volumeName.toStdWString(), volumeNameOfDisk(disks[0].deviceNumber));

    second.reset();
    ASSERT_EQ(inventory.getDisks().size(), 1u);
    EXPECT_EQ(inventory.getDisks()[0].deviceNumber, disks[0].deviceNumber);
}

TEST_F(InventoryTest, RemovesADiskByNumberAnnouncingItsDrive) {
    auto controller = mount(L'Q');
    klv::CVirtualDiskInventory inventory(controlDevicePath());
    const long long number = inventory.getDisks().at(0).deviceNumber;

    inventory.removeDisk(number);
    EXPECT_TRUE(inventory.getDisks().empty());
    EXPECT_EQ(control->getCounters().disksPresent, 0u);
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

    const vesk::CError unknown = catchError([&] { inventory.removeDisk(number + 1); });
    EXPECT_EQ(unknown.getCategory().toStdWString(), L"sys");
    EXPECT_EQ(unknown.getCode(), ERROR_FILE_NOT_FOUND);

    control->failNextRemove(STATUS_DEVICE_BUSY_VALUE);
    const vesk::CError refused = catchError([&] { inventory.removeDisk(number); });
    EXPECT_EQ(refused.getCode(), 170);
    EXPECT_EQ(refused.getProps().get(L"func").toStdWString(), L"DeviceIoControl IOCTL_IMDISK_REMOVE_DEVICE");
    EXPECT_EQ(refused.getProps().get(L"action").toStdWString(), L"CVirtualDiskInventory removeDisk");
    EXPECT_EQ(inventory.getDisks().size(), 1u);
}

TEST_F(InventoryTest, ADriverThatDoesNotRunCannotBeAsked) {
    const vesk::CError error = catchError([&] { klv::CVirtualDiskInventory(L"\\\\.\\kvnone_ctl"); });
    EXPECT_EQ(error.getCategory().toStdWString(), L"sys");
    EXPECT_EQ(error.getCode(), ERROR_FILE_NOT_FOUND);
}

}  // namespace

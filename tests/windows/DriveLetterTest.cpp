// Tests that take or inspect real drive letters. They share the prefix's drive letters, so
// ctest runs them one at a time.
#include "CatchError.h"
#include "DriverTest.h"

#include "VirtualDiskController.h"

#include <vesk/Error.h>
#include <vesk/MemoryStream.h>

namespace {

// The using declarations make the base's constructors and its letter search public here, so that a
// test can call the search directly.
class CLetterController : public klv::CVirtualDiskController {
public:
    using klv::CVirtualDiskController::CVirtualDiskController;
    using klv::CVirtualDiskController::getFirstFreeDriveLetter;
};

// Same layout as GetLogicalDrives: A is bit 0, so L'D' gives 1 << 3 = 8. Takes upper-case letters
// only.
constexpr unsigned int bit(wchar_t letter) { return 1u << (letter - L'A'); }

// Both ends are included: range(L'D', L'F') is 8 | 16 | 32 = 56.
unsigned int range(wchar_t first, wchar_t last) {
    unsigned int mask = 0;
    for (wchar_t letter = first; letter <= last; ++letter) mask |= bit(letter);
    return mask;
}

class DriveLetterTest : public CMountTest {
protected:
    void SetUp() override {
        CMountTest::SetUp();
        disk = new vesk::CMemoryStream(1 << 20);
    }
    void TearDown() override {
        // Removes the links of a test that stopped at an ASSERT, which would otherwise change the
        // free letters of the next one. It uses the base fixture's control, so it goes before the
        // base's TearDown.
        control->setDriveLinks(range(L'A', L'Z'), false);
        CMountTest::TearDown();
    }

    vesk::P<vesk::CMemoryStream> disk;
};

}  // namespace

TEST_F(DriveLetterTest, TheFirstFreeLetterComesFromTheRealLogicalDrives) {
    // A new prefix has C: and Z:.
    ASSERT_EQ(GetLogicalDrives(), bit(L'C') | bit(L'Z'));
    control->setQuerySchedule(1, 0, 1, 0, false, L'Q');
    CLetterController controller(controlDevicePath(), disk.get(), disk.get(), L'\0', 512);

    struct Case {
        unsigned int links;
        wchar_t expected;
    } cases[] = {
        {0, L'D'},
        {bit(L'A') | bit(L'B') | bit(L'D'), L'E'},
        {bit(L'D') | bit(L'F'), L'E'},
        {range(L'D', L'X'), L'Y'},
    };
    // With no links the answer is D although A and B are free, so the search starts behind C. With
    // D to X linked and Z taken by the prefix, only Y is left.
    for (const auto& c : cases) {
        ASSERT_EQ(control->setDriveLinks(c.links, true), 0u);
        EXPECT_EQ(GetLogicalDrives(), c.links | bit(L'C') | bit(L'Z'));
        EXPECT_EQ(controller.getFirstFreeDriveLetter(), c.expected) << std::hex << c.links;
        ASSERT_EQ(control->setDriveLinks(range(L'A', L'Z'), false), 0u);
    }
}

TEST_F(DriveLetterTest, WithDToZTakenNoLetterIsFound) {
    control->setQuerySchedule(1, 0, 1, 0, false, L'Q');
    CLetterController controller(controlDevicePath(), disk.get(), disk.get(), L'\0', 512);
    // Z is taken already, so linking D to Y fills the rest. A and B stay free and must not be
    // offered.
    ASSERT_EQ(control->setDriveLinks(range(L'D', L'Y'), true), 0u);
    const vesk::CError error = catchError([&] { controller.getFirstFreeDriveLetter(); });
    EXPECT_EQ(error.getMessage().toStdWString(), L"No free drive letter found.");
    EXPECT_EQ(error.getCategory().toStdWString(), L"vdc");
    EXPECT_EQ(error.getCode(), 1);
}

TEST_F(DriveLetterTest, ADiskMountedWithALetterAppearsAsThatDriveAndGoesAgain) {
    {
        // The letter is passed in lower case; the mount point and the drive mask show it in upper
        // case.
        CLetterController controller(controlDevicePath(), disk.get(), disk.get(), L'm', 512);
        EXPECT_EQ(controller.getMountPoint().toStdWString(), L"M:\\");
        EXPECT_NE(GetLogicalDrives() & bit(L'M'), 0u);
        HANDLE drive = CreateFileW(L"\\\\.\\M:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(drive, INVALID_HANDLE_VALUE);
        if (drive != INVALID_HANDLE_VALUE) CloseHandle(drive);
        EXPECT_EQ(broadcasts->getEvents(), (std::vector<int>{0x8000, 0x8000}));
        EXPECT_EQ(broadcasts->getBroadcasts()[0].volume.dbcv_unitmask, bit(L'M'));
    }
    EXPECT_EQ(GetLogicalDrives() & bit(L'M'), 0u);
    // Leaving the block destroyed the controller. The list still begins with the two events of the
    // mount, followed by the four of the unmount.
    EXPECT_EQ(broadcasts->getEvents(), (std::vector<int>{0x8000, 0x8000, 0x8003, 0x8003, 0x8004, 0x8004}));
}

#include "CatchError.h"
#include "DriveLetterRule.h"

#include <vesk/Error.h>

#include <gtest/gtest.h>

namespace {

constexpr unsigned long bit(wchar_t letter) { return 1ul << (letter - L'A'); }

unsigned long range(wchar_t first, wchar_t last) {
    unsigned long mask = 0;
    for (wchar_t letter = first; letter <= last; ++letter) mask |= bit(letter);
    return mask;
}

}  // namespace

TEST(DriveLetterRule, PicksTheLowestFreeLetterFromD) {
    struct Case {
        unsigned long mask;
        wchar_t expected;
    } cases[] = {
        {range(L'A', L'D'), L'E'},
        {bit(L'C'), L'D'},
        {bit(L'D') | bit(L'F'), L'E'},
        {bit(L'C') | bit(L'Z'), L'D'},
        {range(L'A', L'C'), L'D'},
        {range(L'D', L'Y'), L'Z'},
        {range(L'A', L'Y') | (1ul << 30), L'Z'},
    };
    for (const auto& c : cases) EXPECT_EQ(klv::selectFirstFreeDriveLetter(c.mask, 0), c.expected) << std::hex << c.mask;
}

TEST(DriveLetterRule, NoFreeLetterFromDToZIsAVdcError) {
    for (unsigned long mask : {range(L'D', L'Z'), range(L'A', L'Z'), 0xFFFFFFFFul}) {
        const vesk::CError error = catchError([&] { klv::selectFirstFreeDriveLetter(mask, 0); });
        EXPECT_EQ(error.getMessage().toStdWString(), L"No free drive letter found.");
        EXPECT_EQ(error.getCategory().toStdWString(), L"vdc");
        EXPECT_EQ(error.getCode(), 1);
        ASSERT_EQ(error.getProps().getEntries().size(), 1u);
        EXPECT_EQ(error.getProps().get(L"action").toStdWString(), L"CVirtualDiskController getFirstFreeDriveLetter");
    }
}

TEST(DriveLetterRule, AnEmptyMaskIsAFailureOfGetLogicalDrives) {
    const vesk::CError error = catchError([&] { klv::selectFirstFreeDriveLetter(0, 5); });
    EXPECT_EQ(error.getCategory().toStdWString(), L"sys");
    EXPECT_EQ(error.getCode(), 5);
    EXPECT_EQ(error.getProps().get(L"func").toStdWString(), L"GetLogicalDrives");
    EXPECT_EQ(error.getProps().get(L"action").toStdWString(), L"CVirtualDiskController getFirstFreeDriveLetter");
}

#include <vesk/String.h>
#include <vesk/StringFormat.h>

#include <gtest/gtest.h>

using vesk::CStringFormat;
using vesk::String;

namespace {

std::wstring w(const String& text) { return text.toStdWString(); }

}  // namespace

TEST(String, ConvertsBetweenNarrowWideAndUtf8) {
    EXPECT_EQ(w(String("abc")), L"abc");
    EXPECT_EQ(w(String(L"abc")), L"abc");
    EXPECT_EQ(w(String("gr\xC3\xBC\xC3\x9F")), L"gr\u00FC\u00DF");
    EXPECT_EQ(String(L"gr\u00FC\u00DF").toUtf8(), "gr\xC3\xBC\xC3\x9F");
    EXPECT_EQ(String("\xF0\x9F\x92\xBE").toUtf8(), "\xF0\x9F\x92\xBE");  // outside the BMP
    EXPECT_TRUE(String().isEmpty());
    EXPECT_EQ(String(L"abc").getLength(), 3u);
    EXPECT_EQ(std::wstring(String(L"x\\y").toWChar()), L"x\\y");
}

TEST(String, ConcatenatesAndCompares) {
    String text(L"Kalvimo: ");
    text += String(L"device");
    text += L'!';
    EXPECT_EQ(w(text), L"Kalvimo: device!");
    EXPECT_EQ(w(String(L"a") + L"b" + String(L"c") + L'd'), L"abcd");
    EXPECT_TRUE(String(L"a") == String("a"));
    EXPECT_TRUE(String(L"a") != String(L"A"));
}

TEST(String, SearchesLikeTheStandardString) {
    const String text(L"\\\\.\\vdisk_x_ctl");
    EXPECT_EQ(text.find(L"_"), 9u);
    EXPECT_EQ(text.find(String(L"ctl")), 12u);
    EXPECT_EQ(text.find(L'z'), String::npos);
    EXPECT_EQ(text.find_first_of(L"_."), 2u);
    EXPECT_EQ(text.find_last_of(L"_"), 11u);
    EXPECT_EQ(text.find_last_of(L"\\", 8), 3u);
    EXPECT_EQ(String(L"abc\\\\").find_last_not_of(L"\\/"), 2u);
    EXPECT_EQ(String(L"\\\\").find_last_not_of(L"\\"), String::npos);
    EXPECT_EQ(w(text.substr(4, 5)), L"vdisk");
    EXPECT_EQ(w(text.substr(12)), L"ctl");
    EXPECT_EQ(text[4], L'v');
}

TEST(String, MakeLowerLowersInPlace) {
    String text(L"C:\\Drivers\\VDisk.SYS");
    text.MakeLower();
    EXPECT_EQ(w(text), L"c:\\drivers\\vdisk.sys");
}

TEST(String, RpartitionSplitsAtTheLastSeparator) {
    struct Case {
        const wchar_t* text;
        const wchar_t* separator;
        const wchar_t* before;
        const wchar_t* sep;
        const wchar_t* after;
    } cases[] = {
        {L"\\\\.\\vdisk_ctl", L"_", L"\\\\.\\vdisk", L"_", L"ctl"},
        {L"\\\\.\\v_disk_ctl", L"_", L"\\\\.\\v_disk", L"_", L"ctl"},
        {L"\\\\.\\vdisk", L"\\", L"\\\\.", L"\\", L"vdisk"},
        {L"nothing", L"_", L"", L"", L"nothing"},
        {L"", L"_", L"", L"", L""},
        {L"a--b--c", L"--", L"a--b", L"--", L"c"},
    };
    for (const auto& c : cases) {
        auto parts = vesk::rpartition(c.text, c.separator);
        EXPECT_EQ(w(parts.before), c.before) << c.text;
        EXPECT_EQ(w(parts.separator), c.sep) << c.text;
        EXPECT_EQ(w(parts.after), c.after) << c.text;
    }
}

TEST(StringFormat, FillsPlaceholdersInOrder) {
    EXPECT_EQ(w(CStringFormat(L"%s-%x-%x") << String(L"vdisk") << 0x1234abcdLL << 255LL), L"vdisk-1234abcd-ff");
    EXPECT_EQ(w(CStringFormat(L"(try %d)") << 16), L"(try 16)");
    EXPECT_EQ(w(CStringFormat(L"100%% of %s") << L"it"), L"100% of it");
    EXPECT_EQ(w(CStringFormat(L"%d and %d") << 1), L"1 and %d");  // unfilled placeholders stay
    EXPECT_EQ(w(CStringFormat(L"no placeholders")), L"no placeholders");
}

TEST(StringFormat, FormatsNumbersAsWindowsDoes) {
    struct Case {
        std::wstring expected;
        std::wstring actual;
    } cases[] = {
        {L"32768", w(CStringFormat(L"%d") << 0x8000)},
        {L"-1", w(CStringFormat(L"%d") << -1)},
        {L"-1", w(CStringFormat(L"%d") << 0xFFFFFFFFu)},
        {L"4294967295", w(CStringFormat(L"%u") << 0xFFFFFFFFu)},
        {L"4294967295", w(CStringFormat(L"%u") << -1)},
        {L"8", w(CStringFormat(L"%u") << 8u)},
        {L"1073741825", w(CStringFormat(L"%I64u") << 1073741825ULL)},
        {L"18446744073709551615", w(CStringFormat(L"%I64u") << ~0ULL)},
        {L"-9223372036854775808", w(CStringFormat(L"%I64d") << (-9223372036854775807LL - 1))},
        {L"00000003", w(CStringFormat(L"%08x") << 3u)},
        {L"deadbeef", w(CStringFormat(L"%08x") << 0xDEADBEEFu)},
        {L"ffffffff", w(CStringFormat(L"%x") << -1)},
        {L"ffffffffffffffff", w(CStringFormat(L"%x") << -1LL)},
        {L"5dc0ffee12345678", w(CStringFormat(L"%x") << 0x5DC0FFEE12345678LL)},
        {L"7FFF", w(CStringFormat(L"%X") << 0x7FFF)},
        {L"   42", w(CStringFormat(L"%5d") << 42)},
        {L"42   |", w(CStringFormat(L"%-5d|") << 42)},
        {L"-0042", w(CStringFormat(L"%05d") << -42)},
        {L"M:", w(CStringFormat(L"%c:") << L'M')},
        {L"77", w(CStringFormat(L"%d") << L'M')},
        {L"[  ab]", w(CStringFormat(L"[%4s]") << L"ab")},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

/*
 * Checks the text rules of CWindowsPath by running tables of inputs through it and comparing the
 * exact result, together with the mark that isNormalized() reports. The normalisation tables go
 * through expectNormalization, which fills in the current directory, compares text and mark, and
 * normalises the result once more to show that it is stable. Later tests follow the mark: a marked
 * path comes back as it is, join hands on the mark of a side it returns whole, and copies keep it.
 * Only the Windows test at the end creates anything on disk.
 */
#include <driverservice/PathImpl.h>
#include <vesk/Error.h>
#include <vesk/WorkDirectory.h>

#include <gtest/gtest.h>

#include <cwctype>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#endif

using vesk::CWindowsPath;
using vesk::String;

namespace {

std::wstring w(const String& text) { return text.toStdWString(); }

CWindowsPath path(const wchar_t* text) { return CWindowsPath(String(text)); }

// The current directory as a normalised path spells it, worked out without the path rules:
// natively a POSIX path, which the Windows rules read as rooted at "\".
std::wstring currentDirectory() {
    std::wstring text = w(vesk::getCurrentWorkDirectoryAsString());
    for (auto& ch : text)
        if (ch == L'/') ch = L'\\';
    // Normalised paths spell the drive letter in upper case, while the system may report the
    // directory with a small one.
    if (text.size() >= 2 && text[1] == L':') text[0] = static_cast<wchar_t>(std::towupper(text[0]));
    // The expectations write their own separator after the placeholder, so one left here would be
    // doubled.
    if (text.size() > 1 && text.back() == L'\\') text.pop_back();
    return text;
}

std::wstring parentOf(const std::wstring& folder) { return folder.substr(0, folder.find_last_of(L'\\')); }

// "<cwd>" in an expectation stands for the current directory, "<parent>" for the one above it.
std::wstring expand(std::wstring text) {
    const std::wstring cwd = currentDirectory();
    // Replaces the first occurrence of each placeholder. An expectation without one comes back
    // unchanged, so all cases can go through here.
    for (const auto& [placeholder, value] : {std::pair<std::wstring, std::wstring>{L"<cwd>", cwd},
                                             std::pair<std::wstring, std::wstring>{L"<parent>", parentOf(cwd)}}) {
        const size_t at = text.find(placeholder);
        if (at != std::wstring::npos) text.replace(at, placeholder.size(), value);
    }
    return text;
}

// One row of a normalisation table: the input, the flag for getNormalized, the expected text,
// which may hold a placeholder, and the expected mark.
struct CNormalizeCase {
    const wchar_t* text;
    bool makeAbsolute;
    const wchar_t* normalized;
    // True for rooted results. Relative results stay unmarked, because they still depend on a
    // directory.
    bool marked;
};

void expectNormalization(const CNormalizeCase& c) {
    SCOPED_TRACE(testing::Message() << "text: " << String(c.text).toUtf8() << ", makeAbsolute: " << c.makeAbsolute);
    // The empty base makes the current directory the anchor when makeAbsolute is set; the rows
    // with placeholders rely on that.
    const CWindowsPath normalized = path(c.text).getNormalized(c.makeAbsolute, CWindowsPath());
    EXPECT_EQ(w(normalized.toString()), expand(c.normalized));
    EXPECT_EQ(normalized.isNormalized(), c.marked);
    // Normalisation reaches its result in one step.
    EXPECT_EQ(w(path(w(normalized.toString()).c_str()).getNormalized(false, CWindowsPath()).toString()),
              w(normalized.toString()));
}

}  // namespace

// A ".." removes the name before it, and one with nothing to remove stays in a relative text. In
// "a\..\..\b" the first ".." takes away "a" and the second is kept, which gives "..\b".
TEST(Path, NormalizationResolvesDotsAndEmptyComponents) {
    const CNormalizeCase cases[] = {
        {L"", false, L"", false},
        {L"a\\..\\..\\b", false, L"..\\b", false},
        {L"a\\.\\b", false, L"a\\b", false},
        {L"a\\\\b", false, L"a\\b", false},
        {L"./a/b/", false, L"a\\b", false},
        {L"a\\..", false, L"", false},
        {L"..\\..", false, L"..\\..", false},
        // Windows drops trailing dots and spaces from components; "..." comes out empty.
        {L"a\\...\\b", false, L"a\\b", false},
        {L"dir \\x.sys.", false, L"dir\\x.sys", false},
        // A relative result is never left looking like a drive.
        {L"a\\..\\C:x", false, L".\\C:x", false},
        {L"C:\\a\\..\\b", false, L"C:\\b", true},
        {L"c:/Drivers/./vdisk.sys", false, L"C:\\Drivers\\vdisk.sys", true},
        {L"C:\\", false, L"C:\\", true},
        {L"C:", false, L"C:\\", true},
        {L"C:x\\y", false, L"C:\\x\\y", true},
        {L"\\Windows\\System32\\..\\x.sys", false, L"\\Windows\\x.sys", true},
        {L"\\\\server\\share\\dir\\..\\f", false, L"\\\\server\\share\\f", true},
        {L"\\\\server\\share", false, L"\\\\server\\share\\", true},
        {L"//server/share/f", false, L"\\\\server\\share\\f", true},
        {L"\\\\?\\C:\\Drivers\\vdisk.sys", false, L"C:\\Drivers\\vdisk.sys", true},
        {L"\\\\?\\UNC\\server\\share\\f", false, L"\\\\server\\share\\f", true},
        {L"\\\\?\\Volume{4a7c}\\x\\..\\y", false, L"\\\\?\\Volume{4a7c}\\y", true},
        {L"\\\\.\\vdisk_ctl", false, L"\\\\.\\vdisk_ctl", true},
        {L"\\\\.\\C:", false, L"\\\\.\\C:", true},
        {L"\\\\.\\c:\\x", false, L"C:\\x", true},
        {L"\\\\.\\UNC\\server\\share\\f", false, L"\\\\server\\share\\f", true},
        // Absolute texts are not anchored, whatever is asked.
        {L"C:\\a\\.\\b", true, L"C:\\a\\b", true},
        // The empty path is not anchored either, yet it comes back marked.
        {L"", true, L"", true},
        {L"x\\y", true, L"<cwd>\\x\\y", true},
        {L"..\\b", true, L"<parent>\\b", true},
        {L".", true, L"<cwd>", true},
    };
    for (const auto& c : cases) expectNormalization(c);
}

// These cases guard against a result that would be read as another kind of path than its input.
// Removing components can bring a drive or a prefix to the front that was an ordinary name before.
TEST(Path, NormalizationKeepsTheKindOfRootAndEveryCharacterOfAName) {
    const CNormalizeCase cases[] = {
        // A name behind a prefix that only begins like a drive is a name.
        {L"\\??\\C:q", false, L"\\\\?\\C:q", true},
        {L"\\\\?\\C:x\\y", false, L"\\\\?\\C:x\\y", true},
        {L"\\\\.\\C:x", false, L"\\\\.\\C:x", true},
        // Relative texts stay relative.
        {L".\\C:\\x", false, L".\\C:\\x", false},
        {L"a\\..\\C:\\x", false, L".\\C:\\x", false},
        {L"a\\..\\C:", false, L".\\C:", false},
        {L"a\\..\\\\C:x", false, L".\\C:x", false},
        // A text rooted at the current drive stays so.
        {L"\\a\\..\\??\\C:\\x", false, L"\\.\\??\\C:\\x", true},
        {L"\\a\\..\\??\\x", false, L"\\.\\??\\x", true},
        // A share whose server is "." or "?" keeps the long form.
        {L"\\\\?\\UNC\\.\\x", false, L"\\\\?\\UNC\\.\\x\\", true},
        {L"\\\\?\\UNC\\.\\UNC", false, L"\\\\?\\UNC\\.\\UNC\\", true},
        {L"\\\\?\\UNC\\?\\x\\f", false, L"\\\\?\\UNC\\?\\x\\f", true},
    };
    for (const auto& c : cases) expectNormalization(c);
}

TEST(Path, NormalizationAnchorsARelativeTextAtTheBaseWhenOneIsGiven) {
    // The ".." is resolved to "y.sys" and the base put before it. The result is now rooted, so it
    // carries the mark.
    const CWindowsPath normalized = path(L"x\\..\\y.sys").getNormalized(true, path(L"D:\\base"));
    EXPECT_EQ(w(normalized.toString()), L"D:\\base\\y.sys");
    EXPECT_TRUE(normalized.isNormalized());
}

TEST(Path, DotDotAboveARootThrowsWithTheTextAsGiven) {
    // Drives, shares and the bare root all stop a "..". The last text is relative and has more
    // ".." than a usual current directory has levels.
    const wchar_t* texts[] = {
        L"C:\\..",
        L"C:\\a\\..\\..\\b",
        L"\\\\server\\share\\..",
        L"\\..",
        // Anchored at the current directory first, then climbing above its root.
        L"..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\x",
    };
    for (const wchar_t* text : texts) {
        SCOPED_TRACE(String(text).toUtf8());
        // Built outside the try block, since these texts are stored as they are and the error has
        // to come from getNormalized.
        const CWindowsPath given = path(text);
        try {
            // The flag matters for the last text alone: without an anchor its surplus ".." would
            // be kept and nothing thrown.
            given.getNormalized(true, CWindowsPath());
            ADD_FAILURE() << "no error";
        } catch (const vesk::CBadPathError& error) {
            // The message quotes the text as the caller gave it, not the anchored or half resolved
            // form, even for the relative one.
            EXPECT_EQ(w(error.getMessage()), std::wstring(L"Invalid path: ") + text);
            EXPECT_EQ(w(error.getCategory()), L"");
            EXPECT_EQ(error.getCode(), -1);
            EXPECT_TRUE(error.getProps().isEmpty());
            EXPECT_EQ(error.getCause(), nullptr);
        }
        // A failed normalisation leaves the path itself untouched.
        EXPECT_EQ(w(given.toString()), text);
    }
}

// The third ".." removes "a"; the first two have nothing before them. A relative text has no root
// to climb above, so this is no error.
TEST(Path, RelativeTextWithoutAnchorKeepsSurplusDotDots) {
    EXPECT_EQ(w(path(L"..\\..\\a\\..\\b").getNormalized(false, CWindowsPath()).toString()), L"..\\..\\b");
}

TEST(Path, ConstructionNormalizesOnlyTextsThatWindowsCannotUseAsTheyStand) {
    // The fifth row already is in the form Windows takes and keeps its prefix. The last two have
    // dots and slashes too, but Windows resolves those in plain paths itself, so they are stored
    // untouched.
    const struct {
        const wchar_t* text;
        const wchar_t* stored;
    } cases[] = {
        // How Windows reports a kernel driver's file.
        {L"\\??\\C:\\Drivers\\vdisk.sys", L"C:\\Drivers\\vdisk.sys"},
        {L"\\??\\UNC\\server\\share\\vdisk.sys", L"\\\\server\\share\\vdisk.sys"},
        // Windows hands \\?\ texts on as they are, so "." and slashes would name no file.
        {L"\\\\?\\C:\\a\\.\\b", L"C:\\a\\b"},
        {L"\\\\?\\C:/a/../b", L"C:\\b"},
        {L"\\\\?\\C:\\a\\b", L"\\\\?\\C:\\a\\b"},
        {L"C:/a/../b", L"C:/a/../b"},
        {L"a\\.\\b", L"a\\.\\b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(String(c.text).toUtf8());
        const CWindowsPath constructed = path(c.text);
        EXPECT_EQ(w(constructed.toString()), c.stored);
        // Holds for the rewritten texts as well: the constructor does not set the mark, only
        // getNormalized and what is derived from it do.
        EXPECT_FALSE(constructed.isNormalized());
    }
    // A text that needs rewriting is normalised at construction, so climbing above the drive
    // throws here, before any other call.
    EXPECT_THROW(path(L"\\??\\C:\\.."), vesk::CBadPathError);
}

TEST(Path, MarkedPathComesBackUnchanged) {
    // The empty path, marked, would be anchored at the base if it were normalised again.
    const CWindowsPath marked = path(L"").getNormalized(true, CWindowsPath());
    for (bool makeAbsolute : {false, true}) {
        // Neither the flag nor the base may have an effect on a marked path. Anchoring would turn
        // the empty text into the other directory.
        const CWindowsPath again = marked.getNormalized(makeAbsolute, path(L"D:\\elsewhere"));
        EXPECT_EQ(w(again.toString()), L"");
        EXPECT_TRUE(again.isNormalized());
    }
    const CWindowsPath anchored = path(L"x").getNormalized(true, path(L"D:\\base"));
    // The first anchor stays: the path already belongs to D:\base, and the second base is ignored.
    EXPECT_EQ(w(anchored.getNormalized(true, path(L"E:\\other")).toString()), L"D:\\base\\x");
}

TEST(Path, LowerCaseNormalizationMakesTheFormsOfOneFileEqual) {
    // The drive letter is small too, unlike in plain normalisation, which writes it large. A
    // lower-case path should therefore be compared with other lower-case paths.
    const std::wstring expected = L"c:\\drivers\\vdisk.sys";
    const wchar_t* texts[] = {
        L"C:\\Drivers\\VDisk.SYS",
        L"c:/drivers/./vdisk.sys",
        L"C:\\Drivers\\x\\..\\vdisk.sys",
        L"\\??\\C:\\Drivers\\vdisk.sys",
        L"\\\\?\\C:\\DRIVERS\\vdisk.sys",
        L"\\\\.\\C:\\Drivers\\vdisk.sys",
    };
    for (const wchar_t* text : texts) {
        SCOPED_TRACE(String(text).toUtf8());
        // Slashes, dots and prefixes are resolved as well as case, so the text can serve as a key
        // for comparing files.
        const CWindowsPath lower = path(text).getNormalizedLowerCase(true, CWindowsPath());
        EXPECT_EQ(w(lower.toString()), expected);
        EXPECT_TRUE(lower.isNormalized());
    }
    // The case changes in relative texts too, but the mark follows the same rule as before: no
    // root, no mark.
    const CWindowsPath relative = path(L"A\\..\\..\\B").getNormalizedLowerCase(false, CWindowsPath());
    EXPECT_EQ(w(relative.toString()), L"..\\b");
    EXPECT_FALSE(relative.isNormalized());
}

TEST(Path, JoinAppendsARelativeRightSide) {
    // A backslash goes in when the left side does not end with a separator, and a slash counts as
    // one. Nothing is resolved: "a" and "..\b" give "a\..\b". An empty left side adds no
    // separator, which would turn the relative "b" into a rooted path.
    const struct {
        const wchar_t* left;
        const wchar_t* right;
        const wchar_t* joined;
    } cases[] = {
        {L"C:\\a", L"b", L"C:\\a\\b"},
        {L"C:\\a\\", L"b\\c", L"C:\\a\\b\\c"},
        {L"C:\\a/", L"b", L"C:\\a/b"},
        {L"a", L"..\\b", L"a\\..\\b"},
        {L"", L"b", L"b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(String(c.left).toUtf8() + " + " + String(c.right).toUtf8());
        const CWindowsPath joined = path(c.left).join(path(c.right));
        EXPECT_EQ(w(joined.toString()), c.joined);
        // The joined text may hold dots or slashes that still need resolving, so it must not claim
        // to be normalised.
        EXPECT_FALSE(joined.isNormalized());
    }
}

TEST(Path, JoinWithEmptyOrAbsoluteRightSide) {
    // A marked left side, to show that an empty right side returns it with text and mark together.
    const CWindowsPath markedLeft = path(L"C:\\a\\.\\b").getNormalized(false, CWindowsPath());
    const CWindowsPath withEmpty = markedLeft.join(path(L""));
    EXPECT_EQ(w(withEmpty.toString()), L"C:\\a\\b");
    EXPECT_TRUE(withEmpty.isNormalized());
    // An empty right side does not tidy up the left one: the "." stays, and so does the missing
    // mark.
    EXPECT_EQ(w(path(L"a\\.").join(path(L"")).toString()), L"a\\.");
    EXPECT_FALSE(path(L"a\\.").join(path(L"")).isNormalized());

    const CWindowsPath markedRight = path(L"D:\\x\\..\\y").getNormalized(false, CWindowsPath());
    // An absolute right side replaces the left one altogether and brings its own mark with it.
    const CWindowsPath withMarked = path(L"C:\\a").join(markedRight);
    EXPECT_EQ(w(withMarked.toString()), L"D:\\y");
    EXPECT_TRUE(withMarked.isNormalized());
    // A share counts as absolute too. Its text was never normalised, so the result is unmarked.
    const CWindowsPath withUnmarked = path(L"C:\\a").join(path(L"\\\\server\\share\\f"));
    EXPECT_EQ(w(withUnmarked.toString()), L"\\\\server\\share\\f");
    EXPECT_FALSE(withUnmarked.isNormalized());
}

TEST(Path, FileNameIsTheLastComponentWithoutTrailingSeparators) {
    // The extension starts at the first dot after the first character, not at the last dot:
    // "vdisk.x64.sys" gives "vdisk". A leading dot belongs to the name, so ".vdisk" has no
    // extension and ".vdisk.sys" gives ".vdisk". Dots in folder names do not count, as
    // "dir.d\file" shows.
    const struct {
        const wchar_t* text;
        const wchar_t* fileName;
        const wchar_t* withoutExtension;
    } cases[] = {
        {L"C:\\Drivers\\vdisk.sys", L"vdisk.sys", L"vdisk"},
        {L"C:\\Drivers\\vdisk.sys\\", L"vdisk.sys", L"vdisk"},
        {L"C:\\Drivers\\vdisk.sys\\\\", L"vdisk.sys", L"vdisk"},
        {L"C:/Drivers/vdisk.x64.sys", L"vdisk.x64.sys", L"vdisk"},
        {L"vdisk.sys", L"vdisk.sys", L"vdisk"},
        {L"dir.d\\", L"dir.d", L"dir"},
        {L"dir.d\\file", L"file", L"file"},
        {L".vdisk", L".vdisk", L".vdisk"},
        {L".vdisk.sys", L".vdisk.sys", L".vdisk"},
        {L"vdisk", L"vdisk", L"vdisk"},
        {L"", L"", L""},
        // A text that is only a root comes back whole.
        {L"C:\\", L"C:\\", L"C:\\"},
        {L"C:", L"C:", L"C:"},
        {L"\\", L"\\", L"\\"},
        {L"\\\\server\\share\\", L"\\\\server\\share\\", L"\\\\server\\share\\"},
        {L"\\\\server\\share\\f.txt", L"f.txt", L"f"},
        {L"\\\\.\\vdisk_ctl", L"\\\\.\\vdisk_ctl", L"\\\\"},
        {L"\\??\\C:\\Drivers\\vdisk.sys", L"vdisk.sys", L"vdisk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(String(c.text).toUtf8());
        EXPECT_EQ(w(path(c.text).getFileName()), c.fileName);
        EXPECT_EQ(w(path(c.text).getFileNameWithoutExtension()), c.withoutExtension);
    }
}

TEST(Path, TrailingSeparatorIsAddedOnlyWhereMissing) {
    // The empty text stays empty, because a lone backslash would mean the root. A slash at the end
    // is enough and is not replaced.
    const struct {
        const wchar_t* text;
        const wchar_t* withSep;
    } cases[] = {
        {L"", L""}, {L"a", L"a\\"}, {L"a\\", L"a\\"}, {L"a/", L"a/"}, {L"C:", L"C:\\"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(w(path(c.text).getStringWithTrailingSep()), c.withSep) << String(c.text).toUtf8();
}

TEST(Path, ApiFormPrefixesOnlyNormalisedLongPaths) {
    // Four names of 60 characters and the file name, 254 characters with the separators.
    const std::wstring deep = L"\\" + std::wstring(60, L'd') + L"\\" + std::wstring(60, L'e') + L"\\" +
                              std::wstring(60, L'f') + L"\\" + std::wstring(60, L'g') + L"\\vdisk.sys";
    // 256 characters, which is below MAX_PATH, yet the prefix is expected. The limit that
    // toAPIPath uses has to lie at or below this length.
    const std::wstring longDrive = L"C:" + deep;
    // For a share the prefix takes the place of the two leading backslashes: "\\server" becomes
    // "\\?\UNC\server".
    const std::wstring longShare = L"\\\\server\\share" + deep;
    const std::wstring longWithDot = L"C:\\.\\" + deep.substr(1);
    const std::wstring longRelative = deep.substr(1);
    const struct {
        std::wstring text;
        std::wstring apiPath;
    } cases[] = {
        {L"C:\\Drivers\\vdisk.sys", L"C:\\Drivers\\vdisk.sys"},
        {L"\\\\.\\vdisk_ctl", L"\\\\.\\vdisk_ctl"},
        {longDrive, L"\\\\?\\" + longDrive},
        {longShare, L"\\\\?\\UNC\\server\\share" + deep},
        {L"\\\\?\\" + longDrive, L"\\\\?\\" + longDrive},
        // Windows still has to resolve these itself, which the prefix would prevent.
        {longWithDot, longWithDot},
        {longRelative, longRelative},
    };
    // The fifth row starts with the prefix already and must not get it twice.
    for (const auto& c : cases)
        EXPECT_EQ(w(CWindowsPath(String(c.text)).toAPIPath()), c.apiPath) << String(c.text).toUtf8();
}

TEST(Path, CopiesKeepTextAndMark) {
    // Both the text and the mark differ from what a plain construction would give, so a copy that
    // lost either would show.
    const CWindowsPath marked = path(L"C:\\a\\..\\b").getNormalized(false, CWindowsPath());
    CWindowsPath copy(marked);
    EXPECT_EQ(w(copy.toString()), L"C:\\b");
    EXPECT_TRUE(copy.isNormalized());
    // The target starts with another text and no mark, so the assignment has to replace both.
    CWindowsPath assigned = path(L"x");
    assigned = marked;
    EXPECT_EQ(w(assigned.toString()), L"C:\\b");
    EXPECT_TRUE(assigned.isNormalized());
}

#if defined(_WIN32)
// The API form of a path too long for plain calls names the folder it was made from.
TEST(Path, ApiFormOfALongPathReachesTheFile) {
    wchar_t temp[MAX_PATH];
    // GetTempPathW returns 0 when it fails. Its result ends with a backslash, which is why the
    // folder name is appended without one.
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    // The process id keeps test runs that overlap in time out of each other's folders.
    std::wstring folder = std::wstring(temp) + L"kvpath" + std::to_wstring(GetCurrentProcessId());
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr)) << GetLastError();
    std::wstring created[5];
    // Each level adds a backslash and 60 characters, 305 in all, so the deepest folder is past
    // MAX_PATH whatever the length of the temp path.
    for (int i = 0; i < 5; ++i) {
        folder += L"\\" + std::wstring(60, static_cast<wchar_t>(L'a' + i));
        // Normalised first, since toAPIPath adds the prefix only to such paths. The API form is
        // kept for each level, because removing the deep folders needs it as much as creating
        // them.
        created[i] = w(CWindowsPath(String(folder)).getNormalized(true, CWindowsPath()).toAPIPath());
        ASSERT_TRUE(CreateDirectoryW(created[i].c_str(), nullptr)) << GetLastError();
    }
    // rfind with position 0 tests just the start of the text. It shows that the prefix was really
    // in use for the deepest folder.
    EXPECT_EQ(created[4].rfind(L"\\\\?\\", 0), 0u);
    const std::wstring file = created[4] + L"\\vdisk.sys";
    // CREATE_NEW fails if the file exists, so success means that this call made it.
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    EXPECT_NE(handle, INVALID_HANDLE_VALUE) << GetLastError();
    // Closed before the deletion, which would fail while a handle that shares nothing is open.
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    EXPECT_TRUE(DeleteFileW(file.c_str())) << GetLastError();
    // From the deepest upwards, as RemoveDirectoryW takes only empty folders.
    for (int i = 4; i >= 0; --i) EXPECT_TRUE(RemoveDirectoryW(created[i].c_str())) << GetLastError();
    // The name is put together again because the folder variable has grown with each level.
    EXPECT_TRUE(RemoveDirectoryW((std::wstring(temp) + L"kvpath" + std::to_wstring(GetCurrentProcessId())).c_str()));
}
#endif

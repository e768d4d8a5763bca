/*
 * Exercises vesk::CRegistryKey against the current user's real registry, under a throwaway key for
 * each test. The CTestKeyTree is declared before the CRegistryKey objects, so it is destroyed
 * last, when they are already gone. Values are written through one key object and read back
 * through it or a second one, while keyExists and a raw RegQueryValueExW look past the class at
 * what Windows stored. Failures are expected as a CError of category "sys" with the Win32 code,
 * which catchError hands back to the test.
 */
#include "CatchError.h"
#include "TestDriverService.h"

#include <vesk/Error.h>
#include <vesk/RegistryKey.h>

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

using vesk::CRegistryKey;
using vesk::String;

namespace {

std::wstring w(const String& text) { return text.toStdWString(); }

// A key path of this test's own under HKCU, removed with everything below it afterwards.
class CTestKeyTree {
public:
    // Only works out a unique path and creates nothing, so a test can also use the tree to show
    // that a key is missing.
    CTestKeyTree() : root(L"Software\\kalvimo-tests\\" + CTestDriverService::makeUniqueId(L"reg")) {}
    // The result is ignored, because a test that created no key leaves nothing to delete. The
    // shared parent kalvimo-tests stays.
    ~CTestKeyTree() { RegDeleteTreeW(HKEY_CURRENT_USER, root.c_str()); }
    const std::wstring root;
};

// A failed open of whatever kind counts as "no key"; a handle that did open is closed at once, so
// the check leaves nothing behind.
bool keyExists(const std::wstring& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

}  // namespace

TEST(RegistryKey, CreateModeMakesTheMissingKeysAndWritesValues) {
    CTestKeyTree tree;
    const std::wstring path = tree.root + L"\\EventLog\\System\\vdisk";
    CRegistryKey key;
    key.create(HKEY_CURRENT_USER, path, CRegistryKey::modeCreateForWriting);
    EXPECT_TRUE(key.isOpen());
    EXPECT_TRUE(keyExists(path));

    key.setStringValue(L"EventMessageFile", L"C:\\Drivers\\vdisk.sys", false);
    key.setStringValue(L"Expanded", L"%SystemRoot%\\vdisk.sys", true);
    key.setDWORDValue(L"TypesSupported", 7);
    key.close();
    EXPECT_FALSE(key.isOpen());

    CRegistryKey reader;
    reader.create(HKEY_CURRENT_USER, path, CRegistryKey::modeOpenForReading);
    EXPECT_EQ(reader.getValueType(L"EventMessageFile"), static_cast<unsigned long>(REG_SZ));
    EXPECT_EQ(w(reader.getStringValue(L"EventMessageFile")), L"C:\\Drivers\\vdisk.sys");
    EXPECT_EQ(reader.getValueType(L"Expanded"), static_cast<unsigned long>(REG_EXPAND_SZ));
    // The text comes back as it was stored: %SystemRoot% is not expanded on reading.
    EXPECT_EQ(w(reader.getStringValue(L"Expanded")), L"%SystemRoot%\\vdisk.sys");
    EXPECT_EQ(reader.getValueType(L"TypesSupported"), static_cast<unsigned long>(REG_DWORD));
    EXPECT_EQ(reader.getDWORDValue(L"TypesSupported"), 7u);

    // A string is stored with its terminating NUL, as the event viewer reads it.
    DWORD bytes = 0;
    ASSERT_EQ(RegQueryValueExW(reader.get(), L"EventMessageFile", nullptr, nullptr, nullptr, &bytes), ERROR_SUCCESS);
    // The path has 20 characters, so with the NUL it takes 21 * 2 = 42 bytes.
    EXPECT_EQ(bytes, (std::wstring(L"C:\\Drivers\\vdisk.sys").size() + 1) * sizeof(wchar_t));
}

TEST(RegistryKey, CreateModeOpensAnExistingKeyWithoutLosingItsValues) {
    CTestKeyTree tree;
    {
        CRegistryKey key;
        key.create(HKEY_CURRENT_USER, tree.root, CRegistryKey::modeCreateForWriting);
        key.setDWORDValue(L"Kept", 1);
    }
    CRegistryKey key;
    key.create(HKEY_CURRENT_USER, tree.root, 2);
    key.setDWORDValue(L"Added", 2);
    // Read through the key that was opened for writing, so that mode has to grant read access too.
    EXPECT_EQ(key.getDWORDValue(L"Kept"), 1u);
    EXPECT_EQ(key.getDWORDValue(L"Added"), 2u);
}

TEST(RegistryKey, OpenModesNeedAnExistingKey) {
    CTestKeyTree tree;
    for (int mode : {CRegistryKey::modeOpenForReading, CRegistryKey::modeOpenForWriting}) {
        CRegistryKey key;
        const vesk::CError error = catchError([&] { key.create(HKEY_CURRENT_USER, tree.root + L"\\missing", mode); });
        EXPECT_EQ(w(error.getCategory()), L"sys");
        EXPECT_EQ(error.getCode(), ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(w(error.getProps().get(L"func")), L"RegOpenKeyExW");
        EXPECT_EQ(w(error.getProps().get(L"action")), L"CRegistryKey create");
        EXPECT_FALSE(key.isOpen());
        EXPECT_FALSE(keyExists(tree.root + L"\\missing"));
    }
}

TEST(RegistryKey, ReadingKeyRefusesWritesAndWritingKeyTakesThem) {
    CTestKeyTree tree;
    // The temporary is gone at the end of this statement, but the key stays in the registry for
    // the two open modes below.
    CRegistryKey().create(HKEY_CURRENT_USER, tree.root, CRegistryKey::modeCreateForWriting);

    CRegistryKey reading;
    reading.create(HKEY_CURRENT_USER, tree.root, CRegistryKey::modeOpenForReading);
    // Opening for reading succeeds; the refusal comes only with the write, so the error names
    // setDWORDValue as its action.
    const vesk::CError error = catchError([&] { reading.setDWORDValue(L"TypesSupported", 7); });
    EXPECT_EQ(w(error.getCategory()), L"sys");
    EXPECT_EQ(error.getCode(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(w(error.getProps().get(L"action")), L"CRegistryKey setDWORDValue");

    CRegistryKey writing;
    writing.create(HKEY_CURRENT_USER, tree.root, CRegistryKey::modeOpenForWriting);
    writing.setStringValue(L"EventMessageFile", L"x.sys", false);
    EXPECT_EQ(w(writing.getStringValue(L"EventMessageFile")), L"x.sys");
}

TEST(RegistryKey, MissingOrMistypedValueIsASysError) {
    CTestKeyTree tree;
    CRegistryKey key;
    key.create(HKEY_CURRENT_USER, tree.root, CRegistryKey::modeCreateForWriting);
    key.setDWORDValue(L"Number", 7);
    key.setStringValue(L"Text", L"7", false);
    // The calls run while the array is being filled, and catchError keeps their errors for the
    // loop. The text "7" is still a mismatch for getDWORDValue: a value's stored type decides, not
    // whether its text could be converted.
    const struct {
        long long code;
        vesk::CError error;
    } cases[] = {
        {ERROR_FILE_NOT_FOUND, catchError([&] { key.getStringValue(L"Missing"); })},
        {ERROR_FILE_NOT_FOUND, catchError([&] { key.getDWORDValue(L"Missing"); })},
        {ERROR_DATATYPE_MISMATCH, catchError([&] { key.getStringValue(L"Number"); })},
        {ERROR_DATATYPE_MISMATCH, catchError([&] { key.getDWORDValue(L"Text"); })},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(w(c.error.getCategory()), L"sys");
        EXPECT_EQ(c.error.getCode(), c.code);
    }
}

TEST(RegistryKey, MovedKeyHandsItsHandleOver) {
    CTestKeyTree tree;
    CRegistryKey first;
    first.create(HKEY_CURRENT_USER, tree.root, CRegistryKey::modeCreateForWriting);
    const HKEY handle = first.get();
    CRegistryKey second(std::move(first));
    // The source must report itself closed, or two objects would own one handle.
    EXPECT_FALSE(first.isOpen());
    EXPECT_EQ(second.get(), handle);
    CRegistryKey third;
    third = std::move(second);
    EXPECT_FALSE(second.isOpen());
    third.setDWORDValue(L"Still", 1);
    EXPECT_EQ(third.getDWORDValue(L"Still"), 1u);
}

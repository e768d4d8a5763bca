/*
 * Wraps the Win32 registry calls around one owned key handle, with null meaning closed. A key is
 * opened by create, used by the value methods and released by close, which the destructor and move
 * assignment also call. Each call's status goes through one check that throws on failure, so code
 * after a check can rely on success. Getters verify the stored type and do not convert between
 * types.
 */
#include "RegistryKey.h"

#include "Error.h"

#include <vector>

namespace vesk {

namespace {
// The registry functions return their error instead of setting the thread's last error.
void check(LSTATUS status, const wchar_t* func, const wchar_t* operation) {
    if (status != ERROR_SUCCESS)
        throwSysError(status, CProps().add(L"func", func).add(L"action", String(L"CRegistryKey ") + operation));
}
}  // namespace

CRegistryKey::CRegistryKey() : key(nullptr) {}

// The source is set to null so that only one object closes the handle.
CRegistryKey::CRegistryKey(CRegistryKey&& other) noexcept : key(other.key) { other.key = nullptr; }

CRegistryKey& CRegistryKey::operator=(CRegistryKey&& other) noexcept {
    // Without this test, moving an object onto itself would close its key and lose it.
    if (this != &other) {
        close();
        key = other.key;
        other.key = nullptr;
    }
    return *this;
}

CRegistryKey::~CRegistryKey() { close(); }

void CRegistryKey::create(HKEY root, const String& path, int mode) {
    close();
    // Filled in place of the member, so a failed open or an unknown mode leaves the object closed:
    // the old key has gone and key is still null.
    HKEY opened = nullptr;
    switch (mode) {
    case modeOpenForReading:
        check(RegOpenKeyExW(root, path.toWChar(), 0, KEY_READ, &opened), L"RegOpenKeyExW", L"create");
        break;
    case modeOpenForWriting:
        check(RegOpenKeyExW(root, path.toWChar(), 0, KEY_READ | KEY_WRITE, &opened), L"RegOpenKeyExW", L"create");
        break;
    case modeCreateForWriting:
        check(RegCreateKeyExW(root, path.toWChar(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE,
                              nullptr, &opened, nullptr),
              L"RegCreateKeyExW", L"create");
        break;
    case modeCreateVolatile:
        check(RegCreateKeyExW(root, path.toWChar(), 0, nullptr, REG_OPTION_VOLATILE, KEY_READ | KEY_WRITE, nullptr,
                              &opened, nullptr),
              L"RegCreateKeyExW", L"create");
        break;
    default:
        throw CError(L"Unknown registry key mode.");
    }
    key = opened;
}

void CRegistryKey::close() noexcept {
    if (key) RegCloseKey(key);
    key = nullptr;
}

void CRegistryKey::setStringValue(const String& name, const String& value, bool expand) {
    // The stored size counts the terminating NUL, as readers of REG_SZ expect it.
    const DWORD bytes = static_cast<DWORD>((value.getLength() + 1) * sizeof(wchar_t));
    check(RegSetValueExW(key, name.toWChar(), 0, expand ? REG_EXPAND_SZ : REG_SZ,
                         reinterpret_cast<const BYTE*>(value.toWChar()), bytes),
          L"RegSetValueExW", L"setStringValue");
}

void CRegistryKey::setDWORDValue(const String& name, unsigned long value) {
    const DWORD data = value;
    check(RegSetValueExW(key, name.toWChar(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof(data)),
          L"RegSetValueExW", L"setDWORDValue");
}

unsigned long CRegistryKey::getValueType(const String& name) const {
    DWORD type = REG_NONE;
    // With no data buffer and no size, the call reports the type alone, whatever the value's
    // length.
    check(RegQueryValueExW(key, name.toWChar(), nullptr, &type, nullptr, nullptr), L"RegQueryValueExW",
          L"getValueType");
    return type;
}

String CRegistryKey::getStringValue(const String& name) const {
    for (;;) {
        DWORD type = REG_NONE;
        DWORD bytes = 0;
        // The first call passes no buffer and learns the type and the size in bytes, which the
        // second call then needs.
        check(RegQueryValueExW(key, name.toWChar(), nullptr, &type, nullptr, &bytes), L"RegQueryValueExW",
              L"getStringValue");
        if (type != REG_SZ && type != REG_EXPAND_SZ)
            throwSysError(ERROR_DATATYPE_MISMATCH,
                          CProps().add(L"func", L"RegQueryValueExW").add(L"action", L"CRegistryKey getStringValue"));
        // Room for a NUL that the stored value may lack.
        std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 1, L'\0');
        // Offers only the stored byte count, not the extra element, which therefore stays NUL. For
        // 8 bytes the buffer has 5 elements and the call may fill 4.
        DWORD size = bytes;
        const LSTATUS status = RegQueryValueExW(key, name.toWChar(), nullptr, &type,
                                                reinterpret_cast<BYTE*>(buffer.data()), &size);
        // The value can grow between the two calls; then ask again.
        if (status == ERROR_MORE_DATA) continue;
        check(status, L"RegQueryValueExW", L"getStringValue");
        // Uses the size the second call returned, as the value may have shrunk. All trailing NULs
        // are dropped, while those inside the text stay: 8 bytes holding "abc" and a NUL give 4,
        // then 3.
        size_t length = size / sizeof(wchar_t);
        while (length > 0 && buffer[length - 1] == L'\0') --length;
        return String(buffer.data(), length);
    }
}

unsigned long CRegistryKey::getDWORDValue(const String& name) const {
    DWORD type = REG_NONE;
    DWORD data = 0;
    DWORD size = sizeof(data);
    // Data longer than 4 bytes already fails here with ERROR_MORE_DATA; the type test below
    // catches values of another type that do fit.
    check(RegQueryValueExW(key, name.toWChar(), nullptr, &type, reinterpret_cast<BYTE*>(&data), &size),
          L"RegQueryValueExW", L"getDWORDValue");
    if (type != REG_DWORD)
        throwSysError(ERROR_DATATYPE_MISMATCH,
                      CProps().add(L"func", L"RegQueryValueExW").add(L"action", L"CRegistryKey getDWORDValue"));
    return data;
}

}  // namespace vesk

#pragma once

#include "String.h"

#include <windows.h>

namespace vesk {

// Owns one open registry key and closes it on destruction. Every failure throws the "sys" error
// of the failed call.
class VESK_API CRegistryKey {
public:
    // What create asks for. The values are fixed: callers may pass them as numbers.
    enum EMode {
        modeOpenForReading = 0,     // the key must exist; read access
        modeOpenForWriting = 1,     // the key must exist; read and write access
        modeCreateForWriting = 2,   // created if missing, with the keys above it; read and write access
        modeCreateVolatile = 3,     // as 2, but a key it creates lives until Windows restarts at most;
                                    // the keys above it must exist
    };

    CRegistryKey();
    CRegistryKey(CRegistryKey&& other) noexcept;
    CRegistryKey& operator=(CRegistryKey&& other) noexcept;
    CRegistryKey(const CRegistryKey&) = delete;
    CRegistryKey& operator=(const CRegistryKey&) = delete;
    ~CRegistryKey();

    // Opens (or creates) root\path as mode says; a key this object held before is closed first.
    void create(HKEY root, const String& path, int mode);
    void close() noexcept;
    bool isOpen() const { return key != nullptr; }
    HKEY get() const { return key; }

    // REG_SZ, or REG_EXPAND_SZ with expand.
    void setStringValue(const String& name, const String& value, bool expand);
    void setDWORDValue(const String& name, unsigned long value);

    // The value's registry type (REG_SZ, REG_DWORD, ...).
    unsigned long getValueType(const String& name) const;
    // A REG_SZ or REG_EXPAND_SZ value as stored, without expanding it.
    String getStringValue(const String& name) const;
    unsigned long getDWORDValue(const String& name) const;

private:
    HKEY key;
};

}  // namespace vesk

#pragma once

#include "String.h"

namespace vesk {

// Owns one Win32 file handle (a file, a device, a pipe end) and closes it on destruction.
class VESK_API CWindowsFileHandle {
public:
    using Handle = void*;  // HANDLE

    CWindowsFileHandle();
    // CreateFileW with these arguments; throws the "sys" error of a failed open.
    CWindowsFileHandle(const String& path, unsigned long desiredAccess, unsigned long shareMode,
                       unsigned long creationDisposition, unsigned long flagsAndAttributes);
    // Takes ownership of an open handle.
    explicit CWindowsFileHandle(Handle handle);
    CWindowsFileHandle(CWindowsFileHandle&& other) noexcept;
    CWindowsFileHandle& operator=(CWindowsFileHandle&& other) noexcept;
    CWindowsFileHandle(const CWindowsFileHandle&) = delete;
    CWindowsFileHandle& operator=(const CWindowsFileHandle&) = delete;
    ~CWindowsFileHandle();

    Handle get() const { return handle; }
    bool isOpen() const;
    // A second handle on the same object (DuplicateHandle), owned by the result.
    CWindowsFileHandle duplicate() const;
    void close() noexcept;

private:
    Handle handle;
};

}  // namespace vesk

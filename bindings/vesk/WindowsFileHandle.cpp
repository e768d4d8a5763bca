/*
 * Gives a Win32 handle a single owner that closes it once. INVALID_HANDLE_VALUE is the one mark
 * for "nothing held": moves leave it in the source, close() sets it, and isOpen() tests for it.
 */
#include "WindowsFileHandle.h"

#include "Error.h"

#include <windows.h>

namespace vesk {

CWindowsFileHandle::CWindowsFileHandle() : handle(INVALID_HANDLE_VALUE) {}

CWindowsFileHandle::CWindowsFileHandle(const String& path, unsigned long desiredAccess, unsigned long shareMode,
                                       unsigned long creationDisposition, unsigned long flagsAndAttributes)
    : handle(CreateFileW(path.toWChar(), desiredAccess, shareMode, nullptr, creationDisposition, flagsAndAttributes,
                         nullptr)) {
    // When this throws, the destructor does not run, and there is no handle to close.
    if (handle == INVALID_HANDLE_VALUE)
        throwSysError(getLastSysError(),
                      CProps().add(L"func", L"CreateFileW").add(L"action", L"CWindowsFileHandle open").add(L"path", path));
}

// Some Win32 calls report failure as null, so null is folded into the one closed state.
CWindowsFileHandle::CWindowsFileHandle(Handle handle) : handle(handle ? handle : INVALID_HANDLE_VALUE) {}

CWindowsFileHandle::CWindowsFileHandle(CWindowsFileHandle&& other) noexcept : handle(other.handle) {
    other.handle = INVALID_HANDLE_VALUE;
}

CWindowsFileHandle& CWindowsFileHandle::operator=(CWindowsFileHandle&& other) noexcept {
    // Without this test a self-move would close the handle it is meant to keep.
    if (this != &other) {
        close();
        handle = other.handle;
        other.handle = INVALID_HANDLE_VALUE;
    }
    return *this;
}

CWindowsFileHandle::~CWindowsFileHandle() { close(); }

bool CWindowsFileHandle::isOpen() const { return handle != INVALID_HANDLE_VALUE; }

CWindowsFileHandle CWindowsFileHandle::duplicate() const {
    // A closed object duplicates to another closed one, without an error.
    if (!isOpen()) return CWindowsFileHandle();
    HANDLE copy = nullptr;
    // The same-access option makes the access argument of 0 irrelevant, and FALSE keeps child
    // processes from inheriting the copy.
    if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
        throwSysError(getLastSysError(),
                      CProps().add(L"func", L"DuplicateHandle").add(L"action", L"CWindowsFileHandle duplicate"));
    return CWindowsFileHandle(copy);
}

void CWindowsFileHandle::close() noexcept {
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
        // Marks the handle as gone, so a second close() or the destructor does nothing.
        handle = INVALID_HANDLE_VALUE;
    }
}

}  // namespace vesk

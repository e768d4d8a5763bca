#include "ImageFile.h"

#include <vesk/Error.h>
#include <vesk/WindowsFileHandle.h>

#include <windows.h>
#include <winioctl.h>

namespace {

[[noreturn]] void throwCreateError(const wchar_t* func) {
    vesk::throwSysError(vesk::getLastSysError(), vesk::CProps().add(L"func", func).add(L"action", L"createSparseImage"));
}

void makeSparseOfSize(HANDLE file, long long size) {
    DWORD returned = 0;
    // A file system without sparse files (FAT) still takes the size; only the room differs.
    if (!DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr) &&
        GetLastError() != ERROR_INVALID_FUNCTION && GetLastError() != ERROR_NOT_SUPPORTED)
        throwCreateError(L"DeviceIoControl FSCTL_SET_SPARSE");
    LARGE_INTEGER end;
    end.QuadPart = size;
    if (!SetFilePointerEx(file, end, nullptr, FILE_BEGIN)) throwCreateError(L"SetFilePointerEx");
    if (!SetEndOfFile(file)) throwCreateError(L"SetEndOfFile");
}

}  // namespace

void createSparseImage(const std::wstring& path, long long size) {
    // CREATE_NEW fails on an existing file, so nothing that was there is ever touched.
    vesk::CWindowsFileHandle file(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
    try {
        makeSparseOfSize(file.get(), size);
    } catch (const vesk::CError&) {
        file.close();
        DeleteFileW(path.c_str());
        throw;
    }
}

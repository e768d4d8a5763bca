#include "FileLayer.h"

#include "LayerRequest.h"

#include <vesk/Error.h>
#include <vesk/StringFormat.h>
#include <vesk/WindowsFileStream.h>

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <limits>

namespace klv {

namespace {

// One transfer covers at most this much: ReadFile and WriteFile take 32-bit counts.
constexpr size_t maxTransfer = 1u << 30;

DWORD shareModeOf(CFileLayer::EAccess access) {
    switch (access) {
    case CFileLayer::EAccess::read:
        return FILE_SHARE_READ | FILE_SHARE_WRITE;
    case CFileLayer::EAccess::readKeepingWritersOut:
    case CFileLayer::EAccess::write:
        return FILE_SHARE_READ;
    case CFileLayer::EAccess::writeAlone:
        return 0;
    }
    return FILE_SHARE_READ;
}

DWORD accessOf(CFileLayer::EAccess access) {
    const bool writes = access == CFileLayer::EAccess::write || access == CFileLayer::EAccess::writeAlone;
    return GENERIC_READ | (writes ? GENERIC_WRITE : 0);
}

}  // namespace

// An event for one overlapped transfer, the transfer's alone for its duration: its completion is
// told by its own event, never by the file handle that other threads' transfers signal too.
// Starting a transfer resets the event, so one that served an ended transfer serves the next.
class CFileLayer::CEvent {
public:
    explicit CEvent(CFileLayer& layer) : layer(layer) {
        {
            std::lock_guard<std::mutex> lock(layer.eventsMutex);
            if (!layer.idleEvents.empty()) {
                handle = std::move(layer.idleEvents.back());
                layer.idleEvents.pop_back();
                return;
            }
        }
        handle = vesk::CWindowsFileHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!handle.isOpen())
            vesk::throwSysError(vesk::getLastSysError(),
                                vesk::CProps().add(L"func", L"CreateEventW").add(L"action", L"CFileLayer transfer"));
    }
    ~CEvent() {
        if (!handle.isOpen()) return;
        std::lock_guard<std::mutex> lock(layer.eventsMutex);
        layer.idleEvents.push_back(std::move(handle));
    }
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    HANDLE get() const { return handle.get(); }

private:
    CFileLayer& layer;
    vesk::CWindowsFileHandle handle;
};

CFileLayer::CFileLayer(const vesk::String& path, EAccess access, long long sizeIfCreated)
    : path(path), access(access), size(0) {
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED;
    try {
        file = vesk::CWindowsFileHandle(path, accessOf(access), shareModeOf(access), OPEN_EXISTING, flags);
    } catch (const vesk::CError& error) {
        if (sizeIfCreated < 0 || access != EAccess::write || error.getCode() != ERROR_FILE_NOT_FOUND) throw;
        // The file stream makes a new file as this layer wants it (sparse, sized, never left
        // behind half made); the layer then holds and shares it exactly as one it opened.
        vesk::CWindowsFileStream(path, true, sizeIfCreated).close();
        file = vesk::CWindowsFileHandle(path, accessOf(access), shareModeOf(access), OPEN_EXISTING, flags);
    }
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(file.get(), &information))
        vesk::throwSysError(vesk::getLastSysError(), describe(L"GetFileInformationByHandle", L"CFileLayer open"));
    sparse = (information.dwFileAttributes & FILE_ATTRIBUTE_SPARSE_FILE) != 0;
    size = static_cast<long long>((static_cast<unsigned long long>(information.nFileSizeHigh) << 32) |
                                  information.nFileSizeLow);
}

CFileLayer::~CFileLayer() {}

void CFileLayer::transfer(bool writing, long long offset, void* data, unsigned long length) {
    const wchar_t* action = writing ? L"CFileLayer write" : L"CFileLayer read";
    if (!file.isOpen()) throw vesk::CError(L"The file is closed.", L"", -1, describe(nullptr, action));
    auto* at = static_cast<unsigned char*>(data);
    const CEvent event(*this);
    while (length > 0) {
        OVERLAPPED overlapped = {};
        overlapped.Offset = static_cast<DWORD>(offset);
        overlapped.OffsetHigh = static_cast<DWORD>(static_cast<unsigned long long>(offset) >> 32);
        overlapped.hEvent = event.get();
        DWORD bytes = 0;
        const BOOL started = writing ? WriteFile(file.get(), at, length, &bytes, &overlapped)
                                     : ReadFile(file.get(), at, length, &bytes, &overlapped);
        DWORD error = started ? ERROR_SUCCESS : GetLastError();
        if (error == ERROR_IO_PENDING)
            error = GetOverlappedResult(file.get(), &overlapped, &bytes, TRUE) ? ERROR_SUCCESS : GetLastError();
        if (error == ERROR_HANDLE_EOF && !writing) bytes = 0;
        else if (error != ERROR_SUCCESS) vesk::throwSysError(error, describe(writing ? L"WriteFile" : L"ReadFile", action));
        if (bytes == 0)
            throw vesk::CError(writing ? L"The file took no bytes." : L"Read past the end of the file.", L"", -1,
                               describe(nullptr, action)
                                   .add(L"offset", vesk::CStringFormat(L"%I64d") << offset)
                                   .add(L"missing", vesk::CStringFormat(L"%u") << static_cast<unsigned>(length)));
        offset += bytes;
        at += bytes;
        length -= bytes;
    }
}

void CFileLayer::read(long long offset, void* data, size_t length) {
    ensureWithinLayer(offset, length, size.load(), L"CFileLayer read");
    auto* at = static_cast<unsigned char*>(data);
    for (size_t done = 0; done < length;) {
        const size_t part = std::min(length - done, maxTransfer);
        transfer(false, offset + static_cast<long long>(done), at + done, static_cast<unsigned long>(part));
        done += part;
    }
}

void CFileLayer::write(long long offset, const void* data, size_t length) {
    ensureLayerWritable(isWritable(), L"CFileLayer write");
    // A write may reach past the end, which it extends, but not past the largest offset.
    ensureWithinLayer(offset, length, std::numeric_limits<long long>::max(), L"CFileLayer write");
    auto* at = static_cast<unsigned char*>(const_cast<void*>(data));
    for (size_t done = 0; done < length;) {
        const size_t part = std::min(length - done, maxTransfer);
        transfer(true, offset + static_cast<long long>(done), at + done, static_cast<unsigned long>(part));
        done += part;
        // A write past the end has made the file longer.
        const long long end = offset + static_cast<long long>(done);
        long long known = size.load();
        while (end > known && !size.compare_exchange_weak(known, end)) {
        }
    }
}

void CFileLayer::trim(long long offset, long long length) {
    ensureLayerWritable(isWritable(), L"CFileLayer trim");
    if (!sparse || offset < 0 || length <= 0) return;
    // Zeroing a range of a sparse file deallocates the clusters that lie wholly within it.
    FILE_ZERO_DATA_INFORMATION range;
    range.FileOffset.QuadPart = offset;
    range.BeyondFinalZero.QuadPart = offset + length;
    DWORD returned = 0;
    OVERLAPPED overlapped = {};
    const CEvent event(*this);
    overlapped.hEvent = event.get();
    BOOL done = DeviceIoControl(file.get(), FSCTL_SET_ZERO_DATA, &range, sizeof range, nullptr, 0, &returned, &overlapped);
    if (!done && GetLastError() == ERROR_IO_PENDING) done = GetOverlappedResult(file.get(), &overlapped, &returned, TRUE);
    if (!done)
        vesk::throwSysError(vesk::getLastSysError(),
                            describe(L"DeviceIoControl FSCTL_SET_ZERO_DATA", L"CFileLayer trim")
                                .add(L"offset", vesk::CStringFormat(L"%I64d") << offset)
                                .add(L"length", vesk::CStringFormat(L"%I64d") << length));
}

void CFileLayer::flush(int) {
    if (!isWritable() || !file.isOpen()) return;
    if (!FlushFileBuffers(file.get())) vesk::throwSysError(vesk::getLastSysError(), describe(L"FlushFileBuffers", L"CFileLayer flush"));
}

void CFileLayer::closeFile() { file.close(); }

vesk::CProps CFileLayer::describe(const wchar_t* func, const wchar_t* action) const {
    vesk::CProps props;
    if (func) props.add(L"func", func);
    return props.add(L"action", action).add(L"path", path);
}

}  // namespace klv

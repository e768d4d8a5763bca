/*
 * Reads and writes a file at a position the stream keeps itself, creating the file at a given size
 * if asked. Each transfer passes its offset to the system, so the handle's own file pointer
 * matters only while resizing. New files are made sparse where the volume allows, which lets
 * discard() return disk space later. Public operations that touch the file first check that it is
 * open, and writable where needed, and failures are thrown with the action and path attached.
 */
#include "WindowsFileStream.h"

#include "Error.h"
#include "StringFormat.h"

#include <windows.h>
#include <winioctl.h>

namespace vesk {

namespace {

OVERLAPPED overlappedAt(long long offset) {
    // The handles here are opened without FILE_FLAG_OVERLAPPED, so calls still finish before
    // returning and the structure only supplies the offset.
    OVERLAPPED overlapped = {};
    // Splits the offset into 32-bit halves: 0x100000010 gives Offset 0x10 and OffsetHigh 1.
    overlapped.Offset = static_cast<DWORD>(offset);
    overlapped.OffsetHigh = static_cast<DWORD>(static_cast<unsigned long long>(offset) >> 32);
    return overlapped;
}

}  // namespace

CWindowsFileStream::CWindowsFileStream(const String& path, bool writable, long long sizeIfCreated)
    : path(path), writable(writable), position(0), sparse(false) {
    DWORD access = GENERIC_READ | (writable ? GENERIC_WRITE : 0);
    // A reader leaves the file to writers elsewhere; a writer admits other readers only.
    DWORD share = writable ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE;
    // Tries an existing file first, and its size is then left as it is.
    try {
        file = CWindowsFileHandle(path, access, share, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
        sparse = isSparseFile();
        return;
    } catch (const CError& error) {
        // A negative sizeIfCreated means never create. Other failures, such as a missing directory
        // or a sharing conflict, also go to the caller.
        if (sizeIfCreated < 0 || error.getCode() != ERROR_FILE_NOT_FOUND) throw;
    }
    // Sizing needs write access, and DELETE lets a file that cannot take its size (a full
    // volume) be removed through this very handle, never a file that replaced it meanwhile.
    file = CWindowsFileHandle(path, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL);
    // CREATE_NEW fails if the file has appeared in the meantime, so the file removed on failure
    // below is the one made here.
    try {
        // Sparse before it is sized: the image then takes only the space of what is written.
        sparse = makeSparse();
        // Calls resize() and not setSize(), which would refuse when the stream itself is to be
        // read-only.
        resize(sizeIfCreated);
    } catch (const CError&) {
        FILE_DISPOSITION_INFO disposition = {};
        disposition.DeleteFile = TRUE;
        // Only marks the file for deletion. It disappears once the handle is closed, which the
        // next line does.
        SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition, sizeof disposition);
        file.close();
        throw;
    }
    // From here on the stream holds and shares the file exactly as one that opened it: the
    // creating handle's access (write for a reader, DELETE for all) would turn others away.
    file.close();
    file = CWindowsFileHandle(path, access, share, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
}

// Returns whether the file became sparse. A volume without support is a normal outcome, while a
// failed system call throws.
bool CWindowsFileStream::makeSparse() {
    DWORD flags = 0;
    if (!GetVolumeInformationByHandleW(file.get(), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0))
        throwSysError(getLastSysError(), describe(L"GetVolumeInformationByHandleW", L"CWindowsFileStream makeSparse"));
    // Wine's volumes do not take sparse files (and its FSCTL_SET_SPARSE succeeds without making one).
    if ((flags & FILE_SUPPORTS_SPARSE_FILES) == 0) return false;
    FILE_SET_SPARSE_BUFFER request = {TRUE};
    DWORD returned = 0;
    if (!DeviceIoControl(file.get(), FSCTL_SET_SPARSE, &request, sizeof request, nullptr, 0, &returned, nullptr))
        throwSysError(getLastSysError(),
                      describe(L"DeviceIoControl FSCTL_SET_SPARSE", L"CWindowsFileStream makeSparse"));
    return true;
}

// For a file that already existed, this attribute decides whether discard() has any effect.
bool CWindowsFileStream::isSparseFile() {
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(file.get(), &information))
        throwSysError(getLastSysError(), describe(L"GetFileInformationByHandle", L"CWindowsFileStream isSparseFile"));
    return (information.dwFileAttributes & FILE_ATTRIBUTE_SPARSE_FILE) != 0;
}

CWindowsFileStream::~CWindowsFileStream() {}

long long CWindowsFileStream::getSize() {
    ensureOpen(L"CWindowsFileStream getSize");
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file.get(), &size))
        throwSysError(getLastSysError(), describe(L"GetFileSizeEx", L"CWindowsFileStream getSize"));
    return size.QuadPart;
}

// The checked entry for callers, while the constructor uses resize() directly.
void CWindowsFileStream::setSize(long long size) {
    ensureWritable(L"CWindowsFileStream setSize");
    resize(size);
}

void CWindowsFileStream::resize(long long size) {
    if (size < 0) throw CError(L"Negative file size.", L"", -1, describe(nullptr, L"CWindowsFileStream setSize"));
    LARGE_INTEGER end;
    end.QuadPart = size;
    // SetEndOfFile cuts or extends the file at the handle's pointer, so the pointer must be moved
    // first. The stream's position stays unchanged and may then lie beyond the end.
    if (!SetFilePointerEx(file.get(), end, nullptr, FILE_BEGIN))
        throwSysError(getLastSysError(), describe(L"SetFilePointerEx", L"CWindowsFileStream setSize"));
    if (!SetEndOfFile(file.get()))
        throwSysError(getLastSysError(), describe(L"SetEndOfFile", L"CWindowsFileStream setSize"));
}

void CWindowsFileStream::seek(long long newPosition) {
    if (newPosition < 0)
        throw CError(L"Negative stream position.", L"", -1, describe(nullptr, L"CWindowsFileStream seek"));
    // Only records the position, without a system call or a check against the size. A later read
    // beyond the end throws, and a later write there extends the file.
    position = newPosition;
}

void CWindowsFileStream::read(void* data, int length) {
    ensureOpen(L"CWindowsFileStream read");
    auto* out = static_cast<unsigned char*>(data);
    // Fills the whole request or throws. With 10 bytes in the file, reading 4 at position 8 takes
    // 2, then fails reporting position 10 and 2 missing. The bytes already read stay in the buffer
    // and position stays advanced.
    while (length > 0) {
        OVERLAPPED overlapped = overlappedAt(position);
        DWORD bytes = 0;
        if (!ReadFile(file.get(), out, static_cast<DWORD>(length), &bytes, &overlapped)) {
            DWORD error = GetLastError();
            // A read that starts at the end may be reported as this error or as zero bytes. Both
            // are brought to the same case below.
            if (error != ERROR_HANDLE_EOF)
                throwSysError(error, describe(L"ReadFile", L"CWindowsFileStream read"));
            bytes = 0;
        }
        if (bytes == 0)
            throw CError(L"Read past the end of the file.", L"", -1,
                         describe(nullptr, L"CWindowsFileStream read")
                             .add(L"position", CStringFormat(L"%I64d") << position)
                             .add(L"missing", CStringFormat(L"%d") << length));
        position += bytes;
        out += bytes;
        length -= static_cast<int>(bytes);
    }
}

void CWindowsFileStream::write(const void* data, int length, bool flush) {
    ensureWritable(L"CWindowsFileStream write");
    const auto* in = static_cast<const unsigned char*>(data);
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped. If a
    // later round throws, the earlier part remains written.
    while (length > 0) {
        OVERLAPPED overlapped = overlappedAt(position);
        DWORD bytes = 0;
        if (!WriteFile(file.get(), in, static_cast<DWORD>(length), &bytes, &overlapped))
            throwSysError(getLastSysError(), describe(L"WriteFile", L"CWindowsFileStream write"));
        // Without this check, a write that succeeds with no progress would repeat forever.
        if (bytes == 0)
            throw CError(L"The file took no bytes.", L"", -1, describe(nullptr, L"CWindowsFileStream write"));
        position += bytes;
        in += bytes;
        length -= static_cast<int>(bytes);
    }
    // Flushes once after all the bytes are written, and also when length is zero.
    if (flush && !FlushFileBuffers(file.get()))
        throwSysError(getLastSysError(), describe(L"FlushFileBuffers", L"CWindowsFileStream write"));
}

void CWindowsFileStream::discard(long long offset, long long length) {
    ensureWritable(L"CWindowsFileStream discard");
    // On a file that is not sparse the old bytes stay in place, so callers cannot count on reading
    // zeros after a discard.
    if (!sparse || length <= 0) return;
    // Zeroing a range of a sparse file deallocates the clusters that lie wholly within it.
    FILE_ZERO_DATA_INFORMATION range;
    range.FileOffset.QuadPart = offset;
    // The end is exclusive: offset 4096 with length 8192 gives 12288. The file's size does not
    // change.
    range.BeyondFinalZero.QuadPart = offset + length;
    DWORD returned = 0;
    if (!DeviceIoControl(file.get(), FSCTL_SET_ZERO_DATA, &range, sizeof range, nullptr, 0, &returned, nullptr))
        throwSysError(getLastSysError(),
                      describe(L"DeviceIoControl FSCTL_SET_ZERO_DATA", L"CWindowsFileStream discard")
                          .add(L"offset", CStringFormat(L"%I64d") << offset)
                          .add(L"length", CStringFormat(L"%I64d") << length));
}

// Can be called repeatedly. Later reads, writes and size calls throw through ensureOpen().
void CWindowsFileStream::close() { file.close(); }

void CWindowsFileStream::ensureOpen(const wchar_t* action) const {
    if (!file.isOpen()) throw CError(L"The file stream is closed.", L"", -1, describe(nullptr, action));
}

void CWindowsFileStream::ensureWritable(const wchar_t* action) const {
    // Checked first, so a closed read-only stream is reported as closed.
    ensureOpen(action);
    if (!writable) throw CError(L"The file stream is read-only.", L"", -1, describe(nullptr, action));
}

CProps CWindowsFileStream::describe(const wchar_t* func, const wchar_t* action) const {
    CProps props;
    // func is null for errors found by this class and not by a system call. The path comes from
    // the stored copy, so it is available after close() too.
    if (func) props.add(L"func", func);
    return props.add(L"action", action).add(L"path", path);
}

}  // namespace vesk

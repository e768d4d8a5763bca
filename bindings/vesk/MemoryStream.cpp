/*
 * Keeps a byte vector and one position that reads and writes share, so a write leaves the next
 * read starting after it. The mutex covers one call at a time: between a seek and the read that
 * follows, another thread can move the position.
 */
#include "MemoryStream.h"

#include "Error.h"

#include <cstring>

namespace vesk {

CMemoryStream::CMemoryStream() : position(0) {}
CMemoryStream::CMemoryStream(size_t size, unsigned char fill) : bytes(size, fill), position(0) {}
CMemoryStream::CMemoryStream(std::vector<unsigned char> bytes) : bytes(std::move(bytes)), position(0) {}
CMemoryStream::~CMemoryStream() {}

long long CMemoryStream::getSize() {
    CMutexLock lock(mutex);
    return static_cast<long long>(bytes.size());
}

void CMemoryStream::seek(long long to) {
    if (to < 0) throw CError(L"Cannot seek before the start of a stream.");
    CMutexLock lock(mutex);
    position = static_cast<unsigned long long>(to);
}

void CMemoryStream::read(void* data, int length) {
    if (length < 0) throw CError(L"Negative read length.");
    CMutexLock lock(mutex);
    // A seek may have left the position past the end, so that is tested first; the unsigned
    // subtraction would wrap otherwise. With 10 bytes and position 8, reading 3 throws and moves
    // nothing.
    if (position > bytes.size() || bytes.size() - position < static_cast<unsigned long long>(length))
        throw CError(L"Read past the end of a memory stream.");
    if (length > 0) std::memcpy(data, bytes.data() + position, static_cast<size_t>(length));
    position += static_cast<unsigned long long>(length);
}

void CMemoryStream::write(const void* data, int length, bool) {
    if (length < 0) throw CError(L"Negative write length.");
    CMutexLock lock(mutex);
    const unsigned long long end = position + static_cast<unsigned long long>(length);
    // Growing fills a gap with zeros: 4 bytes, position 6 and a write of 2 give 8 bytes, of which
    // bytes 4 and 5 are zero.
    if (end > bytes.size()) bytes.resize(static_cast<size_t>(end));
    if (length > 0) std::memcpy(bytes.data() + position, data, static_cast<size_t>(length));
    position = end;
}

std::vector<unsigned char> CMemoryStream::getBytes() {
    CMutexLock lock(mutex);
    return bytes;
}

}  // namespace vesk

/*
 * Declares a stream over a growable byte vector in which reads and writes advance the same
 * position under one mutex.
 */
#pragma once

#include "Mutex.h"
#include "Stream.h"

#include <vector>

namespace vesk {

// Bytes in memory, readable and writable; writes past the end grow it.
class VESK_API CMemoryStream : public CBase, public IInStream, public IOutStream {
public:
    CMemoryStream();
    explicit CMemoryStream(size_t size, unsigned char fill = 0);
    explicit CMemoryStream(std::vector<unsigned char> bytes);
    ~CMemoryStream() override;

    long long getSize() override;
    void seek(long long position) override;
    void read(void* data, int length) override;
    void write(const void* data, int length, bool flush) override;
    void close() override {}

    std::vector<unsigned char> getBytes();

private:
    CMutex mutex;
    std::vector<unsigned char> bytes;
    // May exceed bytes.size() after a seek: read then throws, even for no bytes, and write grows
    // the vector.
    unsigned long long position;
};

}  // namespace vesk

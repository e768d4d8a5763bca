#pragma once

#include "Stream.h"

namespace vesk {

// Reads fixed-size fields from a stream: 64-bit fields are 8 bytes, least significant first.
class VESK_API CDataInStream : public CBase, public IInStream {
public:
    explicit CDataInStream(IInStream* stream);
    ~CDataInStream() override;

    unsigned long long readUInt64();
    // The field in the first 8 of bytes, for records read in bulk.
    static unsigned long long decodeUInt64(const unsigned char* bytes);

    long long getSize() override;
    void seek(long long position) override;
    void read(void* data, int length) override;
    bool waitForData(int timeoutMs) override;
    void close() override;

private:
    P<IInStream> stream;
};

// Writes fixed-size fields to a stream in the encoding CDataInStream reads.
class VESK_API CDataOutStream : public CBase, public IOutStream {
public:
    explicit CDataOutStream(IOutStream* stream);
    ~CDataOutStream() override;

    void writeUInt64(unsigned long long value);

    long long getSize() override;
    void seek(long long position) override;
    void write(const void* data, int length, bool flush) override;
    void close() override;

private:
    P<IOutStream> stream;
};

}  // namespace vesk

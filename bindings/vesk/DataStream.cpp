/*
 * Codes 64-bit integers as eight bytes on top of a wrapped stream and passes the other calls
 * straight through. Fields and raw reads or writes therefore share the wrapped stream's position,
 * and closing a wrapper closes that stream too.
 */
#include "DataStream.h"

namespace vesk {

CDataInStream::CDataInStream(IInStream* stream) : stream(stream) {}
CDataInStream::~CDataInStream() {}

unsigned long long CDataInStream::readUInt64() {
    unsigned char bytes[8];
    stream->read(bytes, 8);
    return decodeUInt64(bytes);
}

unsigned long long CDataInStream::decodeUInt64(const unsigned char* bytes) {
    unsigned long long value = 0;
    // Runs from the last byte down, so bytes 1, 2 and six zeros stay 0 until the 2 is reached,
    // then give (2 << 8) | 1 = 513.
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

long long CDataInStream::getSize() { return stream->getSize(); }
void CDataInStream::seek(long long position) { stream->seek(position); }
void CDataInStream::read(void* data, int length) { stream->read(data, length); }
bool CDataInStream::waitForData(int timeoutMs) { return stream->waitForData(timeoutMs); }
void CDataInStream::close() { stream->close(); }

CDataOutStream::CDataOutStream(IOutStream* stream) : stream(stream) {}
CDataOutStream::~CDataOutStream() {}

void CDataOutStream::writeUInt64(unsigned long long value) {
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    stream->write(bytes, 8, false);
}

long long CDataOutStream::getSize() { return stream->getSize(); }
void CDataOutStream::seek(long long position) { stream->seek(position); }
void CDataOutStream::write(const void* data, int length, bool flush) { stream->write(data, length, flush); }
void CDataOutStream::close() { stream->close(); }

}  // namespace vesk

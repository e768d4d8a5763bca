#pragma once

#include "Base.h"

namespace vesk {

// A source of bytes positioned by byte offset.
class VESK_API IInStream : public virtual IBase {
public:
    virtual long long getSize() = 0;
    virtual void seek(long long position) = 0;
    // Reads exactly length bytes or throws.
    virtual void read(void* data, int length) = 0;
    // True when a read can start without waiting; false when nothing arrived within timeoutMs.
    // Streams that never wait answer true at once.
    virtual bool waitForData(int timeoutMs);
    virtual void close();
};

// A sink of bytes positioned by byte offset.
class VESK_API IOutStream : public virtual IBase {
public:
    virtual long long getSize() = 0;
    virtual void seek(long long position) = 0;
    // Writes exactly length bytes or throws. flush asks for the bytes to be passed on at once;
    // without it a stream may gather them with what follows.
    virtual void write(const void* data, int length, bool flush) = 0;
    virtual void close();
};

// A stream that can give up byte ranges it no longer needs to hold (a disk's trim). Discarding
// is advisory: afterwards, reads of the range may return any bytes, the old ones included. A
// stream without this interface simply keeps every byte.
class VESK_API IDiscardable : public virtual IBase {
public:
    // offset is not negative, length is greater than 0, and the range lies within the stream's
    // size. Failures throw; the bytes are then still readable, old or not.
    virtual void discard(long long offset, long long length) = 0;
};

// A stream that acknowledges writes before they are durable (a server's cache, a network's),
// and can be told to make them so. The disk's owner flushes it at unmount, after the last write;
// a stream without this interface is durable as it writes.
class VESK_API IFlushable : public virtual IBase {
public:
    // Makes every write acknowledged so far durable. Throws when that fails, or when it has not
    // happened within timeoutMs.
    virtual void flush(int timeoutMs) = 0;
};

}  // namespace vesk

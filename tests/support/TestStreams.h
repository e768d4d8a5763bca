#pragma once

#include <vesk/Error.h>
#include <vesk/MemoryStream.h>
#include <vesk/Mutex.h>
#include <vesk/Stream.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

// A stream of any size whose bytes are made from their offsets, so that a disk larger than
// memory can be read; writes are checked against the same rule and counted.
class CSyntheticStream : public vesk::CBase, public vesk::IInStream, public vesk::IOutStream {
public:
    explicit CSyntheticStream(long long size);

    static unsigned char byteAt(unsigned long long offset);

    long long getSize() override { return size; }
    void seek(long long position) override;
    void read(void* data, int length) override;
    void write(const void* data, int length, bool flush) override;
    void close() override {}

    long long getBytesWritten() const { return bytesWritten.load(); }
    long long getReads() const { return reads.load(); }

private:
    long long size;
    long long position;
    std::atomic<long long> bytesWritten;
    std::atomic<long long> reads;
};

// Wraps a stream and throws a chosen error on a chosen call.
class CFailingStream : public vesk::CBase, public vesk::IInStream, public vesk::IOutStream {
public:
    enum class ECall { getSize, seek, read, write };

    // The nth call (1-based) of the given kind, and every later one when failAfter is set,
    // runs thrower instead of reaching the wrapped stream.
    CFailingStream(vesk::IInStream* in, vesk::IOutStream* out, ECall call, int nth,
                   std::function<void()> thrower, bool failAfter = false);

    long long getSize() override;
    void seek(long long position) override;
    void read(void* data, int length) override;
    void write(const void* data, int length, bool flush) override;
    void close() override {}

    int getCalls(ECall call) const { return calls[static_cast<int>(call)].load(); }

private:
    void count(ECall call);

    vesk::P<vesk::IInStream> in;
    vesk::P<vesk::IOutStream> out;
    ECall failingCall;
    int nth;
    std::function<void()> thrower;
    bool failAfter;
    std::atomic<int> calls[4];
};

// A memory stream that takes discards: each range is recorded and its bytes are overwritten with
// a fill byte, so that bytes outside the ranges show whether they were touched. An optional
// thrower runs instead of the nth discard.
class CDiscardingStream : public vesk::CMemoryStream, public vesk::IDiscardable {
public:
    static constexpr unsigned char fill = 0xDD;

    explicit CDiscardingStream(std::vector<unsigned char> bytes, int failingDiscard = 0,
                               std::function<void()> thrower = nullptr);

    void discard(long long offset, long long length) override;

    std::vector<std::pair<long long, long long>> getDiscards();
    // What the stream must hold when it started with original and nothing but the discards so
    // far changed it.
    std::vector<unsigned char> getExpectedBytes(std::vector<unsigned char> original);

private:
    vesk::CMutex discardMutex;
    std::vector<std::pair<long long, long long>> discards;
    int failingDiscard;
    std::function<void()> thrower;
};

// Wraps a stream and holds every write on its way for a while (holdMs), or until letWritesGo()
// when holdMs is negative: a host stream that is slow, or that hangs, at the moment of unmount.
// Counts every call that reaches it.
class CSlowStream : public vesk::CBase, public vesk::IInStream, public vesk::IOutStream {
public:
    CSlowStream(vesk::IInStream* in, vesk::IOutStream* out, int holdMs);

    long long getSize() override;
    void seek(long long position) override;
    void read(void* data, int length) override;
    void write(const void* data, int length, bool flush) override;
    void close() override {}

    // True once a write has begun, false when timeoutMs passed first.
    bool waitUntilWriteBegun(int timeoutMs);
    // Lets held writes, and every later one, go on at once.
    // (Not "release", which would hide the reference count's and keep P from ever letting go.)
    void letWritesGo();
    int getCalls() const { return calls.load(); }
    int getCallsInProgress() const { return callsInProgress.load(); }

private:
    class CCall;

    vesk::P<vesk::IInStream> in;
    vesk::P<vesk::IOutStream> out;
    const int holdMs;
    std::atomic<int> calls;
    std::atomic<int> callsInProgress;
    std::mutex mutex;
    std::condition_variable changed;
    bool writeBegun;
    bool released;
};

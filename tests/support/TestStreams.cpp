#include "TestStreams.h"

#include <algorithm>
#include <chrono>
#include <cstring>

CSyntheticStream::CSyntheticStream(long long size) : size(size), position(0), bytesWritten(0), reads(0) {}

unsigned char CSyntheticStream::byteAt(unsigned long long offset) {
    unsigned long long x = offset * 0x9E3779B97F4A7C15ULL;
    return static_cast<unsigned char>((x >> 56) ^ (offset >> 9));
}

void CSyntheticStream::seek(long long to) { position = to; }

void CSyntheticStream::read(void* data, int length) {
    if (position < 0 || position + length > size) throw vesk::CError(L"Read past the end of a synthetic stream.");
    auto* out = static_cast<unsigned char*>(data);
    for (int i = 0; i < length; ++i) out[i] = byteAt(static_cast<unsigned long long>(position + i));
    position += length;
    ++reads;
}

void CSyntheticStream::write(const void* data, int length, bool) {
    if (position < 0 || position + length > size) throw vesk::CError(L"Write past the end of a synthetic stream.");
    position += length;
    bytesWritten += length;
}

CFailingStream::CFailingStream(vesk::IInStream* in, vesk::IOutStream* out, ECall call, int nth,
                               std::function<void()> thrower, bool failAfter)
    : in(in), out(out), failingCall(call), nth(nth), thrower(std::move(thrower)), failAfter(failAfter) {
    for (auto& c : calls) c.store(0);
}

void CFailingStream::count(ECall call) {
    int n = ++calls[static_cast<int>(call)];
    if (call == failingCall && (n == nth || (failAfter && n > nth))) thrower();
}

long long CFailingStream::getSize() {
    count(ECall::getSize);
    return in ? in->getSize() : out->getSize();
}

void CFailingStream::seek(long long position) {
    count(ECall::seek);
    if (in) in->seek(position);
    if (out) out->seek(position);
}

void CFailingStream::read(void* data, int length) {
    count(ECall::read);
    in->read(data, length);
}

void CFailingStream::write(const void* data, int length, bool flush) {
    count(ECall::write);
    out->write(data, length, flush);
}

CDiscardingStream::CDiscardingStream(std::vector<unsigned char> bytes, int failingDiscard, std::function<void()> thrower)
    : vesk::CMemoryStream(std::move(bytes)), failingDiscard(failingDiscard), thrower(std::move(thrower)) {}

void CDiscardingStream::discard(long long offset, long long length) {
    {
        vesk::CMutexLock lock(discardMutex);
        discards.emplace_back(offset, length);
        if (static_cast<int>(discards.size()) == failingDiscard) thrower();
    }
    if (offset < 0 || length <= 0 || offset + length > getSize())
        throw vesk::CError(L"Discard outside the stream.");
    const std::vector<unsigned char> filler(static_cast<size_t>(length), fill);
    seek(offset);
    write(filler.data(), static_cast<int>(length), false);
}

std::vector<std::pair<long long, long long>> CDiscardingStream::getDiscards() {
    vesk::CMutexLock lock(discardMutex);
    return discards;
}

std::vector<unsigned char> CDiscardingStream::getExpectedBytes(std::vector<unsigned char> original) {
    for (const auto& range : getDiscards())
        std::fill(original.begin() + range.first, original.begin() + range.first + range.second, fill);
    return original;
}

class CSlowStream::CCall {
public:
    explicit CCall(CSlowStream& stream) : stream(stream) {
        ++stream.calls;
        ++stream.callsInProgress;
    }
    ~CCall() { --stream.callsInProgress; }
    CCall(const CCall&) = delete;
    CCall& operator=(const CCall&) = delete;

private:
    CSlowStream& stream;
};

CSlowStream::CSlowStream(vesk::IInStream* in, vesk::IOutStream* out, int holdMs)
    : in(in), out(out), holdMs(holdMs), calls(0), callsInProgress(0), writeBegun(false), released(false) {}

long long CSlowStream::getSize() {
    CCall call(*this);
    return in->getSize();
}

void CSlowStream::seek(long long position) {
    CCall call(*this);
    in->seek(position);
    out->seek(position);
}

void CSlowStream::read(void* data, int length) {
    CCall call(*this);
    in->read(data, length);
}

void CSlowStream::write(const void* data, int length, bool flush) {
    CCall call(*this);
    {
        std::unique_lock<std::mutex> lock(mutex);
        writeBegun = true;
        changed.notify_all();
        if (holdMs < 0) changed.wait(lock, [this] { return released; });
        else changed.wait_for(lock, std::chrono::milliseconds(holdMs), [this] { return released; });
    }
    out->write(data, length, flush);
}

bool CSlowStream::waitUntilWriteBegun(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return writeBegun; });
}

void CSlowStream::letWritesGo() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
}

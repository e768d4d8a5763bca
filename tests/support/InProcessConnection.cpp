#include "InProcessConnection.h"

#include <vesk/Error.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

class CEndInStream : public vesk::CBase, public vesk::IInStream {
public:
    explicit CEndInStream(CInProcessConnection* end) : end(end) {}
    long long getSize() override { throw vesk::CError(L"A connection has no size."); }
    void seek(long long) override { throw vesk::CError(L"A connection cannot seek."); }
    void read(void* data, int length) override { end->read(data, length); }
    bool waitForData(int timeoutMs) override { return end->waitForData(timeoutMs); }
    void close() override { end->close(); }

private:
    vesk::P<CInProcessConnection> end;
};

class CEndOutStream : public vesk::CBase, public vesk::IOutStream {
public:
    explicit CEndOutStream(CInProcessConnection* end) : end(end) {}
    long long getSize() override { throw vesk::CError(L"A connection has no size."); }
    void seek(long long) override { throw vesk::CError(L"A connection cannot seek."); }
    void write(const void* data, int length, bool) override { end->write(data, length); }
    void close() override { end->close(); }

private:
    vesk::P<CInProcessConnection> end;
};

}  // namespace

std::pair<vesk::P<CInProcessConnection>, vesk::P<CInProcessConnection>> CInProcessConnection::createPair() {
    auto shared = std::make_shared<CShared>();
    return {vesk::P<CInProcessConnection>(new CInProcessConnection(shared, 0)),
            vesk::P<CInProcessConnection>(new CInProcessConnection(shared, 1))};
}

CInProcessConnection::CInProcessConnection(std::shared_ptr<CShared> shared, int side)
    : shared(std::move(shared)), side(side) {}

CInProcessConnection::~CInProcessConnection() { close(); }

vesk::P<vesk::IInStream> CInProcessConnection::getInStream() { return new CEndInStream(this); }
vesk::P<vesk::IOutStream> CInProcessConnection::getOutStream() { return new CEndOutStream(this); }

void CInProcessConnection::close() {
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->closed[side] = true;
    shared->changed.notify_all();
}

bool CInProcessConnection::isClosed() const {
    std::lock_guard<std::mutex> lock(shared->mutex);
    return shared->closed[side];
}

bool CInProcessConnection::isPeerClosed() const {
    std::lock_guard<std::mutex> lock(shared->mutex);
    return shared->closed[1 - side];
}

size_t CInProcessConnection::getBytesWritten() const {
    std::lock_guard<std::mutex> lock(shared->mutex);
    return shared->written[side];
}

void CInProcessConnection::read(void* data, int length) {
    auto* out = static_cast<unsigned char*>(data);
    std::unique_lock<std::mutex> lock(shared->mutex);
    auto& queue = shared->queue[side];
    while (length > 0) {
        shared->changed.wait(lock, [&] { return shared->closed[side] || !queue.empty() || shared->closed[1 - side]; });
        if (shared->closed[side]) throw vesk::CError(L"Read on a closed connection.");
        if (queue.empty()) throw vesk::CError(L"The other end closed the connection.");
        const size_t n = std::min(queue.size(), static_cast<size_t>(length));
        std::memcpy(out, queue.bytes.data() + queue.head, n);
        out += n;
        queue.head += n;
        length -= static_cast<int>(n);
        if (queue.empty()) {
            queue.bytes.clear();
            queue.head = 0;
            shared->changed.notify_all();
        }
    }
}

bool CInProcessConnection::waitUntilPeerTookAll(int timeoutMs) const {
    std::unique_lock<std::mutex> lock(shared->mutex);
    const auto& queue = shared->queue[1 - side];
    return shared->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return queue.empty(); });
}

bool CInProcessConnection::waitForData(int timeoutMs) {
    std::unique_lock<std::mutex> lock(shared->mutex);
    auto& queue = shared->queue[side];
    // A peer that has gone sends nothing more: the wait runs out, but a local close ends it.
    const auto ready = [&] { return shared->closed[side] || !queue.empty(); };
    if (timeoutMs < 0) shared->changed.wait(lock, ready);
    else shared->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
    return !shared->closed[side] && !queue.empty();
}

void CInProcessConnection::write(const void* data, int length) {
    // As on a pipe connection, whose flush with nothing gathered moves no bytes: nothing to
    // deliver, nothing to fail.
    if (length == 0) return;
    const auto* in = static_cast<const unsigned char*>(data);
    std::lock_guard<std::mutex> lock(shared->mutex);
    if (shared->closed[side]) throw vesk::CError(L"Write on a closed connection.");
    if (shared->closed[1 - side]) throw vesk::CError(L"The other end closed the connection.");
    auto& queue = shared->queue[1 - side];
    queue.bytes.insert(queue.bytes.end(), in, in + length);
    shared->written[side] += static_cast<size_t>(length);
    shared->changed.notify_all();
}

#pragma once

#include <vesk/IPCServer.h>

#include <condition_variable>
#include <vector>
#include <memory>
#include <mutex>
#include <utility>

// Both ends of a connection inside one process, with the semantics of the framework's pipe
// connections: closing an end wakes whatever waits or reads on either end; a wait on a closed
// end answers false, a read fails.
class CInProcessConnection : public vesk::CBase, public vesk::CIPCServer::IConnection {
public:
    static std::pair<vesk::P<CInProcessConnection>, vesk::P<CInProcessConnection>> createPair();
    ~CInProcessConnection() override;

    vesk::P<vesk::IInStream> getInStream() override;
    vesk::P<vesk::IOutStream> getOutStream() override;
    void close() override;

    bool isClosed() const;
    bool isPeerClosed() const;
    size_t getBytesWritten() const;
    // Waits until the other end has taken every byte this end wrote; false on time-out.
    bool waitUntilPeerTookAll(int timeoutMs) const;

    // Used by the streams of an end.
    void read(void* data, int length);
    bool waitForData(int timeoutMs);
    void write(const void* data, int length);

private:
    // Bytes on their way to one end; reads take from the front without moving the rest.
    struct CQueue {
        std::vector<unsigned char> bytes;
        size_t head = 0;
        bool empty() const { return head == bytes.size(); }
        size_t size() const { return bytes.size() - head; }
    };
    struct CShared {
        std::mutex mutex;
        std::condition_variable changed;
        CQueue queue[2];
        bool closed[2] = {false, false};
        size_t written[2] = {0, 0};
    };
    CInProcessConnection(std::shared_ptr<CShared> shared, int side);

    std::shared_ptr<CShared> shared;
    int side;  // this end reads queue[side] and writes queue[1 - side]
};

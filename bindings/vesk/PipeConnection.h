#pragma once

#include "IPCServer.h"
#include "WindowsFileHandle.h"

#include <windows.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace vesk {

// The server end of one connected pipe instance, opened for overlapped I/O and owned here; the
// streams hold references to the connection, so the handle lives as long as any of them.
//
// Reads go through a read-ahead buffer: one ReadFile takes whatever the pipe holds, up to the
// buffer's size, and later reads are served from it; a read of at least the buffer's size goes
// straight into the caller's memory. Writes below the gathering limit are gathered and go out
// with the next larger write, with a flushing write, or before the input side next waits or
// reads, so that a request and its answer cost one pipe read and one pipe write. A flushing write
// of no bytes sends what is gathered as the input side would: a peer that has gone is then not
// its failure. A wait without a time limit is a connection gone quiet: the memory that
// gathering took goes back then.
//
// One thread reads and one writes (they may be the same); close() may come from any thread at
// any time. After close(), waitForData answers false at once and read and write fail; gathered
// bytes not yet sent are dropped. A peer that has gone makes read fail with the pipe's error
// (109, ERROR_BROKEN_PIPE) once the bytes it sent are used up, while waitForData runs out its
// time and answers false: a peer that left between requests is not an error to a waiting side.
class CPipeConnection : public CBase, public CIPCServer::IConnection {
public:
    explicit CPipeConnection(CWindowsFileHandle pipe);
    ~CPipeConnection() override;

    P<IInStream> getInStream() override;
    P<IOutStream> getOutStream() override;
    // Wakes every wait, read and write of other threads on this connection and disconnects the
    // pipe, so that the peer sees its end. Never blocks long, never throws.
    void close() override;

    static const int readAheadSize = 64 * 1024;
    // Writes smaller than this are gathered.
    static const int gatherLimit = 64 * 1024;
    // A larger write up to this size joins gathered bytes so that both go out in one WriteFile
    // (an answer's header and its data). Beyond it, copying the data costs more than a second
    // WriteFile: 1 MiB read answers sent as two writes came out about 6 % faster under Wine.
    static const int combineLimit = 64 * 1024;

private:
    class CInStream;
    class COutStream;
    enum class EFill { data, timeout, closed, peerGone };

    bool waitForData(int timeoutMs);
    void read(void* data, int length);
    void write(const void* data, int length, bool flush);

    // Waits until the read-ahead buffer (empty on entry) holds bytes, or the deadline (a
    // GetTickCount64 value, ~0 for none) passes.
    EFill fillReadAhead(unsigned long long deadline);
    // The bytes that came; 0 after a failure that the state now records.
    int readDirect(unsigned char* data, int length);
    void onReadFailure(DWORD error);
    bool finishIo(OVERLAPPED& overlapped, DWORD& bytes, DWORD& error);
    // The input side is tied to the output side: what is gathered goes before it waits or
    // reads, as the answer the peer waits for.
    void sendGatheredBeforeReading();
    void sendGathered();
    void releaseGatheringMemory();
    void writeAll(const unsigned char* data, size_t length);
    [[noreturn]] void throwClosed(const wchar_t* action) const;

    CWindowsFileHandle pipe;
    // Set by close(); every wait of the streams includes it.
    CWindowsFileHandle closeEvent;
    CWindowsFileHandle readEvent;
    CWindowsFileHandle writeEvent;
    std::atomic<bool> closed;

    std::mutex readMutex;
    OVERLAPPED readOverlapped;
    // A read-ahead ReadFile whose wait timed out stays pending; its bytes belong to the next
    // wait or read.
    bool readPending;
    DWORD peerGoneError;
    std::unique_ptr<unsigned char[]> readAhead;
    int readAheadStart;
    int readAheadEnd;

    std::mutex writeMutex;
    OVERLAPPED writeOverlapped;
    std::vector<unsigned char> gathered;
};

}  // namespace vesk

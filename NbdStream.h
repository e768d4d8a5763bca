#pragma once

#include "DiskLayer.h"
#include "nbd/NbdClient.h"
#include "nbd/NbdUri.h"

#include <vesk/Thread.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace klv {

// How a CNbdStream treats its server.
struct CNbdOptions {
    // Bound of every connect and of every request's wait for its reply; a server that accepts
    // and never answers is dropped after it.
    int timeoutMs = 10000;
    // How long a request is retried across reconnects before it fails with 1167
    // (ERROR_DEVICE_NOT_CONNECTED); -1 never gives up.
    int giveUpMs = 60000;
    // A disk that has been written and then idle this long has its export flushed.
    int flushIntervalMs = 1000;
    // Every write forced-unit-access (or, where the export lacks FUA, followed by a flush): its
    // acknowledgement then means its bytes are durable.
    bool writeThrough = false;
};

// An NBD export as a layer (IDiskLayer): reads, writes, trims (as NBD trims, where the export
// takes them) and flushes go to the server, split at its maximum block size and never above
// 32 MiB. A request off the export's minimum block is served as a file's would be: the blocks it
// touches are read, changed and written back, with the connection held throughout, so that no
// other request comes between (the export's last, partial block likewise).
//
// One connection serves every disk of the export (its partitions): requests take turns on it,
// and each disk has a view of its own (openView), whose interrupt ends only that disk's
// requests. Errors reach the request server as "sys" errors with Win32 numbers
// (nbd::mapErrorToWin32): a failed request answers the program's request, and the connection
// goes on.
//
// A lost connection (end of file, reset, no whole reply within timeoutMs) is closed, never
// reused, and connected anew with growing pauses (50 ms to 2 s, growing on across the
// connections that one request loses); the request in hand is then sent again. One that does
// not come back, or keeps being lost, within giveUpMs fails the request with 1167 and logs the
// give-up; from then on each request tries one connect and fails at once with 1167 while the
// server is away, and the disk works again as soon as it is back. A request that must end while
// a reconnect is still under way (a flush at unmount whose time is up, any request of an
// interrupted view or stream) fails with 21 (ERROR_NOT_READY), and is never sent afterwards. A
// reconnect takes the export only where it still serves the disk (same size and write mode, the
// commands the stream sends, blocks no larger than it splits into); another is retried like a
// failed connect. Each loss, reconnect and give-up is a log line.
//
// Durability: an acknowledged write is on the server. Where the export takes flushes, the stream
// flushes it flushIntervalMs after the last write, on a timer of the system's thread pool (no
// thread of the stream's own waits for it), and at unmount (flush, which the controller calls
// once serving has ended). With writeThrough each write is durable when it is acknowledged.
class KALVIMO_API CNbdStream : public vesk::CBase, public IDiskLayer {
public:
    // A new connection to the server within the time given, or a throw.
    using CConnector = std::function<std::unique_ptr<INbdTransport>(int timeoutMs)>;

#if defined(_WIN32)
    // Connects over TCP (Winsock) and negotiates the URI's export. Failures throw at once,
    // nothing is retried: a "sys" error with the Winsock number when the server cannot be
    // reached, a CError of category "nbd" when it refuses the export (CNbdClient).
    static vesk::P<CNbdStream> open(const CNbdUri& uri, const CNbdOptions& options);
#endif
    // The same over any transport: connector makes each connection.
    CNbdStream(CConnector connector, const CNbdUri& uri, const CNbdOptions& options);
    // Closes as close() does.
    ~CNbdStream() override;

    const CNbdExport& getExport() const { return exportInfo; }
    const CNbdUri& getUri() const { return uri; }

    long long getSize() override;
    bool isWritable() override;
    void read(long long offset, void* data, size_t length) override;
    void write(long long offset, const void* data, size_t length) override;
    // Trims the whole minimum blocks within the range, where the export takes trims.
    void trim(long long offset, long long length) override;
    void flush(int timeoutMs) override;
    // Ends the requests of every view, and the stream's own, as a view's interrupt does.
    void interrupt() override;
    // A disk's view: the stream's bytes, with an interrupt that ends that disk's requests only.
    vesk::P<IDiskLayer> openView() override;
    // Flushes what is unflushed (within timeoutMs), leaves the server politely and closes; later
    // requests fail, and one still reconnecting to a server that is away ends with 21.
    void close();

private:
    using CClock = std::chrono::steady_clock;
    class CIdleFlusher;

    template <class TRequest>
    void perform(const wchar_t* operation, TRequest request, CClock::time_point bound);
    template <class TRequest>
    void performInTurn(const wchar_t* operation, TRequest request, CClock::time_point bound);
    bool isUnflushed();
    void connectNow();
    void reconnect(CClock::time_point giveUpAt, CClock::time_point bound, int& pauseMs);
    [[noreturn]] void giveUp(long long elapsedMs, int attempts, const vesk::String& lastError);
    void dropConnection(const vesk::String& reason, bool politely);
    void ensureAligned(const wchar_t* operation, unsigned long long offset, unsigned long long length) const;
    [[noreturn]] void fail(int win32Error, const wchar_t* operation) const;
    void markWritten();
    void runIdleFlusher();
    void flushIfUnflushed(CClock::time_point bound);

    CConnector connector;
    CNbdUri uri;
    CNbdOptions options;
    CNbdExport exportInfo;

    // The connection, and whether the last reconnect gave up: used by whoever has the turn, one
    // request at a time. (A turn rather than a timed mutex, which the thread sanitizer cannot
    // follow.)
    class CTurn;
    std::mutex turnMutex;
    std::condition_variable turnFree;
    bool turnTaken = false;
    std::unique_ptr<INbdTransport> transport;
    std::unique_ptr<CNbdClient> client;
    bool gaveUp = false;
    bool closed = false;

    // Writes not yet flushed, for the idle flush: writes counts the writes begun, flushedWrites
    // how many of them a finished flush covers, so that a flush under way leaves what it covers
    // unflushed until it is done.
    std::mutex stateMutex;
    std::condition_variable stateChanged;
    unsigned long long writes = 0;
    unsigned long long flushedWrites = 0;
    bool stopping = false;
    CClock::time_point lastWrite;
    vesk::P<vesk::CThread> idleFlusher;
};

}  // namespace klv

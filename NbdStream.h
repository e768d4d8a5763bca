#pragma once

#include "DiskLayer.h"
#include "DiskLayerReport.h"
#include "nbd/NbdAbort.h"
#include "nbd/NbdClient.h"
#include "nbd/NbdUri.h"
#include "tls/TlsOptions.h"

#include <vesk/Error.h>
#include <vesk/ThreadPoolTimer.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace klv {

// What became of a stream's server: lost (the first connection lost since it last served; a
// reconnect follows), given up on (requests fail with 1167 until it is back), back (a reconnect
// after a loss).
enum class ENbdServerEvent { lost, gaveUp, back };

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
    // For an "nbds://" export: the trust anchors, the server's name and the client certificate.
    // Given for an "nbd://" one, they are refused (87): that connection would never use them.
    CTlsOptions tls;
    // Triggered from another thread, it ends the open under way (which then throws the "sys"
    // error 1223, ERROR_CANCELLED) and, once the stream is open, its requests as interrupt does;
    // none by default.
    std::shared_ptr<CNbdAbort> abort;
    // Told of each change of the server's state, once each (a loss, not every failed connect of
    // the reconnects after it), on the thread of the request that saw it, with the loss's reason,
    // the give-up's last error, or nothing for a return. It must not throw or use the stream.
    std::function<void(ENbdServerEvent event, const vesk::String& detail)> onServerEvent;
};

// An NBD export as a layer (IDiskLayer): reads, writes, trims (as NBD trims, where the export
// takes them) and flushes go to the server, split at its maximum block size and never above
// 32 MiB. A request off the export's minimum block is served as a file's would be: the blocks it
// touches are read, changed and written back, with the connection held from the read to the
// write, so that no other request comes between; whole blocks go straight from the caller's
// buffer. Where the server advertised no block sizes the stream keeps to 512-byte blocks and
// reaches a short last block with a request that ends at the export's end; where it advertised a
// minimum, a short last block cannot be asked for, and the disk (getSize) ends before it.
//
// One connection serves every disk of the export (its partitions): their requests take turns on
// it, one at a time (a read-modify-write as one), and each disk has a view of its own
// (openView). Errors reach the request server as "sys" errors with Win32 numbers
// (nbd::mapErrorToWin32): a failed request answers the program's request, and the connection
// goes on.
//
// A view's interrupt ends that view's requests, at once and for good, with 21 (ERROR_NOT_READY):
// one waiting for the turn or pausing between reconnects ends at once; one whose bytes are on
// the wire is stopped by aborting the connection, and interrupt returns once it has left it (or,
// for a transport that does not let go, after 3 s); a connect in progress ends when the connect
// returns (within timeoutMs), before anything is sent. Once interrupt has returned, nothing of
// the view's requests reaches the server any more, not even after a reconnect. The other views
// lose nothing but the aborted connection, which their next request makes anew.
//
// A lost connection (end of file, reset, no whole reply within timeoutMs) is closed, never
// reused, and connected anew with growing pauses (50 ms to 2 s, growing on across the
// connections that one request loses); the request in hand is then sent again. One that does
// not come back, or keeps being lost, within giveUpMs fails the request with 1167 and logs the
// give-up; from then on each request tries one connect and fails at once with 1167 while the
// server is away, and the disk works again as soon as it is back. A request that must end while
// a reconnect is still under way (a flush whose time is up, any request of an interrupted view,
// of an interrupted or closing stream) fails with 21, and is never sent afterwards. A reconnect
// takes the export only where it still serves the disk (same size and write mode, the commands
// the stream sends, blocks no larger than it splits into, its short last block still in reach);
// another is retried like a failed connect. Each loss, reconnect and give-up is a log line, and
// options.onServerEvent hears of the loss, the give-up and the return once each.
//
// Durability: an acknowledged write is on the server. Where the export takes flushes, the stream
// flushes it flushIntervalMs after the last write, on a timer of the system's thread pool (no
// thread of the stream's own waits for it), and at unmount (flush, which the controller calls
// once serving has ended). A flush covers every write begun before it, and one that meets a
// flush under way waits for it and looks again. A failed idle flush is logged and tried again an
// interval later, never once close has begun; a flush the server fails throws the mapped error
// (EIO: 1117). With writeThrough each write is durable when it is acknowledged.
//
// Its report (IDiskLayerReport, the stream's and every view's) is the server's state as the log
// lines tell it: connected, reconnecting from a loss until a connection is made anew, given up
// until a connect succeeds again; the reconnects made, and the last reason a connection was lost
// or could not be made.
class KALVIMO_API CNbdStream : public vesk::CBase, public IDiskLayer, public IDiskLayerReport {
public:
    // A new connection to the server within the time given, or a throw.
    using CConnector = std::function<std::unique_ptr<INbdTransport>(int timeoutMs)>;

#if defined(_WIN32)
    // Connects over TCP (Winsock) and negotiates the URI's export; for "nbds://" every
    // connection is TLS (CTlsTransport over Schannel, with options.tls), each reconnect's checked
    // as the first. Failures throw at once, nothing is retried: a "sys" error with the Winsock
    // number when the server cannot be reached, a CError of category "nbd" when it refuses the
    // export or TLS (CNbdClient), one of category "tls" when TLS fails or the server's certificate
    // is not trusted (isUntrustedCertificate), and of category "arg" (87) for TLS options that
    // cannot be used (a CA or PFX file, a wrong password) or are given for "nbd://".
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
    // A read that a server too slow for it fails within timeoutMs (21), rather than being waited
    // for as a program's read is: the opener's look at an export's first and last sectors.
    void readWithin(long long offset, void* data, size_t length, int timeoutMs);
    void write(long long offset, const void* data, size_t length) override;
    // Trims the whole minimum blocks within the range, where the export takes trims.
    void trim(long long offset, long long length) override;
    void flush(int timeoutMs) override;
    // Ends the requests of every view, the stream's own and the idle flush, as a view's
    // interrupt does; close then sends no flush.
    void interrupt() override;
    // A disk's view: the stream's bytes, with an interrupt that ends that disk's requests only.
    // It holds the stream; a view of a view is another view.
    vesk::P<IDiskLayer> openView() override;
    void addReport(CDiskCountersSnapshot& snapshot) override;
    // Ends every request still waiting or reconnecting with 21, stops the idle flush (waiting for
    // one under way), flushes what is unflushed within timeoutMs, leaves the server politely and
    // closes; later requests fail. Every step is bounded by timeoutMs, and a request that holds
    // the connection past it has the connection cut: close never waits without end. A failed
    // last flush is logged; the unmount's flush is the one that reports.
    void close();

private:
    using CClock = std::chrono::steady_clock;
    // Whose requests these are: a view's, the stream's own, the idle flush's, or close's (the
    // one kind that neither close nor the stream's interrupt ends). Once ended, its request in
    // hand and every later one fail with 21 and none sends another byte.
    struct CRequester {
        explicit CRequester(bool endsWithStream) : endsWithStream(endsWithStream) {}
        const bool endsWithStream;
        bool ended = false;
    };
    class CView;
    class CTurn;
    class CWireCall;

    void read(CRequester& requester, long long offset, void* data, size_t length);
    void write(CRequester& requester, long long offset, const void* data, size_t length);
    void trim(CRequester& requester, long long offset, long long length);
    void flush(CRequester& requester, CClock::time_point bound);
    void flushInTurn(CRequester& requester, CClock::time_point bound);
    // Ends the requests of requester, or of every requester when null.
    void end(CRequester* requester);

    template <class TRequest>
    void perform(CRequester& requester, const wchar_t* operation, TRequest request);
    template <class TRequest>
    void performInTurn(CRequester& requester, const wchar_t* operation, TRequest request, CClock::time_point bound);
    void writeBlock(CRequester& requester, unsigned long long block, unsigned long long blockEnd, unsigned long long offset,
                    const unsigned char* data, unsigned long long length, bool fua);
    uint32_t sendWrite(CNbdClient& connection, unsigned long long offset, const unsigned char* data,
                       unsigned long long length, bool fua);
    bool waitForTurn(CRequester& requester, CClock::time_point bound);
    void releaseTurn();
    bool isEnded(const CRequester& requester) const;
    void ensureNotEnded(CRequester& requester, const wchar_t* operation);
    void connectNow(CRequester& requester);
    void reconnect(CRequester& requester, const wchar_t* operation, CClock::time_point giveUpAt, CClock::time_point bound,
                   int& pauseMs);
    [[noreturn]] void giveUp(long long elapsedMs, int attempts, const vesk::String& lastError);
    void dropConnection(const vesk::String& reason, bool politely);
    // The server's state for the report, and the reason it came to it ("" keeps the last one).
    void noteServerState(ENbdServerState state, const vesk::String& reason);
    void ensureWithin(const wchar_t* operation, long long offset, unsigned long long length) const;
    [[noreturn]] void fail(int win32Error, const wchar_t* operation) const;
    void markWritten();
    void tell(ENbdServerEvent event, const vesk::String& detail) noexcept;
    void onIdleFlushDue();
    void armIdleFlush(CClock::time_point due);

    CConnector connector;
    CNbdUri uri;
    CNbdOptions options;
    CNbdExport exportInfo;
    // The disk's size: the export's, but for a short last block out of reach.
    unsigned long long size = 0;

    // Everything below is guarded by mutex but for the connection itself (transport, client,
    // gaveUp), which only the holder of the turn uses.
    std::mutex mutex;
    // The turn: the right to use the connection, one request (or one read-modify-write) at a
    // time, and whose request has it. (A turn rather than a timed mutex, which the thread
    // sanitizer cannot follow.)
    std::condition_variable turnFree;
    bool turnTaken = false;
    const CRequester* holder = nullptr;
    // The transport that the holder is sending on or receiving from, which ending the holder's
    // requests aborts; and whether someone waits for the holder to leave it.
    INbdTransport* wire = nullptr;
    int wireWaiters = 0;
    std::condition_variable wireLeft;
    // Wakes the pauses between reconnects of a request that has been ended.
    std::condition_variable pauseEnded;
    CRequester ownRequests{true};
    CRequester idleRequests{true};
    CRequester lastRequests{false};
    bool allEnded = false;
    bool stopping = false;
    bool closed = false;
    std::unique_ptr<INbdTransport> transport;
    std::unique_ptr<CNbdClient> client;
    bool gaveUp = false;
    // What the report tells, under mutex (the connection's own fields are the turn holder's).
    ENbdServerState serverState = ENbdServerState::connected;
    unsigned long long reconnects = 0;
    vesk::String lastConnectionError;
    // A connection was lost and none has served since: the loss is told once, and the return.
    bool serverLost = false;
    // The stream's watch of options.abort, 0 for none.
    int abortWatch = 0;

    // Writes not yet flushed, for the idle flush: writes counts the writes begun, flushedWrites
    // how many of them a finished flush covers, so that a flush under way leaves what it covers
    // unflushed until it is done. idleArmed: the timer is set, or its callback under way.
    unsigned long long writes = 0;
    unsigned long long flushedWrites = 0;
    // A flush that the server failed, until a flush of the host's own has reported it.
    std::unique_ptr<vesk::CError> serverFlushFailure;
    CClock::time_point lastWrite;
    bool idleArmed = false;
    // Last, so that it goes first: its callback uses everything above.
    std::unique_ptr<vesk::CThreadPoolTimer> idleTimer;
};

}  // namespace klv

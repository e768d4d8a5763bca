#include "NbdStream.h"

#include <vesk/Error.h>
#include <vesk/Log.h>
#include <vesk/StringFormat.h>

#include <algorithm>
#include <cstring>
#include <vector>

#if defined(_WIN32)
#include "NbdSocket.h"
#include "tls/SchannelEngine.h"
#include "tls/TlsClientCredentials.h"
#include "tls/TlsTransport.h"
#endif

namespace klv {

using namespace nbd;

namespace {

constexpr int firstPauseMs = 50;
constexpr int longestPauseMs = 2000;
// How long ending a request waits for it to leave a connection that was aborted under it.
constexpr int wireLeaveWaitMs = 3000;
// Trims are not bound by the maximum block size; one request covers at most this much, a
// multiple of every minimum block size.
constexpr unsigned long long maxTrimLength = 1ULL << 30;

using CClock = std::chrono::steady_clock;

CClock::time_point after(int ms) {
    return ms < 0 ? CClock::time_point::max() : CClock::now() + std::chrono::milliseconds(ms);
}

long long msSince(CClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(CClock::now() - start).count();
}

long long msUntil(CClock::time_point deadline) {
    if (deadline == CClock::time_point::max()) return 0x7fffffff;
    return std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - CClock::now()).count());
}

// A request cut into what goes to the server: runs of whole blocks (the export's short last
// block among them), split at the maximum, which go as they are; and parts of one block, which
// go through that block (direct false, with the block's range).
struct CPiece {
    unsigned long long offset;
    unsigned long long end;
    bool direct;
    unsigned long long block;
    unsigned long long blockEnd;
};

template <class TVisit>
void forEachPiece(unsigned long long at, unsigned long long length, const CBlockSizes& sizes, unsigned long long size,
                  const TVisit& visit) {
    const unsigned long long minimum = sizes.minimum;
    const unsigned long long end = at + length;
    for (unsigned long long offset = at; offset < end;) {
        const unsigned long long block = offset / minimum * minimum;
        const unsigned long long whole = offset == block ? (end - offset) / minimum * minimum : 0;
        const unsigned long long blockEnd = std::min<unsigned long long>(block + minimum, size);
        const unsigned long long partEnd = whole > 0 ? offset + whole : std::min(end, blockEnd);
        if (whole > 0 || (offset == block && partEnd == blockEnd)) {
            for (unsigned long long done = offset; done < partEnd;) {
                const unsigned long long part = std::min<unsigned long long>(partEnd - done, sizes.maximum);
                visit(CPiece{done, done + part, true, block, blockEnd});
                done += part;
            }
        } else {
            visit(CPiece{offset, partEnd, false, block, blockEnd});
        }
        offset = partEnd;
    }
}

}  // namespace

// One disk's requests on the shared connection: the stream's bytes, with a requester of its own
// for interrupt to end. It holds the stream, so the stream outlives every request of a view.
class CNbdStream::CView : public vesk::CBase, public IDiskLayer, public IDiskLayerReport {
public:
    explicit CView(CNbdStream& stream) : stream(&stream) {}

    long long getSize() override { return stream->getSize(); }
    bool isWritable() override { return stream->isWritable(); }
    void read(long long offset, void* data, size_t length) override { stream->read(requester, offset, data, length); }
    void write(long long offset, const void* data, size_t length) override {
        stream->write(requester, offset, data, length);
    }
    void trim(long long offset, long long length) override { stream->trim(requester, offset, length); }
    void flush(int timeoutMs) override { stream->flush(requester, after(std::max(timeoutMs, 0))); }
    void interrupt() override { stream->end(&requester); }
    vesk::P<IDiskLayer> openView() override { return stream->openView(); }
    void addReport(CDiskCountersSnapshot& snapshot) override { stream->addReport(snapshot); }

private:
    const vesk::P<CNbdStream> stream;
    CRequester requester{true};
};

// The turn for the scope's duration: taken within bound, or a throw (21 for a bound passed or a
// requester ended meanwhile).
class CNbdStream::CTurn {
public:
    CTurn(CNbdStream& stream, CRequester& requester, CClock::time_point bound, const wchar_t* operation)
        : stream(stream) {
        if (!stream.waitForTurn(requester, bound)) stream.fail(win32NotReady, operation);
    }
    ~CTurn() { stream.releaseTurn(); }
    CTurn(const CTurn&) = delete;
    CTurn& operator=(const CTurn&) = delete;

private:
    CNbdStream& stream;
};

// The holder's call on a transport for the scope's duration, where ending the holder's requests
// can abort it; refused with 21 when they are ended already.
class CNbdStream::CWireCall {
public:
    CWireCall(CNbdStream& stream, CRequester& requester, INbdTransport& transport, const wchar_t* operation)
        : stream(stream) {
        std::lock_guard<std::mutex> lock(stream.mutex);
        if (stream.isEnded(requester)) stream.fail(win32NotReady, operation);
        stream.wire = &transport;
    }
    ~CWireCall() {
        std::lock_guard<std::mutex> lock(stream.mutex);
        stream.wire = nullptr;
        if (stream.wireWaiters > 0) stream.wireLeft.notify_all();
    }
    CWireCall(const CWireCall&) = delete;
    CWireCall& operator=(const CWireCall&) = delete;

private:
    CNbdStream& stream;
};

#if defined(_WIN32)
vesk::P<CNbdStream> CNbdStream::open(const CNbdUri& uri, const CNbdOptions& options) {
    const vesk::String host = uri.getHost();
    const unsigned short port = uri.getPort();
    const CTlsOptions& tls = options.tls;
    if (!uri.isTls()) {
        if (!tls.caFile.isEmpty() || !tls.serverName.isEmpty() || tls.hasClientCertificate() ||
            !tls.clientCertificatePasswordFile.isEmpty())
            throw vesk::CError(L"TLS options go with an nbds:// export; " + uri.getDescription() + L" is not one.", L"arg", 87,
                               vesk::CProps().add(L"action", L"CNbdStream open"));
        const std::shared_ptr<CNbdAbort> abort = options.abort;
        return new CNbdStream(
            [host, port, abort](int timeoutMs) {
                return std::unique_ptr<INbdTransport>(new CNbdSocket(host, port, timeoutMs, abort.get()));
            },
            uri, options);
    }
    // One set of credentials for every connection of the export: each reconnect is a new
    // session, checked as the first one was.
    const std::shared_ptr<const CTlsClientCredentials> credentials = std::make_shared<CTlsClientCredentials>(tls);
    const vesk::String serverName = tls.serverName.isEmpty() ? host : tls.serverName;
    const vesk::String server = uri.getServer();
    const std::shared_ptr<CNbdAbort> abort = options.abort;
    return new CNbdStream(
        [host, port, credentials, serverName, server, abort](int timeoutMs) {
            std::unique_ptr<INbdTransport> socket(new CNbdSocket(host, port, timeoutMs, abort.get()));
            return std::unique_ptr<INbdTransport>(
                new CTlsTransport(std::move(socket), std::make_unique<CSchannelEngine>(credentials, serverName, server), server));
        },
        uri, options);
}
#endif

CNbdStream::CNbdStream(CConnector connector, const CNbdUri& uri, const CNbdOptions& options)
    : connector(std::move(connector)), uri(uri), options(options) {
    // The first connection is made holding the turn, so that the abort, which ends every
    // requester, cuts the handshake on the wire as it would cut a request.
    if (this->options.abort) abortWatch = this->options.abort->watch([this] { end(nullptr); });
    try {
        CTurn turn(*this, ownRequests, CClock::time_point::max(), L"connect");
        connectNow(ownRequests);
    } catch (...) {
        if (!this->options.abort) throw;
        this->options.abort->stopWatching(abortWatch);
        if (!this->options.abort->isTriggered()) throw;
        vesk::throwSysError(1223, vesk::CProps()
                                      .add(L"func", L"NBD connect")
                                      .add(L"action", L"CNbdStream open")
                                      .add(L"export", uri.getDescription()));
    }
    exportInfo = client->getExport();
    // Where the server advertised its minimum block, a request obeys it to the end: the bytes of
    // a short last block are out of reach. Without one the server takes any length, and the
    // short last block is a request that ends at the export's end.
    const CBlockSizes& sizes = exportInfo.blockSizes;
    size = sizes.advertised ? exportInfo.size / sizes.minimum * sizes.minimum : exportInfo.size;
    if (exportInfo.canFlush() && !exportInfo.isReadOnly())
        idleTimer = std::make_unique<vesk::CThreadPoolTimer>([this] { onIdleFlushDue(); });
}

CNbdStream::~CNbdStream() {
    try {
        close();
    } catch (const std::exception& error) {
        vesk::onExceptionInDestructorIgnored(L"klv::CNbdStream", error, true);
    }
    if (options.abort) options.abort->stopWatching(abortWatch);
}

void CNbdStream::close() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Once is enough: the destructor closes a stream that its host may have closed already.
        if (stopping) return;
        stopping = true;
    }
    // Every request but the last flush ends where it waits (for the turn, or between
    // reconnects), the idle flush's among them, which the timer's cancel then waits for.
    turnFree.notify_all();
    pauseEnded.notify_all();
    if (idleTimer) idleTimer->cancel();

    const CClock::time_point bound = after(options.timeoutMs);
    bool taken = waitForTurn(lastRequests, bound);
    if (!taken) {
        // A request whose reply does not come within the bound: its connection is cut.
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (wire) wire->abort();
        }
        taken = waitForTurn(lastRequests, after(wireLeaveWaitMs));
    }
    if (!taken) {
        // The holder drops the connection as it leaves.
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
        vesk::logWarning(L"Kalvimo: the NBD export " + uri.getDescription() +
                         L" is closed while a request still holds its connection.");
        return;
    }
    bool flushing;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A server that is away was waited for by the unmount's flush already; the last words
        // are for one that is there, and for a stream whose requests were not all ended.
        flushing = client && !allEnded;
    }
    if (flushing) {
        try {
            flushInTurn(lastRequests, bound);
        } catch (const vesk::CError& error) {
            vesk::logError(error,
                           L"Kalvimo: the last flush of the NBD export " + uri.getDescription() + L" failed. Ignoring.", L"");
        }
    }
    if (client) {
        try {
            client->disconnect();
        } catch (const vesk::CError&) {
            // The server learns of the end from the closed socket instead.
        }
    }
    client.reset();
    transport.reset();
    {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
    }
    releaseTurn();
}

bool CNbdStream::waitForTurn(CRequester& requester, CClock::time_point bound) {
    std::unique_lock<std::mutex> lock(mutex);
    if (closed) throw vesk::CError(L"The NBD stream is closed.", L"", -1, vesk::CProps().add(L"action", L"CNbdStream"));
    const auto isDecided = [&] { return !turnTaken || isEnded(requester) || closed; };
    if (bound == CClock::time_point::max()) turnFree.wait(lock, isDecided);
    else turnFree.wait_until(lock, bound, isDecided);
    if (turnTaken || isEnded(requester) || closed) {
        // Leaving a free turn untaken passes on the wake-up this waiter may have had.
        if (!turnTaken) turnFree.notify_one();
        if (closed) throw vesk::CError(L"The NBD stream is closed.", L"", -1, vesk::CProps().add(L"action", L"CNbdStream"));
        return false;
    }
    turnTaken = true;
    holder = &requester;
    return true;
}

void CNbdStream::releaseTurn() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed) {
            // The stream was closed while this request held the connection.
            client.reset();
            transport.reset();
        }
        turnTaken = false;
        holder = nullptr;
    }
    turnFree.notify_one();
}

bool CNbdStream::isEnded(const CRequester& requester) const {
    return requester.ended || ((allEnded || stopping) && requester.endsWithStream);
}

void CNbdStream::ensureNotEnded(CRequester& requester, const wchar_t* operation) {
    std::lock_guard<std::mutex> lock(mutex);
    if (isEnded(requester)) fail(win32NotReady, operation);
}

void CNbdStream::end(CRequester* requester) {
    std::unique_lock<std::mutex> lock(mutex);
    if (requester) requester->ended = true;
    else allEnded = true;
    turnFree.notify_all();
    pauseEnded.notify_all();
    // A request whose bytes are on the wire is stopped only by breaking its connection; the
    // other disks' requests connect anew.
    const auto isEndedOnWire = [&] { return wire && holder && isEnded(*holder); };
    if (!isEndedOnWire()) return;
    wire->abort();
    ++wireWaiters;
    const bool left = wireLeft.wait_for(lock, std::chrono::milliseconds(wireLeaveWaitMs), [&] { return !isEndedOnWire(); });
    --wireWaiters;
    if (!left)
        vesk::logWarning(L"Kalvimo: a request to the NBD server " + uri.getDescription() +
                         L" that had to end is still in a call on its aborted connection.");
}

void CNbdStream::connectNow(CRequester& requester) {
    std::unique_ptr<INbdTransport> connection = connector(options.timeoutMs);
    auto negotiated = std::make_unique<CNbdClient>(*connection, uri.getServer(), options.timeoutMs, uri.isTls());
    const CNbdExport* found;
    {
        CWireCall call(*this, requester, *connection, L"connect");
        found = &negotiated->negotiate(uri.getExportName());
    }
    // The disk was made for the export as it was: another size or another write mode behind the
    // same name is not the same disk, and neither is one that lacks a command the stream sends
    // or takes smaller blocks than the stream splits into, or puts the short last block of the
    // disk out of reach with a minimum of its own (more commands, a smaller minimum or a larger
    // maximum change nothing the stream does).
    const CBlockSizes& had = exportInfo.blockSizes;
    const uint16_t used = exportInfo.flags & (sendFlush | sendFua | sendTrim);
    if (exportInfo.flags != 0 &&
        (found->size != exportInfo.size || found->isReadOnly() != exportInfo.isReadOnly() ||
         (found->flags & used) != used || found->blockSizes.minimum > had.minimum ||
         found->blockSizes.maximum < had.maximum ||
         (found->blockSizes.advertised && size % found->blockSizes.minimum != 0)))
        throw vesk::CError(vesk::CStringFormat(L"The NBD export %s changed: %I64u bytes, flags %04x, blocks of %u to "
                                               L"%u bytes, where the disk has %I64u bytes, flags %04x, blocks of %u "
                                               L"to %u bytes.")
                               << uri.getDescription() << found->size << static_cast<unsigned int>(found->flags)
                               << found->blockSizes.minimum << found->blockSizes.maximum << exportInfo.size
                               << static_cast<unsigned int>(exportInfo.flags) << had.minimum << had.maximum,
                           L"nbd", -1);
    transport = std::move(connection);
    client = std::move(negotiated);
}

void CNbdStream::tell(ENbdServerEvent event, const vesk::String& detail) noexcept {
    if (!options.onServerEvent) return;
    try {
        options.onServerEvent(event, detail);
    } catch (...) {
        // What the host makes of the news is its own affair; the request goes on.
    }
}

void CNbdStream::dropConnection(const vesk::String& reason, bool politely) {
    noteServerState(ENbdServerState::reconnecting, reason);
    vesk::logWarning(L"Kalvimo: the connection to the NBD server " + uri.getDescription() + L" failed (" + reason +
                     L"); reconnecting.");
    if (!serverLost) {
        serverLost = true;
        tell(ENbdServerEvent::lost, reason);
    }
    if (politely && client) {
        try {
            client->disconnect();
        } catch (const vesk::CError&) {
        }
    }
    client.reset();
    transport.reset();
}

void CNbdStream::noteServerState(ENbdServerState state, const vesk::String& reason) {
    std::lock_guard<std::mutex> lock(mutex);
    // A connect after a loss or a give-up is a reconnect; the first one is none.
    if (state == ENbdServerState::connected && serverState != ENbdServerState::connected) ++reconnects;
    serverState = state;
    if (!reason.isEmpty()) lastConnectionError = reason;
}

void CNbdStream::addReport(CDiskCountersSnapshot& snapshot) {
    std::lock_guard<std::mutex> lock(mutex);
    snapshot.nbdState = serverState;
    snapshot.nbdReconnects = reconnects;
    snapshot.nbdLastError = lastConnectionError;
}

void CNbdStream::reconnect(CRequester& requester, const wchar_t* operation, CClock::time_point giveUpAt,
                           CClock::time_point bound, int& pauseMs) {
    const CClock::time_point start = CClock::now();
    for (int attempt = 1;; ++attempt) {
        // A connection that was made and lost again at once is no reason to hurry: the pause
        // goes on growing across the connections one request goes through.
        if (pauseMs > 0) {
            const long long pause = std::max<long long>(std::min<long long>({pauseMs, msUntil(giveUpAt), msUntil(bound)}), 1);
            std::unique_lock<std::mutex> lock(mutex);
            pauseEnded.wait_for(lock, std::chrono::milliseconds(pause), [&] { return isEnded(requester); });
        }
        pauseMs = pauseMs == 0 ? firstPauseMs : std::min(pauseMs * 2, longestPauseMs);
        ensureNotEnded(requester, operation);
        vesk::String lastError;
        try {
            connectNow(requester);
            noteServerState(ENbdServerState::connected, vesk::String());
            vesk::logInfo(vesk::CStringFormat(L"Kalvimo: reconnected to the NBD server %s (attempt %d, %I64d ms).")
                          << uri.getDescription() << attempt << msSince(start));
            gaveUp = false;
            if (serverLost) {
                serverLost = false;
                tell(ENbdServerEvent::back, vesk::String());
            }
            return;
        } catch (const vesk::CError& error) {
            lastError = error.getMessage();
            noteServerState(gaveUp ? ENbdServerState::givenUp : ENbdServerState::reconnecting, lastError);
            // A refusal of the export is not the network's doing, but the server may be
            // starting: it is retried like a failed connect.
        }
        ensureNotEnded(requester, operation);
        if (gaveUp) fail(win32DeviceNotConnected, operation);
        if (CClock::now() >= giveUpAt) giveUp(msSince(start), attempt, lastError);
        if (CClock::now() >= bound) fail(win32NotReady, operation);
    }
}

void CNbdStream::giveUp(long long elapsedMs, int attempts, const vesk::String& lastError) {
    const bool told = gaveUp;
    gaveUp = true;
    noteServerState(ENbdServerState::givenUp, lastError);
    vesk::logError(vesk::CStringFormat(L"Kalvimo: giving up on the NBD server %s after %I64d ms (%d attempts): %s")
                   << uri.getDescription() << elapsedMs << attempts << lastError);
    if (!told) tell(ENbdServerEvent::gaveUp, lastError);
    fail(win32DeviceNotConnected, L"reconnect");
}

template <class TRequest>
void CNbdStream::perform(CRequester& requester, const wchar_t* operation, TRequest request) {
    CTurn turn(*this, requester, CClock::time_point::max(), operation);
    performInTurn(requester, operation, request, CClock::time_point::max());
}

template <class TRequest>
void CNbdStream::performInTurn(CRequester& requester, const wchar_t* operation, TRequest request,
                               CClock::time_point bound) {
    const CClock::time_point start = CClock::now();
    const CClock::time_point giveUpAt = after(options.giveUpMs);
    int pauseMs = 0;
    int losses = 0;
    for (;;) {
        // Given up on already: one try per request, so that the disk comes back with the server
        // without a program waiting the whole give-up time for each request.
        if (!client) reconnect(requester, operation, gaveUp ? CClock::now() : giveUpAt, bound, pauseMs);
        uint32_t error = 0;
        try {
            CWireCall call(*this, requester, *transport, operation);
            error = request(*client);
        } catch (const vesk::CError& failure) {
            // A request the client would not send is the caller's mistake, not the network's;
            // one refused because it had to end was not sent either.
            if (!client->isBroken()) throw;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (isEnded(requester)) {
                    vesk::logInfo(L"Kalvimo: the connection to the NBD server " + uri.getDescription() +
                                  L" was cut to end a request that had to end.");
                    client.reset();
                    transport.reset();
                    fail(win32NotReady, operation);
                }
            }
            dropConnection(failure.getMessage(), false);
            // A server that takes connections and loses each at this request (one that never
            // answers it in time, or breaks the protocol on it) is given up on like one that
            // is away.
            ++losses;
            if (CClock::now() >= giveUpAt) giveUp(msSince(start), losses, failure.getMessage());
            if (CClock::now() >= bound) fail(win32NotReady, operation);
            continue;
        }
        if (error == 0) return;
        if (error == errShutdown) {
            // Leaving politely is one more send: not for a request that has been ended, whose
            // bytes must stop once its end has returned.
            bool ended;
            {
                std::lock_guard<std::mutex> lock(mutex);
                ended = isEnded(requester);
            }
            dropConnection(L"the server is shutting down", !ended);
            if (CClock::now() >= std::min(giveUpAt, bound)) fail(win32NotReady, operation);
            continue;
        }
        fail(mapErrorToWin32(error, exportInfo.isReadOnly()), operation);
    }
}

void CNbdStream::fail(int win32Error, const wchar_t* operation) const {
    vesk::throwSysError(win32Error, vesk::CProps()
                                        .add(L"func", vesk::String(L"NBD ") + operation)
                                        .add(L"action", L"CNbdStream")
                                        .add(L"export", uri.getDescription()));
}

void CNbdStream::ensureWithin(const wchar_t* operation, long long offset, unsigned long long length) const {
    if (offset >= 0 && static_cast<unsigned long long>(offset) <= size && length <= size - static_cast<unsigned long long>(offset))
        return;
    fail(win32InvalidParameter, operation);
}

long long CNbdStream::getSize() { return static_cast<long long>(size); }

bool CNbdStream::isWritable() { return !exportInfo.isReadOnly(); }

void CNbdStream::read(long long offset, void* data, size_t length) { read(ownRequests, offset, data, length); }

void CNbdStream::write(long long offset, const void* data, size_t length) { write(ownRequests, offset, data, length); }

void CNbdStream::trim(long long offset, long long length) { trim(ownRequests, offset, length); }

void CNbdStream::flush(int timeoutMs) { flush(ownRequests, after(std::max(timeoutMs, 0))); }

void CNbdStream::interrupt() { end(nullptr); }

vesk::P<IDiskLayer> CNbdStream::openView() { return new CView(*this); }

void CNbdStream::read(CRequester& requester, long long at, void* data, size_t length) {
    if (length == 0) return;
    ensureWithin(L"read", at, length);
    auto* out = static_cast<unsigned char*>(data);
    const auto start = static_cast<unsigned long long>(at);
    forEachPiece(static_cast<unsigned long long>(at), length, exportInfo.blockSizes, size, [&](const CPiece& piece) {
        if (piece.direct) {
            perform(requester, L"read", [&](CNbdClient& connection) {
                return connection.read(piece.offset, out + (piece.offset - start),
                                       static_cast<uint32_t>(piece.end - piece.offset));
            });
            return;
        }
        std::vector<unsigned char> bounce(static_cast<size_t>(piece.blockEnd - piece.block));
        perform(requester, L"read", [&](CNbdClient& connection) {
            return connection.read(piece.block, bounce.data(), static_cast<uint32_t>(bounce.size()));
        });
        std::memcpy(out + (piece.offset - start), bounce.data() + (piece.offset - piece.block),
                    static_cast<size_t>(piece.end - piece.offset));
    });
}

void CNbdStream::readWithin(long long at, void* data, size_t length, int timeoutMs) {
    if (length == 0) return;
    ensureWithin(L"read", at, length);
    const CClock::time_point bound = after(std::max(timeoutMs, 0));
    auto* out = static_cast<unsigned char*>(data);
    const auto start = static_cast<unsigned long long>(at);
    forEachPiece(start, length, exportInfo.blockSizes, size, [&](const CPiece& piece) {
        const unsigned long long from = piece.direct ? piece.offset : piece.block;
        const unsigned long long to = piece.direct ? piece.end : piece.blockEnd;
        std::vector<unsigned char> bytes(static_cast<size_t>(to - from));
        CTurn turn(*this, ownRequests, bound, L"read");
        performInTurn(ownRequests, L"read", [&](CNbdClient& connection) {
            return connection.read(from, bytes.data(), static_cast<uint32_t>(bytes.size()));
        }, bound);
        std::memcpy(out + (piece.offset - start), bytes.data() + (piece.offset - from),
                    static_cast<size_t>(piece.end - piece.offset));
    });
}

uint32_t CNbdStream::sendWrite(CNbdClient& connection, unsigned long long offset, const unsigned char* data,
                               unsigned long long length, bool fua) {
    // With the connection in hand, before the bytes go: a write that fails has changed the
    // export too, and a flush (which takes the connection) that counts the write has it sent
    // before.
    if (!options.writeThrough) markWritten();
    return connection.write(offset, data, static_cast<uint32_t>(length), fua);
}

void CNbdStream::write(CRequester& requester, long long at, const void* data, size_t length) {
    if (exportInfo.isReadOnly()) fail(win32WriteProtect, L"write");
    if (length == 0) return;
    ensureWithin(L"write", at, length);
    const bool fua = options.writeThrough && exportInfo.canFua();
    const auto* in = static_cast<const unsigned char*>(data);
    const auto start = static_cast<unsigned long long>(at);
    forEachPiece(static_cast<unsigned long long>(at), length, exportInfo.blockSizes, size, [&](const CPiece& piece) {
        if (piece.direct) {
            perform(requester, L"write", [&](CNbdClient& connection) {
                return sendWrite(connection, piece.offset, in + (piece.offset - start), piece.end - piece.offset, fua);
            });
            return;
        }
        writeBlock(requester, piece.block, piece.blockEnd, piece.offset, in + (piece.offset - start),
                   piece.end - piece.offset, fua);
    });
    if (options.writeThrough && !fua && exportInfo.canFlush())
        perform(requester, L"flush", [](CNbdClient& connection) { return connection.flush(); });
}

void CNbdStream::writeBlock(CRequester& requester, unsigned long long block, unsigned long long blockEnd,
                            unsigned long long offset, const unsigned char* data, unsigned long long length, bool fua) {
    // Read, changed and written back with the turn held throughout, so that no other request
    // writes the block in between; a write lost with its connection is sent again whole.
    std::vector<unsigned char> bounce(static_cast<size_t>(blockEnd - block));
    CTurn turn(*this, requester, CClock::time_point::max(), L"write");
    performInTurn(requester, L"read", [&](CNbdClient& connection) {
        return connection.read(block, bounce.data(), static_cast<uint32_t>(bounce.size()));
    }, CClock::time_point::max());
    std::memcpy(bounce.data() + (offset - block), data, static_cast<size_t>(length));
    performInTurn(requester, L"write", [&](CNbdClient& connection) {
        return sendWrite(connection, block, bounce.data(), bounce.size(), fua);
    }, CClock::time_point::max());
}

void CNbdStream::trim(CRequester& requester, long long offset, long long length) {
    if (!exportInfo.canTrim() || exportInfo.isReadOnly() || offset < 0 || length <= 0) return;
    const unsigned long long minimum = exportInfo.blockSizes.minimum;
    const unsigned long long end =
        std::min<unsigned long long>(static_cast<unsigned long long>(offset) + static_cast<unsigned long long>(length), size) /
        minimum * minimum;
    for (unsigned long long at = (static_cast<unsigned long long>(offset) + minimum - 1) / minimum * minimum; at < end;) {
        const uint32_t part = static_cast<uint32_t>(std::min(end - at, maxTrimLength));
        perform(requester, L"trim", [&](CNbdClient& connection) {
            markWritten();
            return connection.trim(at, part);
        });
        at += part;
    }
}

void CNbdStream::flush(CRequester& requester, CClock::time_point bound) {
    if (!exportInfo.canFlush() || exportInfo.isReadOnly()) return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (writes == flushedWrites) return;
    }
    // A flush already under way (the idle flush's) holds the turn: waiting for it, and looking
    // again, keeps this one from returning before the writes it covers are flushed.
    CTurn turn(*this, requester, bound, L"flush");
    flushInTurn(requester, bound);
}

void CNbdStream::flushInTurn(CRequester& requester, CClock::time_point bound) {
    if (!exportInfo.canFlush() || exportInfo.isReadOnly()) return;
    unsigned long long covered;
    bool unflushed;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Writes begun from now on wait for the turn, and so come after this flush.
        covered = writes;
        unflushed = writes != flushedWrites;
    }
    if (unflushed) {
        try {
            performInTurn(requester, L"flush", [](CNbdClient& connection) { return connection.flush(); }, bound);
        } catch (const vesk::CError& error) {
            // The server failed it: what it acknowledged may be lost whatever a later flush says
            // (a file system's next flush after a failed write-back succeeds), so the failure
            // stays until a flush of the host's own has reported it. Giving up on a server that
            // is away is no such answer.
            std::lock_guard<std::mutex> lock(mutex);
            if (&requester != &idleRequests) serverFlushFailure.reset();  // reported now
            else if (error.getCategory() == L"sys" && error.getCode() != win32NotReady &&
                     error.getCode() != win32DeviceNotConnected && !serverFlushFailure)
                serverFlushFailure = std::make_unique<vesk::CError>(error);
            throw;
        }
        std::lock_guard<std::mutex> lock(mutex);
        flushedWrites = std::max(flushedWrites, covered);
    }
    if (&requester == &idleRequests) return;
    std::unique_ptr<vesk::CError> failure;
    {
        std::lock_guard<std::mutex> lock(mutex);
        failure = std::move(serverFlushFailure);
    }
    if (failure) throw *failure;
}

void CNbdStream::markWritten() {
    std::lock_guard<std::mutex> lock(mutex);
    ++writes;
    lastWrite = CClock::now();
    // Only the first write after the disk was clean sets the timer; its callback looks at the
    // time of the last write and sets it again for what is left of the interval: a wake-up per
    // write would cost Wine a system call or two.
    if (idleTimer && !idleArmed && !stopping) armIdleFlush(lastWrite + std::chrono::milliseconds(options.flushIntervalMs));
}

void CNbdStream::armIdleFlush(CClock::time_point due) {
    idleArmed = idleTimer->arm(static_cast<int>(std::min<long long>(msUntil(due), 0x7fffffff)));
}

void CNbdStream::onIdleFlushDue() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping || allEnded || writes == flushedWrites) {
            idleArmed = false;
            return;
        }
        const CClock::time_point due = lastWrite + std::chrono::milliseconds(options.flushIntervalMs);
        if (CClock::now() < due) {
            armIdleFlush(due);
            return;
        }
    }
    bool failed = false;
    try {
        // Bounded, so that a server that is away holds the flush no longer than a request.
        flush(idleRequests, after(options.timeoutMs));
    } catch (const vesk::CError& error) {
        failed = true;
        std::lock_guard<std::mutex> lock(mutex);
        // Once closing, the last flush takes over, and no later try comes.
        if (!stopping && !allEnded)
            vesk::logWarning(L"Kalvimo: the idle flush of the NBD export " + uri.getDescription() + L" failed (" +
                             error.getMessage() + L"); trying again later.");
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (stopping || allEnded || writes == flushedWrites) {
        idleArmed = false;
        return;
    }
    // After a failure not at once again: the next try comes an interval later.
    armIdleFlush((failed ? CClock::now() : lastWrite) + std::chrono::milliseconds(options.flushIntervalMs));
}

}  // namespace klv

#include "NbdStream.h"

#include <vesk/Error.h>
#include <vesk/Log.h>
#include <vesk/StringFormat.h>

#include <algorithm>

#if defined(_WIN32)
#include "NbdSocket.h"
#endif

namespace klv {

using namespace nbd;

namespace {

constexpr int firstPauseMs = 50;
constexpr int longestPauseMs = 2000;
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

}  // namespace

// The right to use the connection, waited for until bound at the most.
class CNbdStream::CTurn {
public:
    CTurn(CNbdStream& stream, CClock::time_point bound) : stream(stream) {
        std::unique_lock<std::mutex> lock(stream.turnMutex);
        const auto isFree = [&] { return !stream.turnTaken; };
        if (bound == CClock::time_point::max()) stream.turnFree.wait(lock, isFree);
        else taken = stream.turnFree.wait_until(lock, bound, isFree);
        if (taken) stream.turnTaken = true;
    }
    ~CTurn() {
        if (!taken) return;
        {
            std::lock_guard<std::mutex> lock(stream.turnMutex);
            stream.turnTaken = false;
        }
        stream.turnFree.notify_one();
    }
    CTurn(const CTurn&) = delete;
    CTurn& operator=(const CTurn&) = delete;

    bool isTaken() const { return taken; }

private:
    CNbdStream& stream;
    bool taken = true;
};

// The thread of the idle flush: asleep without a timer while nothing is unflushed, so that an
// idle disk costs nothing.
class CNbdStream::CIdleFlusher : public vesk::CThread {
public:
    explicit CIdleFlusher(CNbdStream& stream) : vesk::CThread(nullptr, false, smallStackReservation), stream(stream) {}

protected:
    void runImpl() override { stream.runIdleFlusher(); }

private:
    CNbdStream& stream;
};

#if defined(_WIN32)
vesk::P<CNbdStream> CNbdStream::open(const CNbdUri& uri, const CNbdOptions& options) {
    const vesk::String host = uri.getHost();
    const unsigned short port = uri.getPort();
    return new CNbdStream(
        [host, port](int timeoutMs) { return std::unique_ptr<INbdTransport>(new CNbdSocket(host, port, timeoutMs)); },
        uri, options);
}
#endif

CNbdStream::CNbdStream(CConnector connector, const CNbdUri& uri, const CNbdOptions& options)
    : connector(std::move(connector)), uri(uri), options(options) {
    connectNow();
    exportInfo = client->getExport();
    if (exportInfo.canFlush() && !exportInfo.isReadOnly()) {
        idleFlusher = new CIdleFlusher(*this);
        idleFlusher->start();
    }
}

CNbdStream::~CNbdStream() {
    try {
        close();
    } catch (const std::exception& error) {
        vesk::onExceptionInDestructorIgnored(L"klv::CNbdStream", error, true);
    }
}

void CNbdStream::close() {
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // Once is enough: the destructor closes a stream that its host may have closed already.
        if (stopping) return;
        stopping = true;
    }
    stateChanged.notify_all();
    if (idleFlusher) idleFlusher->stop(true);
    bool connected;
    {
        CTurn turn(*this, CClock::time_point::max());
        connected = client != nullptr;
    }
    try {
        // A server that is away was waited for by the unmount's flush already; the last words
        // are for one that is there.
        if (connected) flushIfUnflushed(after(options.timeoutMs));
    } catch (const vesk::CError& error) {
        vesk::logError(error, L"Kalvimo: the last flush of the NBD export " + uri.getDescription() + L" failed. Ignoring.",
                       L"");
    }
    CTurn turn(*this, CClock::time_point::max());
    if (client) {
        try {
            client->disconnect();
        } catch (const vesk::CError&) {
            // The server learns of the end from the closed socket instead.
        }
    }
    client.reset();
    transport.reset();
    closed = true;
}

void CNbdStream::connectNow() {
    std::unique_ptr<INbdTransport> connection = connector(options.timeoutMs);
    auto negotiated = std::make_unique<CNbdClient>(*connection, uri.getServer());
    const CNbdExport& found = negotiated->negotiate(uri.getExportName());
    // The disk was made for the export as it was: another size or another write mode behind the
    // same name is not the same disk, and neither is one that lacks a command the stream sends
    // or takes smaller blocks than the stream splits into (more commands, a smaller minimum or a
    // larger maximum change nothing the stream does).
    const CBlockSizes& had = exportInfo.blockSizes;
    const uint16_t used = exportInfo.flags & (sendFlush | sendFua | sendTrim);
    if (exportInfo.flags != 0 &&
        (found.size != exportInfo.size || found.isReadOnly() != exportInfo.isReadOnly() ||
         (found.flags & used) != used || found.blockSizes.minimum > had.minimum ||
         found.blockSizes.maximum < had.maximum))
        throw vesk::CError(vesk::CStringFormat(L"The NBD export %s changed: %I64u bytes, flags %04x, blocks of %u to "
                                               L"%u bytes, where the disk has %I64u bytes, flags %04x, blocks of %u "
                                               L"to %u bytes.")
                               << uri.getDescription() << found.size << static_cast<unsigned int>(found.flags) << found.blockSizes.minimum
                               << found.blockSizes.maximum << exportInfo.size << static_cast<unsigned int>(exportInfo.flags) << had.minimum
                               << had.maximum,
                           L"nbd", -1);
    transport = std::move(connection);
    client = std::move(negotiated);
}

void CNbdStream::dropConnection(const vesk::String& reason, bool politely) {
    vesk::logWarning(L"Kalvimo: the connection to the NBD server " + uri.getDescription() + L" failed (" + reason +
                     L"); reconnecting.");
    if (politely && client) {
        try {
            client->disconnect();
        } catch (const vesk::CError&) {
        }
    }
    client.reset();
    transport.reset();
}

void CNbdStream::reconnect(CClock::time_point giveUpAt, CClock::time_point bound, int& pauseMs) {
    const CClock::time_point start = CClock::now();
    // A request without a bound of its own (a program's read or write, perhaps never given up
    // on) ends when the stream is closed, which waits for the connection; a flush has its
    // bound, the last one at close included.
    const bool endsWithClose = bound == CClock::time_point::max();
    for (int attempt = 1;; ++attempt) {
        // A connection that was made and lost again at once is no reason to hurry: the pause
        // goes on growing across the connections one request goes through.
        if (pauseMs > 0) {
            const long long pause = std::max<long long>(std::min<long long>({pauseMs, msUntil(giveUpAt), msUntil(bound)}), 1);
            std::unique_lock<std::mutex> lock(stateMutex);
            stateChanged.wait_for(lock, std::chrono::milliseconds(pause), [&] { return endsWithClose && stopping; });
        }
        pauseMs = pauseMs == 0 ? firstPauseMs : std::min(pauseMs * 2, longestPauseMs);
        vesk::String lastError;
        try {
            connectNow();
            vesk::logInfo(vesk::CStringFormat(L"Kalvimo: reconnected to the NBD server %s (attempt %d, %I64d ms).")
                              << uri.getDescription() << attempt << msSince(start));
            gaveUp = false;
            return;
        } catch (const vesk::CError& error) {
            lastError = error.getMessage();
            // A refusal of the export is not the network's doing, but the server may be
            // starting: it is retried like a failed connect.
        }
        if (gaveUp) fail(win32DeviceNotConnected, L"reconnect");
        if (CClock::now() >= giveUpAt) giveUp(msSince(start), attempt, lastError);
        if (CClock::now() >= bound) fail(win32NotReady, L"reconnect");
        if (endsWithClose) {
            std::lock_guard<std::mutex> lock(stateMutex);
            if (stopping) fail(win32NotReady, L"reconnect");
        }
    }
}

void CNbdStream::giveUp(long long elapsedMs, int attempts, const vesk::String& lastError) {
    gaveUp = true;
    vesk::logError(vesk::CStringFormat(L"Kalvimo: giving up on the NBD server %s after %I64d ms (%d attempts): %s")
                   << uri.getDescription() << elapsedMs << attempts << lastError);
    fail(win32DeviceNotConnected, L"reconnect");
}

template <class TRequest>
void CNbdStream::perform(const wchar_t* operation, TRequest request, CClock::time_point bound) {
    CTurn turn(*this, bound);
    if (!turn.isTaken()) fail(win32NotReady, operation);
    performInTurn(operation, request, bound);
}

template <class TRequest>
void CNbdStream::performInTurn(const wchar_t* operation, TRequest request, CClock::time_point bound) {
    if (closed) throw vesk::CError(L"The NBD stream is closed.", L"", -1, vesk::CProps().add(L"action", L"CNbdStream"));
    const CClock::time_point start = CClock::now();
    const CClock::time_point giveUpAt = after(options.giveUpMs);
    int pauseMs = 0;
    int losses = 0;
    for (;;) {
        if (!client) {
            if (gaveUp) {
                // Given up on already: one try per request, so that the disk comes back with the
                // server without a program waiting the whole give-up time for each request.
                reconnect(CClock::now(), bound, pauseMs);
            } else {
                reconnect(giveUpAt, bound, pauseMs);
            }
        }
        uint32_t error = 0;
        try {
            error = request(*client);
        } catch (const vesk::CError& failure) {
            // A request the client would not send is the caller's mistake, not the network's.
            if (!client->isBroken()) throw;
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
            dropConnection(L"the server is shutting down", true);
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

void CNbdStream::ensureAligned(const wchar_t* operation, unsigned long long offset, unsigned long long length) const {
    const CBlockSizes& sizes = exportInfo.blockSizes;
    if (sizes.isAligned(offset) && sizes.isAligned(length) && offset <= exportInfo.size &&
        length <= exportInfo.size - offset)
        return;
    fail(win32InvalidParameter, operation);
}

long long CNbdStream::getSize() { return static_cast<long long>(exportInfo.size); }

bool CNbdStream::isWritable() { return !exportInfo.isReadOnly(); }

void CNbdStream::read(long long at, void* data, size_t length) {
    if (at < 0) fail(win32InvalidParameter, L"read");
    if (length == 0) return;
    const auto offset = static_cast<unsigned long long>(at);
    ensureAligned(L"read", offset, static_cast<unsigned long long>(length));
    auto* out = static_cast<unsigned char*>(data);
    for (unsigned long long done = 0; done < static_cast<unsigned long long>(length);) {
        const uint32_t part =
            static_cast<uint32_t>(std::min<unsigned long long>(length - done, exportInfo.blockSizes.maximum));
        perform(L"read", [&](CNbdClient& connection) { return connection.read(offset + done, out + done, part); },
                CClock::time_point::max());
        done += part;
    }
}

void CNbdStream::write(long long at, const void* data, size_t length) {
    if (exportInfo.isReadOnly()) fail(win32WriteProtect, L"write");
    if (at < 0) fail(win32InvalidParameter, L"write");
    if (length == 0) return;
    const auto offset = static_cast<unsigned long long>(at);
    ensureAligned(L"write", offset, static_cast<unsigned long long>(length));
    const bool fua = options.writeThrough && exportInfo.canFua();
    const auto* in = static_cast<const unsigned char*>(data);
    for (unsigned long long done = 0; done < static_cast<unsigned long long>(length);) {
        const uint32_t part =
            static_cast<uint32_t>(std::min<unsigned long long>(length - done, exportInfo.blockSizes.maximum));
        perform(L"write",
                [&](CNbdClient& connection) {
                    // With the connection in hand, before the part goes: a part that fails has
                    // changed the export too, and a flush (which takes the connection) that
                    // counts the part has it sent before.
                    if (!options.writeThrough) markWritten();
                    return connection.write(offset + done, in + done, part, fua);
                },
                CClock::time_point::max());
        done += part;
    }
    if (options.writeThrough && !fua && exportInfo.canFlush())
        perform(L"flush", [](CNbdClient& connection) { return connection.flush(); }, CClock::time_point::max());
}

void CNbdStream::trim(long long offset, long long length) {
    if (!exportInfo.canTrim() || exportInfo.isReadOnly() || offset < 0 || length <= 0) return;
    const unsigned long long minimum = exportInfo.blockSizes.minimum;
    const unsigned long long end =
        std::min<unsigned long long>(static_cast<unsigned long long>(offset) + static_cast<unsigned long long>(length), exportInfo.size) /
        minimum * minimum;
    for (unsigned long long at = (static_cast<unsigned long long>(offset) + minimum - 1) / minimum * minimum; at < end;) {
        const uint32_t part = static_cast<uint32_t>(std::min(end - at, maxTrimLength));
        perform(L"trim",
                [&](CNbdClient& connection) {
                    markWritten();
                    return connection.trim(at, part);
                },
                CClock::time_point::max());
        at += part;
    }
}

void CNbdStream::flush(int timeoutMs) { flushIfUnflushed(after(std::max(timeoutMs, 0))); }

void CNbdStream::interrupt() {}

vesk::P<IDiskLayer> CNbdStream::openView() { return this; }

bool CNbdStream::isUnflushed() {
    std::lock_guard<std::mutex> lock(stateMutex);
    return writes != flushedWrites;
}

void CNbdStream::flushIfUnflushed(CClock::time_point bound) {
    if (!exportInfo.canFlush() || exportInfo.isReadOnly() || !isUnflushed()) return;
    // A flush already under way (the idle flush's) holds the turn: waiting for it, and looking
    // again, keeps this one from returning before the writes it covers are flushed.
    CTurn turn(*this, bound);
    if (!turn.isTaken()) fail(win32NotReady, L"flush");
    unsigned long long covered;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (writes == flushedWrites) return;
        // Writes begun from now on wait for the turn, and so come after this flush.
        covered = writes;
    }
    performInTurn(L"flush", [](CNbdClient& connection) { return connection.flush(); }, bound);
    std::lock_guard<std::mutex> lock(stateMutex);
    flushedWrites = std::max(flushedWrites, covered);
}

void CNbdStream::markWritten() {
    bool wasClean;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        wasClean = writes == flushedWrites;
        ++writes;
        lastWrite = CClock::now();
    }
    // Only the first write after a flush wakes the flusher, which then sleeps until the interval
    // has passed and looks at the time of the last write again: a wake-up per write costs
    // Wine a system call or two.
    if (wasClean) stateChanged.notify_all();
}

void CNbdStream::runIdleFlusher() {
    std::unique_lock<std::mutex> lock(stateMutex);
    while (!stopping) {
        if (writes == flushedWrites) {
            stateChanged.wait(lock);
            continue;
        }
        const CClock::time_point due = lastWrite + std::chrono::milliseconds(options.flushIntervalMs);
        if (CClock::now() < due) {
            stateChanged.wait_until(lock, due);
            continue;
        }
        lock.unlock();
        try {
            // Bounded, so that a server that is away holds the flush no longer than a request.
            flushIfUnflushed(after(options.timeoutMs));
        } catch (const vesk::CError& error) {
            vesk::logWarning(L"Kalvimo: the idle flush of the NBD export " + uri.getDescription() + L" failed (" +
                             error.getMessage() + L"); trying again later.");
            // Not at once again: the next write or the next interval brings the next try.
            std::lock_guard<std::mutex> relock(stateMutex);
            lastWrite = CClock::now();
        }
        lock.lock();
    }
}

}  // namespace klv

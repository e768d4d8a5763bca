/*
 * Runs overlapped reads and writes on one pipe handle and lets a close from another thread
 * interrupt them. The two stream classes only forward to the connection, which keeps a lock, an
 * OVERLAPPED and a buffer for each direction. Input first sends the gathered output, then serves
 * bytes from the read-ahead buffer, and refills it when it is empty. When both locks are needed,
 * readMutex is taken before writeMutex. close() takes neither, since a blocked read or write holds
 * its lock while it waits; it works through the closed flag, the close event and cancellation.
 */
#include "PipeConnection.h"

#include "Error.h"

#include <algorithm>
#include <cstring>

namespace vesk {

namespace {

// Manual-reset and initially clear. The close event has to stay set for all later waits, while an
// I/O event is cleared by the system when the next ReadFile or WriteFile starts with it.
CWindowsFileHandle createEvent() {
    CWindowsFileHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event.isOpen())
        throwSysError(getLastSysError(),
                      CProps().add(L"func", L"CreateEventW").add(L"action", L"CPipeConnection create"));
    return event;
}

// Errors with which a pipe reports that its other end has gone.
bool isPeerGoneError(DWORD error) {
    return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED ||
           error == ERROR_HANDLE_EOF;
}

const ULONGLONG noDeadline = ~0ULL;

// A limit of 0 gives a deadline of now, which makes the wait a single poll.
ULONGLONG deadlineAfter(int timeoutMs) {
    return timeoutMs < 0 ? noDeadline : GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
}

// Recomputed before each wait, so repeated waits share one limit: with deadline 5000 and now 4200
// it gives 800, from 5000 on it gives 0. The cap at INFINITE - 1 keeps a long finite wait from
// turning into an endless one.
DWORD remainingMs(ULONGLONG deadline) {
    if (deadline == noDeadline) return INFINITE;
    ULONGLONG now = GetTickCount64();
    return now >= deadline ? 0 : static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, INFINITE - 1));
}

}  // namespace

namespace {

// A pipe is a stream without size or position.
[[noreturn]] void throwNoSize() {
    throw CError(L"A pipe has no size.", L"", -1, CProps().add(L"action", L"CPipeConnection getSize"));
}
[[noreturn]] void throwNoSeek() {
    throw CError(L"A pipe cannot seek.", L"", -1, CProps().add(L"action", L"CPipeConnection seek"));
}

}  // namespace

class CPipeConnection::CInStream : public CBase, public IInStream {
public:
    explicit CInStream(CPipeConnection* connection) : connection(connection) {}

    long long getSize() override { throwNoSize(); }
    void seek(long long) override { throwNoSeek(); }
    void read(void* data, int length) override { connection->read(data, length); }
    bool waitForData(int timeoutMs) override { return connection->waitForData(timeoutMs); }
    // Closes the whole connection, so the output stream fails from then on as well.
    void close() override { connection->close(); }

private:
    P<CPipeConnection> connection;
};

class CPipeConnection::COutStream : public CBase, public IOutStream {
public:
    explicit COutStream(CPipeConnection* connection) : connection(connection) {}

    long long getSize() override { throwNoSize(); }
    void seek(long long) override { throwNoSeek(); }
    void write(const void* data, int length, bool flush) override { connection->write(data, length, flush); }
    void close() override { connection->close(); }

private:
    P<CPipeConnection> connection;
};

CPipeConnection::CPipeConnection(CWindowsFileHandle pipe)
    : pipe(std::move(pipe)), closeEvent(createEvent()), readEvent(createEvent()), writeEvent(createEvent()),
      closed(false), readOverlapped(), readPending(false), peerGoneError(0),
      readAhead(new unsigned char[readAheadSize]), readAheadStart(0), readAheadEnd(0), writeOverlapped() {
    // Each direction has a single OVERLAPPED with its own event, so at most one operation per
    // direction may be in flight; the two mutexes and readPending keep to that.
    readOverlapped.hEvent = readEvent.get();
    writeOverlapped.hEvent = writeEvent.get();
}

CPipeConnection::~CPipeConnection() {
    // A read-ahead left pending by a timed-out wait still targets the buffer: it must end before
    // the buffer and the handle go. Without DisconnectNamedPipe the peer can still read what was
    // sent before it sees the pipe end.
    if (readPending) {
        CancelIoEx(pipe.get(), &readOverlapped);
        DWORD bytes = 0;
        // CancelIoEx only asks for the end. Waiting here (TRUE) makes sure the system has finished
        // with the buffer and the OVERLAPPED before they are freed.
        GetOverlappedResult(pipe.get(), &readOverlapped, &bytes, TRUE);
        readPending = false;
    }
}

P<IInStream> CPipeConnection::getInStream() { return new CInStream(this); }

P<IOutStream> CPipeConnection::getOutStream() { return new COutStream(this); }

void CPipeConnection::close() {
    // Only the first call goes on. The flag is set before the event, so a thread woken by the
    // event finds closed already true.
    if (closed.exchange(true)) return;
    // The event wakes waits between operations and those whose operation starts after the
    // cancel; the cancel ends operations in flight on every thread.
    SetEvent(closeEvent.get());
    CancelIoEx(pipe.get(), nullptr);
    DisconnectNamedPipe(pipe.get());
}

bool CPipeConnection::waitForData(int timeoutMs) {
    std::lock_guard<std::mutex> lock(readMutex);
    if (closed.load()) return false;
    ULONGLONG deadline = deadlineAfter(timeoutMs);
    sendGatheredBeforeReading();
    // Bytes left over from an earlier ReadFile answer without touching the pipe, even when the
    // peer has gone since.
    if (readAheadStart < readAheadEnd) return true;
    if (timeoutMs < 0) releaseGatheringMemory();
    switch (fillReadAhead(deadline)) {
    case EFill::data:
        return true;
    case EFill::peerGone:
        // Nothing more will come; answering at once would make a polling caller spin.
        WaitForSingleObject(closeEvent.get(), remainingMs(deadline));
        return false;
    case EFill::timeout:
    case EFill::closed:
        break;
    }
    return false;
}

void CPipeConnection::read(void* data, int length) {
    if (length < 0)
        throw CError(L"Negative read length.", L"", -1, CProps().add(L"action", L"CPipeConnection read"));
    std::lock_guard<std::mutex> lock(readMutex);
    if (closed.load()) throwClosed(L"CPipeConnection read");
    sendGatheredBeforeReading();
    auto* out = static_cast<unsigned char*>(data);
    // Each pass copies, reads or throws. For a read of 100 with 30 bytes buffered, the first pass
    // copies 30; if the refill then brings 200, the next copies 70 and leaves 130 for later calls.
    while (length > 0) {
        int buffered = readAheadEnd - readAheadStart;
        if (buffered > 0) {
            int count = std::min(buffered, length);
            std::memcpy(out, readAhead.get() + readAheadStart, static_cast<size_t>(count));
            readAheadStart += count;
            out += count;
            length -= count;
            continue;
        }
        // Tested only once the buffer is used up, so bytes that arrived before the peer left are
        // still delivered.
        if (closed.load()) throwClosed(L"CPipeConnection read");
        if (peerGoneError != 0)
            throwSysError(peerGoneError, CProps().add(L"func", L"ReadFile").add(L"action", L"CPipeConnection read"));
        // A pending read-ahead will receive the next bytes of the pipe and occupies
        // readOverlapped, so a direct read must not start beside it. Otherwise 65536 remaining
        // bytes go direct and 65535 go through the buffer.
        if (!readPending && length >= readAheadSize) {
            // A count of 0 after a failure changes nothing here; the next pass finds closed or
            // peerGoneError set and throws.
            int count = readDirect(out, length);
            out += count;
            length -= count;
            continue;
        }
        fillReadAhead(noDeadline);  // the loop reports a close or a peer that has gone
    }
}

// Loops until there is a result to return. Failures are not returned where they occur:
// onReadFailure records or throws them, and the tests at the top turn the recorded state into a
// result.
CPipeConnection::EFill CPipeConnection::fillReadAhead(unsigned long long deadline) {
    for (;;) {
        if (closed.load()) return EFill::closed;
        if (peerGoneError != 0) return EFill::peerGone;
        if (!readPending) {
            readAheadStart = readAheadEnd = 0;
            if (!ReadFile(pipe.get(), readAhead.get(), readAheadSize, nullptr, &readOverlapped)) {
                DWORD error = GetLastError();
                if (error != ERROR_IO_PENDING) {
                    onReadFailure(error);
                    continue;
                }
            }
            // Also set when ReadFile finished at once: the event is signaled then too, and the
            // byte count is fetched below in the same way for both cases.
            readPending = true;
        }
        // The close event comes first because the wait reports the lowest signaled index, so a
        // close wins over data that arrived at the same time.
        HANDLE events[2] = {closeEvent.get(), readEvent.get()};
        DWORD waited = WaitForMultipleObjects(2, events, FALSE, remainingMs(deadline));
        // Returns without cancelling: readPending stays true, and the next call skips ReadFile and
        // goes on waiting for the same operation.
        if (waited == WAIT_TIMEOUT) return EFill::timeout;
        if (waited == WAIT_OBJECT_0) return EFill::closed;
        if (waited != WAIT_OBJECT_0 + 1)
            throwSysError(getLastSysError(), CProps()
                                                 .add(L"func", L"WaitForMultipleObjects")
                                                 .add(L"action", L"CPipeConnection waitForData"));
        DWORD bytes = 0;
        if (GetOverlappedResult(pipe.get(), &readOverlapped, &bytes, FALSE)) {
            readPending = false;
            // A zero-byte completion carries nothing: read again.
            if (bytes > 0) {
                readAheadEnd = static_cast<int>(bytes);
                return EFill::data;
            }
            continue;
        }
        DWORD error = GetLastError();
        // The operation is still running, so readPending must stay true.
        if (error == ERROR_IO_INCOMPLETE) continue;
        readPending = false;
        onReadFailure(error);
    }
}

int CPipeConnection::readDirect(unsigned char* data, int length) {
    DWORD bytes = 0;
    DWORD error = 0;
    if (!ReadFile(pipe.get(), data, static_cast<DWORD>(length), nullptr, &readOverlapped)) {
        error = GetLastError();
        if (error != ERROR_IO_PENDING) {
            onReadFailure(error);
            return 0;
        }
    }
    if (!finishIo(readOverlapped, bytes, error)) {
        onReadFailure(error);
        return 0;
    }
    return static_cast<int>(bytes);
}

// Returns when the state explains the failure, either a close or a recorded peer error, and throws
// for anything else. Callers must therefore test the state again afterwards.
void CPipeConnection::onReadFailure(DWORD error) {
    if (closed.load()) return;  // the caller reports the close
    if (isPeerGoneError(error)) {
        peerGoneError = error;
        return;
    }
    throwSysError(error, CProps().add(L"func", L"ReadFile").add(L"action", L"CPipeConnection read"));
}

bool CPipeConnection::finishIo(OVERLAPPED& overlapped, DWORD& bytes, DWORD& error) {
    HANDLE events[2] = {closeEvent.get(), overlapped.hEvent};
    DWORD waited = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    // The operation works on the caller's memory, which must not be handed back while it runs.
    if (waited != WAIT_OBJECT_0 + 1) CancelIoEx(pipe.get(), &overlapped);
    // Waits for the real end, also after a cancel. An operation that completed before the cancel
    // took effect still counts as done, with its bytes.
    if (GetOverlappedResult(pipe.get(), &overlapped, &bytes, TRUE)) return true;
    error = GetLastError();
    return false;
}

void CPipeConnection::write(const void* data, int length, bool flush) {
    if (length < 0)
        throw CError(L"Negative write length.", L"", -1, CProps().add(L"action", L"CPipeConnection write"));
    // Handled before locking, because sendGatheredBeforeReading takes writeMutex itself and
    // std::mutex is not recursive.
    if (length == 0) {
        if (closed.load()) throwClosed(L"CPipeConnection write");
        if (flush) sendGatheredBeforeReading();
        return;
    }
    std::lock_guard<std::mutex> lock(writeMutex);
    if (closed.load()) throwClosed(L"CPipeConnection write");
    const auto* in = static_cast<const unsigned char*>(data);
    if (length < gatherLimit) {
        // Keeps the gathered bytes within the limit: with 60000 held, a write of 10000 would make
        // 70000, over 65536, so the 60000 go out first and the 10000 start a new batch.
        if (gathered.size() + static_cast<size_t>(length) > static_cast<size_t>(gatherLimit)) sendGathered();
        gathered.insert(gathered.end(), in, in + length);
        if (flush) sendGathered();
        return;
    }
    if (!gathered.empty() && length <= combineLimit) {
        gathered.insert(gathered.end(), in, in + length);
        sendGathered();
        return;
    }
    // Earlier bytes have to leave first to keep the order of the stream.
    sendGathered();
    writeAll(in, static_cast<size_t>(length));
}

void CPipeConnection::sendGatheredBeforeReading() {
    try {
        std::lock_guard<std::mutex> lock(writeMutex);
        sendGathered();
    } catch (const CError& error) {
        // A peer that has gone cannot take an answer any more; the input side reports its
        // absence in its own terms (a wait that runs out, a read that fails with the pipe's
        // error), after the bytes it sent before it left.
        bool peerGone = error.getCategory() == L"sys" && isPeerGoneError(static_cast<DWORD>(error.getCode()));
        // An error caused by a close is swallowed too; the reading side then notices the close
        // through its own tests.
        if (!peerGone && !closed.load()) throw;
    }
}

void CPipeConnection::releaseGatheringMemory() {
    std::lock_guard<std::mutex> lock(writeMutex);
    // Swapping with a temporary gives the memory back, which clear() would not. The test is needed
    // because a writer may have gathered new bytes since they were last sent.
    if (gathered.empty()) std::vector<unsigned char>().swap(gathered);
}

void CPipeConnection::sendGathered() {
    if (gathered.empty()) return;
    try {
        writeAll(gathered.data(), gathered.size());
    } catch (...) {
        // Dropped on failure as well: part of the bytes may have reached the peer, and sending
        // them again would duplicate that part.
        gathered.clear();
        throw;
    }
    gathered.clear();
}

void CPipeConnection::writeAll(const unsigned char* data, size_t length) {
    while (length > 0) {
        if (closed.load()) throwClosed(L"CPipeConnection write");
        // Keeps each count within a DWORD, at most 1 GiB per WriteFile: 2147483647 bytes go as
        // 1073741824 and then 1073741823.
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(length, 0x40000000));
        DWORD bytes = 0;
        DWORD error = 0;
        bool done = WriteFile(pipe.get(), data, chunk, nullptr, &writeOverlapped) != FALSE;
        if (!done) error = GetLastError();
        // An immediate success goes through finishIo too, since WriteFile was given no place for
        // its byte count.
        if (done || error == ERROR_IO_PENDING) done = finishIo(writeOverlapped, bytes, error);
        if (!done) {
            // A close cancels the operation, and the caller should see the close, not the error of
            // the cancelled call.
            if (closed.load()) throwClosed(L"CPipeConnection write");
            throwSysError(error, CProps().add(L"func", L"WriteFile").add(L"action", L"CPipeConnection write"));
        }
        // Without this, a write that succeeds with no bytes would repeat forever.
        if (bytes == 0)
            throw CError(L"The pipe took no bytes.", L"", -1, CProps().add(L"action", L"CPipeConnection write"));
        data += bytes;
        length -= bytes;
    }
}

void CPipeConnection::throwClosed(const wchar_t* action) const {
    throw CError(L"The pipe connection is closed.", L"", -1, CProps().add(L"action", action));
}

}  // namespace vesk

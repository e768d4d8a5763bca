#include "VirtualDiskControllerCallbackHandler.h"

#include "DiskLayerReport.h"

#include <vesk/Error.h>
#include <vesk/Log.h>
#include <vesk/StringFormat.h>

#include <algorithm>
#include <chrono>

namespace klv {

namespace {

enum ERequest : unsigned long long {
    nullRequest = 0,
    infoRequest = 1,
    readRequest = 2,
    writeRequest = 3,
    connectRequest = 4,
    unmapRequest = 6,
};

constexpr unsigned long long maxReadLength = 0x40000000;
constexpr unsigned long long bufferGranule = 0x10000;
// Writes, connect data and range lists stream through the buffer in chunks of at most this.
constexpr unsigned long long streamChunkLimit = 0x100000;
// An unmap range: offset (signed 64-bit), then length (unsigned 64-bit).
constexpr unsigned long long unmapRangeSize = 16;
// A connect request's data is a 32-bit count of bytes.
constexpr unsigned long long maxConnectLength = 0xFFFFFFFF;

constexpr int ERROR_WRITE_PROTECT_CODE = 19;
constexpr int ERROR_NOT_READY_CODE = 21;
constexpr int ERROR_GEN_FAILURE_CODE = 31;
constexpr int ERROR_INVALID_PARAMETER_CODE = 87;
// The answer of a request whose host call may no longer begin: the disk is being removed.
constexpr int ERROR_DEVICE_NOT_CONNECTED_CODE = 1167;
constexpr int ERROR_NO_SYSTEM_RESOURCES_CODE = 1450;

constexpr unsigned long long infoAlignment = 1;
constexpr unsigned long long infoFlagsWritable = 2;
constexpr unsigned long long infoFlagsReadOnly = 3;

// An error number goes on the wire as a signed 32-bit value widened to 64 bits.
unsigned long long toWire(int error) { return static_cast<unsigned long long>(static_cast<long long>(error)); }

// What a stream of the given size holds from offset on. Offsets come from the driver as
// unsigned 64-bit numbers: one at or beyond the end leaves nothing, whatever its size.
unsigned long long availableFrom(long long size, unsigned long long offset) {
    if (size <= 0 || offset >= static_cast<unsigned long long>(size)) return 0;
    return static_cast<unsigned long long>(size) - offset;
}

constexpr int idlePollMs = 5;
constexpr int idleOnPipeGraceMs = 50;

const wchar_t* const flushCall = L"flush of the output stream";

std::unique_ptr<vesk::CError> makeFlushFailure(const vesk::String& message, int code, const vesk::CError* cause) {
    return std::make_unique<vesk::CError>(message, L"sys", code, vesk::CProps().add(L"func", flushCall), cause);
}

}  // namespace

// A host call for the scope's duration, if one may still begin: named for a tear-down that
// cannot wait any longer, and refused once the disk's removal has begun.
class CVirtualDiskController::CCallbackHandler::CHostCall {
public:
    CHostCall(CCallbackHandler& handler, const wchar_t* call, bool committing = false)
        : handler(handler), allowed(handler.enterHostCall(call, committing)) {}
    ~CHostCall() {
        if (allowed) handler.leaveHostCall();
    }
    CHostCall(const CHostCall&) = delete;
    CHostCall& operator=(const CHostCall&) = delete;
    explicit operator bool() const { return allowed; }

private:
    CCallbackHandler& handler;
    const bool allowed;
};

// The worker runs the request loop and the host's stream calls, nothing deep; a default stack
// would cost a megabyte of committed memory per disk under Wine.
CVirtualDiskController::CCallbackHandler::CCallbackHandler(vesk::IInStream* inStream, vesk::IOutStream* outStream,
                                                           const vesk::P<IDiskLayer>& layer)
    : vesk::CThread(nullptr, true, smallStackReservation), hostFlushable(dynamic_cast<vesk::IFlushable*>(outStream)),
      opErrorCount(0), hostCallInProgress(nullptr), stopping(false), holding(false), inHand(false),
      inHandCommitted(false), cutOff(false), boundPassed(false), flushSettled(!hostFlushable),
      layerInterrupted(false) {
    hostInStream = inStream;
    hostOutStream = outStream;
    hostLayer = layer;
}

CVirtualDiskController::CCallbackHandler::~CCallbackHandler() {
    try {
        buffer = nullptr;
        dataIn = nullptr;
        dataOut = nullptr;
        connection = nullptr;
    } catch (const std::exception& error) {
        vesk::onExceptionInDestructorIgnored(L"klv::CVirtualDiskController::CCallbackHandler", error, true);
    }
}

void CVirtualDiskController::CCallbackHandler::onConnect(vesk::CIPCServer::IConnection* newConnection) {
    vesk::CMutexLock lock(mutex);
    // One disk, one driver connection: whoever comes second is turned away.
    if (connection || isStarted()) {
        newConnection->close();
        return;
    }
    connection = newConnection;
    dataIn = new vesk::CDataInStream(connection->getInStream().get());
    dataOut = new vesk::CDataOutStream(connection->getOutStream().get());
    start();
}

void CVirtualDiskController::CCallbackHandler::serve(TAccept acceptConnection) {
    vesk::CMutexLock lock(mutex);
    if (isStarted()) throw vesk::CError(L"The request server is serving already.");
    accept = std::move(acceptConnection);
    start();
}

void CVirtualDiskController::CCallbackHandler::runImpl() {
    try {
        if (ensureConnected()) serveRequests();
    } catch (const std::exception& error) {
        vesk::logError(error, L"Error in CVirtualDiskController::CCallbackHandler::runImpl. Letting through to abort thread.",
                       L"");
    } catch (...) {
        vesk::logError(L"Error in CVirtualDiskController::CCallbackHandler::runImpl. Letting through to abort thread.");
    }
    flushHostStream();
    // The worker's last host call has returned: the host may now let its streams go, and a
    // tear-down that left this thread behind can no longer do it for the worker.
    releaseHostStreams();
}

bool CVirtualDiskController::CCallbackHandler::ensureConnected() {
    if (dataIn) return true;
    TAccept acceptConnection;
    {
        vesk::CMutexLock lock(mutex);
        acceptConnection.swap(accept);
    }
    vesk::P<vesk::CIPCServer::IConnection> accepted = acceptConnection ? acceptConnection() : nullptr;
    // What the accepting holds (the pipe server) is not the worker's to keep.
    acceptConnection = nullptr;
    if (!accepted) return false;
    std::lock_guard<std::mutex> lock(stateMutex);
    connection = accepted;
    dataIn = new vesk::CDataInStream(connection->getInStream().get());
    dataOut = new vesk::CDataOutStream(connection->getOutStream().get());
    // A stop that came while the worker accepted found nothing to close.
    if (stopping) {
        connection->close();
        return false;
    }
    return true;
}

bool CVirtualDiskController::CCallbackHandler::waitForRequest() {
    if (buffer) {
        if (dataIn->waitForData(bufferReleaseAfterMs)) return true;
        if (!checkContinue()) return false;
        buffer = nullptr;
    }
    return dataIn->waitForData(-1);
}

bool CVirtualDiskController::CCallbackHandler::takeRequest() {
    std::unique_lock<std::mutex> lock(stateMutex);
    stateChanged.wait(lock, [this] { return !holding || stopping; });
    if (stopping) return false;
    inHand = true;
    inHandCommitted = false;
    return true;
}

void CVirtualDiskController::CCallbackHandler::finishRequest() {
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        inHand = false;
    }
    stateChanged.notify_all();
}

void CVirtualDiskController::CCallbackHandler::serveRequests() {
    for (;;) {
        if (!waitForRequest()) return;
        // Once unmounting has begun no new request reaches the host's streams, not even one
        // that the pipe had already brought in.
        if (!takeRequest()) return;
        struct CFinish {
            CCallbackHandler& handler;
            ~CFinish() { handler.finishRequest(); }
        } finish{*this};
        const auto taken = std::chrono::steady_clock::now();
        const unsigned long long request = dataIn->readUInt64();
        switch (request) {
        case nullRequest: break;
        case infoRequest:
            if (!handleInfoRequest()) return;
            break;
        case readRequest: handleReadRequest(taken); break;
        case writeRequest: handleWriteRequest(taken); break;
        case connectRequest: handleConnectRequest(); break;
        case unmapRequest: handleUnmapRequest(taken); break;
        default: throw vesk::CError(L"Unknown request received.");
        }
        // The answer goes out before the request counts as done: an unmount that sees it done
        // has the driver remove the disk, and an answer still gathered here would be lost.
        dataOut->write(nullptr, 0, true);
    }
}

// Counted before the first byte of the answer goes out (the connection may pass each write on at
// once): a program that has its answer finds its request in the figures.
void CVirtualDiskController::CCallbackHandler::count(EDiskRequest kind, std::chrono::steady_clock::time_point taken,
                                                     unsigned long long bytes, int error) {
    counters.add(kind, error == 0 ? bytes : 0, error, std::chrono::steady_clock::now() - taken);
}

CDiskCountersSnapshot CVirtualDiskController::CCallbackHandler::getCounters() const {
    CDiskCountersSnapshot snapshot = counters.getSnapshot();
    vesk::P<IDiskLayer> layer;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        layer = hostLayer;
    }
    // Outside the lock: the layer takes locks of its own, which its requests hold.
    if (layer) addLayerReport(layer.get(), snapshot);
    return snapshot;
}

void CVirtualDiskController::CCallbackHandler::onStop() {
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        stopping = true;
        cutOff = true;
        // Closing the pipe ends a wait or read that the worker is blocked in.
        if (dataIn) dataIn->close();
        if (dataOut) dataOut->close();
        if (connection) connection->close();
    }
    stateChanged.notify_all();
}

vesk::String CVirtualDiskController::CCallbackHandler::getHostCallInProgress() const {
    const wchar_t* call = hostCallInProgress.load();
    return call ? vesk::String(call) : vesk::String();
}

void CVirtualDiskController::CCallbackHandler::holdRequests() {
    std::lock_guard<std::mutex> lock(stateMutex);
    holding = true;
}

bool CVirtualDiskController::CCallbackHandler::waitUntilIdle(int timeoutMs) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
    const auto interruptAt = deadline - std::chrono::milliseconds(interruptLeadMs);
    auto onPipeSince = start;
    std::unique_lock<std::mutex> lock(stateMutex);
    while (inHand && !isFinished()) {
        const auto now = std::chrono::steady_clock::now();
        // A request that waits on the pipe, not on the host, waits for the driver: whatever
        // keeps it there, the driver's removal ends, and it may not go on to the host then.
        // Not so a write that has handed bytes to the host already: cut off, it would be
        // answered failed while part of it is in the host's stream.
        const bool onHost = hostCallInProgress.load() || inHandCommitted;
        if (onHost) onPipeSince = now;
        else if (now - onPipeSince > std::chrono::milliseconds(idleOnPipeGraceMs)) {
            cutOff = true;
            return true;
        }
        if (now >= deadline) {
            cutOff = true;
            boundPassed = true;
            return false;
        }
        // The layer ends the request in hand, and fails every later call of the disk, with 21:
        // the request is then answered, and the program told, while the disk still exists,
        // rather than cut off by the removal and carried out whenever its server comes back.
        if (onHost && now >= interruptAt && hostLayer && !layerInterrupted) {
            lock.unlock();
            interruptLayer(L"the request in hand");
            lock.lock();
            continue;
        }
        const auto wakeAt = std::min(deadline, now + std::chrono::milliseconds(idlePollMs));
        stateChanged.wait_until(lock, wakeAt);
    }
    return true;
}

bool CVirtualDiskController::CCallbackHandler::waitUntilEnded(int timeoutMs) {
    const int beforeInterrupt = std::max(0, timeoutMs - finishMarginMs);
    if (waitUntilFinished(beforeInterrupt)) return true;
    bool inHostCall = false;
    {
        // The final flush's own time-out is over: whatever host call the worker is in now
        // would outlast the bound, and none may begin after it.
        std::lock_guard<std::mutex> lock(stateMutex);
        cutOff = true;
        boundPassed = true;
        inHostCall = hostCallInProgress.load() != nullptr;
    }
    if (inHostCall) interruptLayer(L"the final host call");
    return waitUntilFinished(std::max(0, timeoutMs - beforeInterrupt));
}

void CVirtualDiskController::CCallbackHandler::interruptLayer(const wchar_t* what) {
    vesk::P<IDiskLayer> layer;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (!hostLayer || layerInterrupted) return;
        layerInterrupted = true;
        layer = hostLayer;
    }
    const vesk::String call = getHostCallInProgress();
    vesk::logWarning(vesk::CStringFormat(L"Kalvimo: interrupting the disk's layer: %s (%s) is still under way close "
                                         L"to the unmount's bound.")
                     << what << (call.isEmpty() ? vesk::String(L"between host calls") : call));
    try {
        layer->interrupt();
    } catch (const std::exception& error) {
        vesk::logError(error, L"Kalvimo: interrupting the disk's layer failed.", L"");
    } catch (...) {
        vesk::logError(L"Kalvimo: interrupting the disk's layer failed with something that is not a std::exception.");
    }
}

void CVirtualDiskController::CCallbackHandler::resumeRequests() {
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        holding = false;
        cutOff = stopping;
        boundPassed = false;
    }
    stateChanged.notify_all();
}

void CVirtualDiskController::CCallbackHandler::releaseHostStreams() {
    hostInStream = nullptr;
    hostOutStream = nullptr;
    vesk::P<IDiskLayer> layer;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        layer = hostLayer;
        hostLayer = nullptr;
    }
    // The last reference may close the source: outside the lock.
    layer = nullptr;
}

void CVirtualDiskController::CCallbackHandler::flushHostStream() {
    // The proxy protocol carries no flush: a stream that holds back what it was given is flushed
    // once serving has ended, after the disk's last write, so that an unmount that waited for
    // the worker returns with every write of the disk where the host keeps it. It is a host
    // call like any other: tear-down waits for it within its bound and names it past it.
    // The host learns of a failure at unmount: its acknowledged writes may not be durable.
    auto* flushable = dynamic_cast<vesk::IFlushable*>(hostOutStream.get());
    if (!flushable) return;
    int timeoutMs = requestServerStopTimeoutMs;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (boundPassed) {
            recordFlushFailure(nullptr);
            return;
        }
        if (finishDeadline != std::chrono::steady_clock::time_point()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                finishDeadline - std::chrono::steady_clock::now() - std::chrono::milliseconds(finishMarginMs));
            timeoutMs = static_cast<int>(std::max<long long>(0, left.count()));
        }
        hostCallInProgress.store(flushCall);
    }
    std::unique_ptr<vesk::CError> failure;
    const auto flushStart = std::chrono::steady_clock::now();
    try {
        flushable->flush(timeoutMs);
        counters.add(EDiskRequest::flush, 0, 0, std::chrono::steady_clock::now() - flushStart);
    } catch (...) {
        const int code = onHostCallFailure(L"flush");
        counters.add(EDiskRequest::flush, 0, code, std::chrono::steady_clock::now() - flushStart);
        try {
            throw;
        } catch (const vesk::CError& caught) {
            failure = makeFlushFailure(caught.getMessage(), code, &caught);
        } catch (const std::exception& caught) {
            failure = makeFlushFailure(vesk::String(caught.what()), code, nullptr);
        } catch (...) {
            failure = makeFlushFailure(L"The output stream threw something that is not a std::exception.", code, nullptr);
        }
    }
    leaveHostCall();
    std::lock_guard<std::mutex> lock(stateMutex);
    if (failure) recordFlushFailure(std::move(failure));
    flushSettled = true;
}

void CVirtualDiskController::CCallbackHandler::recordFlushFailure(std::unique_ptr<vesk::CError> failure) {
    // The first outcome is the one tear-down reports; a flush that returns after tear-down
    // stopped waiting for it changes nothing of what the host was told.
    if (!flushFailure) {
        flushFailure = failure ? std::move(failure)
                               : makeFlushFailure(vesk::CStringFormat(L"The unmount's bound of %d ms passed before the "
                                                                      L"disk's last flush was done.")
                                                      << requestServerStopTimeoutMs,
                                                  ERROR_NOT_READY_CODE, nullptr);
    }
    flushSettled = true;
}

void CVirtualDiskController::CCallbackHandler::finishBy(std::chrono::steady_clock::time_point deadline) {
    std::lock_guard<std::mutex> lock(stateMutex);
    finishDeadline = deadline;
}

void CVirtualDiskController::CCallbackHandler::abandon() {
    std::lock_guard<std::mutex> lock(stateMutex);
    cutOff = true;
    boundPassed = true;
    if (!flushSettled) recordFlushFailure(nullptr);
}

bool CVirtualDiskController::CCallbackHandler::getInfoFailure(vesk::CError& failure) const {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (!infoFailure) return false;
    failure = *infoFailure;
    return true;
}

bool CVirtualDiskController::CCallbackHandler::getFlushFailure(vesk::CError& failure) const {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (!flushFailure) return false;
    failure = *flushFailure;
    return true;
}

bool CVirtualDiskController::CCallbackHandler::enterHostCall(const wchar_t* call, bool committing) {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (cutOff) return false;
    if (committing) inHandCommitted = true;
    hostCallInProgress.store(call);
    return true;
}

void CVirtualDiskController::CCallbackHandler::leaveHostCall() { hostCallInProgress.store(nullptr); }

int CVirtualDiskController::CCallbackHandler::onHostCallFailure(const wchar_t* operation) {
    try {
        throw;
    } catch (const std::exception& caught) {
        logOpError(operation, caught);
        return getOpErrorCode(caught);
    } catch (...) {
        // A host stream may throw anything; the request still gets its answer.
        logOpError(operation, L"the host stream threw something that is not a std::exception");
        return ERROR_GEN_FAILURE_CODE;
    }
}

unsigned char* CVirtualDiskController::CCallbackHandler::ensureWorkBuffer(unsigned long long length) {
    const size_t wanted = static_cast<size_t>((length + bufferGranule - 1) & ~(bufferGranule - 1));
    // A new block, not a grown one: what the buffer held is of no use to the next request.
    if (!buffer || buffer->getSize() < wanted) {
        buffer = nullptr;
        buffer = new vesk::TBuffer<unsigned char>(wanted, -1);
    }
    return buffer->get();
}

size_t CVirtualDiskController::CCallbackHandler::getWorkBufferSize() const { return buffer ? buffer->getSize() : 0; }

void CVirtualDiskController::CCallbackHandler::consume(unsigned long long length) {
    if (length == 0) return;
    unsigned char* bytes = ensureWorkBuffer(std::min(length, streamChunkLimit));
    for (unsigned long long consumed = 0; consumed < length;) {
        const int chunk = static_cast<int>(std::min<unsigned long long>(length - consumed, getWorkBufferSize()));
        dataIn->read(bytes, chunk);
        consumed += static_cast<unsigned long long>(chunk);
    }
}

bool CVirtualDiskController::CCallbackHandler::handleInfoRequest() {
    // The answer has no field for an error: a disk without a size cannot be served, and the
    // controller tells the host why its mount failed.
    long long size = 0;
    try {
        CHostCall call(*this, L"getSize of the input stream");
        if (!call) throw vesk::CError(L"The disk is being removed.");
        size = hostInStream->getSize();
        // Disk offsets are signed 64-bit numbers on the driver's side.
        if (size < 0)
            vesk::throwSysError(ERROR_INVALID_PARAMETER_CODE,
                                vesk::CProps()
                                    .add(L"func", L"getSize of the input stream")
                                    .add(L"action", L"CVirtualDiskController::CCallbackHandler handleInfoRequest"));
    } catch (...) {
        const int code = onHostCallFailure(L"info");
        // The host's own "sys" error as it is; anything else as the number it was answered with.
        const auto sizeFailure = [code](const vesk::CError* cause) {
            return std::make_unique<vesk::CError>(L"The host's input stream failed to give the disk's size.", L"sys",
                                                  code, vesk::CProps().add(L"func", L"getSize of the input stream"),
                                                  cause);
        };
        std::unique_ptr<vesk::CError> failure;
        try {
            throw;
        } catch (const vesk::CError& caught) {
            const bool asItIs = caught.getCategory() == L"sys" && caught.getCode() == code;
            failure = asItIs ? std::make_unique<vesk::CError>(caught) : sizeFailure(&caught);
        } catch (...) {
            failure = sizeFailure(nullptr);
        }
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            infoFailure = std::move(failure);
        }
        // The driver learns at once that no answer comes.
        connection->close();
        return false;
    }
    dataOut->writeUInt64(static_cast<unsigned long long>(size));
    dataOut->writeUInt64(infoAlignment);
    dataOut->writeUInt64(hostOutStream ? infoFlagsWritable : infoFlagsReadOnly);
    return true;
}

void CVirtualDiskController::CCallbackHandler::handleReadRequest(std::chrono::steady_clock::time_point taken) {
    const unsigned long long offset = dataIn->readUInt64();
    unsigned long long length = dataIn->readUInt64();

    // Each host call begins only while the disk is not being removed: one that outlasted
    // tear-down's bound must be the host's last, as the host may have let go of what its stream
    // reads from once the unmount has returned.
    int error = 0;
    try {
        {
            CHostCall call(*this, L"getSize of the input stream");
            if (!call) error = ERROR_DEVICE_NOT_CONNECTED_CODE;
            else length = std::min(length, availableFrom(hostInStream->getSize(), offset));
        }
        if (error != 0) {
        } else if (length > maxReadLength) {
            error = ERROR_NO_SYSTEM_RESOURCES_CODE;
            logOpError(L"read", vesk::CStringFormat(L"read chunk too big: %I64u") << length);
        } else if (length > 0) {
            unsigned char* bytes = ensureWorkBuffer(length);
            {
                CHostCall call(*this, L"seek of the input stream");
                if (!call) error = ERROR_DEVICE_NOT_CONNECTED_CODE;
                else hostInStream->seek(static_cast<long long>(offset));
            }
            if (error == 0) {
                CHostCall call(*this, L"read of the input stream");
                if (!call) error = ERROR_DEVICE_NOT_CONNECTED_CODE;
                else hostInStream->read(bytes, static_cast<int>(length));
            }
        }
    } catch (...) {
        error = onHostCallFailure(L"read");
    }

    count(EDiskRequest::read, taken, length, error);
    dataOut->writeUInt64(toWire(error));
    if (error != 0) {
        dataOut->writeUInt64(0);
        return;
    }
    dataOut->writeUInt64(length);
    if (length > 0) dataOut->write(buffer->get(), static_cast<int>(length), false);
}

void CVirtualDiskController::CCallbackHandler::handleWriteRequest(std::chrono::steady_clock::time_point taken) {
    const unsigned long long offset = dataIn->readUInt64();
    const unsigned long long length = dataIn->readUInt64();
    unsigned long long effective = length;

    int error = 0;
    bool positioned = false;
    try {
        if (!hostOutStream) {
            logOpError(L"write", L"disk is mounted as read-only");
            error = ERROR_WRITE_PROTECT_CODE;
        } else {
            {
                CHostCall call(*this, L"getSize of the output stream");
                if (!call) error = ERROR_DEVICE_NOT_CONNECTED_CODE;
                else effective = std::min(length, availableFrom(hostOutStream->getSize(), offset));
            }
            if (error == 0 && effective > 0) {
                CHostCall call(*this, L"seek of the output stream");
                if (!call) error = ERROR_DEVICE_NOT_CONNECTED_CODE;
                else hostOutStream->seek(static_cast<long long>(offset));
            }
            positioned = error == 0;
        }
    } catch (...) {
        error = onHostCallFailure(L"write.seek");
    }

    // The driver's data is always consumed whole, so that the answer follows its last byte.
    unsigned long long consumed = 0;
    if (positioned && effective > 0) {
        unsigned char* bytes = ensureWorkBuffer(std::min(effective, std::max<unsigned long long>(streamChunkLimit, getWorkBufferSize())));
        for (unsigned long long position = 0; position < effective;) {
            const int chunk = static_cast<int>(std::min<unsigned long long>(effective - position, getWorkBufferSize()));
            dataIn->read(bytes, chunk);
            consumed += static_cast<unsigned long long>(chunk);
            try {
                CHostCall call(*this, L"write of the output stream", true);
                if (!call) {
                    error = ERROR_DEVICE_NOT_CONNECTED_CODE;
                    break;
                }
                hostOutStream->write(bytes, chunk, false);
            } catch (...) {
                error = onHostCallFailure(L"write");
                break;
            }
            position += static_cast<unsigned long long>(chunk);
        }
    }
    consume(length - consumed);

    count(EDiskRequest::write, taken, effective, error);
    dataOut->writeUInt64(toWire(error));
    dataOut->writeUInt64(error == 0 ? effective : 0);
}

void CVirtualDiskController::CCallbackHandler::handleConnectRequest() {
    dataIn->readUInt64();  // flags, of no use to a server that refuses
    // The length is a 32-bit count: with a larger one, the rest of its data could only be read
    // as requests. The bytes go through the work buffer, so a length from the pipe never decides
    // an allocation.
    const unsigned long long length = dataIn->readUInt64();
    if (length > maxConnectLength)
        throw vesk::CError(vesk::CStringFormat(L"Connect request length does not fit 32 bits: %I64u") << length);
    consume(length);
    dataOut->writeUInt64(1);
    dataOut->writeUInt64(0);
}

void CVirtualDiskController::CCallbackHandler::handleUnmapRequest(std::chrono::steady_clock::time_point taken) {
    const unsigned long long length = dataIn->readUInt64();

    int error = 0;
    if (length % unmapRangeSize != 0) {
        logOpError(L"unmap", vesk::CStringFormat(L"range list length not a multiple of 16: %I64u") << length);
        error = ERROR_INVALID_PARAMETER_CODE;
    } else if (!hostOutStream) {
        logOpError(L"unmap", L"disk is mounted as read-only");
        error = ERROR_WRITE_PROTECT_CODE;
    }

    // Trim is advisory: a stream that cannot give bytes up keeps them, and the disk stays right.
    vesk::IDiscardable* discardable = nullptr;
    long long size = 0;
    if (error == 0) {
        try {
            discardable = dynamic_cast<vesk::IDiscardable*>(hostOutStream.get());
            if (discardable) {
                CHostCall call(*this, L"getSize of the output stream");
                if (call) size = hostOutStream->getSize();
                else discardable = nullptr;
            }
        } catch (...) {
            error = onHostCallFailure(L"unmap");
            discardable = nullptr;
        }
    }

    // The list goes through the work buffer in whole ranges, and is always consumed whole, so
    // that the answer follows its last byte.
    if (length == 0) {
        count(EDiskRequest::trim, taken, 0, error);
        dataOut->writeUInt64(toWire(error));
        return;
    }
    // What the ranges ask for, whether or not the stream gives bytes up.
    unsigned long long asked = 0;
    unsigned char* bytes = ensureWorkBuffer(std::min(length, streamChunkLimit));
    const unsigned long long chunkLimit = getWorkBufferSize() / unmapRangeSize * unmapRangeSize;
    for (unsigned long long consumed = 0; consumed < length;) {
        const int chunk = static_cast<int>(std::min(length - consumed, chunkLimit));
        dataIn->read(bytes, chunk);
        consumed += static_cast<unsigned long long>(chunk);
        for (int at = 0; error == 0 && at < chunk; at += static_cast<int>(unmapRangeSize)) {
            // Taken as unsigned, a negative offset lies beyond any stream's end, as for reads.
            const unsigned long long offset = vesk::CDataInStream::decodeUInt64(bytes + at);
            const unsigned long long wanted = vesk::CDataInStream::decodeUInt64(bytes + at + 8);
            asked += wanted;
            if (!discardable) continue;
            const unsigned long long clipped = std::min(wanted, availableFrom(size, offset));
            if (clipped == 0) continue;
            try {
                CHostCall call(*this, L"discard of the output stream");
                // A discard after tear-down's bound would follow the host's last call.
                if (!call) discardable = nullptr;
                else discardable->discard(static_cast<long long>(offset), static_cast<long long>(clipped));
            } catch (...) {
                error = onHostCallFailure(L"unmap");
                discardable = nullptr;
            }
        }
    }

    count(EDiskRequest::trim, taken, asked, error);
    dataOut->writeUInt64(toWire(error));
}

void CVirtualDiskController::CCallbackHandler::logOpError(const vesk::String& operation, const vesk::String& detail) {
    ++opErrorCount;
    if (opErrorCount < 10) vesk::logError(L"kalvimo error (" + operation + L"): " + detail);
    else if (opErrorCount == 10) vesk::logWarning(L"Not logging any more kalvimo op errors.");
}

void CVirtualDiskController::CCallbackHandler::logOpError(const vesk::String& operation, const std::exception& error) {
    ++opErrorCount;
    if (opErrorCount < 10) vesk::logError(error, L"kalvimo error (" + operation + L")", L"");
    else if (opErrorCount == 10) vesk::logWarning(L"Not logging any more kalvimo op errors.");
}

int CVirtualDiskController::CCallbackHandler::getOpErrorCode(const std::exception& error) {
    // Only the low 32 bits travel; a code that is 0 there (a 64-bit status such as 2^32) must
    // still be answered as a failure.
    const auto* vError = dynamic_cast<const vesk::CError*>(&error);
    const int code = vError && vError->getCategory() == L"sys" ? static_cast<int>(vError->getCode()) : 0;
    return code != 0 ? code : ERROR_GEN_FAILURE_CODE;
}

}  // namespace klv

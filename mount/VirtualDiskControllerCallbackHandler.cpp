#include "VirtualDiskControllerCallbackHandler.h"

#include <vesk/Error.h>
#include <vesk/Log.h>
#include <vesk/StringFormat.h>

#include <algorithm>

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

constexpr size_t initialBufferSize = 0x100000;
constexpr unsigned long long maxReadLength = 0x40000000;
constexpr unsigned long long readAllocationGranule = 0x10000;
// An unmap range: offset (signed 64-bit), then length (unsigned 64-bit).
constexpr unsigned long long unmapRangeSize = 16;
// A connect request's data is a 32-bit count of bytes.
constexpr unsigned long long maxConnectLength = 0xFFFFFFFF;

constexpr int ERROR_WRITE_PROTECT_CODE = 19;
constexpr int ERROR_GEN_FAILURE_CODE = 31;
constexpr int ERROR_INVALID_PARAMETER_CODE = 87;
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

// Sets a marker for the scope's duration: the host stream call the worker is in, or whether
// it has a request in hand.
template <class T>
class TMarked {
public:
    TMarked(std::atomic<T>& marker, T value) : marker(marker) { marker.store(value); }
    ~TMarked() { marker.store(T()); }
    TMarked(const TMarked&) = delete;
    TMarked& operator=(const TMarked&) = delete;

private:
    std::atomic<T>& marker;
};

using CHostCall = TMarked<const wchar_t*>;

constexpr int idlePollMs = 5;
constexpr int idleOnPipeGraceMs = 50;

}  // namespace

// The worker runs the request loop and the host's stream calls, nothing deep; a default stack
// would cost a megabyte of committed memory per disk under Wine.
CVirtualDiskController::CCallbackHandler::CCallbackHandler(vesk::IInStream* inStream, vesk::IOutStream* outStream)
    : vesk::CThread(nullptr, true, smallStackReservation), opErrorCount(0), hostCallInProgress(nullptr),
      requestInHand(false) {
    hostInStream = inStream;
    hostOutStream = outStream;
    connectedSignal = new vesk::CSignal;
    buffer = new vesk::TBuffer<unsigned char>(initialBufferSize, -1);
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
    if (connection) {
        newConnection->close();
        return;
    }
    connection = newConnection;
    dataIn = new vesk::CDataInStream(connection->getInStream().get());
    dataOut = new vesk::CDataOutStream(connection->getOutStream().get());
    connectedSignal->set();
    start();
}

void CVirtualDiskController::CCallbackHandler::runImpl() {
    try {
        while (checkContinue()) {
            if (!connectedSignal->wait(250)) continue;
            while (checkContinue()) serveRequests(250);
        }
    } catch (const std::exception& error) {
        vesk::logError(error, L"Error in CVirtualDiskController::CCallbackHandler::runImpl. Letting through to abort thread.",
                       L"");
        throw;
    }
}

void CVirtualDiskController::CCallbackHandler::serveRequests(int timeoutMs) {
    for (;;) {
        if (!dataIn->waitForData(timeoutMs)) return;
        // Once tear-down has begun no request reaches the host's streams any more, not even
        // one that the pipe had already brought in.
        if (!checkContinue()) return;
        const unsigned long long request = dataIn->readUInt64();
        TMarked<bool> inHand(requestInHand, true);
        switch (request) {
        case nullRequest: break;
        case infoRequest: handleInfoRequest(); break;
        case readRequest: handleReadRequest(); break;
        case writeRequest: handleWriteRequest(); break;
        case connectRequest: handleConnectRequest(); break;
        case unmapRequest: handleUnmapRequest(); break;
        default: throw vesk::CError(L"Unknown request received.");
        }
    }
}

void CVirtualDiskController::CCallbackHandler::onStop() {
    // Closing the pipe ends a wait or read that the worker is blocked in.
    if (dataIn) dataIn->close();
    if (dataOut) dataOut->close();
    if (connection) connection->close();
}

vesk::String CVirtualDiskController::CCallbackHandler::getHostCallInProgress() const {
    const wchar_t* call = hostCallInProgress.load();
    return call ? vesk::String(call) : vesk::String();
}

bool CVirtualDiskController::CCallbackHandler::waitUntilIdle(int timeoutMs) {
    // A request that waits on the pipe, not on the host, waits for the driver: whatever keeps
    // it there for longer than the grace, the driver's removal ends.
    int onPipeMs = 0;
    for (int waited = 0; requestInHand.load() && !isFinished(); waited += idlePollMs) {
        onPipeMs = hostCallInProgress.load() ? 0 : onPipeMs + idlePollMs;
        if (onPipeMs > idleOnPipeGraceMs) return true;
        if (waited >= timeoutMs) return false;
        sleep(idlePollMs);
    }
    return true;
}

void CVirtualDiskController::CCallbackHandler::releaseHostStreams() {
    hostInStream = nullptr;
    hostOutStream = nullptr;
}

void CVirtualDiskController::CCallbackHandler::flushHostStream(int timeoutMs) {
    auto* flushable = dynamic_cast<vesk::IFlushable*>(hostOutStream.get());
    if (!flushable) return;
    try {
        flushable->flush(timeoutMs);
    } catch (const vesk::CError& error) {
        vesk::logError(error, L"Error flushing the host's output stream at unmount. Ignoring.", L"");
    }
}

void CVirtualDiskController::CCallbackHandler::handleInfoRequest() {
    long long size;
    {
        CHostCall inProgress(hostCallInProgress, L"getSize of the input stream");
        size = hostInStream->getSize();
    }
    dataOut->writeUInt64(static_cast<unsigned long long>(size));
    dataOut->writeUInt64(infoAlignment);
    dataOut->writeUInt64(hostOutStream ? infoFlagsWritable : infoFlagsReadOnly);
}

void CVirtualDiskController::CCallbackHandler::handleReadRequest() {
    const unsigned long long offset = dataIn->readUInt64();
    unsigned long long length = dataIn->readUInt64();

    int error = 0;
    try {
        CHostCall inProgress(hostCallInProgress, L"read of the input stream");
        length = std::min(length, availableFrom(hostInStream->getSize(), offset));
        // A size call that outlasted tear-down's bound must be the host's last: the unmount has
        // returned, and the host may have let go of what its stream reads from.
        if (!checkContinue()) return;
        if (length > maxReadLength) {
            error = ERROR_NO_SYSTEM_RESOURCES_CODE;
            logOpError(L"read", vesk::CStringFormat(L"read chunk too big: %I64u") << length);
        } else if (length > 0) {
            hostInStream->seek(static_cast<long long>(offset));
            buffer->ensureAllocated(static_cast<size_t>((length + readAllocationGranule - 1) & ~(readAllocationGranule - 1)));
            hostInStream->read(buffer->get(), static_cast<int>(length));
        }
    } catch (const std::exception& caught) {
        logOpError(L"read", caught);
        error = getOpErrorCode(caught);
    }

    dataOut->writeUInt64(toWire(error));
    if (error != 0) {
        dataOut->writeUInt64(0);
        return;
    }
    dataOut->writeUInt64(length);
    dataOut->write(buffer->get(), static_cast<int>(length), false);
}

void CVirtualDiskController::CCallbackHandler::handleWriteRequest() {
    const unsigned long long offset = dataIn->readUInt64();
    const unsigned long long length = dataIn->readUInt64();
    unsigned long long effective = length;

    int error = 0;
    bool positioned = false;
    try {
        CHostCall inProgress(hostCallInProgress, L"seek of the output stream");
        if (!hostOutStream) {
            logOpError(L"write", L"disk is mounted as read-only");
            error = ERROR_WRITE_PROTECT_CODE;
        } else {
            effective = std::min(length, availableFrom(hostOutStream->getSize(), offset));
            if (effective > 0) hostOutStream->seek(static_cast<long long>(offset));
            positioned = true;
        }
    } catch (const std::exception& caught) {
        logOpError(L"write.seek", caught);
        error = getOpErrorCode(caught);
    }

    // The driver's data is always consumed whole, so that the answer follows its last byte.
    unsigned long long consumed = 0;
    if (positioned) {
        for (unsigned long long position = 0; position < effective;) {
            const int chunk = static_cast<int>(std::min<unsigned long long>(effective - position, buffer->getSize()));
            dataIn->read(buffer->get(), chunk);
            consumed += static_cast<unsigned long long>(chunk);
            try {
                CHostCall inProgress(hostCallInProgress, L"write of the output stream");
                hostOutStream->write(buffer->get(), chunk, false);
            } catch (const std::exception& caught) {
                logOpError(L"write", caught);
                error = getOpErrorCode(caught);
                break;
            }
            position += static_cast<unsigned long long>(chunk);
        }
    }
    while (consumed < length) {
        const int chunk = static_cast<int>(std::min<unsigned long long>(length - consumed, buffer->getSize()));
        dataIn->read(buffer->get(), chunk);
        consumed += static_cast<unsigned long long>(chunk);
    }

    dataOut->writeUInt64(toWire(error));
    dataOut->writeUInt64(error == 0 ? effective : 0);
}

void CVirtualDiskController::CCallbackHandler::handleConnectRequest() {
    dataIn->readUInt64();  // flags, of no use to a server that refuses
    // The length is a 32-bit count: with a larger one, the rest of its data could only be read
    // as requests. The bytes go through the work buffer, so a length from the pipe never decides
    // an allocation.
    unsigned long long remaining = dataIn->readUInt64();
    if (remaining > maxConnectLength)
        throw vesk::CError(vesk::CStringFormat(L"Connect request length does not fit 32 bits: %I64u") << remaining);
    while (remaining > 0) {
        const int chunk = static_cast<int>(std::min<unsigned long long>(remaining, buffer->getSize()));
        dataIn->read(buffer->get(), chunk);
        remaining -= static_cast<unsigned long long>(chunk);
    }
    dataOut->writeUInt64(1);
    dataOut->writeUInt64(0);
}

void CVirtualDiskController::CCallbackHandler::handleUnmapRequest() {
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
            CHostCall inProgress(hostCallInProgress, L"getSize of the output stream");
            if (discardable) size = hostOutStream->getSize();
        } catch (const std::exception& caught) {
            logOpError(L"unmap", caught);
            error = getOpErrorCode(caught);
            discardable = nullptr;
        }
    }

    // The list goes through the work buffer in whole ranges, and is always consumed whole, so
    // that the answer follows its last byte.
    const unsigned long long chunkLimit = buffer->getSize() / unmapRangeSize * unmapRangeSize;
    for (unsigned long long consumed = 0; consumed < length;) {
        const int chunk = static_cast<int>(std::min(length - consumed, chunkLimit));
        dataIn->read(buffer->get(), chunk);
        consumed += static_cast<unsigned long long>(chunk);
        // A discard that outlasted tear-down's bound is the last: the unmount has returned, and
        // the host may have let go of what its stream works on.
        for (int at = 0; discardable && checkContinue() && at < chunk; at += static_cast<int>(unmapRangeSize)) {
            // Taken as unsigned, a negative offset lies beyond any stream's end, as for reads.
            const unsigned long long offset = vesk::CDataInStream::decodeUInt64(buffer->get() + at);
            const unsigned long long wanted = vesk::CDataInStream::decodeUInt64(buffer->get() + at + 8);
            const unsigned long long clipped = std::min(wanted, availableFrom(size, offset));
            if (clipped == 0) continue;
            try {
                CHostCall inProgress(hostCallInProgress, L"discard of the output stream");
                discardable->discard(static_cast<long long>(offset), static_cast<long long>(clipped));
            } catch (const std::exception& caught) {
                logOpError(L"unmap", caught);
                error = getOpErrorCode(caught);
                discardable = nullptr;
            }
        }
    }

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

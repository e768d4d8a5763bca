#pragma once

#include "DiskCounters.h"
#include "VirtualDiskController.h"

#include <vesk/Buffer.h>
#include <vesk/DataStream.h>
#include <vesk/Error.h>
#include <vesk/IPCServer.h>
#include <vesk/Mutex.h>
#include <vesk/Thread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

namespace klv {

// The server end of the proxy pipe: takes the driver's one connection and answers its requests
// (information, read, write, connect, unmap) from the host's streams on a worker thread, the
// disk's only thread. Between requests the worker sleeps in the pipe's wait, which only the
// next request or the stop's close of the pipe ends.
class KALVIMO_API CVirtualDiskController::CCallbackHandler : public vesk::CThread,
                                                              public virtual vesk::CIPCServer::IConnectHandler {
public:
    using TAccept = std::function<vesk::P<vesk::CIPCServer::IConnection>()>;

    // layer: what the streams stand for when the disk was mounted from a layer of the library's,
    // which tear-down interrupts when a host call outlasts its bound; null for a host's own
    // streams, which only the host can end.
    CCallbackHandler(vesk::IInStream* inStream, vesk::IOutStream* outStream,
                     const vesk::P<IDiskLayer>& layer = nullptr);
    ~CCallbackHandler() override;

    // Serves the connection on a worker started here; any connection after the first is closed.
    void onConnect(vesk::CIPCServer::IConnection* connection) override;
    // Starts the worker, which takes its connection from accept (null: none will come) on its
    // own thread, so that no thread but the one that serves the driver waits for it.
    void serve(TAccept accept);

    // The host stream call that the worker is inside right now ("" between calls): what a
    // tear-down that cannot wait any longer names in its warning.
    vesk::String getHostCallInProgress() const;

    // Unmounting: from holdRequests() on, the worker takes no new request off the pipe (those
    // still queued are the driver's to fail at the removal); waitUntilIdle waits for the request
    // in hand, at most timeoutMs on a monotonic clock, and is true once none is in hand (or the
    // one in hand waits on the pipe, not on the host, which only the removal can end, and has
    // handed the host none of its bytes yet). With a layer, a request still in hand
    // interruptLeadMs before the end of timeoutMs has the layer interrupted, so that it ends
    // with 21 and is answered while there is still time to remove the disk and end the worker.
    // Whenever it returns false, the host call in hand is the host's last: no other follows it.
    // resumeRequests() serves the pipe again after an unmount that was refused.
    void holdRequests();
    bool waitUntilIdle(int timeoutMs);
    void resumeRequests();

    // Once the pipe is closed: waits at most timeoutMs for the worker to end, true once it has.
    // With a layer, a host call still in progress finishMarginMs before the end of timeoutMs
    // (the final flush past its own time-out) has the layer interrupted, and no other host call
    // may begin from then on.
    bool waitUntilEnded(int timeoutMs);

    // Lets go of the host's streams and layer once the worker has ended, so that a stream the
    // controller owns is released at unmount and not whenever the last reference to this object
    // goes. The worker itself lets go of them when it ends, right after its last host call.
    void releaseHostStreams();
    // The time by which tear-down needs the worker to have ended: the flush that the worker
    // makes when it ends gets what is left of it, less finishMarginMs for the worker to return.
    void finishBy(std::chrono::steady_clock::time_point deadline);
    // A tear-down that stops waiting for the worker: from here on no host call may begin, not
    // even that flush.
    void abandon();

    // True, with the error, when the host's input stream failed to give the disk's size at the
    // driver's information request; the driver sees only a pipe that closed.
    bool getInfoFailure(vesk::CError& failure) const;
    // True, with the error, when the flush that the worker makes as it ends failed: the output
    // stream's own failure ("sys", with the Win32 number the worker answers such a failure
    // with), or 21 (ERROR_NOT_READY) when tear-down's bound passed before it could begin or
    // finish (the worker abandoned in it, or in a request before it). Func "flush of the output
    // stream". Only an output stream that is vesk::IFlushable is flushed.
    bool getFlushFailure(vesk::CError& failure) const;

    // The disk's figures: its requests as this server answered them, and what the layer (while
    // the server holds one) reports of itself. From any thread, at any time.
    CDiskCountersSnapshot getCounters() const;

    static constexpr int interruptLeadMs = 1000;
    // What the final flush leaves of tear-down's bound for the worker to return and end.
    static constexpr int finishMarginMs = 200;

    // The work buffer grows to what each request needs, up to the largest the protocol allows
    // (a read of 1 GiB), and goes again when no request came for this long.
    static constexpr int bufferReleaseAfterMs = 2000;

protected:
    void runImpl() override;
    void onStop() override;

private:
    class CHostCall;

    bool ensureConnected();
    // False once the pipe has been closed (the stop) before another request came.
    bool waitForRequest();
    // False when tear-down has begun or the request may not be taken now.
    bool takeRequest();
    void finishRequest();
    void serveRequests();
    void flushHostStream();
    // With stateMutex held: the final flush's failure, null for one that tear-down's bound cut
    // short, unless an outcome is recorded already.
    void recordFlushFailure(std::unique_ptr<vesk::CError> failure);
    // Once per handler, without stateMutex held; what names what it ends in the log.
    void interruptLayer(const wchar_t* what);

    // taken: when the request came off the pipe, for its time.
    bool handleInfoRequest();
    void handleReadRequest(std::chrono::steady_clock::time_point taken);
    void handleWriteRequest(std::chrono::steady_clock::time_point taken);
    void handleConnectRequest();
    void handleUnmapRequest(std::chrono::steady_clock::time_point taken);
    // A read, write or unmap request's figures: the bytes it moved (none when it failed) and its
    // answer's error.
    void count(EDiskRequest kind, std::chrono::steady_clock::time_point taken, unsigned long long bytes, int error);

    unsigned char* ensureWorkBuffer(unsigned long long length);
    size_t getWorkBufferSize() const;
    // Reads and drops length bytes of the pipe through the work buffer.
    void consume(unsigned long long length);

    // committing: the call hands the driver's bytes to the host, after which the request in
    // hand is the host's to finish, however long its data takes to come off the pipe.
    bool enterHostCall(const wchar_t* call, bool committing);
    void leaveHostCall();
    // The error number of the failure being handled (inside a catch), logged within the cap.
    int onHostCallFailure(const wchar_t* operation);

    void logOpError(const vesk::String& operation, const vesk::String& detail);
    void logOpError(const vesk::String& operation, const std::exception& error);
    int getOpErrorCode(const std::exception& error);

    vesk::P<vesk::CIPCServer::IConnection> connection;
    vesk::P<vesk::CDataInStream> dataIn;
    vesk::P<vesk::CDataOutStream> dataOut;
    vesk::P<vesk::TBuffer<unsigned char>> buffer;
    vesk::P<vesk::IInStream> hostInStream;
    vesk::P<vesk::IOutStream> hostOutStream;
    vesk::P<IDiskLayer> hostLayer;  // under stateMutex: the unmounting thread interrupts it
    const bool hostFlushable;
    vesk::CMutex mutex;  // onConnect and serve
    TAccept accept;
    long long opErrorCount;
    std::atomic<const wchar_t*> hostCallInProgress;

    // The worker's state as unmounting sees it.
    mutable std::mutex stateMutex;
    std::condition_variable stateChanged;
    bool stopping;
    bool holding;
    bool inHand;
    bool inHandCommitted;  // the request in hand has handed bytes to the host
    bool cutOff;  // no host call may begin any more
    bool boundPassed;  // not even the final flush: tear-down's bound has passed
    bool flushSettled;  // the final flush's outcome is known, or there is none to make
    bool layerInterrupted;
    std::chrono::steady_clock::time_point finishDeadline;
    std::unique_ptr<vesk::CError> infoFailure;
    std::unique_ptr<vesk::CError> flushFailure;

    CDiskCounters counters;
};

}  // namespace klv

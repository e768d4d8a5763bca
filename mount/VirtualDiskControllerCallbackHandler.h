#pragma once

#include "VirtualDiskController.h"

#include <vesk/Buffer.h>
#include <vesk/DataStream.h>
#include <vesk/IPCServer.h>
#include <vesk/Mutex.h>
#include <vesk/Signal.h>
#include <vesk/Thread.h>

#include <atomic>
#include <exception>

namespace klv {

// The server end of the proxy pipe: accepts the driver's one connection and answers its
// requests (information, read, write, connect, unmap) from the host's streams on a worker
// thread.
class KALVIMO_API CVirtualDiskController::CCallbackHandler : public vesk::CThread,
                                                              public virtual vesk::CIPCServer::IConnectHandler {
public:
    CCallbackHandler(vesk::IInStream* inStream, vesk::IOutStream* outStream);
    ~CCallbackHandler() override;

    void onConnect(vesk::CIPCServer::IConnection* connection) override;

    // The host stream call that the worker is inside right now ("" between calls): what a
    // tear-down that cannot wait any longer names in its warning.
    vesk::String getHostCallInProgress() const;
    // True once no request is in hand (or the worker has ended, or the one in hand has waited
    // on the pipe for a while instead of on the host's streams), false on time-out.
    bool waitUntilIdle(int timeoutMs);
    // Lets go of the host's streams once the worker has ended, so that a stream the controller
    // owns is released at unmount and not whenever the last reference to this object goes.
    void releaseHostStreams();
    // The proxy protocol carries no flush: an output stream that is vesk::IFlushable is flushed
    // once the worker has ended, after the disk's last write. A failure is logged.
    void flushHostStream(int timeoutMs);

protected:
    void runImpl() override;
    void onStop() override;

private:
    void serveRequests(int timeoutMs);

    void handleInfoRequest();
    void handleReadRequest();
    void handleWriteRequest();
    void handleConnectRequest();
    void handleUnmapRequest();

    void logOpError(const vesk::String& operation, const vesk::String& detail);
    void logOpError(const vesk::String& operation, const std::exception& error);
    int getOpErrorCode(const std::exception& error);

    vesk::P<vesk::CIPCServer::IConnection> connection;
    vesk::P<vesk::CDataInStream> dataIn;
    vesk::P<vesk::CDataOutStream> dataOut;
    vesk::P<vesk::TBuffer<unsigned char>> buffer;
    vesk::P<vesk::IInStream> hostInStream;
    vesk::P<vesk::IOutStream> hostOutStream;
    vesk::P<vesk::CSignal> connectedSignal;
    vesk::CMutex mutex;
    long long opErrorCount;
    std::atomic<const wchar_t*> hostCallInProgress;
    std::atomic<bool> requestInHand;
};

}  // namespace klv

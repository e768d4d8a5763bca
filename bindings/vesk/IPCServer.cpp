#include "IPCServer.h"

#include "Error.h"
#include "Log.h"
#include "PipeConnection.h"
#include "Thread.h"
#include "WindowsFileHandle.h"

#include <windows.h>
#include <sddl.h>

#include <mutex>
#include <vector>

namespace vesk {

namespace {

struct CLocalFree {
    void operator()(void* memory) const { LocalFree(memory); }
};
using TLocalMemory = std::unique_ptr<void, CLocalFree>;

// The system's advice for the size of each direction's buffer.
const DWORD pipeBufferSize = 64 * 1024;

[[noreturn]] void throwCreateError(const wchar_t* func) {
    throwSysError(getLastSysError(), CProps().add(L"func", func).add(L"action", L"CIPCServer create"));
}

CWindowsFileHandle createEvent() {
    CWindowsFileHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event.isOpen()) throwCreateError(L"CreateEventW");
    return event;
}

// Protected, so that nothing is inherited: only LocalSystem and the user this process runs as
// may open the pipe, and no other local user can take the one connection that is served.
String getDefaultSddl() {
    HANDLE rawToken = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &rawToken)) throwCreateError(L"OpenProcessToken");
    CWindowsFileHandle token(rawToken);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size > 0 ? size : 1);
    if (!GetTokenInformation(token.get(), TokenUser, user.data(), size, &size))
        throwCreateError(L"GetTokenInformation");
    wchar_t* sidText = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sidText))
        throwCreateError(L"ConvertSidToStringSidW");
    TLocalMemory ownedSidText(sidText);
    return String(L"D:P(A;;GA;;;SY)(A;;GA;;;") + String(sidText) + L")";
}

}  // namespace

class CIPCServer::CImpl {
public:
    CImpl(const CIPCAddress& address, IConnectHandler* handler, bool acceptRemoteClients,
          const CIPCAccessControl* accessControl);
    ~CImpl();

    void close() noexcept;

private:
    class CAcceptThread;

    std::mutex mutex;
    P<CAcceptThread> acceptThread;
};

// Keeps one listening instance at all times and hands each connected one to the handler. It
// holds a reference to itself while it runs, so a close from inside the handler (on this very
// thread) is safe: the thread ends once the handler has returned.
class CIPCServer::CImpl::CAcceptThread : public CThread {
public:
    CAcceptThread(const CIPCAddress& address, IConnectHandler* handler, bool acceptRemoteClients,
                  const CIPCAccessControl* accessControl);

protected:
    void runImpl() override;
    void onStop() override;

private:
    CWindowsFileHandle createInstance(bool first);
    // True once a client is connected to the listening instance; false when asked to stop.
    bool waitForClient();
    void handOver(CWindowsFileHandle connected);

    String pipePath;
    IConnectHandler* handler;
    DWORD pipeMode;
    TLocalMemory securityDescriptor;
    CWindowsFileHandle stopEvent;
    CWindowsFileHandle connectEvent;
    CWindowsFileHandle listening;
};

CIPCServer::CImpl::CAcceptThread::CAcceptThread(const CIPCAddress& address, IConnectHandler* handler,
                                                bool acceptRemoteClients, const CIPCAccessControl* accessControl)
    : CThread(nullptr, true, smallStackReservation), pipePath(L"\\\\.\\pipe\\" + address.getWindowsPipeName()), handler(handler),
      pipeMode(PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
               (acceptRemoteClients ? 0 : PIPE_REJECT_REMOTE_CLIENTS)),
      stopEvent(createEvent()), connectEvent(createEvent()) {
    String sddl = accessControl ? accessControl->getSddl() : getDefaultSddl();
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.toWChar(), SDDL_REVISION_1, &descriptor, nullptr))
        throwSysError(getLastSysError(), CProps()
                                             .add(L"func", L"ConvertStringSecurityDescriptorToSecurityDescriptorW")
                                             .add(L"action", L"CIPCServer create")
                                             .add(L"sddl", sddl));
    securityDescriptor.reset(descriptor);
    listening = createInstance(true);
}

CWindowsFileHandle CIPCServer::CImpl::CAcceptThread::createInstance(bool first) {
    SECURITY_ATTRIBUTES attributes = {sizeof(attributes), securityDescriptor.get(), FALSE};
    DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    CWindowsFileHandle instance(CreateNamedPipeW(pipePath.toWChar(), openMode, pipeMode, PIPE_UNLIMITED_INSTANCES,
                                                 pipeBufferSize, pipeBufferSize, 0, &attributes));
    const wchar_t* action = first ? L"CIPCServer create" : L"CIPCServer accept";
    if (!instance.isOpen())
        throwSysError(getLastSysError(),
                      CProps().add(L"func", L"CreateNamedPipeW").add(L"action", action).add(L"pipe", pipePath));
    if (first) {
        // Wine ignores FILE_FLAG_FIRST_PIPE_INSTANCE and adds an instance to a pipe that another
        // server already serves; its instance count tells. Windows fails such a call with
        // ERROR_ACCESS_DENIED, and so does this.
        DWORD instances = 0;
        if (GetNamedPipeHandleStateW(instance.get(), nullptr, &instances, nullptr, nullptr, nullptr, 0) &&
            instances > 1)
            throwSysError(ERROR_ACCESS_DENIED,
                          CProps().add(L"func", L"CreateNamedPipeW").add(L"action", action).add(L"pipe", pipePath));
    }
    return instance;
}

void CIPCServer::CImpl::CAcceptThread::runImpl() {
    while (checkContinue()) {
        try {
            if (!listening.isOpen()) listening = createInstance(false);
            if (!waitForClient()) break;
            CWindowsFileHandle connected = std::move(listening);
            // The next instance comes first, so that a client arriving while the handler runs
            // finds one.
            try {
                listening = createInstance(false);
            } catch (const CError& error) {
                logError(error, L"Error creating the next IPC pipe instance. Retrying.", pipePath);
            }
            handOver(std::move(connected));
        } catch (const std::exception& error) {
            logError(error, L"Error accepting IPC clients. Retrying.", pipePath);
            // A fresh instance next time: the failed one may be left in any state.
            listening.close();
            WaitForSingleObject(stopEvent.get(), 1000);
        }
    }
    listening.close();
}

void CIPCServer::CImpl::CAcceptThread::onStop() { SetEvent(stopEvent.get()); }

bool CIPCServer::CImpl::CAcceptThread::waitForClient() {
    for (;;) {
        OVERLAPPED overlapped = {};
        overlapped.hEvent = connectEvent.get();
        DWORD error = ConnectNamedPipe(listening.get(), &overlapped) ? ERROR_PIPE_CONNECTED : GetLastError();
        if (error == ERROR_PIPE_CONNECTED) return true;
        if (error == ERROR_IO_PENDING) {
            HANDLE events[2] = {stopEvent.get(), connectEvent.get()};
            DWORD waited = WaitForMultipleObjects(2, events, FALSE, INFINITE);
            DWORD waitError = waited == WAIT_FAILED ? GetLastError() : ERROR_SUCCESS;
            // The pending connect refers to this frame's OVERLAPPED: it must end before the
            // frame does.
            if (waited != WAIT_OBJECT_0 + 1) CancelIoEx(listening.get(), &overlapped);
            DWORD bytes = 0;
            bool connected = GetOverlappedResult(listening.get(), &overlapped, &bytes, TRUE) != FALSE;
            error = connected ? ERROR_SUCCESS : GetLastError();
            if (waited == WAIT_OBJECT_0) return false;
            if (waited != WAIT_OBJECT_0 + 1)
                throwSysError(waitError, CProps()
                                             .add(L"func", L"WaitForMultipleObjects")
                                             .add(L"action", L"CIPCServer accept"));
            if (connected) return true;
        }
        if (error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE) {
            // A client that connected and left before it was accepted: make the instance
            // listen again.
            DisconnectNamedPipe(listening.get());
            if (!checkContinue()) return false;
            continue;
        }
        throwSysError(error, CProps().add(L"func", L"ConnectNamedPipe").add(L"action", L"CIPCServer accept"));
    }
}

void CIPCServer::CImpl::CAcceptThread::handOver(CWindowsFileHandle connected) {
    // The one reference held here is released after the call: a connection that the handler
    // did not keep is closed.
    P<CPipeConnection> connection;
    try {
        connection = new CPipeConnection(std::move(connected));
    } catch (const std::exception& error) {
        logError(error, L"Error accepting an IPC client. Dropping it.", pipePath);
        return;
    }
    if (!handler || !checkContinue()) return;
    try {
        handler->onConnect(connection.get());
    } catch (const std::exception& error) {
        logError(error, L"Error in IPC connect handler. Ignoring.", L"");
    } catch (...) {
        logError(L"Error in IPC connect handler. Ignoring.");
    }
}

CIPCServer::CImpl::CImpl(const CIPCAddress& address, IConnectHandler* handler, bool acceptRemoteClients,
                         const CIPCAccessControl* accessControl)
    : acceptThread(new CAcceptThread(address, handler, acceptRemoteClients, accessControl)) {
    acceptThread->start();
}

CIPCServer::CImpl::~CImpl() { close(); }

void CIPCServer::CImpl::close() noexcept {
    P<CAcceptThread> thread;
    {
        std::lock_guard<std::mutex> lock(mutex);
        thread.swap(acceptThread);
    }
    if (!thread) return;
    try {
        // On the accept thread itself (a handler that closes its server) this does not wait;
        // the thread ends when the handler returns.
        thread->stop(true);
    } catch (const std::exception& error) {
        logError(error, L"Error stopping the IPC server. Ignoring.", L"");
    }
}

CIPCServer::CIPCServer(const CIPCAddress& address, IConnectHandler* handler, bool acceptRemoteClients,
                       const CIPCAccessControl* accessControl)
    : impl(new CImpl(address, handler, acceptRemoteClients, accessControl)) {}

CIPCServer::~CIPCServer() {
    try {
        close();
        impl.reset();
    } catch (const std::exception& error) {
        onExceptionInDestructorIgnored(L"vesk::CIPCServer", error, true);
    }
}

void CIPCServer::close() {
    if (impl) impl->close();
}

}  // namespace vesk

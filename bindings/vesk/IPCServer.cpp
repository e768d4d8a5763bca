#include "IPCServer.h"

#include "Error.h"
#include "Log.h"
#include "PipeConnection.h"
#include "WindowsFileHandle.h"

#include <windows.h>
#include <sddl.h>

#include <atomic>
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
    CImpl(const CIPCAddress& address, bool acceptRemoteClients, const CIPCAccessControl* accessControl, int maxClients);

    P<IConnection> waitForClient(int timeoutMs);
    void close() noexcept;

private:
    CWindowsFileHandle createInstance(bool first);
    // True once a client is connected to the listening instance; false on time-out or close.
    bool waitForConnect(DWORD timeoutMs);

    String pipePath;
    DWORD pipeMode;
    DWORD maxInstances;
    TLocalMemory securityDescriptor;
    // Set by close(); every wait includes it.
    CWindowsFileHandle closeEvent;
    CWindowsFileHandle connectEvent;
    std::atomic<bool> closed;
    // One waiter at a time owns the listening instance.
    std::mutex acceptMutex;
    CWindowsFileHandle listening;
};

CIPCServer::CImpl::CImpl(const CIPCAddress& address, bool acceptRemoteClients, const CIPCAccessControl* accessControl,
                         int maxClients)
    : pipePath(L"\\\\.\\pipe\\" + address.getWindowsPipeName()),
      pipeMode(PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | (acceptRemoteClients ? 0 : PIPE_REJECT_REMOTE_CLIENTS)),
      maxInstances(maxClients > 0 && maxClients < PIPE_UNLIMITED_INSTANCES ? static_cast<DWORD>(maxClients)
                                                                            : PIPE_UNLIMITED_INSTANCES),
      closeEvent(createEvent()), connectEvent(createEvent()), closed(false) {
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

CWindowsFileHandle CIPCServer::CImpl::createInstance(bool first) {
    SECURITY_ATTRIBUTES attributes = {sizeof(attributes), securityDescriptor.get(), FALSE};
    DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    CWindowsFileHandle instance(CreateNamedPipeW(pipePath.toWChar(), openMode, pipeMode, maxInstances, pipeBufferSize,
                                                 pipeBufferSize, 0, &attributes));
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

P<CIPCServer::IConnection> CIPCServer::CImpl::waitForClient(int timeoutMs) {
    std::lock_guard<std::mutex> lock(acceptMutex);
    if (closed.load()) return nullptr;
    if (!listening.isOpen()) listening = createInstance(false);
    if (!waitForConnect(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs))) return nullptr;
    P<IConnection> connection = new CPipeConnection(std::move(listening));
    // The next instance comes at once, so that a client arriving before the next call finds
    // one; a failure here is the next call's to report.
    if (maxInstances != 1) {
        try {
            listening = createInstance(false);
        } catch (const CError&) {
        }
    }
    return connection;
}

bool CIPCServer::CImpl::waitForConnect(DWORD timeoutMs) {
    for (;;) {
        OVERLAPPED overlapped = {};
        overlapped.hEvent = connectEvent.get();
        DWORD error = ConnectNamedPipe(listening.get(), &overlapped) ? ERROR_PIPE_CONNECTED : GetLastError();
        if (error == ERROR_PIPE_CONNECTED) return true;
        if (error == ERROR_IO_PENDING) {
            HANDLE events[2] = {closeEvent.get(), connectEvent.get()};
            DWORD waited = WaitForMultipleObjects(2, events, FALSE, timeoutMs);
            DWORD waitError = waited == WAIT_FAILED ? GetLastError() : ERROR_SUCCESS;
            // The pending connect refers to this frame's OVERLAPPED: it must end before the
            // frame does.
            if (waited != WAIT_OBJECT_0 + 1) CancelIoEx(listening.get(), &overlapped);
            DWORD bytes = 0;
            bool connected = GetOverlappedResult(listening.get(), &overlapped, &bytes, TRUE) != FALSE;
            error = connected ? ERROR_SUCCESS : GetLastError();
            if (waited == WAIT_FAILED)
                throwSysError(waitError, CProps()
                                             .add(L"func", L"WaitForMultipleObjects")
                                             .add(L"action", L"CIPCServer accept"));
            // A client that came just as the wait ended is kept for the next call: the
            // instance stays connected.
            if (connected && waited != WAIT_OBJECT_0) return true;
            if (waited != WAIT_OBJECT_0 + 1) {
                if (connected) DisconnectNamedPipe(listening.get());
                return false;
            }
        }
        if (error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE) {
            // A client that connected and left before it was accepted: make the instance
            // listen again.
            DisconnectNamedPipe(listening.get());
            if (closed.load()) return false;
            continue;
        }
        throwSysError(error, CProps().add(L"func", L"ConnectNamedPipe").add(L"action", L"CIPCServer accept"));
    }
}

void CIPCServer::CImpl::close() noexcept {
    if (closed.exchange(true)) return;
    SetEvent(closeEvent.get());
    // The listening instance goes with its waiter: closing it under a pending connect would
    // leave the wait to the system's cancellation.
    std::lock_guard<std::mutex> lock(acceptMutex);
    listening.close();
}

CIPCServer::CIPCServer(const CIPCAddress& address, bool acceptRemoteClients, const CIPCAccessControl* accessControl,
                       int maxClients)
    : impl(new CImpl(address, acceptRemoteClients, accessControl, maxClients)) {}

CIPCServer::~CIPCServer() {
    try {
        close();
        impl.reset();
    } catch (const std::exception& error) {
        onExceptionInDestructorIgnored(L"vesk::CIPCServer", error, true);
    }
}

P<CIPCServer::IConnection> CIPCServer::waitForClient(int timeoutMs) { return impl->waitForClient(timeoutMs); }

void CIPCServer::close() {
    if (impl) impl->close();
}

}  // namespace vesk

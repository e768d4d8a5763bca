#include <winsock2.h>
#include <ws2tcpip.h>

#include "SocketNbdServer.h"

#include <vesk/Error.h>
#include <vesk/WindowsFileHandle.h>

#include <algorithm>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace {

using CClock = std::chrono::steady_clock;

[[noreturn]] void fail(const wchar_t* func, long long error) {
    vesk::throwSysError(error, vesk::CProps().add(L"func", func).add(L"action", L"CSocketNbdServer"));
}

class CSocketHandle {
public:
    explicit CSocketHandle(SOCKET handle) : handle(handle) {}
    ~CSocketHandle() { close(); }
    CSocketHandle(const CSocketHandle&) = delete;
    CSocketHandle& operator=(const CSocketHandle&) = delete;

    SOCKET get() const { return handle; }
    void close() noexcept {
        if (handle != INVALID_SOCKET) closesocket(handle);
        handle = INVALID_SOCKET;
    }

private:
    SOCKET handle;
};

// A manual-reset event.
vesk::CWindowsFileHandle newEvent() {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!event) fail(L"CreateEventW", vesk::getLastSysError());
    return vesk::CWindowsFileHandle(event);
}

class CWinsock {
public:
    CWinsock() {
        WSADATA data;
        const int started = WSAStartup(MAKEWORD(2, 2), &data);
        if (started != 0) fail(L"WSAStartup", started);
    }
    ~CWinsock() { WSACleanup(); }
    CWinsock(const CWinsock&) = delete;
    CWinsock& operator=(const CWinsock&) = delete;
};

}  // namespace

// One connection on a thread of its own: it takes what the client sends as it comes, and sends
// what the session has to say as soon as the socket takes it, or one byte at a time at the
// script's trickle. Waits on the socket's events, the server's stop and its own wake-up (another
// connection's vanish), never on a timer unless it trickles.
class CSocketNbdServer::CConnection {
public:
    CConnection(CSocketNbdServer& server, SOCKET accepted, HANDLE stopEvent)
        : session(server), socket(accepted), socketEvent(newEvent()), wakeEvent(newEvent()), stopEvent(stopEvent) {
        if (WSAEventSelect(socket.get(), socketEvent.get(), FD_READ | FD_WRITE | FD_CLOSE) != 0)
            fail(L"WSAEventSelect", WSAGetLastError());
    }
    CConnection(const CConnection&) = delete;
    CConnection& operator=(const CConnection&) = delete;

    void start(std::function<void()> onCut) { thread = std::thread([this, onCut] { run(onCut); }); }
    void join() {
        if (thread.joinable()) thread.join();
    }
    // Makes the connection look at its session again.
    void wake() { SetEvent(wakeEvent.get()); }

private:
    void run(const std::function<void()>& onCut) {
        try {
            serve(onCut);
        } catch (const std::exception&) {
            // A connection that fails ends; the client sees it closed.
        }
        socket.close();
    }

    void serve(const std::function<void()>& onCut) {
        const HANDLE events[] = {stopEvent, wakeEvent.get(), socketEvent.get()};
        bool writable = true;
        CClock::time_point nextByteAt = CClock::now();
        for (;;) {
            if (session.isCut()) return;
            DWORD waitMs = INFINITE;
            if (writable && session.getOutputLength() > 0) {
                const CClock::time_point now = CClock::now();
                const int trickleMs = session.getTrickleMs();
                if (trickleMs == 0 || now >= nextByteAt) {
                    if (!sendSome(trickleMs == 0 ? session.getOutputLength() : 1, writable)) return;
                    nextByteAt = CClock::now() + std::chrono::milliseconds(trickleMs);
                    continue;
                }
                waitMs = static_cast<DWORD>(std::chrono::ceil<std::chrono::milliseconds>(nextByteAt - now).count());
            }
            if (session.isEnded() && session.getOutputLength() == 0) return;
            const DWORD woken = WaitForMultipleObjects(3, events, FALSE, waitMs);
            if (woken == WAIT_OBJECT_0) return;
            if (woken == WAIT_OBJECT_0 + 1) {
                ResetEvent(wakeEvent.get());
                continue;
            }
            if (woken == WAIT_FAILED) fail(L"WaitForMultipleObjects", vesk::getLastSysError());
            if (woken != WAIT_OBJECT_0 + 2) continue;
            WSANETWORKEVENTS happened;
            if (WSAEnumNetworkEvents(socket.get(), socketEvent.get(), &happened) != 0)
                fail(L"WSAEnumNetworkEvents", WSAGetLastError());
            if (happened.lNetworkEvents & FD_WRITE) writable = true;
            if (happened.lNetworkEvents & (FD_READ | FD_CLOSE)) {
                // A hung server keeps even a connection that its client has left.
                if (!receiveAll() && !session.isSilent()) return;
                if (session.isCut()) {
                    onCut();
                    return;
                }
            }
        }
    }

    // False once the client has gone.
    bool sendSome(size_t length, bool& writable) {
        const int sent = ::send(socket.get(), reinterpret_cast<const char*>(session.getOutput()),
                                static_cast<int>(std::min<size_t>(length, 1 << 20)), 0);
        if (sent == SOCKET_ERROR) {
            if (WSAGetLastError() != WSAEWOULDBLOCK) return false;
            writable = false;
            return true;
        }
        session.consume(static_cast<size_t>(sent));
        return true;
    }

    // Takes everything the client has sent; false once it has closed its side.
    bool receiveAll() {
        char chunk[64 * 1024];
        for (;;) {
            const int received = recv(socket.get(), chunk, sizeof chunk, 0);
            if (received == 0) return false;
            if (received == SOCKET_ERROR) return WSAGetLastError() == WSAEWOULDBLOCK;
            session.take(chunk, static_cast<size_t>(received));
        }
    }

    CSession session;
    CSocketHandle socket;
    vesk::CWindowsFileHandle socketEvent;
    vesk::CWindowsFileHandle wakeEvent;
    const HANDLE stopEvent;
    std::thread thread;
};

// The listening socket and its thread, which takes each connection and starts its own.
class CSocketNbdServer::CListener {
public:
    explicit CListener(CSocketNbdServer& server)
        : server(server), winsock(), socket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)), acceptEvent(newEvent()),
          stopEvent(newEvent()) {
        if (socket.get() == INVALID_SOCKET) fail(L"socket", WSAGetLastError());
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof address;
        if (bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail(L"bind", WSAGetLastError());
        if (listen(socket.get(), SOMAXCONN) != 0) fail(L"listen", WSAGetLastError());
        if (getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            fail(L"getsockname", WSAGetLastError());
        port = ntohs(address.sin_port);
        if (WSAEventSelect(socket.get(), acceptEvent.get(), FD_ACCEPT) != 0) fail(L"WSAEventSelect", WSAGetLastError());
        thread = std::thread([this] { run(); });
    }

    ~CListener() {
        SetEvent(stopEvent.get());
        thread.join();
        // No connection is added any more.
        for (auto& connection : connections) connection->join();
    }
    CListener(const CListener&) = delete;
    CListener& operator=(const CListener&) = delete;

    unsigned short getPort() const { return port; }

private:
    void run() {
        const HANDLE events[] = {stopEvent.get(), acceptEvent.get()};
        for (;;) {
            const DWORD woken = WaitForMultipleObjects(2, events, FALSE, INFINITE);
            if (woken != WAIT_OBJECT_0 + 1) return;
            WSANETWORKEVENTS happened;
            if (WSAEnumNetworkEvents(socket.get(), acceptEvent.get(), &happened) != 0) return;
            for (;;) {
                const SOCKET accepted = accept(socket.get(), nullptr, nullptr);
                if (accepted == INVALID_SOCKET) break;
                if (server.isRefusingConnections()) {
                    closesocket(accepted);
                    continue;
                }
                try {
                    auto connection = std::make_unique<CConnection>(server, accepted, stopEvent.get());
                    std::lock_guard<std::mutex> lock(mutex);
                    connections.push_back(std::move(connection));
                    connections.back()->start([this] { wakeAll(); });
                } catch (const std::exception&) {
                    // The connection is closed with its object; the client sees it go.
                }
            }
        }
    }

    // A connection was cut: the others look at their sessions, which a vanish cuts too.
    void wakeAll() {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& connection : connections) connection->wake();
    }

    CSocketNbdServer& server;
    // First in, last out: Winsock outlives every socket of the server.
    CWinsock winsock;
    CSocketHandle socket;
    vesk::CWindowsFileHandle acceptEvent;
    vesk::CWindowsFileHandle stopEvent;
    unsigned short port = 0;
    std::mutex mutex;
    std::list<std::unique_ptr<CConnection>> connections;
    std::thread thread;
};

CSocketNbdServer::CSocketNbdServer(uint64_t size, CScript script) : CFakeNbdServer(size, std::move(script)) {
    listener = std::make_unique<CListener>(*this);
    port = listener->getPort();
}

CSocketNbdServer::~CSocketNbdServer() { listener.reset(); }

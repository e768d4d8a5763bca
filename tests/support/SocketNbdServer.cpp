#include <winsock2.h>
#include <ws2tcpip.h>

#include "SocketNbdServer.h"

#include <vesk/Error.h>
#include <vesk/WindowsFileHandle.h>

#include <algorithm>
#include <atomic>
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
    ~CSocketHandle() {
        if (handle != INVALID_SOCKET) closesocket(handle);
    }
    CSocketHandle(const CSocketHandle&) = delete;
    CSocketHandle& operator=(const CSocketHandle&) = delete;

    SOCKET get() const { return handle; }

private:
    SOCKET handle;
};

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

// One connection on a thread of its own, with blocking calls: it takes what the client sends,
// and sends what the session has to say, whole or one byte at a time at the script's trickle.
// (Winsock's network events lose connections and data that come in bursts under Wine; a blocked
// call does not.) Another thread ends it by shutting the socket down and cancelling the call
// under way, which wakes a blocked recv under Wine where a shutdown alone does not; the handle
// stays open until the object goes, so that no other socket takes its number meanwhile.
class CSocketNbdServer::CConnection {
public:
    CConnection(CSocketNbdServer& server, SOCKET accepted) : session(server), socket(accepted) {
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!event) fail(L"CreateEventW", vesk::getLastSysError());
        endEvent = vesk::CWindowsFileHandle(event);
    }
    CConnection(const CConnection&) = delete;
    CConnection& operator=(const CConnection&) = delete;

    void start(std::function<void()> onCut) { thread = std::thread([this, onCut] { run(onCut); }); }
    void join() {
        if (thread.joinable()) thread.join();
    }
    // Ends the connection from another thread: at the server's stop, or once its session is cut.
    void end() noexcept {
        ending = true;
        SetEvent(endEvent.get());
        shutdown(socket.get(), SD_BOTH);
        CancelIoEx(reinterpret_cast<HANDLE>(socket.get()), nullptr);
    }
    bool isCut() const { return session.isCut(); }

private:
    void run(const std::function<void()>& onCut) {
        try {
            serve();
        } catch (const std::exception&) {
            // A connection that fails ends; the client sees it closed.
        }
        // The client sees the end of the connection now, and the server's others look at their
        // sessions, which a vanish cuts too.
        shutdown(socket.get(), SD_BOTH);
        if (session.isCut()) onCut();
    }

    void serve() {
        char chunk[64 * 1024];
        for (;;) {
            if (!sendOutput()) return;
            if (session.isEnded() || session.isCut()) return;
            const int received = recv(socket.get(), chunk, sizeof chunk, 0);
            if (ending) return;
            if (received == SOCKET_ERROR) return;
            if (received == 0) {
                // A hung server keeps even a connection that its client has left.
                if (session.isSilent()) WaitForSingleObject(endEvent.get(), INFINITE);
                return;
            }
            session.take(chunk, static_cast<size_t>(received));
        }
    }

    // Sends what the session has to say; false when the connection ends first.
    bool sendOutput() {
        while (session.getOutputLength() > 0) {
            if (session.isCut() || ending) return false;
            const int pauseMs = session.getTrickleMs();
            if (pauseMs > 0 && WaitForSingleObject(endEvent.get(), static_cast<DWORD>(pauseMs)) != WAIT_TIMEOUT) return false;
            const size_t length = pauseMs > 0 ? 1 : std::min<size_t>(session.getOutputLength(), 1 << 20);
            const int sent = ::send(socket.get(), reinterpret_cast<const char*>(session.getOutput()), static_cast<int>(length), 0);
            if (sent == SOCKET_ERROR) return false;
            session.consume(static_cast<size_t>(sent));
        }
        return true;
    }

    CSession session;
    CSocketHandle socket;
    vesk::CWindowsFileHandle endEvent;
    std::atomic<bool> ending{false};
    std::thread thread;
};

// The listening socket and its thread, which takes each connection and starts its own. It is
// stopped by a connection of its own after the stop is marked: a blocking accept wakes for it.
class CSocketNbdServer::CListener {
public:
    explicit CListener(CSocketNbdServer& server)
        : server(server), winsock(), socket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) {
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
        thread = std::thread([this] { run(); });
    }

    ~CListener() {
        stopping = true;
        wakeAccept();
        thread.join();
        // No connection is added any more.
        for (auto& connection : connections) connection->end();
        for (auto& connection : connections) connection->join();
    }
    CListener(const CListener&) = delete;
    CListener& operator=(const CListener&) = delete;

    unsigned short getPort() const { return port; }

private:
    void run() {
        for (;;) {
            const SOCKET accepted = accept(socket.get(), nullptr, nullptr);
            if (stopping) {
                if (accepted != INVALID_SOCKET) closesocket(accepted);
                return;
            }
            if (accepted == INVALID_SOCKET) continue;
            if (server.isRefusingConnections()) {
                closesocket(accepted);
                continue;
            }
            try {
                auto connection = std::make_unique<CConnection>(server, accepted);
                std::lock_guard<std::mutex> lock(mutex);
                connections.push_back(std::move(connection));
                connections.back()->start([this] { endCut(); });
            } catch (const std::exception&) {
                // The connection is closed with its object; the client sees it go.
            }
        }
    }

    void wakeAccept() {
        CSocketHandle waker(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        // Should even this fail, cancelling the accept is the other way to wake it.
        if (waker.get() == INVALID_SOCKET ||
            ::connect(waker.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            CancelIoEx(reinterpret_cast<HANDLE>(socket.get()), nullptr);
    }

    // A connection was cut: so may others be, by a vanish.
    void endCut() {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& connection : connections)
            if (connection->isCut()) connection->end();
    }

    CSocketNbdServer& server;
    // First in, last out: Winsock outlives every socket of the server.
    CWinsock winsock;
    CSocketHandle socket;
    unsigned short port = 0;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::list<std::unique_ptr<CConnection>> connections;
    std::thread thread;
};

CSocketNbdServer::CSocketNbdServer(uint64_t size, CScript script) : CFakeNbdServer(size, std::move(script)) {
    listener = std::make_unique<CListener>(*this);
    port = listener->getPort();
}

CSocketNbdServer::~CSocketNbdServer() { listener.reset(); }

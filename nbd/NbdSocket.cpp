#include <winsock2.h>
#include <ws2tcpip.h>

#include "NbdSocket.h"

#include <vesk/Error.h>
#include <vesk/StringFormat.h>
#include <vesk/Thread.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace klv {

namespace {

using CClock = std::chrono::steady_clock;

SOCKET asSocket(uintptr_t handle) { return static_cast<SOCKET>(handle); }

// Splits a send or receive that Winsock takes as a 32-bit count.
constexpr size_t maxCallLength = 1u << 30;
// How far past the deadline a call may wait before its time-out is set anew.
constexpr unsigned long lateMs = 5;
// The longest wait of the resolution and the connect between two looks at the abort.
constexpr long long abortLookMs = 50;

CClock::time_point after(int ms) {
    return ms > 0 ? CClock::now() + std::chrono::milliseconds(ms) : CClock::time_point::max();
}

// The milliseconds left until a deadline, rounded up; 0 once it has passed, -1 for none.
long long msLeft(CClock::time_point deadline) {
    if (deadline == CClock::time_point::max()) return -1;
    const CClock::duration left = deadline - CClock::now();
    if (left <= CClock::duration::zero()) return 0;
    return std::chrono::ceil<std::chrono::milliseconds>(left).count();
}

struct CAddress {
    sockaddr_storage address;
    int length;
};

// GetAddrInfoW's answer, copied: 0 or its error.
int resolve(const std::wstring& host, const std::wstring& service, int flags, std::vector<CAddress>& found) {
    ADDRINFOW hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = flags;
    ADDRINFOW* addresses = nullptr;
    const int error = GetAddrInfoW(host.c_str(), service.c_str(), &hints, &addresses);
    if (error != 0) return error;
    for (ADDRINFOW* address = addresses; address; address = address->ai_next) {
        CAddress copy = {};
        if (address->ai_addrlen > sizeof copy.address) continue;
        std::memcpy(&copy.address, address->ai_addr, address->ai_addrlen);
        copy.length = static_cast<int>(address->ai_addrlen);
        found.push_back(copy);
    }
    FreeAddrInfoW(addresses);
    return found.empty() ? WSAHOST_NOT_FOUND : 0;
}

// A name resolved on a thread of its own, waited for within the connect's time-out. The thread
// keeps its object, and with it the name and the answer, until it is done, and starts Winsock
// for itself: one that is still resolving when its caller has given up and gone touches nothing
// of the caller's.
class CResolution : public vesk::CThread {
public:
    CResolution(const std::wstring& host, const std::wstring& service)
        : vesk::CThread(nullptr, true, smallStackReservation), host(host), service(service) {}

    // Read once the thread has finished.
    int error = WSAHOST_NOT_FOUND;
    std::vector<CAddress> addresses;

protected:
    void runImpl() override {
        WSADATA data;
        const int started = WSAStartup(MAKEWORD(2, 2), &data);
        if (started != 0) {
            error = started;
            return;
        }
        error = resolve(host, service, 0, addresses);
        WSACleanup();
    }

private:
    const std::wstring host;
    const std::wstring service;
};

}  // namespace

CNbdSocket::CNbdSocket(const vesk::String& host, unsigned short port, int timeoutMs, const CNbdAbort* abort)
    : server(vesk::CStringFormat(L"%s:%u") << host << static_cast<unsigned int>(port)),
      socketHandle(static_cast<uintptr_t>(INVALID_SOCKET)),
      callCapMs(timeoutMs > 0 ? static_cast<unsigned long>(timeoutMs) : 0),
      buffer(new unsigned char[bufferSize]) {
    const CClock::time_point until = after(timeoutMs);
    WSADATA data;
    const int started = WSAStartup(MAKEWORD(2, 2), &data);
    if (started != 0) fail(L"WSAStartup", L"CNbdSocket", started);
    winsockStarted = true;

    // A numeric address needs no resolver; a name waits for one within the time-out.
    const std::wstring name = host.toWChar();
    const std::wstring service = std::to_wstring(port);
    std::vector<CAddress> addresses;
    int error = resolve(name, service, AI_NUMERICHOST, addresses);
    if (error == WSAHOST_NOT_FOUND) {
        vesk::P<CResolution> resolution = new CResolution(name, service);
        try {
            resolution->start();
        } catch (const vesk::CError&) {
            WSACleanup();
            winsockStarted = false;
            throw;
        }
        error = WSAETIMEDOUT;
        for (;;) {
            if (abort && abort->isTriggered()) {
                error = INbdTransport::abortedError;
                break;
            }
            const long long left = msLeft(until);
            if (left == 0) break;
            const long long slice = abort ? (left < 0 ? abortLookMs : std::min(left, abortLookMs)) : left;
            if (resolution->waitUntilFinished(static_cast<int>(std::min<long long>(slice, 0x7fffffff)))) {
                error = resolution->error;
                addresses = resolution->addresses;
                break;
            }
        }
    }
    if (error != 0) {
        WSACleanup();
        winsockStarted = false;
        fail(L"GetAddrInfoW", L"CNbdSocket resolve", error);
    }

    // The failure of the last address tried is the one reported, with the call that failed.
    int lastError = WSAEHOSTUNREACH;
    const wchar_t* lastFunc = L"connect";
    for (const CAddress& address : addresses) {
        lastError = connectTo(&address.address, address.length, until, abort, lastFunc);
        if (lastError == 0 || lastError == INbdTransport::abortedError) break;
    }
    if (lastError != 0) {
        WSACleanup();
        winsockStarted = false;
        fail(lastFunc, L"CNbdSocket connect", lastError);
    }

    const BOOL noDelay = TRUE;
    const DWORD timeout = callCapMs;
    if (setsockopt(asSocket(socketHandle), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay) != 0 ||
        setsockopt(asSocket(socketHandle), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout) != 0 ||
        setsockopt(asSocket(socketHandle), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout) != 0) {
        const int setError = WSAGetLastError();
        closesocket(asSocket(socketHandle));
        socketHandle = static_cast<uintptr_t>(INVALID_SOCKET);
        WSACleanup();
        winsockStarted = false;
        fail(L"setsockopt", L"CNbdSocket", setError);
    }
    receiveLimitMs = sendLimitMs = callCapMs;
}

int CNbdSocket::connectTo(const void* address, int addressLength, CClock::time_point until, const CNbdAbort* abort,
                          const wchar_t*& failedFunc) {
    if (msLeft(until) == 0) {
        failedFunc = L"connect";
        return WSAETIMEDOUT;
    }
    const SOCKET candidate = socket(static_cast<const sockaddr*>(address)->sa_family, SOCK_STREAM, IPPROTO_TCP);
    if (candidate == INVALID_SOCKET) {
        failedFunc = L"socket";
        return WSAGetLastError();
    }
    // Non-blocking only for the connect, so that it is bounded like every other call.
    u_long nonBlocking = 1;
    int error = 0;
    if (ioctlsocket(candidate, FIONBIO, &nonBlocking) != 0) {
        failedFunc = L"ioctlsocket";
        error = WSAGetLastError();
    } else if (connect(candidate, static_cast<const sockaddr*>(address), addressLength) != 0) {
        failedFunc = L"connect";
        error = WSAGetLastError();
        if (error == WSAEWOULDBLOCK) {
            // With an abort to look at, the wait goes in slices: nothing wakes a select early.
            int ready = 0;
            for (;;) {
                if (abort && abort->isTriggered()) break;
                const long long left = msLeft(until);
                if (left == 0) break;
                fd_set writable, failed;
                FD_ZERO(&writable);
                FD_ZERO(&failed);
                FD_SET(candidate, &writable);
                FD_SET(candidate, &failed);
                const long long limitMs =
                    std::min<long long>(abort ? (left < 0 ? abortLookMs : std::min(left, abortLookMs)) : left, 0x7fffffff);
                timeval limit = {static_cast<long>(limitMs / 1000), static_cast<long>((limitMs % 1000) * 1000)};
                ready = select(0, nullptr, &writable, &failed, left < 0 && !abort ? nullptr : &limit);
                if (ready != 0) break;
            }
            if (ready == 0) {
                error = abort && abort->isTriggered() ? INbdTransport::abortedError : WSAETIMEDOUT;
            } else if (ready == SOCKET_ERROR) {
                failedFunc = L"select";
                error = WSAGetLastError();
            } else {
                int result = 0;
                int resultLength = sizeof result;
                if (getsockopt(candidate, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&result), &resultLength) != 0) {
                    failedFunc = L"getsockopt";
                    error = WSAGetLastError();
                } else {
                    // The connect's own outcome.
                    error = result;
                }
            }
        }
    }
    nonBlocking = 0;
    if (error == 0 && ioctlsocket(candidate, FIONBIO, &nonBlocking) != 0) {
        failedFunc = L"ioctlsocket";
        error = WSAGetLastError();
    }
    if (error != 0) {
        closesocket(candidate);
        return error;
    }
    socketHandle = static_cast<uintptr_t>(candidate);
    return 0;
}

CNbdSocket::~CNbdSocket() {
    if (asSocket(socketHandle) != INVALID_SOCKET) closesocket(asSocket(socketHandle));
    if (winsockStarted) WSACleanup();
}

void CNbdSocket::fail(const wchar_t* func, const wchar_t* operation, int error) {
    vesk::throwSysError(error, vesk::CProps().add(L"func", func).add(L"action", operation).add(L"server", server));
}

void CNbdSocket::setDeadline(CClock::time_point newDeadline) { deadline = newDeadline; }

void CNbdSocket::abort() noexcept {
    aborted = true;
    // The shutdown makes every later call fail at once, the cancel wakes the one under way. A
    // failure of either (a socket that is shut down already) leaves nothing to end.
    shutdown(asSocket(socketHandle), SD_BOTH);
    CancelIoEx(reinterpret_cast<HANDLE>(asSocket(socketHandle)), nullptr);
}

void CNbdSocket::limitCall(int option, unsigned long& current, const wchar_t* func, const wchar_t* operation) {
    if (aborted) throwAborted(func, operation, server);
    // The longest this call may wait, 0 without end.
    unsigned long wanted = callCapMs;
    const long long left = msLeft(deadline);
    if (left == 0) throwTimedOut(func, operation, server);
    if (left > 0 && (wanted == 0 || left < static_cast<long long>(wanted))) wanted = static_cast<unsigned long>(left);
    // The socket's value stands while it neither ends the call early nor lets it run more than
    // lateMs past its bound: the calls of an exchange's first milliseconds (every call of a
    // prompt server) cost no setsockopt, while a peer that trickles has each call cut to the
    // time left.
    if (wanted == 0 ? current == 0 : current != 0 && current >= wanted && current <= wanted + lateMs) return;
    const DWORD timeout = wanted;
    if (setsockopt(asSocket(socketHandle), SOL_SOCKET, option, reinterpret_cast<const char*>(&timeout), sizeof timeout) != 0)
        fail(L"setsockopt", operation, WSAGetLastError());
    current = wanted;
}

void CNbdSocket::send(const void* first, size_t firstLength, const void* second, size_t secondLength) {
    WSABUF parts[2];
    parts[0].buf = static_cast<char*>(const_cast<void*>(first));
    parts[0].len = static_cast<ULONG>(std::min(firstLength, maxCallLength));
    parts[1].buf = static_cast<char*>(const_cast<void*>(second));
    parts[1].len = static_cast<ULONG>(std::min(secondLength, maxCallLength));
    size_t left[2] = {firstLength, secondLength};
    int index = 0;
    while (index < 2) {
        if (left[index] == 0) {
            ++index;
            continue;
        }
        const DWORD count = (index == 0 && left[1] > 0) ? 2 : 1;
        DWORD sent = 0;
        limitCall(SO_SNDTIMEO, sendLimitMs, L"WSASend", L"CNbdSocket send");
        if (WSASend(asSocket(socketHandle), parts + index, count, &sent, 0, nullptr, nullptr) != 0) {
            const int error = WSAGetLastError();
            if (aborted) throwAborted(L"WSASend", L"CNbdSocket send", server);
            fail(L"WSASend", L"CNbdSocket send", error);
        }
        // A blocking socket sends everything unless it fails; what it left is sent again.
        for (int part = index; part < 2 && sent > 0; ++part) {
            const size_t taken = std::min<size_t>(sent, parts[part].len);
            parts[part].buf += taken;
            parts[part].len -= static_cast<ULONG>(taken);
            left[part] -= taken;
            sent -= static_cast<DWORD>(taken);
            if (parts[part].len == 0) parts[part].len = static_cast<ULONG>(std::min(left[part], maxCallLength));
        }
    }
}

size_t CNbdSocket::receiveSome(unsigned char* data, size_t capacity) {
    limitCall(SO_RCVTIMEO, receiveLimitMs, L"recv", L"CNbdSocket receive");
    const int received = recv(asSocket(socketHandle), reinterpret_cast<char*>(data),
                              static_cast<int>(std::min(capacity, maxCallLength)), 0);
    if (received == SOCKET_ERROR) {
        const int error = WSAGetLastError();
        if (aborted) throwAborted(L"recv", L"CNbdSocket receive", server);
        fail(L"recv", L"CNbdSocket receive", error);
    }
    if (aborted) throwAborted(L"recv", L"CNbdSocket receive", server);
    if (received == 0) throwClosed(L"CNbdSocket receive", server);
    return static_cast<size_t>(received);
}

void CNbdSocket::receive(void* data, size_t length) {
    auto* out = static_cast<unsigned char*>(data);
    while (length > 0) {
        if (bufferStart < bufferEnd) {
            const size_t taken = std::min(length, bufferEnd - bufferStart);
            std::memcpy(out, buffer.get() + bufferStart, taken);
            bufferStart += taken;
            out += taken;
            length -= taken;
            continue;
        }
        // A large read's data goes straight to its place; the buffer is for what is small.
        if (length >= bufferSize) {
            const size_t received = receiveSome(out, length);
            out += received;
            length -= received;
            continue;
        }
        bufferStart = 0;
        bufferEnd = receiveSome(buffer.get(), bufferSize);
    }
}

}  // namespace klv

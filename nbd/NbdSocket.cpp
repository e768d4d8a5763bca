#include <winsock2.h>
#include <ws2tcpip.h>

#include "NbdSocket.h"

#include <vesk/Error.h>
#include <vesk/StringFormat.h>

#include <algorithm>
#include <cstring>

namespace klv {

namespace {

SOCKET asSocket(uintptr_t handle) { return static_cast<SOCKET>(handle); }

// Splits a send or receive that Winsock takes as a 32-bit count.
constexpr size_t maxCallLength = 1u << 30;

}  // namespace

CNbdSocket::CNbdSocket(const vesk::String& host, unsigned short port, int timeoutMs)
    : server(vesk::CStringFormat(L"%s:%u") << host << static_cast<unsigned int>(port)),
      socketHandle(static_cast<uintptr_t>(INVALID_SOCKET)),
      buffer(new unsigned char[bufferSize]) {
    WSADATA data;
    const int started = WSAStartup(MAKEWORD(2, 2), &data);
    if (started != 0) fail(L"WSAStartup", L"CNbdSocket", started);
    winsockStarted = true;

    ADDRINFOW hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    ADDRINFOW* addresses = nullptr;
    const std::wstring service = std::to_wstring(port);
    const int resolved = GetAddrInfoW(host.toWChar(), service.c_str(), &hints, &addresses);
    if (resolved != 0) {
        WSACleanup();
        winsockStarted = false;
        fail(L"GetAddrInfoW", L"CNbdSocket", resolved);
    }
    // The failure of the last address tried is the one reported, with the call that failed.
    int lastError = WSAEHOSTUNREACH;
    const wchar_t* lastFunc = L"connect";
    for (ADDRINFOW* address = addresses; address; address = address->ai_next) {
        lastError = connectTo(address->ai_addr, static_cast<int>(address->ai_addrlen), timeoutMs, lastFunc);
        if (lastError == 0) break;
    }
    FreeAddrInfoW(addresses);
    if (lastError != 0) {
        WSACleanup();
        winsockStarted = false;
        fail(lastFunc, L"CNbdSocket connect", lastError);
    }

    const BOOL noDelay = TRUE;
    const DWORD timeout = static_cast<DWORD>(std::max(timeoutMs, 1));
    if (setsockopt(asSocket(socketHandle), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay) != 0 ||
        setsockopt(asSocket(socketHandle), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout) != 0 ||
        setsockopt(asSocket(socketHandle), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout) != 0) {
        const int error = WSAGetLastError();
        closesocket(asSocket(socketHandle));
        socketHandle = static_cast<uintptr_t>(INVALID_SOCKET);
        WSACleanup();
        winsockStarted = false;
        fail(L"setsockopt", L"CNbdSocket", error);
    }
}

int CNbdSocket::connectTo(const void* address, int addressLength, int timeoutMs, const wchar_t*& failedFunc) {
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
            fd_set writable, failed;
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            FD_SET(candidate, &writable);
            FD_SET(candidate, &failed);
            timeval limit = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
            const int ready = select(0, nullptr, &writable, &failed, &limit);
            if (ready == 0) {
                error = WSAETIMEDOUT;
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
        if (WSASend(asSocket(socketHandle), parts + index, count, &sent, 0, nullptr, nullptr) != 0)
            fail(L"WSASend", L"CNbdSocket send", WSAGetLastError());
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
    const int received = recv(asSocket(socketHandle), reinterpret_cast<char*>(data),
                              static_cast<int>(std::min(capacity, maxCallLength)), 0);
    if (received == SOCKET_ERROR) fail(L"recv", L"CNbdSocket receive", WSAGetLastError());
    if (received == 0)
        throw vesk::CError(L"The NBD server " + server + L" closed the connection.", L"nbd", -1,
                           vesk::CProps().add(L"action", L"CNbdSocket receive").add(L"server", server));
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

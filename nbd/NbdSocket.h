#pragma once

#include "NbdTransport.h"

#include <vesk/String.h>

#include <cstdint>
#include <memory>

namespace klv {

// A TCP connection to an NBD server over Winsock, owning its socket. Every Winsock call costs
// tens of microseconds under Wine, so a request takes as few as it can: header and data leave
// in one send, and replies are read through a buffer. TCP_NODELAY is on, so that small requests
// never wait for an acknowledgement. Each connect, send and receive is bounded by the time-out
// given; one that runs out, like any other failure, leaves the socket in an undefined state
// (the late reply may still come), so the object is then of no further use and is destroyed.
class CNbdSocket : public INbdTransport {
public:
    CNbdSocket(const vesk::String& host, unsigned short port, int timeoutMs);
    ~CNbdSocket() override;
    CNbdSocket(const CNbdSocket&) = delete;
    CNbdSocket& operator=(const CNbdSocket&) = delete;

    void send(const void* first, size_t firstLength, const void* second, size_t secondLength) override;
    void receive(void* data, size_t length) override;

private:
    [[noreturn]] void fail(const wchar_t* func, const wchar_t* operation, int error);
    // 0 once connected (the socket is then this object's), else the Winsock error, with the
    // call that failed in failedFunc; the candidate socket is closed.
    int connectTo(const void* address, int addressLength, int timeoutMs, const wchar_t*& failedFunc);
    size_t receiveSome(unsigned char* data, size_t capacity);

    static constexpr size_t bufferSize = 64 * 1024;

    vesk::String server;
    uintptr_t socketHandle;
    bool winsockStarted = false;
    std::unique_ptr<unsigned char[]> buffer;
    size_t bufferStart = 0;
    size_t bufferEnd = 0;
};

}  // namespace klv

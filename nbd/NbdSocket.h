#pragma once

#include "KalvimoApi.h"
#include "NbdAbort.h"
#include "NbdTransport.h"

#include <vesk/String.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace klv {

// A TCP connection to an NBD server over Winsock, owning its socket. Every Winsock call costs
// tens of microseconds under Wine, so a request takes as few as it can: header and data leave
// in one send, and replies are read through a buffer. TCP_NODELAY is on, so that small requests
// never wait for an acknowledgement.
//
// Time: timeoutMs bounds the constructor as a whole (the name's resolution and the connect) and
// caps each send and receive call (SO_SNDTIMEO, SO_RCVTIMEO); 0 or less bounds nothing. The
// deadline bounds an exchange of many calls: a call whose cap would let it wait more than 5 ms
// past the deadline has the cap lowered to the time left (a setsockopt, which the calls of an
// exchange's first milliseconds never need), so that a peer that trickles its bytes cannot hold
// an exchange much beyond its deadline. A name that is not a numeric
// address is resolved on a thread of its own (GetAddrInfoW waits as long as the resolver likes),
// which is left to finish on its own, with data of its own, when the time runs out first.
//
// An abort given to the constructor that is triggered before the connection is made ends the
// resolution's and the connect's waits within 50 ms, with abortedError.
//
// Any failure, a time-out included, leaves the socket in an undefined state (a late reply may
// still come), so the object is then of no further use and is destroyed.
class KALVIMO_API CNbdSocket : public INbdTransport {
public:
    CNbdSocket(const vesk::String& host, unsigned short port, int timeoutMs, const CNbdAbort* abort = nullptr);
    ~CNbdSocket() override;
    CNbdSocket(const CNbdSocket&) = delete;
    CNbdSocket& operator=(const CNbdSocket&) = delete;

    void send(const void* first, size_t firstLength, const void* second, size_t secondLength) override;
    void receive(void* data, size_t length) override;
    void setDeadline(std::chrono::steady_clock::time_point deadline) override;
    // Shuts the socket down and cancels the call under way (CancelIoEx): under Wine a shutdown
    // alone leaves a blocked recv waiting for data. The handle stays open until the destructor,
    // so no other socket can take its number while a call of this one is still under way.
    void abort() noexcept override;
    bool hasBytesAhead() const override { return bufferStart < bufferEnd; }

private:
    [[noreturn]] void fail(const wchar_t* func, const wchar_t* operation, int error);
    // 0 once connected (the socket is then this object's), else the Winsock error, with the
    // call that failed in failedFunc; the candidate socket is closed.
    int connectTo(const void* address, int addressLength, std::chrono::steady_clock::time_point until,
                  const CNbdAbort* abort, const wchar_t*& failedFunc);
    // Throws once aborted or past the deadline; else sees that the call's time-out (option, of
    // which current is the socket's value) is the cap, or the time left where that is less.
    void limitCall(int option, unsigned long& current, const wchar_t* func, const wchar_t* operation);
    size_t receiveSome(unsigned char* data, size_t capacity);

    static constexpr size_t bufferSize = 64 * 1024;

    vesk::String server;
    uintptr_t socketHandle;
    bool winsockStarted = false;
    // The cap of each call in milliseconds, 0 for none, and the values the socket has now.
    unsigned long callCapMs;
    unsigned long receiveLimitMs = 0;
    unsigned long sendLimitMs = 0;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::atomic<bool> aborted{false};
    std::unique_ptr<unsigned char[]> buffer;
    size_t bufferStart = 0;
    size_t bufferEnd = 0;
};

}  // namespace klv

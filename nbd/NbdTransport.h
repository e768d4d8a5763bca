#pragma once

#include "KalvimoApi.h"

#include <vesk/Error.h>
#include <vesk/String.h>

#include <chrono>
#include <cstddef>

namespace klv {

// One connection to an NBD server, as the protocol needs it. Every failure (the server gone, a
// reset, a time-out, end of file inside a message) throws, and the connection is then of no
// further use: its fate is unknown, so it is closed, never read again.
//
// One thread at a time sends and receives; abort() alone comes from any thread.
class KALVIMO_API INbdTransport {
public:
    // The "sys" error numbers of the failures a transport makes itself, as Winsock numbers them:
    // a deadline that passed (WSAETIMEDOUT) and a connection ended by abort() (WSAECONNABORTED);
    // and the peer's reset (WSAECONNRESET).
    enum ETransportError : int { timedOutError = 10060, abortedError = 10053, resetError = 10054 };

    virtual ~INbdTransport();
    // Sends first and then second as one message; second may be empty (null, 0). Both are sent
    // whole or the call throws.
    virtual void send(const void* first, size_t firstLength, const void* second, size_t secondLength) = 0;
    // Fills data with exactly length bytes or throws.
    virtual void receive(void* data, size_t length) = 0;
    // From now on every send and receive fails with timedOutError once deadline has passed,
    // however slowly the bytes come or go: a call under way then ends within milliseconds, a
    // later one at once. time_point::max() sets none.
    virtual void setDeadline(std::chrono::steady_clock::time_point deadline) = 0;
    // Ends the connection, from any thread: a send or receive under way fails soon, every later
    // one at once, with abortedError.
    virtual void abort() noexcept = 0;
    // Called once the server has acknowledged STARTTLS: the TLS handshake and the check of the
    // server, after which every byte sent and received is protected. A transport that carries
    // no TLS refuses (throws).
    virtual void startTls();
    // Whether bytes the peer sent are received and waiting to be read: after the STARTTLS
    // acknowledgement, any such byte came in the clear where only TLS may come.
    virtual bool hasBytesAhead() const { return false; }

    // Whether error is the peer's end of the connection: its close (end of file) or a reset.
    static bool isEndedByPeer(const vesk::CError& error);

protected:
    // The end of file of a connection the server closed (category "nbd", code -1).
    [[noreturn]] static void throwClosed(const wchar_t* action, const vesk::String& server);
    // The errors above, with the call that stopped (func), the operation and the server.
    [[noreturn]] static void throwTimedOut(const wchar_t* func, const wchar_t* action, const vesk::String& server);
    [[noreturn]] static void throwAborted(const wchar_t* func, const wchar_t* action, const vesk::String& server);
};

}  // namespace klv

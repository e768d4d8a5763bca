#pragma once

#include "KalvimoApi.h"
#include "nbd/NbdTransport.h"
#include "tls/TlsEngine.h"

#include <vesk/String.h>

#include <memory>
#include <vector>

namespace klv {

// An NBD connection that turns into TLS at STARTTLS: a layer between the NBD client and the
// socket. Until startTls() it passes bytes through; from then on the client's sends and receives
// are the same as before, and only records cross the socket.
//
// Sends gather their records: the header and data of a request are sealed into as many records
// as they need and leave in one send of the transport below (a request of more than 2 MiB in a
// few). Receives read one record at a time from the transport below, which reads ahead through a
// buffer, so several records per socket read and a record split across reads cost nothing
// special. Nothing the server sends decides an allocation beyond a fixed bound: a record is at
// most 2^14 + 2048 bytes, a handshake message at most 256 KiB.
//
// The server is checked at the end of the handshake (ITlsEngine::ensureServerAccepted) before a
// byte of the client's goes inside TLS, and again after any later handshake exchange. Bytes that
// arrive in the clear after the STARTTLS acknowledgement, or that are not TLS records, are a
// protocol error. A server that ends the connection within the handshake, or at the first
// record after it, when no client certificate was offered is reported as one that may require
// a client certificate: that is how servers that do refuse such a client behave.
//
// Failures leave the connection of no further use, as the transport's own failures do.
class KALVIMO_API CTlsTransport : public INbdTransport {
public:
    // server: "HOST:PORT", for messages.
    CTlsTransport(std::unique_ptr<INbdTransport> below, std::unique_ptr<ITlsEngine> engine, const vesk::String& server);
    // Sends the close_notify of a session in good order (within the deadline set), then closes.
    ~CTlsTransport() override;
    CTlsTransport(const CTlsTransport&) = delete;
    CTlsTransport& operator=(const CTlsTransport&) = delete;

    void send(const void* first, size_t firstLength, const void* second, size_t secondLength) override;
    void receive(void* data, size_t length) override;
    void setDeadline(std::chrono::steady_clock::time_point deadline) override;
    void abort() noexcept override;
    void startTls() override;
    bool hasBytesAhead() const override;

    static constexpr size_t maxRecordLength = 5 + (1u << 14) + 2048;
    static constexpr size_t maxHandshakeInput = 256 * 1024;
    // The most plaintext sealed for one send of the transport below.
    static constexpr size_t maxGatheredPlaintext = 2u << 20;

private:
    // Throws for a connection that failed: a call that did not complete (a TLS begun and never
    // established among them).
    void ensureUsable() const;
    [[noreturn]] void violation(const vesk::String& what);
    // The fault of a server that ended the connection, in words that name the likely cause.
    [[noreturn]] void rethrowEnded(const vesk::CError& error, const wchar_t* when);
    void readRecord(size_t limit);
    void runHandshake();
    void openRecord();
    void sendBelow(const unsigned char* data, size_t length);

    std::unique_ptr<INbdTransport> below;
    std::unique_ptr<ITlsEngine> engine;
    vesk::String server;
    bool begun = false;
    bool secured = false;
    // Set while a call is under way and left set when it throws, as the state it leaves is unknown.
    bool failed = false;
    // Whether a record of the server's was opened since the handshake.
    bool heardSinceHandshake = false;
    ITlsEngine::CRecordSizes sizes;

    // The server's bytes not yet used: [inputStart, inputEnd); the plaintext of the record
    // opened last: [plainStart, plainEnd), within the input, which moves on to afterPlain when
    // it is used up.
    std::vector<unsigned char> input;
    size_t inputStart = 0;
    size_t inputEnd = 0;
    size_t plainStart = 0;
    size_t plainEnd = 0;
    size_t afterPlain = 0;
    std::vector<unsigned char> output;
};

}  // namespace klv

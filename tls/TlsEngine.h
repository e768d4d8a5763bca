#pragma once

#include "KalvimoApi.h"

#include <vesk/Error.h>

#include <cstddef>
#include <vector>

namespace klv {

// TLS failures are CErrors of category "tls". The code is the system's status: a
// SECURITY_STATUS for a handshake that failed, the chain's verdict (a CERT_E_ value such as
// 0x800B0101 expired, 0x800B0109 untrusted root, 0x800B010F another name) for a server
// certificate that is not trusted (isUntrustedCertificate), -1 for a peer that broke TLS itself.
constexpr const wchar_t* tlsErrorCategory = L"tls";
KALVIMO_API bool isUntrustedCertificate(const vesk::CError& error);

// The cryptography of one TLS client session as the system's TLS library offers it: the
// handshake's messages, and records sealed and opened in place. It never sends or receives:
// CTlsTransport moves its bytes, so the record handling above it is one and the same whatever
// library is below, and a test can play the library.
class KALVIMO_API ITlsEngine {
public:
    enum class EProgress {
        done,       // the handshake (or post-handshake exchange) is over
        continues,  // it goes on: send the output, then call again with the server's next bytes
        needsMore,  // the input ends inside a message: call again with more of it
    };
    // One step of the handshake: how much of the input it used (the rest is the server's next
    // message, or records after the handshake), and what goes to the server now.
    struct CHandshakeStep {
        EProgress progress = EProgress::continues;
        size_t consumed = 0;
        std::vector<unsigned char> output;
    };

    enum class ERecord {
        data,       // application data (possibly none) at plaintextOffset
        needsMore,  // the input ends inside a record
        handshake,  // a post-handshake message begins at consumed: handshake() takes it from there
        closed,     // the server's close_notify
    };
    // The first record of the input, opened in place.
    struct COpenedRecord {
        ERecord kind = ERecord::needsMore;
        size_t consumed = 0;
        size_t plaintextOffset = 0;
        size_t plaintextLength = 0;
    };

    // A record's room: its header before the plaintext, its trailer after, and the most
    // plaintext one record takes.
    struct CRecordSizes {
        size_t header = 0;
        size_t trailer = 0;
        size_t maximumPlaintext = 0;
    };

    virtual ~ITlsEngine();
    // input: the server's bytes that no step has used yet; none for the first step, which makes
    // the ClientHello. Also takes a post-handshake message after open() reported one.
    virtual CHandshakeStep handshake(const unsigned char* input, size_t length) = 0;
    // After the handshake (and after any post-handshake exchange): throws unless the negotiated
    // version is TLS 1.2 or later and the server's certificate is trusted for its name.
    virtual void ensureServerAccepted() = 0;
    // Whether the session was given a client certificate to offer.
    virtual bool hasClientCertificate() const = 0;
    virtual CRecordSizes getRecordSizes() = 0;
    // Seals the plaintext at record + header (at most maximumPlaintext bytes, with room for the
    // trailer after it) into one record at record; returns the record's length.
    virtual size_t seal(unsigned char* record, size_t plaintextLength) = 0;
    virtual COpenedRecord open(unsigned char* data, size_t length) = 0;
    // The close_notify alert that ends the session politely; empty where none can be made.
    virtual std::vector<unsigned char> close() noexcept = 0;
};

}  // namespace klv

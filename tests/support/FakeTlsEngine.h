#pragma once

#include "tls/TlsEngine.h"

#include <cstddef>
#include <string>
#include <vector>

// A TLS library played by the test: records framed as TLS frames them (type, version 3.3, a 16-bit
// length), "sealed" by XOR with a key and a 4-byte trailer, so that what crosses the wire can be
// built and read back by the test, and every case of the record layer above (records split across
// reads, several in one, post-handshake messages, empty records, a close alert) can be made on
// purpose. The handshake: the client's first step sends a "client hello" record; handshake records
// from the server are taken one message at a time, a message in records "part..." goes on to the
// first record after them that does not begin so; the message "done" ends the handshake, and the client answers it with "finished". A
// post-handshake message is a handshake record after the handshake: open() reports it, and the next
// handshake step takes it and ends at once.
class CFakeTlsEngine : public klv::ITlsEngine {
public:
    static constexpr unsigned char key = 0x5a;
    static constexpr size_t trailerSize = 4;

    // A record of the given content type.
    static std::vector<unsigned char> record(unsigned char type, const std::string& payload);
    static std::vector<unsigned char> handshakeRecord(const std::string& message) { return record(22, message); }
    // Application data as the server seals it.
    static std::vector<unsigned char> sealed(const std::vector<unsigned char>& plaintext);
    static std::vector<unsigned char> closeAlert() { return record(21, "close"); }
    // The plaintext of every application record in bytes the client sent, or false (and what it
    // could) when they are not whole records of this engine.
    static bool openAll(const std::vector<unsigned char>& bytes, std::vector<unsigned char>& plaintext, size_t& records);

    explicit CFakeTlsEngine(size_t maximumPlaintext = 100, bool clientCertificate = false)
        : maximumPlaintext(maximumPlaintext), clientCertificate(clientCertificate) {}

    CHandshakeStep handshake(const unsigned char* input, size_t length) override;
    void ensureServerAccepted() override;
    bool hasClientCertificate() const override { return clientCertificate; }
    CRecordSizes getRecordSizes() override { return CRecordSizes{5, trailerSize, maximumPlaintext}; }
    size_t seal(unsigned char* record, size_t plaintextLength) override;
    COpenedRecord open(unsigned char* data, size_t length) override;
    std::vector<unsigned char> close() noexcept override { return closeAlert(); }

    // Set by the test, read after.
    bool refuseServer = false;
    int acceptChecks = 0;
    int postHandshakeMessages = 0;
    bool started = false;
    bool handshakeDone = false;

private:
    size_t maximumPlaintext;
    bool clientCertificate;
};

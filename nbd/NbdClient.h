#pragma once

#include "KalvimoApi.h"
#include "NbdProtocol.h"
#include "NbdTransport.h"

#include <vesk/String.h>

#include <cstdint>
#include <string>

namespace klv {

// What the handshake learnt of an export.
struct KALVIMO_API CNbdExport {
    uint64_t size = 0;
    uint16_t flags = 0;
    nbd::CBlockSizes blockSizes;

    bool isReadOnly() const { return (flags & nbd::readOnly) != 0; }
    bool canFlush() const { return (flags & nbd::sendFlush) != 0; }
    bool canFua() const { return (flags & nbd::sendFua) != 0; }
    bool canTrim() const { return (flags & nbd::sendTrim) != 0; }
};

// The client's side of the NBD protocol over one connection: the fixed newstyle handshake,
// then requests with simple replies, one in flight at a time. With TLS required, STARTTLS comes
// right after the flags and the transport starts TLS on its acknowledgement; every later option
// and request goes inside it. A server that refuses STARTTLS has the haggling ended
// (NBD_OPT_ABORT), and nothing else is sent: there is no falling back to the clear.
//
// The time-out bounds each exchange as a whole, however slowly the server's bytes trickle in:
// the handshake from its greeting to the export's acceptance, and each request from the sending
// of its header to the last byte of its reply (the transport's deadline, set as each begins).
// Between requests nothing is bounded: an idle connection may wait as long as its user likes.
//
// Failures of two kinds are thrown as vesk::CError:
//  - category "nbd": the server refused the export or TLS (code: the option reply's error type,
//    such as 0x80000006 for an unknown export, 0x80000005 for an export that requires TLS; the
//    message one sentence with the server's own text, and for an unknown export the names the
//    server lists, NBD_OPT_LIST), or broke the protocol (code -1), a peer that is not an NBD
//    server among them, whose message shows the first bytes it sent;
//  - whatever the transport throws for a connection that failed, the time-out among them (a
//    "sys" error, INbdTransport::timedOutError; a server that takes the connection and never
//    greets has a message that says so, isSilentServer), and what starting TLS throws.
// A request's own failure on the server is no exception: it is the returned error number. After
// any exception the connection is broken and every later request throws at once.
//
// Nothing the server sends decides an allocation: every length from the wire is checked against
// a fixed bound or the caller's buffer before a byte is read.
class KALVIMO_API CNbdClient {
public:
    static constexpr int defaultTimeoutMs = 10000;

    // server: "HOST:PORT", for messages only. timeoutMs bounds each exchange; 0 or less sets no
    // bound (a bound of nothing could never be met, so 0 means none, as -1 does). requireTls:
    // STARTTLS before anything else, and transport.startTls() once it is acknowledged.
    CNbdClient(INbdTransport& transport, const vesk::String& server, int timeoutMs = defaultTimeoutMs,
               bool requireTls = false);
    CNbdClient(const CNbdClient&) = delete;
    CNbdClient& operator=(const CNbdClient&) = delete;

    // NBD_OPT_GO with a request for block sizes, falling back to NBD_OPT_EXPORT_NAME where the
    // server lacks fixed newstyle or GO. A refusal ends the haggling with NBD_OPT_ABORT.
    const CNbdExport& negotiate(const std::string& exportName);
    const CNbdExport& getExport() const { return exportInfo; }

    // Each returns the server's error number (0: done). offset and length must obey the
    // export's block sizes, length greater than 0; trim, flush and FUA only where the export
    // advertises them. A request that breaks these rules is not sent: it throws.
    uint32_t read(uint64_t offset, void* data, uint32_t length);
    uint32_t write(uint64_t offset, const void* data, uint32_t length, bool fua);
    uint32_t trim(uint64_t offset, uint32_t length);
    uint32_t flush();
    // NBD_CMD_DISC, after which nothing is sent; the server gives no reply.
    void disconnect();

    bool isBroken() const { return broken; }

    // Whether error is negotiate's for a server that took the connection and sent no greeting
    // within the time-out.
    static bool isSilentServer(const vesk::CError& error);

private:
    struct COptionReply {
        uint32_t type;
        uint32_t length;
    };

    // The transport's deadline for an exchange that begins now.
    void beginExchange();
    void sendOption(uint32_t option, const void* data, uint32_t length);
    COptionReply receiveOptionReply(uint32_t option);
    void skip(uint64_t length);
    vesk::String receiveRefusalText(uint32_t length);
    void receiveGreeting(unsigned char* greeting);
    [[noreturn]] void notNbd(const unsigned char* sent, size_t length);
    vesk::String describeListedExports();
    void startTls();
    bool negotiateWithGo(const std::string& exportName);
    void negotiateWithExportName(const std::string& exportName);
    void receiveExportInfo(const unsigned char* data, uint32_t length);
    void receiveBlockSizeInfo(const unsigned char* data, uint32_t length);
    void abortHaggling() noexcept;
    [[noreturn]] void refuse(uint32_t type, const std::string& exportName, const vesk::String& serverText);
    [[noreturn]] void violation(const vesk::String& what);
    bool isShortLastBlock(uint64_t offset, uint64_t length) const;
    void ensureSendable(uint16_t command, uint64_t offset, uint32_t length, bool fua) const;
    uint32_t transact(uint16_t commandFlags, uint16_t command, uint64_t offset, uint32_t length, const void* writeData,
                      void* readData);

    INbdTransport& transport;
    vesk::String server;
    int timeoutMs;
    bool requireTls;
    CNbdExport exportInfo;
    uint16_t handshakeFlags = 0;
    bool negotiated = false;
    bool broken = false;
    uint64_t nextCookie = 1;
};

}  // namespace klv

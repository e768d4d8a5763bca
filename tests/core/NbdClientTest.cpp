// The client's side of the NBD protocol: the handshake as servers answer it, refusals, the
// rules every request obeys, and servers that break the protocol.
#include "CatchError.h"
#include "FakeNbdServer.h"

#include "nbd/NbdClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cwchar>
#include <thread>

using namespace klv::nbd;

namespace {

using CClock = std::chrono::steady_clock;

long long msSince(CClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(CClock::now() - start).count();
}

// Replays a server's bytes as they are given, one every msPerByte if it is set, and keeps what
// the client sent; the deadline holds as over a socket: a byte due after it is never delivered.
class CReplayTransport : public klv::INbdTransport {
public:
    // What the replayed server does once its bytes are out: the client's next receive fails at
    // once, waits for its deadline (a server that says nothing more), or finds the connection
    // closed.
    enum class EEnd { fail, silence, close };

    explicit CReplayTransport(std::vector<unsigned char> bytes, EEnd end = EEnd::fail) : bytes(std::move(bytes)), end(end) {}
    void send(const void* first, size_t firstLength, const void* second, size_t secondLength) override {
        if (CClock::now() >= deadline) throwTimedOut(L"send", L"CReplayTransport", L"fake:1");
        const auto* a = static_cast<const unsigned char*>(first);
        sent.insert(sent.end(), a, a + firstLength);
        const auto* b = static_cast<const unsigned char*>(second);
        if (secondLength) sent.insert(sent.end(), b, b + secondLength);
    }
    void receive(void* data, size_t length) override {
        if (bytes.size() - head < length && end == EEnd::silence) {
            std::this_thread::sleep_until(deadline);
            throwTimedOut(L"receive", L"CReplayTransport", L"fake:1");
        }
        if (bytes.size() - head < length && end == EEnd::close) throwClosed(L"CReplayTransport", L"fake:1");
        if (bytes.size() - head < length) throw vesk::CError(L"End of the replayed bytes.", L"nbd", -1);
        auto* out = static_cast<unsigned char*>(data);
        for (size_t i = 0; i < length; ++i) {
            const CClock::time_point due = CClock::now() + std::chrono::milliseconds(msPerByte);
            if (due >= deadline) {
                std::this_thread::sleep_until(deadline);
                throwTimedOut(L"receive", L"CReplayTransport", L"fake:1");
            }
            if (msPerByte > 0) std::this_thread::sleep_until(due);
            out[i] = bytes[head++];
        }
    }
    void setDeadline(CClock::time_point newDeadline) override { deadline = newDeadline; }
    void abort() noexcept override {}
    // TLS begins where the client has sent this much; the replayed bytes after it stand for what
    // comes inside TLS.
    void startTls() override {
        tlsStartedAt = static_cast<long long>(sent.size());
        if (tlsFails) throw vesk::CError(L"The fake TLS handshake failed.", L"tls", -1);
    }
    // The rest of the replay has come, as over a socket whose buffer holds it.
    bool hasBytesAhead() const override { return head < bytes.size(); }

    std::vector<unsigned char> sent;
    long long tlsStartedAt = -1;
    bool tlsFails = false;
    int msPerByte = 0;
    CClock::time_point deadline = CClock::time_point::max();

private:
    std::vector<unsigned char> bytes;
    size_t head = 0;
    EEnd end;
};

// A server's bytes, built field by field.
struct CBytes {
    std::vector<unsigned char> bytes;
    CBytes& u16(uint16_t v) { return put(v, 2); }
    CBytes& u32(uint32_t v) { return put(v, 4); }
    CBytes& u64(uint64_t v) { return put(v, 8); }
    CBytes& text(const std::string& t) {
        bytes.insert(bytes.end(), t.begin(), t.end());
        return *this;
    }
    CBytes& put(uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) bytes.push_back(static_cast<unsigned char>(v >> (8 * i)));
        return *this;
    }
    CBytes& greeting(uint16_t flags = 3) { return u64(initMagic).u64(optionMagic).u16(flags); }
    CBytes& reply(uint32_t type, uint32_t length, uint32_t option = optGo) {
        return u64(optionReplyMagic).u32(option).u32(type).u32(length);
    }
    CBytes& exportInfo(uint64_t size, uint16_t flags) { return reply(repInfo, 12).u16(infoExport).u64(size).u16(flags); }
    CBytes& blockInfo(uint32_t minimum, uint32_t preferred, uint32_t maximum) {
        return reply(repInfo, 14).u16(infoBlockSize).u32(minimum).u32(preferred).u32(maximum);
    }
    CBytes& ack(uint32_t option = optGo) { return reply(repAck, 0, option); }
    CBytes& listed(const std::string& name, const std::string& description = "") {
        return reply(repServer, static_cast<uint32_t>(4 + name.size() + description.size()), optList)
            .u32(static_cast<uint32_t>(name.size()))
            .text(name)
            .text(description);
    }
    CBytes& simpleReply(uint32_t error, uint64_t cookie) { return u32(simpleReplyMagic).u32(error).u64(cookie); }
};

CBytes goodHandshake(uint64_t size = 1 << 20, uint16_t flags = 0x2d) {
    return CBytes().greeting().exportInfo(size, flags).blockInfo(512, 4096, 1 << 20).ack();
}

}  // namespace

TEST(NbdClientTest, GoAsksForBlockSizesAndTheExportFollowsWhatTheServerSaid) {
    CFakeNbdServer::CScript script;
    script.minimumBlock = 4096;
    script.maximumBlock = 64u << 20;
    CFakeNbdServer server(1 << 20, script);
    auto transport = server.connect();
    klv::CNbdClient client(*transport, L"fake:1");
    const klv::CNbdExport& found = client.negotiate("disk");
    EXPECT_EQ(found.size, 1u << 20);
    EXPECT_TRUE(found.canFlush());
    EXPECT_TRUE(found.canTrim());
    EXPECT_FALSE(found.isReadOnly());
    EXPECT_TRUE(found.blockSizes.advertised);
    EXPECT_EQ(found.blockSizes.minimum, 4096u);
    EXPECT_EQ(found.blockSizes.maximum, 32u << 20);
    EXPECT_EQ(server.getOptions(), std::vector<uint32_t>{optGo});

    std::vector<unsigned char> data(8192, 0xab), back(8192);
    EXPECT_EQ(client.write(4096, data.data(), 8192, true), 0u);
    EXPECT_EQ(client.read(4096, back.data(), 8192), 0u);
    EXPECT_EQ(back, data);
    EXPECT_EQ(client.trim(4096, 4096), 0u);
    EXPECT_EQ(client.flush(), 0u);
    const auto requests = server.getRequests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].command, cmdWrite);
    EXPECT_EQ(requests[0].flags, cmdFlagFua);
    EXPECT_EQ(requests[1].command, cmdRead);
    EXPECT_EQ(requests[2].command, cmdTrim);
    EXPECT_EQ(requests[3].command, cmdFlush);
    EXPECT_NE(requests[0].cookie, requests[1].cookie);
}

TEST(NbdClientTest, WithoutFixedNewstyleOrGoTheExportNameOptionIsUsed) {
    struct Case {
        uint16_t handshakeFlags;
        bool goUnsupported;
        std::vector<uint32_t> options;
    } cases[] = {
        {0, false, {optExportName}},                // no fixed newstyle, 124 zeroes follow
        {1, true, {optGo, optExportName}},          // GO unsupported, zeroes
        {3, true, {optGo, optExportName}},          // GO unsupported, no zeroes
    };
    for (const Case& c : cases) {
        CFakeNbdServer::CScript script;
        script.handshakeFlags = c.handshakeFlags;
        script.goUnsupported = c.goUnsupported;
        CFakeNbdServer server(65536, script);
        auto transport = server.connect();
        klv::CNbdClient client(*transport, L"fake:1");
        const klv::CNbdExport& found = client.negotiate("e");
        EXPECT_EQ(found.size, 65536u);
        EXPECT_FALSE(found.blockSizes.advertised);
        EXPECT_EQ(found.blockSizes.minimum, 512u);
        EXPECT_EQ(server.getOptions(), c.options);
        std::vector<unsigned char> back(512);
        EXPECT_EQ(client.read(0, back.data(), 512), 0u);
    }
}

TEST(NbdClientTest, AGoThatEndsUnsupportedLeavesNothingOfWhatItToldToTheExportNameFallback) {
    struct Case {
        const char* what;
        CBytes told;
    } cases[] = {
        {"block sizes", CBytes().blockInfo(1, 1, 4)},
        {"the export and block sizes", CBytes().exportInfo(1 << 30, 0x2f).blockInfo(4096, 4096, 4096)},
    };
    for (Case& c : cases) {
        CBytes bytes = CBytes().greeting(3);
        bytes.bytes.insert(bytes.bytes.end(), c.told.bytes.begin(), c.told.bytes.end());
        // EXPORT_NAME's answer without the zeroes, then the reply to a read.
        bytes.reply(repErrUnsup, 0).u64(65536).u16(hasFlags).simpleReply(0, 1).text(std::string(8192, 'x'));
        CReplayTransport transport(bytes.bytes);
        klv::CNbdClient client(transport, L"fake:1");
        const klv::CNbdExport& found = client.negotiate("e");
        EXPECT_EQ(found.size, 65536u) << c.what;
        EXPECT_EQ(found.flags, hasFlags) << c.what;
        EXPECT_FALSE(found.blockSizes.advertised) << c.what;
        EXPECT_EQ(found.blockSizes.minimum, 512u) << c.what;
        EXPECT_EQ(found.blockSizes.maximum, maxRequestLength) << c.what;
        std::vector<unsigned char> back(8192);
        EXPECT_EQ(client.read(0, back.data(), 8192), 0u) << c.what;
        EXPECT_EQ(catchError([&] { client.read(0, back.data(), 1); }).getMessage(),
                  vesk::String(L"An NBD request was not sent: not aligned to the minimum block size."))
            << c.what;
    }
}

TEST(NbdClientTest, ARefusalIsOneSentenceWithTheServersTextAndEndsWithAbort) {
    // An unknown name asks for the list of exports too; a server that does not list leaves the
    // sentence as it is.
    struct Case {
        uint32_t refusal;
        const wchar_t* reason;
        std::vector<uint32_t> options;
    } cases[] = {
        {repErrUnknown, L"it has no export of that name", {optGo, optList, optAbort}},
        {repErrTlsReqd, L"it requires TLS; connect with nbds:// instead of nbd://", {optGo, optAbort}},
        {repErrPolicy, L"its policy forbids it", {optGo, optAbort}},
        {repErrorBit | 77, L"for a reason it did not name", {optGo, optAbort}},
    };
    for (const Case& c : cases) {
        CFakeNbdServer::CScript script;
        script.refusal = c.refusal;
        script.refusalText = "go away\n";
        CFakeNbdServer server(65536, script);
        auto transport = server.connect();
        klv::CNbdClient client(*transport, L"fake:1");
        const vesk::CError error = catchError([&] { client.negotiate("missing"); });
        EXPECT_EQ(error.getCategory(), vesk::String(L"nbd"));
        EXPECT_EQ(error.getCode(), static_cast<long long>(c.refusal));
        EXPECT_EQ(error.getMessage(), vesk::String(L"The NBD server fake:1 refused the export \"missing\": ") + c.reason +
                                          L" (it said: \"go away?\").");
        EXPECT_EQ(server.getOptions(), c.options);
        EXPECT_TRUE(client.isBroken());
    }
}

namespace {

// The options a client sent after its flags, in order.
std::vector<uint32_t> optionsSent(const std::vector<unsigned char>& sent) {
    std::vector<uint32_t> options;
    for (size_t at = 4; at + 16 <= sent.size();) {
        if (getUInt64(sent.data() + at) != optionMagic) break;
        options.push_back(getUInt32(sent.data() + at + 8));
        at += 16 + getUInt32(sent.data() + at + 12);
    }
    return options;
}

}  // namespace

TEST(NbdClientTest, WithTlsRequiredStartTlsComesRightAfterTheFlagsAndEverythingElseInsideIt) {
    CBytes bytes = CBytes().greeting().reply(repAck, 0, optStartTls);
    const CBytes inside = goodHandshake();
    // What follows the acknowledgement stands for the bytes TLS opens: the handshake without its greeting.
    bytes.bytes.insert(bytes.bytes.end(), inside.bytes.begin() + 18, inside.bytes.end());
    bytes.simpleReply(0, 1).text(std::string(512, 'r'));
    CReplayTransport transport(bytes.bytes);
    klv::CNbdClient client(transport, L"fake:1", klv::CNbdClient::defaultTimeoutMs, true);
    client.negotiate("disk");
    // The flags (4 bytes), then STARTTLS with no data (16): TLS starts there, GO inside it.
    EXPECT_EQ(transport.tlsStartedAt, 20);
    EXPECT_EQ(optionsSent(transport.sent), (std::vector<uint32_t>{optStartTls, optGo}));
    std::vector<unsigned char> back(512);
    EXPECT_EQ(client.read(0, back.data(), 512), 0u);
    EXPECT_EQ(back, std::vector<unsigned char>(512, 'r'));
}

TEST(NbdClientTest, ATlsThatCannotStartEndsTheHandshakeAndNothingIsSentInTheClear) {
    struct Case {
        const char* name;
        CBytes server;
        bool tlsFails;
        long long code;
        const wchar_t* message;
        std::vector<uint32_t> options;
    } cases[] = {
        {"policy", CBytes().greeting().reply(repErrPolicy, 12, optStartTls).text("TLS disabled"), false, repErrPolicy,
         L"The NBD server fake:1 refused TLS: its policy forbids it (it said: \"TLS disabled\"); nbds:// never falls back to an "
         L"unprotected connection.",
         {optStartTls, optAbort}},
        {"unsupported", CBytes().greeting().reply(repErrUnsup, 0, optStartTls), false, repErrUnsup,
         L"The NBD server fake:1 refused TLS: it does not support the request; nbds:// never falls back", {optStartTls, optAbort}},
        {"no fixed newstyle", CBytes().greeting(0), false, repErrUnsup, L"cannot start TLS: it does not speak fixed newstyle", {}},
        {"acknowledgement with data", CBytes().greeting().reply(repAck, 2, optStartTls).u16(0), false, -1,
         L"an acknowledgement of STARTTLS with data", {optStartTls}},
        {"reply of another kind", CBytes().greeting().reply(repInfo, 0, optStartTls), false, -1,
         L"an option reply of type 3 to STARTTLS", {optStartTls}},
        {"handshake fails", CBytes().greeting().reply(repAck, 0, optStartTls), true, -1, L"The fake TLS handshake failed.",
         {optStartTls}},
    };
    for (Case& c : cases) {
        CReplayTransport transport(c.server.bytes);
        transport.tlsFails = c.tlsFails;
        klv::CNbdClient client(transport, L"fake:1", klv::CNbdClient::defaultTimeoutMs, true);
        const vesk::CError error = catchError([&] { client.negotiate("disk"); });
        EXPECT_EQ(error.getCode(), c.code) << c.name << ": " << error.what();
        EXPECT_NE(error.getMessage().find(c.message), vesk::String::npos) << c.name << ": " << error.what();
        EXPECT_EQ(optionsSent(transport.sent), c.options) << c.name;
        EXPECT_EQ(transport.tlsStartedAt, c.tlsFails ? 20 : -1) << c.name;
        EXPECT_TRUE(client.isBroken()) << c.name;
    }
}


TEST(NbdClientTest, ARefusedExportNameIsToldWithTheNamesTheServerLists) {
    std::vector<std::string> many;
    for (int i = 1; i <= 20; ++i) many.push_back("disk" + std::to_string(i));
    const struct {
        std::vector<std::string> names;
        const wchar_t* listing;
    } cases[] = {
        {{"disk", "backup"}, L"; it serves \"disk\", \"backup\"."},
        {{""}, L"; it serves \"\" (the default export)."},
        {{}, L"; it lists no export."},
        {many, L"\"disk15\", \"disk16\" and 4 more."},
    };
    for (const auto& c : cases) {
        CFakeNbdServer::CScript script;
        script.refusal = repErrUnknown;
        script.listsExports = true;
        script.exportNames = c.names;
        CFakeNbdServer server(65536, script);
        auto transport = server.connect();
        klv::CNbdClient client(*transport, L"fake:1");
        const vesk::CError error = catchError([&] { client.negotiate("dsik"); });
        const vesk::String message = error.getMessage();
        EXPECT_EQ(message.find(L"The NBD server fake:1 refused the export \"dsik\": it has no export of that name; "), 0u)
            << error.what();
        EXPECT_EQ(message.substr(message.getLength() - wcslen(c.listing)), vesk::String(c.listing)) << error.what();
        EXPECT_EQ(error.getCode(), static_cast<long long>(repErrUnknown));
        EXPECT_EQ(server.getOptions(), (std::vector<uint32_t>{optGo, optList, optAbort}));
    }
}

TEST(NbdClientTest, AListingThatBreaksTheProtocolOrIsRefusedLeavesTheRefusalAsItIs) {
    const auto refusedGo = [] { return CBytes().greeting().reply(repErrUnknown, 0); };
    CBytes endless = refusedGo();
    for (int i = 0; i <= 65536; ++i) endless.listed("x");
    const struct {
        const char* what;
        CBytes bytes;
    } cases[] = {
        {"refused", refusedGo().reply(repErrPolicy, 2, optList).text("no").ack(optAbort)},
        {"a name longer than its reply", refusedGo().reply(repServer, 8, optList).u32(5).text("abcd")},
        {"a reply without the name's length", refusedGo().reply(repServer, 2, optList).text("ab")},
        {"a huge reply", refusedGo().reply(repServer, 0xfffffff0u, optList)},
        {"a reply of another type", refusedGo().reply(repInfo, 0, optList)},
        {"a list without end", endless},
        {"cut in the list", refusedGo().listed("disk")},
    };
    for (const auto& c : cases) {
        CReplayTransport transport(c.bytes.bytes);
        klv::CNbdClient client(transport, L"fake:1");
        const vesk::CError error = catchError([&] { client.negotiate("dsik"); });
        EXPECT_EQ(error.getMessage(), vesk::String(L"The NBD server fake:1 refused the export \"dsik\": it has no export "
                                                   L"of that name."))
            << c.what << ": " << error.what();
        EXPECT_EQ(error.getCode(), static_cast<long long>(repErrUnknown)) << c.what;
        EXPECT_TRUE(client.isBroken()) << c.what;
    }

    // A description after the name is skipped; with TLS the listing is asked for inside it.
    CReplayTransport transport(CBytes()
                                   .greeting()
                                   .ack(optStartTls)
                                   .reply(repErrUnknown, 0)
                                   .listed("disk", "the main disk")
                                   .listed("spare")
                                   .ack(optList)
                                   .ack(optAbort)
                                   .bytes);
    klv::CNbdClient client(transport, L"fake:1", klv::CNbdClient::defaultTimeoutMs, true);
    const vesk::CError error = catchError([&] { client.negotiate("dsik"); });
    EXPECT_NE(error.getMessage().find(L"it has no export of that name; it serves \"disk\", \"spare\"."), vesk::String::npos)
        << error.what();
    ASSERT_GE(transport.tlsStartedAt, 0);
    // After the TLS start: GO for "dsik" (a header of 16 bytes, the name with its length, one
    // information request), then LIST.
    const size_t list = static_cast<size_t>(transport.tlsStartedAt) + 16 + 4 + 4 + 4;
    ASSERT_GE(transport.sent.size(), list + 16);
    EXPECT_EQ(getUInt32(transport.sent.data() + list + 8), static_cast<uint32_t>(optList));
}

TEST(NbdClientTest, APeerThatIsNotAnNbdServerIsShownByWhatItSent) {
    using EEnd = CReplayTransport::EEnd;
    const struct {
        const char* what;
        std::string bytes;
        EEnd end;
        const wchar_t* message;
    } cases[] = {
        {"an SSH server", "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n", EEnd::silence,
         L"The server fake:1 is not an NBD server: it sent \"SSH-2.0-OpenSSH_9.2p1 Debian-2\\r\\n\" (a greeting without "
         L"NBDMAGIC)."},
        {"binary", std::string("\x01\x02\"\\ab\x7f\xff\t0123456789", 19), EEnd::silence,
         L"it sent \"\\x01\\x02\\\"\\\\ab\\x7f\\xff\\t0123456789\" (a greeting"},
        // Known at the first byte that is not NBDMAGIC's: no wait for the rest of a greeting.
        {"a few bytes, then silence", "220 ok\n", EEnd::silence, L"it sent \"220 ok\\n\" (a greeting without NBDMAGIC)."},
        {"a few bytes, then the end", "HELLO", EEnd::close, L"it sent \"HELLO\" (a greeting"},
        {"NBD's first bytes, then others", "NBDMAGIX", EEnd::silence, L"it sent \"NBDMAGIX\" (a greeting"},
    };
    for (const auto& c : cases) {
        CReplayTransport transport(std::vector<unsigned char>(c.bytes.begin(), c.bytes.end()), c.end);
        klv::CNbdClient client(transport, L"fake:1", 400);
        const CClock::time_point start = CClock::now();
        const vesk::CError error = catchError([&] { client.negotiate(""); });
        EXPECT_LT(msSince(start), 300) << c.what << ": told at once, not at the time-out";
        EXPECT_NE(error.getMessage().find(c.message), vesk::String::npos) << c.what << ": " << error.what();
        EXPECT_EQ(error.getCategory(), vesk::String(L"nbd")) << c.what;
        EXPECT_FALSE(klv::CNbdClient::isSilentServer(error)) << c.what;
        EXPECT_TRUE(client.isBroken()) << c.what;
        EXPECT_TRUE(transport.sent.empty()) << c.what;
    }

    // NBD's greeting begun and stalled is a slow server's time-out, nothing else.
    CReplayTransport stalled(CBytes().u64(initMagic).bytes, CReplayTransport::EEnd::silence);
    klv::CNbdClient slowClient(stalled, L"fake:1", 400);
    const vesk::CError slow = catchError([&] { slowClient.negotiate(""); });
    EXPECT_EQ(slow.getCode(), klv::INbdTransport::timedOutError) << slow.what();
    EXPECT_FALSE(klv::CNbdClient::isSilentServer(slow));

    // Nothing at all: the server took the connection and is silent.
    CReplayTransport silent({}, EEnd::silence);
    klv::CNbdClient client(silent, L"fake:1", 400);
    const vesk::CError error = catchError([&] { client.negotiate(""); });
    EXPECT_EQ(error.getMessage(), vesk::String(L"The NBD server fake:1 took the connection, but sent no NBD greeting within 400 ms."));
    EXPECT_EQ(error.getCode(), klv::INbdTransport::timedOutError);
    EXPECT_TRUE(klv::CNbdClient::isSilentServer(error));
}

TEST(NbdClientTest, RequestsThatBreakTheExportsRulesAreNeverSent) {
    CFakeNbdServer::CScript script;
    script.transmissionFlags = hasFlags;  // no flush, FUA or trim
    script.minimumBlock = 4096;
    script.maximumBlock = 65536;
    CFakeNbdServer server(1 << 20, script);
    auto transport = server.connect();
    klv::CNbdClient client(*transport, L"fake:1");
    client.negotiate("");
    std::vector<unsigned char> data(1 << 20);
    const std::function<void()> refused[] = {
        [&] { client.read(512, data.data(), 4096); },           // offset not aligned
        [&] { client.read(0, data.data(), 512); },              // length not aligned
        [&] { client.read(0, data.data(), 0); },                // zero length
        [&] { client.read(0, data.data(), 65536 + 4096); },     // above the maximum
        [&] { client.read((1 << 20) - 4096, data.data(), 8192); },  // beyond the end
        [&] { client.write(0, data.data(), 4096, true); },      // FUA not advertised
        [&] { client.trim(0, 4096); },                          // trim not advertised
        [&] { client.flush(); },                                // flush not advertised
    };
    for (const auto& request : refused) {
        const vesk::CError error = catchError(request);
        EXPECT_NE(error.getMessage().find(L"An NBD request was not sent"), vesk::String::npos) << error.what();
        EXPECT_FALSE(client.isBroken());
    }
    EXPECT_TRUE(server.getRequests().empty());
    EXPECT_EQ(client.read(0, data.data(), 65536), 0u);
}

TEST(NbdClientTest, AnOddSizedExportWithoutBlockSizesTakesItsShortLastBlockAndNothingElseOffTheSectors) {
    constexpr uint64_t size = (1 << 20) + 1000;
    for (bool advertised : {false, true}) {
        SCOPED_TRACE(advertised);
        CFakeNbdServer::CScript script;
        script.advertiseBlockSizes = advertised;
        script.minimumBlock = 512;
        CFakeNbdServer server(size, script);
        auto transport = server.connect();
        klv::CNbdClient client(*transport, L"fake:1");
        client.negotiate("");
        std::vector<unsigned char> data(4096, 7);
        const auto refused = [&](const std::function<void()>& request) {
            EXPECT_NE(catchError(request).getMessage().find(L"An NBD request was not sent"), vesk::String::npos);
        };
        refused([&] { client.read(size - 1000, data.data(), 999); });   // short, but not to the end
        refused([&] { client.write(size - 999, data.data(), 999, false); });  // to the end, off the sectors
        if (advertised) {
            refused([&] { client.read(size - 1000, data.data(), 1000); });
        } else {
            EXPECT_EQ(client.write(size - 1000, data.data(), 1000, false), 0u);
            EXPECT_EQ(client.read(size - 1512, data.data(), 1512), 0u);
            EXPECT_EQ(server.getBytes().back(), 7);
        }
    }
}

TEST(NbdClientTest, AnErrorReplyCarriesNoDataAndTheConnectionGoesOn) {
    CFakeNbdServer::CScript script;
    script.onRequest = [](const CFakeNbdServer::CRequest&, int number) { return number == 1 ? static_cast<int>(errIo) : 0; };
    CFakeNbdServer server(65536, script);
    auto transport = server.connect();
    klv::CNbdClient client(*transport, L"fake:1");
    client.negotiate("");
    std::vector<unsigned char> back(4096, 0x55);
    EXPECT_EQ(client.read(0, back.data(), 4096), static_cast<uint32_t>(errIo));
    EXPECT_EQ(back, std::vector<unsigned char>(4096, 0x55));
    EXPECT_FALSE(client.isBroken());
    EXPECT_EQ(client.read(0, back.data(), 4096), 0u);
    EXPECT_EQ(back, std::vector<unsigned char>(4096, 0));
}

TEST(NbdClientTest, AServerThatBreaksTheProtocolBreaksTheConnection) {
    struct Case {
        const char* what;
        CBytes bytes;
        const wchar_t* message;
    } cases[] = {
        {"wrong greeting", CBytes().u64(0x1234).u64(optionMagic).u16(3), L"a greeting without NBDMAGIC"},
        {"old style", CBytes().u64(initMagic).u64(oldStyleMagic), L"an old-style greeting"},
        {"no IHAVEOPT", CBytes().u64(initMagic).u64(7).u16(3), L"a greeting without IHAVEOPT"},
        {"reply magic", CBytes().greeting().u64(5).u32(optGo).u32(repAck).u32(0), L"a wrong magic"},
        {"reply to another option", CBytes().greeting().u64(optionReplyMagic).u32(optAbort).u32(repAck).u32(0),
         L"a reply for option 2 to option 7"},
        {"ack without export", CBytes().greeting().ack(), L"without the export's size and flags"},
        {"ack with data", CBytes().greeting().exportInfo(4096, 1).reply(repAck, 4).u32(0), L"an acknowledgement with data"},
        {"huge reply", CBytes().greeting().reply(repInfo, 0xfffffff0u), L"an option reply of 4294967280 bytes"},
        {"short info", CBytes().greeting().reply(repInfo, 1).put(0, 1), L"an information reply without its kind"},
        {"export info of wrong length", CBytes().greeting().reply(repInfo, 13).u16(infoExport).u64(1).u16(1).put(0, 1),
         L"information of kind 0 in 13 bytes"},
        {"unknown reply type", CBytes().greeting().reply(42, 0), L"an option reply of unknown type 42"},
        {"no has-flags", CBytes().greeting().exportInfo(4096, 0).ack(), L"transmission flags without has-flags"},
        {"size near 2^64", CBytes().greeting().exportInfo(0xfffffffffffffe00ULL, 1).ack(), L"an export size of"},
        {"bad block sizes", CBytes().greeting().exportInfo(4096, 1).blockInfo(3, 4096, 4096).ack(), L"block sizes 3, 4096, 4096"},
        {"cut in haggling", CBytes().greeting().exportInfo(4096, 1), L"End of the replayed bytes."},
    };
    for (Case& c : cases) {
        CReplayTransport transport(c.bytes.bytes);
        klv::CNbdClient client(transport, L"fake:1");
        const vesk::CError error = catchError([&] { client.negotiate(""); });
        EXPECT_NE(error.getMessage().find(c.message), vesk::String::npos) << c.what << ": " << error.what();
        EXPECT_TRUE(client.isBroken()) << c.what;
        std::vector<unsigned char> back(512);
        catchError([&] { client.read(0, back.data(), 512); });
    }
}

TEST(NbdClientTest, UnknownInformationIsSkippedAndAnyOrderTaken) {
    CBytes bytes = CBytes().greeting().blockInfo(4096, 4096, 1 << 20);
    bytes.reply(repInfo, 7).u16(99).text("hello");
    bytes.exportInfo(1 << 20, 0x0f).ack().simpleReply(0, 1);
    CReplayTransport transport(bytes.bytes);
    klv::CNbdClient client(transport, L"fake:1");
    const klv::CNbdExport& found = client.negotiate("");
    EXPECT_EQ(found.blockSizes.minimum, 4096u);
    EXPECT_TRUE(found.isReadOnly());
    EXPECT_EQ(client.flush(), 0u);
}

TEST(NbdClientTest, RepliesThatAnswerSomethingElseBreakTheConnection) {
    struct Case {
        const char* what;
        CBytes reply;
        const wchar_t* message;
    } cases[] = {
        {"a cookie never sent", CBytes().simpleReply(0, 99), L"a reply for cookie 99 while 1 was awaited"},
        {"a structured reply", CBytes().u32(structuredReplyMagic).u32(0).u64(1), L"a structured reply"},
        {"a wrong magic", CBytes().u32(0x12345678).u32(0).u64(1), L"a reply with a wrong magic"},
        {"a read's data cut short", CBytes().simpleReply(0, 1).text(std::string(100, 'x')), L"End of the replayed bytes."},
    };
    for (Case& c : cases) {
        CBytes bytes = goodHandshake();
        bytes.bytes.insert(bytes.bytes.end(), c.reply.bytes.begin(), c.reply.bytes.end());
        CReplayTransport transport(bytes.bytes);
        klv::CNbdClient client(transport, L"fake:1");
        client.negotiate("");
        std::vector<unsigned char> back(512);
        const vesk::CError error = catchError([&] { client.read(0, back.data(), 512); });
        EXPECT_NE(error.getMessage().find(c.message), vesk::String::npos) << c.what << ": " << error.what();
        EXPECT_TRUE(client.isBroken());
        const vesk::CError again = catchError([&] { client.read(0, back.data(), 512); });
        EXPECT_NE(again.getMessage().find(L"the connection is broken"), vesk::String::npos) << again.what();
    }
}

TEST(NbdClientTest, TheHandshakeEchoesOnlyTheFlagsTheServerOffered) {
    for (uint16_t offered : {0, 1, 3, 0xffff}) {
        CReplayTransport transport(CBytes().greeting(offered).bytes);
        klv::CNbdClient client(transport, L"fake:1");
        catchError([&] { client.negotiate(""); });
        ASSERT_GE(transport.sent.size(), 4u);
        EXPECT_EQ(getUInt32(transport.sent.data()), static_cast<uint32_t>(offered & 3)) << offered;
    }
}

namespace {

// A server that greets and then answers GO with one information reply after another, without
// end: each of an unknown kind, or each the export's size again. It stops only when a client has
// read far more than any handshake takes.
class CEndlessInfoTransport : public klv::INbdTransport {
public:
    explicit CEndlessInfoTransport(uint16_t kind) {
        pending = CBytes().greeting().bytes;
        CBytes one;
        if (kind == infoExport) one.exportInfo(1 << 20, 1);
        else one.reply(repInfo, 6).u16(kind).text("name");
        reply = one.bytes;
    }
    void send(const void*, size_t, const void*, size_t) override {}
    void setDeadline(std::chrono::steady_clock::time_point) override {}
    void abort() noexcept override {}
    void receive(void* data, size_t length) override {
        auto* out = static_cast<unsigned char*>(data);
        while (length > 0) {
            if (head == pending.size()) {
                if (++replies > 100000) throw vesk::CError(L"The endless server gave up first.", L"nbd", -1);
                pending = reply;
                head = 0;
            }
            const size_t part = std::min(length, pending.size() - head);
            std::memcpy(out, pending.data() + head, part);
            head += part;
            out += part;
            length -= part;
        }
    }
    int replies = 0;

private:
    std::vector<unsigned char> pending, reply;
    size_t head = 0;
};

}  // namespace

TEST(NbdClientTest, AServerThatNeverEndsItsInformationRepliesBreaksTheConnection) {
    for (uint16_t kind : {uint16_t(99), uint16_t(infoExport)}) {
        CEndlessInfoTransport transport(kind);
        klv::CNbdClient client(transport, L"fake:1");
        const vesk::CError error = catchError([&] { client.negotiate(""); });
        EXPECT_NE(error.getMessage().find(L"more than 64 replies to GO"), vesk::String::npos) << kind << ": " << error.what();
        EXPECT_LE(transport.replies, 65) << kind;
        EXPECT_TRUE(client.isBroken());
    }
}

namespace {

// A handshake that takes many short receives: each bounded call would pass on its own, the whole
// never within the bound.
CBytes aLongHandshake() {
    CBytes bytes = CBytes().greeting();
    for (int i = 0; i < 12; ++i) bytes.reply(repInfo, 6).u16(99).text("name");
    return bytes.exportInfo(1 << 20, 0x2d).blockInfo(512, 4096, 1 << 20).ack();
}

}  // namespace

TEST(NbdClientTest, TheWholeHandshakeIsBoundedByTheTimeoutHoweverSlowlyTheServerSendsIt) {
    // 10 ms a byte: at most 200 ms a receive, over 4 s for the whole.
    CReplayTransport transport(aLongHandshake().bytes);
    transport.msPerByte = 10;
    klv::CNbdClient client(transport, L"fake:1", 400);
    const CClock::time_point start = CClock::now();
    const vesk::CError error = catchError([&] { client.negotiate(""); });
    const long long elapsed = msSince(start);
    EXPECT_EQ(error.getCategory(), vesk::String(L"sys"));
    EXPECT_EQ(error.getCode(), klv::INbdTransport::timedOutError);
    EXPECT_GE(elapsed, 390);
    EXPECT_LT(elapsed, 2000);
    EXPECT_TRUE(client.isBroken());
}

TEST(NbdClientTest, EachRequestIsBoundedOnItsOwnFromItsSendingToTheLastByteOfItsReply) {
    CBytes bytes = goodHandshake();
    bytes.simpleReply(0, 1).simpleReply(0, 2).simpleReply(0, 3).text(std::string(512, 'x'));
    CReplayTransport transport(bytes.bytes);
    klv::CNbdClient client(transport, L"fake:1", 400);
    client.negotiate("");
    // Idle past the bound of the handshake: a connection is bounded only while it exchanges.
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    // 20 ms a byte: a flush's reply takes 320 ms, two of them more than the bound together.
    transport.msPerByte = 20;
    EXPECT_EQ(client.flush(), 0u);
    EXPECT_EQ(client.flush(), 0u);
    // A read's reply and its data: over 10 s at this pace.
    std::vector<unsigned char> back(512);
    const CClock::time_point start = CClock::now();
    const vesk::CError error = catchError([&] { client.read(0, back.data(), 512); });
    const long long elapsed = msSince(start);
    EXPECT_EQ(error.getCategory(), vesk::String(L"sys"));
    EXPECT_EQ(error.getCode(), klv::INbdTransport::timedOutError);
    EXPECT_GE(elapsed, 390);
    EXPECT_LT(elapsed, 2000);
    EXPECT_TRUE(client.isBroken());
}

TEST(NbdClientTest, ATimeoutOfZeroOrLessSetsNoDeadline) {
    for (int timeoutMs : {0, -1}) {
        CBytes bytes = goodHandshake();
        bytes.simpleReply(0, 1);
        CReplayTransport transport(bytes.bytes);
        transport.deadline = CClock::now();
        klv::CNbdClient client(transport, L"fake:1", timeoutMs);
        client.negotiate("");
        EXPECT_EQ(transport.deadline, CClock::time_point::max()) << timeoutMs;
        transport.deadline = CClock::now();
        EXPECT_EQ(client.flush(), 0u) << timeoutMs;
        EXPECT_EQ(transport.deadline, CClock::time_point::max()) << timeoutMs;
    }
}

TEST(NbdClientTest, TheBoundHoldsAgainstAServerThatNeverGreetsOrTricklesItsReplies) {
    struct Case {
        const char* what;
        bool neverGreet;
        int trickleMs;
    } cases[] = {
        {"no greeting", true, 0},
        {"a read's reply at a byte every 10 ms", false, 10},
    };
    for (const Case& c : cases) {
        CFakeNbdServer::CScript script;
        script.neverGreet = c.neverGreet;
        script.trickleMs = c.trickleMs;
        script.trickleRepliesOnly = true;
        CFakeNbdServer server(1 << 20, script);
        auto transport = server.connect();
        klv::CNbdClient client(*transport, L"fake:1", 400);
        std::vector<unsigned char> back(4096);
        CClock::time_point start = CClock::now();
        const vesk::CError error = catchError([&] {
            client.negotiate("");
            start = CClock::now();
            client.read(0, back.data(), 4096);
        });
        const long long elapsed = msSince(start);
        EXPECT_EQ(error.getCode(), klv::INbdTransport::timedOutError) << c.what << ": " << error.what();
        EXPECT_GE(elapsed, 390) << c.what;
        EXPECT_LT(elapsed, 2000) << c.what;
        EXPECT_TRUE(client.isBroken()) << c.what;
    }
}

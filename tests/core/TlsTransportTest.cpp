// The TLS record layer between the NBD client and the socket, over a TLS library that the test
// plays (CFakeTlsEngine): what crosses the wire, how records that are split, gathered, empty or
// interleaved with post-handshake messages reach the client, and what the layer refuses.
#include "CatchError.h"
#include "FakeTlsEngine.h"

#include "tls/TlsTransport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// The server's bytes, each receive taking exactly what it asks for; every send kept as one call,
// in a record that outlives the transport. The end of the bytes is the server's close, or a reset.
class CScriptedTransport : public klv::INbdTransport {
public:
    explicit CScriptedTransport(std::vector<std::vector<unsigned char>>& sends) : sends(sends) {}
    void send(const void* first, size_t firstLength, const void* second, size_t secondLength) override {
        std::vector<unsigned char> call(static_cast<const unsigned char*>(first), static_cast<const unsigned char*>(first) + firstLength);
        if (secondLength)
            call.insert(call.end(), static_cast<const unsigned char*>(second), static_cast<const unsigned char*>(second) + secondLength);
        sends.push_back(call);
    }
    void receive(void* data, size_t length) override {
        if (bytes.size() - head < length) {
            if (resetAtEnd) vesk::throwSysError(resetError, vesk::CProps().add(L"func", L"recv"));
            throwClosed(L"CScriptedTransport", L"fake:1");
        }
        std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(head), bytes.begin() + static_cast<std::ptrdiff_t>(head + length),
                  static_cast<unsigned char*>(data));
        head += length;
    }
    void setDeadline(std::chrono::steady_clock::time_point) override {}
    void abort() noexcept override { aborted = true; }
    bool hasBytesAhead() const override { return bytesAhead; }

    void add(const std::vector<unsigned char>& more) { bytes.insert(bytes.end(), more.begin(), more.end()); }

    std::vector<std::vector<unsigned char>>& sends;
    bool bytesAhead = false;
    bool resetAtEnd = false;
    bool aborted = false;

private:
    std::vector<unsigned char> bytes;
    size_t head = 0;
};

std::vector<unsigned char> bytesOf(const std::string& text) { return std::vector<unsigned char>(text.begin(), text.end()); }

struct CFixture {
    explicit CFixture(size_t maximumPlaintext = 100, bool clientCertificate = false) {
        auto below = std::make_unique<CScriptedTransport>(sends);
        auto made = std::make_unique<CFakeTlsEngine>(maximumPlaintext, clientCertificate);
        wire = below.get();
        engine = made.get();
        transport = std::make_unique<klv::CTlsTransport>(std::move(below), std::move(made), L"fake:1");
    }
    // The server's flight: a message in two records, then the end of its handshake.
    void serverHandshake() {
        wire->add(CFakeTlsEngine::handshakeRecord("server hello"));
        wire->add(CFakeTlsEngine::handshakeRecord("part of a certificate"));
        wire->add(CFakeTlsEngine::handshakeRecord("rest of it"));
        wire->add(CFakeTlsEngine::handshakeRecord("done"));
    }

    std::vector<std::vector<unsigned char>> sends;
    CScriptedTransport* wire;
    CFakeTlsEngine* engine;
    std::unique_ptr<klv::CTlsTransport> transport;
};

}  // namespace

TEST(TlsTransportTest, BytesPassInTheClearUntilStartTlsAndOnlyRecordsAfter) {
    CFixture fixture;
    fixture.wire->add(bytesOf("greeting"));
    unsigned char greeting[8];
    fixture.transport->receive(greeting, sizeof greeting);
    fixture.transport->send("flags", 5, nullptr, 0);
    ASSERT_EQ(fixture.sends.size(), 1u);
    EXPECT_EQ(fixture.sends[0], bytesOf("flags"));

    fixture.serverHandshake();
    fixture.transport->startTls();
    // The client hello, and the answer to the server's last message; the server checked once.
    ASSERT_EQ(fixture.sends.size(), 3u);
    EXPECT_EQ(fixture.sends[1], CFakeTlsEngine::handshakeRecord("client hello"));
    EXPECT_EQ(fixture.sends[2], CFakeTlsEngine::handshakeRecord("finished"));
    EXPECT_EQ(fixture.engine->acceptChecks, 1);

    fixture.transport->send("option", 6, nullptr, 0);
    std::vector<unsigned char> plaintext;
    size_t records = 0;
    ASSERT_TRUE(CFakeTlsEngine::openAll(fixture.sends.back(), plaintext, records));
    EXPECT_EQ(plaintext, bytesOf("option"));
}

TEST(TlsTransportTest, ARequestOfManyRecordsLeavesInOneSendAndLargerOnesInAFew) {
    CFixture fixture(100);
    fixture.serverHandshake();
    fixture.transport->startTls();
    struct Case {
        size_t headerLength;
        size_t dataLength;
        size_t sends;
    } cases[] = {
        {28, 0, 1},
        {28, 1000, 1},      // 11 records, the header sharing the first with the data
        {28, 72, 1},        // exactly one full record
        {0, 100 * 1024, 1},
        {28, klv::CTlsTransport::maxGatheredPlaintext + 1000, 2},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> header(c.headerLength), data(c.dataLength);
        for (size_t i = 0; i < header.size(); ++i) header[i] = static_cast<unsigned char>(i * 7);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 13 + 1);
        const size_t before = fixture.sends.size();
        fixture.transport->send(header.data(), header.size(), c.dataLength ? data.data() : nullptr, data.size());
        ASSERT_EQ(fixture.sends.size() - before, c.sends) << c.dataLength;
        std::vector<unsigned char> plaintext;
        size_t records = 0, total = 0;
        for (size_t i = before; i < fixture.sends.size(); ++i) {
            size_t some = 0;
            ASSERT_TRUE(CFakeTlsEngine::openAll(fixture.sends[i], plaintext, some));
            total += some;
        }
        records = total;
        std::vector<unsigned char> expected = header;
        expected.insert(expected.end(), data.begin(), data.end());
        EXPECT_EQ(plaintext, expected) << c.dataLength;
        EXPECT_EQ(records, (expected.size() + 99) / 100) << c.dataLength;
    }
}

TEST(TlsTransportTest, RepliesComeWholeAcrossSplitEmptyAndInterleavedRecords) {
    CFixture fixture;
    fixture.serverHandshake();
    // Data right behind the handshake, then records of every shape: an empty one (Wine's answer
    // to an alert), a post-handshake message between two halves of a reply, and a record whose
    // bytes a receive takes in pieces.
    std::vector<unsigned char> reply(350);
    for (size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<unsigned char>(i * 31 + 3);
    fixture.wire->add(CFakeTlsEngine::sealed(std::vector<unsigned char>(reply.begin(), reply.begin() + 100)));
    fixture.wire->add(CFakeTlsEngine::sealed({}));
    fixture.wire->add(CFakeTlsEngine::sealed(std::vector<unsigned char>(reply.begin() + 100, reply.begin() + 150)));
    fixture.wire->add(CFakeTlsEngine::handshakeRecord("session ticket"));
    fixture.wire->add(CFakeTlsEngine::sealed(std::vector<unsigned char>(reply.begin() + 150, reply.end())));
    fixture.transport->startTls();

    std::vector<unsigned char> received(reply.size());
    size_t at = 0;
    for (size_t piece : {16, 84, 1, 149, 100}) {
        fixture.transport->receive(received.data() + at, piece);
        at += piece;
    }
    EXPECT_EQ(received, reply);
    EXPECT_EQ(fixture.engine->postHandshakeMessages, 1);
    // The server is checked again after every later handshake message.
    EXPECT_EQ(fixture.engine->acceptChecks, 2);
}

TEST(TlsTransportTest, WhatTheServerSendsOutsideTlsOrBeyondItsBoundsIsRefused) {
    struct Case {
        const char* name;
        std::vector<unsigned char> serverBytes;
        bool bytesAhead;
        const wchar_t* expected;
    } cases[] = {
        {"plaintext read ahead", CFakeTlsEngine::handshakeRecord("done"), true, L"bytes in the clear after it acknowledged STARTTLS"},
        {"not TLS", bytesOf("HTTP/1.1 400 Bad Request\r\n"), false, L"bytes that are not a TLS record"},
        {"a version 2 frame", {22, 2, 0, 0, 4, 1, 2, 3, 4}, false, L"bytes that are not a TLS record"},
        {"record too long", {22, 3, 3, 0x48, 0x01}, false, L"a record of 18433 bytes"},
    };
    for (Case& c : cases) {
        CFixture fixture;
        fixture.wire->bytesAhead = c.bytesAhead;
        fixture.wire->add(c.serverBytes);
        const vesk::CError error = catchError([&] { fixture.transport->startTls(); });
        EXPECT_EQ(error.getCategory(), vesk::String(L"tls")) << c.name << ": " << error.what();
        EXPECT_NE(error.getMessage().find(c.expected), vesk::String::npos) << c.name << ": " << error.what();
        // Refused before a byte of the client's went out, or after its hello alone.
        EXPECT_LE(fixture.sends.size(), 1u) << c.name;
        EXPECT_TRUE(c.bytesAhead ? fixture.sends.empty() : true) << c.name;
    }

    // A handshake message that never ends is cut off at its bound, not buffered without end.
    CFixture endless;
    endless.wire->add(CFakeTlsEngine::handshakeRecord("server hello"));
    for (int i = 0; i < 20; ++i) endless.wire->add(CFakeTlsEngine::handshakeRecord("part" + std::string(16000, 'x')));
    const vesk::CError error = catchError([&] { endless.transport->startTls(); });
    EXPECT_NE(error.getMessage().find(L"a handshake message of more than 262144 bytes"), vesk::String::npos) << error.what();
}

TEST(TlsTransportTest, AServerNotAcceptedGetsNothingInsideTlsAndNoCloseAlert) {
    CFixture fixture;
    fixture.engine->refuseServer = true;
    fixture.serverHandshake();
    const vesk::CError error = catchError([&] { fixture.transport->startTls(); });
    EXPECT_TRUE(klv::isUntrustedCertificate(error)) << error.what();
    EXPECT_THROW(fixture.transport->send("option", 6, nullptr, 0), vesk::CError);
    const size_t sends = fixture.sends.size();
    fixture.transport.reset();
    EXPECT_EQ(fixture.sends.size(), sends);
    for (const auto& sent : fixture.sends) EXPECT_NE(sent.at(0), 23) << "application data after a refused server";
}

TEST(TlsTransportTest, AServerThatEndsTheHandshakeIsOneThatMayWantAClientCertificate) {
    struct Case {
        const char* name;
        bool clientCertificate;
        bool reset;
        bool afterHandshake;
        bool hinted;
    } cases[] = {
        {"closed in the handshake", false, false, false, true},
        {"reset in the handshake", false, true, false, true},
        {"closed at the first reply", false, false, true, true},
        {"with a certificate offered", true, true, false, false},
    };
    for (const Case& c : cases) {
        CFixture fixture(100, c.clientCertificate);
        fixture.wire->resetAtEnd = c.reset;
        fixture.wire->add(CFakeTlsEngine::handshakeRecord("server hello"));
        if (c.afterHandshake) fixture.wire->add(CFakeTlsEngine::handshakeRecord("done"));
        const vesk::CError error = catchError([&] {
            fixture.transport->startTls();
            unsigned char reply[20];
            fixture.transport->receive(reply, sizeof reply);
        });
        const bool hinted = error.getMessage().find(L"the server may require a client certificate") != vesk::String::npos;
        EXPECT_EQ(hinted, c.hinted) << c.name << ": " << error.what();
        if (!c.hinted) {
            EXPECT_TRUE(klv::INbdTransport::isEndedByPeer(error)) << c.name << ": " << error.what();
        }
    }
}

TEST(TlsTransportTest, TheServersCloseAlertEndsTheConnectionAndOursGoesOutOnAGoodClose) {
    CFixture fixture;
    fixture.serverHandshake();
    fixture.wire->add(CFakeTlsEngine::sealed(bytesOf("abc")));
    fixture.wire->add(CFakeTlsEngine::closeAlert());
    fixture.transport->startTls();
    unsigned char some[3];
    fixture.transport->receive(some, sizeof some);
    const vesk::CError closed = catchError([&] { fixture.transport->receive(some, 1); });
    EXPECT_TRUE(klv::INbdTransport::isEndedByPeer(closed)) << closed.what();

    // A session in good order says goodbye when it goes; a broken one does not.
    CFixture polite;
    polite.serverHandshake();
    polite.transport->startTls();
    polite.transport->send("disc", 4, nullptr, 0);
    polite.transport.reset();
    EXPECT_EQ(polite.sends.back(), CFakeTlsEngine::closeAlert());
    const size_t sent = fixture.sends.size();
    fixture.transport.reset();
    EXPECT_EQ(fixture.sends.size(), sent);
}

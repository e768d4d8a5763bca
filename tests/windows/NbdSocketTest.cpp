// The NBD client over Winsock against servers in the test process that misbehave the way a
// network and a real server can: bytes that trickle in, a server that takes the connection and
// never greets, one that vanishes and comes back. Every wait ends within the client's time-out,
// or at once when another thread aborts the connection.
#include <winsock2.h>

#include "CatchError.h"
#include "SocketNbdServer.h"

#include "nbd/NbdClient.h"
#include "nbd/NbdProtocol.h"
#include "nbd/NbdSocket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace klv::nbd;
using CClock = std::chrono::steady_clock;

namespace {

constexpr int boundMs = 500;
// Far beyond the bound: a wait that ends before this was ended by the bound, not by the server.
constexpr long long patienceMs = 2000;

long long msSince(CClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(CClock::now() - start).count();
}

vesk::String serverOf(const CSocketNbdServer& server) {
    return CSocketNbdServer::getHost() + L":" + vesk::String(std::to_wstring(server.getPort()).c_str());
}

}  // namespace

TEST(NbdSocketTest, AServerThatTricklesOrNeverGreetsTimesOutWithinTheBound) {
    struct Case {
        const char* what;
        int trickleMs;
        bool repliesOnly;
        bool neverGreet;
        int callCapMs;  // the socket's bound of each call
    } cases[] = {
        // Each receive call is answered well within its own cap.
        {"a greeting at a byte every 0.4 s", 400, false, false, boundMs},
        {"a read's reply at a byte every 40 ms", 40, true, false, boundMs},
        // Each call's own cap far beyond the patience: only the deadline ends the last call.
        {"a greeting at a byte every 3 s", 3000, false, false, 60000},
        {"no greeting", 0, false, true, 60000},
    };
    for (const Case& c : cases) {
        CFakeNbdServer::CScript script;
        script.trickleMs = c.trickleMs;
        script.trickleRepliesOnly = c.repliesOnly;
        script.neverGreet = c.neverGreet;
        CSocketNbdServer server(1 << 20, script);
        klv::CNbdSocket socket(CSocketNbdServer::getHost(), server.getPort(), c.callCapMs);
        klv::CNbdClient client(socket, serverOf(server), boundMs);
        std::vector<unsigned char> back(4096);
        CClock::time_point start = CClock::now();
        const vesk::CError error = catchError([&] {
            client.negotiate("");
            start = CClock::now();
            client.read(0, back.data(), 4096);
        });
        const long long elapsed = msSince(start);
        EXPECT_EQ(error.getCategory(), vesk::String(L"sys")) << c.what << ": " << error.what();
        EXPECT_EQ(error.getCode(), klv::INbdTransport::timedOutError) << c.what << ": " << error.what();
        EXPECT_GE(elapsed, boundMs - 10) << c.what;
        EXPECT_LT(elapsed, patienceMs) << c.what;
        EXPECT_TRUE(client.isBroken()) << c.what;
    }
}

TEST(NbdSocketTest, AnAbortFromAnotherThreadEndsABlockedReceiveAndEveryLaterCall) {
    CFakeNbdServer::CScript script;
    script.neverGreet = true;
    CSocketNbdServer server(1 << 20, script);
    // Bounds far beyond the test's patience: only the abort can end the wait.
    klv::CNbdSocket socket(CSocketNbdServer::getHost(), server.getPort(), 60000);
    klv::CNbdClient client(socket, serverOf(server), 60000);
    std::thread aborter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        socket.abort();
    });
    const CClock::time_point start = CClock::now();
    const vesk::CError error = catchError([&] { client.negotiate(""); });
    const long long elapsed = msSince(start);
    aborter.join();
    EXPECT_EQ(error.getCategory(), vesk::String(L"sys")) << error.what();
    EXPECT_EQ(error.getCode(), klv::INbdTransport::abortedError) << error.what();
    EXPECT_LT(elapsed, patienceMs);
    unsigned char byte = 0;
    EXPECT_EQ(catchError([&] { socket.receive(&byte, 1); }).getCode(), klv::INbdTransport::abortedError);
    EXPECT_EQ(catchError([&] { socket.send(&byte, 1, nullptr, 0); }).getCode(), klv::INbdTransport::abortedError);
}

TEST(NbdSocketTest, ANameIsResolvedAndAnUnknownOneFailsWithinTheConnectsTimeout) {
    CSocketNbdServer server(1 << 20, CFakeNbdServer::CScript());
    {
        klv::CNbdSocket socket(L"localhost", server.getPort(), boundMs);
        klv::CNbdClient client(socket, L"localhost", boundMs);
        EXPECT_EQ(client.negotiate("").size, 1u << 20);
        std::vector<unsigned char> back(4096);
        EXPECT_EQ(client.read(0, back.data(), 4096), 0u);
    }
    // However long the resolver takes to say so, the connect's time-out bounds the wait.
    const CClock::time_point start = CClock::now();
    const vesk::CError error = catchError([&] { klv::CNbdSocket(L"no-such-host.invalid", server.getPort(), boundMs); });
    EXPECT_LT(msSince(start), patienceMs);
    EXPECT_EQ(error.getCategory(), vesk::String(L"sys")) << error.what();
    EXPECT_TRUE(error.getCode() == WSAHOST_NOT_FOUND || error.getCode() == klv::INbdTransport::timedOutError)
        << error.what();
    EXPECT_EQ(error.getProps().get(L"func"), vesk::String(L"GetAddrInfoW")) << error.what();
}

TEST(NbdSocketTest, AServerThatVanishesDropsTheRequestInHandAndClosesNewConnectionsUntilItIsBack) {
    CFakeNbdServer::CScript script;
    script.vanishAtRequest = 2;
    script.vanishMs = 600;
    CSocketNbdServer server(1 << 20, script);
    std::vector<unsigned char> back(4096);
    klv::CNbdSocket socket(CSocketNbdServer::getHost(), server.getPort(), boundMs);
    klv::CNbdClient client(socket, serverOf(server), boundMs);
    client.negotiate("");
    ASSERT_EQ(client.read(0, back.data(), 4096), 0u);
    const vesk::CError lost = catchError([&] { client.read(4096, back.data(), 4096); });
    const CClock::time_point vanished = CClock::now();
    EXPECT_EQ(lost.getCategory(), vesk::String(L"nbd")) << lost.what();
    EXPECT_NE(lost.getMessage().find(L"closed the connection"), vesk::String::npos) << lost.what();
    EXPECT_TRUE(client.isBroken());

    // Taken and closed at once while away; served again once back.
    bool refused = false;
    for (;;) {
        klv::CNbdSocket again(CSocketNbdServer::getHost(), server.getPort(), boundMs);
        klv::CNbdClient next(again, serverOf(server), boundMs);
        try {
            next.negotiate("");
        } catch (const vesk::CError&) {
            refused = true;
            ASSERT_LT(msSince(vanished), patienceMs);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        EXPECT_EQ(next.read(8192, back.data(), 4096), 0u);
        break;
    }
    EXPECT_TRUE(refused);
    const auto requests = server.getRequests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_LE(requests[1].at, vanished);
    EXPECT_GE(requests[2].at, requests[1].at + std::chrono::milliseconds(script.vanishMs));
}

TEST(NbdSocketTest, ACommandTheServerFailsIsAnsweredWithItsErrorAndTheConnectionGoesOn) {
    CFakeNbdServer::CScript script;
    script.commandErrors[cmdFlush] = errIo;
    CSocketNbdServer server(1 << 20, script);
    klv::CNbdSocket socket(CSocketNbdServer::getHost(), server.getPort(), boundMs);
    klv::CNbdClient client(socket, serverOf(server), boundMs);
    client.negotiate("");
    EXPECT_EQ(client.flush(), static_cast<uint32_t>(errIo));
    std::vector<unsigned char> data(4096, 0x5a), back(4096);
    EXPECT_EQ(client.write(0, data.data(), 4096, false), 0u);
    EXPECT_EQ(client.read(0, back.data(), 4096), 0u);
    EXPECT_EQ(back, data);
    EXPECT_EQ(client.flush(), static_cast<uint32_t>(errIo));
    EXPECT_FALSE(client.isBroken());
}

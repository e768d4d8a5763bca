// The NBD stream over a server in the process: request splitting and alignment, mapped errors,
// reconnects and giving up, and the flushes that make acknowledged writes durable.
#include "CatchError.h"
#include "FakeNbdServer.h"
#include "LogCapture.h"
#include "TestBytes.h"

#include "NbdStream.h"

#include <vesk/Thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace klv::nbd;
using vesk::P;

namespace {

using CRequest = CFakeNbdServer::CRequest;

P<klv::CNbdStream> openStream(CFakeNbdServer& server, klv::CNbdOptions options = klv::CNbdOptions()) {
    return new klv::CNbdStream([&server](int) { return server.connect(); }, klv::CNbdUri::parse(L"nbd://fake/e"),
                               options);
}

size_t countCommand(const std::vector<CRequest>& requests, uint16_t command) {
    size_t count = 0;
    for (const CRequest& request : requests) count += request.command == command;
    return count;
}

// A server that, while away is set, cuts every connection at its next request and refuses new
// ones.
CFakeNbdServer::CScript scriptOfAServerThatGoes(std::atomic<bool>& away) {
    CFakeNbdServer::CScript script;
    script.refuseConnections = [&away] { return away.load(); };
    script.onRequest = [&away](const CRequest&, int) { return away.load() ? -1 : 0; };
    return script;
}

// Polls until condition holds; false after timeoutMs.
template <class TCondition>
bool waitFor(TCondition condition, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        vesk::CThread::sleep(5);
    }
    return true;
}

}  // namespace

TEST(NbdStreamTest, RequestsAreSplitAtTheMaximumBlockSizeAndReachTheExport) {
    CFakeNbdServer::CScript script;
    script.maximumBlock = 64 * 1024;
    CFakeNbdServer server(1 << 20, script);
    P<klv::CNbdStream> stream = openStream(server);
    EXPECT_EQ(stream->getSize(), 1 << 20);
    const auto data = pattern(300 * 1024, 1);
    stream->seek(4096);
    stream->write(data.data(), static_cast<int>(data.size()), false);
    std::vector<unsigned char> back(data.size());
    stream->seek(4096);
    stream->read(back.data(), static_cast<int>(back.size()));
    EXPECT_EQ(back, data);
    const auto bytes = server.getBytes();
    EXPECT_TRUE(std::equal(data.begin(), data.end(), bytes.begin() + 4096));
    const auto requests = server.getRequests();
    EXPECT_EQ(countCommand(requests, cmdWrite), 5u);  // 4 x 64 KiB + 44 KiB
    for (const CRequest& request : requests) EXPECT_LE(request.length, 64u * 1024);
}

TEST(NbdStreamTest, RequestsOffTheMinimumBlockFailWith87AndAreNeverSent) {
    CFakeNbdServer::CScript script;
    script.minimumBlock = 4096;
    CFakeNbdServer server(1 << 20, script);
    P<klv::CNbdStream> stream = openStream(server);
    std::vector<unsigned char> data(8192);
    for (auto [offset, length] : {std::pair<long long, int>{512, 4096}, {0, 512}, {(1 << 20) - 4096, 8192}}) {
        stream->seek(offset);
        const vesk::CError error = catchError([&] { stream->read(data.data(), length); });
        EXPECT_EQ(error.getCategory(), vesk::String(L"sys"));
        EXPECT_EQ(error.getCode(), 87);
        stream->seek(offset);
        EXPECT_EQ(catchError([&] { stream->write(data.data(), length, false); }).getCode(), 87);
    }
    EXPECT_TRUE(server.getRequests().empty());
}

TEST(NbdStreamTest, AServersErrorReachesTheCallerAsItsWin32NumberOnTheSameConnection) {
    std::atomic<int> error{0};
    CFakeNbdServer::CScript script;
    script.onRequest = [&](const CRequest&, int) { return error.load(); };
    CFakeNbdServer server(1 << 20, script);
    P<klv::CNbdStream> stream = openStream(server);
    std::vector<unsigned char> data(4096);
    for (auto [nbdError, win32] : {std::pair<int, int>{errIo, 1117}, {errNoSpc, 112}, {errPerm, 5}, {errInval, 87}}) {
        error = nbdError;
        stream->seek(0);
        const vesk::CError failure = catchError([&] { stream->write(data.data(), 4096, false); });
        EXPECT_EQ(failure.getCategory(), vesk::String(L"sys"));
        EXPECT_EQ(failure.getCode(), win32) << nbdError;
    }
    error = 0;
    stream->seek(0);
    stream->read(data.data(), 4096);
    EXPECT_EQ(server.getConnections(), 1);
}

TEST(NbdStreamTest, ALostConnectionIsReplacedAndTheRequestSentAgain) {
    CLogCapture log;
    CFakeNbdServer::CScript script;
    // The second request's first sending is cut; its second sending is answered.
    script.onRequest = [](const CRequest&, int number) { return number == 2 ? -1 : 0; };
    CFakeNbdServer server(1 << 20, script);
    P<klv::CNbdStream> stream = openStream(server);
    const auto first = pattern(4096, 1), second = pattern(4096, 2);
    stream->seek(0);
    stream->write(first.data(), 4096, false);
    stream->seek(8192);
    stream->write(second.data(), 4096, false);
    const auto bytes = server.getBytes();
    EXPECT_TRUE(std::equal(second.begin(), second.end(), bytes.begin() + 8192));
    EXPECT_EQ(server.getConnections(), 2);
    const auto requests = server.getRequests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[1].offset, requests[2].offset);
    EXPECT_EQ(log.count(L"Kalvimo: the connection to the NBD server fake:10809/e failed ("), 1u);
    EXPECT_EQ(log.count(L"Kalvimo: reconnected to the NBD server fake:10809/e (attempt 1"), 1u);
}

TEST(NbdStreamTest, AfterTheGiveUpTimeRequestsFailWith1167UntilTheServerIsBack) {
    CLogCapture log;
    std::atomic<bool> away{false};
    CFakeNbdServer server(1 << 20, scriptOfAServerThatGoes(away));
    klv::CNbdOptions options;
    options.giveUpMs = 300;
    P<klv::CNbdStream> stream = openStream(server, options);
    std::vector<unsigned char> data(4096);
    away = true;
    const auto start = std::chrono::steady_clock::now();
    stream->seek(0);
    const vesk::CError error = catchError([&] { stream->read(data.data(), 4096); });
    EXPECT_EQ(error.getCategory(), vesk::String(L"sys"));
    EXPECT_EQ(error.getCode(), 1167);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(log.count(L"Kalvimo: giving up on the NBD server fake:10809/e after"), 1u);

    // Given up: each request tries once and fails at once, without another give-up line.
    const int connections = server.getConnections();
    EXPECT_EQ(catchError([&] { stream->read(data.data(), 4096); }).getCode(), 1167);
    EXPECT_EQ(log.count(L"Kalvimo: giving up"), 1u);

    away = false;
    stream->seek(0);
    stream->read(data.data(), 4096);
    EXPECT_EQ(server.getConnections(), connections + 1);
    EXPECT_EQ(log.count(L"Kalvimo: reconnected to the NBD server"), 1u);
}

TEST(NbdStreamTest, AServerThatTakesConnectionsAndLosesEachAtTheRequestIsGivenUpOnWithPauses) {
    // Each case: the give-up time, whether the request is a flush with a bound of 300 ms (else a
    // read, unbounded), and what it fails with.
    struct Case {
        int giveUpMs;
        bool boundedFlush;
        int expected;
    } cases[] = {
        {300, false, 1167},
        {-1, true, 21},
    };
    for (const Case& c : cases) {
        CLogCapture log;
        std::atomic<bool> cutting{false};
        CFakeNbdServer::CScript script;
        script.onRequest = [&cutting](const CRequest&, int) { return cutting.load() ? -1 : 0; };
        // Past any reasonable count the server stops taking connections, so that a client that
        // reconnects without pause still ends.
        CFakeNbdServer* self = nullptr;
        script.refuseConnections = [&self] { return self && self->getConnections() >= 500; };
        CFakeNbdServer server(1 << 20, script);
        self = &server;
        klv::CNbdOptions options;
        options.giveUpMs = c.giveUpMs;
        options.flushIntervalMs = 60000;
        P<klv::CNbdStream> stream = openStream(server, options);
        std::vector<unsigned char> data(4096);
        stream->seek(0);
        stream->write(data.data(), 4096, false);
        cutting = true;
        const auto start = std::chrono::steady_clock::now();
        const vesk::CError error =
            catchError([&] { c.boundedFlush ? stream->flush(300) : stream->read(data.data(), 4096); });
        EXPECT_EQ(error.getCategory(), vesk::String(L"sys"));
        EXPECT_EQ(error.getCode(), c.expected);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
        // 50, 100, 200 ms pauses and the connections between them.
        EXPECT_LE(server.getConnections(), 8) << c.giveUpMs;
        EXPECT_EQ(log.count(L"Kalvimo: giving up on the NBD server fake:10809/e after"), c.expected == 1167 ? 1u : 0u);
        cutting = false;
    }
}

TEST(NbdStreamTest, AReconnectTakesTheExportOnlyWhereItStillServesTheDisk) {
    // The disk is made on flush, FUA and trim, blocks of 512 to 64 KiB; the server comes back
    // with another export, and the request that lost the connection is one that the change
    // concerns.
    enum ERequest { write512At512, write64KiB, trim, flushAfterWrite };
    struct Case {
        uint16_t flags;
        uint32_t minimum, maximum;
        ERequest request;
        bool served;
    } cases[] = {
        {0x016d, 1, 32u << 20, write512At512, true},  // more commands, smaller and larger blocks
        {0x000d, 512, 65536, trim, false},            // no trim any more
        {0x0029, 512, 65536, flushAfterWrite, false}, // no flush
        {0x002d, 4096, 65536, write512At512, false},  // a larger minimum
        {0x002d, 512, 4096, write64KiB, false},       // a smaller maximum
    };
    for (const Case& c : cases) {
        CLogCapture log;
        std::atomic<int> cutAt{0};
        CFakeNbdServer::CScript script;
        script.maximumBlock = 65536;
        script.onRequest = [&cutAt](const CRequest&, int number) { return number == cutAt.load() ? -1 : 0; };
        CFakeNbdServer server(1 << 20, script);
        klv::CNbdOptions options;
        options.giveUpMs = 200;
        options.flushIntervalMs = 60000;
        P<klv::CNbdStream> stream = openStream(server, options);
        const auto data = pattern(65536, 5);
        stream->seek(0);
        stream->write(data.data(), 4096, false);
        server.changeExport(c.flags, c.minimum, c.maximum);
        cutAt = static_cast<int>(server.getRequests().size()) + 1;
        const auto request = [&] {
            switch (c.request) {
            case write512At512: stream->seek(512); stream->write(data.data(), 512, false); break;
            case write64KiB: stream->seek(0); stream->write(data.data(), 65536, false); break;
            case trim: stream->discard(0, 4096); break;
            case flushAfterWrite: stream->flush(5000); break;
            }
        };
        if (c.served) {
            request();
            EXPECT_EQ(log.count(L"Kalvimo: reconnected to the NBD server fake:10809/e"), 1u);
        } else {
            const vesk::CError error = catchError(request);
            EXPECT_EQ(error.getCategory(), vesk::String(L"sys")) << c.flags << ": " << error.what();
            EXPECT_EQ(error.getCode(), 1167) << c.flags;
            EXPECT_EQ(log.count(L"The NBD export fake:10809/e changed: "), 1u) << c.flags;
        }
    }
}

TEST(NbdStreamTest, AServerThatShutsDownIsLeftPolitelyAndTheRequestSentAgain) {
    CLogCapture log;
    CFakeNbdServer::CScript script;
    script.onRequest = [](const CRequest&, int number) { return number == 1 ? static_cast<int>(errShutdown) : 0; };
    CFakeNbdServer server(1 << 20, script);
    P<klv::CNbdStream> stream = openStream(server);
    std::vector<unsigned char> data(4096);
    stream->seek(0);
    stream->read(data.data(), 4096);
    EXPECT_EQ(server.getConnections(), 2);
    EXPECT_EQ(server.getRequests().size(), 2u);
}

TEST(NbdStreamTest, AWrittenDiskIsFlushedOnceIdleAndAtTheFinalFlushOnlyWhenWritten) {
    CFakeNbdServer server(1 << 20, CFakeNbdServer::CScript());
    klv::CNbdOptions options;
    options.flushIntervalMs = 50;
    P<klv::CNbdStream> stream = openStream(server, options);
    std::vector<unsigned char> data(4096, 1);
    stream->flush(1000);
    EXPECT_EQ(countCommand(server.getRequests(), cmdFlush), 0u);
    stream->seek(0);
    stream->write(data.data(), 4096, false);
    EXPECT_TRUE(waitFor([&] { return countCommand(server.getRequests(), cmdFlush) == 1; }, 5000));
    vesk::CThread::sleep(150);
    EXPECT_EQ(countCommand(server.getRequests(), cmdFlush), 1u);
    stream->flush(1000);
    EXPECT_EQ(countCommand(server.getRequests(), cmdFlush), 1u);

    options.flushIntervalMs = 60000;
    CFakeNbdServer second(1 << 20, CFakeNbdServer::CScript());
    P<klv::CNbdStream> other = openStream(second, options);
    other->seek(0);
    other->write(data.data(), 4096, false);
    other->flush(1000);
    const auto requests = second.getRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].command, cmdFlush);
}

TEST(NbdStreamTest, AnIdleFlushBetweenThePartsOfAWriteLeavesTheRestForTheNextFlush) {
    // Parts of 4 KiB, each taking a moment, and a flush due at once: the idle flush gets the
    // connection between parts now and then. Whatever it flushed, the parts after it are
    // flushed at the end.
    CFakeNbdServer::CScript script;
    script.maximumBlock = 4096;
    script.onRequest = [](const CRequest& request, int) {
        if (request.command == cmdWrite) std::this_thread::sleep_for(std::chrono::microseconds(200));
        return 0;
    };
    CFakeNbdServer server(1 << 20, script);
    klv::CNbdOptions options;
    options.flushIntervalMs = 0;
    P<klv::CNbdStream> stream = openStream(server, options);
    const auto data = pattern(1 << 20, 3);
    for (int round = 0; round < 8; ++round) {
        stream->seek(0);
        stream->write(data.data(), static_cast<int>(data.size()), false);
    }
    stream->flush(5000);
    const auto requests = server.getRequests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().command, cmdFlush);
    // How often the idle flush came in between, for a reader of a failure.
    EXPECT_GE(countCommand(requests, cmdFlush), 1u);
}

TEST(NbdStreamTest, AFlushThatMeetsTheIdleFlushUnderWayReturnsOnlyOnceTheExportIsFlushed) {
    // The server takes its time over each flush; the idle flush starts at once after the write,
    // and the unmount's flush comes while the server is at it.
    std::atomic<int> flushesDone{0};
    CFakeNbdServer::CScript script;
    script.onRequest = [&flushesDone](const CRequest& request, int) {
        if (request.command == cmdFlush) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ++flushesDone;
        }
        return 0;
    };
    CFakeNbdServer server(1 << 20, script);
    klv::CNbdOptions options;
    options.flushIntervalMs = 0;
    P<klv::CNbdStream> stream = openStream(server, options);
    std::vector<unsigned char> data(4096, 1);
    stream->seek(0);
    stream->write(data.data(), 4096, false);
    ASSERT_TRUE(waitFor([&] { return countCommand(server.getRequests(), cmdFlush) == 1; }, 5000));
    stream->flush(5000);
    EXPECT_EQ(flushesDone.load(), 1);
    EXPECT_EQ(countCommand(server.getRequests(), cmdFlush), 1u);
}

TEST(NbdStreamTest, WriteThroughIsForcedUnitAccessOrAFlushAfterEachWrite) {
    struct Case {
        uint16_t flags;
        std::vector<std::pair<uint16_t, uint16_t>> requests;  // command, flags
    } cases[] = {
        {0x0d, {{cmdWrite, cmdFlagFua}}},           // flush and FUA
        {0x05, {{cmdWrite, 0}, {cmdFlush, 0}}},     // flush without FUA
        {0x01, {{cmdWrite, 0}}},                    // neither: nothing more to do
    };
    for (const Case& c : cases) {
        CFakeNbdServer::CScript script;
        script.transmissionFlags = c.flags;
        CFakeNbdServer server(1 << 20, script);
        klv::CNbdOptions options;
        options.writeThrough = true;
        options.flushIntervalMs = 20;
        P<klv::CNbdStream> stream = openStream(server, options);
        std::vector<unsigned char> data(4096, 1);
        stream->seek(0);
        stream->write(data.data(), 4096, false);
        vesk::CThread::sleep(100);
        stream->flush(1000);
        std::vector<std::pair<uint16_t, uint16_t>> seen;
        for (const CRequest& request : server.getRequests()) seen.push_back({request.command, request.flags});
        EXPECT_EQ(seen, c.requests) << c.flags;
    }
}

TEST(NbdStreamTest, TrimsCoverTheWholeMinimumBlocksInsideAndOnlyWhereTheExportTakesThem) {
    CFakeNbdServer::CScript script;
    script.minimumBlock = 4096;
    CFakeNbdServer server(1 << 20, script);
    P<klv::CNbdStream> stream = openStream(server);
    stream->discard(1000, 10000);   // whole blocks: 4096 to 8192
    stream->discard(100, 200);      // none
    const auto requests = server.getRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].command, cmdTrim);
    EXPECT_EQ(requests[0].offset, 4096u);
    EXPECT_EQ(requests[0].length, 4096u);

    script.transmissionFlags = 0x0d;
    CFakeNbdServer noTrim(1 << 20, script);
    P<klv::CNbdStream> other = openStream(noTrim);
    other->discard(0, 65536);
    EXPECT_TRUE(noTrim.getRequests().empty());
}

TEST(NbdStreamTest, AFlushWhoseTimeRunsOutWhileReconnectingFailsWith21) {
    CLogCapture log;
    std::atomic<bool> away{false};
    CFakeNbdServer server(1 << 20, scriptOfAServerThatGoes(away));
    klv::CNbdOptions options;
    options.giveUpMs = -1;
    options.flushIntervalMs = 60000;
    P<klv::CNbdStream> stream = openStream(server, options);
    std::vector<unsigned char> data(4096);
    stream->seek(0);
    stream->write(data.data(), 4096, false);
    away = true;
    const vesk::CError error = catchError([&] { stream->flush(200); });
    EXPECT_EQ(error.getCategory(), vesk::String(L"sys"));
    EXPECT_EQ(error.getCode(), 21);
    EXPECT_EQ(log.count(L"Kalvimo: giving up"), 0u);
    away = false;
    stream->flush(1000);
    EXPECT_EQ(countCommand(server.getRequests(), cmdFlush), 2u);  // the cut one and the one answered
}

TEST(NbdStreamTest, ACloseEndsARequestThatNeverGivesUpOnAServerThatIsAway) {
    CLogCapture log;
    std::atomic<bool> away{false};
    CFakeNbdServer server(1 << 20, scriptOfAServerThatGoes(away));
    klv::CNbdOptions options;
    options.giveUpMs = -1;
    P<klv::CNbdStream> stream = openStream(server, options);
    away = true;
    std::atomic<int> readError{0};
    std::thread reader([&] {
        std::vector<unsigned char> data(4096);
        try {
            stream->read(data.data(), 4096);
        } catch (const vesk::CError& error) {
            readError = static_cast<int>(error.getCode());
        }
    });
    ASSERT_TRUE(waitFor([&] { return log.count(L"Kalvimo: the connection to the NBD server fake:10809/e failed") > 0; },
                        5000));
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        stream->close();
        closed = true;
    });
    EXPECT_TRUE(waitFor([&] { return closed.load(); }, 3000)) << "the close waits for the server";
    // Back, so that a close that waits does end.
    away = false;
    closer.join();
    reader.join();
    EXPECT_EQ(readError.load(), 21);
}

TEST(NbdStreamTest, AReadOnlyExportRefusesWritesWith19) {
    CFakeNbdServer::CScript script;
    script.transmissionFlags = 0x0f;
    CFakeNbdServer server(1 << 20, script);
    P<klv::CNbdStream> stream = openStream(server);
    std::vector<unsigned char> data(4096);
    stream->seek(0);
    EXPECT_EQ(catchError([&] { stream->write(data.data(), 4096, false); }).getCode(), 19);
    EXPECT_TRUE(server.getRequests().empty());
}

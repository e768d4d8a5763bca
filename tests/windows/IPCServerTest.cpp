/*
 * Runs the pipe server against real named pipes inside one process: the test's thread plays the
 * server through the vesk streams, and a client with overlapped transfers plays the other end.
 * Most tests start from a connected pair, built in the order server, client, accept. Where a call
 * has to block, it runs on a second thread while the first one writes, connects or closes, and the
 * elapsed time is compared with a limit. Results such a thread leaves in plain variables are read
 * only after join(). The last part reads the pipe's access list back and compares its SIDs.
 */
#include "LogCapture.h"
#include "TestBytes.h"

#include <vesk/DataStream.h>
#include <vesk/Error.h>
#include <vesk/IPCServer.h>
#include <vesk/WindowsFileHandle.h>

#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

using vesk::P;
using vesk::String;
using IConnection = vesk::CIPCServer::IConnection;

namespace {

// Generous limit for steps that are expected to succeed; a step that works returns long before it.
const int patienceMs = 10000;
// How soon a close must end a call that another thread is blocked in.
const long long promptMs = 2000;

// The steady clock does not jump when the system time is set, so the limits hold.
long long elapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// Tests of one run share the prefix's pipe namespace: each server gets a name of its own.
vesk::CIPCAddress uniqueAddress() {
    // The process id keeps test processes that run side by side apart; the serial separates
    // servers within one process, such as the two rounds of a loop over maxClients.
    static std::atomic<int> serial(0);
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    std::wstring name = std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++serial) + L"-";
    // The name of a parameterized test ends in a slash and its parameter, as in
    // LosesNoBytes/waitThenRead; the slash becomes a dot.
    for (const char* c = test->name(); *c; ++c) name += *c == '/' ? L'.' : static_cast<wchar_t>(*c);
    return vesk::CIPCAddress(L"kalvimo-ipctest", name, true);
}

String pipePathOf(const vesk::CIPCAddress& address) { return L"\\\\.\\pipe\\" + address.getWindowsPipeName(); }

// The next client's connection, or a failure when none came in time.
P<IConnection> acceptClient(vesk::CIPCServer& server) {
    // Throwing on a null connection lets callers use the result unchecked and ends the test from
    // inside a helper.
    P<IConnection> connection = server.waitForClient(patienceMs);
    if (!connection) throw vesk::CError(L"The server did not hand the connection over.");
    return connection;
}

// How a client's attempt to open the pipe ends: 0 when it got in.
DWORD openError(const String& path) {
    // A successful open counts as a client: it takes the listening instance, even though the
    // handle is closed right away.
    HANDLE pipe = CreateFileW(path.toWChar(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(pipe);
    return 0;
}

// The driver's end of the pipe: overlapped, so that every transfer is bounded by a time limit.
class CPipeClient {
public:
    // The event is manual-reset, so it stays signalled after a wait; ReadFile and WriteFile reset
    // it when they start a transfer. If the pipe cannot be opened, the first member throws, which
    // the test of a closed server relies on.
    explicit CPipeClient(const String& path)
        : pipe(path, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, FILE_FLAG_OVERLAPPED),
          event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

    HANDLE get() const { return pipe.get(); }
    void close() { pipe.close(); }

    // ERROR_SUCCESS once every byte has moved; otherwise the pipe's error, or WAIT_TIMEOUT.
    DWORD read(void* data, size_t length, DWORD timeoutMs = patienceMs) {
        return transfer(static_cast<unsigned char*>(data), length, timeoutMs, true);
    }
    DWORD write(const void* data, size_t length, DWORD timeoutMs = patienceMs) {
        // One routine serves both directions, hence the const_cast; WriteFile only reads from the
        // buffer.
        return transfer(static_cast<unsigned char*>(const_cast<void*>(data)), length, timeoutMs, false);
    }
    DWORD write(const std::vector<unsigned char>& bytes) { return write(bytes.data(), bytes.size()); }

    // A failed read is recorded but does not throw. The caller still gets length bytes, zero where
    // nothing arrived.
    std::vector<unsigned char> readBytes(size_t length) {
        std::vector<unsigned char> bytes(length);
        DWORD error = read(bytes.data(), length);
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS));
        return bytes;
    }
    // Bytes the pipe holds for this end.
    DWORD available() {
        DWORD bytes = 0;
        // Without a buffer, PeekNamedPipe only reports the count: it neither blocks nor takes
        // bytes out of the pipe.
        EXPECT_TRUE(PeekNamedPipe(pipe.get(), nullptr, 0, nullptr, &bytes, nullptr));
        return bytes;
    }

private:
    // A pipe read may deliver less than was asked for, hence the loop: if 16 of 24 bytes arrive,
    // the next round asks for the other 8 at data + 16. The time limit applies to each round, not
    // to the whole transfer. A length of 0 succeeds without touching the pipe.
    DWORD transfer(unsigned char* data, size_t length, DWORD timeoutMs, bool reading) {
        while (length > 0) {
            OVERLAPPED overlapped = {};
            overlapped.hEvent = event.get();
            DWORD chunk = static_cast<DWORD>(length);
            BOOL ok = reading ? ReadFile(pipe.get(), data, chunk, nullptr, &overlapped)
                              : WriteFile(pipe.get(), data, chunk, nullptr, &overlapped);
            // ERROR_IO_PENDING is the usual answer of an overlapped call. A transfer that
            // completes at once signals the event as well, so both outcomes go through the wait
            // below.
            if (!ok && GetLastError() != ERROR_IO_PENDING) return GetLastError();
            DWORD bytes = 0;
            if (WaitForSingleObject(event.get(), timeoutMs) != WAIT_OBJECT_0) {
                // Cancelling is only a request: until the operation has ended, the system may
                // still write to data and to overlapped, which lives in this stack frame. The
                // GetOverlappedResult that waits must therefore come before the return.
                CancelIoEx(pipe.get(), &overlapped);
                GetOverlappedResult(pipe.get(), &overlapped, &bytes, TRUE);
                return WAIT_TIMEOUT;
            }
            if (!GetOverlappedResult(pipe.get(), &overlapped, &bytes, FALSE)) return GetLastError();
            data += bytes;
            length -= bytes;
        }
        return ERROR_SUCCESS;
    }

    vesk::CWindowsFileHandle pipe;
    vesk::CWindowsFileHandle event;
};

// A server with one client connected and its connection's data streams at hand.
struct CConnectedPair {
    // Members are destroyed in reverse order, so the data streams go before the connection whose
    // streams they were built on, and the server goes last.
    vesk::CIPCAddress address = uniqueAddress();
    P<vesk::CIPCServer> server;
    std::unique_ptr<CPipeClient> client;
    P<IConnection> connection;
    P<vesk::CDataInStream> in;
    P<vesk::CDataOutStream> out;

    CConnectedPair() {
        server = new vesk::CIPCServer(address, false, nullptr);
        // The server listens from its constructor on, so the client gets in before anybody calls
        // waitForClient. That lets one thread set up both ends.
        client.reset(new CPipeClient(pipePathOf(address)));
        connection = acceptClient(*server);
        in = new vesk::CDataInStream(connection->getInStream().get());
        out = new vesk::CDataOutStream(connection->getOutStream().get());
    }
};

// The length passes through int, which easily holds the largest size used here, 3 << 20.
std::vector<unsigned char> readFromServer(vesk::IInStream& in, size_t length) {
    std::vector<unsigned char> bytes(length);
    in.read(bytes.data(), static_cast<int>(length));
    return bytes;
}

}  // namespace

// Sizes on both sides of the read-ahead buffer and of the limits for gathering and combining.
class IPCServerBulk : public testing::TestWithParam<size_t> {};

TEST_P(IPCServerBulk, FieldsAndBulkDataArriveIntactBothWays) {
    const size_t size = GetParam();
    CConnectedPair pair;
    std::vector<unsigned char> request = pattern(size, 0x11);
    std::vector<unsigned char> answer = pattern(size, 0x5a);

    // The client sends and then takes the answer on a thread of its own: a large transfer
    // moves only while the other side reads.
    std::vector<unsigned char> answerHeader, answerData;
    // Written by the client thread and compared here only after join(), which makes the writes
    // visible to this thread.
    DWORD clientWrite = ERROR_SUCCESS;
    std::thread client([&] {
        // Three fields of 8 bytes go ahead of the data in the same write: for a size of 65536 the
        // message has 65560 bytes. The server's field reads must therefore stop exactly where the
        // bulk data begins.
        std::vector<unsigned char> message = proxyFields({2, 0x1122334455667788ULL, size});
        message.insert(message.end(), request.begin(), request.end());
        clientWrite = pair.client->write(message);
        answerHeader = pair.client->readBytes(16);
        answerData = pair.client->readBytes(size);
    });

    EXPECT_TRUE(pair.in->waitForData(patienceMs));
    EXPECT_EQ(pair.in->readUInt64(), 2u);
    EXPECT_EQ(pair.in->readUInt64(), 0x1122334455667788ULL);
    EXPECT_EQ(pair.in->readUInt64(), size);
    EXPECT_TRUE(readFromServer(*pair.in, size) == request);

    pair.out->writeUInt64(0);
    pair.out->writeUInt64(size);
    // The false asks for no flush, so the fields, and data behind them, may still be held on the
    // server's side after this call.
    pair.out->write(answer.data(), static_cast<int>(size), false);
    // What is still gathered goes when the server waits for the next request.
    pair.in->waitForData(100);
    client.join();

    EXPECT_EQ(clientWrite, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_TRUE(answerHeader == proxyFields({0, size}));
    EXPECT_TRUE(answerData == answer);
}

INSTANTIATE_TEST_SUITE_P(Sizes, IPCServerBulk,
                         testing::Values(size_t(1), size_t(4096), size_t(65535), size_t(65536), size_t(1 << 20),
                                         size_t(3 << 20)));

// What sends the small writes the server has gathered, and the bytes it adds behind them.
struct CSendTrigger {
    const char* name;
    std::function<void(CConnectedPair&)> run;
    size_t bytesAdded;
};
void PrintTo(const CSendTrigger& trigger, std::ostream* out) { *out << trigger.name; }

class IPCServerGathering : public testing::TestWithParam<CSendTrigger> {};

TEST_P(IPCServerGathering, GatheredWritesReachTheClientWithoutAFlushOnceTheServerWaitsOrReads) {
    CConnectedPair pair;
    pair.out->writeUInt64(7);
    pair.out->writeUInt64(0xfeedfacecafebeefULL);
    pair.out->writeUInt64(0);
    // Shows that the three writes are really held back. Without this check, the count after the
    // trigger would say nothing about the trigger.
    EXPECT_EQ(pair.client->available(), 0u);

    GetParam().run(pair);

    std::vector<unsigned char> expected = proxyFields({7, 0xfeedfacecafebeefULL, 0});
    // Three fields make 24 bytes, and flushingWrite adds its own byte for 25. The count is taken
    // without waiting, so the trigger must have sent everything before it returned.
    EXPECT_EQ(pair.client->available(), expected.size() + GetParam().bytesAdded);
    EXPECT_TRUE(pair.client->readBytes(expected.size()) == expected);
}

// The last number counts bytes from the server to the client only. The field that the read trigger
// takes in travels the other way, so its number is 0.
const CSendTrigger sendTriggers[] = {
    {"waitForData", [](CConnectedPair& pair) { EXPECT_FALSE(pair.in->waitForData(20)); }, 0},
    {"read",
     [](CConnectedPair& pair) {
         // The client writes first because readUInt64 blocks until a whole field is there. A
         // failing ASSERT leaves only this lambda; the test goes on after run().
         ASSERT_EQ(pair.client->write(proxyFields({1})), static_cast<DWORD>(ERROR_SUCCESS));
         EXPECT_EQ(pair.in->readUInt64(), 1u);
     },
     0},
    {"flushingWrite",
     [](CConnectedPair& pair) {
         unsigned char one = 1;
         pair.out->write(&one, 1, true);
     },
     1},
    {"flushingWriteOfNothing", [](CConnectedPair& pair) { pair.out->write(nullptr, 0, true); }, 0},
};

// The returned text becomes part of the test's name, so each trigger needs a unique name made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Triggers, IPCServerGathering, testing::ValuesIn(sendTriggers),
                         [](const testing::TestParamInfo<CSendTrigger>& info) { return std::string(info.param.name); });

TEST(IPCServer, WaitForDataTimesOutOnAQuietPipeAndAnswersTrueOnceDataArrives) {
    CConnectedPair pair;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(pair.in->waitForData(150));
    // Allows 30 ms less than the wait asked for, since timers may round.
    EXPECT_GE(elapsedMs(start), 120);

    // The delay lets the wait begin on an empty pipe, so that it is the arrival that ends it.
    std::thread client([&] {
        Sleep(200);
        pair.client->write(proxyFields({42}));
    });
    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(pair.in->waitForData(patienceMs));
    // The limit is 5000 ms of a wait of 10000: the answer must come from the data and not from the
    // time running out.
    EXPECT_LT(elapsedMs(start), patienceMs / 2);
    client.join();
    // A wait that answers true leaves the data for the next read, so the field is still whole.
    EXPECT_EQ(pair.in->readUInt64(), 42u);
}

// A wait that timed out leaves its read pending; what that read receives belongs to the next
// call, whichever it is.
class IPCServerTimedOutWait : public testing::TestWithParam<bool> {};

TEST_P(IPCServerTimedOutWait, LosesNoBytes) {
    const bool waitAgainBeforeReading = GetParam();
    CConnectedPair pair;
    EXPECT_FALSE(pair.in->waitForData(50));
    // A time of 0 only looks and returns at once; it too must keep the read that the first wait
    // left pending.
    EXPECT_FALSE(pair.in->waitForData(0));
    ASSERT_EQ(pair.client->write(proxyFields({0x0102030405060708ULL, 9})), static_cast<DWORD>(ERROR_SUCCESS));
    if (waitAgainBeforeReading) {
        EXPECT_TRUE(pair.in->waitForData(patienceMs));
    }
    // The two fields differ, so lost, repeated or shifted bytes show up as a wrong value.
    EXPECT_EQ(pair.in->readUInt64(), 0x0102030405060708ULL);
    EXPECT_EQ(pair.in->readUInt64(), 9u);
}

INSTANTIATE_TEST_SUITE_P(NextCall, IPCServerTimedOutWait, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "waitThenRead" : "readAtOnce");
                         });

// A call another thread is blocked in, and the object whose close() ends it.
enum class EBlockedCall { read, waitForData, waitForDataAfterPeerLeft, write };
enum class ECloser { connection, inStream, outStream };
// Both tables are indexed by the enumerators' values, so their entries must keep the order of the
// enums: EBlockedCall::write is 3 and finds the fourth name. A new enumerator needs its entry at
// the same place.
const char* const blockedCallNames[] = {"read", "waitForData", "waitForDataAfterPeerLeft", "write"};
const char* const closerNames[] = {"connection", "inStream", "outStream"};
void PrintTo(EBlockedCall call, std::ostream* out) { *out << blockedCallNames[static_cast<int>(call)]; }
void PrintTo(ECloser closer, std::ostream* out) { *out << closerNames[static_cast<int>(closer)]; }

class IPCServerClose : public testing::TestWithParam<std::tuple<EBlockedCall, ECloser>> {};

// Runs four blocked calls against three closers, twelve cases in all. Closing any one of the three
// objects has to end the whole connection: closing the input stream also ends a blocked write, and
// closing the output stream a blocked read.
TEST_P(IPCServerClose, EndsACallBlockedOnAnotherThreadPromptly) {
    const EBlockedCall call = std::get<0>(GetParam());
    const ECloser closer = std::get<1>(GetParam());
    CConnectedPair pair;
    // Fetched before the thread starts, so the closing step has nothing to ask of the connection
    // while a call is blocked in it.
    P<vesk::IInStream> inStream = pair.connection->getInStream();
    P<vesk::IOutStream> outStream = pair.connection->getOutStream();
    // A wait keeps running after the peer has left, so this case blocks until the close like the
    // others.
    if (call == EBlockedCall::waitForDataAfterPeerLeft) pair.client->close();

    // Atomic because this thread polls it while the other one runs; the two plain flags are read
    // only after join().
    std::atomic<bool> returned(false);
    bool threwCError = false;
    // Starts as true, so that a false found later must have come from the wait itself.
    bool waitAnswer = true;
    std::thread blocked([&] {
        // An exception that left the thread's function would end the whole test process, so the
        // expected error is caught here and noted.
        try {
            if (call == EBlockedCall::read) {
                pair.in->readUInt64();
            } else if (call == EBlockedCall::write) {
                // Far more than the pipe buffers, with nobody reading.
                std::vector<unsigned char> bytes = pattern(8 << 20, 3);
                outStream->write(bytes.data(), static_cast<int>(bytes.size()), true);
            } else {
                // One minute is far beyond promptMs: a prompt return can only be the work of the
                // close.
                waitAnswer = pair.in->waitForData(60000);
            }
        } catch (const vesk::CError&) {
            threwCError = true;
        }
        returned = true;
    });
    // Gives the thread time to get into its call. A call that has already returned by then was not
    // blocked, and the rest would prove nothing.
    Sleep(300);
    EXPECT_FALSE(returned.load());

    auto start = std::chrono::steady_clock::now();
    if (closer == ECloser::connection) pair.connection->close();
    if (closer == ECloser::inStream) inStream->close();
    if (closer == ECloser::outStream) outStream->close();
    // Polls in steps of 10 ms, about 200 rounds for 2000 ms, so that a call that does not end is
    // reported as a failure before join() waits for it.
    for (int i = 0; i < promptMs && !returned.load(); i += 10) Sleep(10);
    EXPECT_TRUE(returned.load());
    EXPECT_LT(elapsedMs(start), promptMs);
    blocked.join();

    // The same close ends the calls in two ways: transfers throw, while waits return false without
    // an error.
    if (call == EBlockedCall::read || call == EBlockedCall::write) {
        EXPECT_TRUE(threwCError);
    } else {
        EXPECT_FALSE(threwCError);
        EXPECT_FALSE(waitAnswer);
    }
    // Closed locally: waits answer false at once, reads and writes fail.
    start = std::chrono::steady_clock::now();
    // The wait asks for 5000 ms and must be back within 1000, so it has to notice the closed state
    // and not run out its time.
    EXPECT_FALSE(pair.in->waitForData(5000));
    EXPECT_LT(elapsedMs(start), 1000);
    EXPECT_THROW(pair.in->readUInt64(), vesk::CError);
    EXPECT_THROW(pair.out->write("x", 1, true), vesk::CError);
    // If the connection was the closer, this is its second close, which has to be accepted.
    pair.connection->close();
    // The peer sees the pipe's end.
    if (call != EBlockedCall::waitForDataAfterPeerLeft) {
        unsigned char byte;
        DWORD error = pair.client->read(&byte, 1, promptMs);
        // The exact error is left open, but a timeout is ruled out: it would mean that the pipe is
        // still open.
        EXPECT_NE(error, static_cast<DWORD>(ERROR_SUCCESS));
        EXPECT_NE(error, static_cast<DWORD>(WAIT_TIMEOUT));
    }
}

// Builds names such as read_closedBy_inStream.
std::string closeCaseName(const testing::TestParamInfo<std::tuple<EBlockedCall, ECloser>>& info) {
    return std::string(blockedCallNames[static_cast<int>(std::get<0>(info.param))]) + "_closedBy_" +
           closerNames[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Calls, IPCServerClose,
                         testing::Combine(testing::Values(EBlockedCall::read, EBlockedCall::waitForData,
                                                          EBlockedCall::waitForDataAfterPeerLeft, EBlockedCall::write),
                                          testing::Values(ECloser::connection, ECloser::inStream, ECloser::outStream)),
                         closeCaseName);

TEST(IPCServer, PeerThatLeftFailsReadsWith109WhileWaitsRunOutTheirTime) {
    CConnectedPair pair;
    ASSERT_EQ(pair.client->write(proxyFields({5})), static_cast<DWORD>(ERROR_SUCCESS));
    pair.client->close();
    // An answer gathered for a peer that has gone is no error of the input side.
    pair.out->writeUInt64(6);

    // What the peer sent before it left still arrives.
    EXPECT_EQ(pair.in->readUInt64(), 5u);
    // The second round shows that having noticed the broken pipe once does not shorten later
    // waits. Each must last its 300 ms, with 50 allowed for the timer.
    for (int round = 0; round < 2; ++round) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(pair.in->waitForData(300));
        EXPECT_GE(elapsedMs(start), 250);
    }
    // A try block takes the place of EXPECT_THROW because the error's contents are checked too;
    // ADD_FAILURE is reached only when the read did not throw.
    try {
        pair.in->readUInt64();
        ADD_FAILURE() << "read on a broken pipe succeeded";
    } catch (const vesk::CError& error) {
        EXPECT_EQ(error.getCategory().toStdWString(), L"sys");
        EXPECT_EQ(error.getCode(), ERROR_BROKEN_PIPE);
        EXPECT_EQ(error.getProps().get(L"func").toStdWString(), L"ReadFile");
        EXPECT_EQ(error.getProps().get(L"action").toStdWString(), L"CPipeConnection read");
    }
    try {
        pair.out->write("x", 1, true);
        ADD_FAILURE() << "write on a broken pipe succeeded";
    } catch (const vesk::CError& error) {
        // The code is not compared here, unlike for the read: a write to a pipe whose reader has
        // gone can fail with more than one system error.
        EXPECT_EQ(error.getCategory().toStdWString(), L"sys");
        EXPECT_EQ(error.getProps().get(L"func").toStdWString(), L"WriteFile");
    }
}

// What is gathered for a peer that has gone cannot reach it; a flush of nothing leaves that to
// the input side to report, as a wait does.
TEST(IPCServer, AFlushOfNothingAfterThePeerLeftIsNoFailure) {
    CConnectedPair pair;
    pair.out->writeUInt64(5);
    pair.client->close();
    EXPECT_NO_THROW(pair.out->write(nullptr, 0, true));
    // The peer's departure must not turn the wait into an error either: it answers false.
    EXPECT_FALSE(pair.in->waitForData(50));
}

TEST(IPCServer, PipeHasNeitherSizeNorPosition) {
    CConnectedPair pair;
    // A pipe is a plain sequence of bytes, so these calls have to throw; a made-up size or an
    // ignored seek would mislead the caller.
    EXPECT_THROW(pair.connection->getInStream()->getSize(), vesk::CError);
    EXPECT_THROW(pair.connection->getInStream()->seek(0), vesk::CError);
    EXPECT_THROW(pair.connection->getOutStream()->getSize(), vesk::CError);
    EXPECT_THROW(pair.connection->getOutStream()->seek(0), vesk::CError);
}

TEST(IPCServer, SecondServerOnTheSameNameFailsInItsConstructor) {
    for (int maxClients : {vesk::CIPCServer::unlimitedClients, 1}) {
        SCOPED_TRACE(maxClients);
        vesk::CIPCAddress address = uniqueAddress();
        // Has to stay alive through the whole round, since it is what holds the name.
        P<vesk::CIPCServer> first(new vesk::CIPCServer(address, false, nullptr, maxClients));
        try {
            // The constructor itself must throw, so that a caller never gets hold of a server
            // without a pipe.
            P<vesk::CIPCServer> second(new vesk::CIPCServer(address, false, nullptr, maxClients));
            ADD_FAILURE() << "a second server took the name";
        } catch (const vesk::CError& error) {
            EXPECT_EQ(error.getCategory().toStdWString(), L"sys");
            // With one instance allowed, the system refuses a second one before it looks at
            // the first-instance flag.
            EXPECT_EQ(error.getCode(), maxClients == 1 ? ERROR_PIPE_BUSY : ERROR_ACCESS_DENIED);
            EXPECT_EQ(error.getProps().get(L"func").toStdWString(), L"CreateNamedPipeW");
            EXPECT_EQ(error.getProps().get(L"action").toStdWString(), L"CIPCServer create");
        }
        // The first server still serves its name.
        CPipeClient client(pipePathOf(address));
        EXPECT_TRUE(first->waitForClient(patienceMs));
    }
}

TEST(IPCServer, ClientsOfAServerOfManyEachGetAConnectionOfTheirOwn) {
    vesk::CIPCAddress address = uniqueAddress();
    P<vesk::CIPCServer> server(new vesk::CIPCServer(address, false, nullptr));
    CPipeClient first(pipePathOf(address));
    P<IConnection> firstConnection = acceptClient(*server);
    // The next instance listens already: a client between two waits gets in.
    CPipeClient second(pipePathOf(address));
    P<IConnection> secondConnection = acceptClient(*server);

    ASSERT_EQ(first.write(proxyFields({1})), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(second.write(proxyFields({2})), static_cast<DWORD>(ERROR_SUCCESS));
    // Read in the opposite order of arrival. If the connections were mixed up, a 1 would appear
    // where the 2 is expected.
    vesk::CDataInStream secondIn(secondConnection->getInStream().get());
    vesk::CDataInStream firstIn(firstConnection->getInStream().get());
    EXPECT_EQ(secondIn.readUInt64(), 2u);
    EXPECT_EQ(firstIn.readUInt64(), 1u);
}

TEST(IPCServer, AServerOfOneClientLeavesTheSecondToTheSystemToTurnAway) {
    vesk::CIPCAddress address = uniqueAddress();
    P<vesk::CIPCServer> server(new vesk::CIPCServer(address, false, nullptr, 1));
    CPipeClient first(pipePathOf(address));
    // Refused before the first is accepted, while it is served, and after it has left: the one
    // instance stays the first client's for as long as its connection lives.
    EXPECT_EQ(openError(pipePathOf(address)), static_cast<DWORD>(ERROR_PIPE_BUSY));
    P<IConnection> connection = acceptClient(*server);
    EXPECT_EQ(openError(pipePathOf(address)), static_cast<DWORD>(ERROR_PIPE_BUSY));
    ASSERT_EQ(first.write(proxyFields({5})), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(vesk::CDataInStream(connection->getInStream().get()).readUInt64(), 5u);
    first.close();
    EXPECT_EQ(openError(pipePathOf(address)), static_cast<DWORD>(ERROR_PIPE_BUSY));
    // Another wait cannot make a second instance either.
    const vesk::CError error = [&] {
        try {
            // A time of 0 is enough, since the refusal does not depend on a client coming.
            server->waitForClient(0);
        } catch (const vesk::CError& caught) {
            return caught;
        }
        // Stands for a wait that did not throw, so that the checks below report it.
        return vesk::CError(L"no error");
    }();
    EXPECT_EQ(error.getCode(), ERROR_PIPE_BUSY);
    EXPECT_EQ(error.getProps().get(L"action").toStdWString(), L"CIPCServer accept");
}

// A connection nobody keeps is closed, and the client sees the pipe's end; the next client is
// served as usual.
TEST(IPCServer, AConnectionLetGoIsClosedAndTheServerGoesOn) {
    vesk::CIPCAddress address = uniqueAddress();
    P<vesk::CIPCServer> server(new vesk::CIPCServer(address, false, nullptr));
    CPipeClient dropped(pipePathOf(address));
    // The result is not stored, so this reference to the connection is gone at the end of the
    // statement.
    acceptClient(*server);
    unsigned char byte;
    // The read would time out if something still held the pipe open.
    DWORD error = dropped.read(&byte, 1, promptMs);
    EXPECT_NE(error, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_NE(error, static_cast<DWORD>(WAIT_TIMEOUT));

    CPipeClient next(pipePathOf(address));
    P<IConnection> connection = acceptClient(*server);
    ASSERT_EQ(next.write(proxyFields({3})), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(vesk::CDataInStream(connection->getInStream().get()).readUInt64(), 3u);
}

// A client that opens the pipe and leaves before the server waits is not handed over: the
// instance listens again and the next client gets it, also when it is the pipe's only one.
TEST(IPCServer, AClientThatLeftBeforeItWasAcceptedIsPassedOverForTheNext) {
    for (int maxClients : {vesk::CIPCServer::unlimitedClients, 1}) {
        SCOPED_TRACE(maxClients);
        vesk::CIPCAddress address = uniqueAddress();
        P<vesk::CIPCServer> server(new vesk::CIPCServer(address, false, nullptr, maxClients));
        // The temporary client opens and closes within this one statement, before the waiter
        // starts, so the server's first wait meets a client that has already left.
        CPipeClient(pipePathOf(address)).close();
        P<IConnection> connection;
        // The wait runs on its own thread because the loop below can only get in while the server
        // is at work on the instance. The connection is read after join().
        std::thread waiter([&] { connection = server->waitForClient(patienceMs); });
        // The instance is the next client's once the server has made it listen again.
        HANDLE pipe = INVALID_HANDLE_VALUE;
        const auto start = std::chrono::steady_clock::now();
        // An open can fail until the server has dealt with the client that left, above all when
        // there is only one instance. The loop tries again every 10 ms, for at most patienceMs.
        while (pipe == INVALID_HANDLE_VALUE && elapsedMs(start) < patienceMs) {
            pipe = CreateFileW(pipePathOf(address).toWChar(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               0, nullptr);
            if (pipe == INVALID_HANDLE_VALUE) Sleep(10);
        }
        vesk::CWindowsFileHandle next(pipe);
        // The join comes before the ASSERTs: a failing ASSERT returns from the test, and
        // destroying a thread that is still joinable ends the process.
        waiter.join();
        ASSERT_TRUE(next.isOpen());
        ASSERT_TRUE(connection);
        const std::vector<unsigned char> request = proxyFields({7});
        DWORD written = 0;
        // This handle was opened without FILE_FLAG_OVERLAPPED, so the write takes no OVERLAPPED
        // and returns when it is done.
        ASSERT_TRUE(WriteFile(next.get(), request.data(), static_cast<DWORD>(request.size()), &written, nullptr));
        EXPECT_EQ(vesk::CDataInStream(connection->getInStream().get()).readUInt64(), 7u);
    }
}

TEST(IPCServer, AWaitForAClientRunsOutItsTimeOrEndsAtOnceWhenAnotherThreadCloses) {
    for (int maxClients : {vesk::CIPCServer::unlimitedClients, 1}) {
        SCOPED_TRACE(maxClients);
        vesk::CIPCAddress address = uniqueAddress();
        P<vesk::CIPCServer> server(new vesk::CIPCServer(address, false, nullptr, maxClients));
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(server->waitForClient(200));
        // Allows 50 ms less than the 200 asked for, since timers may round.
        EXPECT_GE(elapsedMs(start), 150);

        std::atomic<bool> returned(false);
        // Starts as true, so the false checked below must come from the wait.
        bool answer = true;
        std::thread waiter([&] {
            // With -1 the wait has no time limit, so only the close can end it here. Just the fact
            // of a connection is kept, not the connection.
            answer = static_cast<bool>(server->waitForClient(-1));
            returned = true;
        });
        Sleep(300);
        EXPECT_FALSE(returned.load());
        start = std::chrono::steady_clock::now();
        server->close();
        waiter.join();
        EXPECT_LT(elapsedMs(start), promptMs);
        EXPECT_FALSE(answer);
        // Closed: no wait, and no client gets in.
        EXPECT_FALSE(server->waitForClient(-1));
        EXPECT_NE(openError(pipePathOf(address)), 0u);
    }
}

TEST(IPCServer, CloseReturnsPromptlyRefusesNewClientsAndKeepsHandedOutConnections) {
    CConnectedPair pair;
    auto start = std::chrono::steady_clock::now();
    pair.server->close();
    EXPECT_LT(elapsedMs(start), promptMs);
    // Closing twice has to be harmless.
    pair.server->close();

    // The client's constructor throws when the pipe cannot be opened. The braces make the
    // declaration a statement that the macro accepts.
    EXPECT_THROW({ CPipeClient late(pipePathOf(pair.address)); }, vesk::CError);

    // From here on the connection works without its server, in both directions.
    ASSERT_EQ(pair.client->write(proxyFields({11})), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(pair.in->readUInt64(), 11u);
    pair.out->writeUInt64(12);
    // Sends the gathered field without a flush. The answer is ignored, since the client has sent
    // nothing more.
    pair.in->waitForData(0);
    EXPECT_TRUE(pair.client->readBytes(8) == proxyFields({12}));
    // The pair would release its server last. Letting go of it here makes the connection outlive
    // this reference, so its cleanup has to manage without it.
    pair.server = nullptr;
}

namespace {

// The system allocates the text, so it is copied before LocalFree gives it back. If the conversion
// fails, the result is empty and the failure is recorded; LocalFree accepts the null pointer.
std::wstring sidText(PSID sid) {
    wchar_t* text = nullptr;
    EXPECT_TRUE(ConvertSidToStringSidW(sid, &text));
    std::wstring result = text ? text : L"";
    LocalFree(text);
    return result;
}

std::wstring currentUserSid() {
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    // Closes the token at the end of the function, after its last use below.
    vesk::CWindowsFileHandle owned(token);
    // Holds the TOKEN_USER and, behind it, the SID it points to. A SID has at most 68 bytes, so
    // 256 are plenty. The pointer leads into this buffer, so the SID is turned into text before
    // the buffer goes.
    std::vector<unsigned char> user(256);
    DWORD size = 0;
    EXPECT_TRUE(GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size));
    return sidText(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
}

// The SIDs of the DACL's entries, read back from the pipe; every entry must allow.
std::set<std::wstring> allowedSids(HANDLE pipe) {
    // Points into the descriptor and is not freed on its own; the descriptor is released only
    // after the loop has read the entries.
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::set<std::wstring> sids;
    DWORD error = GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                                  &descriptor);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS));
    // A missing DACL would admit everybody. It comes back as an empty set, which matches none of
    // the expected ones, so the comparison fails.
    if (error != ERROR_SUCCESS || !dacl) return sids;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) continue;
        auto* header = static_cast<ACE_HEADER*>(ace);
        EXPECT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE);
        // The cast is valid for this type of entry only: its SID is stored inside the entry and
        // begins at SidStart.
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE)
            sids.insert(sidText(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart));
    }
    LocalFree(descriptor);
    return sids;
}

}  // namespace

TEST(IPCServer, PipeAdmitsOnlyLocalSystemAndTheCurrentUserUnlessToldOtherwise) {
    struct CCase {
        const wchar_t* sddl;
        std::set<std::wstring> sids;
    };
    // Without SDDL, the pipe must admit LocalSystem, S-1-5-18, and the user running the test. The
    // SDDL has a single entry, which grants full access to Everyone, S-1-1-0, and must replace the
    // default instead of adding to it.
    const CCase cases[] = {
        {nullptr, {L"S-1-5-18", currentUserSid()}},
        {L"D:P(A;;GA;;;WD)", {L"S-1-1-0"}},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.sddl ? testing::PrintToString(std::wstring(c.sddl)) : "default");
        vesk::CIPCAddress address = uniqueAddress();
        // Stays null in the default case. Declared before the server, so it is destroyed after it.
        std::unique_ptr<vesk::CIPCAccessControl> accessControl(c.sddl ? new vesk::CIPCAccessControl(c.sddl) : nullptr);
        P<vesk::CIPCServer> server(new vesk::CIPCServer(address, false, accessControl.get(), 1));
        CPipeClient client(pipePathOf(address));
        // The sets must be equal, so an entry too many fails just as a missing one does. The list
        // is read through the client's handle, from the pipe that was really opened.
        EXPECT_EQ(allowedSids(client.get()), c.sids);
        EXPECT_TRUE(server->waitForClient(patienceMs));
    }
}

// The NBD stream over a server in the process: request splitting, read-modify-write of requests
// off the minimum block, mapped errors, reconnects and giving up, the views of several disks
// and their interrupts, and the flushes that make acknowledged writes durable.
#include "CatchError.h"
#include "FakeNbdServer.h"
#include "LogCapture.h"
#include "TestBytes.h"

#include "NbdStream.h"
#include "layers/WindowLayer.h"

#include <vesk/Thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#if defined(_WIN32)
#include "SocketNbdServer.h"

#include <windows.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#endif

using namespace klv::nbd;
using vesk::P;

namespace {

using CRequest = CFakeNbdServer::CRequest;

// The stream gets a function that makes connections, not a connection, so that a reconnect can
// call it again. The server is captured by reference and has to outlive the stream, which is why
// the tests declare it first. Nothing dials the URI's host; it supplies the name fake:10809/e that
// the log lines carry, 10809 being the default port.
P<klv::CNbdStream> openStream(CFakeNbdServer& server, klv::CNbdOptions options = klv::CNbdOptions()) {
    return new klv::CNbdStream([&server](int) { return server.connect(); }, klv::CNbdUri::parse(L"nbd://fake/e"),
                               options);
}

// Sendings are counted, not calls: a request whose connection was cut is listed when it arrives
// and again when it is sent over the next connection.
size_t countCommand(const std::vector<CRequest>& requests, uint16_t command) {
    size_t count = 0;
    for (const CRequest& request : requests) count += request.command == command;
    return count;
}

// A server that, while away is set, cuts every connection at its next request and refuses new
// ones.
CFakeNbdServer::CScript scriptOfAServerThatGoes(std::atomic<bool>& away) {
    // In a script's onRequest, -1 cuts the connection without an answer, 0 answers normally, and
    // an NBD error number is sent back as the reply's error. Both functions hold a reference to
    // away, so the flag has to outlive the server.
    CFakeNbdServer::CScript script;
    script.refuseConnections = [&away] { return away.load(); };
    script.onRequest = [&away](const CRequest&, int) { return away.load() ? -1 : 0; };
    return script;
}

// Polls until condition holds; false after timeoutMs.
template <class TCondition>
bool waitFor(TCondition condition, int timeoutMs) {
    // The steady clock keeps the bound right when the system time is changed. The condition is
    // tested before the deadline, so one that already holds returns true without a sleep, even
    // with a time-out of 0.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        vesk::CThread::sleep(5);
    }
    return true;
}

// Threads of this process, for the cost of a stream in threads.
int countThreads() {
    int count = 0;
#if defined(_WIN32)
    // The snapshot holds the threads of the whole system whatever the process argument says, hence
    // the comparison with this process's id in the loop. A count of -1 means that the threads
    // could not be listed.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 entry;
    // Thread32First fails unless the structure's size is filled in beforehand, and the loop would
    // then count 0.
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        count += entry.th32OwnerProcessID == GetCurrentProcessId();
    CloseHandle(snapshot);
#else
    // Linux lists one directory per thread here, named by number; the entries that start with a
    // dot are the directory itself and its parent.
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return -1;
    while (const dirent* task = readdir(tasks)) count += task->d_name[0] != '.';
    closedir(tasks);
#endif
    return count;
}

// Runs call on a thread of its own; the code of the CError it ends with, 0 for none.
class CRequestThread {
public:
    // The callable is copied into the thread, but what it captures by reference is not, so buffers
    // and streams that a test's lambda uses must live until the thread has been joined.
    template <class TCall>
    explicit CRequestThread(TCall call)
        : thread([this, call] {
              try {
                  call();
              } catch (const vesk::CError& error) {
                  // CError is the one type caught here. Any other exception would leave the
                  // thread's function and end the whole test process.
                  code = static_cast<int>(error.getCode());
              }
              // Set after code, so whoever sees isDone() return true can rely on the code being
              // final.
              done = true;
          }) {}
    // An ASSERT that fails leaves the test at once, and destroying a std::thread that is still
    // joinable would terminate the process. The price is that the destructor waits for as long as
    // the call runs.
    ~CRequestThread() {
        if (thread.joinable()) thread.join();
    }
    bool isDone() const { return done.load(); }
    // The code, once the call has ended.
    int join() {
        // The join comes first so that the code is read after the call has stored it. A second
        // call would throw, as the thread is no longer joinable; the destructor checks for that.
        thread.join();
        return code.load();
    }

private:
    std::atomic<int> code{0};
    std::atomic<bool> done{false};
    // Declared last on purpose: the thread starts in the constructor's initializer list and writes
    // code and done, and members are initialized in the order of their declaration. Moved above
    // them, it could write to members that are then initialized over its result.
    std::thread thread;
};

// The index first is the length of the request list at an earlier moment, so what is looked at is
// what arrived after that moment.
bool isAnyWriteFrom(const std::vector<CRequest>& requests, size_t first) {
    for (size_t i = first; i < requests.size(); ++i)
        if (requests[i].command == cmdWrite) return true;
    return false;
}

// A connection to the fake server whose next reply, once holdNext is set, never comes: its
// receive waits until the connection is aborted, whatever the deadline (as a transport whose
// time-out failed would). isHolding tells that a receive waits so.
class CHeldReplyTransport : public klv::INbdTransport {
public:
    // The two flags are shared by reference with the test and with the transports of later
    // connections, so a hold strikes whichever connection receives next. The wrapped connection is
    // owned and goes with this object.
    CHeldReplyTransport(std::unique_ptr<klv::INbdTransport> inner, std::atomic<bool>& holdNext, std::atomic<bool>& isHolding)
        : inner(std::move(inner)), holdNext(holdNext), isHolding(isHolding) {}

    // Sending is passed on unchanged, so a held request does reach the server and is listed there;
    // it is the reply that the client waits for in vain.
    void send(const void* first, size_t firstLength, const void* second, size_t secondLength) override {
        inner->send(first, firstLength, second, secondLength);
    }
    void receive(void* data, size_t length) override {
        // The exchange takes the flag and clears it in one step: a single receive is held, and the
        // receives of the connection that replaces this one go through.
        if (holdNext.exchange(false)) {
            std::unique_lock<std::mutex> lock(mutex);
            isHolding = true;
            // The predicate covers an abort that came before the wait as well as wake-ups without
            // a cause. No deadline is looked at, so nothing but abort ends this wait.
            woken.wait(lock, [this] { return aborted; });
            // Cleared before the throw, so that a test can check, once interrupt has returned,
            // that the receive is no longer waiting on the wire.
            isHolding = false;
            throw vesk::CError(L"The held connection was aborted.", L"sys", abortedError);
        }
        inner->receive(data, length);
    }
    void setDeadline(std::chrono::steady_clock::time_point deadline) override { inner->setDeadline(deadline); }
    // Called from another thread while receive waits. The flag is set under the mutex, as the
    // wake-up could otherwise fall between the waiter's check and its sleep and be lost. The lock
    // is released before the waiter is notified and the wrapped connection aborted.
    void abort() noexcept override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            aborted = true;
        }
        woken.notify_all();
        inner->abort();
    }

private:
    std::unique_ptr<klv::INbdTransport> inner;
    std::atomic<bool>& holdNext;
    std::atomic<bool>& isHolding;
    std::mutex mutex;
    std::condition_variable woken;
    // Stays true once set: an aborted connection is finished, and a reconnect gets a new transport
    // from the factory.
    bool aborted = false;
};

}  // namespace

// The write starts at 4096 rather than 0, so a split that lost the start offset would show in the
// server's bytes. The length check at the end runs over the reads as well as the writes, since
// both have to keep to the advertised 64 KiB.
TEST(NbdStreamTest, RequestsAreSplitAtTheMaximumBlockSizeAndReachTheExport) {
    CFakeNbdServer::CScript script;
    script.maximumBlock = 64 * 1024;
    CFakeNbdServer server(1 << 20, script);
    P<klv::CNbdStream> stream = openStream(server);
    EXPECT_EQ(stream->getSize(), 1 << 20);
    const auto data = pattern(300 * 1024, 1);
    stream->write(4096, data.data(), data.size());
    std::vector<unsigned char> back(data.size());
    stream->read(4096, back.data(), back.size());
    EXPECT_EQ(back, data);
    const auto bytes = server.getBytes();
    EXPECT_TRUE(std::equal(data.begin(), data.end(), bytes.begin() + 4096));
    const auto requests = server.getRequests();
    EXPECT_EQ(countCommand(requests, cmdWrite), 5u);  // 4 x 64 KiB + 44 KiB
    for (const CRequest& request : requests) EXPECT_LE(request.length, 64u * 1024);
}

// The cases are a start before the export, a request that starts inside and ends 4096 bytes
// beyond, one that is a single byte too long, a start beyond the end, and a start very far beyond
// it. All are refused by the client itself.
TEST(NbdStreamTest, RequestsBeyondTheExportFailWith87AndAreNeverSent) {
    CFakeNbdServer::CScript script;
    script.minimumBlock = 4096;
    CFakeNbdServer server(1 << 20, script);
    P<klv::CNbdStream> stream = openStream(server);
    std::vector<unsigned char> data(8192);
    struct Case {
        long long offset;
        size_t length;
    } cases[] = {{-512, 512}, {(1 << 20) - 4096, 8192}, {(1 << 20) - 1, 2}, {(1 << 20) + 4096, 4096}, {1LL << 62, 4096}};
    for (const Case& c : cases) {
        const vesk::CError error = catchError([&] { stream->read(c.offset, data.data(), c.length); });
        EXPECT_EQ(error.getCategory(), vesk::String(L"sys"));
        EXPECT_EQ(error.getCode(), 87) << c.offset;
        EXPECT_EQ(catchError([&] { stream->write(c.offset, data.data(), c.length); }).getCode(), 87) << c.offset;
    }
    // An empty list also shows that a request which lies partly inside is refused as a whole: for
    // the second case no write of the valid first 4096 bytes went out before the failure.
    EXPECT_TRUE(server.getRequests().empty());
}

TEST(NbdStreamTest, AServersErrorReachesTheCallerAsItsWin32NumberOnTheSameConnection) {
    std::atomic<int> error{0};
    CFakeNbdServer::CScript script;
    // The function reads the variable at each request, so the test can change the server's answer
    // between calls without a new connection.
    script.onRequest = [&](const CRequest&, int) { return error.load(); };
    CFakeNbdServer server(1 << 20, script);
    P<klv::CNbdStream> stream = openStream(server);
    std::vector<unsigned char> data(4096);
    struct Case {
        int nbdError, win32;
    } cases[] = {{errIo, 1117}, {errNoSpc, 112}, {errPerm, 5}, {errInval, 87}};
    for (const Case& c : cases) {
        const int win32 = c.win32, nbdError = c.nbdError;
        error = nbdError;
        const vesk::CError failure = catchError([&] { stream->write(0, data.data(), 4096); });
        EXPECT_EQ(failure.getCategory(), vesk::String(L"sys"));
        EXPECT_EQ(failure.getCode(), win32) << nbdError;
    }
    error = 0;
    stream->read(0, data.data(), 4096);
    // A reply that carries an error is still an answer. It must not be taken for a lost
    // connection, which would reconnect and send the failing write again.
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
    stream->write(0, first.data(), 4096);
    stream->write(8192, second.data(), 4096);
    const auto bytes = server.getBytes();
    EXPECT_TRUE(std::equal(second.begin(), second.end(), bytes.begin() + 8192));
    EXPECT_EQ(server.getConnections(), 2);
    const auto requests = server.getRequests();
    ASSERT_GE(requests.size(), 3u);
    // The server numbers requests across connections: the cut write is number 2 and its second
    // sending number 3, so the script cuts it once. Both entries are the same write at 8192.
    EXPECT_EQ(requests[1].offset, requests[2].offset);
    EXPECT_EQ(log.count(L"Kalvimo: the connection to the NBD server fake:10809/e failed ("), 1u);
    EXPECT_EQ(log.count(L"Kalvimo: reconnected to the NBD server fake:10809/e (attempt 1"), 1u);
}

// The first read sees the connection cut, then refusals, until 300 ms have passed. 1167 is Win32's
// "device not connected", as opposed to the 21 (not ready) that a time bound or an interrupt
// gives.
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
    const vesk::CError error = catchError([&] { stream->read(0, data.data(), 4096); });
    EXPECT_EQ(error.getCategory(), vesk::String(L"sys"));
    EXPECT_EQ(error.getCode(), 1167);
    // The lower bound matters: a stream that failed at the first refusal would give the same code
    // but would not have ridden out a short absence of the server.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(log.count(L"Kalvimo: giving up on the NBD server fake:10809/e after"), 1u);

    // Given up: each request tries once and fails at once, without another give-up line.
    const int connections = server.getConnections();
    EXPECT_EQ(catchError([&] { stream->read(0, data.data(), 4096); }).getCode(), 1167);
    EXPECT_EQ(log.count(L"Kalvimo: giving up"), 1u);

    away = false;
    stream->read(0, data.data(), 4096);
    // Refused attempts do not count as connections, so the failed read in between added none, and
    // the read that succeeds adds exactly one to the number taken before it.
    EXPECT_EQ(server.getConnections(), connections + 1);
    EXPECT_EQ(log.count(L"Kalvimo: reconnected to the NBD server"), 1u);
}

// What a disk's figures say of its server, as a partition's window over a view reports it: the
// state the log lines tell, the reconnects, and why the connection was last lost.
TEST(NbdStreamTest, TheReportFollowsTheServerFromConnectedThroughReconnectingAndGivenUpBackToConnected) {
    CLogCapture log;
    std::atomic<bool> away{false};
    CFakeNbdServer server(1 << 20, scriptOfAServerThatGoes(away));
    klv::CNbdOptions options;
    options.giveUpMs = 400;
    P<klv::CNbdStream> stream = openStream(server, options);
    // The window and the view lie between the caller and the stream, so the report has to travel
    // down through both layers to reach the connection's state.
    P<klv::IDiskLayer> disk = new klv::CWindowLayer(stream->openView(), 4096, 65536, true);
    // A new snapshot is filled for each look, so that a value left over from an earlier report
    // cannot pass for the current one.
    const auto report = [&] {
        klv::CDiskCountersSnapshot snapshot;
        klv::addLayerReport(disk.get(), snapshot);
        return snapshot;
    };
    klv::CDiskCountersSnapshot snapshot = report();
    EXPECT_EQ(snapshot.nbdState, klv::ENbdServerState::connected);
    EXPECT_EQ(snapshot.nbdReconnects, 0u);
    EXPECT_EQ(snapshot.nbdLastError.toStdWString(), L"");

    away = true;
    std::vector<unsigned char> data(4096);
    // The read blocks for the whole give-up time, so it runs on a thread of its own while the test
    // polls. The reconnecting state lasts about 400 ms and is looked for every 5 ms.
    CRequestThread request([&] { disk->read(0, data.data(), 4096); });
    EXPECT_TRUE(waitFor([&] { return report().nbdState == klv::ENbdServerState::reconnecting; }, 5000));
    EXPECT_NE(report().nbdLastError.toStdWString(), L"");
    EXPECT_EQ(request.join(), 1167);
    snapshot = report();
    EXPECT_EQ(snapshot.nbdState, klv::ENbdServerState::givenUp);
    // Failed attempts are not reconnects: the number stays 0 through the whole absence and becomes
    // 1 when a connection is made again.
    EXPECT_EQ(snapshot.nbdReconnects, 0u);
    const std::wstring lastError = snapshot.nbdLastError.toStdWString();
    EXPECT_NE(lastError, L"");
    // The give-up line names the same reason.
    EXPECT_EQ(log.count(L"Kalvimo: giving up on the NBD server fake:10809/e after"), 1u);
    // The report and the log must give the same reason, so the text taken from the snapshot is
    // searched for in the log as it stands.
    EXPECT_GE(log.count(lastError), 1u);

    away = false;
    disk->read(0, data.data(), 4096);
    snapshot = report();
    EXPECT_EQ(snapshot.nbdState, klv::ENbdServerState::connected);
    EXPECT_EQ(snapshot.nbdReconnects, 1u);
    // The reason stays for whoever wonders what happened.
    EXPECT_EQ(snapshot.nbdLastError.toStdWString(), lastError);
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
    // A connection that is accepted does not mean that the server is back, as it is lost again at
    // the request. Were the give-up clock and the pauses restarted by each successful connect, the
    // read would never reach its 300 ms and the reconnects would follow each other without a rest.
    // With giveUpMs at -1, the flush's own bound ends the call instead, with 21.
    for (const Case& c : cases) {
        CLogCapture log;
        std::atomic<bool> cutting{false};
        CFakeNbdServer::CScript script;
        script.onRequest = [&cutting](const CRequest&, int) { return cutting.load() ? -1 : 0; };
        // Past any reasonable count the server stops taking connections, so that a client that
        // reconnects without pause still ends.
        CFakeNbdServer* self = nullptr;
        // The script has to exist before the server that it asks about, so it looks through a
        // pointer that is null during construction and set right after it. The null check lets
        // connections through until then.
        script.refuseConnections = [&self] { return self && self->getConnections() >= 500; };
        CFakeNbdServer server(1 << 20, script);
        self = &server;
        klv::CNbdOptions options;
        options.giveUpMs = c.giveUpMs;
        options.flushIntervalMs = 60000;
        P<klv::CNbdStream> stream = openStream(server, options);
        std::vector<unsigned char> data(4096);
        // This write is answered, as cutting is still false. It leaves the disk unflushed, without
        // which the bounded flush of the second case would have nothing to send and would succeed
        // at once.
        stream->write(0, data.data(), 4096);
        cutting = true;
        const auto start = std::chrono::steady_clock::now();
        const vesk::CError error =
            catchError([&] { c.boundedFlush ? stream->flush(300) : stream->read(0, data.data(), 4096); });
        EXPECT_EQ(error.getCategory(), vesk::String(L"sys"));
        EXPECT_EQ(error.getCode(), c.expected);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
        // 50, 100, 200 ms pauses and the connections between them.
        EXPECT_LE(server.getConnections(), 8) << c.giveUpMs;
        // Running out of a flush's bound is no verdict on the server, so the give-up line appears
        // in the case that ends with 1167 and not in the one that ends with 21.
        EXPECT_EQ(log.count(L"Kalvimo: giving up on the NBD server fake:10809/e after"), c.expected == 1167 ? 1u : 0u);
        // From here the server answers again, so whatever the stream still sends while the round's
        // objects are torn down does not run into another cut.
        cutting = false;
    }
}

TEST(NbdStreamTest, AReconnectTakesTheExportOnlyWhereItStillServesTheDisk) {
    // The disk is made on flush, FUA and trim, blocks of 512 to 64 KiB; the server comes back
    // with another export, and the request that lost the connection is one that the change
    // concerns.
    enum ERequest { write512At512, write64KiB, trim, flushAfterWrite };
    // The disk is opened with flags 0x2d. Taking away 0x20 gives 0x0d, without trim, and taking
    // away 0x04 gives 0x29, without flush. An export that offers more is accepted, one that lacks
    // something the disk was promised is refused, and the same goes for blocks: smaller minimum
    // and larger maximum are fine, the reverse is not.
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
        // Requests are numbered from 1, so 0 cuts nothing until the test sets a real number.
        std::atomic<int> cutAt{0};
        CFakeNbdServer::CScript script;
        script.maximumBlock = 65536;
        script.onRequest = [&cutAt](const CRequest&, int number) { return number == cutAt.load() ? -1 : 0; };
        CFakeNbdServer server(1 << 20, script);
        klv::CNbdOptions options;
        // A refused export counts as a failed reconnect, so it is the give-up time that ends the
        // request; 200 ms keeps the four refused cases short.
        options.giveUpMs = 200;
        options.flushIntervalMs = 60000;
        P<klv::CNbdStream> stream = openStream(server, options);
        const auto data = pattern(65536, 5);
        // Besides showing that the first export works, this write leaves something unflushed,
        // which the flush case needs for its flush to be sent at all.
        stream->write(0, data.data(), 4096);
        // The changed export is met at the next handshake, so the stream learns of it through the
        // reconnect that the cut below forces.
        server.changeExport(c.flags, c.minimum, c.maximum);
        // The number is that of the next request. After one write it is 2, so the request under
        // test is cut at its first sending, and its second sending, number 3, is answered if the
        // stream accepts the export.
        cutAt = static_cast<int>(server.getRequests().size()) + 1;
        const auto request = [&] {
            switch (c.request) {
            case write512At512: stream->write(512, data.data(), 512); break;
            case write64KiB: stream->write(0, data.data(), 65536); break;
            case trim: stream->trim(0, 4096); break;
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
            // The change is logged a single time, although several attempts may meet the changed
            // export before the give-up time is over.
            EXPECT_EQ(log.count(L"The NBD export fake:10809/e changed: "), 1u) << c.flags;
        }
    }
}

TEST(NbdStreamTest, AServerThatShutsDownIsLeftPolitelyAndTheRequestSentAgain) {
    CLogCapture log;
    CFakeNbdServer::CScript script;
    // In the mapping, 108 (shutdown) stands for Win32 21, but the caller does not see it here: the
    // stream takes this reply as a sign to change connections, and the read succeeds over the
    // second one.
    script.onRequest = [](const CRequest&, int number) { return number == 1 ? static_cast<int>(errShutdown) : 0; };
    CFakeNbdServer server(1 << 20, script);
    P<klv::CNbdStream> stream = openStream(server);
    std::vector<unsigned char> data(4096);
    stream->read(0, data.data(), 4096);
    EXPECT_EQ(server.getConnections(), 2);
    // The two entries are the read that was answered with the shutdown error and its second
    // sending.
    EXPECT_EQ(server.getRequests().size(), 2u);
}

TEST(NbdStreamTest, AWrittenDiskIsFlushedOnceIdleAndAtTheFinalFlushOnlyWhenWritten) {
    CFakeNbdServer server(1 << 20, CFakeNbdServer::CScript());
    klv::CNbdOptions options;
    options.flushIntervalMs = 50;
    P<klv::CNbdStream> stream = openStream(server, options);
    std::vector<unsigned char> data(4096, 1);
    // Nothing has been written yet, so the flush returns without asking the server.
    stream->flush(1000);
    EXPECT_EQ(countCommand(server.getRequests(), cmdFlush), 0u);
    stream->write(0, data.data(), 4096);
    EXPECT_TRUE(waitFor([&] { return countCommand(server.getRequests(), cmdFlush) == 1; }, 5000));
    // Three intervals pass without a write. A timer that was set again after its own flush, or a
    // disk still marked as written, would send a second flush in this time.
    vesk::CThread::sleep(150);
    EXPECT_EQ(countCommand(server.getRequests(), cmdFlush), 1u);
    stream->flush(1000);
    EXPECT_EQ(countCommand(server.getRequests(), cmdFlush), 1u);

    // With an interval of a minute, the flush seen on the second server can only come from the
    // explicit call and not from the timer.
    options.flushIntervalMs = 60000;
    CFakeNbdServer second(1 << 20, CFakeNbdServer::CScript());
    P<klv::CNbdStream> other = openStream(second, options);
    other->write(0, data.data(), 4096);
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
        // The small delay stretches each write of 256 parts to at least 50 ms, which gives the
        // idle flush many gaps to slip into.
        if (request.command == cmdWrite) std::this_thread::sleep_for(std::chrono::microseconds(200));
        return 0;
    };
    CFakeNbdServer server(1 << 20, script);
    klv::CNbdOptions options;
    options.flushIntervalMs = 0;
    P<klv::CNbdStream> stream = openStream(server, options);
    const auto data = pattern(1 << 20, 3);
    for (int round = 0; round < 8; ++round) {
        stream->write(0, data.data(), data.size());
    }
    // An idle flush may clear the "written" mark just for the parts that were sent before it. If
    // it cleared the mark for the whole write, this call could find nothing to do, and the last
    // request at the server would be a write that was acknowledged but not made durable.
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
        // The counter goes up after the pause, that is, when the server is done with the flush and
        // about to answer. A value of 0 after the caller's flush would mean that it returned too
        // early.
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
    stream->write(0, data.data(), 4096);
    ASSERT_TRUE(waitFor([&] { return countCommand(server.getRequests(), cmdFlush) == 1; }, 5000));
    stream->flush(5000);
    EXPECT_EQ(flushesDone.load(), 1);
    // The caller's flush waits for the one under way and takes its result: with no write in
    // between, a second flush would have nothing left to cover.
    EXPECT_EQ(countCommand(server.getRequests(), cmdFlush), 1u);
}

// The whole list of requests is compared, flags included, so a missing flush, a flush too many and
// a FUA flag sent to a server that did not offer it all fail.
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
        stream->write(0, data.data(), 4096);
        // Five intervals of 20 ms pass, and an explicit flush follows. Neither adds a request,
        // because a write-through write leaves nothing marked as unflushed, even where the export
        // has no flush to offer.
        vesk::CThread::sleep(100);
        stream->flush(1000);
        std::vector<std::pair<uint16_t, uint16_t>> seen;
        for (const CRequest& request : server.getRequests()) seen.push_back({request.command, request.flags});
        EXPECT_EQ(seen, c.requests) << c.flags;
    }
}

// The start is rounded up and the end down, as bytes outside the range must not be discarded. 1000
// to 11000 becomes 4096 to 8192; 100 to 300 would start at 4096 and end at 0, so nothing is sent
// and the call still succeeds.
TEST(NbdStreamTest, TrimsCoverTheWholeMinimumBlocksInsideAndOnlyWhereTheExportTakesThem) {
    CFakeNbdServer::CScript script;
    script.minimumBlock = 4096;
    CFakeNbdServer server(1 << 20, script);
    P<klv::CNbdStream> stream = openStream(server);
    stream->trim(1000, 10000);   // whole blocks: 4096 to 8192
    stream->trim(100, 200);      // none
    const auto requests = server.getRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].command, cmdTrim);
    EXPECT_EQ(requests[0].offset, 4096u);
    EXPECT_EQ(requests[0].length, 4096u);

    // Without the trim bit (0x20), a trim is dropped without an error: it is a hint, and a disk
    // that ignores it still keeps its data correctly.
    script.transmissionFlags = 0x0d;
    CFakeNbdServer noTrim(1 << 20, script);
    P<klv::CNbdStream> other = openStream(noTrim);
    other->trim(0, 65536);
    EXPECT_TRUE(noTrim.getRequests().empty());
}

TEST(NbdStreamTest, AFlushWhoseTimeRunsOutWhileReconnectingFailsWith21) {
    CLogCapture log;
    std::atomic<bool> away{false};
    CFakeNbdServer server(1 << 20, scriptOfAServerThatGoes(away));
    klv::CNbdOptions options;
    // With -1 the stream does not give up by itself, so the 200 ms of the flush are what ends the
    // wait. Hence 21 and no give-up line.
    options.giveUpMs = -1;
    options.flushIntervalMs = 60000;
    P<klv::CNbdStream> stream = openStream(server, options);
    std::vector<unsigned char> data(4096);
    stream->write(0, data.data(), 4096);
    away = true;
    const vesk::CError error = catchError([&] { stream->flush(200); });
    EXPECT_EQ(error.getCategory(), vesk::String(L"sys"));
    EXPECT_EQ(error.getCode(), 21);
    EXPECT_EQ(log.count(L"Kalvimo: giving up"), 0u);
    away = false;
    // A flush that failed must leave the disk marked as written. Had the first call cleared the
    // mark, this one would return without sending anything and the write would not be made
    // durable.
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
            stream->read(0, data.data(), 4096);
        } catch (const vesk::CError& error) {
            readError = static_cast<int>(error.getCode());
        }
    });
    // The close has to meet the read while it is reconnecting, and the log line is the sign that
    // the connection was lost and that stage begun.
    ASSERT_TRUE(waitFor([&] { return log.count(L"Kalvimo: the connection to the NBD server fake:10809/e failed") > 0; },
                        5000));
    std::atomic<bool> closed{false};
    // The close runs on its own thread so that one which blocks shows up as a failed expectation
    // after 3 s instead of hanging the test.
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
    // 0x0f is the 0x0d of flush and FUA plus the read-only bit, 0x02. The stream refuses the write
    // itself, with the number that the mapping gives for a permission error on a read-only disk.
    script.transmissionFlags = 0x0f;
    CFakeNbdServer server(1 << 20, script);
    P<klv::CNbdStream> stream = openStream(server);
    std::vector<unsigned char> data(4096);
    EXPECT_EQ(catchError([&] { stream->write(0, data.data(), 4096); }).getCode(), 19);
    EXPECT_TRUE(server.getRequests().empty());
}

TEST(NbdStreamTest, RequestsOffTheMinimumBlockAreServedByReadModifyWriteOfTheBlocksTheyTouch) {
    // Blocks of 4 KiB, parts of at most 16 KiB. The odd export ends 1000 bytes into a block and
    // advertises no block sizes: the stream keeps to 512-byte blocks, and the server takes the
    // short last one as a request that ends at the export's end.
    constexpr unsigned long long whole = 1 << 20, odd = (1 << 20) + 1000;
    struct Case {
        const char* name;
        unsigned long long size;
        long long offset;
        size_t length;
    } cases[] = {
        {"inside one block", whole, 1000, 100},
        {"from inside a block to inside the next", whole, 4000, 200},
        {"5000 bytes 1000 into a block", whole, 8192 + 1000, 5000},
        {"from inside a block across whole blocks and parts", whole, 1000, 3 * 16384 + 5000},
        {"from a block's start to inside it", whole, 8192, 100},
        {"from inside a block to its end", whole, 8192 + 100, 4096 - 100},
        {"whole blocks", whole, 8192, 5 * 4096},
        {"the export's last byte", whole, whole - 1, 1},
        {"the odd export's short last block", odd, whole + 512, 488},
        {"inside the odd export's short last block", odd, whole + 520, 20},
        {"from inside a whole block to the odd export's end", odd, whole - 100, 1100},
    };
    // As an example, 5000 bytes at 9192 end at 14192 and touch the blocks at 8192 and 12288, both
    // in part. Each has to be read, changed and written back whole, so that the bytes before 9192
    // and from 14192 on survive.
    for (const Case& c : cases) {
        const unsigned long long block = c.size == odd ? 512 : 4096;
        CFakeNbdServer::CScript script;
        script.minimumBlock = 4096;
        script.maximumBlock = 16384;
        script.advertiseBlockSizes = c.size != odd;
        CFakeNbdServer server(c.size, script);
        klv::CNbdOptions options;
        options.flushIntervalMs = 60000;
        P<klv::CNbdStream> stream = openStream(server, options);
        ASSERT_EQ(stream->getSize(), static_cast<long long>(c.size));
        // Every whole block holds a pattern first, the model alike.
        const size_t blocks = static_cast<size_t>(c.size / block * block);
        std::vector<unsigned char> model = pattern(static_cast<size_t>(c.size), 7);
        // The odd export has 1049576 bytes, of which 2049 blocks of 512 make 1049088; the
        // remaining 488 are not written first. The model is set to 0 there because the server's
        // untouched bytes are 0.
        std::fill(model.begin() + static_cast<long long>(blocks), model.end(), 0);
        stream->write(0, model.data(), blocks);
        // Marks the end of the preparing writes, so that the checks on offsets and lengths below
        // look at the requests of the case itself.
        const size_t before = server.getRequests().size();

        const auto data = pattern(c.length, 11);
        stream->write(c.offset, data.data(), data.size());
        std::copy(data.begin(), data.end(), model.begin() + c.offset);
        // The whole export is compared, not just the written range, so a block put back at the
        // wrong place or with stale neighbours is found wherever it lies.
        EXPECT_EQ(server.getBytes(), model) << c.name;
        std::vector<unsigned char> back(c.length);
        stream->read(c.offset, back.data(), back.size());
        EXPECT_EQ(back, data) << c.name;
        // A little more than was written, where the export has it, reads as the model says.
        const long long from = std::max<long long>(0, c.offset - 3);
        // The range reaches 3 bytes further on both sides and is clipped to the export. For the
        // last byte of the 1 MiB export it runs from 1048573 to 1048576, which is 4 bytes instead
        // of 7.
        const size_t around = static_cast<size_t>(std::min<unsigned long long>(c.size, c.offset + c.length + 3) - from);
        std::vector<unsigned char> wider(around);
        stream->read(from, wider.data(), wider.size());
        EXPECT_TRUE(std::equal(wider.begin(), wider.end(), model.begin() + from)) << c.name;

        const auto requests = server.getRequests();
        for (size_t i = before; i < requests.size(); ++i) {
            const CRequest& request = requests[i];
            EXPECT_EQ(request.offset % block, 0u) << c.name;
            // The one exception from whole blocks is a request that ends exactly at the export's
            // end, which is how the odd export's last 488 bytes are reached.
            EXPECT_TRUE(request.length % block == 0 || request.offset + request.length == c.size) << c.name;
            EXPECT_LE(request.length, 16384u) << c.name;
        }
        if (c.offset % 4096 == 0 && c.length % 4096 == 0) {
            // Whole blocks are written without reading them first.
            EXPECT_EQ(requests[before].command, cmdWrite) << c.name;
        }
    }
}

TEST(NbdStreamTest, AShortLastBlockBeyondAnAdvertisedMinimumIsLeftOutOfTheDisk) {
    // The server's minimum of 4 KiB holds to the export's end, so its last 1000 bytes cannot be
    // asked for: the disk ends before them.
    CFakeNbdServer::CScript script;
    script.minimumBlock = 4096;
    CFakeNbdServer server((1 << 20) + 1000, script);
    P<klv::CNbdStream> stream = openStream(server);
    EXPECT_EQ(stream->getSize(), 1 << 20);
    std::vector<unsigned char> data(1000);
    // The byte exists on the server but not on the disk, so it is refused as beyond the end; so is
    // the write below that starts inside and runs 10 bytes over.
    EXPECT_EQ(catchError([&] { stream->read(1 << 20, data.data(), 1); }).getCode(), 87);
    EXPECT_EQ(catchError([&] { stream->write((1 << 20) - 10, data.data(), 20); }).getCode(), 87);
    EXPECT_TRUE(server.getRequests().empty());
    // The last 10 bytes of the shortened disk can still be written, through a read-modify-write of
    // its last whole block.
    stream->write((1 << 20) - 10, data.data(), 10);
}

TEST(NbdStreamTest, ReadModifyWritesOfOneBlockFromTwoViewsAtOnceLoseNeitherViewsBytes) {
    // Each view writes bytes of its own inside the same block and reads them back at once: a
    // read-modify-write that let the other view's write in between would put back old bytes.
    CFakeNbdServer::CScript script;
    script.minimumBlock = 4096;
    CFakeNbdServer server(1 << 20, script);
    klv::CNbdOptions options;
    options.flushIntervalMs = 60000;
    P<klv::CNbdStream> stream = openStream(server, options);
    std::atomic<int> mismatches{0};
    // The two ranges, 4196 to 4495 and 6096 to 6395, do not overlap but share the block from 4096
    // to 8191. The seed changes with each round, so bytes put back from the round before differ
    // from those expected.
    const auto writer = [&](long long offset, unsigned int seed) {
        P<klv::IDiskLayer> view = stream->openView();
        for (unsigned int round = 0; round < 200; ++round) {
            const auto data = pattern(300, seed + round);
            // The read and the write of this partial block must be one step with respect to the
            // other view. If the other view wrote between them, its 300 bytes would be overwritten
            // by the copy read earlier, and its next read-back would count a mismatch.
            view->write(offset, data.data(), data.size());
            std::vector<unsigned char> back(data.size());
            view->read(offset, back.data(), back.size());
            if (back != data) ++mismatches;
        }
    };
    std::thread first(writer, 4096 + 100, 1000);
    std::thread second(writer, 4096 + 2000, 2000);
    first.join();
    second.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(NbdStreamTest, FourViewsWrittenFromFourThreadsAtOnceKeepEveryBlockWhereItWasWritten) {
    // Four disks in windows of their own on one export, as four partitions: each thread writes
    // its window at places and lengths of its own, whole blocks and parts of blocks alike.
    constexpr long long window = 256 * 1024;
    CFakeNbdServer::CScript script;
    script.minimumBlock = 4096;
    script.maximumBlock = 32768;
    CFakeNbdServer server(4 * window, script);
    klv::CNbdOptions options;
    // A short interval lets idle flushes fall due in the middle of the writing, so they compete
    // with the four threads for the connection.
    options.flushIntervalMs = 5;
    P<klv::CNbdStream> stream = openStream(server, options);
    std::vector<std::vector<unsigned char>> models(4, std::vector<unsigned char>(window));
    std::vector<std::thread> threads;
    for (int disk = 0; disk < 4; ++disk) {
        // The disk number is captured by value, since the loop goes on changing it. The models are
        // shared by reference without a lock, as each thread touches its own element and the outer
        // vector does not grow.
        threads.emplace_back([&, disk] {
            P<klv::IDiskLayer> view = stream->openView();
            // Fixed seeds give each thread the same places and lengths in every run; what varies
            // is how the threads interleave.
            std::mt19937 random(static_cast<unsigned int>(disk) + 1);
            for (int round = 0; round < 150; ++round) {
                const bool aligned = round % 2 == 0;
                // Even rounds write 1 to 12 whole blocks, up to 48 KiB, which is more than the 32
                // KiB maximum and so also exercises splitting. Odd rounds write 1 to 20000 bytes
                // at any offset.
                size_t length = aligned ? 4096 * (1 + random() % 12) : 1 + random() % 20000;
                // The remainder by window - length keeps the write's end inside the thread's own
                // window. Rounding the offset down afterwards cannot push the end out either.
                long long offset = static_cast<long long>(random() % static_cast<unsigned int>(window - length));
                if (aligned) offset = offset / 4096 * 4096;
                const auto data = pattern(length, static_cast<unsigned int>(disk * 1000 + round));
                view->write(disk * window + offset, data.data(), length);
                std::copy(data.begin(), data.end(), models[static_cast<size_t>(disk)].begin() + offset);
            }
            view->flush(5000);
        });
    }
    for (std::thread& thread : threads) thread.join();
    const auto bytes = server.getBytes();
    for (size_t disk = 0; disk < 4; ++disk)
        EXPECT_TRUE(std::equal(models[disk].begin(), models[disk].end(), bytes.begin() + static_cast<long long>(disk) * window))
            << "disk " << disk;
}

TEST(NbdStreamTest, AViewsInterruptEndsItsRequestsWith21AndNoneReachesTheServerWhileTheOtherViewGoesOn) {
    // The server cuts the connection at the first view's write and is away; the second view's
    // read waits for its turn. Each case interrupts one of them: the one reconnecting or the
    // one waiting for the turn.
    for (const bool interruptTheWriter : {true, false}) {
        CLogCapture log;
        std::atomic<bool> away{false};
        CFakeNbdServer server(1 << 20, scriptOfAServerThatGoes(away));
        klv::CNbdOptions options;
        options.giveUpMs = -1;
        options.flushIntervalMs = 60000;
        P<klv::CNbdStream> stream = openStream(server, options);
        P<klv::IDiskLayer> writerView = stream->openView(), readerView = stream->openView();
        const auto data = pattern(4096, 3);
        std::vector<unsigned char> back(4096);
        away = true;
        CRequestThread writer([&] { writerView->write(0, data.data(), data.size()); });
        ASSERT_TRUE(waitFor([&] { return log.count(L"Kalvimo: the connection to the NBD server fake:10809/e failed") > 0; },
                            5000));
        CRequestThread reader([&] { readerView->read(8192, back.data(), back.size()); });
        // There is no signal for a request that waits for its turn, so the test gives the reader
        // 100 ms to get there. Afterwards neither request may have ended, as the stream does not
        // give up.
        vesk::CThread::sleep(100);
        EXPECT_FALSE(writer.isDone());
        EXPECT_FALSE(reader.isDone());

        P<klv::IDiskLayer> interrupted = interruptTheWriter ? writerView : readerView;
        CRequestThread& ended = interruptTheWriter ? writer : reader;
        CRequestThread& goesOn = interruptTheWriter ? reader : writer;
        // The write that was cut is already in this count, so anything found from here on was sent
        // after the interrupt.
        const size_t sentBefore = server.getRequests().size();
        interrupted->interrupt();
        EXPECT_TRUE(waitFor([&] { return ended.isDone(); }, 2000)) << "ends at once";
        EXPECT_EQ(ended.join(), 21);
        // The interrupt belongs to one view. The other request still waits for the server, which
        // is away, and must neither fail nor be woken with an error.
        EXPECT_FALSE(goesOn.isDone());
        // Later requests of the view end at once too, sending nothing.
        EXPECT_EQ(catchError([&] { interrupted->write(0, data.data(), data.size()); }).getCode(), 21);
        EXPECT_EQ(catchError([&] { interrupted->read(0, back.data(), back.size()); }).getCode(), 21);

        away = false;
        // The request that was left alone completes over the new connection: the reader gets its
        // turn once the interrupted writer has left, or the writer's request is sent again.
        EXPECT_EQ(goesOn.join(), 0) << interruptTheWriter;
        // The views that were not interrupted go on.
        P<klv::IDiskLayer> other = interruptTheWriter ? readerView : writerView;
        other->read(0, back.data(), back.size());
        other->flush(5000);
        const auto requests = server.getRequests();
        const auto bytes = server.getBytes();
        if (interruptTheWriter) {
            EXPECT_FALSE(isAnyWriteFrom(requests, sentBefore)) << "the ended write was sent again";
            // The server cut the connection at the write without carrying it out, so zeros here
            // mean that the bytes did not arrive by a later way either.
            EXPECT_TRUE(std::all_of(bytes.begin(), bytes.begin() + 4096, [](unsigned char byte) { return byte == 0; }));
        } else {
            EXPECT_TRUE(std::equal(data.begin(), data.end(), bytes.begin()));
            // The view that goes on uses offset 0, so a read at 8192 could only come from the
            // request that was interrupted while it waited.
            for (size_t i = sentBefore; i < requests.size(); ++i)
                EXPECT_FALSE(requests[i].command == cmdRead && requests[i].offset == 8192) << "the ended read was sent";
        }
    }
}

TEST(NbdStreamTest, TheStreamsInterruptEndsTheRequestsOfEveryViewAndCloseThenSendsNoFlush) {
    std::atomic<bool> away{false};
    CFakeNbdServer server(1 << 20, scriptOfAServerThatGoes(away));
    klv::CNbdOptions options;
    options.giveUpMs = -1;
    options.flushIntervalMs = 60000;
    P<klv::CNbdStream> stream = openStream(server, options);
    P<klv::IDiskLayer> first = stream->openView(), second = stream->openView();
    const auto data = pattern(4096, 4);
    // An answered write leaves the disk unflushed. Without it, close would have no last flush to
    // send, and the check at the end would prove nothing.
    first->write(0, data.data(), data.size());
    away = true;
    CRequestThread writer([&] { second->write(8192, data.data(), data.size()); });
    // The second request in the list is the other view's write, so the interrupt comes after that
    // write has reached the server.
    ASSERT_TRUE(waitFor([&] { return server.getRequests().size() >= 2; }, 5000));
    stream->interrupt();
    EXPECT_TRUE(waitFor([&] { return writer.isDone(); }, 2000));
    EXPECT_EQ(writer.join(), 21);
    // The interrupt of the stream holds for both views and for the stream used as a disk itself,
    // and it stays in force for requests made later.
    for (const P<klv::IDiskLayer>& view : {first, second, P<klv::IDiskLayer>(stream.get())})
        EXPECT_EQ(catchError([&] { view->write(0, data.data(), data.size()); }).getCode(), 21);
    // The server would take connections again from here, so the silence that follows comes from
    // the stream and not from a refusal.
    away = false;
    const size_t sent = server.getRequests().size();
    stream->close();
    EXPECT_EQ(server.getRequests().size(), sent) << "nothing after the interrupt, the last flush neither";
}

TEST(NbdStreamTest, TheIdleFlushFiresOnceAfterTheIntervalWithoutAThreadOfTheStreamsOwnAndNeverAfterClose) {
    // The first stream's flush starts what the system's pool keeps for timers; from then on
    // eight more streams, each written and waiting for its idle flush, add no thread. (The pool
    // may add workers for a moment where callbacks fall due together.)
    constexpr size_t streams = 9;
    std::vector<std::unique_ptr<CFakeNbdServer>> servers;
    std::vector<P<klv::CNbdStream>> opened;
    klv::CNbdOptions options;
    options.flushIntervalMs = 200;
    const auto flushes = [&](size_t i) { return countCommand(servers[i]->getRequests(), cmdFlush); };
    const auto data = pattern(4096, 5);
    servers.push_back(std::make_unique<CFakeNbdServer>(1 << 20, CFakeNbdServer::CScript()));
    opened.push_back(openStream(*servers.back(), options));
    opened[0]->write(0, data.data(), data.size());
    ASSERT_TRUE(waitFor([&] { return flushes(0) == 1; }, 5000));
    // Taken after the first idle flush, so the threads that the timers need are already running,
    // and before the other eight servers and streams exist.
    const int threadsBefore = countThreads();
    for (size_t i = 1; i < streams; ++i) {
        servers.push_back(std::make_unique<CFakeNbdServer>(1 << 20, CFakeNbdServer::CScript()));
        opened.push_back(openStream(*servers.back(), options));
    }
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 1; i < streams; ++i) opened[i]->write(0, data.data(), data.size());
    // Checked right after the writes, while the 200 ms of the idle flushes should still be running
    // and each stream is waiting for its own.
    EXPECT_LE(countThreads(), threadsBefore) << "a thread per stream waits for the flush";
    EXPECT_TRUE(waitFor(
        [&] {
            for (size_t i = 0; i < streams; ++i)
                if (flushes(i) == 0) return false;
            return true;
        },
        5000));
    // The 10 ms below the interval allow for a timer that fires slightly early; an idle flush sent
    // together with the write would still be caught.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
    vesk::CThread::sleep(500);
    for (size_t i = 0; i < streams; ++i) EXPECT_EQ(flushes(i), 1u) << "once";

    // Written, the timer set, and closed before it fires: the last flush is close's, and the
    // timer's never comes.
    opened[0]->write(0, data.data(), data.size());
    // The close follows the write at once, well inside the 200 ms. It has to send the flush itself
    // and see to it that the pending timer does nothing afterwards.
    opened[0]->close();
    EXPECT_EQ(flushes(0), 2u);
    vesk::CThread::sleep(500);
    EXPECT_EQ(flushes(0), 2u);
    EXPECT_EQ(servers[0]->getRequests().size(), 4u);  // write, flush, write, flush
}

TEST(NbdStreamTest, AFlushThatTheServerFailsThrowsItsWin32NumberAndTheIdleFlushStopsTryingAtClose) {
    // The server fails every flush with EIO from the first on.
    CLogCapture log;
    std::atomic<int> flushesSeen{0};
    CFakeNbdServer::CScript script;
    script.onRequest = [&](const CRequest& request, int) {
        if (request.command != cmdFlush) return 0;
        // Counted here as well as through the log, so that a flush sent without a log line would
        // be noticed too.
        ++flushesSeen;
        return static_cast<int>(errIo);
    };
    CFakeNbdServer server(1 << 20, script);
    klv::CNbdOptions options;
    options.flushIntervalMs = 50;
    P<klv::CNbdStream> stream = openStream(server, options);
    const auto data = pattern(4096, 6);
    stream->write(0, data.data(), data.size());
    ASSERT_TRUE(waitFor([&] { return log.count(L"; trying again later.") >= 1; }, 5000));
    EXPECT_EQ(log.count(L"Kalvimo: the idle flush of the NBD export fake:10809/e failed ("), log.count(L"; trying again later."));

    // The explicit flush tells its caller of the failure, while the idle flush has no caller and
    // can just log it and try again.
    const vesk::CError error = catchError([&] { stream->flush(1000); });
    EXPECT_EQ(error.getCategory(), vesk::String(L"sys"));
    EXPECT_EQ(error.getCode(), 1117);
    // The last flush fails like the others. Close logs that and returns normally, so a disk can be
    // closed even if its server refuses to flush.
    stream->close();
    // Both numbers are taken after the close has returned. Six intervals of 50 ms follow, in which
    // a timer that survived the close would raise them.
    const size_t tries = log.count(L"; trying again later.");
    const int flushes = flushesSeen.load();
    EXPECT_EQ(log.count(L"Kalvimo: the last flush of the NBD export fake:10809/e failed. Ignoring."), 1u);
    vesk::CThread::sleep(300);
    EXPECT_EQ(log.count(L"; trying again later."), tries);
    EXPECT_EQ(flushesSeen.load(), flushes);
}

TEST(NbdStreamTest, AnIdleFlushThatTheServerFailedIsReportedByTheNextFlushEvenWhenThatOneSucceeds) {
    // The first flush fails with EIO and every later one succeeds, as a file system's next flush
    // after a failed write-back does: the writes may be lost all the same.
    CLogCapture log;
    std::atomic<int> flushesSeen{0};
    CFakeNbdServer::CScript script;
    script.onRequest = [&](const CRequest& request, int) {
        if (request.command != cmdFlush) return 0;
        // The counter is raised before it is compared, so the first flush gets the error and the
        // second and later ones succeed.
        return ++flushesSeen == 1 ? static_cast<int>(errIo) : 0;
    };
    CFakeNbdServer server(1 << 20, script);
    klv::CNbdOptions options;
    options.flushIntervalMs = 50;
    P<klv::CNbdStream> stream = openStream(server, options);
    const auto data = pattern(4096, 7);
    stream->write(0, data.data(), data.size());
    ASSERT_TRUE(waitFor([&] { return log.count(L"; trying again later.") >= 1; }, 5000));
    // The idle flush may already have been repeated with success, or this call's own flush may
    // succeed. Either way the earlier failure has to come out here, because the server may have
    // dropped the written data when it failed and a later success does not bring it back.
    const vesk::CError error = catchError([&] { stream->flush(1000); });
    EXPECT_EQ(error.getCode(), 1117);
    // Reported once: the next flush has nothing more to tell.
    stream->flush(1000);
}

TEST(NbdStreamTest, AViewsInterruptAbortsItsRequestOnTheWireAndReturnsOnceTheRequestHasLeftTheConnection) {
    // The first view's request is sent and its reply never comes; the second view's write waits
    // for the turn. Each case: the request on the wire.
    for (const bool writing : {true, false}) {
        CLogCapture log;
        CFakeNbdServer server(1 << 20, CFakeNbdServer::CScript());
        std::atomic<bool> holdNext{false}, isHolding{false};
        klv::CNbdOptions options;
        // With a minute for the time-out and for the idle flush, neither can be what ends the held
        // request during the test.
        options.timeoutMs = 60000;
        options.flushIntervalMs = 60000;
        P<klv::CNbdStream> stream = new klv::CNbdStream(
            [&](int) { return std::unique_ptr<klv::INbdTransport>(new CHeldReplyTransport(server.connect(), holdNext, isHolding)); },
            klv::CNbdUri::parse(L"nbd://fake/e"), options);
        P<klv::IDiskLayer> held = stream->openView(), other = stream->openView();
        const auto data = pattern(4096, 8), otherData = pattern(4096, 9);
        std::vector<unsigned char> back(4096);
        // Set after the stream is open, as the replies of the handshake would be held otherwise
        // and the constructor would wait.
        holdNext = true;
        CRequestThread request([&] {
            if (writing) held->write(8192, data.data(), data.size());
            else held->read(8192, back.data(), back.size());
        });
        // Once a receive is held, the request has been sent and occupies the connection, so the
        // other view's write below has to wait for its turn.
        ASSERT_TRUE(waitFor([&] { return isHolding.load(); }, 5000));
        CRequestThread waiting([&] { other->write(65536, otherData.data(), otherData.size()); });
        vesk::CThread::sleep(50);

        const auto start = std::chrono::steady_clock::now();
        held->interrupt();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
        // This is what a caller relies on who frees the buffer after interrupt: the request no
        // longer uses the connection when the call returns, not some time later.
        EXPECT_FALSE(isHolding.load()) << "interrupt returned with the request still on the wire";
        EXPECT_EQ(request.join(), 21);
        EXPECT_EQ(waiting.join(), 0);
        // The other view's write went over a new connection; the ended request was sent once.
        EXPECT_EQ(server.getConnections(), 2);
        const auto requests = server.getRequests();
        size_t sentAt8192 = 0;
        for (const CRequest& sent : requests) sentAt8192 += sent.offset == 8192;
        // A request that its view has given up must not be sent again over the new connection,
        // unlike one that lost its connection by accident.
        EXPECT_EQ(sentAt8192, 1u) << writing;
        const auto bytes = server.getBytes();
        // The bytes at 8192 are not checked: in the writing case the server received that write
        // and may have carried it out, although its caller was told 21.
        EXPECT_TRUE(std::equal(otherData.begin(), otherData.end(), bytes.begin() + 65536));
        // The log has wording of its own for a connection that the client cut, so it does not read
        // as a failure of the server.
        EXPECT_EQ(log.count(L"Kalvimo: the connection to the NBD server fake:10809/e was cut to end a request"), 1u);
    }
}

TEST(NbdStreamTest, ACloseCutsARequestWhoseReplyNeverComesAndReturnsWithinItsBound) {
    CFakeNbdServer server(1 << 20, CFakeNbdServer::CScript());
    std::atomic<bool> holdNext{false}, isHolding{false};
    klv::CNbdOptions options;
    // The held receive ignores deadlines, so this time-out does not end it. The close has to abort
    // the connection itself and be back within the 3 s checked below.
    options.timeoutMs = 300;
    options.flushIntervalMs = 60000;
    P<klv::CNbdStream> stream = new klv::CNbdStream(
        [&](int) { return std::unique_ptr<klv::INbdTransport>(new CHeldReplyTransport(server.connect(), holdNext, isHolding)); },
        klv::CNbdUri::parse(L"nbd://fake/e"), options);
    P<klv::IDiskLayer> view = stream->openView();
    std::vector<unsigned char> back(4096);
    holdNext = true;
    CRequestThread request([&] { view->read(0, back.data(), back.size()); });
    ASSERT_TRUE(waitFor([&] { return isHolding.load(); }, 5000));
    const auto start = std::chrono::steady_clock::now();
    stream->close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
    EXPECT_EQ(request.join(), 21);
    // The message is compared here since it is what tells a closed stream from other reasons for a
    // failed request.
    EXPECT_EQ(catchError([&] { view->read(0, back.data(), back.size()); }).getMessage(), vesk::String(L"The NBD stream is closed."));
}

TEST(NbdStreamTest, AnAbortEndsAnOpenThatWaitsForAGreetingAndThenEveryRequestOfTheOpenStream) {
    // A server that takes the connection and never greets: the open waits for the time-out.
    CFakeNbdServer::CScript silent;
    silent.neverGreet = true;
    CFakeNbdServer server(1 << 20, silent);
    klv::CNbdOptions options;
    // The time-out of a minute is far beyond the 2 s allowed below, so an open that ends in time
    // was ended by the trigger.
    options.timeoutMs = 60000;
    options.abort = std::make_shared<klv::CNbdAbort>();
    CRequestThread open([&] { openStream(server, options); });
    // The connection counts as soon as the server has taken it, before any greeting; the short
    // sleep after it lets the open reach its wait.
    ASSERT_TRUE(waitFor([&] { return server.getConnections() == 1; }, 5000));
    vesk::CThread::sleep(100);
    const auto start = std::chrono::steady_clock::now();
    options.abort->trigger();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    // An aborted open fails with 1223 (cancelled by the user), whereas requests of a stream that
    // is already open end with 21.
    EXPECT_EQ(open.join(), 1223);

    // Triggered before, an open makes no connection at all.
    EXPECT_EQ(catchError([&] { openStream(server, options); }).getCode(), 1223);
    // The same abort object was used again and is still triggered: the count did not move, so the
    // second open failed before it connected.
    EXPECT_EQ(server.getConnections(), 1);

    // Triggered after, every request ends with 21 and none is sent.
    CFakeNbdServer answering(1 << 20, CFakeNbdServer::CScript());
    // A trigger cannot be taken back, so a stream that is meant to open needs an abort object of
    // its own.
    options.abort = std::make_shared<klv::CNbdAbort>();
    P<klv::CNbdStream> stream = openStream(answering, options);
    P<klv::IDiskLayer> view = stream->openView();
    options.abort->trigger();
    std::vector<unsigned char> data(4096);
    EXPECT_EQ(catchError([&] { stream->read(0, data.data(), data.size()); }).getCode(), 21);
    EXPECT_EQ(catchError([&] { view->write(0, data.data(), data.size()); }).getCode(), 21);
    EXPECT_TRUE(answering.getRequests().empty());
}

TEST(NbdStreamTest, TheServersLossGiveUpAndReturnAreToldOnceEach) {
    CLogCapture log;
    using EEvent = klv::ENbdServerEvent;
    const struct {
        const char* what;
        int giveUpMs;
        std::vector<EEvent> told;
    } cases[] = {
        {"back before the give-up", -1, {EEvent::lost, EEvent::back}},
        {"given up on, then back", 300, {EEvent::lost, EEvent::gaveUp, EEvent::back}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> away{false};
        CFakeNbdServer server(1 << 20, scriptOfAServerThatGoes(away));
        std::mutex mutex;
        std::vector<EEvent> told;
        std::vector<vesk::String> details;
        klv::CNbdOptions options;
        options.giveUpMs = c.giveUpMs;
        // The events may come from whichever thread runs the request that meets them, here also
        // the reader thread, so the lists are guarded by a mutex. They are declared before the
        // stream and therefore outlive it.
        options.onServerEvent = [&](EEvent event, const vesk::String& detail) {
            std::lock_guard<std::mutex> lock(mutex);
            told.push_back(event);
            details.push_back(detail);
        };
        P<klv::CNbdStream> stream = openStream(server, options);
        std::vector<unsigned char> data(4096);
        away = true;
        if (c.giveUpMs < 0) {
            // Away for a while: the request waits through several failed reconnects.
            CRequestThread reader([&] { stream->read(0, data.data(), data.size()); });
            // With pauses of 50, 100 and 200 ms between attempts, 400 ms hold several failed
            // reconnects, and still the loss is told once.
            vesk::CThread::sleep(400);
            away = false;
            EXPECT_EQ(reader.join(), 0);
        } else {
            EXPECT_EQ(catchError([&] { stream->read(0, data.data(), data.size()); }).getCode(), 1167);
            // A second failure after the give-up tells nothing new, so the expected list has a
            // single gaveUp between the loss and the return.
            EXPECT_EQ(catchError([&] { stream->read(0, data.data(), data.size()); }).getCode(), 1167);
            away = false;
            stream->read(0, data.data(), data.size());
        }
        // One more read over the restored connection, to show that an ordinary request does not
        // tell the return a second time.
        stream->read(0, data.data(), data.size());
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(told, c.told);
        ASSERT_EQ(details.size(), c.told.size());
        EXPECT_FALSE(details.front().isEmpty()) << "the loss says why";
        // The return carries no detail, as there is no reason to give; the text belongs to the
        // loss.
        EXPECT_TRUE(details.back().isEmpty());
    }
}

#if defined(_WIN32)

// The same over Winsock, against the fake server on 127.0.0.1: the connection that an
// interrupt breaks is a real socket, and a server that vanishes refuses for a while.
namespace {

// The port is asked of the running server rather than fixed here, so the URI leads to the very
// socket it listens on.
klv::CNbdUri uriOf(const CSocketNbdServer& server) {
    return klv::CNbdUri::parse(L"nbd://" + CSocketNbdServer::getHost() + L":" +
                               vesk::String(std::to_wstring(server.getPort()).c_str()) + L"/e");
}

}  // namespace

TEST(NbdStreamTest, OverTcpAWriteOfAViewThatMeetsAVanishedServerEndsWithTheInterruptAndNeverReachesItOnceItIsBack) {
    // The server vanishes at the second write for 3 s, as a server does that restarts.
    CLogCapture log;
    CFakeNbdServer::CScript script;
    script.vanishAtRequest = 2;
    script.vanishMs = 3000;
    CSocketNbdServer server(1 << 20, script);
    klv::CNbdOptions options;
    options.timeoutMs = 2000;
    options.giveUpMs = -1;
    options.flushIntervalMs = 60000;
    P<klv::CNbdStream> stream = klv::CNbdStream::open(uriOf(server), options);
    P<klv::IDiskLayer> writerView = stream->openView(), readerView = stream->openView();
    const auto first = pattern(4096, 12), second = pattern(4096, 13);
    writerView->write(0, first.data(), first.size());
    // This is request number 2, at which the script makes the server vanish. The write has been
    // sent, but its fate is unknown to the client.
    CRequestThread writer([&] { writerView->write(8192, second.data(), second.size()); });
    ASSERT_TRUE(waitFor([&] { return log.count(L"Kalvimo: the connection to the NBD server") > 0; }, 5000));
    std::vector<unsigned char> back(4096);
    CRequestThread reader([&] { readerView->read(0, back.data(), back.size()); });
    vesk::CThread::sleep(200);

    const auto start = std::chrono::steady_clock::now();
    writerView->interrupt();
    EXPECT_TRUE(waitFor([&] { return writer.isDone(); }, 2000)) << "ends at once";
    EXPECT_EQ(writer.join(), 21);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    // The reader's request goes on, and is served once the server is back.
    EXPECT_EQ(reader.join(), 0);
    EXPECT_EQ(back, first);
    readerView->flush(5000);
    // A write that was wrongly kept for later would have a moment to arrive here, after the
    // reader's flush has shown that the new connection works.
    vesk::CThread::sleep(300);
    size_t writesAt8192 = 0;
    for (const CRequest& request : server.getRequests()) writesAt8192 += request.command == cmdWrite && request.offset == 8192;
    EXPECT_EQ(writesAt8192, 1u) << "the write the server vanished at, and no other";
}

TEST(NbdStreamTest, OverTcpAnInterruptAbortsTheSocketUnderARequestWhoseReplyTricklesAndTheOtherViewGoesOn) {
    // Replies come at a byte every 20 ms: a read of 4 KiB would take more than a minute.
    CFakeNbdServer::CScript script;
    script.trickleMs = 20;
    // The handshake runs at full speed; slowed down as well, it would hold up the open and the
    // reconnect.
    script.trickleRepliesOnly = true;
    CSocketNbdServer server(1 << 20, script);
    // The read's 4096 bytes at 20 ms each take about 82 s. The time-out lies above that, so the
    // request is neither timed out nor finished when the interrupt comes.
    klv::CNbdOptions options;
    options.timeoutMs = 120000;
    options.flushIntervalMs = 60000;
    P<klv::CNbdStream> stream = klv::CNbdStream::open(uriOf(server), options);
    P<klv::IDiskLayer> slow = stream->openView(), other = stream->openView();
    std::vector<unsigned char> back(4096);
    CRequestThread reader([&] { slow->read(0, back.data(), back.size()); });
    ASSERT_TRUE(waitFor([&] { return !server.getRequests().empty(); }, 5000));
    const auto data = pattern(4096, 14);
    CRequestThread writer([&] { other->write(8192, data.data(), data.size()); });
    vesk::CThread::sleep(200);

    const auto start = std::chrono::steady_clock::now();
    slow->interrupt();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_TRUE(reader.isDone() || waitFor([&] { return reader.isDone(); }, 500));
    EXPECT_EQ(reader.join(), 21);
    // The write's reply is a bare header of 16 bytes, about a third of a second at this pace, so
    // the other view finishes soon even though the server stays slow.
    EXPECT_EQ(writer.join(), 0);
    EXPECT_EQ(server.getConnections(), 2);
    const auto bytes = server.getBytes();
    EXPECT_TRUE(std::equal(data.begin(), data.end(), bytes.begin() + 8192));
    EXPECT_EQ(server.getRequests().size(), 2u) << "the ended read was sent once";
}

// The open blocks in a real socket receive, which the trigger has to break from another thread;
// the time-out of a minute cannot explain an end within 3 s.
TEST(NbdStreamTest, OverTcpAnAbortEndsTheOpenOfAServerThatTakesTheConnectionAndNeverGreets) {
    CFakeNbdServer::CScript silent;
    silent.neverGreet = true;
    CSocketNbdServer server(1 << 20, silent);
    klv::CNbdOptions options;
    options.timeoutMs = 60000;
    options.abort = std::make_shared<klv::CNbdAbort>();
    CRequestThread open([&] { klv::CNbdStream::open(uriOf(server), options); });
    ASSERT_TRUE(waitFor([&] { return server.getConnections() == 1; }, 5000));
    vesk::CThread::sleep(200);
    const auto start = std::chrono::steady_clock::now();
    options.abort->trigger();
    // Polled before the join, so that an open that does not react is reported here after 3 s,
    // ahead of the wait for its time-out.
    EXPECT_TRUE(waitFor([&] { return open.isDone(); }, 3000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
    EXPECT_EQ(open.join(), 1223);
}

#endif

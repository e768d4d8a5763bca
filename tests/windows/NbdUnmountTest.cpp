// Unmounting a disk of an NBD export whose server misbehaves, as a C host does it: the library's
// NBD client on a real socket to a server in the test process, the test driver between a program
// and the disk. A server that vanishes at a write and stays away longer than the unmount's bound
// gets nothing of the disk once the unmount has returned; one that fails the flush has the host
// told so.
#include "CatchError.h"
#include "DiskDevice.h"
#include "DriverTest.h"
#include "SocketNbdServer.h"
#include "TestBytes.h"

#include "VirtualDiskController.h"
#include "kalvimo.h"
#include "nbd/NbdProtocol.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

using CClock = std::chrono::steady_clock;
using CRequest = CFakeNbdServer::CRequest;

namespace {

constexpr uint64_t exportSize = 1 << 20;
constexpr int boundMs = klv::CVirtualDiskController::requestServerStopTimeoutMs;

struct CLastError {
    kalvimo_status kind = KALVIMO_OK;
    int64_t code = 0;
    std::wstring text;
};

CLastError lastError() {
    CLastError error;
    kalvimo_get_last_error(&error.kind, &error.code);
    wchar_t text[2048] = L"";
    size_t length = 0;
    kalvimo_get_last_error_text(text, sizeof text / sizeof text[0], &length);
    error.text = text;
    return error;
}

class NbdUnmountTest : public CMountTest {
protected:
    void TearDown() override {
        if (disk) kalvimo_disk_unmount(disk, 1);
        CMountTest::TearDown();
    }

    // The export's disk, as kalvimo_disk_mount_source makes it with the default NBD options.
    void mount(const CSocketNbdServer& server) {
        control->setQuerySchedule(1, 0, 1, 0, false, L'Q');
        const std::wstring uri = L"nbd://127.0.0.1:" + std::to_wstring(server.getPort());
        ASSERT_EQ(kalvimo_disk_mount_source(controlDevicePath().c_str(), uri.c_str(), nullptr, 0, 0, &disk), KALVIMO_OK)
            << lastError().text;
        wchar_t path[256];
        size_t length = 0;
        ASSERT_EQ(kalvimo_disk_get_device_path(disk, path, 256, &length), KALVIMO_OK);
        devicePath = path;
    }

    // Unmounts; the handle is freed whatever the outcome of these cases.
    kalvimo_status unmount(int force) {
        const kalvimo_status status = kalvimo_disk_unmount(disk, force);
        disk = nullptr;
        return status;
    }

    void expectFlushFailure(const CLastError& error, int64_t code) {
        EXPECT_EQ(error.kind, KALVIMO_ERROR_SYSTEM);
        EXPECT_EQ(error.code, code);
        EXPECT_EQ(error.text.rfind(L"The disk is unmounted, but its last flush failed: ", 0), 0u) << error.text;
    }

    kalvimo_disk* disk = nullptr;
    std::wstring devicePath;
};

}  // namespace

// The server drops the connection at the program's write and refuses connections for 14 s, longer
// than the unmount's bound: the NBD client is still reconnecting to send the write again when the
// unmount begins.
TEST_F(NbdUnmountTest, AServerAwayLongerThanTheBoundGetsNothingOfTheDiskOnceTheUnmountHasReturned) {
    constexpr int awayMs = 14000;
    std::mutex mutex;
    CClock::time_point backAt;
    bool cut = false;
    CFakeNbdServer::CScript script;
    script.onRequest = [&](const CRequest& request, int) {
        std::lock_guard<std::mutex> lock(mutex);
        if (request.command != klv::nbd::cmdWrite || cut) return 0;
        cut = true;
        backAt = request.at + std::chrono::milliseconds(awayMs);
        return -1;
    };
    script.refuseConnections = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return cut && CClock::now() < backAt;
    };
    CSocketNbdServer server(exportSize, script);
    mount(server);
    if (HasFatalFailure()) return;

    DWORD result = ~0u;
    std::thread writer([&] {
        CDiskDevice device(devicePath);
        const auto data = pattern(4096, 5);
        result = device.write(8192, data.data(), 4096);
    });
    const auto waitStart = CClock::now();
    while (millisecondsSince(waitStart) < 5000) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (cut) break;
        }
        Sleep(5);
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_TRUE(cut) << "the write never reached the server";
    }
    Sleep(300);  // the client has lost the connection and is reconnecting

    const auto start = CClock::now();
    const kalvimo_status status = unmount(0);
    const auto returned = CClock::now();
    const long long elapsed = millisecondsSince(start);
    const CLastError error = lastError();
    writer.join();
    std::printf("unmount returned after %lld ms\n", elapsed);

    EXPECT_LT(elapsed, boundMs + 1000);
    // The program is told that its write did not happen; the disk's last flush could not be done.
    EXPECT_EQ(result, static_cast<DWORD>(ERROR_NOT_READY));
    EXPECT_EQ(status, KALVIMO_ERROR_SYSTEM);
    expectFlushFailure(error, ERROR_NOT_READY);
    EXPECT_EQ(log->count(L"is still in"), 0u);

    // Back, and given time to be reached by anything still trying.
    const int connections = server.getConnections();
    CClock::time_point back;
    {
        std::lock_guard<std::mutex> lock(mutex);
        back = backAt;
    }
    std::this_thread::sleep_until(back + std::chrono::milliseconds(3000));
    for (const CRequest& request : server.getRequests()) EXPECT_LT(request.at, returned) << "command " << request.command;
    EXPECT_EQ(server.getConnections(), connections);
    const auto bytes = server.getBytes();
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + 8192, bytes.begin() + 8192 + 4096),
              std::vector<unsigned char>(4096, 0));
}

// The server fails every flush with EIO: the unmount, forced or not, removes the disk and tells
// the host with the mapped error that the disk's writes may not be durable.
TEST_F(NbdUnmountTest, AFlushThatTheServerFailsWithEioMakesTheUnmountReport1117) {
    for (int force : {0, 1}) {
        SCOPED_TRACE(force);
        CFakeNbdServer::CScript script;
        script.commandErrors[klv::nbd::cmdFlush] = klv::nbd::errIo;
        CSocketNbdServer server(exportSize, script);
        mount(server);
        if (HasFatalFailure()) return;
        {
            CDiskDevice device(devicePath);
            const auto data = pattern(4096, 9);
            EXPECT_EQ(device.write(0, data.data(), 4096), 0u);
        }
        const unsigned int removes = control->getCounters().removeRequests;

        EXPECT_EQ(unmount(force), KALVIMO_ERROR_SYSTEM);
        expectFlushFailure(lastError(), 1117);
        EXPECT_EQ(control->getCounters().removeRequests, removes + 1);
        CDiskDevice gone(devicePath);
        EXPECT_FALSE(gone.isOpen());
        bool flushed = false;
        for (const CRequest& request : server.getRequests()) flushed = flushed || request.command == klv::nbd::cmdFlush;
        EXPECT_TRUE(flushed);
        const auto bytes = server.getBytes();
        EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 4096), pattern(4096, 9));
    }
}

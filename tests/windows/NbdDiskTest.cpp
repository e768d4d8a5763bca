// Disks whose bytes live on real NBD servers (nbdkit, qemu-nbd) started on 127.0.0.1 by the
// test: a Windows program reads, writes and trims the disk device, the test driver turns that
// into proxy requests, and the library's NBD client answers them from the server. Faults come
// from the servers themselves: nbdkit's error and delay filters, a server killed and started
// again, and one killed for good.
#include "DiskDevice.h"
#include "DriverTest.h"
#include "NbdMountTest.h"
#include "NbdServers.h"
#include "PacedBlockWriter.h"
#include "TestBytes.h"

#include "DiskSource.h"
#include "VirtualDiskController.h"
#include "kalvimo.h"

#include <vesk/Error.h>

#include <winioctl.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

using vesk::P;

namespace {

constexpr size_t KiB = 1024;
constexpr size_t MiB = 1024 * 1024;

// Copies each char into one wchar_t without decoding, so it suits the ASCII URIs built here; a
// multi-byte character would come out as several unrelated ones.
std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Replaces the whole file, so its size becomes that of the bytes. The temporary stream closes at
// the end of the statement, which puts the data in the file before a server is started on it.
// Binary mode keeps a 0x0A byte from turning into two.
void writeWindowsFile(const std::wstring& path, const std::vector<unsigned char>& bytes) {
    std::ofstream(path.c_str(), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The tests share one shape: start a server, mount its URI, talk to the disk through a
// CDiskDevice, then unmount, stop the server and look at what it was serving. Unmounting and
// stopping come before the look at an image, so that nothing is still on its way to it.
class NbdDiskTest : public CNbdMountTest {
protected:
    // Asks the server side how much of the file is really allocated, which a hole lowers while the
    // file's length stays the same. Text that does not begin with a number gives 0.
    long long allocatedBytes(const std::string& path) { return std::atoll(servers->run({"allocated", path}).output.c_str()); }
};

// A range of the disk. The tests' pattern spans the whole export, so the offset also indexes the
// expected bytes.
struct CChunk {
    unsigned long long offset;
    DWORD length;
};

}  // namespace

// The memory lives and dies with the server process, so the checks are made while it runs, first
// through the disk and then past it.
TEST_F(NbdDiskTest, AProgramsReadsAndWritesOnAMemoryExportAreTheServersBytes) {
    const unsigned short port = servers->start("memory", "nbdkit", {"memory", "8M"});
    mount(CNbdServers::uri(port));
    EXPECT_TRUE(source->isNbd());
    EXPECT_EQ(source->getSize(), static_cast<long long>(8 * MiB));
    EXPECT_FALSE(source->isReadOnly());
    CDiskDevice device(devicePath());
    ASSERT_TRUE(device.isOpen()) << GetLastError();
    const auto data = pattern(8 * MiB, 3);
    // The cases run from small to large: the first two touch at 4096, the fourth is a single
    // 512-byte sector off any 4096 boundary, and the last ends exactly at the export's end, 4 MiB
    // + 4 MiB = 8 MiB.
    const CChunk chunks[] = {{0, 4096}, {4096, 64 * KiB}, {1 * MiB, 1 * MiB}, {3 * MiB + 512, 512}, {4 * MiB, 4 * MiB}};
    for (const CChunk& chunk : chunks) {
        DWORD done = 0;
        ASSERT_EQ(device.write(chunk.offset, data.data() + chunk.offset, chunk.length, &done), 0u) << chunk.offset;
        EXPECT_EQ(done, chunk.length);
    }
    // Reading starts after the last write, so a write that spilled into an earlier chunk would
    // show here as well.
    for (const CChunk& chunk : chunks) {
        std::vector<unsigned char> back(chunk.length);
        ASSERT_EQ(device.read(chunk.offset, back.data(), chunk.length), 0u);
        EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin() + static_cast<long>(chunk.offset))) << chunk.offset;
    }
    // What the server holds, seen through a connection of its own.
    P<klv::CNbdStream> other = klv::CNbdStream::open(klv::CNbdUri::parse(widen(CNbdServers::uri(port)).c_str()), klv::CNbdOptions());
    // This connection bypasses the Windows disk, so bytes held back on the mounted side could not
    // pass for bytes the server has. The first connection is still mounted: nothing was unmounted
    // to push the data out.
    for (const CChunk& chunk : chunks) {
        std::vector<unsigned char> back(chunk.length);
        other->read(static_cast<long long>(chunk.offset), back.data(), chunk.length);
        EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin() + static_cast<long>(chunk.offset))) << chunk.offset;
    }
}

TEST_F(NbdDiskTest, AFileExportIsTheFileAfterUnmountAndATrimPunchesAHoleInIt) {
    const std::string image = newRawImage(8 * MiB);
    const unsigned short port = servers->start("file", "nbdkit", {"file", image});
    mount(CNbdServers::uri(port));
    const auto data = pattern(4 * MiB, 5);
    {
        // The inner scope closes the program's handle before the unmount.
        CDiskDevice device(devicePath());
        ASSERT_TRUE(device.isOpen()) << GetLastError();
        ASSERT_EQ(device.write(0, data.data(), static_cast<DWORD>(data.size())), 0u);
        // The allocation is measured rather than taken to be 4 MiB, since a file system may
        // allocate more than was written. The trim is then judged by the difference from this
        // figure.
        const long long written = allocatedBytes(image);
        EXPECT_GE(written, static_cast<long long>(4 * MiB));
        // One range of 1 MiB at offset 1 MiB, wholly inside the 4 MiB just written, so the space
        // it frees was certainly allocated.
        const auto trim = trimRequest({{1 * MiB, 1 * MiB}});
        ASSERT_EQ(device.ioControl(IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES, trim.data(), static_cast<DWORD>(trim.size())), 0u);
        EXPECT_LE(allocatedBytes(image), written - static_cast<long long>(1 * MiB));
    }
    unmount();
    const auto file = readWindowsFile(CNbdServers::windowsPathOf(image));
    // The size is asserted first because the iterator arithmetic below runs up to 4 MiB into the
    // file.
    ASSERT_EQ(file.size(), 8 * MiB);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + MiB, file.begin()));
    // A hole reads as zeros. The compares on either side show that the trim stopped at 1 MiB and 2
    // MiB and left its neighbours alone.
    EXPECT_EQ(std::vector<unsigned char>(file.begin() + MiB, file.begin() + 2 * MiB), std::vector<unsigned char>(MiB, 0));
    EXPECT_TRUE(std::equal(data.begin() + 2 * MiB, data.end(), file.begin() + 2 * MiB));
}

// These formats wrap the disk's bytes in their own metadata, so the image file cannot be compared
// directly. A raw file with the expected content is built instead and the server side's compare
// command reads both.
TEST_F(NbdDiskTest, QemuNbdImagesHoldWhatWasWrittenThroughTheDisk) {
    for (const char* format : {"qcow2", "vhdx"}) {
        const std::string image = servers->newUnixPath(std::string("disk.") + format);
        ASSERT_EQ(servers->run({"create", format, image, std::to_string(8 * MiB)}).code, 0) << format;
        // The format doubles as the server's name, under which it is stopped below.
        const unsigned short port = servers->start(format, "qemu-nbd", {"-f", format, image});
        mount(CNbdServers::uri(port));
        // This is the virtual size given to the create command; the image file itself has another
        // length.
        EXPECT_EQ(source->getSize(), static_cast<long long>(8 * MiB)) << format;
        const auto data = pattern(3 * MiB, 7);
        {
            CDiskDevice device(devicePath());
            ASSERT_TRUE(device.isOpen()) << GetLastError();
            ASSERT_EQ(device.write(1 * MiB, data.data(), static_cast<DWORD>(data.size())), 0u) << format;
        }
        unmount();
        // The server has to let go of the image before another process opens it for the compare,
        // or the compare could see a file that is still being changed.
        servers->stop(format);
        // The expected disk is 1 MiB of zeros, 3 MiB of pattern and 4 MiB of zeros, so a write at
        // a wrong offset fails just as a missing one does.
        std::vector<unsigned char> expected(8 * MiB, 0);
        std::copy(data.begin(), data.end(), expected.begin() + MiB);
        const std::string raw = servers->newUnixPath("expected.raw");
        writeWindowsFile(CNbdServers::windowsPathOf(raw), expected);
        const CNbdServers::CResult compared = servers->run({"compare", format, image, raw});
        EXPECT_EQ(compared.code, 0) << format << ": " << compared.output;
    }
}

// The read-only state has to travel from the server's export through the source to the disk, and
// then to the error a program gets.
TEST_F(NbdDiskTest, AReadOnlyExportMountsReadOnlyAndRefusesWritesWithWriteProtect) {
    const std::string image = servers->newUnixPath("ro.qcow2");
    ASSERT_EQ(servers->run({"create", "qcow2", image, std::to_string(4 * MiB)}).code, 0);
    const unsigned short port = servers->start("readonly", "qemu-nbd", {"-r", "-f", "qcow2", image});
    mount(CNbdServers::uri(port));
    EXPECT_TRUE(source->isReadOnly());
    EXPECT_TRUE(disk->isReadOnly());
    EXPECT_EQ(source->getReadOnlyNote(), vesk::String(L"the server exports it read-only"));
    CDiskDevice device(devicePath());
    ASSERT_TRUE(device.isOpen()) << GetLastError();
    // The buffer holds ones, while a new image reads as zeros. Zeros after the read therefore
    // prove both that the read filled the buffer and that the refused write changed nothing.
    std::vector<unsigned char> bytes(4096, 1);
    EXPECT_EQ(device.write(0, bytes.data(), 4096), static_cast<DWORD>(ERROR_WRITE_PROTECT));
    EXPECT_EQ(device.read(0, bytes.data(), 4096), 0u);
    EXPECT_EQ(bytes, std::vector<unsigned char>(4096, 0));
}

TEST_F(NbdDiskTest, RefusalsAndAServerThatIsNotThereFailTheOpenInOneSentence) {
    const std::string image = servers->newUnixPath("named.qcow2");
    ASSERT_EQ(servers->run({"create", "qcow2", image, std::to_string(1 * MiB)}).code, 0);
    const unsigned short named = servers->start("named", "qemu-nbd", {"-x", "disk", "-f", "qcow2", image});
    const std::string psk = servers->newUnixPath("tls.psk");
    ASSERT_EQ(servers->run({"psk", psk}).code, 0);
    const unsigned short tls = servers->start("tls", "nbdkit", {"--tls=require", "--tls-psk=" + psk, "memory", "1M"});
    // Nothing listens on this port, so connecting to it is refused with Winsock's error 10061.
    const unsigned short nobody = CNbdServers::findFreePort();
    // Each case gives the error's category and code and a part of its message. For the nbd
    // category the code is the server's own option reply: 0x80000006 for an unknown export,
    // 0x80000005 for TLS required. The part is looked up with find, and an empty one is found in
    // any text, so the dead port is judged by category and code alone.
    struct Case {
        std::string uri;
        const wchar_t* category;
        long long code;
        std::wstring message;
    } cases[] = {
        {CNbdServers::uri(named, "nope"), L"nbd", 0x80000006LL,
         L"The NBD server 127.0.0.1:" + std::to_wstring(named) + L" refused the export \"nope\": it has no export of that name (it said: \""},
        {CNbdServers::uri(tls), L"nbd", 0x80000005LL,
         L"refused the export \"\": it requires TLS; connect with nbds:// instead of nbd://"},
        {CNbdServers::uri(nobody), L"sys", 10061, L""},
        {"nbds://127.0.0.1/x?tls-psk-file=k", L"arg", 87, L"asks for TLS with a pre-shared key"},
    };
    for (const Case& c : cases) {
        try {
            // Opening the source is enough to meet these errors; no disk is mounted for them.
            klv::CDiskSource opened(widen(c.uri).c_str(), klv::CDiskSourceOptions());
            ADD_FAILURE() << c.uri << " opened";
        } catch (const vesk::CError& error) {
            EXPECT_EQ(error.getCategory(), vesk::String(c.category)) << c.uri << ": " << error.what();
            EXPECT_EQ(error.getCode(), c.code) << c.uri << ": " << error.what();
            EXPECT_NE(error.getMessage().find(c.message.c_str()), vesk::String::npos) << c.uri << ": " << error.what();
        }
    }
    // The named export itself is served.
    mount(CNbdServers::uri(named, "disk"));
    // The same server that refused "nope" serves "disk", so the refusal was about the name and not
    // about the server.
    EXPECT_EQ(source->getSize(), static_cast<long long>(1 * MiB));
}

// The filter makes the server announce a minimum block of 4096 bytes, although memory itself would
// take smaller requests. The sector size is checked on an unmounted source first, then a disk is
// mounted without naming one.
TEST_F(NbdDiskTest, TheSectorSizeFollowsTheExportsMinimumBlock) {
    const unsigned short port = servers->start(
        "blocks", "nbdkit", {"--filter=blocksize-policy", "memory", "4M", "blocksize-minimum=4096", "blocksize-preferred=4096"});
    const P<klv::CDiskSource> probe = new klv::CDiskSource(widen(CNbdServers::uri(port)).c_str(), klv::CDiskSourceOptions());
    EXPECT_EQ(probe->getMinimumSectorSize(), 4096);
    const P<klv::CDiskSource::CDisk> whole = probe->openDisk(klv::CDiskOptions());
    // Zero leaves the choice to the disk, which takes the export's minimum.
    EXPECT_EQ(whole->chooseSectorSize(0), 4096);
    try {
        // An explicit size below the minimum is refused, not quietly raised to 4096.
        whole->chooseSectorSize(512);
        ADD_FAILURE() << "512 taken";
    } catch (const vesk::CError& error) {
        EXPECT_EQ(error.getCode(), 87);
        EXPECT_NE(error.getMessage().find(L"A sector size of 512 bytes is smaller than the minimum block size of"),
                  vesk::String::npos)
            << error.what();
    }
    mount(CNbdServers::uri(port));
    CDiskDevice device(devicePath());
    ASSERT_TRUE(device.isOpen()) << GetLastError();
    const auto data = pattern(64 * KiB, 9);
    // Offset and length are both multiples of 4096 (64 KiB is 16 blocks), so these requests
    // respect the announced minimum as they stand.
    ASSERT_EQ(device.write(4096, data.data(), static_cast<DWORD>(data.size())), 0u);
    std::vector<unsigned char> back(data.size());
    ASSERT_EQ(device.read(4096, back.data(), static_cast<DWORD>(back.size())), 0u);
    EXPECT_EQ(back, data);
}

// An error reply concerns one request. The connection has to stay up, the program has to see the
// matching Win32 error, and the requests around the failed one have to work as usual.
TEST_F(NbdDiskTest, FailedRequestsFromTheErrorFilterFailAloneWithTheirMappedErrors) {
    // The rate picks which operation fails and the error says how; both go to nbdkit as they are.
    // The error text also names the server, so the two rounds start and stop servers of different
    // names.
    struct Case {
        const char* rate;
        const char* error;
        bool writing;
        DWORD win32;
    } cases[] = {
        {"error-pread-rate=30%", "error=EIO", false, ERROR_IO_DEVICE},
        {"error-pwrite-rate=30%", "error=ENOSPC", true, ERROR_DISK_FULL},
    };
    for (const Case& c : cases) {
        const std::string image = newRawImage(1 * MiB);
        const auto data = pattern(1 * MiB, 11);
        // For the writing round the image stays without the pattern, so a block that matches it
        // later can only have come from a write.
        if (!c.writing) writeWindowsFile(CNbdServers::windowsPathOf(image), data);
        const unsigned short port = servers->start(c.error, "nbdkit", {"--filter=error", "file", image, c.rate, c.error});
        mount(CNbdServers::uri(port));
        CDiskDevice device(devicePath());
        ASSERT_TRUE(device.isOpen()) << GetLastError();
        int failed = 0, served = 0;
        // Remembers which blocks were acknowledged; after the writing round these are the blocks
        // the file must hold. 1 MiB in blocks of 4096 makes 256 entries.
        std::vector<bool> written(256, false);
        for (unsigned int block = 0; block < 256; ++block) {
            std::vector<unsigned char> bytes(4096);
            const unsigned long long offset = block * 4096ULL;
            const DWORD result = c.writing ? device.write(offset, data.data() + offset, 4096) : device.read(offset, bytes.data(), 4096);
            if (result == 0) {
                ++served;
                written[block] = true;
                if (!c.writing) {
                    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), data.begin() + static_cast<long>(offset))) << block;
                }
            } else {
                ++failed;
                EXPECT_EQ(result, c.win32) << block;
            }
        }
        // With 256 requests at 30 %, the chance of no failure is 0.7 to the power of 256, far
        // below any chance worth counting, and that of no success is smaller still. Both checks
        // are thus steady despite the random filter.
        EXPECT_GT(failed, 0) << c.rate;
        EXPECT_GT(served, 0) << c.rate;
        // A reconnect here would mean that an error reply had been taken for a broken connection.
        EXPECT_EQ(log->count(L"reconnecting"), 0u) << c.rate;
        unmount();
        servers->stop(c.error);
        if (c.writing) {
            const auto file = readWindowsFile(CNbdServers::windowsPathOf(image));
            ASSERT_EQ(file.size(), 1 * MiB);
            for (unsigned int block = 0; block < 256; ++block) {
                // A write that failed promises nothing about its block, so such blocks are left
                // out.
                if (written[block]) {
                    EXPECT_TRUE(std::equal(file.begin() + block * 4096, file.begin() + (block + 1) * 4096,
                                           data.begin() + block * 4096))
                        << block;
                }
            }
        }
    }
}

TEST_F(NbdDiskTest, AReplyLaterThanTheTimeoutIsNeverTakenTheConnectionIsReplaced) {
    const std::string image = newRawImage(1 * MiB);
    const auto data = pattern(1 * MiB, 13);
    writeWindowsFile(CNbdServers::windowsPathOf(image), data);
    // Every read waits 2 s: each attempt times out, until the server comes back without delay.
    const unsigned short port = servers->start("slow", "nbdkit", {"--filter=delay", "file", image, "delay-read=2"});
    klv::CDiskSourceOptions options;
    // The time-out of 500 ms is a quarter of the server's 2 s delay, so no read can be answered in
    // time by the slow server. Never giving up keeps the request alive until the replacement
    // starts.
    options.nbd.timeoutMs = 500;
    options.nbd.giveUpMs = -1;
    mount(CNbdServers::uri(port), options);
    CDiskDevice device(devicePath());
    ASSERT_TRUE(device.isOpen()) << GetLastError();
    std::vector<unsigned char> first(4096);
    // The start value is not 0, so it cannot be mistaken for success.
    std::atomic<DWORD> firstResult{~0u};
    // The read blocks until a server answers in time, so it needs a thread of its own while the
    // test swaps the servers.
    std::thread reader([&] { firstResult = device.read(8192, first.data(), 4096); });
    // Waiting for the log line makes sure that the time-out broke the connection, and not the stop
    // below. The checks up to the join are EXPECT, not ASSERT: an early return would destroy a
    // joinable std::thread, which ends the process.
    EXPECT_TRUE(waitFor([&] { return log->count(L"Kalvimo: the connection to the NBD server") > 0; }))
        << "no time-out";
    servers->stop("slow");
    // The new server takes the same port, which is where the client keeps trying, and the same
    // file, so the expected bytes still hold.
    EXPECT_TRUE(servers->startOn("slow", port, "nbdkit", {"file", image}));
    reader.join();
    EXPECT_EQ(firstResult.load(), 0u);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), data.begin() + 8192));
    // The next request gets its own answer, not a late one of the old connection.
    std::vector<unsigned char> second(4096);
    // The offset differs from the first read's 8192, so an answer meant for that one would be
    // compared with another part of the pattern.
    ASSERT_EQ(device.read(65536, second.data(), 4096), 0u);
    EXPECT_TRUE(std::equal(second.begin(), second.end(), data.begin() + 65536));
    // The number is open upwards because the slow server accepts connections too: the client may
    // reconnect to it and time out again before it is replaced.
    EXPECT_GE(log->count(L"Kalvimo: reconnected to the NBD server"), 1u);
}

// The image is a file because the data has to outlive the server process; a memory export would
// start again empty.
TEST_F(NbdDiskTest, AServerKilledAndStartedAgainDuringWritesHasEveryAcknowledgedWrite) {
    const std::string image = newRawImage(8 * MiB);
    const unsigned short port = servers->start("restarted", "nbdkit", {"file", image});
    mount(CNbdServers::uri(port));
    CDiskDevice device(devicePath());
    ASSERT_TRUE(device.isOpen()) << GetLastError();
    CPacedBlockWriter writer(device);
    // Sixteen acknowledged writes make sure that the first server took part before it is stopped.
    // Without the wait, the second might receive them all.
    EXPECT_TRUE(waitFor([&] { return writer.getAcknowledged() >= 16; })) << writer.getAcknowledged();
    servers->stop("restarted");
    // Leaves the port without a server for a while, so that the writer runs into the outage
    // instead of finding the new server at once.
    Sleep(300);
    EXPECT_TRUE(servers->startOn("restarted", port, "nbdkit", {"file", image}));
    writer.join();
    // The outage may delay writes but not fail them: each block is acknowledged in the end.
    EXPECT_EQ(writer.getAcknowledged(), CPacedBlockWriter::blocks);
    EXPECT_GE(log->count(L"Kalvimo: reconnected to the NBD server"), 1u);
    unmount();
    servers->stop("restarted");
    // The file is read after the unmount and the stop, when neither the disk nor a server can
    // change it any more.
    writer.expectAcknowledgedIn(readWindowsFile(CNbdServers::windowsPathOf(image)));
}

TEST_F(NbdDiskTest, AServerKilledForGoodFailsTheDiskAfterTheGiveUpTimeAndUnmountReturns) {
    const unsigned short port = servers->start("gone", "nbdkit", {"memory", "4M"});
    klv::CDiskSourceOptions options;
    // Short limits keep the test quick; the request has to fail once the server has been away for
    // 1000 ms.
    options.nbd.timeoutMs = 500;
    options.nbd.giveUpMs = 1000;
    mount(CNbdServers::uri(port), options);
    CDiskDevice device(devicePath());
    ASSERT_TRUE(device.isOpen()) << GetLastError();
    std::vector<unsigned char> bytes(4096, 1);
    // A write that succeeds first shows that the later failures come from the lost server and not
    // from the mount.
    ASSERT_EQ(device.write(0, bytes.data(), 4096), 0u);
    servers->stop("gone");
    // The clock starts after the stop, so the time taken to end the server does not count towards
    // the 1000 ms.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(device.read(0, bytes.data(), 4096), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    EXPECT_GE(millisecondsSince(start), 1000);
    // Giving up is logged once for the outage, not once per request that fails because of it.
    EXPECT_EQ(log->count(L"Kalvimo: giving up on the NBD server 127.0.0.1:" + std::to_wstring(port)), 1u);
    // Given up: the next request fails at once.
    EXPECT_EQ(device.write(0, bytes.data(), 4096), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    // There is no server left to answer anything, so what is tested here is that the call comes
    // back.
    unmount();
}

TEST_F(NbdDiskTest, AnUnmountThatNeverGivesUpOnAServerThatIsGoneStillReturns) {
    const unsigned short port = servers->start("never", "nbdkit", {"memory", "4M"});
    klv::CDiskSourceOptions options;
    options.nbd.timeoutMs = 500;
    options.nbd.giveUpMs = -1;
    // A minute is longer than the test needs, so no periodic flush gets in before the server stops
    // and the write is still unflushed when the unmount begins.
    options.nbd.flushIntervalMs = 60000;
    mount(CNbdServers::uri(port), options);
    {
        CDiskDevice device(devicePath());
        ASSERT_TRUE(device.isOpen()) << GetLastError();
        std::vector<unsigned char> bytes(4096, 1);
        ASSERT_EQ(device.write(0, bytes.data(), 4096), 0u);
    }
    servers->stop("never");
    const auto start = std::chrono::steady_clock::now();
    unmount();
    // The flush that the unmount owes a written disk waits within the unmount's bound, then
    // gives up as not ready.
    EXPECT_LT(millisecondsSince(start), 2 * klv::CVirtualDiskController::requestServerStopTimeoutMs);
    // The lost flush is reported once and nothing is left running behind. The give-up message must
    // be absent, since giving up on the server was turned off.
    EXPECT_EQ(log->count(L"kalvimo error (flush)"), 1u);
    EXPECT_EQ(log->count(L"leaving it to end on its own"), 0u);
    EXPECT_EQ(log->count(L"Kalvimo: giving up"), 0u);
}

// nbdkit's log filter writes down the requests it receives, so the promises about durability are
// checked by what reached the server.
TEST_F(NbdDiskTest, TheUnmountFlushesTheExportAndWriteThroughMakesEveryWriteForced) {
    for (bool writeThrough : {false, true}) {
        const std::string image = newRawImage(1 * MiB);
        const std::string logFile = servers->newUnixPath("requests.log");
        const unsigned short port =
            servers->start("logged", "nbdkit", {"--filter=log", "file", image, "logfile=" + logFile});
        klv::CDiskSourceOptions options;
        // Keeps the periodic flush out of the short test, so a flush in the log is the one the
        // unmount sent.
        options.nbd.flushIntervalMs = 60000;
        options.nbd.writeThrough = writeThrough;
        mount(CNbdServers::uri(port), options);
        {
            CDiskDevice device(devicePath());
            ASSERT_TRUE(device.isOpen()) << GetLastError();
            const auto data = pattern(64 * KiB, 19);
            ASSERT_EQ(device.write(0, data.data(), static_cast<DWORD>(data.size())), 0u);
        }
        unmount();
        // The log is read once the server has ended and has written all of it.
        servers->stop("logged");
        const auto bytes = readWindowsFile(CNbdServers::windowsPathOf(logFile));
        const std::string text(bytes.begin(), bytes.end());
        if (writeThrough) {
            // Both checks are needed: the first fails on a log without any forced write, the
            // second on a log where some of the writes were not forced, as when one program write
            // reaches the server in several requests.
            EXPECT_NE(text.find("fua=1"), std::string::npos) << text;
            EXPECT_EQ(text.find("fua=0"), std::string::npos) << text;
        } else {
            EXPECT_NE(text.find("Flush"), std::string::npos) << text;
        }
    }
}

// Goes through the C interface from mount to unmount, without the fixture's mount, and then checks
// how errors come out of it.
TEST_F(NbdDiskTest, ACHostMountsAnNbdSourceByItsText) {
    const unsigned short port = servers->start("capi", "nbdkit", {"memory", "4M"});
    control->setQuerySchedule(1, 0, 1, 0, false, L'Q');
    kalvimo_source_options options{};
    // The caller states the size of the structure it was built with, and the library checks it:
    // the size of 4 further down is refused.
    options.struct_size = sizeof options;
    options.nbd_timeout_ms = 2000;
    kalvimo_disk* disk = nullptr;
    const std::wstring uri = widen(CNbdServers::uri(port));
    ASSERT_EQ(kalvimo_disk_mount_source(controlDevicePath().c_str(), uri.c_str(), &options, 0, 0, &disk), KALVIMO_OK);
    wchar_t path[128];
    ASSERT_EQ(kalvimo_disk_get_device_path(disk, path, 128, nullptr), KALVIMO_OK);
    {
        CDiskDevice device(path);
        ASSERT_TRUE(device.isOpen()) << GetLastError();
        const auto data = pattern(1 * MiB, 23);
        ASSERT_EQ(device.write(0, data.data(), static_cast<DWORD>(data.size())), 0u);
        std::vector<unsigned char> back(data.size());
        ASSERT_EQ(device.read(0, back.data(), static_cast<DWORD>(back.size())), 0u);
        EXPECT_EQ(back, data);
    }
    EXPECT_EQ(kalvimo_disk_unmount(disk, 1), KALVIMO_OK);

    // Refusals reach the C host as their kinds and codes.
    kalvimo_status kind;
    int64_t code;
    const std::wstring unknown = L"nbd://127.0.0.1:" + std::to_wstring(CNbdServers::findFreePort()) + L"/";
    // The options may be null. The kind says that the system reported the error, and the code
    // carries the system's number, 10061 for a refused connection.
    EXPECT_EQ(kalvimo_disk_mount_source(controlDevicePath().c_str(), unknown.c_str(), nullptr, 0, 0, &disk),
              KALVIMO_ERROR_SYSTEM);
    kalvimo_get_last_error(&kind, &code);
    EXPECT_EQ(code, 10061);
    EXPECT_EQ(kalvimo_disk_mount_source(controlDevicePath().c_str(), L"nbd+unix:///x?socket=/s", nullptr, 0, 0, &disk),
              KALVIMO_ERROR_INVALID_ARGUMENT);
    options.struct_size = 4;
    // The URI is the one that mounted before and its server still runs, so the refusal can only be
    // due to the structure size.
    EXPECT_EQ(kalvimo_disk_mount_source(controlDevicePath().c_str(), uri.c_str(), &options, 0, 0, &disk),
              KALVIMO_ERROR_INVALID_ARGUMENT);
    // The options are built anew, so that the next refusal comes from the 1000 passed in the call
    // and not from the size of 4.
    options = kalvimo_source_options{};
    options.struct_size = sizeof options;
    EXPECT_EQ(kalvimo_disk_mount_source(controlDevicePath().c_str(), uri.c_str(), &options, 0, 1000, &disk),
              KALVIMO_ERROR_INVALID_ARGUMENT);
}

TEST_F(NbdDiskTest, AProgramsRequestsOffTheExportsMinimumBlockAreServedAsOnAFile) {
    // The first server refuses requests that break its minimum block, because of its error policy,
    // so an unaligned request passed on unchanged would fail. The second runs without that filter.
    struct CServer {
        const char* name;
        const char* program;
        bool withPolicy;  // nbdkit's blocksize-policy filter: blocks of 4096 at the least
    };
    const CServer cases[] = {{"nbdkit with blocks of 4096", "nbdkit", true}, {"qemu-nbd", "qemu-nbd", false}};
    // With blocks of 4096, the write at 1000 covers bytes 1000 to 5999 and so parts of blocks 0
    // and 1. The one at 8191 takes the last byte of block 1 and 699 bytes of block 2, and the one
    // at 20000 changes a single byte of block 4. The bytes around them in those blocks must
    // survive.
    struct CRequest {
        bool write;
        unsigned long long offset;
        DWORD length;
    };
    // Inside a block, across blocks, from a block's middle to another's, and one block whole.
    const CRequest requests[] = {{true, 1000, 5000},  {true, 8191, 700},   {true, 12288, 4096}, {true, 20000, 1},
                                 {false, 4097, 333},  {false, 1000, 5000}, {false, 0, 65536}};
    for (const CServer& server : cases) {
        SCOPED_TRACE(server.name);
        const std::string image = newRawImage(1 * MiB);
        // The model is what the export should hold. It starts as the image's content and takes
        // over each write once the disk has accepted it.
        std::vector<unsigned char> model = pattern(1 * MiB, 41);
        writeWindowsFile(CNbdServers::windowsPathOf(image), model);
        const unsigned short port =
            server.withPolicy
                ? servers->start("unaligned", "nbdkit",
                                 {"--filter=blocksize-policy", "file", image, "blocksize-minimum=4096",
                                  "blocksize-preferred=4096", "blocksize-error-policy=error"})
                : servers->start("unaligned", "qemu-nbd", {"-f", "raw", image});
        mount(CNbdServers::uri(port));
        {
            CDiskDevice device(devicePath());
            ASSERT_TRUE(device.isOpen()) << GetLastError();
            unsigned seed = 50;
            for (const CRequest& request : requests) {
                SCOPED_TRACE(request.offset);
                if (request.write) {
                    // A new seed for each write, 51 to 54, gives each its own bytes, so that one
                    // write's data in place of another's is noticed.
                    const std::vector<unsigned char> bytes = pattern(request.length, ++seed);
                    DWORD done = 0;
                    ASSERT_EQ(device.write(request.offset, bytes.data(), request.length, &done), 0u);
                    EXPECT_EQ(done, request.length);
                    std::copy(bytes.begin(), bytes.end(), model.begin() + static_cast<long>(request.offset));
                } else {
                    std::vector<unsigned char> bytes(request.length);
                    ASSERT_EQ(device.read(request.offset, bytes.data(), request.length), 0u);
                    // The last read, 64 KiB from offset 0, covers all four writes together with
                    // the untouched bytes between them.
                    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), model.begin() + static_cast<long>(request.offset)));
                }
            }
        }
        unmount();
        servers->stop("unaligned");
        // The whole file is compared, so a neighbouring byte damaged while a block was completed
        // shows up, wherever it lies.
        EXPECT_EQ(readWindowsFile(CNbdServers::windowsPathOf(image)), model) << "the export is not what the program wrote";
    }
}

// The size is 1049576 bytes, which is 2049 sectors of 512 and 488 bytes more, so the export ends
// inside a sector.
TEST_F(NbdDiskTest, AnExportOfAnOddSizeServesItsLastBytes) {
    const size_t size = 1 * MiB + 1000;
    const std::string image = newRawImage(size);
    std::vector<unsigned char> model = pattern(size, 43);
    writeWindowsFile(CNbdServers::windowsPathOf(image), model);
    const unsigned short port = servers->start("odd", "nbdkit", {"file", image});
    mount(CNbdServers::uri(port));
    // The size is kept to the byte, neither cut to 2049 sectors nor rounded up to 2050.
    EXPECT_EQ(disk->getLayer()->getSize(), static_cast<long long>(size));
    {
        CDiskDevice device(devicePath());
        ASSERT_TRUE(device.isOpen()) << GetLastError();
        std::vector<unsigned char> tail(1000);
        // Reads exactly up to the end: 512 bytes in a whole sector and 488 in the partial one.
        ASSERT_EQ(device.read(1 * MiB, tail.data(), 1000), 0u);
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), model.begin() + static_cast<long>(1 * MiB)));
        const std::vector<unsigned char> written = pattern(1000, 44);
        ASSERT_EQ(device.write(1 * MiB, written.data(), 1000), 0u);
        std::copy(written.begin(), written.end(), model.begin() + static_cast<long>(1 * MiB));
    }
    unmount();
    servers->stop("odd");
    // Comparing the vectors compares their lengths too. A last sector written whole would have
    // made the file 24 bytes longer, 1049600 in place of 1049576.
    EXPECT_EQ(readWindowsFile(CNbdServers::windowsPathOf(image)), model);
}

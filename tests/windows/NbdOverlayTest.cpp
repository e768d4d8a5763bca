// Overlays over an NBD export that qemu-nbd serves read-only on 127.0.0.1: the disk is
// writable, its writes read back, and the export's bytes stay as they were, through the source
// opener, through the C interface with the same options as the tool, and through the tool.
#include "DiskDevice.h"
#include "DriverTest.h"
#include "NbdServers.h"
#include "NbdToolTest.h"
#include "PartitionFixture.h"
#include "TestBytes.h"

#include "DiskSource.h"
#include "VirtualDiskController.h"
#include "kalvimo.h"

#include <vesk/Error.h>

#include <fstream>
#include <memory>

using vesk::P;

namespace {

constexpr size_t MiB = 1024 * 1024;

class NbdOverlayTest : public CMountTest {
protected:
    void SetUp() override {
        if (!CNbdServers::isAvailable()) GTEST_SKIP() << "no NBD servers (run scripts/test.sh)";
        CMountTest::SetUp();
        servers = std::make_unique<CNbdServers>();
        image = servers->newUnixPath("base.raw");
        std::ofstream(CNbdServers::windowsPathOf(image).c_str(), std::ios::binary)
            .write(reinterpret_cast<const char*>(original.data()), original.size());
        port = servers->start("readonly", "qemu-nbd", {"-r", "-f", "raw", image});
    }
    void TearDown() override {
        servers.reset();
        CMountTest::TearDown();
    }

    // Writes through the disk in a fresh block, across blocks and in part of one; reads them back.
    void writeAndReadBack(const std::wstring& devicePath) {
        CDiskDevice device(devicePath);
        ASSERT_TRUE(device.isOpen()) << GetLastError();
        const struct {
            unsigned long long offset;
            size_t length;
            unsigned seed;
        } writes[] = {{0, 4096, 1}, {MiB - 512, 128 * 1024, 2}, {3 * MiB + 1024, 512, 3}};
        for (const auto& write : writes) {
            const auto data = pattern(write.length, write.seed);
            EXPECT_EQ(device.write(write.offset, data.data(), static_cast<DWORD>(data.size())), 0u);
        }
        for (const auto& write : writes) {
            std::vector<unsigned char> back(write.length);
            EXPECT_EQ(device.read(write.offset, back.data(), static_cast<DWORD>(back.size())), 0u);
            EXPECT_EQ(back, pattern(write.length, write.seed));
        }
        std::vector<unsigned char> untouched(4096);
        EXPECT_EQ(device.read(2 * MiB, untouched.data(), 4096), 0u);
        EXPECT_EQ(untouched, std::vector<unsigned char>(original.begin() + 2 * MiB, original.begin() + 2 * MiB + 4096));
    }

    const std::vector<unsigned char> original = pattern(4 * MiB, 9);
    std::unique_ptr<CNbdServers> servers;
    std::string image;
    unsigned short port = 0;
};

}  // namespace

TEST_F(NbdOverlayTest, AnOverlayMakesAReadOnlyExportAWritableDiskAndTheExportStaysAsItWas) {
    const std::wstring overlay = CNbdServers::windowsPathOf(servers->newUnixPath("disk.overlay"));
    for (int round = 0; round < 2; ++round) {
        klv::CDiskSourceOptions options;
        options.readOnly = true;
        P<klv::CDiskSource> source = new klv::CDiskSource(widen(CNbdServers::uri(port)).c_str(), options);
        klv::CDiskOptions layers;
        layers.overlayPath = overlay.c_str();
        P<klv::CDiskSource::CDisk> planned = source->openDisk(layers);
        EXPECT_FALSE(planned->isReadOnly());
        control->setQuerySchedule(1, 0, 1, 0, false, L'Q');
        auto disk = std::make_unique<klv::CVirtualDiskController>(controlDevicePath(), planned->getLayer(), L'\0', 512);
        planned = nullptr;
        source = nullptr;
        if (round == 0) {
            writeAndReadBack(disk->getVirtualDiskDevicePath().toStdWString());
        } else {
            // The second mount reads what the first wrote, from the overlay.
            CDiskDevice device(disk->getVirtualDiskDevicePath().toStdWString());
            std::vector<unsigned char> back(4096);
            EXPECT_EQ(device.read(0, back.data(), 4096), 0u);
            EXPECT_EQ(back, pattern(4096, 1));
        }
        disk->ensureUnmounted(true);
    }
    EXPECT_EQ(readWindowsFile(CNbdServers::windowsPathOf(image)), original);
    DeleteFileW(overlay.c_str());
}

TEST_F(NbdOverlayTest, TheCInterfaceTakesATemporaryOverlayWithTheOtherSourceOptions) {
    kalvimo_source_options options{};
    options.struct_size = sizeof options;
    options.temporary_overlay = 1;
    kalvimo_disk* disk = nullptr;
    control->setQuerySchedule(1, 0, 1, 0, false, L'Q');
    ASSERT_EQ(kalvimo_disk_mount_source(controlDevicePath().c_str(), widen(CNbdServers::uri(port)).c_str(), &options, 0,
                                        0, &disk),
              KALVIMO_OK);
    wchar_t path[128];
    ASSERT_EQ(kalvimo_disk_get_device_path(disk, path, 128, nullptr), KALVIMO_OK);
    writeAndReadBack(path);
    EXPECT_EQ(kalvimo_disk_unmount(disk, 1), KALVIMO_OK);
    EXPECT_EQ(readWindowsFile(CNbdServers::windowsPathOf(image)), original);

    // Both kinds of overlay at once, and a partition of a source without a table, are refused.
    options.overlay_path = L"x.overlay";
    EXPECT_EQ(kalvimo_disk_mount_source(controlDevicePath().c_str(), widen(CNbdServers::uri(port)).c_str(), &options, 0,
                                        0, &disk),
              KALVIMO_ERROR_INVALID_ARGUMENT);
    options.overlay_path = nullptr;
    options.temporary_overlay = 0;
    options.partition = 1;
    EXPECT_EQ(kalvimo_disk_mount_source(controlDevicePath().c_str(), widen(CNbdServers::uri(port)).c_str(), &options, 0,
                                        0, &disk),
              KALVIMO_ERROR_LIBRARY);
    wchar_t text[512];
    ASSERT_EQ(kalvimo_get_last_error_text(text, 512, nullptr), KALVIMO_OK);
    EXPECT_NE(std::wstring(text).find(L"The source holds no partition table, so it has no partitions."), std::wstring::npos)
        << text;
}

using NbdOverlayToolTest = CNbdToolTest;

TEST_F(NbdOverlayToolTest, APartitionOfAReadOnlyExportUnderATemporaryOverlayIsAWritableDiskOfTheTool) {
    CDiskFixture disk(4 * MiB);
    disk.writeGpt({{CDiskFixture::basicDataType(), 2048, 4095, u"one"}, {CDiskFixture::basicDataType(), 4096, 6143, u"two"}});
    const std::vector<unsigned char> second = pattern(MiB, 5);
    std::copy(second.begin(), second.end(), disk.bytes.begin() + 2 * MiB);
    const std::string raw = servers->newUnixPath("whole.raw");
    std::ofstream(CNbdServers::windowsPathOf(raw).c_str(), std::ios::binary)
        .write(reinterpret_cast<const char*>(disk.bytes.data()), disk.bytes.size());
    const unsigned short port = servers->start("whole", "qemu-nbd", {"-r", "-f", "raw", raw});

    auto tool = mountQuickly({widen(CNbdServers::uri(port)), L"--partition", L"2", L"--temporary"});
    EXPECT_NE(tool->getStdout().find(" partition 2 at Q:\\\n"), std::string::npos) << tool->getStdout();
    // The export is read-only; the disk over the overlay is not.
    EXPECT_NE(tool->getStdout().find(", read-only\n"), std::string::npos) << tool->getStdout();
    EXPECT_EQ(readFileBytes(devicePathOf(*tool), 0, MiB), second);
    std::vector<unsigned char> written = pattern(65536 + 512, 6);
    EXPECT_EQ(transfer(devicePathOf(*tool), true, written, 1024), 0u);
    EXPECT_EQ(readFileBytes(devicePathOf(*tool), 1024, written.size()), written);
    tool->sendCtrlC();
    EXPECT_EQ(tool->waitForExit(toolTimeoutMs), 0) << tool->getStderr();
    EXPECT_EQ(readWindowsFile(CNbdServers::windowsPathOf(raw)), disk.bytes);
}

TEST_F(NbdOverlayToolTest, APartitionOffTheExportsMinimumBlockIsRefusedBeforeAnyDiskIsMounted) {
    CDiskFixture disk(4 * MiB);
    disk.setMbrEntry(0, 0x07, 63, 2048);  // sector 63: the old DOS alignment, not on 4 KiB
    const std::string raw = servers->newUnixPath("dos.raw");
    std::ofstream(CNbdServers::windowsPathOf(raw).c_str(), std::ios::binary)
        .write(reinterpret_cast<const char*>(disk.bytes.data()), disk.bytes.size());
    const unsigned short port =
        servers->start("blocks", "nbdkit", {"--filter=blocksize-policy", "file", raw, "blocksize-minimum=4096"});
    const CRun run = runTool({widen(CNbdServers::uri(port)), L"--partition", L"1", L"--temporary", L"--no-letter"});
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_NE(run.err.find("Partition 1 (1048576 bytes at 32256) does not lie on whole blocks of the 4096 bytes that the "
                           "source takes."),
              std::string::npos)
        << run.err;
    EXPECT_EQ(disksPresent(), 0u);
}

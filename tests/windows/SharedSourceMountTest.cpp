// The disks of one source serving at once: every data partition of one image, and of one NBD
// export, mounted through the test driver from one opened source, each written by a program of
// its own at the same time; and the disks that one source refuses to give, because they would
// get in each other's way.
#include "BlockPattern.h"
#include "CatchError.h"
#include "DriverTest.h"
#include "ImageMountTest.h"
#include "NbdServers.h"
#include "PartitionFixture.h"
#include "ToolProcess.h"

#include "DiskSource.h"
#include "VirtualDiskController.h"
#include "kalvimo.h"
#include "layers/FileLayer.h"

#include <vesk/Error.h>

#include <fstream>
#include <memory>

using vesk::P;

namespace {

constexpr size_t MiB = 1 << 20;
constexpr size_t partitionBytes = 2 * MiB;
constexpr int dataPartitions = 4;

std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// E3C9E316-0B5C-4DB8-817D-F92DF00215AE, the Microsoft reserved partition, as it lies on disk.
const unsigned char microsoftReservedType[16] = {0x16, 0xE3, 0xC9, 0xE3, 0x5C, 0x0B, 0xB8, 0x4D,
                                                 0x81, 0x7D, 0xF9, 0x2D, 0xF0, 0x02, 0x15, 0xAE};

// Four data partitions of 2 MiB from 1 MiB on, and a Microsoft reserved one after them; every
// byte outside the table holds a pattern of its own, so that a write outside its partition shows.
CDiskFixture sharedImage() {
    CDiskFixture disk(12 * MiB);
    // The first sector is the protective MBR's alone.
    for (size_t i = 512; i < disk.bytes.size(); ++i) disk.bytes[i] = static_cast<unsigned char>(i * 7 + (i >> 12));
    std::vector<CDiskFixture::CGptEntry> entries;
    for (int i = 0; i < dataPartitions; ++i) {
        const unsigned long long first = (MiB + static_cast<unsigned long long>(i) * partitionBytes) / 512;
        entries.push_back({CDiskFixture::basicDataType(), first, first + partitionBytes / 512 - 1, u"data"});
    }
    entries.push_back({microsoftReservedType, 9 * MiB / 512, 10 * MiB / 512 - 1, u"reserved"});
    disk.writeGpt(entries);
    return disk;
}

// What the image holds once partition n (from 1) was written by the writer of seed n.
std::vector<unsigned char> expectedAfterWriters(const CDiskFixture& fixture) {
    std::vector<unsigned char> expected = fixture.bytes;
    for (int n = 1; n <= dataPartitions; ++n)
        fillBlockPattern(expected.data() + MiB + (n - 1) * partitionBytes, partitionBytes, static_cast<unsigned>(n), 0);
    return expected;
}

// The first offset at which two images differ, for a message that says where.
long long firstDifference(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
    if (a.size() != b.size()) return -2;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return static_cast<long long>(i);
    return -1;
}

class SharedSourceMountTest : public CImageMountTest {
protected:
    SharedSourceMountTest() : CImageMountTest(L"kvshared") {}

    // One program per device path, all writing at once; each must end well.
    static void writeAllAtOnce(const std::vector<std::wstring>& devicePaths) {
        std::vector<std::unique_ptr<CToolProcess>> writers;
        for (size_t i = 0; i < devicePaths.size(); ++i)
            writers.push_back(std::make_unique<CToolProcess>(
                L"kalvimo-block-writer.exe",
                std::vector<std::wstring>{devicePaths[i], std::to_wstring(i + 1), std::to_wstring(partitionBytes)}));
        for (auto& writer : writers)
            EXPECT_EQ(writer->waitForExit(120000), 0) << writer->getStdout() << writer->getStderr();
    }

    P<klv::CDiskSource> openImage(bool forOverlays) {
        klv::CDiskSourceOptions options;
        options.readOnly = forOverlays;
        options.keepWritersOut = forOverlays;
        return new klv::CDiskSource(image.c_str(), options);
    }

};

klv::CDiskOptions partition(int number) {
    klv::CDiskOptions options;
    options.partition = number;
    return options;
}

}  // namespace

TEST_F(SharedSourceMountTest, EveryDataPartitionOfOneImageOpenedOnceByACHostKeepsWhatItsProgramWrote) {
    const CDiskFixture fixture = sharedImage();
    writeFile(image, fixture.bytes);
    kalvimo_source* source = nullptr;
    ASSERT_EQ(kalvimo_source_open(image.c_str(), nullptr, &source), KALVIMO_OK);
    uint32_t count = 0;
    ASSERT_EQ(kalvimo_source_get_partition_count(source, &count), KALVIMO_OK);
    ASSERT_EQ(count, static_cast<uint32_t>(dataPartitions + 1));

    std::vector<kalvimo_disk*> disks;
    std::vector<std::wstring> devicePaths;
    for (uint32_t index = 0; index < count; ++index) {
        kalvimo_partition entry{};
        entry.struct_size = sizeof entry;
        ASSERT_EQ(kalvimo_source_get_partition(source, index, &entry), KALVIMO_OK);
        wchar_t reason[128];
        ASSERT_EQ(kalvimo_source_get_partition_skip_reason(source, index, reason, 128, nullptr), KALVIMO_OK);
        if (!entry.holds_data) {
            EXPECT_EQ(entry.number, dataPartitions + 1);
            EXPECT_EQ(std::wstring(reason), L"Microsoft reserved: holds no file system");
            continue;
        }
        EXPECT_EQ(std::wstring(reason), L"");
        EXPECT_EQ(entry.start, MiB + index * partitionBytes);
        EXPECT_EQ(entry.length, partitionBytes);
        EXPECT_EQ(std::wstring(entry.name), L"data");
        kalvimo_source_options options{};
        options.struct_size = sizeof options;
        options.partition = entry.number;
        kalvimo_disk* disk = nullptr;
        control->setQuerySchedule(1, 0, 1, 0, false, L'Q');
        ASSERT_EQ(kalvimo_source_mount(source, controlDevicePath().c_str(), &options, 0, 0, &disk), KALVIMO_OK);
        disks.push_back(disk);
        wchar_t path[128];
        ASSERT_EQ(kalvimo_disk_get_device_path(disk, path, 128, nullptr), KALVIMO_OK);
        devicePaths.push_back(path);
    }
    // The source may go before its disks: they hold what they need of it.
    kalvimo_source_close(source);
    writeAllAtOnce(devicePaths);
    for (kalvimo_disk* disk : disks) EXPECT_EQ(kalvimo_disk_unmount(disk, 0), KALVIMO_OK);

    const std::vector<unsigned char> after = readFile(image);
    EXPECT_EQ(firstDifference(after, expectedAfterWriters(fixture)), -1)
        << "a block is not where its program wrote it, or lies in another partition";
}

TEST_F(SharedSourceMountTest, EveryDataPartitionOfOneNbdExportKeepsWhatItsProgramWrote) {
    if (!CNbdServers::isAvailable()) GTEST_SKIP() << "no NBD servers";
    CNbdServers servers;
    const std::string unixImage = servers.newUnixPath("shared.img");
    const std::wstring windowsImage = CNbdServers::windowsPathOf(unixImage);
    const CDiskFixture fixture = sharedImage();
    writeFile(windowsImage, fixture.bytes);
    for (const char* server : {"nbdkit", "qemu-nbd"}) {
        SCOPED_TRACE(server);
        writeFile(windowsImage, fixture.bytes);
        const unsigned short port =
            std::string(server) == "nbdkit" ? servers.start("shared", "nbdkit", {"file", unixImage})
                                            : servers.start("shared", "qemu-nbd", {"-f", "raw", unixImage});
        {
            const P<klv::CDiskSource> source =
                new klv::CDiskSource(widen(CNbdServers::uri(port)).c_str(), klv::CDiskSourceOptions());
            ASSERT_EQ(source->getDataPartitions(), std::vector<int>({1, 2, 3, 4}));
            std::vector<std::unique_ptr<klv::CVirtualDiskController>> disks;
            std::vector<std::wstring> devicePaths;
            for (int number : source->getDataPartitions()) {
                const P<klv::CDiskSource::CDisk> planned = source->openDisk(partition(number));
                control->setQuerySchedule(1, 0, 1, 0, false, L'Q');
                disks.push_back(std::make_unique<klv::CVirtualDiskController>(controlDevicePath(), planned->getLayer(), L'\0',
                                                                              planned->chooseSectorSize(0)));
                devicePaths.push_back(disks.back()->getVirtualDiskDevicePath().toStdWString());
            }
            writeAllAtOnce(devicePaths);
            for (auto& disk : disks) disk->ensureUnmounted();
        }
        servers.stop("shared");
        EXPECT_EQ(firstDifference(readFile(windowsImage), expectedAfterWriters(fixture)), -1)
            << "a block is not where its program wrote it, or lies in another partition";
    }
}

TEST_F(SharedSourceMountTest, ASourceGivesNoDiskThatWouldWriteBytesAnotherOfItsDisksWritesReadsOrCopies) {
    writeFile(image, sharedImage().bytes);
    struct CCase {
        const char* what;
        bool forOverlays;
        klv::CDiskOptions first, second;
        bool refused;
    };
    klv::CDiskOptions whole, wholeReadOnly, firstWithOverlay;
    wholeReadOnly.readOnly = true;
    firstWithOverlay = partition(1);
    firstWithOverlay.temporaryOverlay = true;
    klv::CDiskOptions firstReadOnly = partition(1);
    firstReadOnly.readOnly = true;
    const CCase cases[] = {
        {"two partitions, both written", false, partition(1), partition(2), false},
        {"the whole source and a partition, both written", false, whole, partition(1), true},
        {"a partition twice, written", false, partition(1), partition(1), true},
        {"a written partition under a reader of the whole", false, wholeReadOnly, partition(2), true},
        {"two readers of the same bytes", false, wholeReadOnly, firstReadOnly, false},
        {"two overlays over one partition", true, firstWithOverlay, firstWithOverlay, false},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.what);
        const P<klv::CDiskSource> source = openImage(c.forOverlays);
        const P<klv::CDiskSource::CDisk> first = source->openDisk(c.first);
        std::wstring refusal;
        try {
            source->openDisk(c.second);
        } catch (const vesk::CError& error) {
            refusal = error.getMessage().toStdWString();
        }
        if (c.refused) EXPECT_NE(refusal.find(L"which is mounted already"), std::wstring::npos) << refusal;
        else EXPECT_EQ(refusal, L"");
    }
}

TEST_F(SharedSourceMountTest, NoProgramWritesABaseWhileAnOverlayUsesItAndAnOverlayNeedsABaseNobodyWrites) {
    writeFile(image, sharedImage().bytes);
    klv::CDiskOptions withOverlay = partition(2);
    withOverlay.overlayPath = overlay.c_str();
    {
        const P<klv::CDiskSource> base = openImage(true);
        const P<klv::CDiskSource::CDisk> disk = base->openDisk(withOverlay);
        // A plain writable mount of the base, by this library or by any program, is refused.
        EXPECT_EQ(catchError([&] { openImage(false); }).getCode(), ERROR_SHARING_VIOLATION);
        EXPECT_EQ(CreateFileW(image.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
    {
        // A base that a writer holds already takes no overlay.
        const P<klv::CDiskSource> writer = openImage(false);
        const vesk::CError held = catchError([&] { openImage(true); });
        EXPECT_NE(held.getMessage().find(L"is open for writing elsewhere"), std::wstring::npos) << held.getMessage().toStdWString();
    }
    // A source opened for plain reading lets writers in, so it takes no overlay.
    klv::CDiskSourceOptions reading;
    reading.readOnly = true;
    const P<klv::CDiskSource> reader = new klv::CDiskSource(image.c_str(), reading);
    const vesk::CError refused = catchError([&] { reader->openDisk(withOverlay); });
    EXPECT_NE(refused.getMessage().find(L"which other programs may write"), std::wstring::npos) << refused.getMessage().toStdWString();
}

TEST_F(SharedSourceMountTest, AnEmptyOverlayPathIsRefusedByTheCInterfaceAndTheImageIsNotWritten) {
    const CDiskFixture fixture = sharedImage();
    writeFile(image, fixture.bytes);
    kalvimo_source_options options{};
    options.struct_size = sizeof options;
    options.overlay_path = L"";
    kalvimo_disk* disk = nullptr;
    EXPECT_EQ(kalvimo_disk_mount_source(controlDevicePath().c_str(), image.c_str(), &options, 0, 0, &disk),
              KALVIMO_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(disk, nullptr);
    kalvimo_source* source = nullptr;
    ASSERT_EQ(kalvimo_source_open(image.c_str(), nullptr, &source), KALVIMO_OK);
    EXPECT_EQ(kalvimo_source_mount(source, controlDevicePath().c_str(), &options, 0, 0, &disk),
              KALVIMO_ERROR_INVALID_ARGUMENT);
    kalvimo_source_close(source);
    EXPECT_EQ(readFile(image), fixture.bytes);
}

TEST_F(SharedSourceMountTest, AnOverlayMadeOverOnePartitionIsRefusedOverItsTwinOfTheSameSizeAndEdges) {
    // Partitions 1 and 2 hold the same bytes: their size and the CRC-32s of their edges agree.
    CDiskFixture fixture = sharedImage();
    std::copy(fixture.bytes.begin() + MiB + partitionBytes, fixture.bytes.begin() + MiB + 2 * partitionBytes,
              fixture.bytes.begin() + MiB);
    writeFile(image, fixture.bytes);
    klv::CDiskOptions second = partition(2);
    second.overlayPath = overlay.c_str();
    openImage(true)->openDisk(second);
    for (int other : {1, 0}) {
        SCOPED_TRACE(other);
        klv::CDiskOptions twin = partition(other);
        twin.overlayPath = overlay.c_str();
        const vesk::CError refused = catchError([&] { openImage(true)->openDisk(twin); });
        EXPECT_NE(refused.getMessage().find(L"The overlay belongs to another disk"), std::wstring::npos)
            << refused.getMessage().toStdWString();
    }
    EXPECT_TRUE(openImage(true)->openDisk(second)->getLayer() != nullptr) << "its own partition takes it again";
}

// Whole-disk images and overlays mounted through the test driver: each partition of an MBR and
// a GPT image as a disk of its own, a temporary and a persistent overlay over a read-only image,
// and a host killed with TerminateProcess while it writes under an overlay.
#include "CatchError.h"
#include "DiskDevice.h"
#include "DriverTest.h"
#include "ImageMountTest.h"
#include "PartitionFixture.h"
#include "TestBytes.h"
#include "ToolProcess.h"

#include "DiskSource.h"
#include "VirtualDiskController.h"
#include "VirtualDiskInventory.h"
#include "layers/FileLayer.h"
#include "layers/Overlay.h"

#include <vesk/Error.h>

#include <fstream>
#include <memory>
#include <regex>

using vesk::P;

namespace {

// Tests of disk images served through the test driver, whole, by partition and under overlays. A
// test writes an image file, opens a CDiskSource on it, lets openDisk build the stack for one
// partition or overlay, and mounts that stack's layer with a controller. Reads and writes then go
// through the mounted device, and once the disks are unmounted the image file is compared byte for
// byte with what it should hold. The last test instead runs a separate host process, kills it and
// opens the overlay directly, without a mount.
constexpr long long MiB = 1 << 20;
constexpr wchar_t reportedLetter = L'Q';


class LayersMountTest : public CImageMountTest {
protected:
    LayersMountTest() : CImageMountTest(L"kvlayers") {}

    // A mount that the driver reports with a letter and a name at the first query, without
    // taking a real drive letter.
    std::unique_ptr<klv::CVirtualDiskController> mount(const klv::CDiskSource::CDisk& planned) {
        // The schedule has to be set before the controller is built, since the controller's own
        // mount is what queries the driver. The controller is given no letter, so Q exists only in
        // the driver's report.
        control->setQuerySchedule(1, 0, 1, 0, false, reportedLetter);
        return std::make_unique<klv::CVirtualDiskController>(controlDevicePath(), planned.getLayer(), L'\0', 512);
    }

    // The image opened as a host does for disks under overlays: only read, and written by no one.
    P<klv::CDiskSource> openForOverlays() {
        // Both options matter: overlays take the writes, so the image needs no write access, and a
        // change to it from elsewhere would show through wherever the overlay holds nothing.
        klv::CDiskSourceOptions options;
        options.readOnly = true;
        options.keepWritersOut = true;
        return new klv::CDiskSource(image.c_str(), options);
    }

    // Opens the device anew for each call and expects the full length back. A failed read is
    // recorded but doesn't stop the test, so the caller then compares a buffer that is still zero
    // where nothing arrived.
    static std::vector<unsigned char> readDisk(const klv::CVirtualDiskController& disk, long long offset, size_t length) {
        CDiskDevice device(disk.getVirtualDiskDevicePath().toStdWString());
        std::vector<unsigned char> bytes(length);
        DWORD done = 0;
        EXPECT_EQ(device.read(static_cast<unsigned long long>(offset), bytes.data(), static_cast<DWORD>(length), &done), 0u);
        EXPECT_EQ(done, length);
        return bytes;
    }
    // Expects every byte to be taken, so it can't serve for a write that runs past the disk's end;
    // such a write needs the device itself and its count.
    static void writeDisk(const klv::CVirtualDiskController& disk, long long offset, const std::vector<unsigned char>& bytes) {
        CDiskDevice device(disk.getVirtualDiskDevicePath().toStdWString());
        DWORD done = 0;
        EXPECT_EQ(device.write(static_cast<unsigned long long>(offset), bytes.data(), static_cast<DWORD>(bytes.size()), &done), 0u);
        EXPECT_EQ(done, bytes.size());
    }

};

TEST_F(LayersMountTest, ASourcesPartitionTakesItsTablesSectorSizeUnlessOneIsAsked) {
    // A volume counts in the sectors of its table: an NTFS volume of a 4096-byte-sector disk is
    // not mounted on a disk of 512-byte sectors.
    for (unsigned long long sector : {512ull, 4096ull}) {
        SCOPED_TRACE(sector);
        CDiskFixture disk(static_cast<size_t>(4 * MiB), sector);
        // Places the partition at the same bytes for both sizes, from 1 MiB up to 2 MiB: sectors
        // 2048 to 4095 of 512 bytes, or 256 to 511 of 4096.
        const unsigned long long first = MiB / sector, last = 2 * MiB / sector - 1;
        disk.writeGpt({{CDiskFixture::basicDataType(), first, last, u"one"}});
        writeImage(disk.bytes);
        klv::CDiskSourceOptions options;
        options.readOnly = true;
        const P<klv::CDiskSource> source = new klv::CDiskSource(image.c_str(), options);
        // Zero means that no size is asked for. The whole disk then gets 512 even when its table
        // counts in 4096-byte sectors; only a partition takes the table's size.
        EXPECT_EQ(source->openDisk(klv::CDiskOptions())->chooseSectorSize(0), 512);
        klv::CDiskOptions firstPartition;
        firstPartition.partition = 1;
        const P<klv::CDiskSource::CDisk> partition = source->openDisk(firstPartition);
        EXPECT_EQ(partition->chooseSectorSize(0), static_cast<long long>(sector));
        // A size that is asked for wins over the table's, whether it is larger (512) or smaller
        // (4096).
        EXPECT_EQ(partition->chooseSectorSize(1024), 1024);
    }
}

}  // namespace

TEST_F(LayersMountTest, EachPartitionOfAnMbrOrGptImageIsADiskOfItsOwnAndWritesStayInIt) {
    for (bool gpt : {false, true}) {
        SCOPED_TRACE(gpt ? "GPT" : "MBR");
        const CDiskFixture fixture = CDiskFixture::twoPartitions(gpt);
        writeImage(fixture.bytes);
        {
            // The enclosing scope ends the disks, the stacks and the source before the image is
            // read back and compared.
            const P<klv::CDiskSource> source = new klv::CDiskSource(image.c_str(), klv::CDiskSourceOptions());
            EXPECT_EQ(source->getDataPartitions(), std::vector<int>({1, 2}));
            klv::CDiskOptions first, second;
            first.partition = 1;
            second.partition = 2;
            const P<klv::CDiskSource::CDisk> firstStack = source->openDisk(first), secondStack = source->openDisk(second);
            // The next line dereferences this pointer, so a null has to end the test here.
            ASSERT_NE(firstStack->getPartition(), nullptr);
            EXPECT_EQ(firstStack->getPartition()->start, MiB);
            EXPECT_EQ(secondStack->getLayer()->getSize(), MiB);
            auto firstDisk = mount(*firstStack);
            auto secondDisk = mount(*secondStack);

            // Offset 0 of each disk is its partition's start: 1 MiB into the image for the first,
            // 2 MiB for the second.
            EXPECT_EQ(readDisk(*firstDisk, 0, MiB), std::vector<unsigned char>(fixture.bytes.begin() + MiB, fixture.bytes.begin() + 2 * MiB));
            EXPECT_EQ(readDisk(*secondDisk, 0, MiB), std::vector<unsigned char>(fixture.bytes.begin() + 2 * MiB, fixture.bytes.begin() + 3 * MiB));

            // The first sectors of the first partition, and a write from its last sector on
            // that the request server cuts at the disk's end.
            writeDisk(*firstDisk, 0, pattern(4096, 11));
            CDiskDevice device(firstDisk->getVirtualDiskDevicePath().toStdWString());
            const std::vector<unsigned char> beyond = pattern(4096, 12);
            DWORD done = 0;
            // The write starts at 1048064, so 512 of its 4096 bytes fit. It still succeeds and
            // reports the shorter count. Uncut, the other 3584 bytes would land at the start of
            // the second partition, which the next read checks.
            EXPECT_EQ(device.write(MiB - 512, beyond.data(), 4096, &done), 0u);
            EXPECT_EQ(done, 512u);
            EXPECT_EQ(readDisk(*secondDisk, 0, 4096), pattern(4096, 2));
            firstDisk->ensureUnmounted();
            secondDisk->ensureUnmounted();
        }
        std::vector<unsigned char> expected = fixture.bytes;
        const std::vector<unsigned char> head = pattern(4096, 11), tail = pattern(512, 12);
        std::copy(head.begin(), head.end(), expected.begin() + MiB);
        // The last sector of the first partition ends at 2 MiB in the image. The comparison relies
        // on pattern giving the same first 512 bytes for seed 12 whether 512 or 4096 are
        // requested.
        std::copy(tail.begin(), tail.end(), expected.begin() + 2 * MiB - 512);
        EXPECT_EQ(readImage(), expected) << "a write reached the other partition or the table";
    }
}

TEST_F(LayersMountTest, ATemporaryOverlayMakesAReadOnlyImageWritableAndGoesWithTheDisk) {
    const std::vector<unsigned char> original = pattern(4 * MiB, 21);
    writeImage(original);
    // Windows refuses to open a file with this attribute for writing, so the mount works only if
    // nothing asks for write access to the image.
    SetFileAttributesW(image.c_str(), FILE_ATTRIBUTE_READONLY);
    std::wstring overlayPath;
    {
        klv::CDiskOptions options;
        options.temporaryOverlay = true;
        // The source is a temporary that goes at the end of this statement, so the stack must
        // itself keep alive whatever it reads from.
        const P<klv::CDiskSource::CDisk> stack = openForOverlays()->openDisk(options);
        // Kept outside the scope because the stack is gone by the time the file's absence is
        // checked.
        overlayPath = stack->getOverlayPath().toStdWString();
        EXPECT_NE(GetFileAttributesW(overlayPath.c_str()), INVALID_FILE_ATTRIBUTES);
        ASSERT_FALSE(stack->isReadOnly());
        auto disk = mount(*stack);
        writeDisk(*disk, 1000 * 512, pattern(8192, 22));
        // Fills the disk's last MiB, right up to its end.
        writeDisk(*disk, 3 * MiB, pattern(MiB, 23));
        EXPECT_EQ(readDisk(*disk, 1000 * 512, 8192), pattern(8192, 22));
        EXPECT_EQ(readDisk(*disk, 3 * MiB, MiB), pattern(MiB, 23));
        EXPECT_EQ(readDisk(*disk, 0, 4096), std::vector<unsigned char>(original.begin(), original.begin() + 4096));
        disk->ensureUnmounted();
    }
    // Windows won't delete or rewrite a read-only file, so the attribute is taken off again once
    // the disk is gone.
    SetFileAttributesW(image.c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(readImage(), original);
    EXPECT_EQ(GetFileAttributesW(overlayPath.c_str()), INVALID_FILE_ATTRIBUTES) << "the temporary overlay stayed";
}

TEST_F(LayersMountTest, APersistentOverlayKeepsItsWritesForTheNextMountAndServesOneDiskAtATime) {
    const CDiskFixture fixture = CDiskFixture::twoPartitions(true);
    writeImage(fixture.bytes);
    klv::CDiskOptions options;
    options.partition = 2;
    options.overlayPath = overlay;
    // Round 0 creates the overlay and writes to it; round 1 opens it with the same options and
    // only reads.
    for (int round = 0; round < 2; ++round) {
        const P<klv::CDiskSource::CDisk> stack = openForOverlays()->openDisk(options);
        EXPECT_EQ(stack->isOverlayNew(), round == 0);
        auto disk = mount(*stack);
        if (round == 0) {
            writeDisk(*disk, 512, pattern(3072, 31));
            // Tried while the first stack still holds the overlay; openDisk itself throws, before
            // any mount.
            const vesk::CError refused = catchError([&] { openForOverlays()->openDisk(options); });
            EXPECT_NE(refused.getMessage().find(L"is in use by another disk"), std::wstring::npos);
        }
        // In round 1 these bytes can only come from the overlay file, as the image is shown below
        // to be unchanged.
        EXPECT_EQ(readDisk(*disk, 512, 3072), pattern(3072, 31));
        disk->ensureUnmounted();
    }
    EXPECT_EQ(readImage(), fixture.bytes);

    // Over another partition of the same image the overlay is refused.
    options.partition = 1;
    // No stack is open by now, so this refusal comes from the partition recorded for the overlay,
    // 2 against 1, and not from its being in use.
    const vesk::CError other = catchError([&] { openForOverlays()->openDisk(options); });
    EXPECT_NE(other.getMessage().find(L"The overlay belongs to another disk"), std::wstring::npos);
}

TEST_F(LayersMountTest, AHostKilledWhileItWritesLeavesEveryAcknowledgedWriteInTheOverlay) {
    // Sixteen MiB are 256 blocks of 64 KiB, and the host writes into one block per number, so
    // acknowledged numbers must stay below 256 for the check at the end.
    const std::vector<unsigned char> original = pattern(16 * MiB, 41);
    writeImage(original);
    long long acknowledged = -1;
    {
        CToolProcess host(L"kalvimo-overlay-host.exe", {controlDevicePath(), image, overlay});
        ASSERT_TRUE(host.waitForOutput("acknowledged 40", 60000)) << host.getStdout() << host.getStderr();
        host.terminate();
        ASSERT_EQ(host.waitForExit(10000), 1) << "TerminateProcess's exit code";
        host.waitForOutput("\x01", 0);
        const std::string out = host.getStdout();
        const std::regex line("acknowledged ([0-9]+)");
        // Takes the highest number printed. A last line cut short by the kill, such as 12 out of
        // 123, can only give a lower number, so no write is expected that wasn't acknowledged.
        for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
            acknowledged = std::max(acknowledged, std::stoll((*it)[1].str()));
    }
    ASSERT_GE(acknowledged, 40);
    // The driver keeps the dead host's disk until it is removed.
    klv::CVirtualDiskInventory inventory(controlDevicePath());
    for (const auto& disk : inventory.getDisks()) inventory.removeDisk(disk.deviceNumber, true);

    P<klv::IDiskLayer> base = new klv::CFileLayer(image.c_str(), klv::CFileLayer::EAccess::read);
    P<klv::IDiskLayer> file = new klv::CFileLayer(overlay.c_str(), klv::CFileLayer::EAccess::write);
    P<klv::COverlay> reopened = new klv::COverlay(base, file, klv::CBasePlace{0, 0, base->getSize(), L""}, true);
    // Numbers start at 0, so 40 acknowledged means at least 41 blocks. There may be more, as a
    // write can reach the overlay before its acknowledgement gets out.
    EXPECT_GE(reopened->getHeldBlockCount(), acknowledged + 1);
    for (long long block = 0; block <= acknowledged; ++block) {
        // The write, and the image's bytes around it in the same block.
        std::vector<unsigned char> expected(original.begin() + block * 65536, original.begin() + (block + 1) * 65536);
        // The block's number is the seed, so a write that ended up in the wrong block shows. For
        // block 3, the block starts at 196608 and the written bytes run from 197120 up to 201216.
        const std::vector<unsigned char> written = pattern(4096, static_cast<unsigned>(block));
        std::copy(written.begin(), written.end(), expected.begin() + 512);
        std::vector<unsigned char> seen(65536);
        reopened->read(block * 65536, seen.data(), 65536);
        ASSERT_EQ(seen, expected) << "block " << block;
    }
    base = nullptr;
    EXPECT_EQ(readImage(), original);
}

// kalvimo-mount --commit as a real process: an overlay's writes reach the whole image or the
// partition of an MBR or GPT image it was made over, which then holds what the disk showed; a
// commit cut short by Ctrl-C or a killed tool finishes the same when run again, and no disk takes
// the overlay meanwhile; a commit is refused while a disk uses the image or the overlay, over
// another image or partition, and for command lines that do not name the base.
#include "PartitionFixture.h"
#include "ToolTest.h"

#include "DiskSource.h"

#include <vesk/Error.h>

#include <functional>

namespace {

constexpr long long MiB = 1 << 20;

// An image and the disk of it that an overlay is made over.
struct CBaseCase {
    const char* what;
    std::function<std::vector<unsigned char>()> makeBytes;
    int partition;  // 0: the whole image
    long long start;
    long long length;
};

const CBaseCase baseCases[] = {
    // A size that is no whole number of overlay blocks: the last block is short.
    {"a whole image", [] { return pattern(static_cast<size_t>(2 * MiB + 4096), 3); }, 0, 0, 2 * MiB + 4096},
    {"MBR partition 2", [] { return CDiskFixture::twoPartitions(false).bytes; }, 2, 2 * MiB, MiB},
    {"GPT partition 1", [] { return CDiskFixture::twoPartitions(true).bytes; }, 1, MiB, MiB},
};

class MountToolCommitTest : public CToolTest {
protected:
    void TearDown() override {
        DeleteFileW(overlay().c_str());
        CToolTest::TearDown();
    }

    std::wstring overlay() const { return folder + L"disk.kvo"; }
    std::wstring otherImage() const { return folder + L"other.img"; }

    static std::vector<std::wstring> partitionArguments(int partition) {
        if (partition == 0) return {};
        return {L"--partition", std::to_wstring(partition)};
    }
    std::vector<std::wstring> commitArguments(const std::wstring& base, int partition) {
        std::vector<std::wstring> arguments{base};
        for (const std::wstring& argument : partitionArguments(partition)) arguments.push_back(argument);
        arguments.insert(arguments.end(), {L"--commit", overlay()});
        return arguments;
    }
    std::string baseName(const CBaseCase& base) {
        return narrow(image) + (base.partition ? " partition " + std::to_string(base.partition) : std::string());
    }

    // Mounts the disk with the overlay, writes its first and last 4 KiB and a stretch across a
    // block in the middle, and gives back what the whole disk then shows.
    std::vector<unsigned char> writeThroughOverlay(const CBaseCase& base) {
        std::vector<std::wstring> arguments{image, L"--overlay", overlay()};
        for (const std::wstring& argument : partitionArguments(base.partition)) arguments.push_back(argument);
        auto tool = mountQuickly(arguments);
        const std::wstring device = devicePathOf(*tool);
        const long long writes[][2] = {{0, 4096}, {base.length / 2 - 8192, 20480}, {base.length - 4096, 4096}};
        unsigned seed = 60;
        for (const auto& item : writes) {
            std::vector<unsigned char> bytes = pattern(static_cast<size_t>(item[1]), seed++);
            EXPECT_EQ(transfer(device, true, bytes, item[0]), 0u);
        }
        std::vector<unsigned char> shown = readFileBytes(device, 0, static_cast<size_t>(base.length));
        tool->sendCtrlC();
        EXPECT_EQ(tool->waitForExit(toolTimeoutMs), 0) << tool->getStderr();
        return shown;
    }

    // The image with the disk's bytes in its place.
    static std::vector<unsigned char> withDisk(std::vector<unsigned char> bytes, const CBaseCase& base,
                                               const std::vector<unsigned char>& disk) {
        std::copy(disk.begin(), disk.end(), bytes.begin() + base.start);
        return bytes;
    }

    unsigned overlayVersion() {
        const std::vector<unsigned char> header = readFileBytes(overlay(), 0, 12);
        return header[8] | header[9] << 8 | header[10] << 16 | static_cast<unsigned>(header[11]) << 24;
    }
};

}  // namespace

TEST_F(MountToolCommitTest, ACommitWritesWhatTheDiskShowedIntoTheImageOrItsPartitionAndTheOverlayStaysOneOfIt) {
    for (const CBaseCase& base : baseCases) {
        SCOPED_TRACE(base.what);
        const std::vector<unsigned char> original = base.makeBytes();
        makeImage(image, original);
        const std::vector<unsigned char> shown = writeThroughOverlay(base);
        ASSERT_EQ(readFileBytes(image, 0, original.size()), original);

        const CRun commit = runTool(commitArguments(image, base.partition));
        EXPECT_EQ(commit.exitCode, 0) << commit.err;
        EXPECT_EQ(commit.err, "");
        // The first and last blocks and the two that the middle stretch touches.
        EXPECT_NE(commit.out.find("kalvimo-mount: committing " + narrow(overlay()) + " into " + baseName(base) + ": 4 blocks, "),
                  std::string::npos)
            << commit.out;
        EXPECT_NE(commit.out.find("kalvimo-mount: committed 4 blocks, "), std::string::npos) << commit.out;
        EXPECT_NE(commit.out.find(" into " + baseName(base) + ", flushed\n"), std::string::npos) << commit.out;
        EXPECT_EQ(readFileBytes(image, 0, original.size()), withDisk(original, base, shown));

        // The overlay is one of the image as it now is: a disk over both shows the same.
        std::vector<std::wstring> again{image, L"--overlay", overlay()};
        for (const std::wstring& argument : partitionArguments(base.partition)) again.push_back(argument);
        auto tool = mountQuickly(again);
        EXPECT_EQ(readFileBytes(devicePathOf(*tool), 0, static_cast<size_t>(base.length)), shown);
        tool->sendCtrlC();
        EXPECT_EQ(tool->waitForExit(toolTimeoutMs), 0) << tool->getStderr();
        DeleteFileW(overlay().c_str());
    }
}

TEST_F(MountToolCommitTest, ACommitCutShortByCtrlCOrAKilledToolFinishesTheSameWhenRunAgainAndNoDiskTakesTheOverlayMeanwhile) {
    // Large enough that the commit is still at work when the test has seen its first progress line.
    constexpr long long size = 192 * MiB;
    const std::string blocks = std::to_string(size / (64 * 1024));
    for (bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed" : "Ctrl-C");
        makeImage(image, pattern(static_cast<size_t>(size), killed ? 5 : 6));
        // The overlay holds every block of the disk, written by the library's own disk stack.
        std::vector<unsigned char> shown = pattern(static_cast<size_t>(size), 7);
        {
            klv::CDiskSourceOptions sourceOptions;
            sourceOptions.readOnly = true;
            sourceOptions.keepWritersOut = true;
            const vesk::P<klv::CDiskSource> source = new klv::CDiskSource(image.c_str(), sourceOptions);
            klv::CDiskOptions diskOptions;
            diskOptions.overlayPath = overlay().c_str();
            const vesk::P<klv::CDiskSource::CDisk> disk = source->openDisk(diskOptions);
            for (long long at = 0; at < size; at += 16 * MiB) disk->getLayer()->write(at, shown.data() + at, 16 * MiB);
            disk->getLayer()->flush(-1);
        }

        auto tool = startTool(commitArguments(image, 0));
        ASSERT_TRUE(tool->waitForOutput("% done: ", toolTimeoutMs)) << tool->getStdout() << tool->getStderr();
        if (killed) {
            tool->terminate();
        } else {
            tool->sendCtrlC();
            EXPECT_EQ(tool->waitForExit(toolTimeoutMs), 130);
            tool->waitForOutput("\x01", 0);
            EXPECT_NE(tool->getStderr().find(" of " + blocks + " blocks are written into " + narrow(image) +
                                             ", which now holds part of the overlay's writes; run the same command again "
                                             "to finish the commit.\n"),
                      std::string::npos)
                << tool->getStderr();
        }
        ASSERT_EQ(overlayVersion(), 3u) << "the commit finished before it was cut short";
        // The blocks after the first went first.
        EXPECT_TRUE(readFileBytes(image, 64 * 1024, 64 * 1024) ==
                    std::vector<unsigned char>(shown.begin() + 64 * 1024, shown.begin() + 128 * 1024));

        expectRefused({{image, L"--overlay", overlay(), L"--no-letter"},
                       2,
                       "A commit of the overlay into its base began and did not finish, so the base holds part of the "
                       "overlay's writes: commit the overlay again to finish it before a disk uses it."});

        const CRun finish = runTool(commitArguments(image, 0));
        EXPECT_EQ(finish.exitCode, 0) << finish.err;
        EXPECT_NE(finish.out.find("finishing the commit of " + narrow(overlay()) + " into " + narrow(image) +
                                  ", which was cut short: " + blocks + " blocks, 192.0 MiB\n"),
                  std::string::npos)
            << finish.out;
        EXPECT_EQ(overlayVersion(), 2u);
        EXPECT_TRUE(readFileBytes(image, 0, static_cast<size_t>(size)) == shown);
        DeleteFileW(overlay().c_str());
    }
}

TEST_F(MountToolCommitTest, ACommitIsRefusedWhileADiskUsesTheImageOrTheOverlayAndGoesThroughOnceItIsUnmounted) {
    const CBaseCase& base = baseCases[2];
    const std::vector<unsigned char> original = base.makeBytes();
    makeImage(image, original);
    const std::vector<unsigned char> shown = writeThroughOverlay(base);
    const std::string inUse = "Cannot commit " + narrow(overlay()) + " into " + baseName(base) + ": The image " +
                              narrow(image) + " is in use by another disk or program";
    const std::vector<std::vector<std::wstring>> mounts = {
        {image, L"--partition", L"1", L"--overlay", overlay()},
        // A disk that only reads the image would see its bytes change under it.
        {image, L"--partition", L"2", L"--read-only"},
    };
    for (const std::vector<std::wstring>& mount : mounts) {
        auto tool = mountQuickly(mount);
        expectRefused({commitArguments(image, 1), 2, inUse});
        tool->sendCtrlC();
        EXPECT_EQ(tool->waitForExit(toolTimeoutMs), 0) << tool->getStderr();
    }
    // The overlay held by another program.
    {
        HANDLE held = CreateFileW(overlay().c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  0, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        expectRefused({commitArguments(image, 1), 2, "The overlay " + narrow(overlay()) + " is in use by another disk or program."});
        CloseHandle(held);
    }
    EXPECT_EQ(readFileBytes(image, 0, original.size()), original);
    const CRun commit = runTool(commitArguments(image, 1));
    EXPECT_EQ(commit.exitCode, 0) << commit.err;
    EXPECT_EQ(readFileBytes(image, 0, original.size()), withDisk(original, base, shown));
}

TEST_F(MountToolCommitTest, ACommitIsRefusedOverAnotherImageOrPartitionAndForCommandLinesThatDoNotNameTheBase) {
    const CBaseCase& base = baseCases[2];
    const std::vector<unsigned char> original = base.makeBytes();
    makeImage(image, original);
    writeThroughOverlay(base);
    // A copy of the image whose first partition ends in other bytes.
    std::vector<unsigned char> other = original;
    other[static_cast<size_t>(2 * MiB - 10)] ^= 1;
    makeImage(otherImage(), other);
    CreateDirectoryW((folder + L"folder").c_str(), nullptr);

    const std::string into = "Cannot commit " + narrow(overlay()) + " into ";
    const CRefusal refusals[] = {
        {{L"--commit", overlay()}, 1,
         "--commit writes an overlay into the image it was made over: name that image as for the mount (kalvimo-mount "
         "IMAGE [--partition N] --commit OVERLAY)."},
        {{image, L"--commit", overlay(), L"--read-only"}, 1, "--commit takes the image and --partition, --sector-size, --quiet and --verbose only."},
        {{image, L"--commit", overlay(), L"--overlay", overlay()}, 1, "--commit takes the image and"},
        {{image, L"--commit", overlay(), L"--partitions"}, 1, "--commit and --partitions go one at a time: each is an action of its own."},
        {{image, L"--commit", L""}, 1, "--commit needs the path of an overlay file."},
        {commitArguments(image, 2), 2, into + narrow(image) + " partition 2: The overlay belongs to another disk"},
        {commitArguments(image, 0), 2, into + narrow(image) + ": The overlay belongs to another disk"},
        {commitArguments(otherImage(), 1), 2, into + narrow(otherImage()) + " partition 1: The overlay belongs to another disk"},
        {{image, L"--commit", folder + L"missing.kvo"}, 2, narrow(folder) + "missing.kvo does not exist."},
        {{image, L"--commit", folder + L"folder"}, 2, narrow(folder) + "folder is a folder, not an overlay file."},
        {{L"nbd://127.0.0.1:1/x", L"--commit", overlay()}, 2, "An overlay is committed into an image file only"},
    };
    for (const CRefusal& refusal : refusals) expectRefused(refusal);
    EXPECT_EQ(readFileBytes(image, 0, original.size()), original);
    EXPECT_EQ(readFileBytes(otherImage(), 0, other.size()), other);
    RemoveDirectoryW((folder + L"folder").c_str());

    const CRun help = runTool({L"--help"});
    EXPECT_NE(help.out.find("kalvimo-mount IMAGE [--partition N] --commit OVERLAY"), std::string::npos);
}

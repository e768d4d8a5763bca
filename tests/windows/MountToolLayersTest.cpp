// kalvimo-mount over whole-disk images and overlays, as a real process: a partitioned image
// mounts each partition as a disk of its own, --partition, --whole and --partitions, and the
// writes kept in a temporary or persistent overlay while the image stays as it was.
#include "PartitionFixture.h"
#include "ToolTest.h"

#include <vesk/Error.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <regex>

namespace {

constexpr long long MiB = 1 << 20;

class MountToolLayersTest : public CToolTest {
protected:
    // Removes the overlay file before the base class cleans up. The result of the deletion is
    // ignored, since several tests never make this file.
    void TearDown() override {
        DeleteFileW(overlay().c_str());
        CToolTest::TearDown();
    }

    std::wstring overlay() const { return folder + L"disk.overlay"; }

    // A 4 MiB GPT disk with two partitions of 1 MiB each, "one" at 1 MiB and "two" at 2 MiB.
    std::vector<unsigned char> makePartitionedImage() {
        CDiskFixture disk(4 * MiB);
        disk.writeGpt({{CDiskFixture::basicDataType(), 2048, 4095, u"one"}, {CDiskFixture::basicDataType(), 4096, 6143, u"two"}});
        // Different seeds give the partitions different bytes, so a mount of the wrong partition,
        // or at a wrong offset, shows up in a comparison. The whole image is returned, tables
        // included, so that tests can also prove that nothing outside a partition changed.
        const std::vector<unsigned char> first = pattern(MiB, 1), second = pattern(MiB, 2);
        std::copy(first.begin(), first.end(), disk.bytes.begin() + MiB);
        std::copy(second.begin(), second.end(), disk.bytes.begin() + 2 * MiB);
        makeImage(image, disk.bytes);
        return disk.bytes;
    }

    static std::vector<std::wstring> devicePathsOf(CToolProcess& tool) {
        std::vector<std::wstring> paths;
        const std::string out = tool.getStdout();
        const std::regex line("device path ([^\r\n]+)");
        for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) paths.push_back(widen((*it)[1].str()));
        return paths;
    }

    // Ends the tool as a user would and requires both an exit code of 0 and that no disk is left
    // behind. It uses EXPECT, so a failure here does not keep the rest of the test from running.
    void unmountCleanly(CToolProcess& tool) {
        tool.sendCtrlC();
        EXPECT_EQ(tool.waitForExit(toolTimeoutMs), 0) << tool.getStderr();
        EXPECT_EQ(disksPresent(), 0u);
    }
};

// The range must lie within the bytes, as nothing checks it. Partition "two" of the image above is
// slice(contents, 2 * MiB, MiB), the bytes from 2097152 up to but not including 3145728.
std::vector<unsigned char> slice(const std::vector<unsigned char>& bytes, long long offset, long long length) {
    return std::vector<unsigned char>(bytes.begin() + offset, bytes.begin() + offset + length);
}

// A listing with its columns (cells two or more spaces apart) shown as "a | b | c", so that
// a test states every cell without the padding.
std::string columnsOf(const std::string& listing) { return std::regex_replace(listing, std::regex("  +"), " | "); }

// The tables that sfdisk and sgdisk made (tests/images/tables.sh), or empty when the test
// command did not make them.
std::wstring tablesFolder() {
    // A variable that is missing and one that is empty count the same: the result is an empty
    // path, which makes the test that needs the tables skip itself.
    const char* folder = std::getenv("KALVIMO_FORMAT_IMAGES");
    if (!folder || !*folder) return std::wstring();
    std::wstring path = widen(folder) + L"\\tables\\";
    // The variable may hold forward slashes, which become backslashes here. The path already ends
    // in a backslash, so a file name can be appended directly.
    for (wchar_t& ch : path)
        if (ch == L'/') ch = L'\\';
    return path;
}

// With real drive letters of the prefix: one each, the first free ones.
TEST_F(MountToolLayersTest, APartitionedImageMountsEachPartitionAsADiskWithALetterOfItsOwnAndUnmountsThemTogether) {
    std::vector<unsigned char> contents = makePartitionedImage();
    auto tool = startTool({image});
    // Waits for the closing hint and not for the first "mounted" line, because the output is read
    // right after this and must hold the lines of both disks.
    ASSERT_TRUE(tool->waitForOutput("press Ctrl-C", toolTimeoutMs)) << tool->getStdout() << tool->getStderr();
    std::vector<wchar_t> letters;
    const std::string out = tool->getStdout();
    for (int number : {1, 2}) {
        std::smatch match;
        // The image's path goes into a regular expression, so its backslashes and dots get a
        // backslash in front: C:\a.img becomes C:\\a\.img. Other special characters are not
        // escaped, so the test folder's path must hold none. The one group captures the drive
        // letter.
        ASSERT_TRUE(std::regex_search(out, match, std::regex("mounted " + std::regex_replace(narrow(image), std::regex("[\\\\.]"), "\\$&") +
                                                             " partition " + std::to_string(number) + " at ([D-Z]):\\\\\n")))
            << out;
        letters.push_back(static_cast<wchar_t>(match[1].str()[0]));
    }
    EXPECT_NE(letters[0], letters[1]);
    EXPECT_EQ(devicePathsOf(*tool).size(), 2u);
    EXPECT_EQ(disksPresent(), 2u);
    // Opens each disk through the letter that the tool reported and not through its device path,
    // so the reads below also prove which letter belongs to which partition.
    const std::wstring first = std::wstring(L"\\\\.\\") + letters[0] + L":", second = std::wstring(L"\\\\.\\") + letters[1] + L":";
    EXPECT_EQ(readFileBytes(first, 0, MiB), slice(contents, MiB, MiB));
    EXPECT_EQ(readFileBytes(second, 0, MiB), slice(contents, 2 * MiB, MiB));

    std::vector<unsigned char> written = pattern(8192, 5);
    EXPECT_EQ(transfer(second, true, written, 4096), 0u);
    // The expected image gets the same change: offset 4096 of partition 2 is 2 MiB + 4096 of the
    // image. The comparison of the whole file at the end then proves both that the write arrived
    // there and that no other byte changed.
    std::copy(written.begin(), written.end(), contents.begin() + 2 * MiB + 4096);
    unmountCleanly(*tool);
    tool->waitForOutput("\x01", 0);
    const std::string all = tool->getStdout();
    for (wchar_t letter : letters) {
        // The two lines have to follow each other directly, so each letter's unmount is reported
        // as finished before the next one is announced.
        EXPECT_NE(all.find(std::string("unmounting ") + static_cast<char>(letter) + ":\\\nkalvimo-mount: unmounted\n"), std::string::npos) << all;
        // GetLogicalDrives returns one bit per letter with A at bit 0, so D is bit 3. A set bit
        // here would mean that the letter outlived its disk.
        EXPECT_FALSE(GetLogicalDrives() & (1u << (letter - L'A')));
    }
    EXPECT_EQ(readFileBytes(image, 0, 4 * MiB), contents);
}

TEST_F(MountToolLayersTest, PartitionMountsOnePartitionAndWholeTheImageAsOneDisk) {
    const std::vector<unsigned char> contents = makePartitionedImage();
    {
        auto tool = mountQuickly({image, L"--partition", L"2"});
        ASSERT_EQ(devicePathsOf(*tool).size(), 1u);
        EXPECT_EQ(readFileBytes(devicePathOf(*tool), 0, MiB), slice(contents, 2 * MiB, MiB));
        unmountCleanly(*tool);
    }
    {
        // Without --whole this image would mount as two disks. With it, the single disk shows all
        // 4 MiB, the partition tables included.
        auto tool = mountQuickly({image, L"--whole", L"--read-only"});
        EXPECT_NE(tool->getStdout().find("mounted " + narrow(image) + " read-only at Q:\\\n"), std::string::npos)
            << tool->getStdout();
        EXPECT_EQ(readFileBytes(devicePathOf(*tool), 0, 4 * MiB), contents);
        unmountCleanly(*tool);
    }
}

TEST_F(MountToolLayersTest, ListSaysWhatTheDisksOfARunningToolServeAndHowToRemoveTheDiskOfOneThatDied) {
    makePartitionedImage();
    auto tool = mountQuickly({image, L"--partition", L"2"});
    const std::string device = narrow(devicePathOf(*tool));
    const CRun listed = runTool({L"--list"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_NE(listed.out.find(device), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("\n        serves " + narrow(image) + " partition 2\n"), std::string::npos) << listed.out;

    // The record of a tool that died is not taken for a live one: the disk is served by no one,
    // and the listing says how to remove it, which works as before.
    const unsigned int number = control->getCounters().lastCreatedNumber;
    // Killed and not interrupted, so the tool can neither unmount its disk nor take back its
    // record: the state after a crash that the listing must recognise.
    tool->terminate();
    const CRun after = runTool({L"--list"});
    EXPECT_NE(after.out.find(device), std::string::npos) << after.out;
    EXPECT_EQ(after.out.find("        serves "), std::string::npos) << after.out;
    // The table of requests belongs to a disk with a live host, so its heading must be gone as
    // well as the "serves" line.
    EXPECT_EQ(after.out.find("REQUEST"), std::string::npos) << after.out;
    EXPECT_NE(after.out.find("\n        no host serves it: --remove " + std::to_string(number) + "\n"), std::string::npos)
        << after.out;
    // Proves that the removal which the listing advises works, and also clears the disk away, as
    // no tool is left to do it.
    EXPECT_EQ(runTool({L"--remove", std::to_wstring(number), L"--force"}).exitCode, 0);
    EXPECT_EQ(disksPresent(), 0u);
}

// The figures of a disk that a running tool serves, after a known series of a program's
// requests: the source with its layers, the overlay's blocks, and one row per kind of request.
TEST_F(MountToolLayersTest, ListShowsTheSourceThroughItsOverlayAndTheCountsOfAKnownSeriesOfRequests) {
    makePartitionedImage();
    auto tool = mountQuickly({image, L"--partition", L"2", L"--overlay", overlay()});
    const std::wstring device = devicePathOf(*tool);
    const unsigned int number = control->getCounters().lastCreatedNumber;
    // Mounting may itself cause reads, so the count at this point is the base to which the test's
    // own requests are added.
    const unsigned long long readsAtMount = control->getDiskState(number).readRequests;

    std::vector<unsigned char> block(4096);
    EXPECT_EQ(transfer(device, false, block, 0), 0u);
    EXPECT_EQ(transfer(device, false, block, 65536), 0u);
    // The write starts at 65536 and is three times 65536 long, so it fills blocks 1, 2 and 3 of
    // the overlay exactly. That is where the 3 blocks and 192 KiB of the expected listing come
    // from.
    std::vector<unsigned char> written = pattern(3 * 65536, 8);
    EXPECT_EQ(transfer(device, true, written, 65536), 0u);
    std::vector<unsigned char> beyond(512);
    // At the partition's end: a read that the tool answers with nothing, and the program sees fail.
    EXPECT_NE(transfer(device, false, beyond, MiB), 0u);
    // Two reads of 4 KiB and the one beyond the end. The last adds to the count but neither bytes
    // nor an error, so the read row shows 8 KiB and 0 errors if nothing else has read the disk.
    const unsigned long long reads = readsAtMount + 3;
    // Stops the test if something else read the disk in between, since the row expected below is
    // built from this number and could then not match.
    ASSERT_EQ(control->getDiskState(number).readRequests, reads);

    // The tool refreshes its record about once a second.
    const std::string readRow = "\n        read +" + std::to_string(reads) + " +";
    CRun listed{};
    const auto start = std::chrono::steady_clock::now();
    // Asks again until both the read and the write row show the final counts, or 15 s have passed.
    // On a time-out the loop ends with the last listing, and the full comparison below then fails
    // and prints it.
    do {
        listed = runTool({L"--list"});
    } while (!std::regex_search(listed.out, std::regex(readRow + ".*\n        write +1 ")) &&
             millisecondsSince(start) < 15000);
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    const auto escaped = [](const std::wstring& text) { return std::regex_replace(narrow(text), std::regex("[\\\\.]"), "\\$&"); };
    // Nothing but the program reads the disk here: its reads' bytes are known too.
    const std::string readBytes = readsAtMount == 0 ? "8\\.00 KiB" : "[0-9.]+ [KM]?i?B";
    const std::string expected = "\n" + std::to_string(number) + " +" + escaped(device) + " +Q: +[^\n]+\n"
                                 "        serves " + escaped(image) + " partition 2 through overlay " + escaped(overlay()) + "\n"
                                 "        overlay holds 3 blocks of 64\\.0 KiB \\(192 KiB\\)\n"
                                 "        REQUEST +COUNT +BYTES +ERRORS\n"
                                 "        read +" + std::to_string(reads) + " +" + readBytes + " +0\n"
                                 "        write +1 +192 KiB +0\n"
                                 "        trim +0 +0 B +0\n"
                                 "        flush +0 +0 B +0\n"
                                 "        errors by Win32 number: none\n"
                                 "        time per request: median [0-9.]+ m?s, 90% [0-9.]+ m?s, 99% [0-9.]+ m?s, longest [0-9.]+ m?s\n";
    EXPECT_TRUE(std::regex_search(listed.out, std::regex(expected))) << listed.out << "\nexpected: " << expected;
    // The numbers stand right under the ends of their headings.
    std::vector<std::string> lines;
    // Collects the heading line and the four rows below it: read, write, trim and flush. When the
    // listing ends without a newline the position becomes npos, which ends the loop, and the check
    // for 5 lines catches a table that is too short.
    for (size_t at = listed.out.find("        REQUEST"); at != std::string::npos && lines.size() < 5;) {
        const size_t end = listed.out.find('\n', at);
        lines.push_back(listed.out.substr(at, end - at));
        at = end == std::string::npos ? end : end + 1;
    }
    ASSERT_EQ(lines.size(), 5u) << listed.out;
    for (const char* heading : {"COUNT", "BYTES", "ERRORS"}) {
        // The index just past the heading's last letter. With a heading that ends at index 24 this
        // is 25: a number set flush right has its last digit at 24, and then a space or the end of
        // the line at 25.
        const size_t column = lines[0].find(heading) + std::strlen(heading);
        for (size_t row = 1; row < lines.size(); ++row) {
            SCOPED_TRACE(lines[row]);
            // Has to come first and stop the test: a row shorter than the column would make the
            // accesses below read past its end. A row of exactly this length is fine, as the
            // comparison with its size is made before the character is read.
            ASSERT_LE(column, lines[row].size());
            EXPECT_NE(lines[row][column - 1], ' ') << heading;
            EXPECT_TRUE(column == lines[row].size() || lines[row][column] == ' ') << heading;
        }
    }
    unmountCleanly(*tool);
}

TEST_F(MountToolLayersTest, PartitionsListsTheTableAndSaysWhenThereIsNone) {
    makePartitionedImage();
    const CRun listed = runTool({image, L"--partitions"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    // The whole listing is compared. Both sector numbers are inclusive, so 2048 to 4095 is 2048
    // sectors of 512 bytes, 1 MiB, and the 4 MiB disk has 8192.
    EXPECT_EQ(columnsOf(listed.out), "GPT partition table, 512-byte sectors, 4 MiB (8192 sectors)\n"
                                     "NUMBER | START (SECTOR) | END (SECTOR) | SIZE | TYPE | NAME | PLAIN MOUNT\n"
                                     "1 | 2048 | 4095 | 1 MiB | Microsoft basic data | one | mounts\n"
                                     "2 | 4096 | 6143 | 1 MiB | Microsoft basic data | two | mounts\n");
    EXPECT_EQ(listed.err, "");
    EXPECT_EQ(disksPresent(), 0u);

    // Overwrites the image with plain pattern bytes that hold no table. The exit code stays 0,
    // because an image without partitions is an answer and not a failure.
    makeImage(image, pattern(MiB, 3));
    const CRun none = runTool({image, L"--partitions"});
    EXPECT_EQ(none.exitCode, 0);
    EXPECT_NE(none.out.find("holds no partition table: it mounts as one disk"), std::string::npos) << none.out;
}

TEST_F(MountToolLayersTest, LayerOptionsThatCannotBeMetEndWithTheirExitCodeAndOneSentence) {
    makePartitionedImage();
    // Exit code 1 stands for options that contradict each other or do not fit the image, 2 for a
    // disk that cannot be opened. --overlay and --letter are each fine for one disk and are
    // refused here because the image holds two partitions.
    const CRefusal refusals[] = {
        {{image, L"--partition", L"0"}, 1, "--partition takes a partition number from 1, not \"0\"."},
        {{image, L"--partition", L"1", L"--whole"}, 1, "--partition and --whole go one at a time."},
        {{image, L"--overlay", L"x", L"--temporary"}, 1, "--overlay and --temporary go one at a time."},
        {{image, L"--partitions", L"--read-only"}, 1, "--partitions lists the image's partitions and takes no mount options."},
        {{L"--list", L"--temporary"}, 1, "Mount options go with an image"},
        {{image, L"--overlay", L"x"}, 1, "--overlay keeps the writes of one disk. The image " + narrow(image) +
                                             " holds 2 partitions: name one with --partition, or mount the image --whole."},
        {{image, L"--letter", L"M"}, 1, "--letter names the letter of one disk."},
        {{image, L"--partition", L"3"}, 2, "Cannot open " + narrow(image) + " partition 3: The disk has no partition 3."},
    };
    for (const CRefusal& refusal : refusals) expectRefused(refusal);
    EXPECT_EQ(disksPresent(), 0u);

    const CRun help = runTool({L"--help"});
    for (const char* part : {"--partition N", "--whole", "--partitions", "--overlay FILE", "--temporary"})
        EXPECT_NE(help.out.find(part), std::string::npos) << part;
}

TEST_F(MountToolLayersTest, ATemporaryOverlayMakesAReadOnlyImageWritableAndGoesAtUnmount) {
    const std::vector<unsigned char> contents = pattern(MiB, 7);
    makeImage(image, contents);
    // Set after the image is written. The tool has to get by without write access to it, and the
    // mount must still not be called read-only, as the writes go to the overlay.
    SetFileAttributesW(image.c_str(), FILE_ATTRIBUTE_READONLY);
    auto tool = mountQuickly({image, L"--temporary"});
    const std::wstring overlayFile = widen(valueAfter(tool->getStdout(), "temporary overlay "));
    // The tool's line reads "temporary overlay PATH over IMAGE", so the path is what stands before
    // the first " over "; the folder's name must not contain that itself.
    const std::wstring overlayPath = overlayFile.substr(0, overlayFile.find(L" over "));
    EXPECT_NE(GetFileAttributesW(overlayPath.c_str()), INVALID_FILE_ATTRIBUTES) << tool->getStdout();
    EXPECT_NE(tool->getStdout().find("mounted " + narrow(image) + " at Q:\\\n"), std::string::npos) << tool->getStdout();

    std::vector<unsigned char> written = pattern(65536, 8);
    EXPECT_EQ(transfer(devicePathOf(*tool), true, written, 131072), 0u);
    EXPECT_EQ(readFileBytes(devicePathOf(*tool), 131072, 65536), written);
    unmountCleanly(*tool);
    EXPECT_EQ(GetFileAttributesW(overlayPath.c_str()), INVALID_FILE_ATTRIBUTES) << "the temporary overlay stayed";
    EXPECT_EQ(readFileBytes(image, 0, MiB), contents);
}

TEST_F(MountToolLayersTest, AnOverlayFileKeepsTheWritesForTheNextMountAndServesOneToolAtATime) {
    const std::vector<unsigned char> contents = makePartitionedImage();
    // 12288 bytes written at 512 end at 12800, inside the overlay's first block of 64 KiB. The
    // write thus starts and ends within a block, and the next mount has to find exactly these
    // bytes again.
    std::vector<unsigned char> written = pattern(12288, 9);
    {
        auto tool = mountQuickly({image, L"--partition", L"1", L"--overlay", overlay()});
        // "new overlay" is said only when the file is made. The second mount below must say
        // "overlay" without "new", which shows that it took the existing file and did not start
        // afresh.
        EXPECT_NE(tool->getStdout().find("new overlay " + narrow(overlay()) + " over " + narrow(image) + " partition 1\n"),
                  std::string::npos)
            << tool->getStdout();
        EXPECT_EQ(transfer(devicePathOf(*tool), true, written, 512), 0u);

        // Run while the first tool still holds the overlay. The refusal must not disturb that
        // tool, which is unmounted cleanly right after.
        const CRun second = runTool({image, L"--partition", L"1", L"--overlay", overlay(), L"--no-letter"});
        EXPECT_EQ(second.exitCode, 2);
        EXPECT_EQ(second.err, "kalvimo-mount: The overlay " + narrow(overlay()) + " is in use by another disk or program.\n");
        unmountCleanly(*tool);
    }
    // Checked after the tool has ended, so a flush at unmount that went to the image by mistake
    // would be seen too.
    EXPECT_EQ(readFileBytes(image, 0, 4 * MiB), contents);
    {
        auto tool = mountQuickly({image, L"--partition", L"1", L"--overlay", overlay()});
        EXPECT_NE(tool->getStdout().find("kalvimo-mount: overlay " + narrow(overlay()) + " over"), std::string::npos);
        EXPECT_NE(tool->getStdout().find(" partition 1 at Q:\\"), std::string::npos) << tool->getStdout();
        EXPECT_EQ(readFileBytes(devicePathOf(*tool), 512, 12288), written);
        unmountCleanly(*tool);
    }
    EXPECT_EQ(readFileBytes(image, 0, 4 * MiB), contents);
    // Over the other partition the overlay is refused.
    const CRun other = runTool({image, L"--partition", L"2", L"--overlay", overlay(), L"--no-letter"});
    EXPECT_EQ(other.exitCode, 2);
    EXPECT_NE(other.err.find("The overlay " + narrow(overlay()) + " was made over another image or partition"),
              std::string::npos)
        << other.err;
}

TEST_F(MountToolLayersTest, AnOverlayThatCannotServeTheDiskIsRefusedInPlainWords) {
    makePartitionedImage();
    const std::wstring overWhole = folder + L"whole.kvo";
    {
        // Mounting and unmounting without a write is enough to make an overlay file that is tied
        // to its base; the refusals below need no more than that.
        auto tool = mountQuickly({image, L"--whole", L"--overlay", overWhole});
        unmountCleanly(*tool);
    }
    {
        auto tool = mountQuickly({image, L"--partition", L"1", L"--overlay", overlay()});
        unmountCleanly(*tool);
    }
    // The image's first block changes (past its table) under the overlay made over all of it.
    std::vector<unsigned char> changed = pattern(512, 11);
    // Sector 40 is byte 20480 of the image. That is past the partition table, so the table still
    // reads well, and far before partition 1 at sector 2048, so the overlay of that partition is
    // not affected and is refused below for its base alone.
    ASSERT_EQ(transfer(image, true, changed, 40 * 512), 0u);
    const std::string anotherBase = " was made over another image or partition, or the image changed since, so it is not "
                                    "laid over ";
    const std::string keeps = " (a new overlay file, or --temporary, keeps this disk's writes).\n";
    const struct {
        const char* what;
        std::vector<std::wstring> arguments;
        std::string err;
    } refusals[] = {
        {"an overlay of another partition", {image, L"--partition", L"2", L"--overlay", overlay()},
         "kalvimo-mount: The overlay " + narrow(overlay()) + anotherBase + narrow(image) + " partition 2" + keeps},
        {"an overlay of the whole image, which changed since", {image, L"--whole", L"--overlay", overWhole},
         "kalvimo-mount: The overlay " + narrow(overWhole) + anotherBase + narrow(image) + keeps},
        {"an overlay of a partition, over the whole image", {image, L"--whole", L"--overlay", overlay()},
         "kalvimo-mount: The overlay " + narrow(overlay()) + anotherBase + narrow(image) + keeps},
        {"a folder", {image, L"--partition", L"1", L"--overlay", folder},
         "kalvimo-mount: " + narrow(folder) + " is a folder, not an overlay file (--overlay names a file, which is made "
         "when missing).\n"},
        {"a file in a folder that does not exist", {image, L"--partition", L"1", L"--overlay", folder + L"none\\o.kvo"},
         "kalvimo-mount: The overlay " + narrow(folder) + "none\\o.kvo cannot be made: its folder does not exist.\n"},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.what);
        std::vector<std::wstring> arguments = refusal.arguments;
        // Added to every case here, so a mount that was wrongly accepted would not take a real
        // drive letter.
        arguments.push_back(L"--no-letter");
        const CRun run = runTool(arguments);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.err, refusal.err);
        EXPECT_EQ(run.out.find("mounted"), std::string::npos) << run.out;
    }
    // A refused overlay must not leave its missing folder behind as a side effect.
    EXPECT_EQ(GetFileAttributesW((folder + L"none").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(disksPresent(), 0u);

    // With --verbose the overlay's own account of its base follows.
    const CRun verbose = runTool({image, L"--whole", L"--overlay", overWhole, L"--no-letter", L"--verbose"});
    EXPECT_EQ(verbose.exitCode, 2);
    EXPECT_NE(verbose.err.find(narrow(image) + " (a new overlay file, or --temporary, keeps this disk's writes): The "
                                               "overlay belongs to another disk"),
              std::string::npos)
        << verbose.err;
    // TearDown deletes only the file that overlay() names, so this second overlay is removed here.
    DeleteFileW(overWhole.c_str());
}

TEST_F(MountToolLayersTest, PartitionsListsEveryEntryOfTheTablesThatSfdiskAndSgdiskMade) {
    const std::wstring tables = tablesFolder();
    if (tables.empty()) GTEST_SKIP() << "KALVIMO_FORMAT_IMAGES is not set (scripts/format-images.sh makes the tables)";
    // Shared by the intact table and the one with a damaged primary header, as both must list the
    // same entries. Partition 4 ends at 131038, before the backup table in the last 33 of 131072
    // sectors; its 38879 sectors are just under 19 MiB, so the size is shown as 19.0 and not as a
    // whole number.
    const std::string gptRows =
        "NUMBER | START (SECTOR) | END (SECTOR) | SIZE | TYPE | NAME | PLAIN MOUNT\n"
        "1 | 2048 | 18431 | 8 MiB | EFI system | EFI | mounts\n"
        "2 | 18432 | 51199 | 16 MiB | Microsoft reserved | Microsoft reserved partition | skips (Microsoft reserved: "
        "holds no file system)\n"
        "3 | 51200 | 92159 | 20 MiB | Microsoft basic data | Data | mounts\n"
        "4 | 92160 | 131038 | 19.0 MiB | Linux filesystem | root | mounts\n";
    // In the logical table partitions 5 and 6 lie inside the extended partition 2, so their
    // sectors appear twice in the listing. In the overlapping table partition 1 ends at 18431 and
    // partition 2 starts at 10240, so they share 8192 sectors; the fault is shown under both.
    const struct {
        const wchar_t* file;
        std::string listing;
    } listings[] = {
        {L"mbr-logical.raw",
         "MBR partition table, 512-byte sectors, 64 MiB (131072 sectors)\n"
         "NUMBER | START (SECTOR) | END (SECTOR) | SIZE | TYPE | PLAIN MOUNT\n"
         "1 | 2048 | 22527 | 10 MiB | FAT32 LBA (0x0C) | mounts\n"
         "2 | 22528 | 131071 | 53 MiB | extended (0x05) | skips (extended: holds 5 and 6)\n"
         "5 | 24576 | 40959 | 8 MiB | Linux (0x83) | mounts\n"
         "6 | 43008 | 131071 | 43 MiB | NTFS/exFAT (0x07) | mounts\n"},
        {L"gpt.raw", "GPT partition table, 512-byte sectors, 64 MiB (131072 sectors)\n" + gptRows},
        {L"gpt-damaged-primary.raw",
         "GPT partition table, 512-byte sectors, 64 MiB (131072 sectors)\n"
         "The primary GPT header fails its CRC-32: its backup at the end of the disk is used instead.\n" +
             gptRows},
        {L"mbr-overlap.raw",
         "MBR partition table, 512-byte sectors, 32 MiB (65536 sectors)\n"
         "NUMBER | START (SECTOR) | END (SECTOR) | SIZE | TYPE | PLAIN MOUNT\n"
         "1 | 2048 | 18431 | 8 MiB | NTFS/exFAT (0x07) | refused\n"
         " | ! Partitions 1 and 2 overlap.\n"
         "2 | 10240 | 26623 | 8 MiB | Linux (0x83) | refused\n"
         " | ! Partitions 1 and 2 overlap.\n"
         "The table has faults (marked !), so a mount reads no partition of it: --whole mounts the image as one disk.\n"},
    };
    for (const auto& item : listings) {
        SCOPED_TRACE(narrow(item.file));
        const CRun listed = runTool({tables + item.file, L"--partitions"});
        // Listing succeeds even for the table with faults, since it shows them and mounts nothing;
        // the mount of the same image below is what ends with 2.
        EXPECT_EQ(listed.exitCode, 0);
        EXPECT_EQ(columnsOf(listed.out), item.listing);
        EXPECT_EQ(listed.err, "");
    }

    // A mount refuses the table with the faults, and says where the damaged one is read from.
    const CRun overlapping = runTool({tables + L"mbr-overlap.raw", L"--read-only", L"--no-letter"});
    EXPECT_EQ(overlapping.exitCode, 2);
    EXPECT_NE(overlapping.err.find("Partitions 1 and 2 overlap."), std::string::npos) << overlapping.err;
    auto tool = mountQuickly({tables + L"gpt-damaged-primary.raw", L"--partition", L"3", L"--read-only"});
    // The damaged header is told on stdout, as a notice: the backup holds the same entries, so the
    // mount goes ahead, unlike with the overlapping partitions.
    EXPECT_NE(tool->getStdout().find("kalvimo-mount: The primary GPT header fails its CRC-32: its backup at the end of "
                                     "the disk is used instead\n"),
              std::string::npos)
        << tool->getStdout();
    unmountCleanly(*tool);
}

}  // namespace

// kalvimo-mount over whole-disk images and overlays, as a real process: a partitioned image
// mounts each partition as a disk of its own, --partition, --whole and --partitions, and the
// writes kept in a temporary or persistent overlay while the image stays as it was.
#include "PartitionFixture.h"
#include "ToolTest.h"

#include <vesk/Error.h>

#include <chrono>
#include <cstring>
#include <regex>

namespace {

constexpr long long MiB = 1 << 20;

class MountToolLayersTest : public CToolTest {
protected:
    void TearDown() override {
        DeleteFileW(overlay().c_str());
        CToolTest::TearDown();
    }

    std::wstring overlay() const { return folder + L"disk.overlay"; }

    // A 4 MiB GPT disk with two partitions of 1 MiB each, "one" at 1 MiB and "two" at 2 MiB.
    std::vector<unsigned char> makePartitionedImage() {
        CDiskFixture disk(4 * MiB);
        disk.writeGpt({{CDiskFixture::basicDataType(), 2048, 4095, u"one"}, {CDiskFixture::basicDataType(), 4096, 6143, u"two"}});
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

    void unmountCleanly(CToolProcess& tool) {
        tool.sendCtrlC();
        EXPECT_EQ(tool.waitForExit(toolTimeoutMs), 0) << tool.getStderr();
        EXPECT_EQ(disksPresent(), 0u);
    }
};

std::vector<unsigned char> slice(const std::vector<unsigned char>& bytes, long long offset, long long length) {
    return std::vector<unsigned char>(bytes.begin() + offset, bytes.begin() + offset + length);
}

// With real drive letters of the prefix: one each, the first free ones.
TEST_F(MountToolLayersTest, APartitionedImageMountsEachPartitionAsADiskWithALetterOfItsOwnAndUnmountsThemTogether) {
    std::vector<unsigned char> contents = makePartitionedImage();
    auto tool = startTool({image});
    ASSERT_TRUE(tool->waitForOutput("press Ctrl-C", toolTimeoutMs)) << tool->getStdout() << tool->getStderr();
    std::vector<wchar_t> letters;
    const std::string out = tool->getStdout();
    for (int number : {1, 2}) {
        std::smatch match;
        ASSERT_TRUE(std::regex_search(out, match, std::regex("mounted " + std::regex_replace(narrow(image), std::regex("[\\\\.]"), "\\$&") +
                                                             " partition " + std::to_string(number) + " at ([D-Z]):\\\\\n")))
            << out;
        letters.push_back(static_cast<wchar_t>(match[1].str()[0]));
    }
    EXPECT_NE(letters[0], letters[1]);
    EXPECT_EQ(devicePathsOf(*tool).size(), 2u);
    EXPECT_EQ(disksPresent(), 2u);
    const std::wstring first = std::wstring(L"\\\\.\\") + letters[0] + L":", second = std::wstring(L"\\\\.\\") + letters[1] + L":";
    EXPECT_EQ(readFileBytes(first, 0, MiB), slice(contents, MiB, MiB));
    EXPECT_EQ(readFileBytes(second, 0, MiB), slice(contents, 2 * MiB, MiB));

    std::vector<unsigned char> written = pattern(8192, 5);
    EXPECT_EQ(transfer(second, true, written, 4096), 0u);
    std::copy(written.begin(), written.end(), contents.begin() + 2 * MiB + 4096);
    unmountCleanly(*tool);
    tool->waitForOutput("\x01", 0);
    const std::string all = tool->getStdout();
    for (wchar_t letter : letters) {
        EXPECT_NE(all.find(std::string("unmounting ") + static_cast<char>(letter) + ":\\\nkalvimo-mount: unmounted\n"), std::string::npos) << all;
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
    tool->terminate();
    const CRun after = runTool({L"--list"});
    EXPECT_NE(after.out.find(device), std::string::npos) << after.out;
    EXPECT_EQ(after.out.find("        serves "), std::string::npos) << after.out;
    EXPECT_EQ(after.out.find("REQUEST"), std::string::npos) << after.out;
    EXPECT_NE(after.out.find("\n        no host serves it: --remove " + std::to_string(number) + "\n"), std::string::npos)
        << after.out;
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
    const unsigned long long readsAtMount = control->getDiskState(number).readRequests;

    std::vector<unsigned char> block(4096);
    EXPECT_EQ(transfer(device, false, block, 0), 0u);
    EXPECT_EQ(transfer(device, false, block, 65536), 0u);
    std::vector<unsigned char> written = pattern(3 * 65536, 8);
    EXPECT_EQ(transfer(device, true, written, 65536), 0u);
    std::vector<unsigned char> beyond(512);
    // At the partition's end: a read that the tool answers with nothing, and the program sees fail.
    EXPECT_NE(transfer(device, false, beyond, MiB), 0u);
    const unsigned long long reads = readsAtMount + 3;
    ASSERT_EQ(control->getDiskState(number).readRequests, reads);

    // The tool refreshes its record about once a second.
    const std::string readRow = "\n        read +" + std::to_string(reads) + " +";
    CRun listed{};
    const auto start = std::chrono::steady_clock::now();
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
    for (size_t at = listed.out.find("        REQUEST"); at != std::string::npos && lines.size() < 5;) {
        const size_t end = listed.out.find('\n', at);
        lines.push_back(listed.out.substr(at, end - at));
        at = end == std::string::npos ? end : end + 1;
    }
    ASSERT_EQ(lines.size(), 5u) << listed.out;
    for (const char* heading : {"COUNT", "BYTES", "ERRORS"}) {
        const size_t column = lines[0].find(heading) + std::strlen(heading);
        for (size_t row = 1; row < lines.size(); ++row) {
            SCOPED_TRACE(lines[row]);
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
    EXPECT_NE(listed.out.find("GPT partition table, 512-byte sectors\n"), std::string::npos) << listed.out;
    EXPECT_TRUE(std::regex_search(listed.out, std::regex("\n1 +1048576 +1048576 +EBD0A0A2-B9E5-4433-87C0-68B6B72699C7 +one\n")))
        << listed.out;
    EXPECT_TRUE(std::regex_search(listed.out, std::regex("\n2 +2097152 +1048576 +EBD0A0A2-B9E5-4433-87C0-68B6B72699C7 +two\n")));
    EXPECT_EQ(disksPresent(), 0u);

    makeImage(image, pattern(MiB, 3));
    const CRun none = runTool({image, L"--partitions"});
    EXPECT_EQ(none.exitCode, 0);
    EXPECT_NE(none.out.find("holds no partition table: it mounts as one disk"), std::string::npos) << none.out;
}

TEST_F(MountToolLayersTest, LayerOptionsThatCannotBeMetEndWithTheirExitCodeAndOneSentence) {
    makePartitionedImage();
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
    SetFileAttributesW(image.c_str(), FILE_ATTRIBUTE_READONLY);
    auto tool = mountQuickly({image, L"--temporary"});
    const std::wstring overlayFile = widen(valueAfter(tool->getStdout(), "temporary overlay "));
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
    std::vector<unsigned char> written = pattern(12288, 9);
    {
        auto tool = mountQuickly({image, L"--partition", L"1", L"--overlay", overlay()});
        EXPECT_NE(tool->getStdout().find("new overlay " + narrow(overlay()) + " over " + narrow(image) + " partition 1\n"),
                  std::string::npos)
            << tool->getStdout();
        EXPECT_EQ(transfer(devicePathOf(*tool), true, written, 512), 0u);

        const CRun second = runTool({image, L"--partition", L"1", L"--overlay", overlay(), L"--no-letter"});
        EXPECT_EQ(second.exitCode, 2);
        EXPECT_NE(second.err.find("Cannot lay an overlay over " + narrow(image) + " partition 1: The overlay " +
                                  narrow(overlay()) + " is in use by another disk."),
                  std::string::npos)
            << second.err;
        unmountCleanly(*tool);
    }
    EXPECT_EQ(readFileBytes(image, 0, 4 * MiB), contents);
    {
        auto tool = mountQuickly({image, L"--partition", L"1", L"--overlay", overlay(), L"--read-only"});
        EXPECT_NE(tool->getStdout().find("kalvimo-mount: overlay " + narrow(overlay()) + " over"), std::string::npos);
        EXPECT_NE(tool->getStdout().find(" partition 1 read-only at Q:\\"), std::string::npos) << tool->getStdout();
        EXPECT_EQ(readFileBytes(devicePathOf(*tool), 512, 12288), written);
        std::vector<unsigned char> refused = pattern(512, 10);
        EXPECT_EQ(transfer(devicePathOf(*tool), true, refused, 0), static_cast<DWORD>(ERROR_WRITE_PROTECT));
        unmountCleanly(*tool);
    }
    // Over the other partition the overlay is refused.
    const CRun other = runTool({image, L"--partition", L"2", L"--overlay", overlay(), L"--no-letter"});
    EXPECT_EQ(other.exitCode, 2);
    EXPECT_NE(other.err.find("The overlay belongs to another disk"), std::string::npos) << other.err;
}

}  // namespace

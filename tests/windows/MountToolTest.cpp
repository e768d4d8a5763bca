/*
 * Drives the kalvimo-mount command line from outside, as a separate process, and judges it by its
 * exit code, its two output streams, the bytes of the image file and the disks the driver still
 * holds. The tests expect 1 for a bad command line, 2 for an unusable image, 3 for the driver, 4
 * for a failed mount or an unknown disk, 5 for a removal the driver refused and 130 for an
 * interrupt. A driver failure or query schedule is set through the control object before the tool
 * acts, since it applies to what comes next. Tests that mount wait for the tool's output, use the
 * disk, then end the tool with Ctrl+C or kill it, and most finish by counting disks.
 */
#include "ServiceStartLock.h"
#include "ToolTest.h"

#include "kalvimo.h"

#include <pwk/WindowsServiceHandle.h>

#include <vesk/Error.h>

#include <algorithm>
#include <regex>
#include <sstream>

namespace {

using MountToolTest = CToolTest;

// Wine answers every dismount with 66, a status no driver gave; the unmount and the removal
// report it and go on. Nothing else may reach stderr after one that went well.
void expectOnlyWinesDismountWarning(const std::string& err) {
    // Empty input passes, because the loop then runs no round: the warning is allowed here, not
    // demanded. Two warnings pass as well, as each line is checked by itself.
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);)
        EXPECT_NE(line.find("failed (error 66); removing the disk anyway."), std::string::npos) << line;
}

// Three paths serve the rows: one holds 4096 patterned bytes, one exists but is empty, and one is
// never created.
TEST_F(MountToolTest, BadOptionsAndValuesEndWithTheirExitCodeAndOneSentence) {
    makeImage(folder + L"other.img", pattern(4096, 1));
    makeImage(image, {});
    const std::wstring missing = folder + L"missing.img";
    const std::wstring other = folder + L"other.img";
    // Fetched rather than spelled out, since Windows words its messages in the system's language;
    // the number 2 in the expected text stays the same.
    const std::string fileNotFound = vesk::getSysErrorText(ERROR_FILE_NOT_FOUND).toUtf8();
    // A row holds the arguments, the exit code and the expected words, often just a piece of the
    // sentence. The values sit at the edges of the rules: 256 and 8192 are powers of two just
    // outside the sector sizes taken, 1000 bytes is one sector of 512 and 488 bytes over, and
    // 99999999999T is about 10 to the 23rd, far beyond the 1.8 times 10 to the 19th that 64 bits
    // hold.
    const CRefusal refusals[] = {
        {{L"--bogus"}, 1, "Unknown option --bogus."},
        {{L"-x", other}, 1, "Unknown option -x."},
        {{}, 1, "Name the image file to mount."},
        {{other, missing}, 1, "One image at a time"},
        {{other, L"--sector-size", L"1000"}, 1, "--sector-size takes 512, 1024, 2048 or 4096, not \"1000\"."},
        {{other, L"--sector-size=256"}, 1, "not \"256\""},
        {{other, L"--sector-size", L"8192"}, 1, "not \"8192\""},
        {{other, L"--sector-size"}, 1, "--sector-size needs a value."},
        {{other, L"--letter", L"7"}, 1, "--letter takes a drive letter from A to Z, not \"7\"."},
        {{other, L"--letter", L"M", L"--no-letter"}, 1, "--letter and --no-letter go one at a time."},
        {{missing, L"--create", L"12Q"}, 1, "--create takes a size"},
        {{missing, L"--create", L"0"}, 1, "--create takes a size"},
        {{missing, L"--create", L"99999999999T"}, 1, "--create takes a size"},
        {{missing, L"--create", L"1000"}, 1, "--create needs a whole number of sectors"},
        {{other, L"--force"}, 1, "--force goes with --remove only."},
        {{L"--remove", L"x1"}, 1, "--remove takes a disk number or a drive letter"},
        {{L"--list", other}, 1, "--list and --remove take no image."},
        {{L"--list", L"--read-only"}, 1, "Mount options go with an image"},
        {{other, L"--partiton", L"1"}, 1, "Unknown option --partiton; did you mean --partition?\nTry kalvimo-mount --help."},
        {{other, L"-r", L"--overlay", folder + L"disk.kvo"}, 1, "--read-only and --overlay go one at a time"},
        {{L"--list", L"--remove", L"1"}, 1, "--list and --remove go one at a time: each is an action of its own."},
        {{other, L"--nbd-timeout", L"10s"}, 1, "go with an nbd:// source."},
        {{missing}, 2, "Cannot open the image " + narrow(missing) + ": " + fileNotFound + " (Win32 error 2)."},
        {{folder}, 2, "is a folder, not an image file."},
        {{image}, 2, "holds 0 bytes, less than one sector of 512."},
        {{other, L"--create", L"4K"}, 2, "Will not create " + narrow(other) + ": it exists"},
        {{other, L"--letter", L"c:"}, 4, "Drive letter C: is in use."},
    };
    for (const CRefusal& refusal : refusals) expectRefused(refusal);
    // One row asked for --create with 4K, exactly the size this file already has, so its size
    // would not show an overwrite; the pattern does.
    EXPECT_EQ(readFileBytes(other, 0, 4096), pattern(4096, 1)) << "--create touched an existing file";
    // Four rows named this path with a bad --create size, so its absence shows that the size is
    // refused without leaving a file.
    EXPECT_EQ(GetFileAttributesW(missing.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(disksPresent(), 0u);
}

// The driver's name in the messages is the file name without its extension, so kvnone.sys is
// reported as kvnone.
TEST_F(MountToolTest, AMissingDriverFileIsADriverErrorAndADriverThatDoesNotRunListsNoDisks) {
    const std::wstring missingDriver = folder + L"kvnone.sys";
    makeImage(image, pattern(4096, 1));
    // Started directly rather than through runTool, because this run names a driver of its own.
    auto mount = std::make_unique<CToolProcess>(L"kalvimo-mount.exe", std::vector<std::wstring>{image, L"--driver", missingDriver});
    EXPECT_EQ(mount->waitForExit(toolTimeoutMs), 3);
    // The process has ended by now, and this precedes the reading of its captured text. The
    // awaited byte is in no expected message and the timeout is 0, so the result is not looked at.
    mount->waitForOutput("\x01", 0);
    EXPECT_NE(mount->getStderr().find("Cannot start the driver " + narrow(missingDriver) +
                                      ": " + vesk::getSysErrorText(ERROR_FILE_NOT_FOUND).toUtf8() + " (Win32 error 2)."),
              std::string::npos)
        << mount->getStderr();

    // A listing of a driver that does not run is empty; a removal from it fails.
    const struct {
        // The driver option is left out here and appended in the loop, the same for both runs.
        std::vector<std::wstring> arguments;
        int exitCode;
        // Both streams are compared whole, so an empty string means that nothing may be printed
        // there. The same fact is an answer on stdout with code 0 for a listing, and an error on
        // stderr with code 3 for a removal.
        const char* out;
        const char* err;
    } runs[] = {{{L"--list"}, 0, "kalvimo-mount: the driver kvnone does not run, so it has no disks\n", ""},
                {{L"--remove", L"0"}, 3, "", "kalvimo-mount: The driver kvnone does not run, so it has no disks.\n"}};
    for (const auto& run : runs) {
        std::vector<std::wstring> withDriver = run.arguments;
        withDriver.insert(withDriver.end(), {L"--driver", missingDriver});
        CToolProcess tool(L"kalvimo-mount.exe", withDriver);
        EXPECT_EQ(tool.waitForExit(toolTimeoutMs), run.exitCode);
        tool.waitForOutput("\x01", 0);
        EXPECT_EQ(tool.getStdout(), run.out);
        EXPECT_EQ(tool.getStderr(), run.err);
    }
}

TEST_F(MountToolTest, ADiskTheDriverRefusesIsAMountErrorThatLeavesNothingMounted) {
    makeImage(image, pattern(4096, 1));
    // Set before the tool starts, as it is the next creation that fails. The driver's status
    // reaches the user as a Win32 error: access denied becomes 5.
    control->failNextCreate(STATUS_ACCESS_DENIED_VALUE);
    const CRun run = runTool({image, L"--no-letter"});
    EXPECT_EQ(run.exitCode, 4);
    EXPECT_NE(run.err.find("kalvimo-mount: Cannot mount " + narrow(image) + ": " +
                           vesk::getSysErrorText(ERROR_ACCESS_DENIED).toUtf8() + " (Win32 error 5)."),
              std::string::npos)
        << run.err;
    // Counting line ends catches extra lines, which the search above would let through.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << "one sentence, no library log lines";
    EXPECT_EQ(disksPresent(), 0u);
}

// The mount is made to fail at two depths: first the driver cannot start, which ends with 3, then
// a running driver refuses the disk, which ends with 4.
TEST_F(MountToolTest, AnImageCreatedForAMountThatFailsIsNotLeftBehind) {
    CToolProcess driverMissing(L"kalvimo-mount.exe", {image, L"--create", L"1M", L"--driver", folder + L"kvnone.sys"});
    EXPECT_EQ(driverMissing.waitForExit(toolTimeoutMs), 3);
    // This also clears the way for the next run: --create refuses a path that exists, so a
    // leftover file would end that run with 2 instead of 4.
    EXPECT_EQ(GetFileAttributesW(image.c_str()), INVALID_FILE_ATTRIBUTES);

    control->failNextCreate(STATUS_ACCESS_DENIED_VALUE);
    EXPECT_EQ(runTool({image, L"--create", L"1M", L"--no-letter"}).exitCode, 4);
    EXPECT_EQ(GetFileAttributesW(image.c_str()), INVALID_FILE_ATTRIBUTES);

    // The same command then simply works.
    auto tool = mountQuickly({image, L"--create", L"1M"});
    tool->sendCtrlC();
    EXPECT_EQ(tool->waitForExit(toolTimeoutMs), 0) << tool->getStderr();
}

TEST_F(MountToolTest, HelpNamesEveryOptionAndExitCodeAndVersionTellsTheDriversState) {
    const CRun help = runTool({L"--help"});
    EXPECT_EQ(help.exitCode, 0);
    // Pieces of the text are searched for one by one, so their order and the wording between them
    // may change without failing the test.
    for (const char* part : {"-r, --read-only", "--letter X", "--no-letter", "--sector-size N", "--create SIZE",
                             "--driver PATH.sys", "--quiet", "--list", "--remove N|X:", "--force", "--version",
                             "Exit codes:", "  130  interrupted", "Times (MS) take a unit: 10s, 500ms",
                             "a plain number is milliseconds", "KB, MB, GB, TB (1000s)", "One action at a time"})
        EXPECT_NE(help.out.find(part), std::string::npos) << part;
    // The two spaces before and four after tie the digit to its row in the table of exit codes; a
    // bare 1 or 5 would also be found in texts such as 130 or 500ms.
    for (int code : {0, 1, 2, 3, 4, 5}) EXPECT_NE(help.out.find("  " + std::to_string(code) + "    "), std::string::npos);

    // Three things are reported: the tool's own version, that of the loaded library and the state
    // of the driver.
    const CRun version = runTool({L"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_TRUE(std::regex_search(version.out, std::regex("^kalvimo-mount [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << version.out;
    // The macro comes from the header this test was built with, while the tool reads its number
    // from the DLL, so the check holds when both are of the same version.
    EXPECT_NE(version.out.find("\nkalvimo.dll " KALVIMO_VERSION_STRING "\n"), std::string::npos) << version.out;
    // What the numbers mean, and which library the tool expects.
    for (const char* part : {"kalvimo-mount ", "\n  this tool's version, MAJOR.MINOR.PATCH: MAJOR grows when",
                             "\n  the library's version, read from the DLL this run loaded (this tool was built with\n"
                             "  " KALVIMO_VERSION_STRING "),",
                             "a host built with one version's header needs a DLL of that version\n  or a later one\n"})
        EXPECT_NE(version.out.find(part), std::string::npos) << part << "\n" << version.out;
    EXPECT_NE(version.out.find("driver " + narrow(serviceId()) + " (" + narrow(service->getDriverPath()) +
                               "): installed, running"),
              std::string::npos)
        << version.out;
}

TEST_F(MountToolTest, MountsAWritableImageUntilCtrlCAndUnmountsCleanly) {
    // The image does not exist yet; 1M makes it 1024 times 1024, or 1048576 bytes, the number
    // looked for in the output below.
    auto tool = mountQuickly({image, L"--create", L"1M"});
    const std::wstring device = devicePathOf(*tool);
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
    // It asserts rather than expects, because the transfers below need a usable path.
    ASSERT_EQ(device.rfind(L"\\\\.\\" + serviceId() + L"_", 0), 0u) << tool->getStdout();
    EXPECT_NE(tool->getStdout().find("created " + narrow(image) + ", 1048576 bytes"), std::string::npos);
    EXPECT_NE(tool->getStdout().find("driver " + narrow(serviceId()) + " running"), std::string::npos);
    EXPECT_NE(tool->getStdout().find("mounted " + narrow(image) + " at Q:\\\n"), std::string::npos) << tool->getStdout();

    std::vector<unsigned char> written = pattern(8192, 7);
    // The result is a Win32 error code, with 0 for success. The 8192 bytes go to offset 65536 of
    // the disk and are later looked for at the same offset of the file, as the image is stored
    // without a header or shift.
    EXPECT_EQ(transfer(device, true, written, 65536), 0u);
    std::vector<unsigned char> back(8192);
    EXPECT_EQ(transfer(device, false, back, 65536), 0u);
    EXPECT_EQ(back, written);
    // Read from the file while the disk is still mounted, so the data must have reached it without
    // waiting for the unmount.
    EXPECT_EQ(readFileBytes(image, 65536, 8192), written) << "the image file holds what the disk took";

    // The mounted image is the disk's alone to write: a second mount of it is refused, and so is
    // an overlay over it.
    const CRun second = runTool({image, L"--no-letter"});
    // The code is that of an image error, not of a mount error: the tool gives up on the file,
    // though the driver is running.
    EXPECT_EQ(second.exitCode, 2);
    EXPECT_EQ(second.err, "kalvimo-mount: The image " + narrow(image) + " is in use by another disk or program.\n");
    const CRun overlaid = runTool({image, L"--temporary", L"--no-letter"});
    EXPECT_EQ(overlaid.exitCode, 2);
    EXPECT_EQ(overlaid.err, "kalvimo-mount: The image " + narrow(image) +
                                " is in use by another disk or program that may write it, and nothing may write an "
                                "image under an overlay.\n");

    // Comes after both refused mounts, which need the first tool alive and holding the image.
    tool->sendCtrlC();
    EXPECT_EQ(tool->waitForExit(toolTimeoutMs), 0) << tool->getStderr();
    tool->waitForOutput("\x01", 0);
    // Both lines are matched as one string, so they must follow each other with nothing between
    // them.
    EXPECT_NE(tool->getStdout().find("unmounting Q:\\\nkalvimo-mount: unmounted\n"), std::string::npos)
        << tool->getStdout();
    expectOnlyWinesDismountWarning(tool->getStderr());
    EXPECT_EQ(disksPresent(), 0u);
}

// Code 5 is returned although the disk is gone in the end, so a caller can tell a forced unmount
// from an orderly one.
TEST_F(MountToolTest, AnUnmountTheDriverRefusesIsSaidInOneSentenceThenForcedAndExits5) {
    auto tool = mountQuickly({image, L"--create", L"1M"});
    // Taken while the tool's disk is the last one created; the events are looked up by this number
    // after the disk has gone.
    const unsigned int number = control->getCounters().lastCreatedNumber;
    // Just the next removal fails, so the orderly attempt is refused and the forced one that
    // follows gets through. The refused one leaves no remove event, which is why the list below
    // ends with a single one.
    control->failNextRemove(STATUS_DEVICE_BUSY_VALUE);
    tool->sendCtrlC();
    EXPECT_EQ(tool->waitForExit(toolTimeoutMs), 5) << tool->getStderr();
    tool->waitForOutput("\x01", 0);
    // The busy status of the driver arrives as Win32 error 170, and the text is asked of the
    // system for the same code.
    EXPECT_NE(tool->getStderr().find("kalvimo-mount: The driver refused to remove the disk, so it is unmounted by force: " +
                                     vesk::getSysErrorText(ERROR_BUSY).toUtf8() + " (Win32 error 170).\n"),
              std::string::npos)
        << tool->getStderr();
    EXPECT_NE(tool->getStdout().find("unmounting Q:\\\nkalvimo-mount: unmounted by force\n"), std::string::npos)
        << tool->getStdout();
    // The refused attempt took the volume off line, and so did the forced one before its removal.
    EXPECT_EQ(control->getVolumeEventKinds(number),
              (std::vector<unsigned int>{KVTD_VOLUME_EVENT_FLUSH, KVTD_VOLUME_EVENT_DISMOUNT, KVTD_VOLUME_EVENT_FLUSH,
                                         KVTD_VOLUME_EVENT_DISMOUNT, KVTD_VOLUME_EVENT_REMOVE}));
    EXPECT_EQ(disksPresent(), 0u);
}

TEST_F(MountToolTest, MountsAReadOnlyImageThatTheDiskCannotChange) {
    const std::vector<unsigned char> contents = pattern(imageSize, 3);
    makeImage(image, contents);
    auto tool = mountQuickly({image, L"--read-only"});
    EXPECT_NE(tool->getStdout().find("mounted " + narrow(image) + " read-only at Q:\\"), std::string::npos)
        << tool->getStdout();

    // Reads bytes 131072 up to 196608, away from the start of the image, so a disk that ignored
    // the offset would return the wrong part of the pattern.
    std::vector<unsigned char> back(65536);
    EXPECT_EQ(transfer(devicePathOf(*tool), false, back, 131072), 0u);
    EXPECT_EQ(back, std::vector<unsigned char>(contents.begin() + 131072, contents.begin() + 131072 + 65536));
    std::vector<unsigned char> write = pattern(4096, 9);
    // The refusal must reach the writer as an error; a write that was silently dropped would
    // return 0 and fail here.
    EXPECT_EQ(transfer(devicePathOf(*tool), true, write, 0), static_cast<DWORD>(ERROR_WRITE_PROTECT));

    tool->sendCtrlC();
    EXPECT_EQ(tool->waitForExit(toolTimeoutMs), 0);
    // Compared over the full size and after the tool has ended, so a change made during the
    // unmount would show too.
    EXPECT_EQ(readFileBytes(image, 0, imageSize), contents);
}

TEST_F(MountToolTest, CtrlCWhileTheDriverIsStillReportingTheVolumeNameUndoesTheMountAndExits130) {
    // The user's image stays as it was; one that the tool created goes again, so that the same
    // command can simply be run again.
    const struct {
        const char* name;
        // Decides whether the file must exist before the run: --create needs the path free, the
        // other case needs an image already there.
        bool create;
    } images[] = {{"an image of the user's", false}, {"an image the tool creates", true}};
    for (const auto& given : images) {
        SCOPED_TRACE(given.name);
        std::vector<std::wstring> arguments = {image, L"--no-letter"};
        if (given.create) arguments.insert(arguments.end(), {L"--create", L"1M"});
        else makeImage(image, pattern(imageSize, 2));
        // The volume name, all that a mount without a letter waits for, comes with the third
        // query, two seconds into the mount.
        control->setQuerySchedule(3, 0, 3, 0, false, fakeLetter);
        auto tool = startTool(arguments);
        // Waits for the line about the driver, so that Ctrl+C falls into the mount itself and not
        // into the start of the process.
        ASSERT_TRUE(tool->waitForOutput("driver " + narrow(serviceId()) + " running", toolTimeoutMs));
        // 300 ms more lands well inside the two seconds before the volume name is reported. A
        // pause longer than that would let the mount finish, and the tool would then end as after
        // a normal unmount.
        Sleep(300);
        tool->sendCtrlC();
        EXPECT_EQ(tool->waitForExit(toolTimeoutMs), 130);
        tool->waitForOutput("\x01", 0);
        EXPECT_NE(tool->getStderr().find("kalvimo-mount: Interrupted before the disk was mounted."), std::string::npos)
            << tool->getStderr();
        // The trailing space keeps this to the announcement of a mounted disk, which has the image
        // path after the word.
        EXPECT_EQ(tool->getStdout().find("mounted "), std::string::npos) << tool->getStdout();
        // Nothing said of an unmount of a disk that was never announced.
        EXPECT_EQ(tool->getStdout().find("unmount"), std::string::npos) << tool->getStdout();
        EXPECT_EQ(disksPresent(), 0u);
        if (given.create) {
            EXPECT_EQ(GetFileAttributesW(image.c_str()), INVALID_FILE_ATTRIBUTES);
            // Proves that the interrupted run left nothing in the way: an image left behind would
            // make --create refuse.
            auto again = mountQuickly({image, L"--create", L"1M"});
            again->sendCtrlC();
            EXPECT_EQ(again->waitForExit(toolTimeoutMs), 0) << again->getStderr();
        } else {
            EXPECT_EQ(readFileBytes(image, 0, imageSize), pattern(imageSize, 2));
        }
        // Needed between the rounds: the first leaves the user's image in place, and the second
        // would be refused with --create if the path were still taken.
        DeleteFileW(image.c_str());
    }
}

TEST_F(MountToolTest, ListsAndRemovesTheDiskOfAKilledTool) {
    makeImage(image, pattern(imageSize, 4));
    auto tool = mountQuickly({image});
    // Path and number are noted while the tool is still running, since both are needed after it
    // has been killed.
    const std::wstring device = devicePathOf(*tool);
    const unsigned int number = control->getCounters().lastCreatedNumber;
    // Unlike Ctrl+C, this gives the tool no chance to remove its disk.
    tool->terminate();

    // The driver keeps the disk of a host that died; its I/O fails once the pipe is found gone.
    std::vector<unsigned char> back(4096);
    // This read comes before the listing below, which is expected to say that no host serves the
    // disk.
    EXPECT_EQ(transfer(device, false, back, 0), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    EXPECT_EQ(disksPresent(), 1u);

    const CRun list = runTool({L"--list"});
    EXPECT_EQ(list.exitCode, 0) << list.err;
    wchar_t volume[64];
    // The first group of the volume name is the disk number in eight hex digits, so disk 10 gives
    // 0000000a. The name has 49 characters and a terminator, which fits the 64 of the buffer.
    swprintf(volume, 64, L"\\\\?\\Volume{%08x-0000-0000-0000-6b616c76696d}\\", number);
    EXPECT_TRUE(std::regex_search(list.out, std::regex("^NUMBER +DEVICE PATH +LETTER +VOLUME NAME\n")));
    // Paths must be escaped before they go into a pattern. In the device path each backslash is
    // doubled; in the volume name a backslash is put before each backslash, question mark and
    // brace, so a start of \\?\Volume{ becomes \\\\\?\\Volume\{. The columns are joined by one or
    // more spaces, so their widths are free to change.
    EXPECT_TRUE(std::regex_search(list.out, std::regex("\n" + std::to_string(number) + " +" +
                                                       std::regex_replace(narrow(device), std::regex("\\\\"), "\\\\") +
                                                       " +Q: +" +
                                                       std::regex_replace(narrow(volume), std::regex("[\\\\?{}]"), "\\$&") +
                                                       "\n")))
        << list.out;
    EXPECT_NE(list.out.find("\n        no host serves it: --remove " + std::to_string(number) + "\n"), std::string::npos)
        << list.out;

    // The disk is the last one created, so the next number belongs to none. An unknown disk on a
    // running driver ends with 4, whereas a driver that does not run ends with 3.
    const CRun none = runTool({L"--remove", std::to_wstring(number + 1)});
    EXPECT_EQ(none.exitCode, 4);
    EXPECT_NE(none.err.find("The driver " + narrow(serviceId()) + " has no disk " + std::to_string(number + 1) + "."),
              std::string::npos)
        << none.err;

    const CRun removed = runTool({L"--remove", std::to_wstring(number)});
    EXPECT_EQ(removed.exitCode, 0) << removed.err;
    EXPECT_NE(removed.out.find("removed disk " + std::to_string(number)), std::string::npos) << removed.out;
    expectOnlyWinesDismountWarning(removed.err);
    // A removal without --force flushes and dismounts the volume before the disk goes, in this
    // order, even though no host serves it any more.
    EXPECT_EQ(control->getVolumeEventKinds(number),
              (std::vector<unsigned int>{KVTD_VOLUME_EVENT_FLUSH, KVTD_VOLUME_EVENT_DISMOUNT, KVTD_VOLUME_EVENT_REMOVE}));
    EXPECT_EQ(disksPresent(), 0u);

    // An empty list from a running driver is a success too, with a sentence of its own.
    const CRun empty = runTool({L"--list"});
    EXPECT_EQ(empty.exitCode, 0);
    EXPECT_NE(empty.out.find("the driver " + narrow(serviceId()) + " has no disks"), std::string::npos) << empty.out;
}

TEST_F(MountToolTest, RemovesADiskByItsLetterAndSaysWhenTheDriverRefuses) {
    makeImage(image, pattern(imageSize, 6));
    auto tool = mountQuickly({image});
    const unsigned int number = control->getCounters().lastCreatedNumber;
    // The tool is killed so that its disk stays behind for --remove to deal with.
    tool->terminate();

    control->failNextRemove(STATUS_DEVICE_BUSY_VALUE);
    // The letter is given in lower case here and in upper case below; both must find the same
    // disk.
    const CRun refused = runTool({L"--remove", L"q:"});
    EXPECT_EQ(refused.exitCode, 5);
    EXPECT_NE(refused.err.find("Cannot remove disk "), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("(Win32 error 170)."), std::string::npos) << refused.err;
    // A refused --remove leaves the disk in place and does not turn to force by itself, unlike the
    // unmount after Ctrl+C; the user has to ask with --force.
    EXPECT_EQ(disksPresent(), 1u);

    const CRun removed = runTool({L"--remove", L"Q:", L"--force"});
    EXPECT_EQ(removed.exitCode, 0) << removed.err;
    EXPECT_NE(removed.out.find(") by force\n"), std::string::npos) << removed.out;
    // The refused removal took the volume off line first; the forced one went straight to it.
    EXPECT_EQ(control->getVolumeEventKinds(number),
              (std::vector<unsigned int>{KVTD_VOLUME_EVENT_FLUSH, KVTD_VOLUME_EVENT_DISMOUNT, KVTD_VOLUME_EVENT_REMOVE}));
    EXPECT_EQ(disksPresent(), 0u);
}

}  // namespace

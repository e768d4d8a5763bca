// kalvimo-mount's interrupts and outcomes, as a real process: a Ctrl-C at each stage before the
// disks serve, a second one that ends the unmount's wait, disks that another program removes,
// an NBD server that is silent, is not one, refuses the name or goes away, and what --quiet and
// --verbose leave on the screen.
#include "PartitionFixture.h"
#include "SocketNbdServer.h"
#include "ToolTest.h"

#include "nbd/NbdProtocol.h"

#include <algorithm>
#include <atomic>
#include <regex>

namespace {

constexpr long long MiB = 1 << 20;
// The tests compare it with the whole of stderr, prefix and newline included, so a line printed
// twice or an extra warning beside it fails them too.
constexpr const char* interruptedLine = "kalvimo-mount: Interrupted before the disk was mounted.\n";

using MountToolInterruptTest = CToolTest;

// The URI ends in a slash, so it names the empty export; a test that wants a named export appends
// the name to it.
std::wstring uriOf(const CSocketNbdServer& server) {
    return L"nbd://127.0.0.1:" + std::to_wstring(server.getPort()) + L"/";
}

// Counts places that do not overlap, since each search starts behind the part last found: "aa" is
// counted twice in "aaaa". The part must not be empty, or the search would find the same place
// again without end.
size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// The driver's number of a disk, from its device path ("\\.\ID_0000000a").
long long numberOf(const std::wstring& devicePath) { return std::stoll(devicePath.substr(devicePath.size() - 8), nullptr, 16); }

// A 4 MiB GPT disk with two partitions of 1 MiB each.
std::vector<unsigned char> partitionedImage() {
    CDiskFixture disk(4 * MiB);
    // First and last sectors are both inclusive: 2048 to 4095 is 2048 sectors of 512 bytes, so
    // "one" lies at 1 MiB and "two", from sector 4096, at 2 MiB. The last MiB of the disk stays
    // free of partitions, which leaves room for the backup table at its end.
    disk.writeGpt({{CDiskFixture::basicDataType(), 2048, 4095, u"one"}, {CDiskFixture::basicDataType(), 4096, 6143, u"two"}});
    return disk.bytes;
}

TEST_F(MountToolInterruptTest, ACtrlCInTheFirstMillisecondsEndsTheRunWith130AndOneLineAndLeavesNoCreatedImage) {
    // Ctrl-C again and again from the moment the tool has created its image, some 20 ms into its
    // run, until it has ended: the first ends the run, the later ones, some while it ends, change
    // nothing of its outcome. The image goes again, so that the same command can simply be run
    // again. (Not from the very start: under Wine, events that keep coming while a process
    // loads its DLLs can leave it hung on the loader's lock before any code of its own runs.)
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        control->setQuerySchedule(1, 0, 1, 0, false, fakeLetter);
        auto tool = startTool({image, L"--no-letter", L"--create", L"1M"});
        // A result of -1 from waitForExit means that the tool still runs. The loop ends when the
        // image appears, when the tool ends early, or after 20000 sleeps. It relies on the image
        // being absent at the start of each run, which the check at the end of the run before
        // covers.
        for (int i = 0; i < 20000 && GetFileAttributesW(image.c_str()) == INVALID_FILE_ATTRIBUTES && tool->waitForExit(0) == -1;
             ++i)
            Sleep(1);
        int code = -1;
        // Each turn sends one Ctrl-C and gives the tool 5 ms to end, so the loop is bounded at
        // about 10 s. A tool that hangs leaves the code at -1, and the comparison with 130 then
        // fails instead of the test waiting on.
        for (int sent = 0; code == -1 && sent < 2000; ++sent) {
            tool->sendCtrlC();
            code = tool->waitForExit(5);
        }
        EXPECT_EQ(code, 130);
        // The result is dropped, as the expected messages hold no such byte; the call stands
        // between the tool's end and the checks of its complete output.
        tool->waitForOutput("\x01", 0);
        EXPECT_EQ(tool->getStderr(), interruptedLine);
        EXPECT_EQ(tool->getStdout().find("mounted"), std::string::npos) << tool->getStdout();
        // Besides proving the clean-up, this is what the next run needs: its wait for the file
        // would end at once if the image were still there.
        EXPECT_EQ(GetFileAttributesW(image.c_str()), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(disksPresent(), 0u);
    }
}

TEST_F(MountToolInterruptTest, ACtrlCWhileTheToolWaitsOnAnNbdServerEndsTheWaitWith130AndOneLine) {
    CFakeNbdServer::CScript silent;
    silent.neverGreet = true;
    CSocketNbdServer silentServer(4 * MiB, silent);
    // Every reply at a byte every 50 ms: the first sector alone would take half a minute.
    CFakeNbdServer::CScript slow;
    slow.trickleMs = 50;
    // The stages with this server begin at its first request, so the negotiation before it has to
    // get through at full speed; slowing that as well would test another wait.
    slow.trickleRepliesOnly = true;
    CSocketNbdServer slowServer(4 * MiB, slow);
    const struct {
        const char* stage;
        std::vector<std::wstring> arguments;
        // A reference, so the servers have to be declared before this table and outlive it.
        const CSocketNbdServer& server;
        size_t requests;  // the stage begins once the server has this many requests
        const char* message;
    } stages[] = {
        {"the handshake of a server that never greets", {uriOf(silentServer)}, silentServer, 0, interruptedLine},
        {"the first reads of a slow server", {uriOf(slowServer)}, slowServer, 1, interruptedLine},
        {"--partitions of a slow server", {uriOf(slowServer), L"--partitions"}, slowServer, 1,
         "kalvimo-mount: Interrupted before the partitions were listed.\n"},
    };
    for (const auto& stage : stages) {
        SCOPED_TRACE(stage.stage);
        std::vector<std::wstring> arguments = stage.arguments;
        // The time-out of a minute goes to every stage, so that an exit within the 10 s allowed
        // below comes from the Ctrl-C and not from the tool giving up by itself.
        arguments.insert(arguments.end(), {L"--nbd-timeout", L"60000"});
        // Both counts are taken before the tool starts because two stages share the slow server:
        // the later one finds the connections and requests of the earlier one already counted, and
        // has to wait for new ones.
        const int connections = stage.server.getConnections();
        const size_t requests = stage.server.getRequests().size();
        auto tool = startTool(arguments);
        // Waits up to 500 times 20 ms, some 10 s. For the silent server the connection alone
        // decides, as its stage asks for 0 further requests.
        for (int i = 0; i < 500 && (stage.server.getConnections() == connections ||
                                    stage.server.getRequests().size() < requests + stage.requests);
             ++i)
            Sleep(20);
        // The server counts a connection or request before the tool has necessarily settled into
        // its wait for the answer. The pause lets it get there, and the check after it makes sure
        // that it has not ended for another reason, which would make the Ctrl-C meaningless.
        Sleep(300);
        ASSERT_EQ(tool->waitForExit(0), -1) << tool->getStdout() << tool->getStderr();
        tool->sendCtrlC();
        // Far within the time-out of a minute that the wait would otherwise last.
        EXPECT_EQ(tool->waitForExit(10000), 130);
        tool->waitForOutput("\x01", 0);
        EXPECT_EQ(tool->getStderr(), stage.message);
        EXPECT_EQ(tool->getStdout().find("mounted"), std::string::npos) << tool->getStdout();
    }
    EXPECT_EQ(disksPresent(), 0u);
}

TEST_F(MountToolInterruptTest, ASecondCtrlCEndsTheUnmountsWaitForAServerThatDoesNotTakeTheLastFlush) {
    // Shared between the test and the server's request handler, hence atomic. It is declared
    // before the server, so that it outlives the handler that holds a reference to it.
    std::atomic<bool> holdFlushes{true};
    CFakeNbdServer::CScript script;
    // Only flushes are held, in steps of 10 ms until the flag clears; reads and writes are
    // answered at once, so the mount and the test's write succeed and the trouble starts with the
    // unmount.
    script.onRequest = [&holdFlushes](const CFakeNbdServer::CRequest& request, int) {
        while (request.command == klv::nbd::cmdFlush && holdFlushes) Sleep(10);
        return 0;
    };
    CSocketNbdServer server(4 * MiB, script);
    // The intervals are far longer than the test: neither a request's time-out after 60 s nor a
    // timed flush after 10 minutes can get in before the unmount's own flush.
    auto tool = mountQuickly({uriOf(server), L"--nbd-timeout", L"60000", L"--flush-interval", L"600000"});
    std::vector<unsigned char> data = pattern(65536, 5);
    EXPECT_EQ(transfer(devicePathOf(*tool), true, data, 0), 0u);

    tool->sendCtrlC();
    // The second Ctrl-C may be sent only after this line is out. Sent earlier, it could arrive
    // before the unmount waits, and the test would not show that it ends that wait.
    EXPECT_TRUE(tool->waitForOutput("the unmount waits for the NBD export \"\" on 127.0.0.1:" +
                                        std::to_string(server.getPort()) +
                                        " to take the last writes (at most 10 s): press Ctrl-C again to stop waiting\n",
                                    5000))
        << tool->getStdout();
    tool->sendCtrlC();
    // The unmount's own bound would end the wait some 10 s after the first Ctrl-C.
    const int code = tool->waitForExit(5000);
    // Released before the checks, because the handler stays in its loop for as long as the flag is
    // set and nothing else clears it.
    holdFlushes = false;
    // The code differs from the 0 of a clean unmount although the disk does go: the output has
    // both the "unmounted" line and the error about the last flush.
    EXPECT_EQ(code, 8) << tool->getStdout() << tool->getStderr();
    tool->waitForOutput("\x01", 0);
    const std::string out = tool->getStdout();
    EXPECT_NE(out.find("no longer waiting for the NBD export \"\" on 127.0.0.1:" + std::to_string(server.getPort()) +
                       ": the last writes may not have reached it\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("kalvimo-mount: unmounted\n"), std::string::npos) << out;
    EXPECT_NE(tool->getStderr().find("is unmounted, but its last flush failed, so its last writes may not be durable"),
              std::string::npos)
        << tool->getStderr();
    EXPECT_EQ(disksPresent(), 0u);
}

TEST_F(MountToolInterruptTest, DisksRemovedByAnotherProgramAreNoticedAndTheToolExitsWithTheLast) {
    makeImage(image, partitionedImage());
    auto tool = mountQuickly({image});
    const std::string out = tool->getStdout();
    EXPECT_EQ(countOf(out, "kalvimo-mount: driver "), 1u) << "one driver line for two disks: " << out;
    std::vector<std::wstring> devices;
    const std::regex line("device path ([^\n]+)");
    // The iterator keeps positions within the searched string, so the output is held in a variable
    // that outlives the loop. A default-made iterator marks the end.
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) devices.push_back(widen((*it)[1].str()));
    ASSERT_EQ(devices.size(), 2u) << out;

    // The device path carries the number as 8 hexadecimal digits and --remove gets it in decimal:
    // a path that ends in 0000000a gives 10.
    const CRun first = runTool({L"--remove", std::to_wstring(numberOf(devices[0]))});
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_TRUE(tool->waitForOutput("was removed by another program\n", 10000)) << tool->getStdout();
    // The other disk is still served.
    EXPECT_EQ(tool->waitForExit(1500), -1);
    std::vector<unsigned char> back(4096);
    EXPECT_EQ(transfer(devices[1], false, back, 0), 0u);

    const CRun second = runTool({L"--remove", std::to_wstring(numberOf(devices[1]))});
    EXPECT_EQ(second.exitCode, 0) << second.err;
    // No Ctrl-C is sent in this test: the tool ends by itself once its last disk is gone, and with
    // 0, as a removal from outside is no failure of its own.
    EXPECT_EQ(tool->waitForExit(10000), 0) << tool->getStdout() << tool->getStderr();
    tool->waitForOutput("\x01", 0);
    EXPECT_EQ(countOf(tool->getStdout(), "was removed by another program\n"), 2u) << tool->getStdout();
    EXPECT_EQ(tool->getStdout().find("unmounting"), std::string::npos) << tool->getStdout();
    EXPECT_EQ(tool->getStderr(), "");
    EXPECT_EQ(disksPresent(), 0u);
}

TEST_F(MountToolInterruptTest, QuietPrintsOnlyTheMountPointAndWinesDismountWarningIsForVerbose) {
    makeImage(image, pattern(imageSize, 2));
    const struct {
        const char* what;
        std::vector<std::wstring> options;
        bool onlyMountPoint;
        bool dismountWarning;
    } cases[] = {
        {"plain", {}, false, false},
        {"--quiet", {L"--quiet"}, true, false},
        {"--verbose", {L"--verbose"}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        control->setQuerySchedule(1, 0, 1, 0, false, fakeLetter);
        std::vector<std::wstring> arguments = {image, L"--no-letter"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        auto tool = startTool(arguments);
        // The mount point is the one text that all three cases print, as --quiet leaves out the
        // other lines, so it serves as the sign that the disk is mounted.
        ASSERT_TRUE(tool->waitForOutput("Q:\\", toolTimeoutMs)) << tool->getStdout() << tool->getStderr();
        Sleep(200);
        tool->sendCtrlC();
        EXPECT_EQ(tool->waitForExit(toolTimeoutMs), 0) << tool->getStderr();
        tool->waitForOutput("\x01", 0);
        if (c.onlyMountPoint) {
            EXPECT_EQ(tool->getStdout(), "Q:\\\n");
        } else {
            EXPECT_NE(tool->getStdout().find("kalvimo-mount: unmounted\n"), std::string::npos) << tool->getStdout();
        }
        // Compares two truth values, so it checks both ways: the warning must be there with
        // --verbose and must be missing in the other two cases.
        EXPECT_EQ(tool->getStderr().find("failed (error 66); removing the disk anyway.") != std::string::npos,
                  c.dismountWarning)
            << tool->getStderr();
        if (!c.dismountWarning) {
            EXPECT_EQ(tool->getStderr(), "");
        }
    }
}

TEST_F(MountToolInterruptTest, ASilentServerAPeerThatIsNotNbdAndARefusedNameAreEachToldInTheirOwnWords) {
    CFakeNbdServer::CScript silent;
    silent.neverGreet = true;
    CSocketNbdServer silentServer(MiB, silent);
    CFakeNbdServer::CScript ssh;
    ssh.greetingInstead = "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n";
    CSocketNbdServer sshServer(MiB, ssh);
    CFakeNbdServer::CScript named;
    // The refusal and the export list work together: the tool is told that the name is unknown and
    // can then ask what the server does serve, which its message quotes.
    named.refusal = klv::nbd::repErrUnknown;
    named.listsExports = true;
    named.exportNames = {"disk", "backup"};
    CSocketNbdServer namedServer(MiB, named);
    // The ports are known only once the servers run, so the expected messages are put together
    // from them.
    const auto server = [](const CSocketNbdServer& s) { return "127.0.0.1:" + std::to_string(s.getPort()); };
    const CRefusal refusals[] = {
        {{uriOf(silentServer), L"--nbd-timeout", L"1000"}, 6,
         "kalvimo-mount: The NBD server " + server(silentServer) +
             " does not answer: connected, but no NBD greeting within 1 s (--nbd-timeout).\n"},
        {{uriOf(sshServer)}, 6,
         "kalvimo-mount: The server " + server(sshServer) +
             " is not an NBD server: it sent \"SSH-2.0-OpenSSH_9.2p1 Debian-2\\r\\n\" (a greeting without NBDMAGIC).\n"},
        {{uriOf(namedServer) + L"dsik"}, 7,
         "kalvimo-mount: The NBD server " + server(namedServer) +
             " refused the export \"dsik\": it has no export of that name; it serves \"disk\", \"backup\".\n"},
    };
    for (const CRefusal& refusal : refusals) {
        // The exit codes tell the kinds of failure apart: 6 when no NBD server answers properly, 7
        // when one does but refuses the export.
        const CRun run = runTool(refusal.arguments);
        EXPECT_EQ(run.exitCode, refusal.exitCode) << refusal.message;
        EXPECT_EQ(run.err, refusal.message) << "one line, nothing else";
        EXPECT_EQ(run.out.find("mounted"), std::string::npos) << run.out;
    }
}

TEST_F(MountToolInterruptTest, TheServersLossGiveUpAndReturnAreToldWithoutVerbose) {
    std::atomic<bool> away{false};
    CFakeNbdServer::CScript script;
    // Both hooks are needed for an outage: one turns new connections away, the other answers
    // requests on the open connection with -1. With one alone, the tool could carry on over the
    // old connection or simply reconnect.
    script.refuseConnections = [&away] { return away.load(); };
    script.onRequest = [&away](const CFakeNbdServer::CRequest&, int) { return away.load() ? -1 : 0; };
    CSocketNbdServer server(4 * MiB, script);
    auto tool = mountQuickly({uriOf(server), L"--nbd-give-up", L"500", L"--nbd-timeout", L"2000"});
    const std::wstring device = devicePathOf(*tool);
    std::vector<unsigned char> back(4096);
    away = true;
    EXPECT_NE(transfer(device, false, back, 0), 0u);
    // A second failing read during the same outage: the counts of 1 below show that the loss and
    // the giving up are told once per outage and not once per request.
    EXPECT_NE(transfer(device, false, back, 4096), 0u);
    away = false;
    EXPECT_EQ(transfer(device, false, back, 0), 0u);
    EXPECT_EQ(transfer(device, false, back, 4096), 0u);
    tool->sendCtrlC();
    EXPECT_EQ(tool->waitForExit(toolTimeoutMs), 0) << tool->getStderr();
    tool->waitForOutput("\x01", 0);
    const std::string out = tool->getStdout();
    const std::string name = "the NBD server 127.0.0.1:" + std::to_string(server.getPort()) + "/";
    EXPECT_EQ(countOf(out, "kalvimo-mount: lost " + name + " ("), 1u) << out;
    EXPECT_NE(out.find("): reconnecting; requests wait up to 500 ms (--nbd-give-up)\n"), std::string::npos) << out;
    EXPECT_EQ(countOf(out, "kalvimo-mount: gave up on " + name + " ("), 1u) << out;
    EXPECT_NE(out.find("): requests fail until it is back\n"), std::string::npos) << out;
    EXPECT_EQ(countOf(out, "kalvimo-mount: " + name + " is back\n"), 1u) << out;
    // Comparing positions is sound here because the counts above have already shown that each line
    // is present; a missing one would give npos.
    EXPECT_LT(out.find("kalvimo-mount: lost"), out.find("kalvimo-mount: gave up"));
    EXPECT_LT(out.find("kalvimo-mount: gave up"), out.find(" is back\n"));
    EXPECT_EQ(tool->getStderr(), "") << "the library's own lines are for --verbose";
}

}  // namespace

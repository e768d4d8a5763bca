// kalvimo-mount with nbd:// sources, as a real process against servers the test starts.
#include "NbdToolTest.h"
#include "SocketNbdServer.h"

#include "NbdStream.h"
#include "nbd/NbdProtocol.h"

#include <vesk/Error.h>

#include <chrono>
#include <regex>

namespace {

using NbdMountToolTest = CNbdToolTest;

}  // namespace

TEST_F(NbdMountToolTest, AnExportIsMountedWithStepsThatNameTheServerAndTheExport) {
    const unsigned short port = servers->start("memory", "nbdkit", {"memory", "4M"});
    const std::string server = "127.0.0.1:" + std::to_string(port);
    auto tool = mountQuickly({widen(CNbdServers::uri(port, "disk")), L"--nbd-timeout", L"3000", L"--nbd-give-up", L"never",
                              L"--flush-interval", L"200"});
    const std::string out = tool->getStdout();
    EXPECT_NE(out.find("connecting to the NBD server " + server + "/disk\n"), std::string::npos) << out;
    EXPECT_NE(out.find("connected to the NBD export \"disk\" on " + server + ": 4194304 bytes, minimum block 512\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("mounted the NBD export \"disk\" on " + server + " at "), std::string::npos) << out;
    auto data = pattern(1 << 20, 29);
    EXPECT_EQ(transfer(devicePathOf(*tool), true, data, 65536), 0u);
    tool->sendCtrlC();
    EXPECT_EQ(tool->waitForExit(toolTimeoutMs), 0) << tool->getStderr();

    vesk::P<klv::CNbdStream> other = klv::CNbdStream::open(klv::CNbdUri::parse(widen(CNbdServers::uri(port)).c_str()),
                                                           klv::CNbdOptions());
    std::vector<unsigned char> back(data.size());
    other->read(65536, back.data(), back.size());
    EXPECT_EQ(back, data);
}

TEST_F(NbdMountToolTest, UnreachableServersRefusedExportsAndBadNbdOptionsHaveTheirExitCodes) {
    const std::string image = servers->newUnixPath("named.qcow2");
    ASSERT_EQ(servers->run({"create", "qcow2", image, "1048576"}).code, 0);
    const unsigned short named = servers->start("named", "qemu-nbd", {"-x", "disk", "-f", "qcow2", image});
    const unsigned short blocks = servers->start(
        "blocks", "nbdkit", {"--filter=blocksize-policy", "memory", "1M", "blocksize-minimum=4096", "blocksize-preferred=4096"});
    const unsigned short nobody = CNbdServers::findFreePort();
    makeImage(folder + L"other.img", pattern(4096, 1));
    const CRefusal refusals[] = {
        {{widen(CNbdServers::uri(nobody))}, 6, "Cannot reach the NBD server of " + CNbdServers::uri(nobody) + ": "},
        {{widen(CNbdServers::uri(named, "nope"))}, 7,
         "The NBD server 127.0.0.1:" + std::to_string(named) + " refused the export \"nope\": it has no export of that name"},
        {{widen(CNbdServers::uri(named, "nope"))}, 7, "; it serves \"disk\"."},
        {{L"nbds://127.0.0.1/x", L"--tls-psk", L"k"}, 1, "TLS with a pre-shared key is not available"},
        {{widen(CNbdServers::uri(named, "disk")), L"--tls-ca", L"ca.pem"}, 1, "--tls-* options go with an nbds:// source"},
        {{L"nbd+unix:///x?socket=/tmp/s"}, 1, "names a socket kind other than TCP"},
        {{L"nbd://127.0.0.1:99999/x"}, 1, "has a port that is not a number from 1 to 65535."},
        {{widen(CNbdServers::uri(named, "disk")), L"--create", L"1M"}, 1, "--create makes an image file, not an NBD export."},
        {{folder + L"other.img", L"--nbd-timeout", L"100"}, 1, "go with an nbd:// source."},
        {{widen(CNbdServers::uri(named, "disk")), L"--nbd-give-up", L"soon"}, 1,
         "--nbd-give-up takes a time from 1 ms to 24 days, such as 10s, 500ms or 2min (a plain number is "
         "milliseconds), or never, not \"soon\"."},
        {{widen(CNbdServers::uri(blocks)), L"--sector-size", L"512"}, 4,
         "A sector size of 512 bytes is smaller than the minimum block size of the NBD export \"\" on 127.0.0.1:" +
             std::to_string(blocks) + ", 4096 bytes."},
    };
    for (const CRefusal& refusal : refusals) expectRefused(refusal);
    EXPECT_EQ(disksPresent(), 0u);

    // Without a sector size the tool takes the export's minimum block.
    auto tool = mountQuickly({widen(CNbdServers::uri(blocks))});
    EXPECT_NE(tool->getStdout().find("minimum block 4096"), std::string::npos) << tool->getStdout();
    auto bytes = pattern(4096, 31);
    EXPECT_EQ(transfer(devicePathOf(*tool), true, bytes, 4096), 0u);
    tool->sendCtrlC();
    EXPECT_EQ(tool->waitForExit(toolTimeoutMs), 0) << tool->getStderr();
}

TEST_F(NbdMountToolTest, HelpAndVersionShowTheNbdOptions) {
    const CRun help = runTool({L"--help"});
    for (const char* part : {"nbd://HOST[:PORT]/EXPORT", "--nbd-timeout MS", "--nbd-give-up MS|never",
                             "--flush-interval MS", "--write-through", "  6    NBD:", "  7    NBD:"})
        EXPECT_NE(help.out.find(part), std::string::npos) << part;
    const CRun version = runTool({L"--version"});
    EXPECT_NE(version.out.find("NBD client: nbd://HOST[:PORT]/EXPORT over TCP, nbds:// over TLS 1.2 or later (Schannel); --nbd-timeout 10000 ms"),
              std::string::npos)
        << version.out;
}

TEST_F(NbdMountToolTest, AServerThatFailsTheLastFlushMakesTheToolSaySoAndExitWith8) {
    CFakeNbdServer::CScript script;
    script.commandErrors[klv::nbd::cmdFlush] = klv::nbd::errIo;
    CSocketNbdServer server(4 << 20, script);
    auto tool = mountQuickly({L"nbd://127.0.0.1:" + std::to_wstring(server.getPort()) + L"/", L"--flush-interval", L"600000"});
    std::vector<unsigned char> data = pattern(65536, 31);
    EXPECT_EQ(transfer(devicePathOf(*tool), true, data, 0), 0u);
    tool->sendCtrlC();
    EXPECT_EQ(tool->waitForExit(toolTimeoutMs), 8) << tool->getStdout() << tool->getStderr();
    const std::string err = tool->getStderr();
    EXPECT_NE(err.find("is unmounted, but its last flush failed, so its last writes may not be durable"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("(Win32 error 1117)"), std::string::npos) << err;
    EXPECT_NE(tool->getStdout().find("kalvimo-mount: unmounted\n"), std::string::npos) << tool->getStdout();
}

// --list of a disk on an export follows its server: connected, given up on once it has gone
// for longer than the give-up time (the failed request counted under 1167), and connected
// again, with the reconnect and the reason the connection was lost, once it is back.
TEST_F(NbdMountToolTest, ListShowsTheServersStateAsItGoesAndComesBack) {
    const unsigned short port = servers->start("memory", "nbdkit", {"memory", "4M"});
    auto tool = mountQuickly({widen(CNbdServers::uri(port)), L"--nbd-timeout", L"2000", L"--nbd-give-up", L"500"});
    const std::wstring device = devicePathOf(*tool);
    const auto listWhen = [&](const std::string& part) {
        CRun listed{};
        const auto start = std::chrono::steady_clock::now();
        do {
            listed = runTool({L"--list"});
        } while (listed.out.find(part) == std::string::npos && millisecondsSince(start) < 15000);
        EXPECT_EQ(listed.exitCode, 0) << listed.err;
        return listed.out;
    };
    std::string out = listWhen("\n        NBD server connected, 0 reconnects\n");
    EXPECT_NE(out.find("\n        serves the NBD export \"\" on 127.0.0.1:" + std::to_string(port) + "\n"), std::string::npos)
        << out;

    servers->stop("memory");
    std::vector<unsigned char> block(4096);
    EXPECT_EQ(transfer(device, false, block, 0), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    out = listWhen("errors by Win32 number: 1167 x1\n");
    EXPECT_NE(out.find("\n        NBD server given up on (requests fail until it is back), 0 reconnects, last error: "),
              std::string::npos)
        << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("\n        read +1 +0 B +1\n"))) << out;

    ASSERT_TRUE(servers->startOn("memory", port, "nbdkit", {"memory", "4M"}));
    EXPECT_EQ(transfer(device, false, block, 0), 0u);
    out = listWhen("\n        NBD server connected, 1 reconnect, last error: ");
    EXPECT_TRUE(std::regex_search(out, std::regex("\n        read +2 +4\\.00 KiB +1\n"))) << out;
    tool->sendCtrlC();
    EXPECT_EQ(tool->waitForExit(toolTimeoutMs), 0) << tool->getStderr();
}

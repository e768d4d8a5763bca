/*
 * Runs the mount tool with fixed drive letters, once over the driver that is already there and
 * once with a driver that it has to install itself. Both tests wait for the tool's output, end it
 * with Ctrl-C and expect exit code 0.
 */
#include "ServiceStartLock.h"
#include "ToolTest.h"

#include <pwk/WindowsServiceHandle.h>

// Mounts with real drive letters of the prefix, which other tests must not see meanwhile.
namespace {

using MountToolLetterTest = CToolTest;

TEST_F(MountToolLetterTest, QuietPrintsOnlyTheMountPointOfTheLetterAskedFor) {
    const wchar_t letter = L'K';
    // The letter has to be free beforehand, or its presence later would prove nothing.
    ASSERT_FALSE(GetLogicalDrives() & (1u << (letter - L'A')));
    const std::vector<unsigned char> contents = pattern(imageSize, 5);
    makeImage(image, contents);
    auto tool = startTool({image, L"--quiet", L"--letter", L"k"});
    ASSERT_TRUE(tool->waitForOutput("K:\\", toolTimeoutMs)) << tool->getStderr();
    EXPECT_EQ(tool->getStdout(), "K:\\\n");
    EXPECT_TRUE(GetLogicalDrives() & (1u << (letter - L'A')));
    std::vector<unsigned char> back(4096);
    EXPECT_EQ(transfer(L"\\\\.\\K:", false, back, 4096), 0u);
    EXPECT_EQ(back, std::vector<unsigned char>(contents.begin() + 4096, contents.begin() + 8192));

    tool->sendCtrlC();
    EXPECT_EQ(tool->waitForExit(toolTimeoutMs), 0);
    tool->waitForOutput("\x01", 0);
    // The output is compared again after the exit, so a message printed while unmounting would
    // fail the test.
    EXPECT_EQ(tool->getStdout(), "K:\\\n");
    EXPECT_FALSE(GetLogicalDrives() & (1u << (letter - L'A')));
}

TEST_F(MountToolLetterTest, InstallsAndStartsADriverThatIsNotInstalled) {
    const std::wstring id = CTestDriverService::makeUniqueId(L"kvm");
    const std::wstring driver = CTestDriverService::copyDriverFile(id);
    makeImage(image, pattern(imageSize, 8));
    std::unique_ptr<CToolProcess> tool;
    {
        // The lock is held until the tool reports the driver started, and no longer.
        CServiceStartLock lock;
        tool = std::make_unique<CToolProcess>(L"kalvimo-mount.exe",
                                              std::vector<std::wstring>{image, L"--driver", driver, L"--letter", L"L"});
        EXPECT_TRUE(tool->waitForOutput("driver " + narrow(id) + " started", toolTimeoutMs)) << tool->getStderr();
    }
    EXPECT_TRUE(tool->waitForOutput("press Ctrl-C", toolTimeoutMs)) << tool->getStderr();
    tool->sendCtrlC();
    EXPECT_EQ(tool->waitForExit(toolTimeoutMs), 0);

    // The driver is still installed after the tool's exit, so the test stops it and then
    // uninstalls it.
    pwk::CWindowsServiceHandle installed(id.c_str(), SERVICE_ALL_ACCESS);
    installed.stop();
    installed.uninstall();
    // The file may not be deletable at once after the stop, so it is tried up to 40 times, 25 ms
    // apart.
    for (int attempt = 0; attempt < 40 && !DeleteFileW(driver.c_str()); ++attempt) Sleep(25);
}

}  // namespace

// kalvimo-demo [IMAGE] [--hold]: mounts an image file as a Windows disk through the virtual disk
// driver, lets a separate program write and read a pattern through the disk device, checks
// that the image file took the writes, and unmounts. Ctrl-C unmounts at any point.
#include "DemoPattern.h"
#include "ToolSupport.h"

#include "VirtualDiskController.h"
#include "VirtualDiskKernelExtensionController.h"

#include <vesk/Error.h>
#include <vesk/WindowsFileStream.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr long long imageSize = 64LL << 20;
// Must fit inside the image and be a whole number of the 1 MiB blocks that imageHoldsThePattern
// compares: 16 MiB gives 16 blocks, the last at offset 15728640.
constexpr unsigned long long patternBytes = 16ULL << 20;

// A manual-reset event: once Ctrl-C sets it, it stays set, so every later poll or wait sees the
// interruption.
HANDLE interrupted = nullptr;

// Windows calls this on a thread of its own, so it only signals the event. Returning TRUE keeps
// the default handler from ending the process on Ctrl-C, which leaves wmain the chance to unmount.
BOOL WINAPI onConsoleControl(DWORD) {
    SetEvent(interrupted);
    return TRUE;
}

bool wasInterrupted() { return WaitForSingleObject(interrupted, 0) == WAIT_OBJECT_0; }

// Runs the pattern program on the device; false when it failed or Ctrl-C came first.
bool runPatternProgram(const std::wstring& devicePath) {
    // The quotes keep a program folder with spaces in one piece.
    std::wstring command = L"\"" + programFolder() + L"kalvimo-pattern.exe\" \"" + devicePath + L"\" " +
                           std::to_wstring(patternBytes);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // CreateProcessW may write into its command line, hence the pointer to the string's own buffer
    // instead of a constant.
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        std::fprintf(stderr, "kalvimo-demo: cannot start kalvimo-pattern.exe (error %lu)\n", GetLastError());
        return false;
    }
    HANDLE waits[] = {process.hProcess, interrupted};
    // When both handles are signalled the lower index is returned, so a program that has already
    // ended is judged by its exit code even if Ctrl-C came too.
    const DWORD which = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    DWORD exitCode = 1;
    if (which == WAIT_OBJECT_0) {
        GetExitCodeProcess(process.hProcess, &exitCode);
    } else {
        // TerminateProcess only starts the termination; the wait gives the program up to 5 s to be
        // gone, and with it its handle to the device, before the caller unmounts.
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, 5000);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return which == WAIT_OBJECT_0 && exitCode == 0;
}

// What the host sees: the image file holds exactly the pattern the program wrote.
bool imageHoldsThePattern(vesk::CWindowsFileStream& image) {
    // Each block's pattern is generated again from its offset and compared with what the host's
    // stream returns, so the check bypasses the disk device. The first differing block ends it.
    std::vector<unsigned char> expected(1 << 20), actual(1 << 20);
    for (unsigned long long offset = 0; offset < patternBytes; offset += expected.size()) {
        fillDemoPattern(expected.data(), expected.size(), offset);
        image.seek(static_cast<long long>(offset));
        image.read(actual.data(), static_cast<int>(actual.size()));
        if (actual != expected) return false;
    }
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::wstring imagePath = programFolder() + L"kalvimo-demo.img";
    bool hold = false;
    for (int i = 1; i < argc; ++i) {
        if (std::wcscmp(argv[i], L"--hold") == 0) hold = true;
        else imagePath = argv[i];
    }
    // The event has to exist before the handler is registered, because the handler sets it.
    interrupted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(&onConsoleControl, TRUE);

    // Stays 1 unless the pattern is verified, so an interrupted check also exits with 1.
    int result = 1;
    try {
        // The project's test driver stands in for the virtual disk driver.
        klv::CVirtualDiskKernelExtensionController driver(
            vesk::TPathImpl<vesk::CWindowsPathTraits>(vesk::String((programFolder() + L"kvtestdrv.sys").c_str())));
        driver.ensureRegistryStuffOK();
        if (!driver.isServiceWithSameIdInstalled()) driver.install();
        if (!driver.waitUntilInstalled(5000)) throw vesk::CError(L"The driver service did not appear.");
        driver.ensureStarted();
        if (!driver.waitUntilStarted(10000)) throw vesk::CError(L"The driver did not start.");
        std::printf("kalvimo-demo: driver running, control device %ls\n", driver.getControlDevicePath().toWChar());

        // Declared outside the inner block so that the stream outlives the disk, which is handed
        // plain pointers to it for both reading and writing.
        vesk::P<vesk::CWindowsFileStream> image(new vesk::CWindowsFileStream(imagePath.c_str(), true, imageSize));
        std::printf("kalvimo-demo: image %ls, %lld bytes\n", imagePath.c_str(), image->getSize());
        {
            klv::CVirtualDiskController disk(driver.getControlDevicePath(), image.get(), image.get(),
                                             chooseDriveLetter(), 512);
            std::printf("kalvimo-demo: mounted at %ls, device %ls\n", disk.getMountPoint().toWChar(),
                        disk.getVirtualDiskDevicePath().toWChar());
            std::fflush(stdout);
            // A Ctrl-C during the mount skips the program, and the image is compared only after
            // the program succeeded.
            const bool patternOk = !wasInterrupted() && runPatternProgram(disk.getVirtualDiskDevicePath().toWChar());
            const bool imageOk = patternOk && imageHoldsThePattern(*image);
            if (imageOk) {
                std::printf("kalvimo-demo: the image file holds the %llu bytes the program wrote\n", patternBytes);
                // A later Ctrl-C that ends --hold leaves this 0 in place.
                result = 0;
            } else if (!wasInterrupted()) {
                std::printf("kalvimo-demo: verification failed\n");
            }
            if (hold && !wasInterrupted()) {
                std::printf("kalvimo-demo: mounted; press Ctrl-C to unmount\n");
                std::fflush(stdout);
                WaitForSingleObject(interrupted, INFINITE);
            }
            if (wasInterrupted()) std::printf("kalvimo-demo: interrupted\n");
            std::printf("kalvimo-demo: unmounting\n");
            // The disk's lifetime ends with this block, so it is gone before the driver that
            // serves it is uninstalled.
            std::fflush(stdout);
        }
        std::printf("kalvimo-demo: unmounted\n");
        // Stops the driver first, then asks for the service's removal.
        driver.uninstall();
        driver.waitUntilUninstalled(5000);
        std::printf("kalvimo-demo: driver stopped and removed\n");
    } catch (const vesk::CError& error) {
        std::fprintf(stderr, "kalvimo-demo: %s\n", error.what());
        // Overrides an earlier 0 when a step after the verification throws.
        result = 1;
    }
    return result;
}

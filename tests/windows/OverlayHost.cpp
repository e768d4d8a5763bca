// A host that mounts an image under a persistent overlay and writes through the disk's device
// without end, a 4 KiB write into each 64 KiB block in turn (so every write maps a new block and
// copies the rest of it from the image), and reports each write the disk acknowledged on stdout,
// "acknowledged N" once WriteFile returned. The test kills it with TerminateProcess mid-write.
//
//   kalvimo-overlay-host CONTROL-DEVICE-PATH IMAGE OVERLAY
#include "TestBytes.h"

#include "VirtualDiskController.h"
#include "DiskSource.h"
#include "testdriver/TestDriverControls.h"

#include <vesk/Error.h>

#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) return 2;
    try {
        HANDLE control = CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                     nullptr);
        if (control == INVALID_HANDLE_VALUE) return 3;
        // The driver reports a letter and a name at once, so the mount takes no pauses.
        KVTD_QUERY_SCHEDULE schedule = {1, 0, 1, 0, 0, L'Q'};
        DWORD returned = 0;
        DeviceIoControl(control, KVTD_IOCTL_SET_QUERY_SCHEDULE, &schedule, sizeof schedule, nullptr, 0, &returned, nullptr);
        CloseHandle(control);

        klv::CDiskSourceOptions sourceOptions;
        sourceOptions.readOnly = true;
        sourceOptions.keepWritersOut = true;
        const vesk::P<klv::CDiskSource> source = new klv::CDiskSource(argv[2], sourceOptions);
        klv::CDiskOptions options;
        options.overlayPath = argv[3];
        const vesk::P<klv::CDiskSource::CDisk> planned = source->openDisk(options);
        klv::CVirtualDiskController disk(argv[1], planned->getLayer(), L'\0', 512);
        std::printf("device path %ls\n", disk.getVirtualDiskDevicePath().toWChar());
        std::fflush(stdout);

        HANDLE device = CreateFileW(disk.getVirtualDiskDevicePath().toWChar(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (device == INVALID_HANDLE_VALUE) return 4;
        const long long blocks = planned->getLayer()->getSize() / 65536;
        for (long long block = 0;; block = (block + 1) % blocks) {
            const std::vector<unsigned char> bytes = pattern(4096, static_cast<unsigned>(block));
            OVERLAPPED at{};
            at.Offset = static_cast<DWORD>(block * 65536 + 512);
            DWORD done = 0;
            if (!WriteFile(device, bytes.data(), 4096, &done, &at) || done != 4096) return 5;
            std::printf("acknowledged %lld\n", block);
            std::fflush(stdout);
        }
    } catch (const vesk::CError& error) {
        std::fprintf(stderr, "overlay host: %ls\n", error.getDescription().toWChar());
        return 1;
    }
}

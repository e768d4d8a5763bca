// A host that loads kalvimo.dll itself, unmounts a disk while a write of the disk waits in its
// slow stream, and unloads the library at once, round after round. It links the framework but
// not the library, so that FreeLibrary really lets go of kalvimo.dll.
//
//   kalvimo-unloading-host CONTROL-DEVICE-PATH slow|hang ROUNDS
//
// Exit code 0 when every round went as a host expects; a crash ends it with the exception's code.
#include "LogCapture.h"
#include "TestStreams.h"

#include "VirtualDiskController.h"
#include "testdriver/TestDriverControls.h"

#include <vesk/MemoryStream.h>

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

using Constructor = void (*)(void* self, const vesk::String& controlDevicePath, vesk::IInStream* inStream,
                             vesk::IOutStream* outStream, wchar_t driveLetter, long long sectorSize);
using Destructor = void (*)(void* self);

enum EExit { survived = 0, badArguments = 2, noLibrary, noExports, noControlDevice, noWrite, unloadedUnderThread, neverUnloaded, noWarning };

template <class TFunction>
TFunction exported(HMODULE library, const char* name) {
    return reinterpret_cast<TFunction>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

EExit fail(EExit code, const char* what) {
    std::fprintf(stderr, "unloading host: %s (error %lu)\n", what, GetLastError());
    return code;
}

// The disk's next mount reports a letter and a name at once, so that mounting takes no pauses.
bool scheduleQuickMount(HANDLE control) {
    KVTD_QUERY_SCHEDULE schedule = {1, 0, 1, 0, 0, L'Q'};
    DWORD returned = 0;
    return DeviceIoControl(control, KVTD_IOCTL_SET_QUERY_SCHEDULE, &schedule, sizeof schedule, nullptr, 0, &returned,
                           nullptr) != FALSE;
}

// A program writing a sector of the disk; it gets an answer, success or not, once the disk has
// gone.
void writeSector(const std::wstring& devicePath) {
    HANDLE device = CreateFileW(devicePath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) return;
    unsigned char sector[512] = {1, 2, 3};
    OVERLAPPED at{};
    DWORD done = 0;
    WriteFile(device, sector, sizeof sector, &done, &at);
    CloseHandle(device);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) return badArguments;
    const std::wstring controlPath = argv[1];
    const bool hang = std::wstring(argv[2]) == L"hang";
    const int rounds = _wtoi(argv[3]);
    const std::wstring serviceId = controlPath.substr(4, controlPath.size() - 4 - 4);  // "\\.\" id "_ctl"

    HANDLE control = CreateFileW(controlPath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    if (control == INVALID_HANDLE_VALUE) return fail(noControlDevice, "cannot open the control device");

    CLogCapture log;
    for (int round = 0; round < rounds; ++round) {
        if (!scheduleQuickMount(control)) return fail(noControlDevice, "cannot set the query schedule");
        HMODULE library = LoadLibraryW(L"kalvimo.dll");
        if (!library) return fail(noLibrary, "cannot load kalvimo.dll");
        auto construct = exported<Constructor>(
            library, "_ZN3klv22CVirtualDiskControllerC1ERKN4vesk6StringEPNS1_9IInStreamEPNS1_10IOutStreamEwx");
        auto destruct = exported<Destructor>(library, "_ZN3klv22CVirtualDiskControllerD1Ev");
        if (!construct || !destruct) return fail(noExports, "kalvimo.dll lacks the controller");

        vesk::P<vesk::CMemoryStream> memory(new vesk::CMemoryStream(1 << 20));
        vesk::P<CSlowStream> slow(new CSlowStream(memory.get(), memory.get(), hang ? -1 : 200));
        alignas(16) unsigned char controller[sizeof(klv::CVirtualDiskController)];
        construct(controller, vesk::String(controlPath), slow.get(), slow.get(), L'\0', 512);

        wchar_t number[9];
        swprintf(number, 9, L"%08x", static_cast<unsigned int>(round));
        std::thread writer(writeSector, L"\\\\.\\" + serviceId + L"_" + number);
        if (!slow->waitUntilWriteBegun(5000)) return fail(noWrite, "the write never reached the stream");

        const auto start = std::chrono::steady_clock::now();
        destruct(controller);
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        FreeLibrary(library);
        writer.join();

        if (hang) {
            // The worker is still in the stream's write: it keeps the library until it leaves.
            if (log.count(L"is still in the write of the output stream") != 1 ||
                elapsed < klv::CVirtualDiskController::requestServerStopTimeoutMs - 100)
                return fail(noWarning, "no bounded wait with its warning");
            if (!GetModuleHandleW(L"kalvimo.dll")) return fail(unloadedUnderThread, "kalvimo.dll went with a thread in it");
            // Its call returns into the library, which must still be there, and the worker leaves.
            slow->letWritesGo();
        }
    }
    CloseHandle(control);
    // Once the last worker has left, nothing holds the library any more.
    for (int wait = 0; GetModuleHandleW(L"kalvimo.dll") && wait < 200; ++wait) Sleep(10);
    if (GetModuleHandleW(L"kalvimo.dll")) return fail(neverUnloaded, "kalvimo.dll stayed loaded");
    std::printf("unloading host: %d rounds survived\n", rounds);
    return survived;
}

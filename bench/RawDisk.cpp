#include "RawDisk.h"

#include <vesk/Error.h>

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwchar>

namespace {

[[noreturn]] void failWin32(const wchar_t* what) {
    const DWORD error = GetLastError();
    vesk::throwSysError(error, vesk::CProps().add(L"action", what));
}

// Disks made at the same moment still get pipes of their own.
unsigned int nextSerial() {
    static std::atomic<unsigned int> serial(0);
    return ++serial;
}

}  // namespace

CRawDisk::CRawDisk(const vesk::String& controlDevicePath, unsigned long long size)
    : size(size), memory(static_cast<size_t>(size), 0),
      pipeName(L"kvbench-raw-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64()) +
               L"-" + std::to_wstring(nextSerial())),
      number(0) {
    // The library's pipe has 64 KiB buffers too, so that only the serving differs.
    pipe = vesk::CWindowsFileHandle(CreateNamedPipeW((L"\\\\.\\pipe\\" + pipeName).c_str(), PIPE_ACCESS_DUPLEX,
                                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 64 * 1024,
                                                     64 * 1024, 0, nullptr));
    if (!pipe.isOpen()) failWin32(L"raw server CreateNamedPipeW");
    // The driver connects while the create request is in progress, so the server must already
    // be listening.
    thread = vesk::CWindowsFileHandle(CreateThread(nullptr, 0, &CRawDisk::serveThread, this, 0, nullptr));
    if (!thread.isOpen()) failWin32(L"raw server CreateThread");

    try {
        control = vesk::CWindowsFileHandle(controlDevicePath, GENERIC_READ | GENERIC_WRITE,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
        create();
    } catch (...) {
        // The driver may never have connected: a connection of our own ends the listen, and
        // closing it at once ends the server's first read.
        HANDLE client = CreateFileW((L"\\\\.\\pipe\\" + pipeName).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
        stopServer();
        throw;
    }
    const vesk::String prefix = controlDevicePath.substr(0, controlDevicePath.getLength() - 3);  // drop "ctl"
    wchar_t digits[9];
    std::swprintf(digits, 9, L"%08x", number);
    devicePath = prefix + digits;
}

CRawDisk::~CRawDisk() {
    // Removing the disk closes the driver's end of the pipe, which ends the server's read.
    if (!DeviceIoControl(control.get(), 0x8372E018, &number, sizeof number, nullptr, 0, nullptr, nullptr))
        std::fprintf(stderr, "kalvimo-bench: removing raw disk %u failed with error %lu\n", number, GetLastError());
    stopServer();
}

void CRawDisk::create() {
    const std::wstring path = L"\\Device\\NamedPipe\\" + pipeName;
    const unsigned int nameBytes = static_cast<unsigned int>(path.size() * 2);
    std::vector<unsigned char> record(48 + nameBytes, 0);
    auto put32 = [&](unsigned int offset, unsigned int value) { std::memcpy(&record[offset], &value, 4); };
    put32(12, 16);          // tracks per cylinder
    put32(16, 63);          // sectors per track
    put32(20, sectorSize);  // bytes per sector
    put32(32, 0x310);       // hard disk, proxy reached through the pipe name, writable
    const unsigned short length = static_cast<unsigned short>(nameBytes);
    std::memcpy(&record[38], &length, 2);
    std::memcpy(&record[40], path.data(), nameBytes);
    DWORD returned = 0;
    if (!DeviceIoControl(control.get(), 0x8372E004, record.data(), static_cast<DWORD>(record.size()), &number,
                         sizeof number, &returned, nullptr))
        failWin32(L"raw disk create");
    if (returned != sizeof number) throw vesk::CError(L"The raw disk's create reply has an unexpected size.");
}

void CRawDisk::stopServer() {
    if (WaitForSingleObject(thread.get(), 10000) == WAIT_OBJECT_0) return;
    DisconnectNamedPipe(pipe.get());
    if (WaitForSingleObject(thread.get(), 5000) == WAIT_OBJECT_0) return;
    std::fprintf(stderr, "kalvimo-bench: the raw server does not stop\n");
    std::fflush(nullptr);
    ExitProcess(1);
}

unsigned long __stdcall CRawDisk::serveThread(void* self) {
    static_cast<CRawDisk*>(self)->serve();
    return 0;
}

bool CRawDisk::readExactly(void* data, unsigned long long length) {
    unsigned char* at = static_cast<unsigned char*>(data);
    while (length > 0) {
        DWORD done = 0;
        if (!ReadFile(pipe.get(), at, static_cast<DWORD>(length), &done, nullptr) || done == 0) return false;
        at += done;
        length -= done;
    }
    return true;
}

bool CRawDisk::writeAll(const void* data, unsigned long long length) {
    const unsigned char* at = static_cast<const unsigned char*>(data);
    while (length > 0) {
        DWORD done = 0;
        if (!WriteFile(pipe.get(), at, static_cast<DWORD>(length), &done, nullptr) || done == 0) return false;
        at += done;
        length -= done;
    }
    return true;
}

// The information request is the code alone; reads and writes add offset and length, 24 bytes
// in all. The benchmarks never go past the end of the disk, so anything out of range simply ends
// the conversation.
void CRawDisk::serve() {
    if (!ConnectNamedPipe(pipe.get(), nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
    for (;;) {
        unsigned long long request[3];
        if (!readExactly(&request[0], 8)) return;
        if (request[0] == 1) {
            const unsigned long long info[3] = {size, 1, 2};  // size, alignment, writable
            if (!writeAll(info, sizeof info)) return;
            continue;
        }
        if ((request[0] != 2 && request[0] != 3) || !readExactly(&request[1], 16)) return;
        const unsigned long long offset = request[1], length = request[2];
        if (offset > size || length > size - offset) return;
        const unsigned long long answer[2] = {0, length};  // no error, all bytes
        if (request[0] == 2) {
            if (!writeAll(answer, sizeof answer) || !writeAll(&memory[offset], length)) return;
        } else {
            if (!readExactly(&memory[offset], length) || !writeAll(answer, sizeof answer)) return;
        }
    }
}

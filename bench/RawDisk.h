#pragma once

#include <vesk/String.h>
#include <vesk/WindowsFileHandle.h>

#include <string>
#include <vector>

// The benchmarks' baseline: a raw proxy server, kept as plain as a server can be so that it
// shows what the driver, the pipe and Wine cost on their own. One synchronous byte-mode pipe,
// one thread, one request at a time: read the request, answer it, straight from and into the
// disk's memory. No read-ahead, no gathering of answers, no error handling beyond ending the
// conversation. The disk has no drive letter.
class CRawDisk {
public:
    CRawDisk(const vesk::String& controlDevicePath, unsigned long long size);
    ~CRawDisk();

    CRawDisk(const CRawDisk&) = delete;
    CRawDisk& operator=(const CRawDisk&) = delete;

    const vesk::String& getDevicePath() const { return devicePath; }

    static constexpr unsigned int sectorSize = 512;

private:
    void create();
    // Bounded: the server's reads end when the driver's end closes; should they not, the
    // server's end is cut off, and a server that still hangs on ends the process rather than
    // outlive the memory it serves from.
    void stopServer();
    static unsigned long __stdcall serveThread(void* self);
    bool readExactly(void* data, unsigned long long length);
    bool writeAll(const void* data, unsigned long long length);
    void serve();

    unsigned long long size;
    std::vector<unsigned char> memory;
    std::wstring pipeName;
    vesk::CWindowsFileHandle pipe;
    vesk::CWindowsFileHandle thread;
    vesk::CWindowsFileHandle control;
    unsigned int number;
    vesk::String devicePath;
};

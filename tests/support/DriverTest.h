#pragma once

#include "BroadcastRecorder.h"
#include "LogCapture.h"
#include "TestDriverControl.h"
#include "TestDriverService.h"
#include "VolumeControlRecorder.h"

#include <vesk/Base.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

// A test with the test driver running as a service of this process's own, its controls, and
// the log captured from the start of the test.
class CDriverTest : public ::testing::Test {
protected:
    // Made per test: ctest runs every test in a process of its own, and a driver that cannot be
    // started then fails the test instead of skipping it.
    void SetUp() override {
        service = std::make_unique<CTestDriverService>();
        control = std::make_unique<CTestDriverControl>(service->getControlDevicePath());
        control->resetTestSettings();
        log = std::make_unique<CLogCapture>();
    }
    void TearDown() override {
        log.reset();
        control.reset();
        service.reset();
    }

    std::wstring controlDevicePath() const { return service->getControlDevicePath(); }
    const std::wstring& serviceId() const { return service->getId(); }

    std::unique_ptr<CTestDriverService> service;
    std::unique_ptr<CTestDriverControl> control;
    std::unique_ptr<CLogCapture> log;
};

// A driver test that mounts disks: the volume broadcasts are recorded instead of sent, and the
// volume controls recorded on their way.
class CMountTest : public CDriverTest {
protected:
    void SetUp() override {
        CDriverTest::SetUp();
        broadcasts = std::make_unique<CBroadcastRecorder>();
        volumeControls = std::make_unique<CVolumeControlRecorder>();
    }
    void TearDown() override {
        volumeControls.reset();
        broadcasts.reset();
        CDriverTest::TearDown();
    }

    std::unique_ptr<CBroadcastRecorder> broadcasts;
    std::unique_ptr<CVolumeControlRecorder> volumeControls;
};

// Whether a client can still reach the pipe server of that name.
inline DWORD openPipeError(const std::wstring& pipeName) {
    HANDLE pipe = CreateFileW((L"\\\\.\\pipe\\" + pipeName).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(pipe);
    return 0;
}

inline long long millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Polls until condition holds; false after 30 s, far beyond what any wait of a test takes.
template <class TCondition>
bool waitFor(TCondition condition) {
    const auto start = std::chrono::steady_clock::now();
    while (!condition()) {
        if (millisecondsSince(start) > 30000) return false;
        Sleep(10);
    }
    return true;
}

// A file's bytes, read whole (none when it cannot be read).
inline std::vector<unsigned char> readWindowsFile(const std::wstring& path) {
    std::ifstream file(path.c_str(), std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// True once the caller's reference is the object's last (the library has let it go), false when
// timeoutMs passed first.
inline bool waitUntilReleased(vesk::CBase* object, int timeoutMs) {
    const auto start = std::chrono::steady_clock::now();
    while (object->getRefCount() != 1) {
        if (millisecondsSince(start) > timeoutMs) return false;
        Sleep(5);
    }
    return true;
}

// NTSTATUS values the tests hand to the driver, with the Win32 errors callers see for them.
constexpr int STATUS_ACCESS_DENIED_VALUE = static_cast<int>(0xC0000022);  // 5
constexpr int STATUS_INVALID_DEVICE_REQUEST_VALUE = static_cast<int>(0xC0000010);  // 1
constexpr int STATUS_DEVICE_BUSY_VALUE = static_cast<int>(0x80000011);  // 170

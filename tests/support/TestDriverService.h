#pragma once

#include <string>

// The test driver installed and started as a kernel-driver service of its own for one test
// process: the driver file is copied under a name no other process uses, so tests that run at
// the same time never share a driver, its disks or its test controls. Stopped, removed and
// deleted again on destruction.
class CTestDriverService {
public:
    CTestDriverService();
    ~CTestDriverService();
    CTestDriverService(const CTestDriverService&) = delete;
    CTestDriverService& operator=(const CTestDriverService&) = delete;

    const std::wstring& getId() const { return id; }
    const std::wstring& getDriverPath() const { return driverPath; }
    std::wstring getControlDevicePath() const { return L"\\\\.\\" + id + L"_ctl"; }

    // The folder of the running test program, with a trailing backslash.
    static std::wstring getProgramFolder();
    // A service id that no other test process uses.
    static std::wstring makeUniqueId(const wchar_t* stem);
    // Copies the built test driver to a new file named after id; returns its path.
    static std::wstring copyDriverFile(const std::wstring& id);

private:
    std::wstring id;
    std::wstring driverPath;
};

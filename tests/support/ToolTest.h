#pragma once

#include "DriverTest.h"
#include "TestBytes.h"
#include "ToolProcess.h"

#include <windows.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

inline constexpr DWORD toolTimeoutMs = 60000;
inline constexpr wchar_t fakeLetter = L'Q';
inline constexpr long long imageSize = 1 << 20;

inline std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

inline std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

inline OVERLAPPED at(long long offset) {
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(offset);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return position;
}

// 0 when the whole transfer went through, else the Win32 error.
inline DWORD transfer(const std::wstring& path, bool writing, std::vector<unsigned char>& bytes, long long offset) {
    HANDLE device = CreateFileW(path.c_str(), GENERIC_READ | (writing ? GENERIC_WRITE : 0),
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) return GetLastError();
    OVERLAPPED position = at(offset);
    DWORD done = 0;
    const BOOL ok = writing ? WriteFile(device, bytes.data(), static_cast<DWORD>(bytes.size()), &done, &position)
                            : ReadFile(device, bytes.data(), static_cast<DWORD>(bytes.size()), &done, &position);
    const DWORD error = ok ? (done == bytes.size() ? 0 : ERROR_HANDLE_EOF) : GetLastError();
    CloseHandle(device);
    return error;
}

inline std::vector<unsigned char> readFileBytes(const std::wstring& path, long long offset, size_t length) {
    std::vector<unsigned char> bytes(length);
    EXPECT_EQ(transfer(path, false, bytes, offset), 0u) << narrow(path);
    return bytes;
}

// Runs kalvimo-mount as a real process against the test's own driver, on images in a folder of
// the test's own.
class CToolTest : public CDriverTest {
protected:
    void SetUp() override {
        CDriverTest::SetUp();
        CToolProcess::giveProcessAConsole();
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        folder = std::wstring(temp) + CTestDriverService::makeUniqueId(L"kvmount") + L"\\";
        ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
        image = folder + L"disk.img";
    }
    void TearDown() override {
        for (const std::wstring& file : {image, folder + L"other.img"}) {
            SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
            DeleteFileW(file.c_str());
        }
        RemoveDirectoryW(folder.c_str());
        CDriverTest::TearDown();
    }

    std::unique_ptr<CToolProcess> startTool(std::vector<std::wstring> arguments) {
        arguments.insert(arguments.begin(), {L"--driver", service->getDriverPath()});
        return std::make_unique<CToolProcess>(L"kalvimo-mount.exe", arguments);
    }

    struct CRun {
        int exitCode;
        std::string out, err;
    };
    CRun runTool(const std::vector<std::wstring>& arguments) {
        auto tool = startTool(arguments);
        const int code = tool->waitForExit(toolTimeoutMs);
        tool->waitForOutput("\x01", 0);
        return CRun{code, tool->getStdout(), tool->getStderr()};
    }

    // A command line that the tool refuses before anything is mounted: its exit code and a part
    // of its one-sentence message.
    struct CRefusal {
        std::vector<std::wstring> arguments;
        int exitCode;
        std::string message;
    };
    void expectRefused(const CRefusal& refusal) {
        const CRun run = runTool(refusal.arguments);
        SCOPED_TRACE(run.err);
        EXPECT_EQ(run.exitCode, refusal.exitCode) << refusal.message;
        EXPECT_EQ(run.err.rfind("kalvimo-mount: ", 0), 0u);
        EXPECT_NE(run.err.find(refusal.message), std::string::npos) << refusal.message;
        EXPECT_EQ(run.out.find("mounted"), std::string::npos) << run.out;
    }

    void makeImage(const std::wstring& path, const std::vector<unsigned char>& bytes) {
        std::ofstream(narrow(path), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }

    // A mount that the driver reports with a letter and a name at the first query, without
    // taking a real drive letter.
    std::unique_ptr<CToolProcess> mountQuickly(std::vector<std::wstring> arguments) {
        control->setQuerySchedule(1, 0, 1, 0, false, fakeLetter);
        arguments.push_back(L"--no-letter");
        auto tool = startTool(arguments);
        EXPECT_TRUE(tool->waitForOutput("press Ctrl-C", toolTimeoutMs)) << tool->getStdout() << tool->getStderr();
        return tool;
    }

    std::wstring devicePathOf(CToolProcess& tool) { return widen(valueAfter(tool.getStdout(), "device path ")); }

    unsigned int disksPresent() { return control->getCounters().disksPresent; }

    std::wstring folder;
    std::wstring image;
};


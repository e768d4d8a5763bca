#include "ToolProcess.h"

#include "TestDriverService.h"

#include <chrono>
#include <stdexcept>

namespace {

// One argument as CommandLineToArgvW reads it back: backslashes are doubled only where a quote
// follows them.
std::wstring quoted(const std::wstring& argument) {
    std::wstring result = L"\"";
    size_t backslashes = 0;
    for (wchar_t ch : argument) {
        if (ch == L'\\') {
            ++backslashes;
            continue;
        }
        result.append(ch == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        result += ch;
    }
    result.append(2 * backslashes, L'\\');
    return result + L"\"";
}

}  // namespace

CToolProcess::CToolProcess(const std::wstring& program, const std::vector<std::wstring>& arguments) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE outRead, outWrite, errRead, errWrite;
    if (!CreatePipe(&outRead, &outWrite, &inheritable, 0) || !CreatePipe(&errRead, &errWrite, &inheritable, 0))
        throw std::runtime_error("CreatePipe failed");
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);

    std::wstring command = quoted(CTestDriverService::getProgramFolder() + program);
    for (const std::wstring& argument : arguments) command += L" " + quoted(argument);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    PROCESS_INFORMATION info{};
    const BOOL started = CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP, nullptr,
                                        nullptr, &startup, &info);
    const DWORD error = GetLastError();
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    if (!started) {
        CloseHandle(outRead);
        CloseHandle(errRead);
        throw std::runtime_error("CreateProcessW failed: " + std::to_string(error));
    }
    CloseHandle(info.hThread);
    process = info.hProcess;
    processId = info.dwProcessId;
    outReader = std::thread([this, outRead] { collect(outRead, out, outEnded); });
    errReader = std::thread([this, errRead] { collect(errRead, err, errEnded); });
}

CToolProcess::~CToolProcess() {
    if (waitForExit(0) == -1) {
        TerminateProcess(process, 1);
        WaitForSingleObject(process, 10000);
    }
    outReader.join();
    errReader.join();
    CloseHandle(process);
}

void CToolProcess::collect(HANDLE pipe, std::string& text, bool& ended) {
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &read, nullptr) && read > 0) {
        std::lock_guard<std::mutex> lock(mutex);
        for (DWORD i = 0; i < read; ++i)
            if (buffer[i] != '\r') text += buffer[i];
    }
    CloseHandle(pipe);
    std::lock_guard<std::mutex> lock(mutex);
    ended = true;
    readerEnded.notify_all();
}

int CToolProcess::waitForExit(DWORD timeoutMs) {
    if (WaitForSingleObject(process, timeoutMs) != WAIT_OBJECT_0) return -1;
    {
        // The process has gone, but its last bytes may still be on their way through the
        // readers: its output is whole once both pipes have ended.
        std::unique_lock<std::mutex> lock(mutex);
        readerEnded.wait_for(lock, std::chrono::seconds(5), [&] { return outEnded && errEnded; });
    }
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    return static_cast<int>(code);
}

bool CToolProcess::waitForOutput(const std::string& part, DWORD timeoutMs) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const bool ended = waitForExit(0) != -1;
        if (getStdout().find(part) != std::string::npos) return true;
        if (ended) {
            // The readers may still hold the last bytes.
            Sleep(50);
            return getStdout().find(part) != std::string::npos;
        }
        if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(timeoutMs)) return false;
        Sleep(20);
    }
}

std::string CToolProcess::getStdout() {
    std::lock_guard<std::mutex> lock(mutex);
    return out;
}

std::string CToolProcess::getStderr() {
    std::lock_guard<std::mutex> lock(mutex);
    return err;
}

void CToolProcess::sendCtrlC() {
    if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, processId))
        throw std::runtime_error("GenerateConsoleCtrlEvent failed: " + std::to_string(GetLastError()));
}

void CToolProcess::terminate() {
    TerminateProcess(process, 1);
    WaitForSingleObject(process, 10000);
}

void CToolProcess::giveProcessAConsole() {
    FreeConsole();
    if (!AllocConsole()) throw std::runtime_error("AllocConsole failed: " + std::to_string(GetLastError()));
    SetConsoleCtrlHandler(nullptr, TRUE);
}

std::string valueAfter(const std::string& text, const std::string& prefix) {
    const size_t at = text.rfind(prefix);
    if (at == std::string::npos) return std::string();
    const size_t start = at + prefix.size();
    return text.substr(start, text.find('\n', start) - start);
}

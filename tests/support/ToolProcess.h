#pragma once

#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A program of the build run as a real process of its own, in a process group of its own, with
// its stdout and stderr collected as it writes them.
//
// Console control events need a console: under Wine a program started from a Unix shell that
// is not a terminal has none, and GenerateConsoleCtrlEvent fails with 12 until the test process
// makes one (see giveProcessAConsole).
class CToolProcess {
public:
    CToolProcess(const std::wstring& program, const std::vector<std::wstring>& arguments);
    ~CToolProcess();
    CToolProcess(const CToolProcess&) = delete;
    CToolProcess& operator=(const CToolProcess&) = delete;

    // The exit code, or -1 when the process still runs after timeoutMs. Once it has ended, its
    // output is whole (or as whole as it got within 5 s of its end).
    int waitForExit(DWORD timeoutMs);
    // Whether a line of stdout containing part appeared within timeoutMs; false at once when
    // the process ended without one.
    bool waitForOutput(const std::string& part, DWORD timeoutMs);
    std::string getStdout();
    std::string getStderr();

    // CTRL_C_EVENT to the process's group.
    void sendCtrlC();
    // Ends the process the way a crash would: no handler, no tear-down.
    void terminate();

    DWORD getProcessId() const { return processId; }

    // Gives the calling process a console of its own, with Ctrl-C ignored, so that it can send
    // console control events to the processes it starts.
    static void giveProcessAConsole();

private:
    void collect(HANDLE pipe, std::string& text, bool& ended);

    HANDLE process = nullptr;
    DWORD processId = 0;
    std::mutex mutex;
    std::string out, err;
    bool outEnded = false, errEnded = false;
    std::condition_variable readerEnded;
    std::thread outReader, errReader;
};

// The stdout text after the last "prefix", up to the end of its line (empty when absent).
std::string valueAfter(const std::string& text, const std::string& prefix);

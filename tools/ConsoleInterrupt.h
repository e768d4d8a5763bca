#pragma once

#include <vesk/WindowsFileHandle.h>

#include <functional>
#include <mutex>

// Ctrl-C, Ctrl-Break and the console's close, logoff and shutdown events, turned into one
// event that the program's thread waits on, and a count of them. Ctrl-C and Ctrl-Break return at
// once; for the others Windows ends the process as soon as the handler returns, so the handler
// holds on until the program says it has finished (or the system's patience is nearly spent).
// One object at a time, for as long as the program runs: its handler is never removed.
class CConsoleInterrupt {
public:
    CConsoleInterrupt();
    ~CConsoleInterrupt();
    CConsoleInterrupt(const CConsoleInterrupt&) = delete;
    CConsoleInterrupt& operator=(const CConsoleInterrupt&) = delete;

    bool isInterrupted() const;
    void waitUntilInterrupted() const;
    // False when no interrupt came within timeoutMs.
    bool waitUntilInterrupted(int timeoutMs) const;
    // The disk is unmounted: a close event may now let the process go. Destruction says so too.
    void setFinished();
    // Called on the handler's thread at each interrupt, with the number of interrupts so far
    // (1 for the first), until replaced: what ends a wait that the program's thread is in. The
    // replacement waits for a call under way, so the one replaced is never called afterwards.
    void setOnInterrupt(std::function<void(int count)> onInterrupt);

private:
    static int __stdcall onControl(unsigned long event);

    vesk::CWindowsFileHandle interrupted;
    vesk::CWindowsFileHandle finished;
    std::mutex mutex;
    int count = 0;
    std::function<void(int count)> onInterrupt;
};

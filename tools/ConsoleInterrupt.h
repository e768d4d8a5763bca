#pragma once

#include <vesk/WindowsFileHandle.h>

// Ctrl-C, Ctrl-Break and the console's close, logoff and shutdown events, turned into one
// event that the program's thread waits on. Ctrl-C and Ctrl-Break return at once; for the
// others Windows ends the process as soon as the handler returns, so the handler holds on
// until the program says it has finished (or the system's patience is nearly spent).
class CConsoleInterrupt {
public:
    CConsoleInterrupt();
    ~CConsoleInterrupt();
    CConsoleInterrupt(const CConsoleInterrupt&) = delete;
    CConsoleInterrupt& operator=(const CConsoleInterrupt&) = delete;

    bool isInterrupted() const;
    void waitUntilInterrupted() const;
    // The disk is unmounted: a close event may now let the process go. Destruction says so too.
    void setFinished();

private:
    static int __stdcall onControl(unsigned long event);

    vesk::CWindowsFileHandle interrupted;
    vesk::CWindowsFileHandle finished;
};

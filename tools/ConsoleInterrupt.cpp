#include "ConsoleInterrupt.h"

#include <vesk/Error.h>

#include <windows.h>

namespace {

// Windows gives a handler of a close event 5 s before it ends the process.
constexpr DWORD closeGraceMs = 4500;

CConsoleInterrupt* current = nullptr;

HANDLE makeEvent() {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!event)
        vesk::throwSysError(vesk::getLastSysError(),
                            vesk::CProps().add(L"func", L"CreateEventW").add(L"action", L"CConsoleInterrupt construct"));
    return event;
}

}  // namespace

CConsoleInterrupt::CConsoleInterrupt() : interrupted(makeEvent()), finished(makeEvent()) {
    current = this;
    // A process started in a group of its own has Ctrl-C turned off; a tool that is told to
    // stop with it turns it on again.
    SetConsoleCtrlHandler(nullptr, FALSE);
    if (!SetConsoleCtrlHandler(&CConsoleInterrupt::onControl, TRUE))
        vesk::throwSysError(vesk::getLastSysError(), vesk::CProps()
                                                         .add(L"func", L"SetConsoleCtrlHandler")
                                                         .add(L"action", L"CConsoleInterrupt construct"));
}

CConsoleInterrupt::~CConsoleInterrupt() {
    setFinished();
    SetConsoleCtrlHandler(&CConsoleInterrupt::onControl, FALSE);
    current = nullptr;
}

bool CConsoleInterrupt::isInterrupted() const { return WaitForSingleObject(interrupted.get(), 0) == WAIT_OBJECT_0; }

void CConsoleInterrupt::waitUntilInterrupted() const { WaitForSingleObject(interrupted.get(), INFINITE); }

void CConsoleInterrupt::setFinished() { SetEvent(finished.get()); }

int __stdcall CConsoleInterrupt::onControl(unsigned long event) {
    if (!current) return FALSE;
    SetEvent(current->interrupted.get());
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) WaitForSingleObject(current->finished.get(), closeGraceMs);
    return TRUE;
}

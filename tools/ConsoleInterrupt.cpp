#include "ConsoleInterrupt.h"

#include <vesk/Error.h>

#include <windows.h>

#include <atomic>

namespace {

// Windows gives a handler of a close event 5 s before it ends the process.
constexpr DWORD closeGraceMs = 4500;

std::atomic<CConsoleInterrupt*> current{nullptr};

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
    if (!SetConsoleCtrlHandler(&CConsoleInterrupt::onControl, TRUE))
        vesk::throwSysError(vesk::getLastSysError(), vesk::CProps()
                                                         .add(L"func", L"SetConsoleCtrlHandler")
                                                         .add(L"action", L"CConsoleInterrupt construct"));
    // A process started in a group of its own has Ctrl-C turned off; a tool that is told to
    // stop with it turns it on again, once its handler is there: a Ctrl-C in between would end
    // the process through the system's default handler.
    SetConsoleCtrlHandler(nullptr, FALSE);
}

CConsoleInterrupt::~CConsoleInterrupt() {
    setFinished();
    // The handler stays: a Ctrl-C while the process ends would otherwise reach the system's
    // default handler, which ends the process with code 0 whatever the program meant to return.
    // It takes such a one as handled; one under way finishes first.
    current = nullptr;
    std::lock_guard<std::mutex> lock(mutex);
}

bool CConsoleInterrupt::isInterrupted() const { return WaitForSingleObject(interrupted.get(), 0) == WAIT_OBJECT_0; }

void CConsoleInterrupt::waitUntilInterrupted() const { WaitForSingleObject(interrupted.get(), INFINITE); }

bool CConsoleInterrupt::waitUntilInterrupted(int timeoutMs) const {
    return WaitForSingleObject(interrupted.get(), static_cast<DWORD>(timeoutMs)) == WAIT_OBJECT_0;
}

void CConsoleInterrupt::setFinished() { SetEvent(finished.get()); }

void CConsoleInterrupt::setOnInterrupt(std::function<void(int count)> newOnInterrupt) {
    std::lock_guard<std::mutex> lock(mutex);
    onInterrupt = std::move(newOnInterrupt);
}

int __stdcall CConsoleInterrupt::onControl(unsigned long event) {
    CConsoleInterrupt* const interrupt = current;
    if (!interrupt) return TRUE;
    {
        // Each event comes on a thread of its own: one at a time, in order. The event is set
        // first, so that whatever the call ends is seen as interrupted by the one waiting on it.
        std::lock_guard<std::mutex> lock(interrupt->mutex);
        ++interrupt->count;
        SetEvent(interrupt->interrupted.get());
        if (interrupt->onInterrupt) interrupt->onInterrupt(interrupt->count);
    }
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) WaitForSingleObject(interrupt->finished.get(), closeGraceMs);
    return TRUE;
}

#pragma once

#include "Base.h"
#include "Signal.h"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>

namespace vesk {

class VESK_API IRunnable : public virtual IBase {
public:
    virtual void run() = 0;
};

// A thread of its own running runImpl (by default the runnable's run()).
//
// Once a stop is asked, checkContinue() is false and onStop() runs once: at the stop request,
// on the asking thread, or when the thread ends, whichever comes first. An error that leaves
// runImpl ends only this thread. With keepAliveWhileRunning the running thread holds a
// reference to its own object, so the object outlives its last outside reference until
// runImpl has returned; the last release may then happen on the thread itself.
//
// On Windows the running thread also holds a reference to the module whose class it runs (the
// module of the object's virtual table) and leaves through FreeLibraryAndExitThread, so a host
// may unload that module while the thread is still busy: the module goes only once the thread
// has left every piece of code in it and in the modules it depends on.
class VESK_API CThread : public TRequireNewAlloc<CBase> {
public:
    // stackReservation: bytes of address space for the thread's stack, 0 for the system's
    // default; for threads that run shallow code and would otherwise cost a full default stack
    // each (on Windows only; elsewhere the default is kept).
    CThread(IRunnable* runnable, bool keepAliveWhileRunning, size_t stackReservation = 0);
    ~CThread() override;

    static constexpr size_t smallStackReservation = 256 * 1024;

    void deleteThis() const override;
    // Asks the thread to stop; with wait, also waits until it has ended (not when called from
    // the thread itself).
    virtual void stop(bool wait);
    virtual void signalStop();
    virtual bool checkContinue();

    void start();
    bool isStarted() const { return started.load(); }
    bool isFinished() const { return finished.isSet(); }
    // True once the thread has ended (or was never started), false on time-out.
    bool waitUntilFinished(int timeoutMs);

    static void sleep(int ms);

protected:
    virtual void runImpl();
    virtual void onStop();

private:
    void threadMain();
    void runStopHookOnce();
    bool isOwnThread() const;
    void join();

    P<IRunnable> runnable;
    const bool keepAliveWhileRunning;
    const size_t stackReservation;
    std::atomic<bool> started;
    std::atomic<bool> continueRunning;
    std::atomic<bool> stopHookDone;
    CSignal finished;
    mutable std::mutex threadMutex;
#ifdef _WIN32
    static unsigned long __stdcall threadEntry(void* self);
    void* threadHandle;       // HANDLE
    unsigned long threadId;   // 0 before start
    void* pinnedModule;       // HMODULE, held from start until the thread leaves
#else
    std::thread thread;
#endif
};

}  // namespace vesk

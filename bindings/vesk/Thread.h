#pragma once

#include "Base.h"
#include "Signal.h"

#include <atomic>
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
class VESK_API CThread : public TRequireNewAlloc<CBase> {
public:
    CThread(IRunnable* runnable, bool keepAliveWhileRunning);
    ~CThread() override;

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

    P<IRunnable> runnable;
    const bool keepAliveWhileRunning;
    std::atomic<bool> started;
    std::atomic<bool> continueRunning;
    std::atomic<bool> stopHookDone;
    CSignal finished;
    std::mutex threadMutex;
    std::thread thread;
};

}  // namespace vesk

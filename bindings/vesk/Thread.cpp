#include "Thread.h"

#include "Error.h"
#include "Log.h"

#include <chrono>

namespace vesk {

CThread::CThread(IRunnable* runnable, bool keepAliveWhileRunning)
    : runnable(runnable), keepAliveWhileRunning(keepAliveWhileRunning), started(false), continueRunning(true),
      stopHookDone(false) {}

CThread::~CThread() {
    std::lock_guard<std::mutex> lock(threadMutex);
    if (!thread.joinable()) return;
    // The last reference can go on the thread itself (after runImpl returned); it cannot join
    // itself.
    if (thread.get_id() == std::this_thread::get_id()) thread.detach();
    else thread.join();
}

void CThread::deleteThis() const {
    // Without a self reference, a running thread must end before its object goes.
    auto* self = const_cast<CThread*>(this);
    if (!keepAliveWhileRunning && started.load()) {
        std::lock_guard<std::mutex> lock(self->threadMutex);
        if (self->thread.joinable() && self->thread.get_id() != std::this_thread::get_id()) self->thread.join();
    }
    CBase::deleteThis();
}

void CThread::start() {
    std::lock_guard<std::mutex> lock(threadMutex);
    if (started.exchange(true)) throw CError(L"Thread already started.");
    if (keepAliveWhileRunning) addRef();
    try {
        thread = std::thread([this] { threadMain(); });
    } catch (const std::exception& error) {
        started.store(false);
        if (keepAliveWhileRunning) release();
        throw CError(L"Cannot start thread: " + String(error.what()));
    }
}

void CThread::threadMain() {
    try {
        runImpl();
    } catch (...) {
        // An error out of runImpl ends this thread only; runImpl reports its own errors.
    }
    runStopHookOnce();
    finished.set();
    if (keepAliveWhileRunning) release();  // may delete this object
}

void CThread::stop(bool wait) {
    signalStop();
    if (wait && started.load()) {
        std::thread::id self = std::this_thread::get_id();
        bool onOwnThread;
        {
            std::lock_guard<std::mutex> lock(threadMutex);
            onOwnThread = thread.get_id() == self;
        }
        if (!onOwnThread) finished.wait(-1);
    }
}

void CThread::signalStop() {
    continueRunning.store(false);
    runStopHookOnce();
}

bool CThread::checkContinue() { return continueRunning.load(); }

bool CThread::waitUntilFinished(int timeoutMs) {
    if (!started.load()) return true;
    return finished.wait(timeoutMs);
}

void CThread::sleep(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void CThread::runImpl() {
    if (runnable) runnable->run();
}

void CThread::onStop() {}

void CThread::runStopHookOnce() {
    if (stopHookDone.exchange(true)) return;
    try {
        onStop();
    } catch (const std::exception& error) {
        logError(error, L"Error in thread stop hook. Ignoring.", L"");
    } catch (...) {
    }
}

}  // namespace vesk

#pragma once

#include "VeskApi.h"

#include <chrono>
#include <functional>
#include <mutex>

namespace vesk {

// A one-shot timer whose callback runs on a thread of the system's thread pool, so that waiting
// for it costs no thread of its owner's: on Windows a thread-pool timer; elsewhere, where only
// the portable core's tests run, one thread of the process serves every timer.
//
// arm sets the time of the next callback, replacing one set before and not yet begun. The
// callback may arm the timer again (a callback so armed may begin before the one that armed it
// has returned); it must never cancel or destroy its timer, which wait for the callback. Once
// cancel has returned no callback runs and none begins, and arming does nothing. A callback's
// failure is logged: nothing may leave a callback of the system's pool.
class VESK_API CThreadPoolTimer {
public:
    explicit CThreadPoolTimer(std::function<void()> callback);
    // Cancels as cancel() does.
    ~CThreadPoolTimer();
    CThreadPoolTimer(const CThreadPoolTimer&) = delete;
    CThreadPoolTimer& operator=(const CThreadPoolTimer&) = delete;

    // The callback runs once, dueMs (0 or more) from now. False, with nothing armed, once
    // cancelled.
    bool arm(int dueMs);
    // Stops the timer for good: waits for a callback that has begun, and drops one that is due.
    void cancel();

private:
    void fire();
    void runCallback() noexcept;

    const std::function<void()> callback;
    bool cancelled = false;
#ifdef _WIN32
    struct CPoolCallback;
    std::mutex mutex;
    void* timer;  // PTP_TIMER
#else
    // The thread's lock guards the state below and cancelled.
    friend class CTimerThread;
    bool armed = false;
    bool running = false;
    std::chrono::steady_clock::time_point dueAt;
#endif
};

}  // namespace vesk

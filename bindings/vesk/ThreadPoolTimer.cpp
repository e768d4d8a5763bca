#include "ThreadPoolTimer.h"

#include "Error.h"
#include "Log.h"
#include "Props.h"

#include <algorithm>

#ifdef _WIN32
#include <windows.h>
#else
#include <condition_variable>
#include <thread>
#include <vector>
#endif

namespace vesk {

void CThreadPoolTimer::runCallback() noexcept {
    // Nothing may leave a callback of the system's pool: the process would end.
    try {
        callback();
    } catch (const std::exception& error) {
        logError(error, L"A timer's callback failed. Ignoring.", L"");
    }
}

#ifdef _WIN32

struct CThreadPoolTimer::CPoolCallback {
    static void CALLBACK run(PTP_CALLBACK_INSTANCE, PVOID context, PTP_TIMER) {
        static_cast<CThreadPoolTimer*>(context)->fire();
    }
};

CThreadPoolTimer::CThreadPoolTimer(std::function<void()> callback) : callback(std::move(callback)) {
    timer = CreateThreadpoolTimer(&CPoolCallback::run, this, nullptr);
    if (!timer)
        throwSysError(GetLastError(),
                      CProps().add(L"func", L"CreateThreadpoolTimer").add(L"action", L"CThreadPoolTimer CThreadPoolTimer"));
}

CThreadPoolTimer::~CThreadPoolTimer() {
    cancel();
    CloseThreadpoolTimer(static_cast<PTP_TIMER>(timer));
}

bool CThreadPoolTimer::arm(int dueMs) {
    // Relative times are negative, in units of 100 ns.
    ULARGE_INTEGER due;
    due.QuadPart = static_cast<ULONGLONG>(-10000LL * std::max(dueMs, 0));
    FILETIME dueTime;
    dueTime.dwLowDateTime = due.LowPart;
    dueTime.dwHighDateTime = due.HighPart;
    // Under the lock, so that no arming slips in between cancel's flag and its waiting.
    std::lock_guard<std::mutex> lock(mutex);
    if (cancelled) return false;
    SetThreadpoolTimer(static_cast<PTP_TIMER>(timer), &dueTime, 0, 0);
    return true;
}

void CThreadPoolTimer::cancel() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        cancelled = true;
        SetThreadpoolTimer(static_cast<PTP_TIMER>(timer), nullptr, 0, 0);
    }
    // A callback already queued is dropped; one under way is waited for.
    WaitForThreadpoolTimerCallbacks(static_cast<PTP_TIMER>(timer), TRUE);
}

void CThreadPoolTimer::fire() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (cancelled) return;
    }
    runCallback();
}

#else

// The one thread that runs every timer's callbacks, one at a time, in the order they fall due.
// It lives as long as the process.
class CTimerThread {
public:
    static CTimerThread& get() {
        static CTimerThread* const instance = new CTimerThread();
        return *instance;
    }

    bool arm(CThreadPoolTimer& timer, int dueMs) {
        std::lock_guard<std::mutex> lock(mutex);
        if (timer.cancelled) return false;
        timer.dueAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(dueMs, 0));
        if (!timer.armed) armed.push_back(&timer);
        timer.armed = true;
        changed.notify_all();
        return true;
    }

    void cancel(CThreadPoolTimer& timer) {
        std::unique_lock<std::mutex> lock(mutex);
        timer.cancelled = true;
        if (timer.armed) armed.erase(std::find(armed.begin(), armed.end(), &timer));
        timer.armed = false;
        changed.wait(lock, [&] { return !timer.running; });
    }

private:
    CTimerThread() { std::thread([this] { run(); }).detach(); }

    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            if (armed.empty()) {
                changed.wait(lock);
                continue;
            }
            const auto next = std::min_element(armed.begin(), armed.end(), [](const CThreadPoolTimer* a, const CThreadPoolTimer* b) {
                return a->dueAt < b->dueAt;
            });
            CThreadPoolTimer& timer = **next;
            // A copy: the timer may be cancelled and gone while this waits.
            const std::chrono::steady_clock::time_point due = timer.dueAt;
            if (std::chrono::steady_clock::now() < due) {
                changed.wait_until(lock, due);
                continue;
            }
            armed.erase(next);
            timer.armed = false;
            timer.running = true;
            lock.unlock();
            timer.fire();
            lock.lock();
            timer.running = false;
            changed.notify_all();
        }
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<CThreadPoolTimer*> armed;
};

CThreadPoolTimer::CThreadPoolTimer(std::function<void()> callback) : callback(std::move(callback)) {}

CThreadPoolTimer::~CThreadPoolTimer() { cancel(); }

bool CThreadPoolTimer::arm(int dueMs) { return CTimerThread::get().arm(*this, dueMs); }

void CThreadPoolTimer::cancel() { CTimerThread::get().cancel(*this); }

void CThreadPoolTimer::fire() { runCallback(); }

#endif

}  // namespace vesk

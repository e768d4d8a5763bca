/*
 * Keeps a flag under a mutex and wakes waiting threads through a condition variable when it is
 * set.
 */
#include "Signal.h"

#include <chrono>

namespace vesk {

CSignal::CSignal() : state(false) {}
CSignal::~CSignal() {}

void CSignal::set() {
    std::lock_guard<std::mutex> lock(mutex);
    state = true;
    changed.notify_all();
}

void CSignal::reset() {
    std::lock_guard<std::mutex> lock(mutex);
    state = false;
}

bool CSignal::isSet() const {
    std::lock_guard<std::mutex> lock(mutex);
    return state;
}

bool CSignal::wait(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex);
    if (timeoutMs < 0) {
        // The flag is tested before sleeping and after each wake-up: an earlier set returns at
        // once, and a spurious wake-up goes back to waiting.
        changed.wait(lock, [this] { return state; });
        return true;
    }
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return state; });
}

}  // namespace vesk

#include "NbdAbort.h"

namespace klv {

CNbdAbort::CNbdAbort() = default;

CNbdAbort::~CNbdAbort() = default;

void CNbdAbort::trigger() noexcept {
    std::lock_guard<std::mutex> lock(mutex);
    if (triggered.exchange(true)) return;
    for (auto& watcher : watchers) {
        try {
            watcher.second();
        } catch (...) {
            // A watcher that fails has ended what it could; the others still end theirs.
        }
    }
}

int CNbdAbort::watch(std::function<void()> onTrigger) {
    std::lock_guard<std::mutex> lock(mutex);
    if (triggered) {
        onTrigger();
        return 0;
    }
    const int id = nextId++;
    watchers.emplace(id, std::move(onTrigger));
    return id;
}

void CNbdAbort::stopWatching(int id) noexcept {
    std::lock_guard<std::mutex> lock(mutex);
    watchers.erase(id);
}

}  // namespace klv

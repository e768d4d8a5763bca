#pragma once

#include "KalvimoApi.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>

namespace klv {

// An end for the NBD connections of a host that another thread brings about: a console handler
// ends with it an open that waits on a server (a connect to an address that never answers, a
// server that takes the connection and never greets, the first reads of a slow one) before the
// host has a stream to interrupt. Once triggered it stays so: every connect and handshake under
// way or to come fails at once, and every stream opened with it ends its requests as
// CNbdStream::interrupt does.
class KALVIMO_API CNbdAbort {
public:
    CNbdAbort();
    ~CNbdAbort();
    CNbdAbort(const CNbdAbort&) = delete;
    CNbdAbort& operator=(const CNbdAbort&) = delete;

    // From any thread, as often as it comes; returns once everything that watches it has ended
    // what it was in (a stream's request on the wire: within its leaving time).
    void trigger() noexcept;
    bool isTriggered() const noexcept { return triggered; }

    // onTrigger is called once, on the triggering thread (at once, on this one, when triggered
    // already), until stopWatching with the number returned, which waits for a call under way.
    int watch(std::function<void()> onTrigger);
    void stopWatching(int id) noexcept;

private:
    std::atomic<bool> triggered{false};
    // Held while the watchers are called, so that one that stops watching is never called later.
    std::mutex mutex;
    std::map<int, std::function<void()>> watchers;
    int nextId = 1;
};

}  // namespace klv

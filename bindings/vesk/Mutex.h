/*
 * Wraps a recursive mutex and gives it a guard that unlocks on leaving the scope, also by an
 * exception.
 */
#pragma once

#include "VeskApi.h"

#include <mutex>

namespace vesk {

class VESK_API CMutex {
public:
    CMutex();
    CMutex(const CMutex&) = delete;
    CMutex& operator=(const CMutex&) = delete;
    ~CMutex();

    void lock();
    void unlock();

private:
    // Recursive: the owning thread may lock again, with one unlock due for each lock.
    std::recursive_mutex mutex;
};

// Holds a CMutex for its scope.
class VESK_API CMutexLock {
public:
    explicit CMutexLock(CMutex& mutex);
    CMutexLock(const CMutexLock&) = delete;
    CMutexLock& operator=(const CMutexLock&) = delete;
    ~CMutexLock();

private:
    CMutex& mutex;
};

}  // namespace vesk

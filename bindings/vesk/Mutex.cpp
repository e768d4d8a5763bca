/*
 * Forwards locking to a recursive mutex and ties a lock to a scope.
 */
#include "Mutex.h"

namespace vesk {

CMutex::CMutex() {}
CMutex::~CMutex() {}
void CMutex::lock() { mutex.lock(); }
void CMutex::unlock() { mutex.unlock(); }

CMutexLock::CMutexLock(CMutex& mutex) : mutex(mutex) { mutex.lock(); }
CMutexLock::~CMutexLock() { mutex.unlock(); }

}  // namespace vesk

#pragma once

#include <windows.h>

// Serialises service starts across the test processes of one Wine session. Wine's service
// manager lets one start wait only 3 s for another to finish and then fails it with 1055
// (ERROR_SERVICE_DATABASE_LOCKED); with many tests starting drivers at once under load, a start
// can wait longer than that.
class CServiceStartLock {
public:
    CServiceStartLock() : mutex(CreateMutexW(nullptr, FALSE, L"kalvimo-tests-service-start")) {
        // An abandoned mutex (a test process that died holding it) is as good as a free one.
        if (mutex) WaitForSingleObject(mutex, 120000);
    }
    ~CServiceStartLock() {
        if (!mutex) return;
        ReleaseMutex(mutex);
        CloseHandle(mutex);
    }
    CServiceStartLock(const CServiceStartLock&) = delete;
    CServiceStartLock& operator=(const CServiceStartLock&) = delete;

private:
    HANDLE mutex;
};

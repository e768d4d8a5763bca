/*
 * Swaps itself in for the library's device control call, so that a test can read back the codes
 * that were issued and make the volume lock fail. The replacement is a plain function, hence the
 * state at file scope: the constructor resets it before installing the function, the destructor
 * uninstalls before it clears the refusal.
 */
#include "VolumeControlRecorder.h"

#include "bindings/VolumeControl.h"

#include <winioctl.h>

#include <atomic>
#include <mutex>

namespace {

std::mutex mutex;
std::vector<DWORD> recorded;
std::atomic<DWORD> lockError{0};

BOOL WINAPI record(HANDLE volume, DWORD code, LPVOID input, DWORD inputLength, LPVOID output, DWORD outputLength,
                   LPDWORD returned, LPOVERLAPPED overlapped) {
    {
        // The mutex covers only the append, so a slow control does not hold up getCodes on another
        // thread.
        std::lock_guard<std::mutex> lock(mutex);
        recorded.push_back(code);
    }
    if (code == FSCTL_LOCK_VOLUME && lockError.load() != 0) {
        SetLastError(lockError.load());
        return FALSE;
    }
    return DeviceIoControl(volume, code, input, inputLength, output, outputLength, returned, overlapped);
}

}  // namespace

CVolumeControlRecorder::CVolumeControlRecorder() {
    std::lock_guard<std::mutex> lock(mutex);
    recorded.clear();
    lockError.store(0);
    klv::setVolumeControlFunction(&record);
}

CVolumeControlRecorder::~CVolumeControlRecorder() {
    klv::setVolumeControlFunction(nullptr);
    lockError.store(0);
}

void CVolumeControlRecorder::refuseLock(DWORD error) { lockError.store(error); }

std::vector<DWORD> CVolumeControlRecorder::getCodes() const {
    std::lock_guard<std::mutex> lock(mutex);
    return recorded;
}

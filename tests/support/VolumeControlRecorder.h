#pragma once

#include <windows.h>

#include <vector>

// Takes the place of DeviceIoControl for the library's volume controls while it exists: keeps
// the codes in order and passes them on, or refuses the lock with a chosen error, which Wine
// itself never does.
class CVolumeControlRecorder {
public:
    CVolumeControlRecorder();
    ~CVolumeControlRecorder();
    CVolumeControlRecorder(const CVolumeControlRecorder&) = delete;
    CVolumeControlRecorder& operator=(const CVolumeControlRecorder&) = delete;

    // Every lock fails with error until this is called again with 0.
    void refuseLock(DWORD error);
    std::vector<DWORD> getCodes() const;
};

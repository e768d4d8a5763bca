/*
 * Sends volume controls through one replaceable, atomic function pointer.
 */
#include "VolumeControl.h"

#include <atomic>

namespace klv {

namespace {
std::atomic<VolumeControlFunction> current{&DeviceIoControl};
}  // namespace

VolumeControlFunction setVolumeControlFunction(VolumeControlFunction function) {
    return current.exchange(function ? function : &DeviceIoControl);
}

bool sendVolumeControl(HANDLE volume, DWORD code) {
    // Without an OVERLAPPED, DeviceIoControl requires somewhere to store the byte count, even with
    // no output buffer.
    DWORD returned = 0;
    return current.load()(volume, code, nullptr, 0, nullptr, 0, &returned, nullptr) != FALSE;
}

}  // namespace klv

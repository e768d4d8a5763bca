// The C functions of kalvimo.h over the two exported classes.
#include "kalvimo.h"

#include "Arguments.h"
#include "CallbackStream.h"
#include "DiskHandle.h"
#include "LastError.h"
#include "LogCallbackSink.h"
#include "TextResult.h"
#include "VirtualDiskController.h"
#include "VirtualDiskKernelExtensionController.h"

#include <vesk/Error.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

struct kalvimo_driver {
    explicit kalvimo_driver(const wchar_t* path)
        : controller(vesk::TPathImpl<vesk::CWindowsPathTraits>(vesk::String(path))) {}

    klv::CVirtualDiskKernelExtensionController controller;
};

namespace {

using klv::ensureArgument;
using klv::isDriveLetterArgument;
using klv::isSectorSizeArgument;

// The sizes of kalvimo_callbacks that hosts pass: this header's, and that of hosts built before
// the release callback existed.
bool isKnownCallbacksSize(uint32_t size) {
    return size == sizeof(kalvimo_callbacks) || size == offsetof(kalvimo_callbacks, release);
}

// The body of a driver function: the handle checked, then the controller's operation.
template <class TDriver, class TOperation>
kalvimo_status callOnDriver(TDriver* driver, const wchar_t* function, TOperation operation) {
    return klv::guardCall([&] {
        ensureArgument(driver, function, L"driver is null");
        operation(driver->controller);
    });
}

// The one place where the C interface ends a disk. Unforced, a refusal throws out of
// ensureUnmounted with the disk still mounted and served, and the handle stays the host's; a
// failed last flush throws once the disk is gone, and the handle goes with it, as after a forced
// unmount, which always frees the handle and reports that failure the same way.
void unmountDisk(kalvimo_disk* disk, bool force) {
    std::unique_ptr<kalvimo_disk> handle(disk);
    vesk::CError flushFailure(L"");
    try {
        disk->controller->ensureUnmounted(force);
    } catch (...) {
        if (!force && !disk->controller->getFlushFailure(flushFailure)) handle.release();
        throw;
    }
    if (disk->controller->getFlushFailure(flushFailure)) throw flushFailure;
}

// Bytes of kalvimo_disk_counters that every version fills: struct_size and read.
constexpr size_t smallestCountersSize = offsetof(kalvimo_disk_counters, read) + sizeof(kalvimo_request_counts);

kalvimo_request_counts toRequestCounts(const klv::CDiskCountersSnapshot::CKind& kind) {
    return kalvimo_request_counts{kind.requests, kind.bytes, kind.errors};
}

kalvimo_server_state toServerState(klv::ENbdServerState state) {
    switch (state) {
    case klv::ENbdServerState::connected: return KALVIMO_SERVER_CONNECTED;
    case klv::ENbdServerState::reconnecting: return KALVIMO_SERVER_RECONNECTING;
    case klv::ENbdServerState::givenUp: return KALVIMO_SERVER_GIVEN_UP;
    default: return KALVIMO_SERVER_NONE;
    }
}

void fillCounters(const klv::CDiskCountersSnapshot& snapshot, kalvimo_disk_counters& counters) {
    std::memset(&counters, 0, sizeof counters);
    counters.struct_size = sizeof counters;
    counters.read = toRequestCounts(snapshot.read);
    counters.write = toRequestCounts(snapshot.write);
    counters.trim = toRequestCounts(snapshot.trim);
    counters.flush = toRequestCounts(snapshot.flush);
    for (const auto& entry : snapshot.errorsByCode) {
        if (counters.error_code_count < KALVIMO_ERROR_CODE_SLOTS) {
            counters.error_codes[counters.error_code_count++] =
                kalvimo_error_count{static_cast<uint32_t>(entry.first), entry.second};
        } else {
            counters.other_errors += entry.second;
        }
    }
    counters.timed_requests = snapshot.timedRequests;
    counters.time_median_us = snapshot.medianUs;
    counters.time_p90_us = snapshot.p90Us;
    counters.time_p99_us = snapshot.p99Us;
    counters.time_max_us = snapshot.maxUs;
    counters.server_state = toServerState(snapshot.nbdState);
    counters.server_reconnects = snapshot.nbdReconnects;
    const std::wstring error = snapshot.nbdLastError.toStdWString();
    const size_t units = std::min<size_t>(error.size(), KALVIMO_SERVER_ERROR_UNITS - 1);
    std::memcpy(counters.server_last_error, error.data(), units * sizeof(wchar_t));
    counters.server_last_error[units] = L'\0';
    counters.overlay_blocks = snapshot.overlayBlocks;
    counters.overlay_block_size = static_cast<uint32_t>(snapshot.overlayBlockSize);
}

}  // namespace

extern "C" {

kalvimo_status KALVIMO_CALL kalvimo_get_version(uint32_t* version) {
    return klv::guardCall([&] {
        ensureArgument(version, L"kalvimo_get_version", L"version is null");
        *version = KALVIMO_VERSION;
    });
}

kalvimo_status KALVIMO_CALL kalvimo_get_last_error(kalvimo_status* kind, int64_t* code) {
    const klv::CLastError& error = klv::lastErrorOfThread();
    if (kind) *kind = error.kind;
    if (code) *code = error.code;
    return KALVIMO_OK;
}

kalvimo_status KALVIMO_CALL kalvimo_get_last_error_text(wchar_t* buffer, size_t capacity, size_t* length) {
    // The copy of a failure of its own would take the place of the error it was asked for.
    const klv::CLastError& error = klv::lastErrorOfThread();
    if (length) *length = error.textLength;
    if (!buffer && capacity > 0) return KALVIMO_ERROR_INVALID_ARGUMENT;
    if (capacity <= error.textLength) {
        if (capacity > 0) buffer[0] = L'\0';
        return KALVIMO_ERROR_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, error.text, (error.textLength + 1) * sizeof(wchar_t));
    return KALVIMO_OK;
}

kalvimo_status KALVIMO_CALL kalvimo_set_log_callback(kalvimo_log_callback callback, void* context) {
    return klv::guardCall([&] { klv::CLogCallbackSink::install(callback, context); });
}

kalvimo_status KALVIMO_CALL kalvimo_driver_open(const wchar_t* driverPath, kalvimo_driver** driver) {
    return klv::guardCall([&] {
        ensureArgument(driverPath, L"kalvimo_driver_open", L"driver_path is null");
        ensureArgument(driver, L"kalvimo_driver_open", L"driver is null");
        *driver = new kalvimo_driver(driverPath);
    });
}

kalvimo_status KALVIMO_CALL kalvimo_driver_close(kalvimo_driver* driver) {
    return klv::guardCall([&] { delete driver; });
}

kalvimo_status KALVIMO_CALL kalvimo_driver_install(kalvimo_driver* driver) {
    return callOnDriver(driver, L"kalvimo_driver_install", [](auto& controller) { controller.install(); });
}

kalvimo_status KALVIMO_CALL kalvimo_driver_uninstall(kalvimo_driver* driver) {
    return callOnDriver(driver, L"kalvimo_driver_uninstall", [](auto& controller) { controller.uninstall(); });
}

kalvimo_status KALVIMO_CALL kalvimo_driver_start(kalvimo_driver* driver) {
    return callOnDriver(driver, L"kalvimo_driver_start", [](auto& controller) { controller.ensureStarted(); });
}

kalvimo_status KALVIMO_CALL kalvimo_driver_stop(kalvimo_driver* driver) {
    return callOnDriver(driver, L"kalvimo_driver_stop", [](auto& controller) { controller.ensureStopped(); });
}

kalvimo_status KALVIMO_CALL kalvimo_driver_is_started(const kalvimo_driver* driver, int* started) {
    return callOnDriver(driver, L"kalvimo_driver_is_started", [&](auto& controller) {
        ensureArgument(started, L"kalvimo_driver_is_started", L"started is null");
        *started = controller.isStarted() ? 1 : 0;
    });
}

kalvimo_status KALVIMO_CALL kalvimo_driver_wait(const kalvimo_driver* driver, kalvimo_driver_condition condition,
                                                int timeoutMs, int* reached) {
    return callOnDriver(driver, L"kalvimo_driver_wait", [&](auto& controller) {
        ensureArgument(reached, L"kalvimo_driver_wait", L"reached is null");
        bool result = false;
        switch (condition) {
        case KALVIMO_DRIVER_INSTALLED: result = controller.waitUntilInstalled(timeoutMs); break;
        case KALVIMO_DRIVER_STARTED: result = controller.waitUntilStarted(timeoutMs); break;
        case KALVIMO_DRIVER_STOPPED: result = controller.waitUntilStopped(timeoutMs); break;
        case KALVIMO_DRIVER_UNINSTALLED: result = controller.waitUntilUninstalled(timeoutMs); break;
        default: ensureArgument(false, L"kalvimo_driver_wait", L"condition is not a kalvimo_driver_condition");
        }
        *reached = result ? 1 : 0;
    });
}

kalvimo_status KALVIMO_CALL kalvimo_driver_get_control_device_path(const kalvimo_driver* driver, wchar_t* buffer,
                                                                   size_t capacity, size_t* length) {
    const wchar_t* function = L"kalvimo_driver_get_control_device_path";
    return klv::returnText(buffer, capacity, length, function, [&] {
        ensureArgument(driver, function, L"driver is null");
        return driver->controller.getControlDevicePath();
    });
}

kalvimo_status KALVIMO_CALL kalvimo_driver_register_event_source(const kalvimo_driver* driver) {
    return callOnDriver(driver, L"kalvimo_driver_register_event_source",
                        [](auto& controller) { controller.ensureRegistryStuffOK(); });
}

kalvimo_status KALVIMO_CALL kalvimo_disk_mount(const wchar_t* controlDevicePath, const kalvimo_callbacks* callbacks,
                                               wchar_t driveLetter, uint32_t sectorSize, kalvimo_disk** disk) {
    return klv::guardCall([&] {
        const wchar_t* function = L"kalvimo_disk_mount";
        ensureArgument(callbacks, function, L"callbacks is null");
        ensureArgument(isKnownCallbacksSize(callbacks->struct_size), function,
                       L"callbacks->struct_size is not sizeof(kalvimo_callbacks) of this or an earlier version");
        // Members beyond an older host's structure are null.
        kalvimo_callbacks given;
        std::memset(&given, 0, sizeof given);
        std::memcpy(&given, callbacks, callbacks->struct_size);
        given.struct_size = sizeof given;
        // The stream owes the host its release from here on, whatever fails below: it calls it
        // when it goes, at the latest once the worker has returned from its last callback.
        const vesk::P<klv::CCallbackStream> stream = klv::CCallbackStream::create(given);

        ensureArgument(controlDevicePath, function, L"control_device_path is null");
        ensureArgument(given.get_size, function, L"callbacks->get_size is null");
        ensureArgument(given.read, function, L"callbacks->read is null");
        ensureArgument(given.write || !given.discard, function, L"callbacks->discard is given for a read-only disk");
        ensureArgument(isDriveLetterArgument(driveLetter), function, L"drive_letter is neither 0 nor A to Z");
        ensureArgument(isSectorSizeArgument(sectorSize), function,
                       L"sector_size is none of 512, 1024, 2048 and 4096");
        ensureArgument(disk, function, L"disk is null");

        auto mounted = std::make_unique<kalvimo_disk>();
        mounted->controller = new klv::CVirtualDiskController(
            controlDevicePath, stream.get(), given.write ? stream.get() : nullptr, driveLetter, sectorSize);
        *disk = mounted.release();
    });
}

kalvimo_status KALVIMO_CALL kalvimo_disk_unmount(kalvimo_disk* disk, int force) {
    return klv::guardCall([&] {
        if (disk) unmountDisk(disk, force != 0);
    });
}

kalvimo_status KALVIMO_CALL kalvimo_disk_get_mount_point(const kalvimo_disk* disk, wchar_t* buffer, size_t capacity,
                                                         size_t* length) {
    const wchar_t* function = L"kalvimo_disk_get_mount_point";
    return klv::returnText(buffer, capacity, length, function, [&] {
        ensureArgument(disk, function, L"disk is null");
        return disk->controller->getMountPoint();
    });
}

kalvimo_status KALVIMO_CALL kalvimo_disk_get_device_path(const kalvimo_disk* disk, wchar_t* buffer, size_t capacity,
                                                         size_t* length) {
    const wchar_t* function = L"kalvimo_disk_get_device_path";
    return klv::returnText(buffer, capacity, length, function, [&] {
        ensureArgument(disk, function, L"disk is null");
        return disk->controller->getVirtualDiskDevicePath();
    });
}

kalvimo_status KALVIMO_CALL kalvimo_disk_get_counters(const kalvimo_disk* disk, kalvimo_disk_counters* counters) {
    return klv::guardCall([&] {
        const wchar_t* function = L"kalvimo_disk_get_counters";
        ensureArgument(disk, function, L"disk is null");
        ensureArgument(counters, function, L"counters is null");
        const uint32_t size = counters->struct_size;
        ensureArgument(size >= smallestCountersSize && size <= sizeof(kalvimo_disk_counters), function,
                       L"counters->struct_size is not sizeof(kalvimo_disk_counters) of this or an earlier version");
        kalvimo_disk_counters filled;
        fillCounters(disk->controller->getCounters(), filled);
        // An earlier version's structure is this one's beginning.
        filled.struct_size = size;
        std::memcpy(counters, &filled, size);
    });
}

}  // extern "C"

// kalvimo_disk_mount_source: a disk from a source named by a text, opened by CDiskSource.
#include "kalvimo.h"

#include "Arguments.h"
#include "DiskHandle.h"
#include "DiskSource.h"
#include "LastError.h"

#include <vesk/Error.h>

#include <memory>

namespace {

constexpr const wchar_t* mountSourceFunction = L"kalvimo_disk_mount_source";

void ensureSourceArgument(bool condition, const wchar_t* problem) {
    klv::ensureArgument(condition, mountSourceFunction, problem);
}

struct CSourceAndDisk {
    klv::CDiskSourceOptions source;
    klv::CDiskOptions disk;
};

// The C options as the opener takes them: 0 keeps each default.
CSourceAndDisk sourceOptionsOf(const kalvimo_source_options* options) {
    CSourceAndDisk result;
    if (!options) return result;
    ensureSourceArgument(options->struct_size == sizeof(kalvimo_source_options),
                         L"options->struct_size is not sizeof(kalvimo_source_options)");
    ensureSourceArgument(options->nbd_timeout_ms >= 0, L"options->nbd_timeout_ms is negative");
    ensureSourceArgument(options->nbd_give_up_ms >= -1, L"options->nbd_give_up_ms is below -1");
    ensureSourceArgument(options->nbd_flush_interval_ms >= 0, L"options->nbd_flush_interval_ms is negative");
    result.source.readOnly = options->read_only != 0;
    if (options->nbd_timeout_ms > 0) result.source.nbd.timeoutMs = options->nbd_timeout_ms;
    if (options->nbd_give_up_ms != 0) result.source.nbd.giveUpMs = options->nbd_give_up_ms;
    if (options->nbd_flush_interval_ms > 0) result.source.nbd.flushIntervalMs = options->nbd_flush_interval_ms;
    result.source.nbd.writeThrough = options->nbd_write_through != 0;
    ensureSourceArgument(options->partition >= 0, L"options->partition is negative");
    ensureSourceArgument(!(options->overlay_path && options->temporary_overlay),
                         L"options->overlay_path and options->temporary_overlay are both set");
    ensureSourceArgument(!options->overlay_path || options->overlay_path[0] != 0,
                         L"options->overlay_path is empty (null for no overlay)");
    result.disk.partition = options->partition;
    result.disk.readOnly = options->read_only != 0;
    if (options->overlay_path) result.disk.overlayPath = options->overlay_path;
    result.disk.temporaryOverlay = options->temporary_overlay != 0;
    // Under an overlay the source is only read, and nobody else may write it.
    if (result.disk.temporaryOverlay || options->overlay_path) {
        result.source.readOnly = true;
        result.source.keepWritersOut = true;
    }
    return result;
}

}  // namespace

extern "C" {

kalvimo_status KALVIMO_CALL kalvimo_disk_mount_source(const wchar_t* controlDevicePath, const wchar_t* source,
                                                      const kalvimo_source_options* options, wchar_t driveLetter,
                                                      uint32_t sectorSize, kalvimo_disk** disk) {
    return klv::guardCall([&] {
        ensureSourceArgument(controlDevicePath, L"control_device_path is null");
        ensureSourceArgument(source, L"source is null");
        ensureSourceArgument(klv::isDriveLetterArgument(driveLetter), L"drive_letter is neither 0 nor A to Z");
        ensureSourceArgument(sectorSize == 0 || klv::isSectorSizeArgument(sectorSize),
                             L"sector_size is not 0, 512, 1024, 2048 or 4096");
        ensureSourceArgument(disk, L"disk is null");
        const CSourceAndDisk sourceOptions = sourceOptionsOf(options);

        const vesk::P<klv::CDiskSource> opened = new klv::CDiskSource(source, sourceOptions.source);
        const vesk::P<klv::CDiskSource::CDisk> planned = opened->openDisk(sourceOptions.disk);
        const long long sectors = planned->chooseSectorSize(sectorSize);
        auto mounted = std::make_unique<kalvimo_disk>();
        // The controller holds the disk's layers until the disk is unmounted; the opener may go now.
        mounted->controller =
            new klv::CVirtualDiskController(controlDevicePath, planned->getLayer(), driveLetter, sectors);
        *disk = mounted.release();
    });
}

}  // extern "C"

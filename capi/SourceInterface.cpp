// The sources of the C interface: kalvimo_source_open and the disks of an opened source, and
// kalvimo_disk_mount_source, which does both at once, all through CDiskSource; and an overlay's
// commit into its source (COverlayCommit).
#include "kalvimo.h"

#include "Arguments.h"
#include "DiskHandle.h"
#include "DiskSource.h"
#include "LastError.h"
#include "OverlayCommit.h"
#include "TextResult.h"

#include <vesk/Error.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <memory>

struct kalvimo_source {
    vesk::P<klv::CDiskSource> source;
};

namespace {

using klv::ensureArgument;

// The sizes of kalvimo_source_options that hosts pass: this header's, that of hosts built before
// the TLS members existed (0.3), and before the format member (0.2).
bool isKnownOptionsSize(uint32_t size) {
    return size == sizeof(kalvimo_source_options) || size == offsetof(kalvimo_source_options, tls_ca_file) ||
           size == offsetof(kalvimo_source_options, format);
}

// The options as this header has them, the members beyond an older host's structure zero (their
// defaults); null options are the defaults. Nothing is read beyond the host's struct_size.
kalvimo_source_options optionsOf(const kalvimo_source_options* options, const wchar_t* function) {
    kalvimo_source_options given;
    std::memset(&given, 0, sizeof given);
    given.struct_size = sizeof given;
    if (!options) return given;
    ensureArgument(isKnownOptionsSize(options->struct_size), function,
                   L"options->struct_size is not sizeof(kalvimo_source_options) of this or an earlier version");
    std::memcpy(&given, options, options->struct_size);
    given.struct_size = sizeof given;
    return given;
}

klv::EImageFormat imageFormatOf(kalvimo_image_format format, const wchar_t* function) {
    switch (format) {
    case KALVIMO_FORMAT_AUTO:
        return klv::EImageFormat::automatic;
    case KALVIMO_FORMAT_RAW:
        return klv::EImageFormat::raw;
    case KALVIMO_FORMAT_VHD:
        return klv::EImageFormat::vhd;
    case KALVIMO_FORMAT_VHDX:
        return klv::EImageFormat::vhdx;
    case KALVIMO_FORMAT_VMDK:
        return klv::EImageFormat::vmdk;
    case KALVIMO_FORMAT_QCOW2:
        return klv::EImageFormat::qcow2;
    case KALVIMO_FORMAT_VDI:
        return klv::EImageFormat::vdi;
    }
    ensureArgument(false, function, L"options->format is not a kalvimo_image_format");
    return klv::EImageFormat::automatic;
}

// The source as kalvimo_source_open takes it from the options: 0 keeps each default.
klv::CDiskSourceOptions sourceOptionsOf(const kalvimo_source_options* hostOptions, const wchar_t* function) {
    klv::CDiskSourceOptions result;
    if (!hostOptions) return result;
    const kalvimo_source_options given = optionsOf(hostOptions, function);
    const kalvimo_source_options* options = &given;
    result.format = imageFormatOf(options->format, function);
    ensureArgument(options->nbd_timeout_ms >= 0, function, L"options->nbd_timeout_ms is negative");
    ensureArgument(options->nbd_give_up_ms >= -1, function, L"options->nbd_give_up_ms is below -1");
    ensureArgument(options->nbd_flush_interval_ms >= 0, function, L"options->nbd_flush_interval_ms is negative");
    result.readOnly = options->read_only != 0;
    if (options->nbd_timeout_ms > 0) result.nbd.timeoutMs = options->nbd_timeout_ms;
    if (options->nbd_give_up_ms != 0) result.nbd.giveUpMs = options->nbd_give_up_ms;
    if (options->nbd_flush_interval_ms > 0) result.nbd.flushIntervalMs = options->nbd_flush_interval_ms;
    result.nbd.writeThrough = options->nbd_write_through != 0;
    klv::CTlsOptions& tls = result.nbd.tls;
    if (options->tls_ca_file) tls.caFile = options->tls_ca_file;
    if (options->tls_server_name) tls.serverName = options->tls_server_name;
    if (options->tls_client_cert_file) tls.clientCertificateFile = options->tls_client_cert_file;
    if (options->tls_client_cert_password_file) tls.clientCertificatePasswordFile = options->tls_client_cert_password_file;
    if (options->tls_client_cert_thumbprint) tls.clientCertificateThumbprint = options->tls_client_cert_thumbprint;
    // Under an overlay the source is only read, and nobody else may write it.
    if (options->temporary_overlay || options->overlay_path) {
        result.readOnly = true;
        result.keepWritersOut = true;
    }
    return result;
}

// What one disk is made of, from the same options.
klv::CDiskOptions diskOptionsOf(const kalvimo_source_options* hostOptions, const wchar_t* function) {
    klv::CDiskOptions result;
    if (!hostOptions) return result;
    const kalvimo_source_options given = optionsOf(hostOptions, function);
    const kalvimo_source_options* options = &given;
    ensureArgument(options->partition >= 0, function, L"options->partition is negative");
    ensureArgument(!(options->overlay_path && options->temporary_overlay), function,
                   L"options->overlay_path and options->temporary_overlay are both set");
    // An empty path is no overlay to a caller that means none, and the source would be written.
    ensureArgument(!options->overlay_path || options->overlay_path[0] != 0, function,
                   L"options->overlay_path is empty (null for no overlay)");
    result.partition = options->partition;
    result.readOnly = options->read_only != 0;
    if (options->overlay_path) result.overlayPath = options->overlay_path;
    result.temporaryOverlay = options->temporary_overlay != 0;
    return result;
}

// What a mount's own arguments must be; source is the text a mount of a new source names.
void ensureMountArguments(const wchar_t* controlDevicePath, const wchar_t* const* source, wchar_t driveLetter,
                          uint32_t sectorSize, kalvimo_disk** disk, const wchar_t* function) {
    ensureArgument(controlDevicePath, function, L"control_device_path is null");
    if (source) ensureArgument(*source, function, L"source is null");
    ensureArgument(klv::isDriveLetterArgument(driveLetter), function, L"drive_letter is neither 0 nor A to Z");
    ensureArgument(sectorSize == 0 || klv::isSectorSizeArgument(sectorSize), function,
                   L"sector_size is not 0, 512, 1024, 2048 or 4096");
    ensureArgument(disk, function, L"disk is null");
}

// A disk of the source through the driver; the controller holds the disk's layers until the
// disk is unmounted.
kalvimo_disk* mountDisk(klv::CDiskSource& source, const klv::CDiskOptions& options,
                        const wchar_t* controlDevicePath, wchar_t driveLetter, uint32_t sectorSize) {
    const vesk::P<klv::CDiskSource::CDisk> planned = source.openDisk(options);
    const long long sectors = planned->chooseSectorSize(sectorSize);
    auto mounted = std::make_unique<kalvimo_disk>();
    mounted->controller = new klv::CVirtualDiskController(controlDevicePath, planned->getLayer(), driveLetter, sectors);
    return mounted.release();
}

const klv::CPartitionTable::CPartition& partitionAt(const kalvimo_source* source, uint32_t index,
                                                     const wchar_t* function) {
    ensureArgument(source, function, L"source is null");
    const klv::CPartitionTable& table = source->source->ensurePartitionTable();
    ensureArgument(index < table.getPartitions().size(), function, L"index is not below the partition count");
    return table.getPartitions()[index];
}

void copyTerminated(wchar_t (&to)[40], const vesk::String& text) {
    const size_t count = std::min<size_t>(text.getLength(), 39);
    std::wmemcpy(to, text.toWChar(), count);
    to[count] = L'\0';
}

}  // namespace

extern "C" {

kalvimo_status KALVIMO_CALL kalvimo_source_open(const wchar_t* source, const kalvimo_source_options* options,
                                                kalvimo_source** opened) {
    const wchar_t* function = L"kalvimo_source_open";
    return klv::guardCall([&] {
        ensureArgument(source, function, L"source is null");
        ensureArgument(opened, function, L"opened is null");
        const klv::CDiskSourceOptions sourceOptions = sourceOptionsOf(options, function);
        auto handle = std::make_unique<kalvimo_source>();
        handle->source = new klv::CDiskSource(source, sourceOptions);
        *opened = handle.release();
    });
}

void KALVIMO_CALL kalvimo_source_close(kalvimo_source* source) {
    // The disks hold the source themselves: only the host's reference goes here.
    delete source;
}

kalvimo_status KALVIMO_CALL kalvimo_source_get_partition_count(const kalvimo_source* source, uint32_t* count) {
    const wchar_t* function = L"kalvimo_source_get_partition_count";
    return klv::guardCall([&] {
        ensureArgument(source, function, L"source is null");
        ensureArgument(count, function, L"count is null");
        *count = static_cast<uint32_t>(source->source->ensurePartitionTable().getPartitions().size());
    });
}

kalvimo_status KALVIMO_CALL kalvimo_source_get_partition(const kalvimo_source* source, uint32_t index,
                                                         kalvimo_partition* partition) {
    const wchar_t* function = L"kalvimo_source_get_partition";
    return klv::guardCall([&] {
        ensureArgument(partition, function, L"partition is null");
        ensureArgument(partition->struct_size == sizeof(kalvimo_partition), function,
                       L"partition->struct_size is not sizeof(kalvimo_partition)");
        const klv::CPartitionTable::CPartition& found = partitionAt(source, index, function);
        partition->number = found.number;
        partition->start = static_cast<uint64_t>(found.start);
        partition->length = static_cast<uint64_t>(found.length);
        partition->holds_data = found.holdsData() ? 1 : 0;
        copyTerminated(partition->type, found.type);
        copyTerminated(partition->name, found.name);
    });
}

kalvimo_status KALVIMO_CALL kalvimo_source_get_partition_skip_reason(const kalvimo_source* source, uint32_t index,
                                                                     wchar_t* buffer, size_t capacity, size_t* length) {
    const wchar_t* function = L"kalvimo_source_get_partition_skip_reason";
    return klv::returnText(buffer, capacity, length, function,
                           [&] { return partitionAt(source, index, function).getSkipReason(); });
}

kalvimo_status KALVIMO_CALL kalvimo_source_mount(kalvimo_source* source, const wchar_t* controlDevicePath,
                                                 const kalvimo_source_options* options, wchar_t driveLetter,
                                                 uint32_t sectorSize, kalvimo_disk** disk) {
    const wchar_t* function = L"kalvimo_source_mount";
    return klv::guardCall([&] {
        ensureArgument(source, function, L"source is null");
        ensureMountArguments(controlDevicePath, nullptr, driveLetter, sectorSize, disk, function);
        *disk = mountDisk(*source->source, diskOptionsOf(options, function), controlDevicePath, driveLetter, sectorSize);
    });
}

kalvimo_status KALVIMO_CALL kalvimo_disk_mount_source(const wchar_t* controlDevicePath, const wchar_t* source,
                                                      const kalvimo_source_options* options, wchar_t driveLetter,
                                                      uint32_t sectorSize, kalvimo_disk** disk) {
    const wchar_t* function = L"kalvimo_disk_mount_source";
    return klv::guardCall([&] {
        ensureMountArguments(controlDevicePath, &source, driveLetter, sectorSize, disk, function);
        const klv::CDiskOptions diskOptions = diskOptionsOf(options, function);
        const vesk::P<klv::CDiskSource> opened = new klv::CDiskSource(source, sourceOptionsOf(options, function));
        // The opener may go now: the disk holds what it needs of the source.
        *disk = mountDisk(*opened, diskOptions, controlDevicePath, driveLetter, sectorSize);
    });
}

kalvimo_status KALVIMO_CALL kalvimo_overlay_commit(const wchar_t* image, const wchar_t* overlayPath,
                                                   const kalvimo_commit_options* options, int* finished) {
    const wchar_t* function = L"kalvimo_overlay_commit";
    return klv::guardCall([&] {
        ensureArgument(image, function, L"image is null");
        ensureArgument(overlayPath, function, L"overlay_path is null");
        ensureArgument(finished, function, L"finished is null");
        kalvimo_commit_options given;
        std::memset(&given, 0, sizeof given);
        if (options) {
            ensureArgument(options->struct_size == sizeof(kalvimo_commit_options), function,
                           L"options->struct_size is not sizeof(kalvimo_commit_options)");
            given = *options;
        }
        ensureArgument(given.partition >= 0, function, L"options->partition is negative");
        klv::COverlayCommitOptions commitOptions;
        commitOptions.partition = given.partition;
        const vesk::P<klv::COverlayCommit> commit = new klv::COverlayCommit(image, overlayPath, commitOptions);
        klv::COverlay::FCommitProgress progress;
        if (given.progress)
            progress = [&given](const klv::COverlay::CCommitProgress& done) {
                kalvimo_commit_progress told;
                told.struct_size = sizeof told;
                told.blocks_done = static_cast<uint64_t>(done.blocksDone);
                told.block_count = static_cast<uint64_t>(done.blockCount);
                told.bytes_done = static_cast<uint64_t>(done.bytesDone);
                told.byte_count = static_cast<uint64_t>(done.byteCount);
                return given.progress(given.context, &told) == 0;
            };
        *finished = commit->run(progress) ? 1 : 0;
    });
}

}  // extern "C"

/*
 * kalvimo.h: the C interface of kalvimo.dll.
 *
 * A host presents a byte range of its own as a Windows disk: it installs and starts the virtual
 * disk driver's service (kalvimo_driver_...), then mounts a disk whose reads, writes and trims
 * are answered by callbacks of its own (kalvimo_disk_mount), and unmounts it again.
 *
 * C99 and C++, any compiler for Windows x86-64: the header needs nothing but <stddef.h> and
 * <stdint.h>. Link with kalvimo.lib (Visual C++, clang) or libkalvimo.dll.a (mingw-w64); the
 * functions are exported under their undecorated names, so a foreign-function interface finds
 * them as they are spelled here.
 *
 * Conventions
 *   Every function returns a kalvimo_status and delivers its results through out-parameters,
 *   which it touches only on success (texts: see "Texts"). No exception ever leaves the library.
 *   On failure the calling thread's last error holds the failure (kalvimo_get_last_error...);
 *   successful calls leave it as it was, and so do a question for a text's length (see "Texts")
 *   and the two functions that read the last error, whatever they return.
 *
 * Texts
 *   Texts are UTF-16, wchar_t on Windows, and NUL-terminated. A text result is copied into the
 *   caller's buffer: capacity counts wchar_t units including the terminating NUL; *length (may
 *   be null) receives the text's length without the NUL. A buffer that is too small gets an empty
 *   text (when capacity is at least 1) and the call fails with KALVIMO_ERROR_BUFFER_TOO_SMALL,
 *   *length still telling the length needed. A null buffer with capacity 0 asks for the length:
 *   the call sets *length and returns KALVIMO_ERROR_BUFFER_TOO_SMALL, but leaves the thread's last
 *   error as it was, so that a host can size the buffer for the text of the error it is handling.
 *
 * Threads
 *   Every function may be called from any thread. One handle (a disk or a driver) is used by one
 *   thread at a time; different handles may be used on different threads at once.
 *   A disk's callbacks run on a worker thread that the library starts for that disk, one call at
 *   a time, never on the host's thread; the first ones (size, then reads as Windows looks at the
 *   new disk) may come while kalvimo_disk_mount is still running. Callbacks of different disks
 *   run at the same time on their own threads. A callback must not unmount its own disk. The
 *   worker's stack is 256 KiB: a callback that needs more (deep recursion, large local buffers)
 *   must move that work elsewhere.
 *   The log callback runs on whichever thread logs (the host's during mount and unmount, a disk's
 *   worker while it serves), one line at a time under the library's log lock: it must return
 *   quickly and must not call into the library.
 *   Callbacks must return normally: no C++ exception and no longjmp may leave them.
 *
 * Unloading
 *   A host may unload kalvimo.dll (FreeLibrary) once its disks are unmounted and its driver
 *   handles closed, while threads that called it, whatever created them, live on. The GCC
 *   runtime that the library brings (libgcc_s_seh-1.dll) stays loaded for the rest of the
 *   process: it frees each thread's share of the library's thread-local state when the thread
 *   ends.
 */
#ifndef KALVIMO_H
#define KALVIMO_H

#ifndef RC_INVOKED
#include <stddef.h>
#include <stdint.h>
#endif

/* The version of this header; kalvimo_get_version gives the DLL's, which must be at least this
 * for a host built with this header. Also the DLL's file and product version. */
#define KALVIMO_VERSION_MAJOR 0
#define KALVIMO_VERSION_MINOR 4
#define KALVIMO_VERSION_PATCH 0
#define KALVIMO_VERSION_STRING "0.4.0"
#define KALVIMO_VERSION ((KALVIMO_VERSION_MAJOR << 16) | (KALVIMO_VERSION_MINOR << 8) | KALVIMO_VERSION_PATCH)

#ifndef RC_INVOKED

#if defined(_WIN32)
#define KALVIMO_CALL __cdecl
#if defined(KALVIMO_BUILDING)
#define KALVIMO_C_API __declspec(dllexport)
#else
#define KALVIMO_C_API __declspec(dllimport)
#endif
#else
#define KALVIMO_CALL
#define KALVIMO_C_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The outcome of a call, and the kind of the calling thread's last error. */
typedef enum kalvimo_status {
    KALVIMO_OK = 0,
    /* A system call or a driver request failed; the code is its Win32 error number. */
    KALVIMO_ERROR_SYSTEM = 1,
    /* One of the library's own checks failed (for instance a driver that answered out of turn);
     * the code is the library's (-1 for most). */
    KALVIMO_ERROR_LIBRARY = 2,
    /* An argument was null or out of range; the code is 87 (ERROR_INVALID_PARAMETER). */
    KALVIMO_ERROR_INVALID_ARGUMENT = 3,
    /* A text did not fit the caller's buffer; the code is 122 (ERROR_INSUFFICIENT_BUFFER). */
    KALVIMO_ERROR_BUFFER_TOO_SMALL = 4,
    /* The code is 8 (ERROR_NOT_ENOUGH_MEMORY). */
    KALVIMO_ERROR_OUT_OF_MEMORY = 5,
    /* Anything else; the text says what. The code is -1. */
    KALVIMO_ERROR_INTERNAL = 6
} kalvimo_status;

/* Fills *version with the DLL's KALVIMO_VERSION. */
KALVIMO_C_API kalvimo_status KALVIMO_CALL kalvimo_get_version(uint32_t* version);

/* The calling thread's last error: its kind (KALVIMO_OK when no call on this thread has failed
 * yet) and its code. Either pointer may be null. Never changes the last error. */
KALVIMO_C_API kalvimo_status KALVIMO_CALL kalvimo_get_last_error(kalvimo_status* kind, int64_t* code);

/* The last error as a readable text: the message, the library's category and code in brackets,
 * and the error's properties (the Win32 function, the operation, paths), as in
 * "Access is denied. [sys 5] (func=CreateFileW; action=CWindowsFileHandle open)", cut at 4095
 * units. Empty when no call on this thread has failed yet. Never changes the last error, not even
 * when the buffer is too small. */
KALVIMO_C_API kalvimo_status KALVIMO_CALL kalvimo_get_last_error_text(wchar_t* buffer, size_t capacity,
                                                                   size_t* length);

/* ---- Log ---------------------------------------------------------------------------------- */

typedef enum kalvimo_log_level {
    KALVIMO_LOG_INFO = 0,
    KALVIMO_LOG_WARNING = 1,
    KALVIMO_LOG_ERROR = 2
} kalvimo_log_level;

/* One log line of the library, without a level prefix; valid during the call only. */
typedef void(KALVIMO_CALL* kalvimo_log_callback)(void* context, kalvimo_log_level level, const wchar_t* line);

/* Sends every later log line of the library to callback, with context, instead of the default,
 * which writes each line to stderr; a null callback restores the default. When this returns, the
 * previous callback is not running and will not be called again. Process-wide. */
KALVIMO_C_API kalvimo_status KALVIMO_CALL kalvimo_set_log_callback(kalvimo_log_callback callback, void* context);

/* ---- The driver's service ----------------------------------------------------------------- */

/* The virtual disk driver as a kernel-driver service, named after its file: the service id is
 * the file name up to its first "." that is not its first character ("vdisk" for
 * C:\Drivers\vdisk.sys). The service's state is asked afresh on every call. */
typedef struct kalvimo_driver kalvimo_driver;

/* Neither checks nor opens the path; it is kept as given. Free the handle with
 * kalvimo_driver_close. */
KALVIMO_C_API kalvimo_status KALVIMO_CALL kalvimo_driver_open(const wchar_t* driver_path, kalvimo_driver** driver);
/* Leaves the service as it is. A null driver is accepted and does nothing. */
KALVIMO_C_API kalvimo_status KALVIMO_CALL kalvimo_driver_close(kalvimo_driver* driver);

/* Registers a kernel-driver service of the id for the driver file, started on demand. Fails
 * with 1073 (ERROR_SERVICE_EXISTS) when a service of the id exists. */
KALVIMO_C_API kalvimo_status KALVIMO_CALL kalvimo_driver_install(kalvimo_driver* driver);
/* Stops the service if it runs (a failure to stop is logged and ignored) and asks for its
 * removal; 1060 (ERROR_SERVICE_DOES_NOT_EXIST) when there is none. */
KALVIMO_C_API kalvimo_status KALVIMO_CALL kalvimo_driver_uninstall(kalvimo_driver* driver);
/* Starts the service unless it runs. A start that fails with 2 (the driver file not found, as it
 * is for a moment after the file was copied into place) is tried again after a second, up to
 * three times. */
KALVIMO_C_API kalvimo_status KALVIMO_CALL kalvimo_driver_start(kalvimo_driver* driver);
/* Asks the service to stop. */
KALVIMO_C_API kalvimo_status KALVIMO_CALL kalvimo_driver_stop(kalvimo_driver* driver);

/* *started: 1 when the service runs, 0 when it is stopped or start or stop is pending. Fails
 * with 1060 when there is no such service. */
KALVIMO_C_API kalvimo_status KALVIMO_CALL kalvimo_driver_is_started(const kalvimo_driver* driver, int* started);

typedef enum kalvimo_driver_condition {
    /* A service of the id exists and its configured file is the driver file (both made
     * absolute, normalised and compared without regard to case). */
    KALVIMO_DRIVER_INSTALLED = 0,
    KALVIMO_DRIVER_STARTED = 1,
    KALVIMO_DRIVER_STOPPED = 2,
    /* No service of the id exists. */
    KALVIMO_DRIVER_UNINSTALLED = 3
} kalvimo_driver_condition;

/* Waits until the condition holds, asking every 50 ms: *reached is 1 when it did within
 * timeout_ms, 0 when the time ran out (not a failure). The condition is asked at least once;
 * a timeout of 0 or less asks once and does not wait. */
KALVIMO_C_API kalvimo_status KALVIMO_CALL kalvimo_driver_wait(const kalvimo_driver* driver,
                                                           kalvimo_driver_condition condition, int timeout_ms,
                                                           int* reached);

/* The control device path of the running driver, "\\.\" + id + "_ctl": what kalvimo_disk_mount
 * takes. See "Texts" above. */
KALVIMO_C_API kalvimo_status KALVIMO_CALL kalvimo_driver_get_control_device_path(const kalvimo_driver* driver,
                                                                              wchar_t* buffer, size_t capacity,
                                                                              size_t* length);

/* Registers the driver file as the event-log source of the id (under
 * HKLM\SYSTEM\CurrentControlSet\Services\EventLog\System): its message file, made absolute
 * against the current directory, and the error, warning and information types. */
KALVIMO_C_API kalvimo_status KALVIMO_CALL kalvimo_driver_register_event_source(const kalvimo_driver* driver);

/* ---- A mounted disk ----------------------------------------------------------------------- */

/* Each callback returns 0 on success or a Win32 error number, which Windows hands to the
 * program whose request it was (a read callback's 5 fails that program's ReadFile with 5). */
typedef uint32_t(KALVIMO_CALL* kalvimo_size_callback)(void* context, uint64_t* size);
/* Fills buffer with the length bytes at offset; the range lies within the disk. */
typedef uint32_t(KALVIMO_CALL* kalvimo_read_callback)(void* context, uint64_t offset, void* buffer,
                                                      uint32_t length);
/* Takes the length bytes to be written at offset; the range lies within the disk. */
typedef uint32_t(KALVIMO_CALL* kalvimo_write_callback)(void* context, uint64_t offset, const void* data,
                                                       uint32_t length);
/* The file system gave up the range (trim): the host may forget its bytes, and later reads of it
 * may return any bytes. Advisory; the range lies within the disk. */
typedef uint32_t(KALVIMO_CALL* kalvimo_discard_callback)(void* context, uint64_t offset, uint64_t length);
/* No callback of the disk runs any more and none will be called again: from here on the host may
 * free the context and unload the code of the callbacks (this one's too, once it has returned). */
typedef void(KALVIMO_CALL* kalvimo_release_callback)(void* context);

typedef struct kalvimo_callbacks {
    /* sizeof(kalvimo_callbacks), so that later versions can add members. */
    uint32_t struct_size;
    /* Passed to every callback as it is. */
    void* context;
    /* Required. The disk's size in bytes; asked for often and expected to stay the same. */
    kalvimo_size_callback get_size;
    /* Required. */
    kalvimo_read_callback read;
    /* Null makes the disk read-only: Windows' writes fail with 19 (ERROR_WRITE_PROTECT). */
    kalvimo_write_callback write;
    /* Optional, only for a writable disk. Null: a program's trim succeeds and the disk keeps its
     * bytes. (Windows' trims of a read-only disk fail with 19.) */
    kalvimo_discard_callback discard;
    /* Optional: called exactly once for every kalvimo_disk_mount that accepted this
     * structure, whether the mount succeeded or failed, after the last call of any other
     * callback of the disk has returned. See kalvimo_disk_mount for when it comes. A host built
     * before this member existed passes the smaller struct_size and is served as before. */
    kalvimo_release_callback release;
} kalvimo_callbacks;

/* A disk mounted by kalvimo_disk_mount. */
typedef struct kalvimo_disk kalvimo_disk;

/* Mounts a disk served by the callbacks through the driver whose control device path
 * kalvimo_driver_get_control_device_path gives. drive_letter: the letter to ask the driver for,
 * 'A' to 'Z' (either case), or 0 for none; sector_size: the disk's bytes per sector, one of 512
 * (for most), 1024, 2048 and 4096. The size that get_size gives must be at least 1 and below
 * 2^63. Other values fail with KALVIMO_ERROR_INVALID_ARGUMENT (87), or for the size with the
 * code 87 of the failed mount. The callbacks structure is copied. When this returns, the disk
 * exists and has its drive letter or volume name if Windows assigned one within 15 seconds; a
 * disk mounted without a letter (0) is ready as soon as the driver has given its volume name.
 * A mount whose get_size callback fails fails with that callback's error number as the code of
 * the last error (87 for a size of 0 or of 2^63 and more).
 *
 * The context must stay valid until the release callback has been called (a host without one:
 * until the disk is unmounted, with the exception that kalvimo_disk_unmount describes); the
 * modules (DLLs) that hold the callbacks the library keeps loaded itself until release has
 * returned, so a host may unload its plug-in at any time after the unmount. Once this call has
 * accepted the structure (callbacks not null,
 * struct_size known), release is called exactly once, whatever happens next: after the last call
 * of any other callback of the disk has returned, on the thread that unmounts (or whose mount
 * failed) or on the disk's worker. It has been called by the time kalvimo_disk_unmount or a
 * failing kalvimo_disk_mount returns, except when a callback outlasted the unmount's 10-second
 * bound: then it comes on the disk's worker once that callback has returned. */
KALVIMO_C_API kalvimo_status KALVIMO_CALL kalvimo_disk_mount(const wchar_t* control_device_path,
                                                          const kalvimo_callbacks* callbacks, wchar_t drive_letter,
                                                          uint32_t sector_size, kalvimo_disk** disk);

/* Unmounts the disk. First the disk's volume goes off line: Windows writes back what it caches
 * for it, locks it and dismounts its file system; then a callback in progress is let finish (so
 * that the program whose request it serves learns its true outcome), the driver removes the disk,
 * and serving stops. A write-back or dismount that fails is logged as a warning and the unmount
 * goes on; the lock tells whether the volume is still in use.
 * Without force, an unmount that the system refuses fails with KALVIMO_ERROR_SYSTEM and the
 * refusal's Win32 code as the last error: 5 (ERROR_ACCESS_DENIED) when the lock is not granted
 * (files still open on the volume), or the driver's code when it refuses the removal. The disk
 * then stays mounted, its reads and writes are still answered and the handle stays valid, so
 * that the host can tell its user and try again.
 * With force (non-zero), or whenever the call succeeds, the handle is freed and the disk is no
 * longer served: failures on the way are logged as errors and the unmount goes on (a driver that
 * refuses even then keeps a disk whose requests fail). When the call returns, no callback of the
 * disk runs any more and none will be called, except one that has not returned within 10 seconds:
 * the unmount logs a warning and leaves it to return on its own, and the library and the modules
 * of the callbacks stay loaded until it has; the release callback then tells the host when it
 * has. A disk of kalvimo_disk_mount_source whose request is still waiting for its server close to
 * those 10 seconds has that request ended with 21 (ERROR_NOT_READY), which its program is told,
 * and nothing of it reaches the server after this call has returned.
 * Once serving has ended, a disk of kalvimo_disk_mount_source has its writes flushed (to its
 * image file, or by its server). When that last flush fails, the disk is unmounted all the same,
 * and the call fails with KALVIMO_ERROR_SYSTEM, the Win32 code of the failure as the last error
 * (1117 for a server's I/O error; 21 when the 10 seconds ran out before the flush was done) and a
 * text that begins "The disk is unmounted, but its last flush failed": writes that programs were
 * told had succeeded may not be durable. With or without force, the handle is then freed: the one
 * failure after which an unforced call frees it. A null disk is accepted and does nothing. */
KALVIMO_C_API kalvimo_status KALVIMO_CALL kalvimo_disk_unmount(kalvimo_disk* disk, int force);

/* Where the host finds the disk's file system: "X:\" for a drive letter, else the volume name,
 * else the device path followed by "\". See "Texts" above. */
KALVIMO_C_API kalvimo_status KALVIMO_CALL kalvimo_disk_get_mount_point(const kalvimo_disk* disk, wchar_t* buffer,
                                                                    size_t capacity, size_t* length);
/* The disk device's Win32 path ("\\.\" + service id + "_" + the driver's number in eight hex
 * digits), which programs open for raw reads and writes. See "Texts" above. */
KALVIMO_C_API kalvimo_status KALVIMO_CALL kalvimo_disk_get_device_path(const kalvimo_disk* disk, wchar_t* buffer,
                                                                    size_t capacity, size_t* length);

/* ---- A disk's figures --------------------------------------------------------------------- */

/* Where a disk's NBD server stands. */
typedef enum kalvimo_server_state {
    /* The disk has no NBD server: its bytes are the host's callbacks, or an image file. */
    KALVIMO_SERVER_NONE = 0,
    KALVIMO_SERVER_CONNECTED = 1,
    /* The connection was lost and is being made anew; requests wait for it (or fail with 21). */
    KALVIMO_SERVER_RECONNECTING = 2,
    /* The give-up time passed: requests fail at once with 1167 until a connect succeeds again. */
    KALVIMO_SERVER_GIVEN_UP = 3
} kalvimo_server_state;

/* The requests of one kind that the disk answered. */
typedef struct kalvimo_request_counts {
    uint64_t requests;
    /* Bytes read, written, or given up as the trims asked; a failed request counts none. */
    uint64_t bytes;
    /* Requests answered with a Win32 error. */
    uint64_t errors;
} kalvimo_request_counts;

/* How many requests failed with one Win32 error number. */
typedef struct kalvimo_error_count {
    uint32_t code;
    uint64_t count;
} kalvimo_error_count;

#define KALVIMO_ERROR_CODE_SLOTS 8
#define KALVIMO_SERVER_ERROR_UNITS 256

/* A disk's figures since it was mounted. */
typedef struct kalvimo_disk_counters {
    /* sizeof(kalvimo_disk_counters), or the size of an earlier version's structure (at least up
     * to and including read): the library writes only that many bytes. */
    uint32_t struct_size;
    /* Programs' reads, writes and trims of the disk. Flushes: the driver passes none on, so the
     * one flush counted is the disk's last, once serving has ended (mount_source disks). */
    kalvimo_request_counts read;
    kalvimo_request_counts write;
    kalvimo_request_counts trim;
    kalvimo_request_counts flush;
    /* Failed requests by error number, in the numbers' order: the first error_code_count slots
     * hold the lowest numbers, other_errors counts the failures of every number beyond them. */
    uint32_t error_code_count;
    kalvimo_error_count error_codes[KALVIMO_ERROR_CODE_SLOTS];
    uint64_t other_errors;
    /* Time per read, write and trim, from the library taking it to its answer, in microseconds:
     * how many were timed, the median, 90th and 99th percentiles (each the upper edge of a
     * histogram bucket at most 1/8 wider than its lower edge, never above the longest), and the
     * longest. */
    uint64_t timed_requests;
    uint64_t time_median_us;
    uint64_t time_p90_us;
    uint64_t time_p99_us;
    uint64_t time_max_us;
    /* An NBD source: its server's state, the connections made anew after a loss, and the last
     * reason a connection was lost or could not be made (empty while none has; cut at
     * KALVIMO_SERVER_ERROR_UNITS - 1 units, always terminated). */
    kalvimo_server_state server_state;
    uint64_t server_reconnects;
    wchar_t server_last_error[KALVIMO_SERVER_ERROR_UNITS];
    /* An overlay: the blocks that it holds and their size in bytes; -1 and 0 without one. */
    int64_t overlay_blocks;
    uint32_t overlay_block_size;
} kalvimo_disk_counters;

/* Fills *counters (its struct_size set by the caller) with the disk's figures now, at the cost of
 * a copy: the counting itself costs the disk's requests nothing they would notice. Read while the
 * disk serves, each figure is exact, but two of them may be a request apart. A struct_size that
 * ends before read's end, or lies beyond this version's, fails with
 * KALVIMO_ERROR_INVALID_ARGUMENT (87). */
KALVIMO_C_API kalvimo_status KALVIMO_CALL kalvimo_disk_get_counters(const kalvimo_disk* disk,
                                                                 kalvimo_disk_counters* counters);

/* ---- A disk mounted from a source named by a text -------------------------------------- */

/* The format of a source's image: KALVIMO_FORMAT_AUTO finds it out from the content (never from
 * the name), raw when the content shows none of the others. */
typedef enum kalvimo_image_format {
    KALVIMO_FORMAT_AUTO = 0,
    KALVIMO_FORMAT_RAW = 1,
    KALVIMO_FORMAT_VHD = 2,
    KALVIMO_FORMAT_VHDX = 3,
    KALVIMO_FORMAT_VMDK = 4,
    KALVIMO_FORMAT_QCOW2 = 5,
    KALVIMO_FORMAT_VDI = 6
} kalvimo_image_format;

/* How kalvimo_disk_mount_source opens its source. Zero every member you do not set (for instance
 * with = {sizeof(kalvimo_source_options)}): 0 means the default. */
typedef struct kalvimo_source_options {
    /* sizeof(kalvimo_source_options), so that later versions can add members. */
    uint32_t struct_size;
    /* Non-zero: a read-only disk even where the source takes writes. */
    int read_only;
    /* NBD: bound of every connect and of every request's wait for its reply, in ms (default
     * 10000). A server that does not answer in time is disconnected and connected anew. */
    int nbd_timeout_ms;
    /* NBD: how long a request is retried across reconnects before it fails with 1167
     * (ERROR_DEVICE_NOT_CONNECTED), in ms (default 60000); -1: never give up. */
    int nbd_give_up_ms;
    /* NBD: a written disk that stays idle this long, in ms, has the export flushed (default
     * 1000). The unmount always flushes it before it returns. */
    int nbd_flush_interval_ms;
    /* NBD, non-zero: every write forced-unit-access, so that its success means its bytes are
     * durable on the server. */
    int nbd_write_through;
    /* The partition of that number of a whole-disk source (MBR: 1-4 primary, 5 on logical; GPT:
     * the entry's number) as the disk; 0: the whole source. A source without a partition table,
     * or without that partition, fails with KALVIMO_ERROR_LIBRARY and a text that says so. */
    int partition;
    /* Non-null: the disk's writes go to this copy-on-write overlay file, made when missing and
     * reused when present, and the source is only read (and written by no other program while the
     * overlay uses it). An overlay made over another source (or partition), or in use by another
     * disk, is refused; so is an empty path (87). */
    const wchar_t* overlay_path;
    /* Non-zero: the disk's writes go to an overlay in a new temporary file, deleted once the disk
     * is unmounted; the source is only read. Not with overlay_path. */
    int temporary_overlay;
    /* The source's format (KALVIMO_FORMAT_AUTO, the default, finds it out). An image of a format
     * (VHD, VHDX, VMDK, qcow2, VDI) is the virtual disk it holds, with its parents opened from
     * beside it; it is only read, and its disks are writable through an overlay only. A format
     * named that the content does not show fails with KALVIMO_ERROR_LIBRARY and a text that says
     * what the content is. Hosts built before this member existed pass the smaller struct_size
     * and get KALVIMO_FORMAT_AUTO. */
    kalvimo_image_format format;
    /* "nbds://" only: TLS to the server, which is always verified (its certificate chain, its
     * dates, its name). Each null means the default; any set with an "nbd://" source is refused
     * (87). Hosts built before these members existed pass the smaller struct_size.
     * tls_ca_file: a file of PEM (or DER) certificates, then the only trust anchors (default:
     * Windows' root store). tls_server_name: the name the certificate must carry (default: the
     * URI's host). A client certificate for a server that asks for one: tls_client_cert_file, a
     * PFX file, with its password as the first line of tls_client_cert_password_file (never the
     * password itself; null: none), its key imported for the source's life and deleted after;
     * or tls_client_cert_thumbprint, the SHA-1 thumbprint (40 hexadecimal digits) of a
     * certificate with its key in the user's "My" store. */
    const wchar_t* tls_ca_file;
    const wchar_t* tls_server_name;
    const wchar_t* tls_client_cert_file;
    const wchar_t* tls_client_cert_password_file;
    const wchar_t* tls_client_cert_thumbprint;
} kalvimo_source_options;

/* Mounts a disk whose bytes come from source: an image file path, or an NBD export as
 * "nbd://HOST[:PORT]/EXPORT" (port 10809 by default), or as "nbds://HOST[:PORT]/EXPORT" over TLS
 * (TLS 1.2 or later through Schannel, from STARTTLS on, never falling back to the clear; the
 * tls_ members of the options); "nbd+unix://" is refused.
 * options may be null for the defaults. An image that cannot be opened for writing, an image of
 * a format (options->format) without an overlay, and an export that the server offers read-only,
 * make a read-only disk. sector_size: 512, 1024, 2048 or 4096, or 0 for the sector size of the
 * partition table when a partition is mounted, else an image format's logical sector size (a
 * VHDX's 4096), else the smallest the source takes (an NBD export's minimum block size, at least
 * 512); one smaller than
 * the export's minimum block size is refused with 87. Otherwise as
 * kalvimo_disk_mount: unmount with kalvimo_disk_unmount.
 * With an overlay (overlay_path or temporary_overlay) the disk is writable unless read_only is
 * set, and nothing is ever written to the source.
 * Failures: the file's error; for NBD, KALVIMO_ERROR_INVALID_ARGUMENT (87) for a URI that is not
 * one, KALVIMO_ERROR_SYSTEM with the Winsock number when the server cannot be reached (10061
 * refused, 10060 timed out, 11001 no such host), KALVIMO_ERROR_LIBRARY when it refuses the export
 * (the code is the server's reason, such as 0x80000006 for no such export or 0x80000005 when it
 * requires TLS; the text says it in one sentence with the server's own words) or does not speak
 * NBD (-1). Over TLS: KALVIMO_ERROR_LIBRARY with the certificate check's verdict as the code
 * when the server's certificate is not trusted (0x800B0109 an authority not trusted, 0x800B010F
 * issued for another name, 0x800B0101 expired or not yet valid, 0x800B0110 not for servers), with
 * the handshake's SECURITY_STATUS when TLS fails (the text says when the server may require a
 * client certificate), with 0x80000002 when the server refuses TLS; KALVIMO_ERROR_INVALID_ARGUMENT
 * for a CA or PFX file that cannot be used (unreadable, no certificate, a wrong password). Program
 * requests on the disk fail with Win32 numbers mapped from the server's
 * errors: 19 write-protected, 1117 I/O error, 112 disk full, 87 invalid parameter, 8 out of
 * memory, 5 access denied, 21 not ready while reconnecting, 1167 after the give-up time. */
KALVIMO_C_API kalvimo_status KALVIMO_CALL kalvimo_disk_mount_source(const wchar_t* control_device_path,
                                                                 const wchar_t* source,
                                                                 const kalvimo_source_options* options,
                                                                 wchar_t drive_letter, uint32_t sector_size,
                                                                 kalvimo_disk** disk);

/* ---- A source opened once, and the disks of its partitions ------------------------------ */

/* A source opened by kalvimo_source_open: one image or NBD export, from which any number of
 * disks are mounted, such as every data partition of a whole-disk image. */
typedef struct kalvimo_source kalvimo_source;

/* One entry of a source's partition table. */
typedef struct kalvimo_partition {
    /* sizeof(kalvimo_partition), set by the caller. */
    uint32_t struct_size;
    /* MBR: 1-4 the primary entry's slot, 5 on the logical partitions; GPT: the entry's index + 1:
     * the number that kalvimo_source_options.partition takes. */
    int32_t number;
    /* Bytes from the start of the source, and the partition's length in bytes. */
    uint64_t start;
    uint64_t length;
    /* Non-zero when the partition holds data: what a mount of every partition mounts. For one
     * that does not, kalvimo_source_get_partition_skip_reason says why. */
    int32_t holds_data;
    /* MBR: the type byte as "0x07"; GPT: the type GUID. Always terminated. */
    wchar_t type[40];
    /* GPT: the partition's name (at most 36 characters); MBR: empty. Always terminated. */
    wchar_t name[40];
} kalvimo_partition;

/* Opens source (an image file path, or an NBD export as for kalvimo_disk_mount_source) once, for
 * disks that kalvimo_source_mount mounts from it. options may be null for the defaults; of its
 * members read_only, format and the NBD ones apply here. With overlay_path or temporary_overlay set the
 * source is opened for the disks with overlays that follow: it is only read, and no other program
 * may write it while it is open (an image that another program holds for writing is refused).
 * The partition table is read when first asked for. Failures as for kalvimo_disk_mount_source.
 * Close the source with kalvimo_source_close; its disks may outlive it. */
KALVIMO_C_API kalvimo_status KALVIMO_CALL kalvimo_source_open(const wchar_t* source,
                                                           const kalvimo_source_options* options,
                                                           kalvimo_source** opened);

/* Lets go of the host's handle. Disks mounted from the source keep what they need of it until
 * they are unmounted; the source closes (an NBD export is flushed and left) with the last of
 * them. A null source is accepted and does nothing. */
KALVIMO_C_API void KALVIMO_CALL kalvimo_source_close(kalvimo_source* source);

/* How many entries the source's partition table holds: 0 for a source without one (a volume
 * image). A table that cannot be read (damaged, overlapping entries) fails with
 * KALVIMO_ERROR_LIBRARY and a text that says what is wrong. */
KALVIMO_C_API kalvimo_status KALVIMO_CALL kalvimo_source_get_partition_count(const kalvimo_source* source,
                                                                          uint32_t* count);
/* The entry at index (0 to the count less 1), in number order. */
KALVIMO_C_API kalvimo_status KALVIMO_CALL kalvimo_source_get_partition(const kalvimo_source* source, uint32_t index,
                                                                    kalvimo_partition* partition);
/* Why a mount of every partition leaves the entry at index out ("" when it holds data). See
 * "Texts" above. */
KALVIMO_C_API kalvimo_status KALVIMO_CALL kalvimo_source_get_partition_skip_reason(const kalvimo_source* source,
                                                                                uint32_t index, wchar_t* buffer,
                                                                                size_t capacity, size_t* length);

/* Mounts a disk of the opened source, as kalvimo_disk_mount_source does with a source of its own:
 * of options (null for the whole source, writable where the source is) partition, overlay_path,
 * temporary_overlay and read_only apply here; the NBD members and format were the open's. Disks of one
 * source serve at the same time; a disk whose bytes another disk of the source writes, or that
 * would write bytes another disk reads or keeps copies of in its overlay, is refused with
 * KALVIMO_ERROR_LIBRARY. An overlay over a source opened without an overlay member set is refused
 * the same way (other programs could write under it). Unmount with kalvimo_disk_unmount. */
KALVIMO_C_API kalvimo_status KALVIMO_CALL kalvimo_source_mount(kalvimo_source* source,
                                                            const wchar_t* control_device_path,
                                                            const kalvimo_source_options* options,
                                                            wchar_t drive_letter, uint32_t sector_size,
                                                            kalvimo_disk** disk);

/* ---- An overlay committed into its image ------------------------------------------------ */

/* What a commit has done, given to its progress callback; valid during the call only. */
typedef struct kalvimo_commit_progress {
    /* sizeof(kalvimo_commit_progress) of the library: later versions may add members after these. */
    uint32_t struct_size;
    /* The overlay's blocks (64 KiB each, the image's short last one less) written into the image
     * so far, and all that it holds. */
    uint64_t blocks_done;
    uint64_t block_count;
    /* Their bytes. */
    uint64_t bytes_done;
    uint64_t byte_count;
} kalvimo_commit_progress;

/* Called after each write into the image (at most 1 MiB), on the thread that called
 * kalvimo_overlay_commit. Returns 0 to go on, anything else to stop the commit there. It must not
 * call into the library. */
typedef int(KALVIMO_CALL* kalvimo_commit_progress_callback)(void* context, const kalvimo_commit_progress* progress);

/* How kalvimo_overlay_commit finds the overlay's base. Zero every member you do not set. */
typedef struct kalvimo_commit_options {
    /* sizeof(kalvimo_commit_options), so that later versions can add members. */
    uint32_t struct_size;
    /* The partition the overlay was made over, as kalvimo_source_options.partition takes it; 0:
     * the whole image. */
    int partition;
    /* Optional: told the progress, and asked whether to go on. */
    kalvimo_commit_progress_callback progress;
    /* Passed to progress as it is. */
    void* context;
} kalvimo_commit_options;

/* Writes every block that the overlay at overlay_path holds into image (a raw image file, or the
 * partition options->partition of it) that the overlay was made over, then flushes the image. The
 * caller names the image, as for a mount; the overlay's checks (the image's size, its first and
 * last 64 KiB, the partition's place) confirm it, and an overlay made over another image or
 * partition is refused with KALVIMO_ERROR_LIBRARY. So is an image of a format (VHDX and the
 * others, which are only read), an NBD export, and an image or overlay that anything else has
 * open, such as a mounted disk (the text says "in use by another disk or program"). The image and
 * the overlay are held, without letting other writers in, for the call's duration.
 * options may be null (the whole image, no progress). *finished is 1 once every block is in the
 * image and the image is flushed; 0 when progress asked to stop. A commit that stopped, failed,
 * or whose process was killed has written part of the overlay into the image; the overlay is then
 * marked so that no disk uses it (kalvimo_source_mount refuses it, saying so) and a later call
 * finishes the commit with the same result. After a commit that finished the overlay is an
 * overlay of the image as it now is: a disk over both shows what it showed before. */
KALVIMO_C_API kalvimo_status KALVIMO_CALL kalvimo_overlay_commit(const wchar_t* image, const wchar_t* overlay_path,
                                                               const kalvimo_commit_options* options, int* finished);

#ifdef __cplusplus
}
#endif

#endif /* RC_INVOKED */

#endif /* KALVIMO_H */

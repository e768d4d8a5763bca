/*
 * The C interface, used as a C host uses it: kalvimo.h and nothing else of the library, under
 * Wine against the test driver. "CApiTest CASE" runs one case in its own process; CMake reads
 * the cases from CASES below and makes each a test of its own.
 *
 * Each case installs and starts a copy of the test driver under a service id of its own through
 * the C interface, so cases that run side by side never share a driver.
 */
#include "kalvimo.h"

#include <windows.h>

#include "testdriver/TestDriverControls.h"

#include "CallbackPlugin.h"

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

/* ---- Checks ------------------------------------------------------------------------------- */

static int failures;

/* Counts the failure and returns, so a case goes on after a failed EXPECT and can show several in
   one run. main turns a count above 0 into exit code 1. */
static void report_failure(const char* file, int line, const char* what) {
    fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    ++failures;
}

/* An expression rather than a statement, so the condition is evaluated once and the failure prints
   its source text with the place. Use it where the rest of the case still makes sense after a
   failure. */
#define EXPECT(condition) ((condition) ? (void)0 : report_failure(__FILE__, __LINE__, #condition))
/* For conditions the rest of a case stands on. It leaves through exit, not abort, so remove_driver
   still runs once start_driver has registered it. The do-while makes it one statement, which lets
   it follow an if without braces. */
#define ASSERT(condition)                                       \
    do {                                                        \
        if (!(condition)) {                                     \
            report_failure(__FILE__, __LINE__, #condition);     \
            exit(1);                                            \
        }                                                       \
    } while (0)

/* Has to run before another library call fails on this thread, since that would replace the error
   it prints. ASSERT_OK therefore calls it first, ahead of report_failure. */
static void print_last_error(void) {
    wchar_t text[2048];
    kalvimo_get_last_error_text(text, sizeof text / sizeof text[0], NULL);
    fprintf(stderr, "  last error: %ls\n", text);
}

/* A call that must succeed; when it fails, the last error says why. */
#define ASSERT_OK(call)                                         \
    do {                                                        \
        if ((call) != KALVIMO_OK) {                             \
            print_last_error();                                 \
            report_failure(__FILE__, __LINE__, #call);          \
            exit(1);                                            \
        }                                                       \
    } while (0)

/* The calling thread's last error as one record. */
typedef struct last_error {
    /* KALVIMO_OK, with code 0 and an empty text, on a thread where no library call has failed yet. */
    kalvimo_status kind;
    int64_t code;
    wchar_t text[2048];
} last_error;

/* Returns a copy, so a case can hold on to one failure and compare it with the state after later
   calls. Call it straight after the call in question: a success in between changes nothing, but
   another failure does. */
static last_error get_last_error(void) {
    last_error error;
    kalvimo_get_last_error(&error.kind, &error.code);
    /* Without a text the string is made empty, so wcsstr and wcscmp in the cases still get a
       terminated string. */
    if (kalvimo_get_last_error_text(error.text, sizeof error.text / sizeof error.text[0], NULL) != KALVIMO_OK)
        error.text[0] = L'\0';
    return error;
}

/* ---- The driver of this process ----------------------------------------------------------- */

static struct {
    /* The id of the service and also the stem of the device names: the control device is
       \\.\ID_ctl and the first disk \\.\ID_00000000. */
    wchar_t id[64];
    /* The copy copy_driver made for this process, not the kvtestdrv.sys it came from, so
       remove_driver may delete it. */
    wchar_t driver_path[MAX_PATH];
    kalvimo_driver* driver;
    wchar_t control_path[128];
    /* NULL until start_driver tries to open it and INVALID_HANDLE_VALUE after a failed try, so
       remove_driver tests for both. */
    HANDLE control;
} rig;

/* Cuts the program's path behind its last backslash and keeps that backslash, so a file name can
   be appended directly: C:\t\CApiTest.exe gives C:\t\. If the path can't be had, the folder is
   empty and names built on it are relative. */
static void program_folder(wchar_t* folder, size_t capacity) {
    DWORD length = GetModuleFileNameW(NULL, folder, (DWORD)capacity);
    while (length > 0 && folder[length - 1] != L'\\') --length;
    folder[length] = L'\0';
}

/* A copy of the test driver under a name no other test process uses. */
static void copy_driver(const wchar_t* stem, wchar_t* id, size_t id_capacity, wchar_t* path) {
    /* Keeps two copies made by one process apart, even within the same clock tick. */
    static unsigned counter;
    wchar_t folder[MAX_PATH], source[MAX_PATH];
    program_folder(folder, MAX_PATH);
    /* For stem kvc, process 0x1a4, counter 0 and a tick count ending in 0xbeef the id is
       kvc1a40beef. The process id separates tests that run at the same time, and the ticks
       separate this one from what an earlier process with the same number left behind. */
    swprintf(id, id_capacity, L"%ls%lx%x%04x", stem, GetCurrentProcessId(), counter++, GetTickCount() & 0xFFFF);
    swprintf(source, MAX_PATH, L"%lskvtestdrv.sys", folder);
    swprintf(path, MAX_PATH, L"%lstest-drivers\\", folder);
    /* The result is not looked at because the folder usually exists from an earlier test. If it
       really is missing, the copy below fails and says so. */
    CreateDirectoryW(path, NULL);
    wcscat(path, id);
    wcscat(path, L".sys");
    ASSERT(CopyFileW(source, path, FALSE));
}

/* Wine's service manager lets one start wait only 3 s for another; the test processes of a
 * session take turns through the mutex the C++ tests use as well. */
static void start_serialised(kalvimo_driver* driver) {
    HANDLE mutex = CreateMutexW(NULL, FALSE, L"kalvimo-tests-service-start");
    /* The wait is bounded and its result does not decide anything: after 120 s, or without a mutex
       at all, the start is tried anyway. The turns only keep the service manager from being
       crowded. */
    if (mutex) WaitForSingleObject(mutex, 120000);
    kalvimo_status status = kalvimo_driver_start(driver);
    if (mutex) {
        ReleaseMutex(mutex);
        CloseHandle(mutex);
    }
    /* Checked only after the mutex is free, because a failure ends the process. No library call
       lies between the start and this check, so the last error printed is still that of the start. */
    ASSERT_OK(status);
}

/* Runs at process exit, after a passed case as well as after a failed ASSERT, so it must cope with
   a half-finished start_driver. It checks nothing through ASSERT, since that would call exit again
   from inside an exit handler. */
static void remove_driver(void) {
    /* Closed before the uninstall, so that this process holds no handle to the control device
       while the service goes away. */
    if (rig.control && rig.control != INVALID_HANDLE_VALUE) CloseHandle(rig.control);
    if (rig.driver) {
        kalvimo_driver_uninstall(rig.driver);
        kalvimo_driver_close(rig.driver);
    }
    /* The file can stay in use for a moment while the driver unloads: up to 40 tries, 25 ms apart,
       give it about a second. */
    for (int attempt = 0; attempt < 40 && !DeleteFileW(rig.driver_path); ++attempt) Sleep(25);
}

/* Fills rig step by step: copy, open, install, start, wait, then the control device. Cases marked
   with needs_driver rely on rig.driver, rig.control_path and rig.control being ready when they
   begin. */
static void start_driver(void) {
    int started = 0;
    copy_driver(L"kvc", rig.id, 64, rig.driver_path);
    ASSERT_OK(kalvimo_driver_open(rig.driver_path, &rig.driver));
    /* Registered once there is a driver handle and before the install, so a failure in a later
       step still takes the service and the file away. */
    atexit(remove_driver);
    ASSERT_OK(kalvimo_driver_install(rig.driver));
    start_serialised(rig.driver);
    ASSERT_OK(kalvimo_driver_wait(rig.driver, KALVIMO_DRIVER_STARTED, 10000, &started));
    /* A wait that runs out also returns KALVIMO_OK and only leaves the flag at 0, so the flag
       needs a check of its own. */
    ASSERT(started);
    ASSERT_OK(kalvimo_driver_get_control_device_path(rig.driver, rig.control_path, 128, NULL));
    /* The control device appears while the service starts. */
    for (int attempt = 0; attempt < 100; ++attempt) {
        /* Both share modes are given because this handle stays open for the whole case while the
           library opens the same device for its mounts. 100 tries, 50 ms apart, allow about 5 s. */
        rig.control = CreateFileW(rig.control_path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  NULL, OPEN_EXISTING, 0, NULL);
        if (rig.control != INVALID_HANDLE_VALUE) break;
        Sleep(50);
    }
    ASSERT(rig.control != INVALID_HANDLE_VALUE);
}

/* The next disk reports the letter Q and its volume name at the first query without taking a
 * real letter, so that mounts are quick and cases side by side never compete for letters. */
static void report_letter_at_once(void) {
    /* The setting is for one disk, so a case that mounts in a loop has to send it again before
       each mount. */
    KVTD_QUERY_SCHEDULE schedule = {1, 0, 1, 0, 0, L'Q'};
    DWORD returned;
    ASSERT(DeviceIoControl(rig.control, KVTD_IOCTL_SET_QUERY_SCHEDULE, &schedule, sizeof schedule, NULL, 0,
                           &returned, NULL));
}

/* ---- A disk in memory behind the callbacks ------------------------------------------------ */

enum { disk_size = 1 << 20 };

typedef struct memory_disk {
    /* The cases look at these bytes directly, without a lock. That works because they do so after
       the program's request has returned, when the callback for it has finished. */
    unsigned char bytes[disk_size];
    /* Reads and writes that touch [fail_from, fail_to) answer with these numbers. */
    uint64_t fail_from, fail_to;
    uint32_t read_error, write_error;
    /* 0 lets the mount go on; any other number makes disk_get_size fail with it. */
    uint32_t size_error;
    /* Counts the writes that were carried out; one that hit the failing range is not among them. */
    unsigned writes;
    /* What the discard callback received, and the number it answers with. */
    struct {
        uint64_t offset, length;
    } discards[16];
    /* Goes on past the 16 entries of discards, so a case still sees how many calls came. */
    unsigned discard_count;
    uint32_t discard_error;
    /* Every read, write and discard callback, whatever it answered. */
    volatile LONG calls;
} memory_disk;

static int touches_failing_range(const memory_disk* disk, uint64_t offset, uint32_t length) {
    /* Both ranges exclude their end. With [65536, 66048) failing, 4096 bytes at 65024 reach to
       69120 and touch it, while 4096 bytes at 0 end at 4096 and do not. A fresh disk has fail_to
       0, and no offset lies below that, so nothing fails. */
    return offset < disk->fail_to && offset + length > disk->fail_from;
}

static uint32_t KALVIMO_CALL disk_get_size(void* context, uint64_t* size) {
    const memory_disk* disk = context;
    *size = disk_size;
    /* The size is filled in even when an error is returned, so a mount that fails here fails
       because of the number and not for want of a size. */
    return disk->size_error;
}

/* The range has to lie within the disk_size bytes that disk_get_size reports, as the copy itself
   does not check it. The same holds for disk_write. */
static uint32_t KALVIMO_CALL disk_read(void* context, uint64_t offset, void* buffer, uint32_t length) {
    memory_disk* disk = context;
    InterlockedIncrement(&disk->calls);
    /* One failing byte fails the whole request, and the buffer is left as it came. */
    if (touches_failing_range(disk, offset, length)) return disk->read_error;
    memcpy(buffer, disk->bytes + offset, length);
    return 0;
}

static uint32_t KALVIMO_CALL disk_write(void* context, uint64_t offset, const void* data, uint32_t length) {
    memory_disk* disk = context;
    InterlockedIncrement(&disk->calls);
    /* Leaves before the copy, so a failed write changes nothing in bytes and does not raise
       writes. */
    if (touches_failing_range(disk, offset, length)) return disk->write_error;
    memcpy(disk->bytes + offset, data, length);
    ++disk->writes;
    return 0;
}

/* Records the range and leaves the bytes alone, so the cases can tell what was asked for without
   the contents changing under them. */
static uint32_t KALVIMO_CALL disk_discard(void* context, uint64_t offset, uint64_t length) {
    memory_disk* disk = context;
    InterlockedIncrement(&disk->calls);
    if (disk->discard_count < sizeof disk->discards / sizeof disk->discards[0]) {
        disk->discards[disk->discard_count].offset = offset;
        disk->discards[disk->discard_count].length = length;
    }
    ++disk->discard_count;
    return disk->discard_error;
}

/* calloc gives no failing range, no error numbers and counters at 0, so a new disk serves
   everything until a case changes a field. */
static memory_disk* new_memory_disk(void) {
    memory_disk* disk = calloc(1, sizeof *disk);
    ASSERT(disk);
    /* i * 7 repeats every 256 bytes, so by itself it would make all sectors alike. i >> 9 adds the
       sector number: byte 512 gives 3584 + 1, which is 1 as a byte, where byte 0 gives 0. A read
       served from a neighbouring sector therefore shows. */
    for (size_t i = 0; i < disk_size; ++i) disk->bytes[i] = (unsigned char)(i * 7 + (i >> 9));
    return disk;
}

/* The result points to the disk as its context, so the disk may be freed only after the unmount,
   or after a mount that failed. */
static kalvimo_callbacks callbacks_of(memory_disk* disk, int writable) {
    kalvimo_callbacks callbacks;
    /* Members not set below stay null, the release callback among them. */
    memset(&callbacks, 0, sizeof callbacks);
    callbacks.struct_size = sizeof callbacks;
    callbacks.context = disk;
    callbacks.get_size = disk_get_size;
    callbacks.read = disk_read;
    /* Both go together: a mount refuses a discard callback without a write callback. */
    callbacks.write = writable ? disk_write : NULL;
    callbacks.discard = writable ? disk_discard : NULL;
    return callbacks;
}

static kalvimo_disk* mount_callbacks_quickly(const kalvimo_callbacks* callbacks) {
    kalvimo_disk* mounted = NULL;
    /* Has to come before the mount, which is when the new disk is asked for its letter. */
    report_letter_at_once();
    /* The 0 asks for no particular letter; the Q that the mount point then shows comes from the
       schedule set just before. */
    ASSERT_OK(kalvimo_disk_mount(rig.control_path, callbacks, 0, 512, &mounted));
    ASSERT(mounted);
    return mounted;
}

/* The callbacks structure is local and ends with this call. The disk behind its context pointer
   has to live on until the unmount. */
static kalvimo_disk* mount_quickly(memory_disk* disk, int writable) {
    const kalvimo_callbacks callbacks = callbacks_of(disk, writable);
    return mount_callbacks_quickly(&callbacks);
}

/* ---- A program's I/O on the disk device --------------------------------------------------- */

static HANDLE open_device(const kalvimo_disk* disk) {
    wchar_t path[256];
    ASSERT_OK(kalvimo_disk_get_device_path(disk, path, 256, NULL));
    HANDLE device = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                OPEN_EXISTING, 0, NULL);
    ASSERT(device != INVALID_HANDLE_VALUE);
    return device;
}

/* On a handle opened without FILE_FLAG_OVERLAPPED this structure just carries the position, so it
   needs no event. Offset 0x100001000 is split into Offset 0x1000 and OffsetHigh 1. */
static OVERLAPPED at_offset(uint64_t offset) {
    OVERLAPPED at;
    memset(&at, 0, sizeof at);
    at.Offset = (DWORD)offset;
    at.OffsetHigh = (DWORD)(offset >> 32);
    return at;
}

/* 0 or the Win32 error of the program's request. */
static DWORD device_read(HANDLE device, uint64_t offset, void* data, DWORD length) {
    OVERLAPPED at = at_offset(offset);
    DWORD done = 0;
    if (!ReadFile(device, data, length, &done, &at)) return GetLastError();
    /* A transfer that succeeds but is short counts as an error too, so a case comparing with 0
       can't pass on part of the data. */
    return done == length ? 0 : ERROR_HANDLE_EOF;
}

static DWORD device_write(HANDLE device, uint64_t offset, const void* data, DWORD length) {
    OVERLAPPED at = at_offset(offset);
    DWORD done = 0;
    if (!WriteFile(device, data, length, &done, &at)) return GetLastError();
    return done == length ? 0 : ERROR_HANDLE_EOF;
}

/* 0 or the Win32 error of a program's trim of the ranges (pairs of offset and length), or of the
 * whole disk when flags hold DEVICE_DSM_FLAG_ENTIRE_DATA_SET_RANGE. */
static DWORD device_trim(HANDLE device, const uint64_t (*ranges)[2], size_t count, DWORD flags) {
    /* The ranges follow the attributes at 8-byte alignment, as Windows lays them out. */
    enum { ranges_offset = 32, max_ranges = 8 };
    /* Room for the most ranges allowed; the request sends just the part in use. */
    unsigned char input[ranges_offset + max_ranges * sizeof(DEVICE_DATA_SET_RANGE)];
    DEVICE_MANAGE_DATA_SET_ATTRIBUTES attributes;
    /* input has a fixed size, so a longer list must stop here before the copies below run past it. */
    ASSERT(count <= max_ranges);
    memset(input, 0, sizeof input);
    memset(&attributes, 0, sizeof attributes);
    attributes.Size = sizeof attributes;
    attributes.Action = DeviceDsmAction_Trim;
    attributes.Flags = flags;
    /* The attributes are seven 4-byte members, 28 bytes in all, so 4 zero bytes lie between them
       and the ranges at 32. */
    attributes.DataSetRangesOffset = ranges_offset;
    /* A range takes 16 bytes, so three ranges make 48 here and a request of 32 + 48 = 80 bytes. A
       trim of the whole disk passes a count of 0: the length is 0, ranges may be null, and 32
       bytes go out. */
    attributes.DataSetRangesLength = (DWORD)(count * sizeof(DEVICE_DATA_SET_RANGE));
    memcpy(input, &attributes, sizeof attributes);
    for (size_t i = 0; i < count; ++i) {
        DEVICE_DATA_SET_RANGE range;
        range.StartingOffset = (LONGLONG)ranges[i][0];
        range.LengthInBytes = ranges[i][1];
        /* Copied rather than written through a cast pointer, since input is a plain byte array
           with no promised alignment. */
        memcpy(input + ranges_offset + i * sizeof range, &range, sizeof range);
    }
    DWORD returned = 0;
    if (!DeviceIoControl(device, IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES, input,
                         (DWORD)(ranges_offset + attributes.DataSetRangesLength), NULL, 0, &returned, NULL))
        return GetLastError();
    return 0;
}

/* A program's write of a block and its read back, both through the callbacks. */
static int device_round_trip(const kalvimo_disk* mounted, const memory_disk* disk, uint64_t offset) {
    /* Static, so the function must not run on two threads at once. */
    static unsigned char data[4096], back[4096];
    HANDLE device = open_device(mounted);
    /* Steps by 3 where a new disk steps by 7, so the block differs from what lay there and a write
       that got lost is noticed. */
    for (size_t i = 0; i < sizeof data; ++i) data[i] = (unsigned char)(offset + i * 3);
    /* The order matters: the first comparison shows that the write reached the callback's memory,
       and only then does the read show that the same bytes come back through the device. */
    int ok = device_write(device, offset, data, sizeof data) == 0 &&
             memcmp(disk->bytes + offset, data, sizeof data) == 0 &&
             device_read(device, offset, back, sizeof back) == 0 && memcmp(back, data, sizeof data) == 0;
    CloseHandle(device);
    return ok;
}

/* ---- The test driver's own controls ------------------------------------------------------- */

static unsigned device_number_of(const kalvimo_disk* mounted) {
    wchar_t path[256];
    ASSERT_OK(kalvimo_disk_get_device_path(mounted, path, 256, NULL));
    /* The device name ends in an underscore and the number in hexadecimal:
       \\.\kvc1a40beef_0000000a gives 10. The last underscore is the one to look for. */
    return (unsigned)wcstoul(wcsrchr(path, L'_') + 1, NULL, 16);
}

/* Takes the number and not the disk handle, because the cases also ask after an unmount has ended
   the handle. They fetch the number with device_number_of beforehand. */
static KVTD_DISK_STATE disk_state(unsigned number) {
    KVTD_NUMBER_INPUT input = {number};
    KVTD_DISK_STATE state;
    DWORD returned;
    ASSERT(DeviceIoControl(rig.control, KVTD_IOCTL_GET_DISK_STATE, &input, sizeof input, &state, sizeof state,
                           &returned, NULL));
    return state;
}

/* The next removal the driver is asked for fails with the NTSTATUS given. */
static void fail_next_remove(int status) {
    /* Good for one removal. A case that wants a second refusal has to arm it again. */
    KVTD_STATUS_INPUT input = {status};
    DWORD returned;
    ASSERT(DeviceIoControl(rig.control, KVTD_IOCTL_FAIL_NEXT_REMOVE, &input, sizeof input, NULL, 0, &returned, NULL));
}

/* STATUS_DEVICE_BUSY, which programs see as 170 (ERROR_BUSY). */
#define DEVICE_BUSY_STATUS ((int)0x80000011)

/* The kinds of the volume events of one disk, in order, as a number of decimal digits. */
static unsigned volume_events_of(unsigned number) {
    static KVTD_VOLUME_EVENTS events;
    DWORD returned;
    /* For kinds F, D and R in that order the result is F * 100 + D * 10 + R. A missing, extra or
       swapped event changes the number, as long as the kinds are single digits other than 0. */
    unsigned kinds = 0;
    ASSERT(
        DeviceIoControl(rig.control, KVTD_IOCTL_GET_VOLUME_EVENTS, NULL, 0, &events, sizeof events, &returned, NULL));
    /* The driver goes on counting when its array is full, so count alone could lead past the last
       stored entry. */
    for (unsigned i = 0; i < events.count && i < KVTD_MAX_VOLUME_EVENTS; ++i)
        if (events.events[i].deviceNumber == number) kinds = kinds * 10 + events.events[i].kind;
    return kinds;
}

/* ---- Cases -------------------------------------------------------------------------------- */

static void the_read_callbacks_bytes_reach_the_program_and_its_writes_reach_the_write_callback(void) {
    memory_disk* disk = new_memory_disk();
    kalvimo_disk* mounted = mount_quickly(disk, 1);
    HANDLE device = open_device(mounted);

    static unsigned char data[65536], expected[65536];
    /* A copy taken beforehand, because the write further down covers part of the same bytes: the
       read spans 4096 to 69632 and the write starts at 8192. */
    memcpy(expected, disk->bytes + 4096, sizeof expected);
    EXPECT(device_read(device, 4096, data, sizeof data) == 0);
    EXPECT(memcmp(data, expected, sizeof data) == 0);

    /* A period of 251 does not divide the sector size, so neighbouring sectors get different
       contents and data that lands a sector off does not match. */
    for (size_t i = 0; i < sizeof data; ++i) data[i] = (unsigned char)(255 - i % 251);
    /* Reuses the start of expected for the 512 bytes behind the coming write, which begin at 8192
       + 65536 = 73728. They have to be saved before the write. */
    memcpy(expected, disk->bytes + 8192 + sizeof data, 512);
    EXPECT(device_write(device, 8192, data, sizeof data) == 0);
    EXPECT(memcmp(disk->bytes + 8192, data, sizeof data) == 0);
    /* Nothing beyond the written range changed. */
    EXPECT(memcmp(disk->bytes + 8192 + sizeof data, expected, 512) == 0);
    /* At least one: the case does not depend on how many callback calls the driver makes of one
       request. */
    EXPECT(disk->writes >= 1);

    /* And the program reads back what it wrote, from the callbacks. */
    static unsigned char again[65536];
    EXPECT(device_read(device, 8192, again, sizeof again) == 0);
    EXPECT(memcmp(again, data, sizeof data) == 0);

    CloseHandle(device);
    /* Before the free, since callbacks may use the disk until the unmount has returned. */
    ASSERT_OK(kalvimo_disk_unmount(mounted, 0));
    free(disk);
}

static void a_callbacks_error_number_reaches_the_program(void) {
    /* Numbers the driver family hands on as they are. */
    static const uint32_t errors[] = {ERROR_ACCESS_DENIED, ERROR_GEN_FAILURE, ERROR_NO_SYSTEM_RESOURCES};
    memory_disk* disk = new_memory_disk();
    kalvimo_disk* mounted = mount_quickly(disk, 1);
    HANDLE device = open_device(mounted);
    static unsigned char data[4096];

    /* A single failing sector in the middle, so that requests beside it can still succeed. */
    disk->fail_from = 65536;
    disk->fail_to = 65536 + 512;
    for (size_t i = 0; i < sizeof errors / sizeof errors[0]; ++i) {
        /* Changed while the disk is mounted. The case has no request under way at this point, so
           the callbacks see the new numbers from the next request on. */
        disk->read_error = errors[i];
        disk->write_error = errors[i];
        EXPECT(device_read(device, 65536, data, sizeof data) == errors[i]);
        /* Starts a sector before the failing range and runs from 65024 to 69120, so it is refused
           although its first bytes lie outside. */
        EXPECT(device_write(device, 65536 - 512, data, sizeof data) == errors[i]);
        /* The disk goes on serving outside the failing range. */
        EXPECT(device_read(device, 0, data, sizeof data) == 0);
    }

    CloseHandle(device);
    ASSERT_OK(kalvimo_disk_unmount(mounted, 0));
    free(disk);
}

static void a_disk_without_write_callback_is_read_only(void) {
    memory_disk* disk = new_memory_disk();
    kalvimo_disk* mounted = mount_quickly(disk, 0);
    HANDLE device = open_device(mounted);
    static unsigned char data[4096];

    /* open_device asks for write access and gets it even here. The refusal comes with the write
       itself. */
    EXPECT(device_write(device, 0, data, sizeof data) == ERROR_WRITE_PROTECT);
    EXPECT(device_read(device, 0, data, sizeof data) == 0);
    EXPECT(memcmp(data, disk->bytes, sizeof data) == 0);

    CloseHandle(device);
    ASSERT_OK(kalvimo_disk_unmount(mounted, 0));
    free(disk);
}

static void a_failing_size_callback_fails_the_mount(void) {
    memory_disk* disk = new_memory_disk();
    kalvimo_callbacks callbacks = callbacks_of(disk, 1);
    kalvimo_disk* mounted = NULL;
    disk->size_error = ERROR_NOT_READY;
    report_letter_at_once();
    EXPECT(kalvimo_disk_mount(rig.control_path, &callbacks, 0, 512, &mounted) == KALVIMO_ERROR_SYSTEM);
    /* A failed mount hands out no handle, so there is nothing to unmount and the disk can be freed
       at once. */
    EXPECT(mounted == NULL);
    free(disk);
}

static void failing_calls_leave_their_kind_code_and_text(void) {
    memory_disk* disk = new_memory_disk();
    kalvimo_callbacks good = callbacks_of(disk, 1);
    /* Each copy is spoilt in one place below, so a refusal can have one cause only. good itself is
       used for the rows about the letter and the sector size. */
    kalvimo_callbacks no_read = good, no_size = good, bad_size = good, read_only_discard = good, too_big = good;
    kalvimo_disk* mounted = NULL;
    no_read.read = NULL;
    no_size.get_size = NULL;
    /* Neither this structure's size nor that of one before the release callback. */
    bad_size.struct_size = offsetof(kalvimo_callbacks, release) + 4;
    read_only_discard.write = NULL;
    /* A later version's structure, whose members this library would not know. */
    too_big.struct_size = sizeof too_big + 8;

    /* The table is static and can't hold the addresses of the local structures, so callbacks is an
       index into table in the loop. Keep the two in step. */
    static const struct {
        const char* name;
        int callbacks; /* 0 none, 1 good, 2 no read, 3 no size, 4 wrong size, 5 discard without write, 6 too big */
        wchar_t letter;
        uint32_t sector_size;
        const wchar_t* part; /* of the text */
    } cases[] = {
        {"null callbacks", 0, 0, 512, L"callbacks is null"},
        {"no read callback", 2, 0, 512, L"callbacks->read is null"},
        {"no size callback", 3, 0, 512, L"callbacks->get_size is null"},
        {"wrong structure size", 4, 0, 512, L"struct_size"},
        {"a later version's structure size", 6, 0, 512, L"struct_size"},
        {"discard on a read-only disk", 5, 0, 512, L"discard"},
        {"a digit for a letter", 1, L'1', 512, L"drive_letter"},
        {"the character after Z", 1, L'[', 512, L"drive_letter"},
        {"a letter beyond ASCII", 1, 0x00C4, 512, L"drive_letter"},
        {"a sector size of 0", 1, 0, 0, L"sector_size"},
        {"a sector size of 3", 1, 0, 3, L"sector_size"},
        {"a sector size just below 512", 1, 0, 511, L"sector_size"},
        {"a sector size of 8192", 1, 0, 8192, L"sector_size"},
    };
    /* mounted is not reset between rows: it starts as null, and each refused call has to leave it
       so. */
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const kalvimo_callbacks* table[] = {NULL, &good, &no_read, &no_size, &bad_size, &read_only_discard, &too_big};
        kalvimo_status status = kalvimo_disk_mount(rig.control_path, table[cases[i].callbacks], cases[i].letter,
                                                   cases[i].sector_size, &mounted);
        /* Read at once, before another call on this thread can fail and replace it. */
        last_error error = get_last_error();
        /* The checks below report just their source line, which is the same for all rows. This
           names the row and shows what really came back. */
        if (status != KALVIMO_ERROR_INVALID_ARGUMENT || error.kind != KALVIMO_ERROR_INVALID_ARGUMENT ||
            error.code != ERROR_INVALID_PARAMETER || !wcsstr(error.text, cases[i].part) ||
            !wcsstr(error.text, L"kalvimo_disk_mount") || mounted != NULL)
            fprintf(stderr, "case %s: status %d, last error %d %lld \"%ls\"\n", cases[i].name, status, error.kind,
                    (long long)error.code, error.text);
        EXPECT(status == KALVIMO_ERROR_INVALID_ARGUMENT);
        EXPECT(error.kind == KALVIMO_ERROR_INVALID_ARGUMENT);
        EXPECT(error.code == ERROR_INVALID_PARAMETER);
        EXPECT(wcsstr(error.text, cases[i].part) != NULL);
        EXPECT(wcsstr(error.text, L"kalvimo_disk_mount") != NULL);
        EXPECT(mounted == NULL);
    }

    /* No driver behind the path: the system's error, with the call and the path it failed on. */
    EXPECT(kalvimo_disk_mount(L"\\\\.\\kvcnodriver_ctl", &good, 0, 512, &mounted) == KALVIMO_ERROR_SYSTEM);
    last_error error = get_last_error();
    EXPECT(error.kind == KALVIMO_ERROR_SYSTEM);
    EXPECT(error.code == ERROR_FILE_NOT_FOUND);
    EXPECT(wcsstr(error.text, L"[sys 2]") != NULL);
    EXPECT(wcsstr(error.text, L"func=CreateFileW") != NULL);
    EXPECT(wcsstr(error.text, L"kvcnodriver_ctl") != NULL);

    /* A null out-parameter. */
    EXPECT(kalvimo_get_version(NULL) == KALVIMO_ERROR_INVALID_ARGUMENT);
    EXPECT(kalvimo_driver_is_started(rig.driver, NULL) == KALVIMO_ERROR_INVALID_ARGUMENT);
    /* The literal gives a valid place for the result, so the condition number is the one thing
       that can be refused. */
    EXPECT(kalvimo_driver_wait(rig.driver, (kalvimo_driver_condition)7, 0, (int[1]){0}) ==
           KALVIMO_ERROR_INVALID_ARGUMENT);

    /* A success leaves the last error as it was. */
    uint32_t version;
    ASSERT_OK(kalvimo_get_version(&version));
    /* The kind is still that of the wait refused above, not KALVIMO_OK from the version call. */
    EXPECT(get_last_error().kind == KALVIMO_ERROR_INVALID_ARGUMENT);
    free(disk);
}

static DWORD WINAPI fail_once(void* unused) {
    (void)unused;
    /* The exit code is 1 when the call failed and this thread sees that failure as its own, and 0
       otherwise. */
    return kalvimo_get_version(NULL) == KALVIMO_ERROR_INVALID_ARGUMENT &&
           get_last_error().kind == KALVIMO_ERROR_INVALID_ARGUMENT;
}

static void the_last_error_belongs_to_the_calling_thread(void) {
    /* This holds because the case runs without start_driver: no library call has been made in this
       process yet. */
    last_error error = get_last_error();
    EXPECT(error.kind == KALVIMO_OK);
    EXPECT(error.code == 0);
    EXPECT(error.text[0] == L'\0');

    HANDLE thread = CreateThread(NULL, 0, fail_once, NULL, 0, NULL);
    /* Starts at the failing value, so a thread whose exit code can't be read does not pass for a
       success. */
    DWORD failedThere = 0;
    ASSERT(thread);
    WaitForSingleObject(thread, INFINITE);
    GetExitCodeThread(thread, &failedThere);
    CloseHandle(thread);
    EXPECT(failedThere == 1);
    /* The other thread's failure must not show up here, where nothing has failed. */
    EXPECT(get_last_error().kind == KALVIMO_OK);
}

static void texts_come_out_whole_or_as_their_length(void) {
    memory_disk* disk = new_memory_disk();
    kalvimo_disk* mounted = mount_quickly(disk, 1);
    wchar_t expected[64], text[64];
    size_t length = 0;
    /* The first disk of a freshly started driver has number 0, and this process mounts just one. */
    swprintf(expected, 64, L"\\\\.\\%ls_00000000", rig.id);

    /* Asked for the length only: the thread's last error stays the one the host is handling. */
    EXPECT(kalvimo_get_version(NULL) == KALVIMO_ERROR_INVALID_ARGUMENT);
    const last_error handled = get_last_error();
    EXPECT(kalvimo_disk_get_device_path(mounted, NULL, 0, &length) == KALVIMO_ERROR_BUFFER_TOO_SMALL);
    EXPECT(length == wcslen(expected));
    EXPECT(kalvimo_disk_get_mount_point(mounted, NULL, 0, &length) == KALVIMO_ERROR_BUFFER_TOO_SMALL);
    EXPECT(length == 3);
    EXPECT(kalvimo_driver_get_control_device_path(rig.driver, NULL, 0, &length) == KALVIMO_ERROR_BUFFER_TOO_SMALL);
    EXPECT(length == wcslen(rig.control_path));
    EXPECT(kalvimo_get_last_error_text(NULL, 0, &length) == KALVIMO_ERROR_BUFFER_TOO_SMALL);
    EXPECT(length == wcslen(handled.text) && length > 0);
    const last_error after = get_last_error();
    EXPECT(after.kind == handled.kind && after.code == handled.code && wcscmp(after.text, handled.text) == 0);
    /* A text that does not fit a buffer the host gave is a failure of its own. */
    EXPECT(kalvimo_disk_get_device_path(mounted, text, 1, &length) == KALVIMO_ERROR_BUFFER_TOO_SMALL);
    EXPECT(get_last_error().code == ERROR_INSUFFICIENT_BUFFER);
    /* One unit short of the NUL: an empty text and the length needed. */
    wmemset(text, L'#', 64);
    /* Cleared, because it already holds the expected value from the call before and would hide a
       call that does not set it. */
    length = 0;
    /* With the id kvc1a40beef the path has 4 + 11 + 9 = 24 units. A buffer of 24 has no room for
       the NUL and gets an empty text; the call below with 25 gets the whole path. */
    EXPECT(kalvimo_disk_get_device_path(mounted, text, wcslen(expected), &length) ==
           KALVIMO_ERROR_BUFFER_TOO_SMALL);
    /* The # behind the NUL shows that no part of the path was written before the call gave up. */
    EXPECT(text[0] == L'\0' && text[1] == L'#');
    EXPECT(length == wcslen(expected));
    /* Exactly big enough. */
    EXPECT(kalvimo_disk_get_device_path(mounted, text, wcslen(expected) + 1, &length) == KALVIMO_OK);
    EXPECT(wcscmp(text, expected) == 0);

    ASSERT_OK(kalvimo_disk_get_mount_point(mounted, text, 64, NULL));
    EXPECT(wcscmp(text, L"Q:\\") == 0);

    /* The last error's text: too small a buffer leaves the error as it was. */
    size_t textLength = 0;
    EXPECT(kalvimo_get_last_error_text(text, 4, &textLength) == KALVIMO_ERROR_BUFFER_TOO_SMALL);
    EXPECT(textLength > 4);
    /* Still the failure of the device path call with one unit too few: the two successful calls
       since then left it in place. */
    EXPECT(get_last_error().kind == KALVIMO_ERROR_BUFFER_TOO_SMALL);

    ASSERT_OK(kalvimo_disk_unmount(mounted, 0));
    free(disk);
}

static void the_driver_service_goes_through_its_life(void) {
    wchar_t id[64], path[MAX_PATH], control[128], expected[128];
    kalvimo_driver* driver = NULL;
    /* Both start opposite to what the first checks expect, so a call that leaves them untouched is
       noticed. */
    int reached = 0, started = 1;
    /* A copy and a service of its own rather than rig, since the case needs to see the driver
       before it is installed and after it is gone. */
    copy_driver(L"kvs", id, 64, path);
    ASSERT_OK(kalvimo_driver_open(path, &driver));

    /* Not installed: the waits see it, asking whether it runs fails with 1060. */
    ASSERT_OK(kalvimo_driver_wait(driver, KALVIMO_DRIVER_UNINSTALLED, 0, &reached));
    EXPECT(reached == 1);
    EXPECT(kalvimo_driver_is_started(driver, &started) == KALVIMO_ERROR_SYSTEM);
    EXPECT(get_last_error().code == ERROR_SERVICE_DOES_NOT_EXIST);
    ASSERT_OK(kalvimo_driver_wait(driver, KALVIMO_DRIVER_INSTALLED, 0, &reached));
    EXPECT(reached == 0);

    ASSERT_OK(kalvimo_driver_install(driver));
    ASSERT_OK(kalvimo_driver_wait(driver, KALVIMO_DRIVER_INSTALLED, 10000, &reached));
    EXPECT(reached == 1);
    /* A second install must fail and leave the service as it was, as the checks that follow go on
       using it. */
    EXPECT(kalvimo_driver_install(driver) == KALVIMO_ERROR_SYSTEM);
    EXPECT(get_last_error().code == ERROR_SERVICE_EXISTS);
    ASSERT_OK(kalvimo_driver_is_started(driver, &started));
    EXPECT(started == 0);

    start_serialised(driver);
    ASSERT_OK(kalvimo_driver_wait(driver, KALVIMO_DRIVER_STARTED, 10000, &reached));
    EXPECT(reached == 1);
    ASSERT_OK(kalvimo_driver_is_started(driver, &started));
    EXPECT(started == 1);

    /* The control device path names the running driver's control device. */
    ASSERT_OK(kalvimo_driver_get_control_device_path(driver, control, 128, NULL));
    swprintf(expected, 128, L"\\\\.\\%ls_ctl", id);
    EXPECT(wcscmp(control, expected) == 0);
    HANDLE device = INVALID_HANDLE_VALUE;
    /* The device can appear a little after the service counts as started, so the open is tried for
       up to about 5 s. */
    for (int attempt = 0; attempt < 100 && device == INVALID_HANDLE_VALUE; ++attempt) {
        device = CreateFileW(control, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
        if (device == INVALID_HANDLE_VALUE) Sleep(50);
    }
    EXPECT(device != INVALID_HANDLE_VALUE);
    if (device != INVALID_HANDLE_VALUE) CloseHandle(device);

    /* The event-log source: the driver file as the message file. */
    ASSERT_OK(kalvimo_driver_register_event_source(driver));
    wchar_t key[256], messageFile[MAX_PATH] = L"";
    /* Sizes in bytes, as the registry functions want them, and not in characters. */
    DWORD size = sizeof messageFile, types = 0, typesSize = sizeof types;
    swprintf(key, 256, L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\%ls", id);
    EXPECT(RegGetValueW(HKEY_LOCAL_MACHINE, key, L"EventMessageFile", RRF_RT_REG_SZ, NULL, messageFile, &size) ==
           ERROR_SUCCESS);
    /* Without regard to case, because Windows paths do not distinguish it. */
    EXPECT(_wcsicmp(messageFile, path) == 0);
    EXPECT(RegGetValueW(HKEY_LOCAL_MACHINE, key, L"TypesSupported", RRF_RT_REG_DWORD, NULL, &types, &typesSize) ==
           ERROR_SUCCESS);
    /* The sum of the event types error (1), warning (2) and information (4). */
    EXPECT(types == 7);
    /* The id is new in each run, so a key left here would stay in the registry for good. */
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, key);

    ASSERT_OK(kalvimo_driver_stop(driver));
    ASSERT_OK(kalvimo_driver_wait(driver, KALVIMO_DRIVER_STOPPED, 10000, &reached));
    EXPECT(reached == 1);
    ASSERT_OK(kalvimo_driver_uninstall(driver));
    ASSERT_OK(kalvimo_driver_wait(driver, KALVIMO_DRIVER_UNINSTALLED, 10000, &reached));
    EXPECT(reached == 1);
    /* Uninstalling twice is an error, unlike closing a null handle below, which succeeds. */
    EXPECT(kalvimo_driver_uninstall(driver) == KALVIMO_ERROR_SYSTEM);
    EXPECT(get_last_error().code == ERROR_SERVICE_DOES_NOT_EXIST);

    ASSERT_OK(kalvimo_driver_close(driver));
    ASSERT_OK(kalvimo_driver_close(NULL));
    for (int attempt = 0; attempt < 40 && !DeleteFileW(path); ++attempt) Sleep(25);
}

/* The log lines a callback received, in order. */
static struct {
    /* Guards the fields below, since lines can come from threads of the library while the case
       reads them. */
    CRITICAL_SECTION lock;
    /* Stops at 256; further lines are dropped. Cases set it back to 0, under the lock, to count
       from a certain point on. */
    int count;
    kalvimo_log_level levels[256];
    wchar_t lines[256][512];
} logged;

static void KALVIMO_CALL keep_line(void* context, kalvimo_log_level level, const wchar_t* line) {
    EXPECT(context == &logged);
    EnterCriticalSection(&logged.lock);
    if (logged.count < 256) {
        logged.levels[logged.count] = level;
        /* wcsncpy writes no NUL when the line has 511 units or more, so the last place is set by
           hand. Longer lines are cut there. */
        wcsncpy(logged.lines[logged.count], line, 511);
        logged.lines[logged.count][511] = L'\0';
        ++logged.count;
    }
    LeaveCriticalSection(&logged.lock);
}

static void keep_log(void) {
    /* Before the callback is set, because a line may arrive and take the lock as soon as it is. */
    InitializeCriticalSection(&logged.lock);
    ASSERT_OK(kalvimo_set_log_callback(keep_line, &logged));
}

/* The lines kept at the level that hold part. */
static int count_lines(kalvimo_log_level level, const wchar_t* part) {
    int count = 0;
    /* An empty part is found in each line, so L"" counts the whole level. */
    EnterCriticalSection(&logged.lock);
    for (int i = 0; i < logged.count; ++i)
        if (logged.levels[i] == level && wcsstr(logged.lines[i], part)) ++count;
    LeaveCriticalSection(&logged.lock);
    return count;
}

static void the_log_callback_receives_the_mounts_lines_in_order(void) {
    memory_disk* disk = new_memory_disk();
    /* Before the mount, or its first lines would be lost. */
    keep_log();
    kalvimo_disk* mounted = mount_quickly(disk, 1);

    wchar_t device_path[64], created[128], set_up[512];
    swprintf(device_path, 64, L"\\\\.\\%ls_00000000", rig.id);
    swprintf(created, 128, L"Kalvimo: virtual device %ls sucessfully created.", device_path);
    swprintf(set_up, 512,
             L"Kalvimo: virtual device fully set up (mountPoint: Q:\\, volumeName: "
             L"\\\\?\\Volume{00000000-0000-0000-0000-6b616c76696d}\\, devicePath: %ls)",
             device_path);
    /* Compared unit for unit and in this order, so a change to a log text in the library has to be
       made here as well. */
    const wchar_t* expected[] = {
        L"Kalvimo: creating virtual device...",
        created,
        set_up,
        L"Kalvimo: Sending volume notification 32768 for drive Q: to system components...",
        L"Kalvimo: Sending volume notification 32768 for drive Q: to applications...",
        L"Kalvimo: Done sending volume notification 32768 for drive Q:.",
    };
    const int count = (int)(sizeof expected / sizeof expected[0]);
    /* Held across the comparison so that no line is added meanwhile. EXPECT is right in here,
       since it returns and the lock is given back. */
    EnterCriticalSection(&logged.lock);
    EXPECT(logged.count == count);
    /* Bounded by both counts: with too few lines it does not read unfilled entries, and with too
       many the count check above has already failed. */
    for (int i = 0; i < count && i < logged.count; ++i) {
        if (wcscmp(logged.lines[i], expected[i]) != 0)
            fprintf(stderr, "line %d: \"%ls\", expected \"%ls\"\n", i, logged.lines[i], expected[i]);
        EXPECT(wcscmp(logged.lines[i], expected[i]) == 0);
        EXPECT(logged.levels[i] == KALVIMO_LOG_INFO);
    }
    /* From here on the list holds just what follows the mount, so the failing read can be expected
       as its one line. */
    logged.count = 0;
    LeaveCriticalSection(&logged.lock);

    /* A failing read is logged at the error level, with the error. */
    HANDLE device = open_device(mounted);
    unsigned char data[512];
    /* fail_from is still 0, so the failing range now covers the whole disk. */
    disk->fail_to = disk_size;
    disk->read_error = ERROR_ACCESS_DENIED;
    EXPECT(device_read(device, 0, data, sizeof data) == ERROR_ACCESS_DENIED);
    CloseHandle(device);
    EnterCriticalSection(&logged.lock);
    EXPECT(logged.count == 1);
    EXPECT(logged.levels[0] == KALVIMO_LOG_ERROR);
    /* 23 is the length of the prefix, up to and including the space after the bar. */
    EXPECT(wcsncmp(logged.lines[0], L"kalvimo error (read) | ", 23) == 0);
    EXPECT(wcsstr(logged.lines[0], L"[sys 5]") != NULL);
    EXPECT(wcsstr(logged.lines[0], L"func=read callback") != NULL);
    logged.count = 0;
    LeaveCriticalSection(&logged.lock);

    /* Back to the default: the callback hears nothing more. */
    ASSERT_OK(kalvimo_set_log_callback(NULL, NULL));
    ASSERT_OK(kalvimo_disk_unmount(mounted, 0));
    EXPECT(logged.count == 0);
    free(disk);
}

/* Windows answers the dismount itself under Wine, with 66; an unmount that sees it warns and goes
 * on. That warning is the only one a clean unmount may log. */
static int warnings_other_than_the_dismount(void) {
    /* All warnings less the expected ones. 0 means that no other warning came, whether or not the
       dismount one did. */
    return count_lines(KALVIMO_LOG_WARNING, L"") -
           count_lines(KALVIMO_LOG_WARNING, L"Kalvimo: dismounting the volume of virtual device ");
}

static void an_unmount_takes_the_volume_off_line_before_the_driver_removes_the_disk(void) {
    memory_disk* disk = new_memory_disk();
    keep_log();
    kalvimo_disk* mounted = mount_quickly(disk, 1);
    /* The number and the path are fetched while the handle is valid; both are needed after the
       unmount has ended it. */
    const unsigned number = device_number_of(mounted);
    wchar_t device_path[256];
    ASSERT_OK(kalvimo_disk_get_device_path(mounted, device_path, 256, NULL));
    EXPECT(device_round_trip(mounted, disk, 8192));

    ASSERT_OK(kalvimo_disk_unmount(mounted, 0));
    /* Exactly three events in this order: a flush, a dismount and the removal. One more for this
       disk would add a digit. */
    EXPECT(volume_events_of(number) ==
           KVTD_VOLUME_EVENT_FLUSH * 100 + KVTD_VOLUME_EVENT_DISMOUNT * 10 + KVTD_VOLUME_EVENT_REMOVE);
    EXPECT(!disk_state(number).exists);
    EXPECT(count_lines(KALVIMO_LOG_ERROR, L"") == 0);
    EXPECT(warnings_other_than_the_dismount() == 0);

    /* Gone: the device no longer opens, and no callback runs any more. */
    const LONG calls = disk->calls;
    HANDLE device =
        CreateFileW(device_path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
    EXPECT(device == INVALID_HANDLE_VALUE);
    if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
    /* Gives a late callback time to run, so that the unchanged count means something. */
    Sleep(100);
    EXPECT(disk->calls == calls);
    ASSERT_OK(kalvimo_set_log_callback(NULL, NULL));
    free(disk);
}

static void an_unmount_the_driver_refuses_fails_and_leaves_the_disk_served_until_a_later_one_ends_it(void) {
    static const struct {
        const char* name;
        int force;
        /* Whether the driver is told to refuse the second removal too. It also serves as the
           expected number of error lines and as the expected answer to whether the disk still
           exists. */
        int refused_again;
    } second_tries[] = {
        {"a retry", 0, 0},
        {"a forced unmount", 1, 0},
        {"a forced unmount the driver refuses as well", 1, 1},
    };
    keep_log();
    for (size_t i = 0; i < sizeof second_tries / sizeof second_tries[0]; ++i) {
        fprintf(stderr, "second try: %s\n", second_tries[i].name);
        memory_disk* disk = new_memory_disk();
        kalvimo_disk* mounted = mount_quickly(disk, 1);
        /* Asked for in each round instead of being taken as 0, since this process mounts several
           disks. */
        const unsigned number = device_number_of(mounted);
        EnterCriticalSection(&logged.lock);
        /* Drops the lines of this mount and of the round before, so the counts below concern the
           unmounts of this round. */
        logged.count = 0;
        LeaveCriticalSection(&logged.lock);

        fail_next_remove(DEVICE_BUSY_STATUS);
        EXPECT(kalvimo_disk_unmount(mounted, 0) == KALVIMO_ERROR_SYSTEM);
        const last_error error = get_last_error();
        EXPECT(error.kind == KALVIMO_ERROR_SYSTEM);
        EXPECT(error.code == ERROR_BUSY);
        EXPECT(wcsstr(error.text, L"func=DeviceIoControl IOCTL_IMDISK_REMOVE_DEVICE") != NULL);
        /* The handle is still the host's, and the disk still reads and writes through it. */
        const KVTD_DISK_STATE refused = disk_state(number);
        EXPECT(refused.exists && refused.pipeOpen);
        EXPECT(device_round_trip(mounted, disk, 65536));
        /* The refusal comes back as the call's result and is not logged as an error as well. */
        EXPECT(count_lines(KALVIMO_LOG_ERROR, L"") == 0);

        if (second_tries[i].refused_again) fail_next_remove(DEVICE_BUSY_STATUS);
        /* The forced unmount has to succeed even when the driver refuses: for the host the disk is
           gone, and the refusal shows up as one error line. */
        ASSERT_OK(kalvimo_disk_unmount(mounted, second_tries[i].force));
        /* A driver that refuses a forced unmount keeps its disk, but nothing serves it any more. */
        EXPECT(disk_state(number).exists == (unsigned)second_tries[i].refused_again);
        EXPECT(count_lines(KALVIMO_LOG_ERROR, L"") == second_tries[i].refused_again);
        EXPECT(warnings_other_than_the_dismount() == 0);
        /* Taken after the unmount, to show at the end of the round that the read tried below
           reached no callback. */
        const LONG calls = disk->calls;
        if (second_tries[i].refused_again) {
            wchar_t path[64];
            unsigned char data[512];
            /* Built by hand, because the handle that could name the device was given up by the
               unmount. */
            swprintf(path, 64, L"\\\\.\\%ls_%08x", rig.id, number);
            HANDLE device =
                CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
            EXPECT(device != INVALID_HANDLE_VALUE);
            if (device != INVALID_HANDLE_VALUE) {
                /* The device still opens, as the driver kept it, but with nothing behind it a read
                   fails. */
                EXPECT(device_read(device, 0, data, sizeof data) == ERROR_DEVICE_NOT_CONNECTED);
                CloseHandle(device);
            }
        }
        EXPECT(disk->calls == calls);
        free(disk);
    }
    ASSERT_OK(kalvimo_set_log_callback(NULL, NULL));
}

static void a_programs_trim_reaches_the_discard_callback_clipped_to_the_disk(void) {
    memory_disk* disk = new_memory_disk();
    kalvimo_disk* mounted = mount_quickly(disk, 1);
    HANDLE device = open_device(mounted);

    /* The second range runs past the end, the third lies beyond it. */
    static const uint64_t ranges[][2] = {{4096, 8192}, {disk_size - 512, 4096}, {2 * (uint64_t)disk_size, 512}};
    EXPECT(device_trim(device, ranges, 3, 0) == 0);
    /* The disk has 1048576 bytes. The second range starts at 1048064 and would end at 1052160, so
       512 of its 4096 bytes remain. The third starts at 2097152 and brings no call. */
    EXPECT(disk->discard_count == 2);
    EXPECT(disk->discards[0].offset == 4096 && disk->discards[0].length == 8192);
    EXPECT(disk->discards[1].offset == disk_size - 512 && disk->discards[1].length == 512);

    /* The whole disk at once. */
    EXPECT(device_trim(device, NULL, 0, DEVICE_DSM_FLAG_ENTIRE_DATA_SET_RANGE) == 0);
    EXPECT(disk->discard_count == 3);
    EXPECT(disk->discards[2].offset == 0 && disk->discards[2].length == disk_size);

    /* The callback's error number reaches the program, and the disk goes on serving. */
    static const uint32_t errors[] = {ERROR_ACCESS_DENIED, ERROR_GEN_FAILURE, ERROR_NO_SYSTEM_RESOURCES};
    for (size_t i = 0; i < sizeof errors / sizeof errors[0]; ++i) {
        disk->discard_error = errors[i];
        EXPECT(device_trim(device, ranges, 1, 0) == errors[i]);
    }
    /* Cleared after the loop, so the disk is left as it was at the start of the case. */
    disk->discard_error = 0;
    CloseHandle(device);
    EXPECT(device_round_trip(mounted, disk, 4096));

    ASSERT_OK(kalvimo_disk_unmount(mounted, 0));
    free(disk);
}

static void a_disk_without_discard_callback_answers_a_trim_with_success_and_keeps_its_bytes(void) {
    memory_disk* disk = new_memory_disk();
    kalvimo_callbacks callbacks = callbacks_of(disk, 1);
    /* The write callback stays, so this is a writable disk that merely has no use for a trim. */
    callbacks.discard = NULL;
    kalvimo_disk* mounted = mount_callbacks_quickly(&callbacks);
    HANDLE device = open_device(mounted);
    /* On the heap, because a megabyte is too much for a thread's stack of the default size. */
    unsigned char* before = malloc(disk_size);
    static unsigned char back[8192];
    ASSERT(before);
    memcpy(before, disk->bytes, disk_size);

    static const uint64_t ranges[][2] = {{4096, 8192}};
    EXPECT(device_trim(device, ranges, 1, 0) == 0);
    EXPECT(device_trim(device, NULL, 0, DEVICE_DSM_FLAG_ENTIRE_DATA_SET_RANGE) == 0);
    EXPECT(memcmp(disk->bytes, before, disk_size) == 0);
    /* Also read through the device, since unchanged memory alone would not show what a program
       sees after the trim. */
    EXPECT(device_read(device, 4096, back, sizeof back) == 0);
    EXPECT(memcmp(back, before + 4096, sizeof back) == 0);

    CloseHandle(device);
    ASSERT_OK(kalvimo_disk_unmount(mounted, 0));
    free(before);
    free(disk);
}

static void a_disks_counters_hold_a_programs_series_of_requests_and_an_earlier_size_gets_its_part(void) {
    memory_disk* disk = new_memory_disk();
    kalvimo_disk* mounted = mount_quickly(disk, 1);
    kalvimo_disk_counters before, after;
    memset(&before, 0, sizeof before);
    /* Tells the library how much of the structure this host knows. It has to be set before each
       call. */
    before.struct_size = sizeof before;
    ASSERT_OK(kalvimo_disk_get_counters(mounted, &before));
    EXPECT(before.struct_size == sizeof before);
    /* Reads are left out on purpose: the mount may have caused some, so the read requests and
       bytes are judged below as a difference from before. */
    EXPECT(before.write.requests == 0 && before.trim.requests == 0 && before.error_code_count == 0);

    HANDLE device = open_device(mounted);
    static unsigned char data[65536];
    /* One failing sector: the third read and the second write below touch it, and the other
       requests stay clear of it. */
    disk->fail_from = 65536;
    disk->fail_to = 65536 + 512;
    disk->read_error = ERROR_ACCESS_DENIED;
    disk->write_error = ERROR_IO_DEVICE;
    EXPECT(device_read(device, 0, data, 4096) == 0);
    EXPECT(device_read(device, 8192, data, 512) == 0);
    EXPECT(device_read(device, 65536, data, 4096) == ERROR_ACCESS_DENIED);
    EXPECT(device_write(device, 131072, data, sizeof data) == 0);
    EXPECT(device_write(device, 65536, data, 512) == ERROR_IO_DEVICE);
    static const uint64_t ranges[][2] = {{4096, 8192}, {disk_size - 512, 512}};
    EXPECT(device_trim(device, ranges, 2, 0) == 0);
    CloseHandle(device);

    memset(&after, 0, sizeof after);
    after.struct_size = sizeof after;
    ASSERT_OK(kalvimo_disk_get_counters(mounted, &after));
    /* Three reads were asked for and two succeeded, so the bytes are 4096 + 512 = 4608. The failed
       one counts as a request and an error but adds no bytes. */
    EXPECT(after.read.requests - before.read.requests == 3);
    EXPECT(after.read.bytes - before.read.bytes == 4096 + 512);
    EXPECT(after.read.errors == 1);
    /* The write that failed adds a request and an error; the 65536 bytes are those of the first
       write. */
    EXPECT(after.write.requests == 2 && after.write.bytes == sizeof data && after.write.errors == 1);
    /* Two ranges sent in one trim are one request of 8192 + 512 = 8704 bytes. */
    EXPECT(after.trim.requests == 1 && after.trim.bytes == 8192 + 512 && after.trim.errors == 0);
    EXPECT(after.flush.requests == 0);
    /* In the numbers' order. */
    EXPECT(after.error_code_count == 2 && after.other_errors == 0);
    /* ERROR_ACCESS_DENIED is 5 and ERROR_IO_DEVICE 1117, so they stand in this order whichever
       happened first. */
    EXPECT(after.error_codes[0].code == ERROR_ACCESS_DENIED && after.error_codes[0].count == 1);
    EXPECT(after.error_codes[1].code == ERROR_IO_DEVICE && after.error_codes[1].count == 1);
    /* The 3 are the two writes and the one trim; failed requests are timed as well. */
    EXPECT(after.timed_requests == after.read.requests + 3);
    EXPECT(after.time_median_us <= after.time_p90_us && after.time_p90_us <= after.time_p99_us);
    EXPECT(after.time_p99_us <= after.time_max_us && after.time_max_us > 0);
    /* Callbacks are no NBD server and no overlay. */
    EXPECT(after.server_state == KALVIMO_SERVER_NONE && after.server_reconnects == 0);
    EXPECT(after.server_last_error[0] == L'\0');
    EXPECT(after.overlay_blocks == -1 && after.overlay_block_size == 0);

    /* A host built when the structure ended after write gets that much, and nothing beyond. */
    kalvimo_disk_counters older;
    /* A filler no counter here reaches, so a member the library wrote to can be told from one it
       left alone. */
    memset(&older, 0xAB, sizeof older);
    /* The offset of trim is the size of a structure that ends right before it. */
    older.struct_size = (uint32_t)offsetof(kalvimo_disk_counters, trim);
    ASSERT_OK(kalvimo_disk_get_counters(mounted, &older));
    EXPECT(older.struct_size == offsetof(kalvimo_disk_counters, trim));
    EXPECT(older.write.requests == 2 && older.read.requests == after.read.requests);
    EXPECT(older.trim.requests == 0xABABABABABABABABULL);
    EXPECT(older.overlay_blocks == (int64_t)0xABABABABABABABABULL);

    /* Sizes of no version, and null handles, are refused with 87, the structure untouched. */
    static const uint32_t refused[] = {0, (uint32_t)offsetof(kalvimo_disk_counters, read),
                                       (uint32_t)sizeof(kalvimo_disk_counters) + 8};
    for (size_t i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
        /* Filled anew in each round, so that a write made in one can't be taken for a write made
           in another. */
        memset(&older, 0xAB, sizeof older);
        older.struct_size = refused[i];
        EXPECT(kalvimo_disk_get_counters(mounted, &older) == KALVIMO_ERROR_INVALID_ARGUMENT);
        EXPECT(get_last_error().code == 87);
        EXPECT(older.read.requests == 0xABABABABABABABABULL);
    }
    EXPECT(kalvimo_disk_get_counters(NULL, &after) == KALVIMO_ERROR_INVALID_ARGUMENT);
    EXPECT(kalvimo_disk_get_counters(mounted, NULL) == KALVIMO_ERROR_INVALID_ARGUMENT);

    ASSERT_OK(kalvimo_disk_unmount(mounted, 0));
    free(disk);
}

static void the_version_is_the_headers_and_the_dlls_resource_says_so(void) {
    uint32_t version = 0;
    ASSERT_OK(kalvimo_get_version(&version));
    EXPECT(version == KALVIMO_VERSION);

    wchar_t path[MAX_PATH];
    /* The path of the DLL this process has really loaded, so the resource checked belongs to the
       code that answered above. */
    ASSERT(GetModuleFileNameW(GetModuleHandleW(L"kalvimo.dll"), path, MAX_PATH) > 0);
    DWORD size = GetFileVersionInfoSizeW(path, NULL);
    ASSERT(size > 0);
    /* VerQueryValueW returns pointers into this block, so it must stay until the last check is
       done. */
    void* info = malloc(size);
    ASSERT(info && GetFileVersionInfoW(path, 0, size, info));
    VS_FIXEDFILEINFO* fixed = NULL;
    UINT fixedSize = 0;
    ASSERT(VerQueryValueW(info, L"\\", (void**)&fixed, &fixedSize) && fixedSize >= sizeof *fixed);
    /* The upper half holds the major and the lower half the minor number: version 1.2.3 gives
       0x00010002 here and 0x00030000 in the LS part. */
    EXPECT(fixed->dwFileVersionMS == ((KALVIMO_VERSION_MAJOR << 16) | KALVIMO_VERSION_MINOR));
    EXPECT(fixed->dwFileVersionLS == (KALVIMO_VERSION_PATCH << 16));
    EXPECT(fixed->dwProductVersionMS == fixed->dwFileVersionMS);
    wchar_t* text = NULL;
    UINT textLength = 0;
    /* 0409 is US English and 04B0 the Unicode code page. The empty wide literal in front turns the
       header's narrow version string into a wide one. */
    EXPECT(VerQueryValueW(info, L"\\StringFileInfo\\040904B0\\FileVersion", (void**)&text, &textLength) &&
           wcscmp(text, L"" KALVIMO_VERSION_STRING) == 0);
    EXPECT(VerQueryValueW(info, L"\\StringFileInfo\\040904B0\\FileDescription", (void**)&text, &textLength) &&
           textLength > 1);
    free(info);
}

/* ---- A plug-in's callbacks, released ------------------------------------------------------ */

/* A host that keeps its disk's callbacks in a plug-in it loads at run time, and the context in
 * memory of its own that it frees as soon as the release has come: a callback that ran after it
 * would fault on the freed context, or on the code of the unloaded plug-in. */
typedef struct plugin_host {
    HMODULE module;
    plugin_disk* disk;
    /* entered tells the case that a held callback is running, let_go lets it return, and released
       tells that the release callback has come. */
    HANDLE let_go, entered, released;
    kalvimo_callbacks callbacks;
    /* Kept here and not in the disk, because it is still read after the disk's memory has been
       freed. */
    volatile LONG releases;
} plugin_host;

static const wchar_t plugin_name[] = L"kvcallbackplugin.dll";

/* GetModuleHandleW takes no reference, so asking does not itself keep the plug-in loaded. */
static int is_plugin_loaded(void) { return GetModuleHandleW(plugin_name) != NULL; }

/* hold names the callback that is to wait for let_go from the start, or is 0 for none. Use it for
   a callback that runs during the mount; to hold a later one, set host->disk->hold after the
   mount. */
static void load_plugin(plugin_host* host, LONG hold) {
    memset(host, 0, sizeof *host);
    host->module = LoadLibraryW(plugin_name);
    ASSERT(host->module);
    /* The step through void (*)(void) keeps compilers from warning about a cast between unlike
       function types. */
    plugin_fill_callbacks_function fill =
        (plugin_fill_callbacks_function)(void (*)(void))GetProcAddress(host->module, "plugin_fill_callbacks");
    ASSERT(fill);
    /* Pages of its own rather than heap memory: once they are released, a late access faults at
       once, where freed heap memory might still be readable. */
    host->disk = VirtualAlloc(NULL, sizeof *host->disk, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    ASSERT(host->disk);
    /* These events are reset by hand and start unset. Once set they stay so, which lets a case
       wait for released more than once. */
    host->let_go = CreateEventW(NULL, TRUE, FALSE, NULL);
    host->entered = CreateEventW(NULL, TRUE, FALSE, NULL);
    host->released = CreateEventW(NULL, TRUE, FALSE, NULL);
    ASSERT(host->let_go && host->entered && host->released);
    host->disk->size = disk_size;
    host->disk->hold = hold;
    host->disk->let_go = host->let_go;
    host->disk->entered = host->entered;
    host->disk->released = host->released;
    host->disk->releases = &host->releases;
    fill(host->disk, &host->callbacks);
}

/* The host unloads its plug-in while a callback of it may still run: the library keeps it. */
static void unload_plugin_early(plugin_host* host) {
    /* Gives up the host's own reference. That the module is still there afterwards shows that the
       library holds another one. */
    ASSERT(FreeLibrary(host->module));
    host->module = NULL;
    EXPECT(is_plugin_loaded());
}

/* Once released, the host frees the context and unloads the plug-in at once; the library then
 * lets go of the plug-in too, and nothing of the disk's touches either again. */
static void free_and_unload_once_released(plugin_host* host, DWORD timeout_ms) {
    /* A timeout of 0 demands that the release has already come. The wait must precede the free, as
       a callback may use the context until then. */
    ASSERT(WaitForSingleObject(host->released, timeout_ms) == WAIT_OBJECT_0);
    ASSERT(VirtualFree(host->disk, 0, MEM_RELEASE));
    host->disk = NULL;
    /* module is already null when unload_plugin_early came first; freeing it again would take away
       a reference that is not the host's. */
    if (host->module) ASSERT(FreeLibrary(host->module));
    host->module = NULL;
    /* The library's own reference may go a moment after the release, so this allows up to about 2
       s. */
    for (int attempt = 0; attempt < 100 && is_plugin_loaded(); ++attempt) Sleep(20);
    EXPECT(!is_plugin_loaded());
    /* Time for a callback that came too late to fault. */
    Sleep(300);
    /* Checked after the pause, so a second release that came late is counted as well. */
    EXPECT(host->releases == 1);
    CloseHandle(host->let_go);
    CloseHandle(host->entered);
    CloseHandle(host->released);
}

static void the_release_comes_within_a_clean_unmount_and_the_host_may_then_unload_its_plugin(void) {
    plugin_host host;
    load_plugin(&host, 0);
    kalvimo_disk* mounted = mount_callbacks_quickly(&host.callbacks);
    HANDLE device = open_device(mounted);
    unsigned char data[4096];
    EXPECT(device_read(device, 8192, data, sizeof data) == 0);
    /* The first and the last byte follow the plug-in's pattern for their position on the disk, so
       the read was served from the right place. */
    EXPECT(data[0] == PLUGIN_PATTERN(8192) && data[4095] == PLUGIN_PATTERN(8192 + 4095));
    EXPECT(device_write(device, 8192, data, sizeof data) == 0);
    CloseHandle(device);
    EXPECT(host.releases == 0);

    ASSERT_OK(kalvimo_disk_unmount(mounted, 0));
    /* Checked without waiting: after a clean unmount the release has to be over when the call
       returns. */
    EXPECT(host.releases == 1);
    EXPECT(WaitForSingleObject(host.released, 0) == WAIT_OBJECT_0);
    free_and_unload_once_released(&host, 0);
}

/* Works with a path, not with the disk handle, because the case unmounts the disk while this
   thread is still in its read. The caller's path buffer has to last until the thread ends. */
static DWORD WINAPI read_through_device(void* path) {
    unsigned char data[4096];
    HANDLE device =
        CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
    if (device == INVALID_HANDLE_VALUE) return GetLastError();
    DWORD error = device_read(device, 0, data, sizeof data);
    CloseHandle(device);
    return error;
}

static void the_release_comes_once_a_callback_that_outlasted_a_forced_unmount_has_returned(void) {
    plugin_host host;
    wchar_t path[256];
    load_plugin(&host, 0);
    kalvimo_disk* mounted = mount_callbacks_quickly(&host.callbacks);
    ASSERT_OK(kalvimo_disk_get_device_path(mounted, path, 256, NULL));
    /* Set after the mount, so that reads made during the mount are not held up. */
    host.disk->hold = PLUGIN_HOLD_READ;
    HANDLE reader = CreateThread(NULL, 0, read_through_device, path, 0, NULL);
    ASSERT(reader);
    /* Makes sure the read callback is really running before the unmount begins; otherwise there
       might be nothing to outlast it. */
    ASSERT(WaitForSingleObject(host.entered, 10000) == WAIT_OBJECT_0);

    const DWORD start = GetTickCount();
    ASSERT_OK(kalvimo_disk_unmount(mounted, 1));
    /* The forced unmount waits about 10 s for the callback before it goes on without it. The 100
       ms less allow for the coarse tick count, and the unsigned difference stays right if the
       count wraps. */
    EXPECT(GetTickCount() - start >= 9900);
    /* The read callback still runs. */
    EXPECT(host.releases == 0);
    unload_plugin_early(&host);
    /* Only now can the callback return and the release follow, so this has to come before the wait
       in free_and_unload_once_released. */
    SetEvent(host.let_go);
    free_and_unload_once_released(&host, 10000);
    EXPECT(WaitForSingleObject(reader, 30000) == WAIT_OBJECT_0);
    CloseHandle(reader);
}

static void the_release_comes_with_every_failed_mount(void) {
    static const struct {
        const char* name;
        uint32_t sector_size;
        uint64_t size;
        uint32_t size_error;
        /* Other than 0 it marks the row whose size callback is still running when the mount
           returns, which is then checked along the other branch below. */
        LONG hold;
        kalvimo_status status;
    } cases[] = {
        {"a sector size the driver cannot take", 3, disk_size, 0, 0, KALVIMO_ERROR_INVALID_ARGUMENT},
        {"a failing size callback", 512, disk_size, ERROR_NOT_READY, 0, KALVIMO_ERROR_SYSTEM},
        {"a disk of no bytes", 512, 0, 0, 0, KALVIMO_ERROR_SYSTEM},
        {"a disk of 2^63 bytes", 512, (uint64_t)1 << 63, 0, 0, KALVIMO_ERROR_SYSTEM},
        /* The driver gives up waiting for the size, and the mount then for the callback. */
        {"a size callback that outlasts the mount", 512, disk_size, 0, PLUGIN_HOLD_SIZE, KALVIMO_ERROR_SYSTEM},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        fprintf(stderr, "failed mount: %s\n", cases[i].name);
        plugin_host host;
        kalvimo_disk* mounted = NULL;
        load_plugin(&host, cases[i].hold);
        host.disk->size = cases[i].size;
        host.disk->size_error = cases[i].size_error;
        report_letter_at_once();
        /* Even a call refused for its arguments must release the context, so a host can free it by
           the same rule after each failure. */
        EXPECT(kalvimo_disk_mount(rig.control_path, &host.callbacks, 0, cases[i].sector_size, &mounted) ==
               cases[i].status);
        EXPECT(mounted == NULL);
        /* A held size callback delays the release until it is let go, so it can't have come yet.
           In the other rows it must have come before the mount returned. */
        if (cases[i].hold) {
            EXPECT(host.releases == 0);
            unload_plugin_early(&host);
            SetEvent(host.let_go);
            free_and_unload_once_released(&host, 10000);
        } else {
            EXPECT(host.releases == 1);
            free_and_unload_once_released(&host, 0);
        }
    }
}

static void KALVIMO_CALL never_release(void* context) {
    (void)context;
    report_failure(__FILE__, __LINE__, "a release callback beyond struct_size was called");
}

static void a_host_built_before_the_release_callback_mounts_and_unmounts_as_before(void) {
    memory_disk* disk = new_memory_disk();
    kalvimo_callbacks callbacks = callbacks_of(disk, 1);
    /* What lies beyond an older host's structure is not its own. */
    callbacks.struct_size = offsetof(kalvimo_callbacks, release);
    callbacks.release = never_release;
    kalvimo_disk* mounted = mount_callbacks_quickly(&callbacks);
    EXPECT(device_round_trip(mounted, disk, 8192));
    ASSERT_OK(kalvimo_disk_unmount(mounted, 0));
    free(disk);
}

/* Code made at run time, in memory of no module, that jumps to target: what a foreign-function
 * interface hands a library as a callback. */
static void* run_time_thunk(void* target) {
    /* Writable to put the code in and executable to run it. It belongs to no loaded module. */
    unsigned char* code = VirtualAlloc(NULL, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
    ASSERT(code);
    /* mov rax, target; jmp rax */
    code[0] = 0x48;
    code[1] = 0xB8;
    /* The address takes bytes 2 to 9, so the jump starts at 10 and the code is 12 bytes long. This
       is for 64-bit x86, where rax carries no argument, so the target gets its arguments
       untouched. */
    memcpy(code + 2, &target, sizeof target);
    code[10] = 0xFF;
    code[11] = 0xE0;
    /* Needed after writing code, before it is first run. */
    FlushInstructionCache(GetCurrentProcess(), code, 12);
    return code;
}

static void callbacks_in_code_of_no_module_are_served_as_any_others(void) {
    memory_disk* disk = new_memory_disk();
    kalvimo_callbacks callbacks = callbacks_of(disk, 1);
    HMODULE module = NULL;
    /* Through uintptr_t, because standard C has no direct conversion between function and object
       pointers. */
    callbacks.read = (kalvimo_read_callback)run_time_thunk((void*)(uintptr_t)disk_read);
    callbacks.write = (kalvimo_write_callback)run_time_thunk((void*)(uintptr_t)disk_write);
    /* Makes sure of the premise: no module is found for the address. The flag keeps a module that
       was found from gaining a reference. */
    EXPECT(!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               (LPCWSTR)(void*)(uintptr_t)callbacks.read, &module));
    kalvimo_disk* mounted = mount_callbacks_quickly(&callbacks);
    EXPECT(device_round_trip(mounted, disk, 8192));
    ASSERT_OK(kalvimo_disk_unmount(mounted, 0));
    free(disk);
}

/* ---- Mount errors that name their cause --------------------------------------------------- */

static uint32_t KALVIMO_CALL size_of_two_to_the_sixty_third(void* context, uint64_t* size) {
    (void)context;
    *size = (uint64_t)1 << 63;
    return 0;
}

/* The driver sees only a pipe that closed; the host learns why its disk could not be served. */
static void a_failing_size_is_the_mounts_last_error_not_the_pipes(void) {
    static const struct {
        uint32_t size_error;
        int huge;
        /* The Win32 number of the cause: 5 and 21 are the callback's own errors, handed on as they
           are, and 87 stands for a size of 2^63, one more than a signed 64-bit number can hold. */
        int64_t expected_code;
    } failures_of_size[] = {{ERROR_ACCESS_DENIED, 0, 5}, {ERROR_NOT_READY, 0, 21}, {0, 1, 87}};
    for (size_t i = 0; i < sizeof failures_of_size / sizeof failures_of_size[0]; ++i) {
        memory_disk* disk = new_memory_disk();
        kalvimo_callbacks callbacks = callbacks_of(disk, 1);
        kalvimo_disk* mounted = NULL;
        disk->size_error = failures_of_size[i].size_error;
        /* Just the size callback is exchanged; it ignores the context, so size_error stays 0 in
           this row. */
        if (failures_of_size[i].huge) callbacks.get_size = size_of_two_to_the_sixty_third;
        report_letter_at_once();
        EXPECT(kalvimo_disk_mount(rig.control_path, &callbacks, 0, 512, &mounted) == KALVIMO_ERROR_SYSTEM);
        const last_error error = get_last_error();
        EXPECT(error.kind == KALVIMO_ERROR_SYSTEM);
        EXPECT(error.code == failures_of_size[i].expected_code);
        if (error.code != failures_of_size[i].expected_code)
            fprintf(stderr, "  case %u: code %lld, text %ls\n", (unsigned)i, (long long)error.code, error.text);
        EXPECT(mounted == NULL);
        free(disk);
    }
}

/* Without a letter asked, the volume name is all a mount waits for: one query, no pause. */
static void a_mount_without_a_letter_is_ready_at_the_volume_name(void) {
    memory_disk* disk = new_memory_disk();
    const kalvimo_callbacks callbacks = callbacks_of(disk, 1);
    kalvimo_disk* mounted = NULL;
    wchar_t mount_point[128];
    /* Mounts directly and not through mount_quickly, whose schedule would report the letter Q and
       give a different mount point. */
    ASSERT_OK(kalvimo_disk_mount(rig.control_path, &callbacks, 0, 512, &mounted));
    const unsigned number = device_number_of(mounted);
    EXPECT(disk_state(number).queryCount == 1);
    ASSERT_OK(kalvimo_disk_get_mount_point(mounted, mount_point, 128, NULL));
    /* 11 units, up to and including the opening brace: with no letter, the mount point is the
       volume name itself. */
    EXPECT(wcsncmp(mount_point, L"\\\\?\\Volume{", 11) == 0);
    EXPECT(device_round_trip(mounted, disk, 65536));
    ASSERT_OK(kalvimo_disk_unmount(mounted, 0));
    free(disk);
}

/* ---- Runner ------------------------------------------------------------------------------- */

/* One line per case: CMake makes a test of each. */
#define CASES(X)                                                                                   \
    X(the_read_callbacks_bytes_reach_the_program_and_its_writes_reach_the_write_callback, 1)       \
    X(a_callbacks_error_number_reaches_the_program, 1)                                             \
    X(a_disk_without_write_callback_is_read_only, 1)                                               \
    X(a_failing_size_callback_fails_the_mount, 1)                                                  \
    X(failing_calls_leave_their_kind_code_and_text, 1)                                             \
    X(the_last_error_belongs_to_the_calling_thread, 0)                                             \
    X(texts_come_out_whole_or_as_their_length, 1)                                                  \
    X(the_driver_service_goes_through_its_life, 0)                                                 \
    X(the_log_callback_receives_the_mounts_lines_in_order, 1)                                      \
    X(an_unmount_takes_the_volume_off_line_before_the_driver_removes_the_disk, 1)                  \
    X(an_unmount_the_driver_refuses_fails_and_leaves_the_disk_served_until_a_later_one_ends_it, 1) \
    X(a_programs_trim_reaches_the_discard_callback_clipped_to_the_disk, 1)                         \
    X(a_disk_without_discard_callback_answers_a_trim_with_success_and_keeps_its_bytes, 1)          \
    X(a_disks_counters_hold_a_programs_series_of_requests_and_an_earlier_size_gets_its_part, 1)   \
    X(the_version_is_the_headers_and_the_dlls_resource_says_so, 0)                                 \
    X(the_release_comes_within_a_clean_unmount_and_the_host_may_then_unload_its_plugin, 1)         \
    X(the_release_comes_once_a_callback_that_outlasted_a_forced_unmount_has_returned, 1)           \
    X(the_release_comes_with_every_failed_mount, 1)                                                \
    X(a_host_built_before_the_release_callback_mounts_and_unmounts_as_before, 1)                   \
    X(callbacks_in_code_of_no_module_are_served_as_any_others, 1)                                  \
    X(a_failing_size_is_the_mounts_last_error_not_the_pipes, 1)                                    \
    X(a_mount_without_a_letter_is_ready_at_the_volume_name, 1)

/* Built from CASES, so a row there becomes a name to match, the function to call and the driver
   flag, and can't get out of step with the list. Two cases have a local table of the same name,
   which hides this one inside them. */
static const struct {
    const char* name;
    void (*run)(void);
    /* 0 for cases that use no driver or bring their own, and for the one that must start with no
       library call made before it. */
    int needs_driver;
} cases[] = {
#define CASE_ENTRY(name, needs_driver) {#name, name, needs_driver},
    CASES(CASE_ENTRY)
#undef CASE_ENTRY
};

/* Runs at most one case per process, so failures, rig and the log list start out empty for it.
   remove_driver runs after the return, when the result has already been printed. */
int main(int argc, char** argv) {
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        if (argc == 2 && strcmp(argv[1], cases[i].name) == 0) {
            if (cases[i].needs_driver) start_driver();
            cases[i].run();
            printf("%s: %s\n", cases[i].name, failures ? "FAILED" : "passed");
            return failures ? 1 : 0;
        }
    }
    fprintf(stderr, "usage: CApiTest CASE, with CASE one of:\n");
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) fprintf(stderr, "  %s\n", cases[i].name);
    /* Different from the 1 of a failed check, so a wrong or missing case name is not taken for a
       failing case. */
    return 2;
}

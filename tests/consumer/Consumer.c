/*
 * kalvimo-consumer DRIVER: a C host built from the installed package alone. Installs and starts
 * the driver's service, mounts a disk served from memory through callbacks, writes and reads it
 * through the disk device as a program would, unmounts, and removes the service again.
 * Exits with 0 when every step did what it should.
 */
#include <kalvimo.h>

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Runs a driver through its whole life and proves that data passes both ways between a disk device
   and a static array in this process. The library calls back into the array while the program side
   writes and reads through the device path. Each step runs only if those before it succeeded,
   whereas cleanup runs for whatever was reached: unmount comes before uninstall, and closing the
   driver handle comes last. */
enum { disk_size = 4 << 20, block = 65536 };

/* Starts as zeros and is shared by the callbacks and use_disk, which looks into it directly. */
static unsigned char disk[disk_size];

static uint32_t KALVIMO_CALL get_size(void* context, uint64_t* size) {
    (void)context;
    *size = disk_size;
    return 0;
}

static uint32_t KALVIMO_CALL read_disk(void* context, uint64_t offset, void* buffer, uint32_t length) {
    (void)context;
    memcpy(buffer, disk + offset, length);
    return 0;
}

static uint32_t KALVIMO_CALL write_disk(void* context, uint64_t offset, const void* data, uint32_t length) {
    (void)context;
    memcpy(disk + offset, data, length);
    return 0;
}

/* Gives 1 for success, so calls chain with && and stop at the first failure. The error text is
   fetched at once, before another library call can replace it. */
static int check(kalvimo_status status, const char* what) {
    if (status == KALVIMO_OK) return 1;
    wchar_t text[1024] = L"";
    kalvimo_get_last_error_text(text, 1024, NULL);
    fprintf(stderr, "kalvimo-consumer: %s failed: %ls\n", what, text);
    return 0;
}

static wchar_t free_drive_letter(void) {
    const DWORD used = GetLogicalDrives();
    /* Bit 0 of the mask is A, so M is bit 12: with only M and N taken in this range, O is
       returned. If M to Y are all in use the result is 0. */
    for (wchar_t letter = L'M'; letter <= L'Y'; ++letter)
        if (!(used & (1u << (letter - L'A')))) return letter;
    return 0;
}

/* The program's side: a block written at an offset through the device reaches the host's bytes,
 * and reading it back gives it again. */
static int use_disk(const wchar_t* device_path) {
    static unsigned char written[block], read_back[block];
    HANDLE device = CreateFileW(device_path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                OPEN_EXISTING, 0, NULL);
    if (device == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "kalvimo-consumer: cannot open %ls (error %lu)\n", device_path, GetLastError());
        return 0;
    }
    /* Begins 1, 14, 27, which differs from the zeros in both disk and read_back, so a transfer
       that moved nothing fails the comparison. */
    for (int i = 0; i < block; ++i) written[i] = (unsigned char)(i * 13 + 1);
    OVERLAPPED at;
    memset(&at, 0, sizeof at);
    /* The handle is not opened for overlapped I/O, so the structure only carries the position,
       here 196608, and the call returns when the transfer is done. */
    at.Offset = 3 * block;
    DWORD done = 0;
    int ok = WriteFile(device, written, block, &done, &at) && done == block;
    /* Checked in the host's array before reading back, since a write and a read that went to the
       same wrong offset would still agree with each other. */
    ok = ok && memcmp(disk + 3 * block, written, block) == 0;
    memset(&at, 0, sizeof at);
    at.Offset = 3 * block;
    ok = ok && ReadFile(device, read_back, block, &done, &at) && done == block;
    ok = ok && memcmp(read_back, written, block) == 0;
    CloseHandle(device);
    if (!ok) fprintf(stderr, "kalvimo-consumer: the disk did not take or give back the block\n");
    return ok;
}

int main(int argc, char** argv) {
    wchar_t driver_path[MAX_PATH], control_path[128], device_path[128], mount_point[128];
    kalvimo_driver* driver = NULL;
    kalvimo_disk* mounted = NULL;
    int started = 0, ok = 1;
    uint32_t version = 0;
    if (argc != 2) {
        fprintf(stderr, "usage: kalvimo-consumer DRIVER\n");
        return 2;
    }
    MultiByteToWideChar(CP_UTF8, 0, argv[1], -1, driver_path, MAX_PATH);

    if (!check(kalvimo_get_version(&version), "kalvimo_get_version") || version < KALVIMO_VERSION) return 1;
    if (!check(kalvimo_driver_open(driver_path, &driver), "kalvimo_driver_open")) return 1;
    if (check(kalvimo_driver_install(driver), "kalvimo_driver_install")) {
        /* The wait can return success with started still 0, so the flag is tested as well. */
        ok = check(kalvimo_driver_start(driver), "kalvimo_driver_start") &&
             check(kalvimo_driver_wait(driver, KALVIMO_DRIVER_STARTED, 10000, &started), "kalvimo_driver_wait") &&
             started &&
             check(kalvimo_driver_get_control_device_path(driver, control_path, 128, NULL),
                   "kalvimo_driver_get_control_device_path");
        if (ok) {
            kalvimo_callbacks callbacks;
            /* Leaves the context null, which suits callbacks that use only the static array. */
            memset(&callbacks, 0, sizeof callbacks);
            callbacks.struct_size = sizeof callbacks;
            callbacks.get_size = get_size;
            callbacks.read = read_disk;
            callbacks.write = write_disk;
            ok = check(kalvimo_disk_mount(control_path, &callbacks, free_drive_letter(), 512, &mounted),
                       "kalvimo_disk_mount") &&
                 check(kalvimo_disk_get_device_path(mounted, device_path, 128, NULL), "kalvimo_disk_get_device_path") &&
                 check(kalvimo_disk_get_mount_point(mounted, mount_point, 128, NULL), "kalvimo_disk_get_mount_point") &&
                 use_disk(device_path);
            /* The call stands before && ok so that it runs even after a failure, and an earlier
               failure still counts. */
            if (mounted) ok = check(kalvimo_disk_unmount(mounted, 0), "kalvimo_disk_unmount") && ok;
        }
        ok = check(kalvimo_driver_uninstall(driver), "kalvimo_driver_uninstall") && ok;
    } else {
        ok = 0;
    }
    kalvimo_driver_close(driver);
    /* The paths are filled in only when every step succeeded. A version of 0x010203 prints as
       1.2.3. */
    if (ok)
        printf("kalvimo-consumer: kalvimo %u.%u.%u mounted at %ls, wrote and read %d bytes through %ls, unmounted\n",
               version >> 16, (version >> 8) & 0xFF, version & 0xFF, mount_point, block, device_path);
    return ok ? 0 : 1;
}

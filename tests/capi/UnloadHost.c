/*
 * A host that loads kalvimo.dll at run time, has a failing call record the last error on a
 * thread of its own, unloads the library, and only then lets that thread end. Exits with 0 when
 * the thread's end touched nothing of the unloaded library.
 */
#include "kalvimo.h"

#include <windows.h>

#include <stdio.h>

typedef kalvimo_status(KALVIMO_CALL* get_version_function)(uint32_t*);

static get_version_function get_version;
static HANDLE failed, unloaded;

static DWORD WINAPI fail_then_wait(void* unused) {
    (void)unused;
    kalvimo_status status = get_version(NULL);
    SetEvent(failed);
    WaitForSingleObject(unloaded, INFINITE);
    return status == KALVIMO_ERROR_INVALID_ARGUMENT ? 0 : 1;
}

int main(void) {
    HMODULE library = LoadLibraryW(L"kalvimo.dll");
    if (!library) return 2;
    get_version = (get_version_function)(void (*)(void))GetProcAddress(library, "kalvimo_get_version");
    if (!get_version) return 3;
    failed = CreateEventW(NULL, TRUE, FALSE, NULL);
    unloaded = CreateEventW(NULL, TRUE, FALSE, NULL);
    HANDLE thread = CreateThread(NULL, 0, fail_then_wait, NULL, 0, NULL);
    WaitForSingleObject(failed, INFINITE);
    if (!FreeLibrary(library)) return 4;
    if (GetModuleHandleW(L"kalvimo.dll")) return 5;
    SetEvent(unloaded);
    DWORD exitCode = 6;
    WaitForSingleObject(thread, INFINITE);
    GetExitCodeThread(thread, &exitCode);
    printf("kalvimo.dll unloaded before the thread that used it ended: thread exit %lu\n", exitCode);
    return (int)exitCode;
}

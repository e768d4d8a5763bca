/*
 * A host that loads kalvimo.dll at run time, has a failing call record the last error on a
 * thread of its own, unloads the library, and only then lets that thread end. Exits with 0 when
 * the thread's end touched nothing of the unloaded library.
 *
 * Built twice: with a thread from CreateThread, and (UNLOAD_HOST_PTHREAD, -pthread) with one
 * from pthread_create, whose threads library outlives the library and runs per-thread
 * destructors when the thread ends.
 */
#include "kalvimo.h"

#include <windows.h>

#ifdef UNLOAD_HOST_PTHREAD
#include <pthread.h>
#endif
#include <stdint.h>
#include <stdio.h>

typedef kalvimo_status(KALVIMO_CALL* get_version_function)(uint32_t*);

static get_version_function get_version;
static HANDLE failed, unloaded;

static int fail_then_wait(void) {
    kalvimo_status status = get_version(NULL);
    SetEvent(failed);
    WaitForSingleObject(unloaded, INFINITE);
    return status == KALVIMO_ERROR_INVALID_ARGUMENT ? 0 : 1;
}

#ifdef UNLOAD_HOST_PTHREAD
static void* thread_main(void* unused) {
    (void)unused;
    return (void*)(intptr_t)fail_then_wait();
}
#else
static DWORD WINAPI thread_main(void* unused) {
    (void)unused;
    return (DWORD)fail_then_wait();
}
#endif

int main(void) {
    HMODULE library = LoadLibraryW(L"kalvimo.dll");
    if (!library) return 2;
    get_version = (get_version_function)(void (*)(void))GetProcAddress(library, "kalvimo_get_version");
    if (!get_version) return 3;
    failed = CreateEventW(NULL, TRUE, FALSE, NULL);
    unloaded = CreateEventW(NULL, TRUE, FALSE, NULL);
#ifdef UNLOAD_HOST_PTHREAD
    pthread_t thread;
    if (pthread_create(&thread, NULL, thread_main, NULL) != 0) return 7;
#else
    HANDLE thread = CreateThread(NULL, 0, thread_main, NULL, 0, NULL);
    if (!thread) return 7;
#endif
    WaitForSingleObject(failed, INFINITE);
    if (!FreeLibrary(library)) return 4;
    if (GetModuleHandleW(L"kalvimo.dll")) return 5;
    SetEvent(unloaded);
    int exitCode = 6;
#ifdef UNLOAD_HOST_PTHREAD
    void* result = NULL;
    if (pthread_join(thread, &result) == 0) exitCode = (int)(intptr_t)result;
#else
    DWORD threadExit = 6;
    WaitForSingleObject(thread, INFINITE);
    if (GetExitCodeThread(thread, &threadExit)) exitCode = (int)threadExit;
#endif
    printf("kalvimo.dll unloaded before the thread that used it ended: thread exit %d\n", exitCode);
    return exitCode;
}

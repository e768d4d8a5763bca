/*
 * A host built with -pthread whose thread comes from pthread_create: it loads kalvimo.dll at run
 * time, has a failing call record the last error on that thread, unloads the library, and only
 * then lets the thread end, which runs the threads library's per-thread destructors. Exits with 0
 * when the thread's end touched nothing of what was unloaded.
 */
#include "kalvimo.h"

#include <windows.h>

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>

typedef kalvimo_status(KALVIMO_CALL* get_version_function)(uint32_t*);

static get_version_function get_version;
static HANDLE failed, unloaded;

static void* fail_then_wait(void* unused) {
    (void)unused;
    kalvimo_status status = get_version(NULL);
    SetEvent(failed);
    WaitForSingleObject(unloaded, INFINITE);
    return (void*)(intptr_t)(status == KALVIMO_ERROR_INVALID_ARGUMENT ? 0 : 1);
}

int main(void) {
    HMODULE library = LoadLibraryW(L"kalvimo.dll");
    if (!library) return 2;
    get_version = (get_version_function)(void (*)(void))GetProcAddress(library, "kalvimo_get_version");
    if (!get_version) return 3;
    failed = CreateEventW(NULL, TRUE, FALSE, NULL);
    unloaded = CreateEventW(NULL, TRUE, FALSE, NULL);
    pthread_t thread;
    if (pthread_create(&thread, NULL, fail_then_wait, NULL) != 0) return 4;
    WaitForSingleObject(failed, INFINITE);
    if (!FreeLibrary(library)) return 5;
    if (GetModuleHandleW(L"kalvimo.dll")) return 6;
    SetEvent(unloaded);
    void* result = (void*)(intptr_t)7;
    pthread_join(thread, &result);
    printf("kalvimo.dll unloaded before the pthread that used it ended: thread result %d\n", (int)(intptr_t)result);
    return (int)(intptr_t)result;
}

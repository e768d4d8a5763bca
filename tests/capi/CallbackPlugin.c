/* The callbacks of the plug-in of CallbackPlugin.h. */
#include "CallbackPlugin.h"

#include <string.h>

/* Serves a disk that stores nothing: reads are computed from the offset and writes are only
   counted. The size and read callbacks count themselves first and then may block here, so a host
   that sees entered set finds the call already counted. Release comes last and touches the context
   for the final time. */
static void wait_if_held(plugin_disk* disk, LONG kind) {
    if (!(disk->hold & kind)) return;
    SetEvent(disk->entered);
    WaitForSingleObject(disk->let_go, INFINITE);
}

static uint32_t KALVIMO_CALL plugin_get_size(void* context, uint64_t* size) {
    plugin_disk* disk = context;
    InterlockedIncrement(&disk->calls);
    wait_if_held(disk, PLUGIN_HOLD_SIZE);
    *size = disk->size;
    return disk->size_error;
}

static uint32_t KALVIMO_CALL plugin_read(void* context, uint64_t offset, void* buffer, uint32_t length) {
    plugin_disk* disk = context;
    unsigned char* bytes = buffer;
    InterlockedIncrement(&disk->calls);
    wait_if_held(disk, PLUGIN_HOLD_READ);
    /* The shift by 9 sets 512-byte sectors apart: 512 * 13 is a multiple of 256, so byte 512 would
       equal byte 0 without it, but gives 1 instead of 0. */
    for (uint32_t i = 0; i < length; ++i) bytes[i] = PLUGIN_PATTERN(offset + i);
    return 0;
}

static uint32_t KALVIMO_CALL plugin_write(void* context, uint64_t offset, const void* data, uint32_t length) {
    plugin_disk* disk = context;
    (void)offset, (void)data, (void)length;
    InterlockedIncrement(&disk->calls);
    return 0;
}

static void KALVIMO_CALL plugin_release(void* context) {
    plugin_disk* disk = context;
    /* Copied before the count goes up, so the context is not read after that. */
    HANDLE released = disk->released;
    InterlockedIncrement(disk->releases);
    /* The host may free the context and unload this DLL as soon as this is set. */
    SetEvent(released);
}

__declspec(dllexport) void KALVIMO_CALL plugin_fill_callbacks(plugin_disk* disk, kalvimo_callbacks* callbacks) {
    memset(callbacks, 0, sizeof *callbacks);
    callbacks->struct_size = sizeof *callbacks;
    callbacks->context = disk;
    callbacks->get_size = plugin_get_size;
    callbacks->read = plugin_read;
    callbacks->write = plugin_write;
    callbacks->release = plugin_release;
}

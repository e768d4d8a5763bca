/*
 * A plug-in of a C host: a DLL that holds a disk's callbacks, which the host loads at run time
 * and unloads again. Its disk reads as a pattern and takes writes without keeping them; the
 * context lives in the host's memory, which the host frees once the release has come.
 */
#ifndef KALVIMO_TESTS_CALLBACK_PLUGIN_H
#define KALVIMO_TESTS_CALLBACK_PLUGIN_H

#include "kalvimo.h"

#include <windows.h>

#define PLUGIN_HOLD_SIZE 1L
#define PLUGIN_HOLD_READ 2L

typedef struct plugin_disk {
    uint64_t size;
    uint32_t size_error;
    /* The callbacks of these kinds (PLUGIN_HOLD_...) wait for the let_go event once they have
     * set entered. */
    volatile LONG hold;
    HANDLE let_go;
    HANDLE entered;
    /* Set by the release callback, after it has counted itself in *releases (host memory). */
    HANDLE released;
    volatile LONG* releases;
    /* Calls of the other callbacks. */
    volatile LONG calls;
} plugin_disk;

/* Byte i of the disk. */
#define PLUGIN_PATTERN(offset) ((unsigned char)((offset) * 13 + ((offset) >> 9)))

/* Fills the callbacks of a writable disk served by the plug-in, with disk as their context. */
typedef void(KALVIMO_CALL* plugin_fill_callbacks_function)(plugin_disk* disk, kalvimo_callbacks* callbacks);

#endif

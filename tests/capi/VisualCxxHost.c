/*
 * A host as Visual C++ builds one: compiled for the Visual C++ ABI and linked against kalvimo.lib
 * alone, without a C runtime (none of Visual C++'s is on these machines). Exits with 0 when the
 * DLL's version, reached through the import library, is the header's.
 */
#include "kalvimo.h"

int start(void) {
    uint32_t version = 0;
    if (kalvimo_get_version(&version) != KALVIMO_OK) return 1;
    return version == KALVIMO_VERSION ? 0 : 2;
}

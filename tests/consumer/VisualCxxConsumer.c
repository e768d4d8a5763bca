/*
 * A host as Visual C++ builds one, from the installed package through find_package: the C
 * interface through kalvimo.lib, no C runtime (none of Visual C++'s is on these machines).
 * Exits with 0 when the DLL is the header's version and a failing call leaves its error, whose
 * text's length can be asked without losing it.
 */
#include <kalvimo.h>

int start(void) {
    uint32_t version = 0;
    kalvimo_status kind = KALVIMO_OK;
    int64_t code = 0;
    size_t length = 0;
    if (kalvimo_get_version(&version) != KALVIMO_OK || version != KALVIMO_VERSION) return 1;
    if (kalvimo_driver_open(NULL, NULL) != KALVIMO_ERROR_INVALID_ARGUMENT) return 2;
    if (kalvimo_get_last_error_text(NULL, 0, &length) != KALVIMO_ERROR_BUFFER_TOO_SMALL || length == 0) return 3;
    if (kalvimo_get_last_error(&kind, &code) != KALVIMO_OK) return 4;
    return kind == KALVIMO_ERROR_INVALID_ARGUMENT && code == 87 ? 0 : 5;
}

#include "NbdProtocol.h"

namespace klv::nbd {

namespace {

bool isPowerOfTwo(uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

}  // namespace

int mapErrorToWin32(uint32_t nbdError, bool readOnlyExport) {
    switch (nbdError) {
    case errPerm: return readOnlyExport ? win32WriteProtect : win32AccessDenied;
    case errIo: return win32IoDevice;
    case errNoMem: return win32NotEnoughMemory;
    case errInval: return win32InvalidParameter;
    case errNoSpc: return win32DiskFull;
    case errOverflow: return win32InvalidParameter;
    case errNotSup: return win32NotSupported;
    case errShutdown: return win32NotReady;
    default: return win32InvalidParameter;
    }
}

bool CBlockSizes::isValidAdvertisement(uint32_t minimum, uint32_t preferred, uint32_t maximum) {
    if (!isPowerOfTwo(minimum) || minimum > maxMinimumBlock) return false;
    if (!isPowerOfTwo(preferred) || preferred < minimum) return false;
    if (maximum < minimum) return false;
    return maximum == noMaximum || maximum % minimum == 0;
}

CBlockSizes CBlockSizes::fromAdvertisement(uint32_t minimum, uint32_t preferred, uint32_t maximum) {
    CBlockSizes sizes;
    sizes.minimum = minimum;
    sizes.preferred = preferred;
    // 32 MiB is a multiple of every valid minimum, so the cut keeps the maximum aligned.
    sizes.maximum = maximum < maxRequestLength ? maximum : maxRequestLength;
    sizes.advertised = true;
    return sizes;
}

void encodeRequest(unsigned char* header, uint16_t commandFlags, uint16_t command, uint64_t cookie, uint64_t offset,
                   uint32_t length) {
    putUInt32(header, requestMagic);
    putUInt16(header + 4, commandFlags);
    putUInt16(header + 6, command);
    putUInt64(header + 8, cookie);
    putUInt64(header + 16, offset);
    putUInt32(header + 24, length);
}

}  // namespace klv::nbd

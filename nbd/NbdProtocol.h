#pragma once

#include "KalvimoApi.h"

#include <cstddef>
#include <cstdint>

// The numbers of the network block device protocol as a client speaks it (fixed newstyle
// handshake, simple replies), the block-size rules every request obeys, and the mapping of the
// server's error numbers to the Win32 numbers a Windows program understands.
namespace klv::nbd {

constexpr uint64_t initMagic = 0x4e42444d41474943ULL;         // "NBDMAGIC"
constexpr uint64_t optionMagic = 0x49484156454F5054ULL;       // "IHAVEOPT"
constexpr uint64_t oldStyleMagic = 0x00420281861253ULL;
constexpr uint64_t optionReplyMagic = 0x0003e889045565a9ULL;
constexpr uint32_t requestMagic = 0x25609513;
constexpr uint32_t simpleReplyMagic = 0x67446698;
constexpr uint32_t structuredReplyMagic = 0x668e33ef;

// Handshake flags of the server; the client echoes those it takes.
constexpr uint16_t flagFixedNewstyle = 1;
constexpr uint16_t flagNoZeroes = 2;

enum EOption : uint32_t {
    optExportName = 1,
    optAbort = 2,
    optList = 3,
    optStartTls = 5,
    optGo = 7,
};

enum EReply : uint32_t {
    repAck = 1,
    repServer = 2,
    repInfo = 3,
    repErrorBit = 0x80000000u,
    repErrUnsup = repErrorBit | 1,
    repErrPolicy = repErrorBit | 2,
    repErrInvalid = repErrorBit | 3,
    repErrPlatform = repErrorBit | 4,
    repErrTlsReqd = repErrorBit | 5,
    repErrUnknown = repErrorBit | 6,
    repErrShutdown = repErrorBit | 7,
    repErrBlockSizeReqd = repErrorBit | 8,
    repErrTooBig = repErrorBit | 9,
};

enum EInfo : uint16_t {
    infoExport = 0,
    infoBlockSize = 3,
};

// Transmission flags of an export.
enum ETransmissionFlag : uint16_t {
    hasFlags = 1 << 0,
    readOnly = 1 << 1,
    sendFlush = 1 << 2,
    sendFua = 1 << 3,
    sendTrim = 1 << 5,
};

enum ECommand : uint16_t {
    cmdRead = 0,
    cmdWrite = 1,
    cmdDisc = 2,
    cmdFlush = 3,
    cmdTrim = 4,
};

constexpr uint16_t cmdFlagFua = 1;

// Error numbers of simple replies.
enum EError : uint32_t {
    errPerm = 1,
    errIo = 5,
    errNoMem = 12,
    errInval = 22,
    errNoSpc = 28,
    errOverflow = 75,
    errNotSup = 95,
    errShutdown = 108,
};

constexpr size_t requestHeaderSize = 28;
constexpr size_t simpleReplySize = 16;
// Texts in the protocol (export names, a refusal's message) are at most this long.
constexpr size_t maxStringLength = 4096;
// A read or write is never larger, whatever the server allows: the most every server takes.
constexpr uint32_t maxRequestLength = 32u << 20;
// Without advertised sizes requests keep to whole 512-byte blocks.
constexpr uint32_t defaultMinimumBlock = 512;
constexpr uint32_t maxMinimumBlock = 64u << 10;
constexpr uint32_t noMaximum = 0xffffffffu;
constexpr uint16_t defaultPort = 10809;

// Win32 numbers the stream answers with.
constexpr int win32AccessDenied = 5;
constexpr int win32NotEnoughMemory = 8;
constexpr int win32WriteProtect = 19;
constexpr int win32NotReady = 21;
constexpr int win32NotSupported = 50;
constexpr int win32InvalidParameter = 87;
constexpr int win32DiskFull = 112;
constexpr int win32IoDevice = 1117;
constexpr int win32DeviceNotConnected = 1167;

// The Win32 number for a simple reply's error. The numbers collide (NBD's EIO, 5, read as Win32
// is "access denied"), so each is mapped, none passed through:
//   EPERM 1       -> 19 ERROR_WRITE_PROTECT on a read-only export, else 5 ERROR_ACCESS_DENIED
//   EIO 5         -> 1117 ERROR_IO_DEVICE
//   ENOMEM 12     -> 8 ERROR_NOT_ENOUGH_MEMORY
//   EINVAL 22     -> 87 ERROR_INVALID_PARAMETER
//   ENOSPC 28     -> 112 ERROR_DISK_FULL
//   EOVERFLOW 75  -> 87 ERROR_INVALID_PARAMETER (a request the server cannot take whole)
//   ENOTSUP 95    -> 50 ERROR_NOT_SUPPORTED
//   ESHUTDOWN 108 -> 21 ERROR_NOT_READY (the server is stopping: the stream reconnects first, and
//                    answers 21 only when a request must fail while it is still reconnecting)
//   any other     -> 87, as the protocol says to read an unknown number as EINVAL
// A lost connection that does not come back within the give-up time is 1167
// ERROR_DEVICE_NOT_CONNECTED; that is the stream's, no server sends it.
KALVIMO_API int mapErrorToWin32(uint32_t nbdError, bool readOnlyExport);

// The block sizes a client obeys: offsets and lengths of reads, writes and trims are multiples
// of minimum, reads and writes at most maximum (itself a multiple of minimum, at most 32 MiB).
struct KALVIMO_API CBlockSizes {
    uint32_t minimum = defaultMinimumBlock;
    uint32_t preferred = 4096;
    uint32_t maximum = maxRequestLength;
    bool advertised = false;

    // The rules for what the server advertised: minimum a power of two up to 64 KiB, preferred a
    // power of two not below it, maximum not below minimum and a multiple of it unless it means
    // no limit. False for anything else.
    static bool isValidAdvertisement(uint32_t minimum, uint32_t preferred, uint32_t maximum);
    // The sizes to obey for a valid advertisement.
    static CBlockSizes fromAdvertisement(uint32_t minimum, uint32_t preferred, uint32_t maximum);

    bool isAligned(uint64_t value) const { return value % minimum == 0; }
};

// Big-endian fields.
inline void putUInt16(unsigned char* at, uint16_t value) {
    at[0] = static_cast<unsigned char>(value >> 8);
    at[1] = static_cast<unsigned char>(value);
}
inline void putUInt32(unsigned char* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (24 - 8 * i));
}
inline void putUInt64(unsigned char* at, uint64_t value) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<unsigned char>(value >> (56 - 8 * i));
}
inline uint16_t getUInt16(const unsigned char* at) { return static_cast<uint16_t>((at[0] << 8) | at[1]); }
inline uint32_t getUInt32(const unsigned char* at) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | at[i];
    return value;
}
inline uint64_t getUInt64(const unsigned char* at) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | at[i];
    return value;
}

// A request's 28-byte header.
KALVIMO_API void encodeRequest(unsigned char* header, uint16_t commandFlags, uint16_t command, uint64_t cookie,
                               uint64_t offset, uint32_t length);

}  // namespace klv::nbd

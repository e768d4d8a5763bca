#include "CallbackStream.h"

#include <vesk/Error.h>

#include <cstdint>

namespace klv {

namespace {
constexpr uint32_t ERROR_INVALID_PARAMETER_CODE = 87;
constexpr uint32_t ERROR_WRITE_PROTECT_CODE = 19;
}  // namespace

vesk::P<CCallbackStream> CCallbackStream::create(const kalvimo_callbacks& callbacks) {
    if (callbacks.discard) return new CDiscardableCallbackStream(callbacks);
    return new CCallbackStream(callbacks);
}

CCallbackStream::CCallbackStream(const kalvimo_callbacks& callbacks) : callbacks(callbacks), position(0) {}

void CCallbackStream::ensureSucceeded(uint32_t error, const wchar_t* callback, const wchar_t* operation) {
    if (error == 0) return;
    vesk::throwSysError(error, vesk::CProps()
                                   .add(L"func", callback)
                                   .add(L"action", vesk::String(L"CCallbackStream ") + operation));
}

long long CCallbackStream::getSize() {
    uint64_t size = 0;
    ensureSucceeded(callbacks.get_size(callbacks.context, &size), L"get_size callback", L"getSize");
    // Disk offsets are signed 64-bit numbers on the driver's side.
    if (size > static_cast<uint64_t>(INT64_MAX))
        ensureSucceeded(ERROR_INVALID_PARAMETER_CODE, L"get_size callback", L"getSize");
    return static_cast<long long>(size);
}

void CCallbackStream::seek(long long newPosition) { position = static_cast<unsigned long long>(newPosition); }

void CCallbackStream::read(void* data, int length) {
    ensureSucceeded(callbacks.read(callbacks.context, position, data, static_cast<uint32_t>(length)), L"read callback",
                    L"read");
    position += static_cast<unsigned long long>(length);
}

void CCallbackStream::write(const void* data, int length, bool flush) {
    // The request server writes only to a disk mounted with a write callback.
    if (!callbacks.write) ensureSucceeded(ERROR_WRITE_PROTECT_CODE, L"write callback", L"write");
    ensureSucceeded(callbacks.write(callbacks.context, position, data, static_cast<uint32_t>(length)),
                    L"write callback", L"write");
    position += static_cast<unsigned long long>(length);
}

void CDiscardableCallbackStream::discard(long long offset, long long length) {
    ensureSucceeded(callbacks.discard(callbacks.context, static_cast<uint64_t>(offset), static_cast<uint64_t>(length)),
                    L"discard callback", L"discard");
}

}  // namespace klv

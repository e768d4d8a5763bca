#include "CallbackStream.h"

#include <vesk/Error.h>

#include <cstdint>

namespace klv {

namespace {
constexpr uint32_t ERROR_INVALID_PARAMETER_CODE = 87;
constexpr uint32_t ERROR_WRITE_PROTECT_CODE = 19;
}  // namespace

vesk::P<CCallbackStream> CCallbackStream::create(const kalvimo_callbacks& callbacks) {
    try {
        if (callbacks.discard) return new CDiscardableCallbackStream(callbacks);
        return new CCallbackStream(callbacks);
    } catch (...) {
        // No stream, no later call: the host hears at once that its context is free again.
        if (callbacks.release) callbacks.release(callbacks.context);
        throw;
    }
}

CCallbackStream::CCallbackStream(const kalvimo_callbacks& callbacks) : callbacks(callbacks), position(0) {
    // A host may unload the module of its callbacks while the worker is still inside one that
    // outlasted the unmount's bound, as it may unload this library.
    const void* code[] = {reinterpret_cast<const void*>(callbacks.get_size), reinterpret_cast<const void*>(callbacks.read),
                          reinterpret_cast<const void*>(callbacks.write), reinterpret_cast<const void*>(callbacks.discard),
                          reinterpret_cast<const void*>(callbacks.release)};
    for (const void* address : code) {
        if (!address) continue;
        CModuleReference module(address);
        if (module.isHeld()) callbackModules.push_back(std::move(module));
    }
}

CCallbackStream::~CCallbackStream() {
    if (callbacks.release) callbacks.release(callbacks.context);
}

void CCallbackStream::ensureSucceeded(uint32_t error, const wchar_t* callback, const wchar_t* operation) {
    if (error == 0) return;
    vesk::throwSysError(error, vesk::CProps()
                                   .add(L"func", callback)
                                   .add(L"action", vesk::String(L"CCallbackStream ") + operation));
}

long long CCallbackStream::getSize() {
    uint64_t size = 0;
    ensureSucceeded(callbacks.get_size(callbacks.context, &size), L"get_size callback", L"getSize");
    // Disk offsets are signed 64-bit numbers on the driver's side, and a disk of no bytes has
    // no sector for a file system to start in.
    if (size == 0 || size > static_cast<uint64_t>(INT64_MAX))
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

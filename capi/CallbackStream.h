#pragma once

#include "KalvimoApi.h"
#include "ModuleReference.h"
#include "kalvimo.h"

#include <vesk/Stream.h>

#include <vector>

namespace klv {

// The disk of a C host: its size, reads and writes answered by the host's callbacks, one stream
// for both directions. Positions are the request server's: every request seeks first. Exported
// for the tests only.
//
// The stream is the host's disk for as long as it lives: the request server lets go of it only
// once its last call into the host has returned, so its end is the moment at which the host
// may free its context and unload its callbacks. It then calls the host's release callback and
// lets go of the modules that hold the callbacks, which it keeps loaded until then.
class KALVIMO_API CCallbackStream : public vesk::CBase, public vesk::IInStream, public vesk::IOutStream {
public:
    // A stream that is also vesk::IDiscardable exactly when the host gave a discard callback, so
    // that the request server passes trims on only to hosts that take them. From the call on the
    // release callback is owed: a stream that cannot be made calls it before throwing.
    static vesk::P<CCallbackStream> create(const kalvimo_callbacks& callbacks);
    ~CCallbackStream() override;

    long long getSize() override;
    void seek(long long position) override;
    void read(void* data, int length) override;
    void write(const void* data, int length, bool flush) override;
    void close() override {}

protected:
    explicit CCallbackStream(const kalvimo_callbacks& callbacks);

    // A callback's error number leaves as the "sys" error the request server puts on the wire.
    static void ensureSucceeded(uint32_t error, const wchar_t* callback, const wchar_t* operation);

    kalvimo_callbacks callbacks;
    unsigned long long position;

private:
    // Destroyed after the destructor's body, which calls the release callback: the modules go
    // only once it has returned, and from this library's code.
    std::vector<CModuleReference> callbackModules;
};

class KALVIMO_API CDiscardableCallbackStream : public CCallbackStream, public vesk::IDiscardable {
public:
    explicit CDiscardableCallbackStream(const kalvimo_callbacks& callbacks) : CCallbackStream(callbacks) {}

    void discard(long long offset, long long length) override;
};

}  // namespace klv

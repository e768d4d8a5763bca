#include "NbdTransport.h"

#include <vesk/Error.h>

namespace klv {

namespace {

[[noreturn]] void throwTransportError(int error, const wchar_t* func, const wchar_t* action, const vesk::String& server) {
    vesk::throwSysError(error, vesk::CProps().add(L"func", func).add(L"action", action).add(L"server", server));
}

}  // namespace

INbdTransport::~INbdTransport() = default;

void INbdTransport::throwTimedOut(const wchar_t* func, const wchar_t* action, const vesk::String& server) {
    throwTransportError(timedOutError, func, action, server);
}

void INbdTransport::throwAborted(const wchar_t* func, const wchar_t* action, const vesk::String& server) {
    throwTransportError(abortedError, func, action, server);
}

}  // namespace klv

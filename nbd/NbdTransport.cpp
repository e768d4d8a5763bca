#include "NbdTransport.h"

#include <vesk/Error.h>

namespace klv {

namespace {

[[noreturn]] void throwTransportError(int error, const wchar_t* func, const wchar_t* action, const vesk::String& server) {
    vesk::throwSysError(error, vesk::CProps().add(L"func", func).add(L"action", action).add(L"server", server));
}

}  // namespace

INbdTransport::~INbdTransport() = default;

void INbdTransport::startTls() {
    throw vesk::CError(L"This NBD connection cannot carry TLS.", L"", -1, vesk::CProps().add(L"action", L"INbdTransport startTls"));
}

bool INbdTransport::isEndedByPeer(const vesk::CError& error) {
    if (error.getCategory() == L"sys") return error.getCode() == resetError;
    return error.getProps().get(L"ended") == L"closed";
}

void INbdTransport::throwClosed(const wchar_t* action, const vesk::String& server) {
    throw vesk::CError(L"The NBD server " + server + L" closed the connection.", L"nbd", -1,
                       vesk::CProps().add(L"action", action).add(L"server", server).add(L"ended", L"closed"));
}

void INbdTransport::throwTimedOut(const wchar_t* func, const wchar_t* action, const vesk::String& server) {
    throwTransportError(timedOutError, func, action, server);
}

void INbdTransport::throwAborted(const wchar_t* func, const wchar_t* action, const vesk::String& server) {
    throwTransportError(abortedError, func, action, server);
}

}  // namespace klv

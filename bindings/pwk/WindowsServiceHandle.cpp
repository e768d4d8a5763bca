/*
 * Wraps a service handle whose operations each forward to one Win32 call and turn its failure into
 * a throw through fail. The handle is opened once in the constructor and closed in the destructor.
 */
#include "WindowsServiceHandle.h"

#include "WindowsServiceManagerHandle.h"

#include <vesk/Error.h>

namespace pwk {

namespace {
// Call this directly after the failed Win32 call: it reads the thread's last error, which another
// call in between could overwrite.
[[noreturn]] void fail(const wchar_t* func, const wchar_t* operation, const vesk::String& name) {
    vesk::throwSysError(vesk::getLastSysError(),
                        vesk::CProps()
                            .add(L"func", func)
                            .add(L"action", vesk::String(L"CWindowsServiceHandle ") + operation)
                            .add(L"service", name));
}
}  // namespace

CWindowsServiceHandle::CWindowsServiceHandle(const vesk::String& name, unsigned long desiredAccess)
    : name(name), handle(nullptr) {
    // Needed only for the open; the service handle stays valid after the manager's is closed.
    CWindowsServiceManagerHandle manager(SC_MANAGER_CONNECT);
    handle = OpenServiceW(manager.get(), name.toWChar(), desiredAccess);
    if (!handle) fail(L"OpenServiceW", L"open", name);
}

CWindowsServiceHandle::~CWindowsServiceHandle() { CloseServiceHandle(handle); }

void CWindowsServiceHandle::start() {
    if (!StartServiceW(handle, 0, nullptr)) fail(L"StartServiceW", L"start", name);
}

void CWindowsServiceHandle::stop() {
    SERVICE_STATUS status{};
    if (!ControlService(handle, SERVICE_CONTROL_STOP, &status)) fail(L"ControlService", L"stop", name);
}

void CWindowsServiceHandle::uninstall() {
    if (!DeleteService(handle)) fail(L"DeleteService", L"uninstall", name);
}

void CWindowsServiceHandle::queryStatus(SERVICE_STATUS& status) {
    if (!QueryServiceStatus(handle, &status)) fail(L"QueryServiceStatus", L"queryStatus", name);
}

QUERY_SERVICE_CONFIGW* CWindowsServiceHandle::queryConfig(vesk::TBuffer<unsigned char>& buffer) {
    DWORD needed = 0;
    // A buffer that is too small makes the call report the size in needed: with 0 bytes and a
    // 300-byte configuration, the first pass grows the buffer and the second succeeds. Looping
    // also covers a configuration that grows in between.
    for (;;) {
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.get());
        if (QueryServiceConfigW(handle, config, static_cast<DWORD>(buffer.getSize()), &needed)) return config;
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) fail(L"QueryServiceConfigW", L"queryConfig", name);
        buffer.ensureAllocated(needed);
    }
}

}  // namespace pwk

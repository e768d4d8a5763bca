/*
 * Connects to the service control manager and registers new services through that connection.
 * Installing turns the dependency names into the single block that CreateServiceW takes, creates
 * the service and keeps no handle on it, so a caller that wants to start or query it must open
 * one.
 */
#include "WindowsServiceManagerHandle.h"

#include <vesk/Error.h>

namespace pwk {

namespace {
// Null tells CreateServiceW that a setting is not given; a null account, for example, selects the
// default one.
const wchar_t* optional(const vesk::String& text) { return text.isEmpty() ? nullptr : text.toWChar(); }
}  // namespace

// The two nulls select the local machine and its active service database.
CWindowsServiceManagerHandle::CWindowsServiceManagerHandle(unsigned long desiredAccess)
    : handle(OpenSCManagerW(nullptr, nullptr, desiredAccess)) {
    if (!handle)
        vesk::throwSysError(vesk::getLastSysError(), vesk::CProps()
                                                         .add(L"func", L"OpenSCManagerW")
                                                         .add(L"action", L"CWindowsServiceManagerHandle open"));
}

CWindowsServiceManagerHandle::~CWindowsServiceManagerHandle() { CloseServiceHandle(handle); }

void CWindowsServiceManagerHandle::installService(const vesk::String& name, const vesk::String& displayName,
                                                  const vesk::String& loadOrderGroup, unsigned long startType,
                                                  const vesk::String& binaryPath,
                                                  const vesk::TArray<vesk::String>& dependencies,
                                                  const vesk::String& account, const vesk::String& password,
                                                  unsigned long serviceType) {
    std::wstring dependencyList;
    for (const auto& dependency : dependencies) {
        dependencyList += dependency.toStdWString();
        dependencyList += L'\0';
    }
    // Each name ends with a null and one more null ends the list: "A" and "B" become A\0B\0\0. An
    // empty name among them would therefore end the list early.
    dependencyList += L'\0';
    SC_HANDLE service = CreateServiceW(handle, name.toWChar(), displayName.toWChar(), SERVICE_ALL_ACCESS,
                                       serviceType, startType, SERVICE_ERROR_NORMAL, binaryPath.toWChar(),
                                       optional(loadOrderGroup), nullptr,
                                       dependencies.empty() ? nullptr : dependencyList.c_str(), optional(account),
                                       optional(password));
    if (!service)
        vesk::throwSysError(vesk::getLastSysError(),
                            vesk::CProps()
                                .add(L"func", L"CreateServiceW")
                                .add(L"action", L"CWindowsServiceManagerHandle installService " + name));
    // Closing the handle leaves the service registered; one kept open would delay a later
    // deletion.
    CloseServiceHandle(service);
}

}  // namespace pwk

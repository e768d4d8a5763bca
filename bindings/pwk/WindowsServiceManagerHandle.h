#pragma once

#include "PwkApi.h"

#include <vesk/Base.h>
#include <vesk/Containers.h>
#include <vesk/String.h>

#include <windows.h>

namespace pwk {

// An open handle on the service control manager of this machine.
class PWK_API CWindowsServiceManagerHandle : public vesk::CBase {
public:
    explicit CWindowsServiceManagerHandle(unsigned long desiredAccess);
    ~CWindowsServiceManagerHandle() override;
    CWindowsServiceManagerHandle(const CWindowsServiceManagerHandle&) = delete;
    CWindowsServiceManagerHandle& operator=(const CWindowsServiceManagerHandle&) = delete;

    SC_HANDLE get() const { return handle; }

    // CreateServiceW. An empty load-order group, account or password passes none; the
    // dependencies are joined into the double-NUL-terminated list Windows expects.
    void installService(const vesk::String& name, const vesk::String& displayName,
                        const vesk::String& loadOrderGroup, unsigned long startType,
                        const vesk::String& binaryPath, const vesk::TArray<vesk::String>& dependencies,
                        const vesk::String& account, const vesk::String& password, unsigned long serviceType);

private:
    SC_HANDLE handle;
};

}  // namespace pwk

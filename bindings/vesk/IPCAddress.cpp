/*
 * Builds the pipe name: namespace "app" and name "ctl" give "app-ctl" when qualified and "ctl"
 * otherwise.
 */
#include "IPCAddress.h"

namespace vesk {

CIPCAddress::CIPCAddress(const String& nameSpace, const String& name, bool qualifyWithNamespace)
    : nameSpace(nameSpace), name(name), qualifyWithNamespace(qualifyWithNamespace) {}

String CIPCAddress::getWindowsPipeName() const {
    return qualifyWithNamespace ? nameSpace + L"-" + name : name;
}

}  // namespace vesk

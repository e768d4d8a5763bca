#pragma once

#include "String.h"

namespace vesk {

// Where an IPC server listens: a name within a namespace of the application.
class VESK_API CIPCAddress {
public:
    // qualifyWithNamespace: the system-wide name is namespace + "-" + name; otherwise it is the
    // name alone.
    CIPCAddress(const String& nameSpace, const String& name, bool qualifyWithNamespace);

    const String& getNamespace() const { return nameSpace; }
    const String& getName() const { return name; }
    // The bare Windows pipe name, without the "\\.\pipe\" prefix.
    String getWindowsPipeName() const;

private:
    String nameSpace;
    String name;
    bool qualifyWithNamespace;
};

}  // namespace vesk

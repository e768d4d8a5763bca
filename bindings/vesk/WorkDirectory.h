#pragma once

#include "String.h"

namespace vesk {

// The process's current directory, as the system reports it (a Windows path on Windows, a
// POSIX path natively). Throws the "sys" error of the failed call.
VESK_API String getCurrentWorkDirectoryAsString();

}  // namespace vesk

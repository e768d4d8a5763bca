#pragma once

#include "KalvimoApi.h"

#include <cstddef>

namespace klv {

// The checks every layer makes of a request before any byte moves, with the errors a program's
// request is answered with: 87 for a range that does not lie within the layer, 19 for a write or
// trim of a read-only one. action names the layer and the operation ("CWindowLayer read").
KALVIMO_API void ensureWithinLayer(long long offset, unsigned long long length, long long size, const wchar_t* action);
KALVIMO_API void ensureLayerWritable(bool writable, const wchar_t* action);

}  // namespace klv

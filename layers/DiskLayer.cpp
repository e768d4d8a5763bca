#include "DiskLayer.h"

namespace klv {

void IDiskLayer::trim(long long, long long) {}

void IDiskLayer::flush(int) {}

void IDiskLayer::interrupt() {}

vesk::P<IDiskLayer> IDiskLayer::openView() { return this; }

}  // namespace klv

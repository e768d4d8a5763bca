/*
 * Supplies the defaults for streams that never wait and have nothing to close.
 */
#include "Stream.h"

namespace vesk {

bool IInStream::waitForData(int) { return true; }
void IInStream::close() {}
void IOutStream::close() {}

}  // namespace vesk

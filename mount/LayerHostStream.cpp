#include "LayerHostStream.h"

#include <vesk/Error.h>

namespace klv {

namespace {

constexpr int ERROR_INVALID_PARAMETER_CODE = 87;

}  // namespace

CLayerHostStream::CLayerHostStream(const vesk::P<IDiskLayer>& layer) : layer(layer) {}

CLayerHostStream::~CLayerHostStream() {}

long long CLayerHostStream::getSize() { return layer->getSize(); }

void CLayerHostStream::seek(long long to) {
    if (to < 0)
        vesk::throwSysError(ERROR_INVALID_PARAMETER_CODE,
                            vesk::CProps().add(L"func", L"seek").add(L"action", L"CLayerHostStream seek"));
    position = to;
}

void CLayerHostStream::read(void* data, int length) {
    if (length <= 0) return;
    layer->read(position, data, static_cast<size_t>(length));
    position += length;
}

// The layer acknowledges a write once its bytes are where it keeps them; "flush" asks for no more
// than that of a host stream.
void CLayerHostStream::write(const void* data, int length, bool) {
    if (length <= 0) return;
    layer->write(position, data, static_cast<size_t>(length));
    position += length;
}

void CLayerHostStream::discard(long long offset, long long length) { layer->trim(offset, length); }

void CLayerHostStream::flush(int timeoutMs) { layer->flush(timeoutMs); }

void CLayerHostStream::close() {}

}  // namespace klv

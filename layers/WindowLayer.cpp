#include "WindowLayer.h"

#include "LayerRequest.h"

#include <vesk/Error.h>
#include <vesk/StringFormat.h>

#include <algorithm>

namespace klv {

CWindowLayer::CWindowLayer(const vesk::P<IDiskLayer>& below, long long start, long long length, bool writable)
    : below(below), start(start), length(length), writable(writable && below && below->isWritable()) {
    const wchar_t* action = L"CWindowLayer construct";
    if (!below) throw vesk::CError(L"A window needs a layer below.", vesk::String(), -1, vesk::CProps().add(L"action", action));
    const long long belowSize = below->getSize();
    if (start < 0 || length < 0 || start > belowSize || length > belowSize - start)
        throw vesk::CError(vesk::CStringFormat(L"The window of %I64d bytes at %I64d does not lie within the %I64d "
                                               L"bytes below.")
                               << length << start << belowSize,
                           vesk::String(), -1, vesk::CProps().add(L"action", action));
}

CWindowLayer::~CWindowLayer() {}

void CWindowLayer::read(long long offset, void* data, size_t count) {
    ensureWithinLayer(offset, count, length, L"CWindowLayer read");
    if (count > 0) below->read(start + offset, data, count);
}

void CWindowLayer::write(long long offset, const void* data, size_t count) {
    ensureLayerWritable(writable, L"CWindowLayer write");
    ensureWithinLayer(offset, count, length, L"CWindowLayer write");
    if (count > 0) below->write(start + offset, data, count);
}

void CWindowLayer::trim(long long offset, long long count) {
    ensureLayerWritable(writable, L"CWindowLayer trim");
    if (offset < 0 || count <= 0 || offset >= length) return;
    below->trim(start + offset, std::min(count, length - offset));
}

void CWindowLayer::flush(int timeoutMs) {
    if (writable) below->flush(timeoutMs);
}

void CWindowLayer::interrupt() { below->interrupt(); }

void CWindowLayer::addReport(CDiskCountersSnapshot& snapshot) { addLayerReport(below.get(), snapshot); }

}  // namespace klv

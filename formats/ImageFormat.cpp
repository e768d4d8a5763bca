#include "ImageFormat.h"

#include "layers/LayerRequest.h"

#include <vesk/Error.h>

#include <algorithm>
#include <cstring>

namespace klv {

namespace {

constexpr long long ERROR_IO_DEVICE_CODE = 1117;

}  // namespace

IImageResolver::~IImageResolver() {}

void CFormatImage::write(long long, const void*, size_t) { ensureLayerWritable(false, L"CFormatImage write"); }

void CFormatImage::trim(long long, long long) { ensureLayerWritable(false, L"CFormatImage trim"); }

void CFormatImage::readFromParent(IDiskLayer* parent, long long parentSize, long long offset, unsigned char* data,
                                  size_t length) {
    size_t fromParent = 0;
    if (parent && offset < parentSize) {
        fromParent = static_cast<size_t>(std::min<long long>(static_cast<long long>(length), parentSize - offset));
        parent->read(offset, data, fromParent);
    }
    std::memset(data + fromParent, 0, length - fromParent);
}

void failImageRead(const vesk::String& format, const vesk::String& why) {
    throw vesk::CError(L"The " + format + L" image cannot be read there: " + why, L"sys", ERROR_IO_DEVICE_CODE,
                       vesk::CProps().add(L"action", L"CFormatImage read"));
}

void refuseImage(const vesk::String& format, const vesk::String& why) {
    throw vesk::CError(L"The " + format + L" image cannot be opened: " + why, L"image", -1,
                       vesk::CProps().add(L"action", L"CFormatImage open"));
}

}  // namespace klv

#include "ImageFormat.h"

#include "layers/LayerRequest.h"

#include <vesk/Error.h>
#include <vesk/StringFormat.h>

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

long long ensureImageBlockSize(const vesk::String& format, unsigned long long recorded) {
    constexpr unsigned long long smallest = 512, largest = 256ull << 20;
    if (recorded < smallest || recorded > largest || (recorded & (recorded - 1)) != 0)
        refuseImage(format, vesk::CStringFormat(L"its block size of %I64u bytes is not a power of two between 512 "
                                                L"bytes and 256 MiB.")
                                << recorded);
    return static_cast<long long>(recorded);
}

void refuseImage(const vesk::String& format, const vesk::String& why) {
    throw vesk::CError(L"The " + format + L" image cannot be opened: " + why, L"image", -1,
                       vesk::CProps().add(L"action", L"CFormatImage open"));
}

}  // namespace klv

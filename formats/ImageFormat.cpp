#include "ImageFormat.h"

#include <vesk/Error.h>

namespace klv {

namespace {

constexpr long long ERROR_IO_DEVICE_CODE = 1117;

}  // namespace

IImageResolver::~IImageResolver() {}

void failImageRead(const vesk::String& format, const vesk::String& why) {
    throw vesk::CError(L"The " + format + L" image cannot be read there: " + why, L"sys", ERROR_IO_DEVICE_CODE,
                       vesk::CProps().add(L"action", L"CFormatImage read"));
}

void refuseImage(const vesk::String& format, const vesk::String& why) {
    throw vesk::CError(L"The " + format + L" image cannot be opened: " + why, L"image", -1,
                       vesk::CProps().add(L"action", L"CFormatImage open"));
}

}  // namespace klv

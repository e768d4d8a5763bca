#include "LayerRequest.h"

#include <vesk/Error.h>
#include <vesk/StringFormat.h>

namespace klv {

namespace {

constexpr long long ERROR_WRITE_PROTECT_CODE = 19;
constexpr long long ERROR_INVALID_PARAMETER_CODE = 87;

}  // namespace

void ensureWithinLayer(long long offset, unsigned long long length, long long size, const wchar_t* action) {
    if (offset >= 0 && offset <= size && length <= static_cast<unsigned long long>(size - offset)) return;
    throw vesk::CError(vesk::CStringFormat(L"%I64u bytes at %I64d do not lie within the %I64d bytes of the layer.")
                           << length << offset << size,
                       L"sys", ERROR_INVALID_PARAMETER_CODE, vesk::CProps().add(L"action", action));
}

void ensureLayerWritable(bool writable, const wchar_t* action) {
    if (writable) return;
    throw vesk::CError(L"The layer is read-only.", L"sys", ERROR_WRITE_PROTECT_CODE, vesk::CProps().add(L"action", action));
}

}  // namespace klv

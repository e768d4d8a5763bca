/*
 * Shifts a position within the window by the range's start and hands the request to the streams
 * below. Seeking just records a position; reads and writes check their extent against it, seek
 * below, transfer, and then advance it. Discards take an offset of their own and leave the
 * position alone.
 */
#include "WindowStream.h"

#include <vesk/Error.h>
#include <vesk/StringFormat.h>

namespace klv {

namespace {

vesk::CError windowError(const vesk::String& message, const wchar_t* action) {
    return vesk::CError(message, vesk::String(), -1, vesk::CProps().add(L"action", action));
}

}  // namespace

CWindowStream::CWindowStream(const vesk::P<vesk::IInStream>& below, const vesk::P<vesk::IOutStream>& belowOut,
                             long long start, long long length)
    : below(below), belowOut(belowOut), start(start), length(length), position(0) {
    if (!below) throw windowError(L"A window needs a layer below.", L"CWindowStream construct");
    const long long belowSize = below->getSize();
    // Subtracting start from the size below, once start is known to fit, avoids the overflow that
    // start + length could have: with 1000 bytes below, a start of 600 and a length of 500, 500 >
    // 400 is refused.
    if (start < 0 || length < 0 || start > belowSize || length > belowSize - start)
        throw windowError(vesk::CStringFormat(L"The window of %I64d bytes at %I64d does not lie within the %I64d "
                                              L"bytes below.")
                              << length << start << belowSize,
                          L"CWindowStream construct");
}

CWindowStream::~CWindowStream() {}

void CWindowStream::seek(long long to) {
    if (to < 0) throw windowError(L"Negative stream position.", L"CWindowStream seek");
    // A position past the end is accepted here and refused by the next read or write.
    position = to;
}

long long CWindowStream::ensureWithin(long long count, const wchar_t* action) const {
    if (count < 0 || position > length || count > length - position)
        throw windowError(vesk::CStringFormat(L"%I64d bytes at %I64d reach past the end of the %I64d-byte window.")
                              << count << position << length,
                          action);
    return start + position;
}

void CWindowStream::read(void* data, int count) {
    const long long at = ensureWithin(count, L"CWindowStream read");
    below->seek(at);
    below->read(data, count);
    // Reached only when the layer below did not throw, so a failed read leaves the position where
    // it was.
    position += count;
}

void CWindowStream::write(const void* data, int count, bool flush) {
    if (!belowOut) throw windowError(L"The window is read-only.", L"CWindowStream write");
    const long long at = ensureWithin(count, L"CWindowStream write");
    belowOut->seek(at);
    belowOut->write(data, count, flush);
    position += count;
}

void CWindowStream::discard(long long offset, long long count) {
    if (!belowOut) throw windowError(L"The window is read-only.", L"CWindowStream discard");
    if (offset < 0 || count <= 0 || offset >= length) return;
    auto* discardable = dynamic_cast<vesk::IDiscardable*>(belowOut.get());
    // In a window of 1000 bytes, an offset of 900 with a count of 200 is clipped to 100.
    if (discardable) discardable->discard(start + offset, count < length - offset ? count : length - offset);
}

void CWindowStream::flush(int timeoutMs) {
    // The cast of a null belowOut yields null, so a read-only window does nothing here.
    if (auto* flushable = dynamic_cast<vesk::IFlushable*>(belowOut.get())) flushable->flush(timeoutMs);
}

void CWindowStream::close() {}

}  // namespace klv

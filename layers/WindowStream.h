#pragma once

#include "KalvimoApi.h"

#include <vesk/Stream.h>

namespace klv {

// One range of the layer below, such as a partition of a whole-disk image, as a disk of that
// range's length: position 0 is the range's first byte. Nothing outside the range is ever read,
// written or discarded; a request that reaches past the window's end is refused whole, before
// any byte moves. Trims are passed on, clipped to the range, when the layer below takes them.
// A flush is passed on to a layer below that acknowledges writes before they are durable (an
// NBD export), so that unmounting a partition of it flushes the export as unmounting all of it
// would. Used by one thread at a time, like the streams below.
class KALVIMO_API CWindowStream : public vesk::CBase, public vesk::IInStream, public vesk::IOutStream,
                                  public vesk::IDiscardable, public vesk::IFlushable {
public:
    // below must hold the whole range; belowOut may be null for a read-only window, and is then
    // never asked for anything.
    CWindowStream(const vesk::P<vesk::IInStream>& below, const vesk::P<vesk::IOutStream>& belowOut, long long start,
                  long long length);
    ~CWindowStream() override;

    long long getStart() const { return start; }

    long long getSize() override { return length; }
    void seek(long long position) override;
    void read(void* data, int length) override;
    void write(const void* data, int length, bool flush) override;
    void discard(long long offset, long long length) override;
    void flush(int timeoutMs) override;
    void close() override;

private:
    // The offset below of the window's position, once [position, position + count) is known to
    // lie within the window.
    long long ensureWithin(long long count, const wchar_t* action) const;

    vesk::P<vesk::IInStream> below;
    vesk::P<vesk::IOutStream> belowOut;
    long long start;
    long long length;
    long long position;
};

}  // namespace klv

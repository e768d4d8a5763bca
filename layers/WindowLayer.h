#pragma once

#include "DiskLayer.h"
#include "DiskLayerReport.h"

namespace klv {

// One range of the layer below, such as a partition of a whole-disk image, as a disk of that
// range's length: offset 0 is the range's first byte. Nothing outside the range is ever read,
// written or trimmed; a request that reaches past the window's end is refused whole (87), before
// any byte moves. Trims are passed on clipped to the range; flushes and interrupts are passed on,
// so that unmounting a partition of an NBD export flushes the export as unmounting all of it would,
// and so is the question of what the layers below report (a partition of an NBD export has its
// server's state).
// Holds nothing of its own between requests: several threads may call it at once.
class KALVIMO_API CWindowLayer : public vesk::CBase, public IDiskLayer, public IDiskLayerReport {
public:
    // below must hold the whole range. writable: the window takes writes and trims, where below
    // does; otherwise they are refused with 19 and never reach below.
    CWindowLayer(const vesk::P<IDiskLayer>& below, long long start, long long length, bool writable);
    ~CWindowLayer() override;

    long long getStart() const { return start; }

    long long getSize() override { return length; }
    bool isWritable() override { return writable; }
    void read(long long offset, void* data, size_t length) override;
    void write(long long offset, const void* data, size_t length) override;
    void trim(long long offset, long long length) override;
    void flush(int timeoutMs) override;
    void interrupt() override;
    void addReport(CDiskCountersSnapshot& snapshot) override;

private:
    vesk::P<IDiskLayer> below;
    long long start;
    long long length;
    bool writable;
};

}  // namespace klv

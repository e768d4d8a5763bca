#pragma once

#include "DiskLayer.h"

#include <vesk/Stream.h>

namespace klv {

// Where the request server meets a stack of layers: one disk's layer as the host streams the
// request server serves, with the position that a host stream has and a layer has not. The
// request server's one worker is its only caller, so the position is that worker's alone; the
// layer below may be shared with other disks.
class CLayerHostStream : public vesk::CBase,
                         public vesk::IInStream,
                         public vesk::IOutStream,
                         public vesk::IDiscardable,
                         public vesk::IFlushable {
public:
    explicit CLayerHostStream(const vesk::P<IDiskLayer>& layer);
    ~CLayerHostStream() override;

    const vesk::P<IDiskLayer>& getLayer() const { return layer; }

    long long getSize() override;
    void seek(long long position) override;
    void read(void* data, int length) override;
    void write(const void* data, int length, bool flush) override;
    void discard(long long offset, long long length) override;
    void flush(int timeoutMs) override;
    void close() override;

private:
    vesk::P<IDiskLayer> layer;
    long long position = 0;
};

}  // namespace klv

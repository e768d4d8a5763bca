#pragma once

#include "DiskCounters.h"
#include "DiskLayer.h"
#include "KalvimoApi.h"

#include <vesk/Base.h>

namespace klv {

// What a layer can tell of itself beside its bytes, for a disk's figures: an NBD source its
// server's state, an overlay the blocks it holds. Optional: a layer that has nothing to tell
// does not implement it, and one stacked over another passes the question on (addLayerReport),
// so that whoever mounts the top of a stack learns about every layer without knowing them.
// Asked from any thread while the layer serves; an answer takes no longer than a short lock.
class KALVIMO_API IDiskLayerReport : public virtual vesk::IBase {
public:
    // Fills in the layer's part of snapshot, then the layers' below it.
    virtual void addReport(CDiskCountersSnapshot& snapshot) = 0;
};

// The report of layer, where it gives one.
inline void addLayerReport(IDiskLayer* layer, CDiskCountersSnapshot& snapshot) {
    if (auto* report = dynamic_cast<IDiskLayerReport*>(layer)) report->addReport(snapshot);
}

}  // namespace klv

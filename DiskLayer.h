#pragma once

#include "KalvimoApi.h"

#include <vesk/Base.h>

#include <cstddef>

namespace klv {

// A disk's bytes addressed by offset: what the library's sources are (an image file, an NBD
// export) and what the layers stacked on them are (a partition's window, an overlay). A layer
// keeps no position of its own, so a source that several disks share (the partitions of one
// image) takes the requests of their workers at once: every layer may be called from several
// threads at the same time.
//
// A request lies within the layer: offset not negative and offset + length at most getSize().
// One that does not is refused whole, before any byte moves, with the "sys" error 87. A length
// of 0 does nothing. Failures throw vesk::CError; a "sys" error carries the Win32 number that
// a program's request is then answered with (19 for a write to a read-only layer).
class KALVIMO_API IDiskLayer : public virtual vesk::IBase {
public:
    virtual long long getSize() = 0;
    // Whether writes and trims are taken; a read-only layer refuses them with 19.
    virtual bool isWritable() = 0;
    // Fills data with exactly length bytes, or throws.
    virtual void read(long long offset, void* data, size_t length) = 0;
    // Acknowledges (returns) once every byte is where the layer keeps it, or throws; what
    // "durable" means is flush's to say.
    virtual void write(long long offset, const void* data, size_t length) = 0;
    // Gives up a range the disk no longer needs (a file system's trim). Advisory: afterwards the
    // range may read as any bytes, the old ones included. By default every byte is kept.
    virtual void trim(long long offset, long long length);
    // Makes every write acknowledged so far durable, within timeoutMs, or throws. By default
    // nothing: a layer that keeps nothing back is durable as it writes.
    virtual void flush(int timeoutMs);
    // From any thread: ends at once, with the "sys" error 21 (not ready), the request of this
    // layer that waits on something outside the process (a server that is away or silent), and
    // every later one. Once it has returned, nothing of an ended request reaches the source any
    // more, not even later. A layer over another passes it on; by default there is nothing to
    // end. A disk's unmount uses it when the disk's last request outlasts the unmount's bound.
    virtual void interrupt();
    // The layer as one disk of several that share it sees it: the same bytes, with requests of
    // its own, so that interrupting one disk ends that disk's requests only. Every disk over a
    // shared source is stacked on a view of its own. By default the layer itself, where
    // interrupting ends nothing that another disk would miss.
    virtual vesk::P<IDiskLayer> openView();
};

}  // namespace klv

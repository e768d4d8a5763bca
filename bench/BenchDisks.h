#pragma once

#include <vesk/String.h>

// kalvimo-bench --disks N: mounts N small letterless disks at once (from several threads),
// first through the library and then as N minimal servers (CRawDisk), and prints for each, one
// line per figure:
//   - the time to mount all of them and to unmount all of them;
//   - idle (after the disks served a write and a read each and then rested): committed private
//     memory and threads per disk, and the CPU time per disk per second of this process and of
//     Wine's server (read from the Linux side's /proc; "n/a" where that cannot be read);
//   - busy (programs writing and reading 4 KiB blocks on every disk at once): memory and threads
//     per disk and the aggregate throughput;
//   - the library's throughput as a ratio of the minimal servers', and how much longer a
//     library mount takes than a minimal server's, which is the driver's answer alone.
// With an NBD URI also N disks on that export, each with a connection of its own, and the same
// figures for them (one thread per disk, the request server's, is what an NBD disk should cost).
// It measures and never judges.
constexpr int maxBenchDisks = 2000;

int runDisksBench(const vesk::String& controlDevicePath, int count, const vesk::String& nbdUri);

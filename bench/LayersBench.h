#pragma once

#include <vesk/String.h>

// kalvimo-bench --layers: side by side in one run, the time per request of a disk served from a
// plain image file, from a window on a file (a partition), and from a copy-on-write overlay over
// a read-only file, for 4 KiB and 1 MiB writes and reads, in rounds that alternate the disks so
// that drift lands on each alike; the median round of each is printed with what the layer adds
// over the plain file. The overlay is measured twice for writes: into blocks it already holds
// (the steady state) and into new blocks (each one copied from the base and mapped, with the two
// flushes that make it durable).
void runLayersBenchmark(const vesk::String& controlDevicePath, unsigned long long mib);

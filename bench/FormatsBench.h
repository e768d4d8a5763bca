#pragma once

#include <vesk/String.h>

// kalvimo-bench --formats DIR: the same content as a raw image (DIR\bench.raw) and as each image
// format (DIR\bench.qcow2, bench.vhdx, …, made by qemu-img convert; scripts/bench-formats.sh
// makes them), each opened as a source with its format found from its content and mounted side
// by side; 1 MiB sequential reads and 4 KiB reads at scattered offsets through each disk's
// device, in rounds that alternate the disks so that drift lands on each alike, after one pass
// that fills the format's table cache. The median round of each is printed as time per request
// and as its ratio to the raw image's.
void runFormatsBenchmark(const vesk::String& controlDevicePath, const vesk::String& folder, unsigned long long mib);

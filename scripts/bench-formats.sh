#!/usr/bin/env bash
# The image formats' comparison of kalvimo-bench: makes the same 64 MiB of content as a raw image
# and, with qemu-img convert, as qcow2, VHDX, VHD, VMDK and VDI in build/windows/bench-formats
# (or in DIR, when it holds no bench.raw yet), starts a Wine session, runs
# "kalvimo-bench --formats" on them, and ends the session on every way out.
#
#   bash scripts/bench-formats.sh [DIR] [MIB]     MIB per measurement (default 32)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/ensure-packages.sh"
source "$root/scripts/build.sh"
source "$root/scripts/wine-session.sh"
ensure_packages
build_windows
dir=${1:-$root/build/windows/bench-formats}
mib=${2:-32}
mkdir -p "$dir"
if [ ! -e "$dir/bench.raw" ]; then
    # Every cluster written (no run of zeros for a format to leave out), so that each format
    # reads its data from the file rather than making zeros.
    head -c $((64 * 1024 * 1024)) /dev/urandom >"$dir/bench.raw"
    qemu-img convert -f raw -O qcow2 "$dir/bench.raw" "$dir/bench.qcow2"
    qemu-img convert -f raw -O vhdx "$dir/bench.raw" "$dir/bench.vhdx"
    qemu-img convert -f raw -O vpc -o subformat=dynamic,force_size=on "$dir/bench.raw" "$dir/bench.vhd"
    qemu-img convert -f raw -O vmdk "$dir/bench.raw" "$dir/bench.vmdk"
    qemu-img convert -f raw -O vdi "$dir/bench.raw" "$dir/bench.vdi"
fi
start_wine_session "$root/build/windows/wine-bench-prefix" "$root/build/windows/wine-bench-session.log"
trap 'end_wine_session' EXIT
wine "$root/build/windows/kalvimo-bench.exe" --formats "$(winepath -w "$dir")" --mib "$mib"

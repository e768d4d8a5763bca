#!/usr/bin/env bash
# The VHDX test images, each beside the raw bytes it reads as: dynamic ones with small and the
# default block sizes (patterns at scattered offsets, across block boundaries, at the very end),
# a fixed one, one converted from a raw image with zero areas, and one with a larger log.
#
#   bash tests/images/vhdx.sh DIR
set -euo pipefail
dir=$1
mkdir -p "$dir"

# write_patterns IMAGE FORMAT SIZE: patterns of several lengths written through qemu-io, each at
# an offset that straddles or ends at a block boundary, and the last bytes of the disk.
write_patterns() {
    local image=$1 format=$2 size=$3 mib=$((1 << 20))
    qemu-io -f "$format" \
        -c "write -P 0x11 0 4096" \
        -c "write -P 0x22 $((mib - 512)) 1024" \
        -c "write -P 0x33 $((3 * mib - 4096)) $((mib + 8192))" \
        -c "write -P 0x44 $((5 * mib + 1536)) 512" \
        -c "write -P 0x55 $((7 * mib)) $((2 * mib))" \
        -c "write -P 0x66 $((size - 2048)) 2048" \
        "$image" >/dev/null
}

make_case() {
    local name=$1 size=$2
    shift 2
    qemu-img create -q -f vhdx "$@" "$dir/$name.vhdx" "$size"
    write_patterns "$dir/$name.vhdx" vhdx "$size"
    qemu-img convert -O raw "$dir/$name.vhdx" "$dir/$name.raw"
}

make_case vhdx-dynamic-1m $((13 * 1024 * 1024 + 1536)) -o block_size=1M
make_case vhdx-dynamic-default $((20 * 1024 * 1024))
make_case vhdx-dynamic-8m-log $((24 * 1024 * 1024)) -o block_size=8M,log_size=2M
make_case vhdx-fixed $((10 * 1024 * 1024)) -o subformat=fixed,block_size=1M

# From a raw image whose zero areas become blocks of the zero state.
raw=$dir/vhdx-converted.source
qemu-img create -q -f raw "$raw" $((12 * 1024 * 1024))
write_patterns "$raw" raw $((12 * 1024 * 1024))
qemu-img convert -O vhdx -o subformat=dynamic,block_size=2M "$raw" "$dir/vhdx-converted.vhdx"
qemu-img convert -O raw "$dir/vhdx-converted.vhdx" "$dir/vhdx-converted.raw"
rm -f "$raw"

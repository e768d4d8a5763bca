#!/usr/bin/env bash
# The VHD test images: fixed and dynamic as qemu-img makes them (sizes rounded to the disk's
# geometry, and exact with force_size), written by qemu-io across the dynamic disk's 2 MiB
# blocks, single sectors among unwritten ones, and near the end; and one converted from raw
# bytes. Differencing disks are made by the tests themselves over dynamic.vhd and fixed.vhd.
#
#   bash tests/images/vhd.sh DIR
set -euo pipefail
dir=$1
mkdir -p "$dir"

# write_patterns IMAGE SIZE: patterns at scattered offsets, across block boundaries, near the end.
write_patterns() {
    local image=$1 size=$2
    qemu-io -f vpc \
        -c "write -P 0x11 0 4096" \
        -c "write -P 0x22 1536 512" \
        -c "write -P 0x33 $((2 * 1024 * 1024 - 3072)) 8192" \
        -c "write -P 0x44 $((3 * 1024 * 1024 + 512)) 512" \
        -c "write -P 0x55 $((3 * 1024 * 1024 + 4096)) 1536" \
        -c "write -P 0x66 $((4 * 1024 * 1024 - 512)) 66048" \
        -c "write -P 0x77 $((size - 1024)) 1024" \
        "$image" >/dev/null
}

qemu-img create -q -f vpc -o subformat=dynamic "$dir/vhd-dynamic.vhd" 6M
write_patterns "$dir/vhd-dynamic.vhd" "$(qemu-img info -f vpc --output=json "$dir/vhd-dynamic.vhd" | sed -n 's/.*"virtual-size": \([0-9]*\).*/\1/p')"

qemu-img create -q -f vpc -o subformat=fixed "$dir/vhd-fixed.vhd" 5M
write_patterns "$dir/vhd-fixed.vhd" "$(qemu-img info -f vpc --output=json "$dir/vhd-fixed.vhd" | sed -n 's/.*"virtual-size": \([0-9]*\).*/\1/p')"

qemu-img create -q -f vpc -o subformat=dynamic,force_size=on "$dir/vhd-dynamic-exact.vhd" $((7 * 1024 * 1024 + 512 * 3))
write_patterns "$dir/vhd-dynamic-exact.vhd" $((7 * 1024 * 1024 + 512 * 3))

# A disk converted from raw bytes: blocks in the order of the data, a block of zeros left out.
qemu-img create -q -f raw "$dir/vhd-source.tmp" 6M
qemu-io -f raw -c "write -P 0x5a 0 1M" -c "write -P 0xa5 $((4 * 1024 * 1024 + 4096)) 12288" "$dir/vhd-source.tmp" >/dev/null
qemu-img convert -f raw -O vpc -o subformat=dynamic "$dir/vhd-source.tmp" "$dir/vhd-converted.vhd"
rm -f "$dir/vhd-source.tmp"

for image in "$dir"/vhd-*.vhd; do
    qemu-img convert -f vpc -O raw "$image" "${image%.vhd}.raw"
done

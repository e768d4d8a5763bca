#!/usr/bin/env bash
# The VDI test images: dynamic and static as qemu-img makes them (1 MiB blocks, the last one
# partly past the disk's end), written by qemu-io across block boundaries, among unwritten
# blocks and near the end; and one converted from raw bytes.
#
#   bash tests/images/vdi.sh DIR
set -euo pipefail
dir=$1
mkdir -p "$dir"
size=$((5 * 1024 * 1024 + 64 * 1024))

# write_patterns IMAGE: patterns at scattered offsets, across block boundaries, near the end.
write_patterns() {
    qemu-io -f vdi \
        -c "write -P 0x11 0 4096" \
        -c "write -P 0x22 $((1024 * 1024 - 1536)) 4096" \
        -c "write -P 0x33 $((3 * 1024 * 1024 + 512)) 512" \
        -c "write -P 0x44 $((2 * 1024 * 1024 + 12288)) 70000" \
        -c "write -P 0x55 $((size - 1536)) 1536" \
        "$1" >/dev/null
}

qemu-img create -q -f vdi "$dir/vdi-dynamic.vdi" "$size"
write_patterns "$dir/vdi-dynamic.vdi"

qemu-img create -q -f vdi -o static=on "$dir/vdi-static.vdi" "$size"
write_patterns "$dir/vdi-static.vdi"

# Converted from raw bytes: blocks in the order of the data, blocks of zeros left out.
qemu-img create -q -f raw "$dir/vdi-source.tmp" 4M
qemu-io -f raw -c "write -P 0x5a 3M 1M" -c "write -P 0xa5 4096 12288" "$dir/vdi-source.tmp" >/dev/null
qemu-img convert -f raw -O vdi "$dir/vdi-source.tmp" "$dir/vdi-converted.vdi"
rm -f "$dir/vdi-source.tmp"

for image in "$dir"/vdi-*.vdi; do
    qemu-img convert -f vdi -O raw "$image" "${image%.vdi}.raw"
done

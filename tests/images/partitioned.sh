#!/usr/bin/env bash
# A whole disk with an MBR and two partitions, each holding bytes of its own, as raw bytes and
# converted to qcow2 and VHDX: partitions inside a format image. In a folder of its own
# (DIR/partitioned/), so that the readers of one format's images leave them alone.
#
#   bash tests/images/partitioned.sh DIR
set -euo pipefail
dir=$1/partitioned
mkdir -p "$dir"
raw=$dir/mbr.raw
qemu-img create -q -f raw "$raw" 8M
# Partition 1: 1 MiB from 1 MiB on; partition 2: 3 MiB from 3 MiB on (sectors of 512 bytes).
printf 'label: dos\nstart=2048, size=2048, type=7\nstart=6144, size=6144, type=c\n' | sfdisk -q "$raw" >/dev/null
qemu-io -f raw \
    -c "write -P 0x71 $((1024 * 1024)) 4096" \
    -c "write -P 0x72 $((2 * 1024 * 1024 - 512)) 512" \
    -c "write -P 0x73 $((3 * 1024 * 1024)) 65536" \
    -c "write -P 0x74 $((6 * 1024 * 1024 - 4096)) 4096" \
    "$raw" >/dev/null
qemu-img convert -f raw -O qcow2 "$raw" "$dir/mbr.qcow2"
qemu-img convert -f raw -O vhdx "$raw" "$dir/mbr.vhdx"

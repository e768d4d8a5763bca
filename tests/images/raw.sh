#!/usr/bin/env bash
# A raw image among the format images, which every reader of a folder of them must take as the
# bytes they are: patterns at scattered offsets and at the very end.
#
#   bash tests/images/raw.sh DIR
set -euo pipefail
dir=$1
mkdir -p "$dir"
qemu-img create -q -f raw "$dir/raw-plain.img" 3M
qemu-io -f raw \
    -c "write -P 0x21 0 4096" \
    -c "write -P 0x42 $((1024 * 1024 - 512)) 1536" \
    -c "write -P 0x63 $((3 * 1024 * 1024 - 512)) 512" \
    "$dir/raw-plain.img" >/dev/null
cp "$dir/raw-plain.img" "$dir/raw-plain.raw"

#!/usr/bin/env bash
# Makes the test images of every format with qemu-img and qemu-io, each beside the raw bytes it
# must read as (NAME.EXT and NAME.raw): tests/images/*.sh each make those of one format.
#
#   bash scripts/format-images.sh DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
rm -rf "$dir"
mkdir -p "$dir"
for maker in "$root"/tests/images/*.sh; do
    [ -e "$maker" ] || continue
    bash "$maker" "$dir"
done

#!/usr/bin/env bash
# Partition tables as sfdisk and sgdisk write them, for the listing of a table: an MBR with an
# extended partition and logical ones in it, a GPT with the partitions Windows and Linux make,
# the same GPT with its primary header damaged, and an MBR whose entries overlap (no tool writes
# one: its second entry's start is patched into the first). Raw bytes only, in a folder of
# their own (DIR/tables/), so that the readers of the formats' images leave them alone.
#
#   bash tests/images/tables.sh DIR
set -euo pipefail
dir=$1/tables
mkdir -p "$dir"

# Sectors of 512 bytes. 1: FAT32 LBA, 10 MiB at 1 MiB; 2: extended, the rest; in it 5: Linux,
# 8 MiB, and 6: NTFS/exFAT, what is left.
truncate -s 64M "$dir/mbr-logical.raw"
printf 'label: dos\nlabel-id: 0x4b4c5631\nstart=2048, size=20480, type=c\nstart=22528, type=5\n'`
      `'start=24576, size=16384, type=83\nstart=43008, type=7\n' | sfdisk -q "$dir/mbr-logical.raw" >/dev/null

# 1: EFI system, 2: Microsoft reserved, 3: Microsoft basic data, 4: Linux filesystem up to the
# last usable sector.
truncate -s 64M "$dir/gpt.raw"
sgdisk -n 1:2048:+8M -t 1:ef00 -c 1:EFI -n 2:0:+16M -t 2:0c01 -c "2:Microsoft reserved partition" \
    -n 3:0:+20M -t 3:0700 -c 3:Data -n 4:0:0 -t 4:8300 -c 4:root "$dir/gpt.raw" >/dev/null

# The primary header's CRC-32 (bytes 16-19 of sector 1) no longer matches it.
cp "$dir/gpt.raw" "$dir/gpt-damaged-primary.raw"
printf '\xff\xff\xff\xff' | dd of="$dir/gpt-damaged-primary.raw" bs=1 seek=$((512 + 16)) conv=notrunc status=none

# 1: 8 MiB at 1 MiB; 2 starts 4 MiB into it (entry 2's first sector, bytes 470-473).
truncate -s 32M "$dir/mbr-overlap.raw"
printf 'label: dos\nstart=2048, size=16384, type=7\nstart=18432, size=16384, type=83\n' |
    sfdisk -q "$dir/mbr-overlap.raw" >/dev/null
printf '\x00\x28\x00\x00' | dd of="$dir/mbr-overlap.raw" bs=1 seek=470 conv=notrunc status=none

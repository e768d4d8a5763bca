#!/usr/bin/env bash
# The VMDK test images, each DIR/vmdk-CASE.vmdk beside DIR/vmdk-CASE.raw (qemu-img's own reading of
# it), with extents and parents beside them:
#   sparse        monolithicSparse, 64 KiB grains, patterns across grain and grain-table boundaries
#   flat          monolithicFlat: a descriptor and one flat extent
#   twogb-sparse  twoGbMaxExtentSparse larger than 2 GiB, patterns on both sides of the extents' seam
#   twogb-flat    twoGbMaxExtentFlat of one extent
#   stream        streamOptimized made by converting: deflated grains with markers, tables at the end
#   child         a monolithicSparse child of a monolithicSparse parent (vmdk-base.vmdk)
#   grandchild    a child of child, three deep
#   zero          a descriptor of FLAT extents at offsets within one file and a ZERO extent between
#
#   bash tests/images/vmdk.sh DIR
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"

# io IMAGE COMMAND...: each command a qemu-io command, all in one run
io() {
    local image=$1 args=()
    shift
    for command in "$@"; do args+=(-c "$command"); done
    qemu-io -f vmdk "${args[@]}" "$image" >/dev/null
}
raw_of() { qemu-img convert -f vmdk -O raw "vmdk-$1.vmdk" "vmdk-$1.raw"; }

# A pattern scattered over a small disk: the first sector, a write across a grain's end, one across
# the end of the first grain table (512 grains of 64 KiB: 32 MiB, so not in a 5 MiB disk; the
# run across many grains stands in), odd lengths, and the last sectors.
scatter=("write -P 0x11 0 512" "write -P 0x22 65000 1000" "write -P 0x33 200704 300000"
         "write -P 0x44 1048577 4095" "write -P 0x55 3145728 131072" "write -P 0x66 5241856 1024")

qemu-img create -q -f vmdk -o subformat=monolithicSparse vmdk-sparse.vmdk 5M
io vmdk-sparse.vmdk "${scatter[@]}"
raw_of sparse

qemu-img create -q -f vmdk -o subformat=monolithicFlat vmdk-flat.vmdk 5M
io vmdk-flat.vmdk "${scatter[@]}"
raw_of flat

# 2 GiB + 1 MiB: a full extent of 2 GiB and one of 1 MiB, written just before and after the seam
# and across it, and at the very end.
qemu-img create -q -f vmdk -o subformat=twoGbMaxExtentSparse vmdk-twogb-sparse.vmdk 2049M
io vmdk-twogb-sparse.vmdk "write -P 0x71 0 4096" "write -P 0x72 1073741312 1024" \
    "write -P 0x73 2147418112 65536" "write -P 0x74 2147483136 1024" "write -P 0x75 2147483648 70000" \
    "write -P 0x76 2148531712 512"
raw_of twogb-sparse

qemu-img create -q -f vmdk -o subformat=twoGbMaxExtentFlat vmdk-twogb-flat.vmdk 3M
io vmdk-twogb-flat.vmdk "write -P 0x81 0 1000" "write -P 0x82 1048000 2000" "write -P 0x83 3144704 1024"
raw_of twogb-flat

# The stream's content: a raw file with patterns, some of it incompressible, converted.
qemu-img create -q -f raw vmdk-stream-source.raw 3M
qemu-io -f raw -c "write -P 0x91 0 70000" -c "write -P 0x92 1048064 1024" -c "write -P 0x93 3141632 4096" \
    vmdk-stream-source.raw >/dev/null
head -c 200000 /dev/urandom | dd of=vmdk-stream-source.raw bs=1 seek=1500000 conv=notrunc status=none
qemu-img convert -f raw -O vmdk -o subformat=streamOptimized vmdk-stream-source.raw vmdk-stream.vmdk
rm vmdk-stream-source.raw
raw_of stream

qemu-img create -q -f vmdk vmdk-base.vmdk 4M
io vmdk-base.vmdk "write -P 0xa1 0 1048576" "write -P 0xa2 2097152 2097152"
qemu-img create -q -f vmdk -b vmdk-base.vmdk -F vmdk vmdk-child.vmdk 4M
io vmdk-child.vmdk "write -P 0xb1 65536 512" "write -P 0xb2 2162688 100000"
raw_of child
qemu-img create -q -f vmdk -b vmdk-child.vmdk -F vmdk vmdk-grandchild.vmdk 4M
io vmdk-grandchild.vmdk "write -P 0xc1 131072 65536" "write -P 0xc2 4193792 512"
raw_of grandchild

# A hand-made descriptor: two windows of one flat file (the second before the first in the file),
# and 1 MiB of ZERO extent between them.
head -c 3145728 /dev/urandom >vmdk-zero-f001.bin
cat >vmdk-zero.vmdk <<'DESCRIPTOR'
# Disk DescriptorFile
version=1
CID=12345678
parentCID=ffffffff
createType="monolithicFlat"

# Extent description
RW 2048 FLAT "vmdk-zero-f001.bin" 4096
RDONLY 2048 ZERO
RW 2048 FLAT "vmdk-zero-f001.bin" 0

# The Disk Data Base
ddb.adapterType = "lsilogic"
DESCRIPTOR
{
    dd if=vmdk-zero-f001.bin bs=1M skip=2 count=1 status=none
    head -c 1048576 /dev/zero
    dd if=vmdk-zero-f001.bin bs=1M count=1 status=none
} >vmdk-zero.raw

#!/usr/bin/env bash
# The qcow2 test images: versions 2 and 3, clusters of 512 bytes to 2 MiB, zero clusters,
# compressed clusters, internal snapshots, a backing chain of three with relative names, a raw
# backing file, extended L2 entries with clusters only partly written. Each DIR/qcow2-CASE.qcow2
# lies beside DIR/qcow2-CASE.raw, what it reads as; backing files that are no case of their own
# are DIR/qcow2-*.img. Images the library refuses (zstd, LUKS, an external data file) are in
# DIR/qcow2-refused/, without raw bytes.
#
#   bash tests/images/qcow2.sh DIR
set -euo pipefail
dir=$1
mkdir -p "$dir" "$dir/qcow2-refused"
cd "$dir"

# write IMAGE PATTERN OFFSET LENGTH...: patterns at the places given, each its own byte.
write() {
    local image=$1 pattern=$2
    shift 2
    local commands=()
    while [ $# -gt 0 ]; do
        commands+=(-c "write -P $pattern $1 $2")
        pattern=$(((pattern + 0x1D) % 256))
        shift 2
    done
    qemu-io -f qcow2 "${commands[@]}" "$image" >/dev/null
}

zeros() {
    local image=$1
    shift
    local commands=()
    while [ $# -gt 0 ]; do
        commands+=(-c "write -z $1 $2")
        shift 2
    done
    qemu-io -f qcow2 "${commands[@]}" "$image" >/dev/null
}

to_raw() { qemu-img convert -f qcow2 -O raw "$1.qcow2" "$1.raw"; }

# Scattered writes for a disk of 4 MiB + 3 KiB (not a whole cluster at the end): across cluster
# boundaries of every size made here, at the start and up to the last byte.
size=$((4 * 1024 * 1024 + 3 * 1024))
scattered() {
    write "$1" "$2" 0 1536 65000 3000 131072 70000 $((1024 * 1024 - 700)) 5000 \
        $((2 * 1024 * 1024 - 4096)) 9000 $((3 * 1024 * 1024 + 12345)) 777 $((size - 2500)) 2500
}

for case in "v2-64k compat=0.10 65536" "v3-512 compat=1.1 512" "v3-4k compat=1.1 4096" "v3-64k compat=1.1 65536" \
    "v3-2m compat=1.1 2097152" "v2-512 compat=0.10 512"; do
    read -r name compat cluster <<<"$case"
    qemu-img create -q -f qcow2 -o "$compat,cluster_size=$cluster" "qcow2-$name.qcow2" "$size"
    scattered "qcow2-$name.qcow2" 0x41
    to_raw "qcow2-$name"
done

# Zero clusters over written data, whole and partial (a partial one writes zero bytes instead).
qemu-img create -q -f qcow2 -o compat=1.1,cluster_size=4096 qcow2-zero.qcow2 "$size"
scattered qcow2-zero.qcow2 0x52
zeros qcow2-zero.qcow2 131072 65536 $((2 * 1024 * 1024 - 8192)) 16384 $((size - 4096 - 3072)) 4096
to_raw qcow2-zero

# Compressed clusters from raw bytes, in both versions and a small and a large cluster size.
for case in "compressed-v3 compat=1.1 65536" "compressed-v2 compat=0.10 65536" "compressed-4k compat=1.1 4096"; do
    read -r name compat cluster <<<"$case"
    qemu-img convert -q -c -f raw -O qcow2 -o "$compat,cluster_size=$cluster" qcow2-v3-64k.raw "qcow2-$name.qcow2"
    to_raw "qcow2-$name"
done

# Internal snapshots: the active layer differs from what they keep.
qemu-img create -q -f qcow2 qcow2-snapshot.qcow2 "$size"
scattered qcow2-snapshot.qcow2 0x63
qemu-img snapshot -c first qcow2-snapshot.qcow2
write qcow2-snapshot.qcow2 0x70 4096 8192 $((1024 * 1024)) 65536
qemu-img snapshot -c second qcow2-snapshot.qcow2
zeros qcow2-snapshot.qcow2 0 65536
to_raw qcow2-snapshot

# A chain of three with relative names; the top is larger than the images below it, and its zero
# clusters hide what they have.
qemu-img create -q -f qcow2 -o cluster_size=4096 qcow2-chain-base.qcow2 "$size"
scattered qcow2-chain-base.qcow2 0x11
qemu-img create -q -f qcow2 -b qcow2-chain-base.qcow2 -F qcow2 qcow2-chain-mid.qcow2 "$size"
write qcow2-chain-mid.qcow2 0x22 3000 6000 $((1024 * 1024 + 100)) 70000
zeros qcow2-chain-mid.qcow2 131072 8192
qemu-img create -q -f qcow2 -o compat=0.10,cluster_size=512 -b qcow2-chain-mid.qcow2 -F qcow2 qcow2-chain-top.qcow2 \
    $((size + 1024 * 1024))
write qcow2-chain-top.qcow2 0x33 0 700 $((2 * 1024 * 1024 - 300)) 600 $((size - 100)) 4096
for name in base mid top; do to_raw "qcow2-chain-$name"; done

# A raw backing file, shorter than the image.
head -c $((1024 * 1024 + 333)) qcow2-v3-4k.raw >qcow2-raw-parent.img
qemu-img create -q -f qcow2 -b qcow2-raw-parent.img -F raw qcow2-raw-backed.qcow2 "$size"
write qcow2-raw-backed.qcow2 0x44 65536 100 $((1024 * 1024)) 2000
to_raw qcow2-raw-backed

# Extended L2 entries: writes of parts of clusters, so that some subclusters are allocated, some
# read as zeros and the rest come from the backing image (or are zeros without one).
for backed in no yes; do
    name=qcow2-subclusters
    options=(-o extended_l2=on,cluster_size=65536)
    if [ "$backed" = yes ]; then
        name=qcow2-subclusters-backed
        options+=(-b qcow2-v3-4k.qcow2 -F qcow2)
    fi
    qemu-img create -q -f qcow2 "${options[@]}" "$name.qcow2" "$size"
    write "$name.qcow2" 0x55 2048 2048 8000 3000 65536 2048 $((65536 + 30000)) 5000 $((1024 * 1024 - 1000)) 3000 \
        $((size - 1000)) 1000
    zeros "$name.qcow2" 4096 2048 $((65536 + 2048 * 20)) 4096 $((3 * 1024 * 1024)) 65536
    to_raw "$name"
done

# Refused: zstd compression, LUKS encryption, an external data file.
qemu-img convert -q -c -f raw -O qcow2 -o compression_type=zstd qcow2-v3-64k.raw qcow2-refused/zstd.qcow2
# The LUKS header's key derivation times the CPU first, and that timing fails now and then
# ("Unable to get accurate CPU usage"): a short one, tried again when it does.
for try in 1 2 3 4 5; do
    qemu-img create -q -f qcow2 --object secret,id=s,data=x \
        -o encrypt.format=luks,encrypt.key-secret=s,encrypt.iter-time=10 qcow2-refused/luks.qcow2 1M && break
    [ "$try" -lt 5 ] || exit 1
    sleep 1
done
(cd qcow2-refused && qemu-img create -q -f qcow2 -o data_file=data-file.bin data-file.qcow2 1M)

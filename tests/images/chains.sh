#!/usr/bin/env bash
# Chains of parents that must be refused: one deeper than a chain may be, and one that comes
# back to its own top. In a folder of their own (DIR/chains/): they hold no bytes to compare.
#
#   bash tests/images/chains.sh DIR
set -euo pipefail
dir=$1/chains
mkdir -p "$dir"
qemu-img create -q -f qcow2 "$dir/deep-0.qcow2" 1M
for i in $(seq 1 33); do
    qemu-img create -q -f qcow2 -F qcow2 -b "deep-$((i - 1)).qcow2" "$dir/deep-$i.qcow2"
done
qemu-img create -q -f qcow2 "$dir/loop-b.qcow2" 1M
qemu-img create -q -f qcow2 -F qcow2 -b loop-b.qcow2 "$dir/loop-a.qcow2"
# Written as if its parent were already checked: the chain then comes back to loop-a.
qemu-img rebase -q -u -f qcow2 -F qcow2 -b loop-a.qcow2 "$dir/loop-b.qcow2"

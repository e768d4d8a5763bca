#!/usr/bin/env bash
# The tests of mount.sh and kalvimo.sh as a person runs them: each in a process of its own,
# in a lasting Wine session of the tests' own (KALVIMO_SESSION_PREFIX), on images made with
# sfdisk and sgdisk whose partitions hold bytes of their own, and an nbdkit export of one.
# Needs the Windows build; run by the test command.
#
#   bash tests/scripts/SessionScriptsTest.sh
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/wine-session.sh"
source "$root/scripts/nbd-servers.sh"

export KALVIMO_SESSION_PREFIX=$root/build/windows/script-test-prefix
work=$root/build/script-tests
state=$work/nbd-state
mountScript=$root/scripts/mount.sh
kalvimo=$root/scripts/kalvimo.sh
rm -rf "$work"
mkdir -p "$state"
cleanUp() {
    nbd_servers_stop_all "$state"
    end_lasting_wine_session "$KALVIMO_SESSION_PREFIX"
}
trap cleanUp EXIT
# Each mount.sh in a process group of its own, where a SIGINT reaches its trap the way a
# terminal's Ctrl-C does (a shell without job control starts background jobs ignoring SIGINT).
set -m

failures=0
fail() {
    echo "FAIL $testName: $*"
    failures=$((failures + 1))
}
check() {
    local what=$1
    shift
    "$@" || fail "$what"
}
has() { grep -qF -- "$2" "$1"; }
hasNot() { ! grep -qF -- "$2" "$1"; }

# Waits until FILE holds TEXT; false after SECONDS.
waitFor() {
    local file=$1 text=$2 seconds=$3
    for _ in $(seq $((seconds * 10))); do
        grep -qF -- "$text" "$file" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

# mount.sh ARGS in the background from DIR, its output in OUT; its process id in mountPid.
startMount() {
    local dir=$1 out=$2
    shift 2
    (cd "$dir" && exec bash "$mountScript" "$@") >"$out" 2>&1 &
    mountPid=$!
}

# Ctrl-C to a mount.sh that still runs; its exit code in status once it has ended.
stopMount() {
    kill -INT "$mountPid" 2>/dev/null
    status=0
    wait "$mountPid" || status=$?
}

# Random bytes over SECTORS sectors of 512 bytes from sector START.
fillSectors() {
    head -c $(($3 * 512)) /dev/urandom | dd of="$1" bs=1M seek=$(($2 * 512)) oflag=seek_bytes conv=notrunc status=none
}

# An MBR with partitions 1 and 2 and a logical partition 5, and a GPT with entries 1 and 3
# (2 left empty), each partition 4 MiB of bytes of its own.
makeImages() {
    truncate -s 24M "$work/mbr.img"
    printf 'label: dos\nstart=2048, size=8192, type=c\nstart=10240, size=8192, type=83\nstart=18432, type=5\nstart=20480, size=8192, type=83\n' |
        sfdisk -q "$work/mbr.img" >/dev/null
    fillSectors "$work/mbr.img" 2048 8192
    fillSectors "$work/mbr.img" 10240 8192
    fillSectors "$work/mbr.img" 20480 8192
    truncate -s 24M "$work/gpt.img"
    sgdisk -n 1:2048:+4M -t 1:0700 -n 3:0:+4M -t 3:8300 "$work/gpt.img" >/dev/null
    fillSectors "$work/gpt.img" 2048 8192
    fillSectors "$work/gpt.img" 10240 8192
}

test_each_disk_of_a_partitioned_image_is_compared_with_its_own_bytes() {
    # ARGUMENTS | the partitions mounted
    local cases=(
        "mbr.img|1 2 5"
        "gpt.img|1 3"
        "--partition 2 mbr.img|2"
        "gpt.img --partition=3|3"
    )
    local entry arguments numbers number out
    for entry in "${cases[@]}"; do
        arguments=${entry%%|*}
        numbers=${entry#*|}
        out=$work/partitions-$(echo "$arguments" | tr -c 'a-z0-9' '-').log
        # shellcheck disable=SC2086
        startMount "$work" "$out" $arguments
        if ! waitFor "$out" "mount.sh: mounted" 60; then
            fail "mount.sh $arguments did not mount: $(cat "$out")"
            stopMount
            continue
        fi
        for number in $numbers; do
            check "mount.sh $arguments compares partition $number" has "$out" "with partition $number of "
        done
        check "mount.sh $arguments finds each disk's bytes" \
            [ "$(grep -c 'kalvimo-pattern: read .* the same as' "$out")" -eq "$(wc -w <<<"$numbers")" ]
        check "mount.sh $arguments reports no failure" hasNot "$out" "mount.sh: failed"
        stopMount
        check "mount.sh $arguments exits 0 after Ctrl-C, not $status: $(tail -3 "$out")" [ "$status" -eq 0 ]
        check "mount.sh $arguments shows the unmount" has "$out" "kalvimo-mount: unmounted"
    done
}

# mount.sh ARGS from the tests' folder until it has mounted, then Ctrl-C; its output in OUT.
mountAndStop() {
    local out=$1
    shift
    startMount "$work" "$out" "$@"
    waitFor "$out" "mount.sh: mounted" 60 || fail "mount.sh $* did not mount: $(cat "$out")"
    stopMount
    check "mount.sh $* exits 0 after Ctrl-C, not $status: $(tail -3 "$out")" [ "$status" -eq 0 ]
}

test_disks_whose_bytes_are_not_the_files_are_mounted_and_not_compared() {
    qemu-img convert -f raw -O qcow2 "$work/mbr.img" "$work/mbr.qcow2"
    local out=$work/uncompared.log
    mountAndStop "$out" mbr.qcow2 --partition 1
    check "mount.sh says why a qcow2 image is not compared: $(cat "$out")" has "$out" "is a qcow2 image"
    check "mount.sh compares nothing of a qcow2 image" hasNot "$out" "comparing"

    # A new overlay shows the image as it is; one made before may hold writes.
    mountAndStop "$out" mbr.img --partition 2 --overlay mbr-2.kvo
    check "mount.sh compares a disk through a new overlay: $(cat "$out")" has "$out" "with partition 2 of mbr.img"
    check "mount.sh finds the image's bytes through a new overlay" has "$out" "the same as"
    mountAndStop "$out" mbr.img --partition 2 --overlay mbr-2.kvo
    check "mount.sh says why a disk through an overlay made before is not compared: $(cat "$out")" \
        has "$out" "overlay mbr-2.kvo over the image"
    check "mount.sh compares nothing through an overlay made before" hasNot "$out" "comparing"
}

test_a_uri_reaches_the_tool_as_it_is_and_a_second_process_uses_its_disk() {
    local port=10809 out=$work/uri.log
    while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
    nbd_server_start "$state" mbr "$port" nbdkit file "$work/mbr.img" >/dev/null || {
        fail "nbdkit does not start"
        return
    }
    startMount "$work" "$out" --partition 2 "nbd://127.0.0.1:$port/"
    if ! waitFor "$out" "mount.sh: mounted" 60; then
        fail "mount.sh did not mount the export: $(cat "$out")"
        stopMount
        return
    fi
    check "the tool mounts partition 2 of the export" has "$out" "127.0.0.1:$port partition 2 at "
    check "mount.sh says that it does not compare an export" has "$out" "not compared"
    check "no folder is made of the URI" [ ! -e "$work/nbd:" ]
    local device
    device=$(sed -n 's/^kalvimo-mount: device path //p' "$out" | tr -d '\r')

    # A second process, in another folder, with a Linux path relative to it.
    mkdir -p "$work/elsewhere"
    dd if="$work/mbr.img" of="$work/elsewhere/partition-2.bin" bs=512 skip=10240 count=8192 status=none
    local list=$work/uri-list.log
    status=0
    (cd "$work/elsewhere" && bash "$kalvimo" --list) >"$list" 2>&1 || status=$?
    check "--list from a second process exits 0, not $status: $(cat "$list")" [ "$status" -eq 0 ]
    check "--list from a second process shows the disk" has "$list" "$device"
    check "--list from a second process shows no Wine messages" hasNot "$list" "wine"
    status=0
    (cd "$work/elsewhere" && bash "$kalvimo" pattern --compare "$device" partition-2.bin $((4 << 20))) >"$list" 2>&1 ||
        status=$?
    check "kalvimo-pattern from a second process reads partition 2 through the disk: $(cat "$list")" [ "$status" -eq 0 ]

    stopMount
    check "mount.sh exits 0 after Ctrl-C, not $status: $(tail -3 "$out")" [ "$status" -eq 0 ]
    nbd_server_stop "$state" mbr
}

test_the_disk_of_a_host_that_died_stays_in_the_session_and_another_process_removes_it() {
    local out=$work/died.log
    (cd "$work" && exec bash "$kalvimo" gpt.img --partition 3) >"$out" 2>&1 </dev/null &
    local host=$!
    if ! waitFor "$out" "device path" 60; then
        fail "kalvimo.sh did not mount: $(cat "$out")"
        kill -INT "$host"
        wait "$host"
        return
    fi
    local device
    device=$(sed -n 's/^kalvimo-mount: device path //p' "$out" | tr -d '\r')
    # The host ends the way a crash ends it, leaving no program of the session: a session that
    # did not last would end within seconds, and the driver with its disks.
    kill -KILL "$host"
    wait "$host" 2>/dev/null
    sleep 5
    local list=$work/died-list.log number
    bash "$kalvimo" --list >"$list" 2>&1
    check "--list from another process shows the disk left behind: $(cat "$list")" has "$list" "$device"
    number=$(device=$device awk '$2 == ENVIRON["device"] { print $1 }' "$list")
    status=0
    bash "$kalvimo" --remove "$number" >"$list" 2>&1 || status=$?
    check "--remove $number from another process exits 0, not $status: $(cat "$list")" [ "$status" -eq 0 ]
    bash "$kalvimo" --list >"$list" 2>&1
    check "the removed disk is gone from --list: $(cat "$list")" hasNot "$list" "$device"
}

test_a_source_that_does_not_mount_ends_the_script_with_the_tools_code_and_reason() {
    # ARGUMENTS | exit code | the tool's words
    local cases=(
        "missing.img|2|missing.img"
        "--partiton 1 mbr.img|1|--partiton"
    )
    local entry arguments code words out
    for entry in "${cases[@]}"; do
        IFS='|' read -r arguments code words <<<"$entry"
        out=$work/refused.log
        status=0
        # shellcheck disable=SC2086
        (cd "$work" && bash "$mountScript" $arguments) >"$out" 2>&1 || status=$?
        check "mount.sh $arguments exits $code, not $status" [ "$status" -eq "$code" ]
        check "mount.sh $arguments shows the tool's reason: $(cat "$out")" has "$out" "kalvimo-mount: "
        check "mount.sh $arguments names what is wrong: $(cat "$out")" has "$out" "$words"
        check "mount.sh $arguments says that nothing was mounted: $(cat "$out")" has "$out" "ended without mounting (exit code $code"
    done
}

test_the_session_outlives_the_script_and_a_healthy_prefix_is_reused() {
    local prefix=$KALVIMO_SESSION_PREFIX out=$work/session.log
    touch "$prefix/drive_c/kept"
    startMount "$work" "$out" gpt.img --partition 1
    waitFor "$out" "mount.sh: mounted" 60 || fail "mount.sh did not mount: $(cat "$out")"
    stopMount
    check "mount.sh reuses the healthy prefix" [ -e "$prefix/drive_c/kept" ]
    check "mount.sh makes no prefix" hasNot "$out" "making the Wine prefix"

    # Ended, the session starts again on the same prefix.
    bash "$kalvimo" end-session 2>/dev/null
    bash "$kalvimo" --partitions "$work/gpt.img" >"$out" 2>&1
    check "kalvimo.sh starts the session again: $(cat "$out")" has "$out" "GPT"
    check "kalvimo.sh keeps the prefix when it starts the session again" [ -e "$prefix/drive_c/kept" ]

    # A prefix whose set-up was cut short is made anew.
    bash "$kalvimo" end-session 2>/dev/null
    rm "$prefix/.kalvimo-ready"
    bash "$kalvimo" --partitions "$work/gpt.img" >"$out" 2>&1
    check "kalvimo.sh works on a prefix made anew: $(cat "$out")" has "$out" "GPT"
    check "kalvimo.sh says that it makes the prefix anew" has "$out" "making the Wine prefix"
    check "the prefix is made anew" [ ! -e "$prefix/drive_c/kept" ]
}

makeImages
ensure_lasting_wine_session "$KALVIMO_SESSION_PREFIX" "$KALVIMO_SESSION_PREFIX.log" || exit 1
for testName in $(declare -F | awk '$3 ~ /^test_/ { print $3 }'); do
    started=$SECONDS
    before=$failures
    "$testName"
    [ "$failures" -eq "$before" ] && echo "ok $testName ($((SECONDS - started)) s)"
done
[ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }

#!/usr/bin/env bash
# The main command: builds what it runs (the library, kalvimo-mount, kalvimo-pattern and the test
# driver), joins the lasting Wine session that scripts/kalvimo.sh uses as well (so that another
# terminal sees the same driver and disks), mounts with kalvimo-mount in the background, lets
# kalvimo-pattern (a separate program) use each disk through its device path, and shows the
# tool's output throughout.
#
#   bash scripts/mount.sh [OPTION...]       the script's own image (build/windows/mount/kalvimo.img,
#                                           64 MiB, made on first use): a pattern is written and read
#                                           back through the disk, the tool is ended with Ctrl-C, and
#                                           the pattern is checked in the image file
#   bash scripts/mount.sh SOURCE [OPTION...]
#                                           the arguments go to kalvimo-mount as they are; the first
#                                           16 MiB read through each disk are compared with that
#                                           disk's own bytes in the image file (the whole file, or
#                                           the partition's range of it), writing nothing, and the
#                                           disks stay mounted until Ctrl-C. A source whose bytes
#                                           are not the disks' as the script reads them (an NBD
#                                           export, an image of a format, an overlay made before
#                                           this run) is not compared, and the script says so.
#   bash scripts/mount.sh --list | --remove N | --partitions SOURCE | --help | --version ...
#                                           runs the tool once in the session, as kalvimo.sh does
#
# The exit code is the tool's, or 1 when a disk's bytes differ from its own in the image.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/ensure-packages.sh"
source "$root/scripts/build.sh"
source "$root/scripts/wine-session.sh"

build=$root/build/windows
work=$build/mount
checkBytes=$((16 << 20))

say() { echo "mount.sh: $*"; }

# The options of kalvimo-mount that take a value as the next argument (or after "="): their
# values are never the source, whatever they look like.
valueOptions=" --partition --format --overlay --letter --sector-size --create --driver --remove --commit
 --nbd-timeout --nbd-give-up --flush-interval "
source=
overlay=
sectorSize=
format=auto
action=0
optionOfValue=
remember() {
    case $1 in
    --overlay) overlay=$2 ;;
    --sector-size) sectorSize=$2 ;;
    --format) format=$2 ;;
    esac
}
for argument in "$@"; do
    if [ -n "$optionOfValue" ]; then
        remember "$optionOfValue" "$argument"
        optionOfValue=
        continue
    fi
    case $argument in
    --list | --remove | --remove=* | --partitions | --help | -h | '/?' | --version | --commit | --commit=*) action=1 ;;
    --quiet)
        # The script finds each disk by the device path line that --quiet leaves out.
        echo "mount.sh: --quiet hides the device paths that this script uses the disks by; run it through" \
            "bash scripts/kalvimo.sh instead" >&2
        exit 1
        ;;
    esac
    case $argument in
    --*=*) remember "${argument%%=*}" "${argument#*=}" ;;
    --tls-*) optionOfValue=$argument ;;
    -*) [[ $valueOptions == *" $argument "* ]] && optionOfValue=$argument ;;
    *) [ -n "$source" ] || source=$argument ;;
    esac
done

ensure_packages
mkdir -p "$work"
say "building the library, kalvimo-mount, kalvimo-pattern and the test driver"
if ! build_mount_tools >"$work/build.log" 2>&1; then
    tail -n 40 "$work/build.log" >&2
    say "the build failed (all of its output is in $work/build.log)" >&2
    exit 1
fi
prefix=$(kalvimo_session_prefix)
ensure_lasting_wine_session "$prefix" "$prefix.log"

if [ $action -eq 1 ]; then
    wine "$build/kalvimo-mount.exe" "$@" && exit 0 || exit $?
fi

ownImage=0
arguments=("$@")
if [ -z "$source" ]; then
    ownImage=1
    source=$work/kalvimo.img
    arguments=("$source" "$@")
    [ -e "$source" ] || arguments+=(--create 64M)
fi

# The Linux path of a path given to the tool: Windows forms through winepath, Linux paths (which
# Wine takes as they are, on drive Z:) unchanged.
linuxPathOf() {
    if [[ $1 =~ ^[A-Za-z]:[\\/] || $1 == \\\\* ]]; then winepath -u "$1" 2>/dev/null; else echo "$1"; fi
}

# The format an image's content shows, the way the tool detects it; raw for plain bytes.
formatOf() {
    local start
    start=$(od -An -tx1 -N21 "$1" | tr -d ' \n')
    case $start in
    636f6e6563746978*) echo VHD ;;
    7668647866696c65*) echo VHDX ;;
    4b444d56* | 23204469736b2044657363726970746f7246696c65*) echo VMDK ;;
    514649fb*) echo qcow2 ;;
    *)
        if [ "$(od -An -tx1 -j64 -N4 "$1" | tr -d ' \n')" = 7f10dabe ]; then
            echo VDI
        elif [ "$(tail -c 512 "$1" | od -An -tx1 -N8 | tr -d ' \n')" = 636f6e6563746978 ]; then
            echo VHD
        else
            echo raw
        fi
        ;;
    esac
}

# An overlay that exists before the tool runs may hold writes that the image lacks; one that the
# tool makes shows the image unchanged.
overlayBefore=
[ -n "$overlay" ] && [ -s "$(linuxPathOf "$overlay")" ] && overlayBefore=$overlay

# Why the disks' bytes are not those of the source file as this script reads it; nothing when
# they are.
uncheckedBecause() {
    if [[ $source =~ ^[A-Za-z][A-Za-z0-9+.-]*:// ]]; then
        echo "$source is an export of a server, which this script does not read itself"
    elif [ -n "$overlayBefore" ]; then
        echo "the disk shows the overlay $overlayBefore over the image, with the writes it may hold"
    elif [ ! -f "$sourceFile" ]; then
        echo "$source is not a file that this script can read"
    else
        local detected=raw
        [ "$format" = raw ] || detected=$(formatOf "$sourceFile")
        [ "$detected" = raw ] || echo "$source is a $detected image, whose disk is the one its tables make, not the file's bytes"
    fi
}
sourceFile=$(linuxPathOf "$source")

# The bytes of partition NUMBER as "START LENGTH" (in bytes), read by fdisk with the sector size
# the tool reads the table with: a GPT's header tells it, an MBR takes --sector-size or 512.
# Nothing when fdisk lists no such partition.
partitionRange() {
    local number=$1 sector=${sectorSize:-512}
    [ "$(od -An -c -j512 -N8 "$sourceFile" | tr -d ' \n')" = EFIPART ] && sector=512
    [ "$(od -An -c -j4096 -N8 "$sourceFile" | tr -d ' \n')" = EFIPART ] && sector=4096
    # Under a name of the script's own, so that the partitions fdisk lists are "source1",
    # "source5" whatever the image's name (a name ending in a digit gets a "p").
    ln -sfn "$(realpath "$sourceFile")" "$work/source"
    (cd "$work" && fdisk -b "$sector" -l -o Device,Start,Sectors source 2>/dev/null) |
        awk -v device="source$number" -v sector="$sector" '$1 == device { print $2 * sector, $3 * sector }'
    rm -f "$work/source"
}

output=$work/kalvimo-mount.log
: >"$output"
# In a session of its own, so that a Ctrl-C in the terminal reaches the tool once, through the
# trap below, and not a second time directly: the tool takes a second one as the order to
# unmount by force.
setsid wine "$build/kalvimo-mount.exe" "${arguments[@]}" >"$output" 2>&1 </dev/null &
tool=$!
tail -n +1 -s 0.1 -f "$output" --pid=$tool &
shower=$!
interrupted=0
# Wine turns SIGINT into the console control event CTRL_C_EVENT for the Windows process.
interrupt_tool() {
    interrupted=1
    kill -INT "$tool" 2>/dev/null || true
}
trap interrupt_tool INT TERM HUP
# A script that fails part way never leaves the tool serving unseen.
trap 'kill -0 "$tool" 2>/dev/null && kill -INT "$tool" 2>/dev/null; true' EXIT

# The tool's exit code into status, once its last line is shown.
waitForTool() {
    status=0
    wait "$tool" || status=$?
    # A Ctrl-C that reached the wait above ends it early: wait for the tool itself.
    while kill -0 "$tool" 2>/dev/null; do
        status=0
        wait "$tool" || status=$?
    done
    wait "$shower" 2>/dev/null || true
}

# Every disk is mounted once the tool asks for the Ctrl-C that unmounts them.
while kill -0 "$tool" 2>/dev/null && ! grep -q '^kalvimo-mount: press Ctrl-C' "$output"; do sleep 0.1; done
mapfile -t mounted < <(sed -n 's/^kalvimo-mount: mounted //p' "$output" | tr -d '\r')
mapfile -t devices < <(sed -n 's/^kalvimo-mount: device path //p' "$output" | tr -d '\r')
if [ ${#devices[@]} -eq 0 ] || ! kill -0 "$tool" 2>/dev/null; then
    waitForTool
    say "kalvimo-mount ended without mounting (exit code $status; its reason is above)" >&2
    [ "$status" -ne 0 ] || status=1
    exit "$status"
fi

result=0
failures=()
if [ $ownImage -eq 1 ]; then
    [ "$(stat -c %s "$source")" -lt "$checkBytes" ] && checkBytes=$(stat -c %s "$source")
    if ! wine "$build/kalvimo-pattern.exe" "${devices[0]}" "$checkBytes"; then
        result=1
        failures+=("the pattern written through ${devices[0]} did not read back")
    fi
    interrupt_tool
elif skipReason=$(uncheckedBecause) && [ -n "$skipReason" ]; then
    say "$skipReason: the disks' bytes are not compared"
else
    for i in "${!devices[@]}"; do
        [ $interrupted -eq 0 ] || break
        device=${devices[$i]}
        disk=${mounted[$i]:-}
        if [[ $disk =~ \ partition\ ([0-9]+)(\ read-only)?\ at\  ]]; then
            number=${BASH_REMATCH[1]}
            range=$(partitionRange "$number")
            if [ -z "$range" ]; then
                say "fdisk finds no partition $number in $source: the bytes of $device are not compared"
                continue
            fi
            read -r start length <<<"$range"
            what="partition $number of $source (bytes from $start)"
            check=$work/partition-$number.bin
        else
            start=0
            check=$work/image.bin
            # The disk ends at its last whole sector.
            length=$(($(stat -c %s "$sourceFile") / 4096 * 4096))
            what=$source
        fi
        bytes=$checkBytes
        [ "$length" -lt "$bytes" ] && bytes=$length
        dd if="$sourceFile" of="$check" bs=1M iflag=skip_bytes,count_bytes skip="$start" count="$bytes" status=none
        say "comparing the first $bytes bytes of $device with $what"
        if ! wine "$build/kalvimo-pattern.exe" --compare "$device" "$(winepath -w "$check")" "$bytes"; then
            if [ $interrupted -eq 0 ]; then
                result=1
                failures+=("$device does not show the bytes of $what")
            fi
        fi
        rm -f "$check"
    done
fi
if [ $ownImage -eq 0 ] && [ $interrupted -eq 0 ]; then
    say "mounted; press Ctrl-C to unmount (another terminal reaches the disks with bash scripts/kalvimo.sh --list)"
fi

waitForTool
say "kalvimo-mount exited with code $status"
[ "$status" -eq 0 ] || result=$status
if [ $ownImage -eq 1 ] && [ $result -eq 0 ]; then
    if ! wine "$build/kalvimo-pattern.exe" --verify "$(winepath -w "$source")" "$checkBytes"; then
        result=1
        failures+=("the image file does not hold the pattern written through the disk")
    fi
fi
for failure in "${failures[@]}"; do say "failed: $failure" >&2; done
exit $result

#!/usr/bin/env bash
# The main command: builds the Windows configuration, starts a Wine session, mounts an image
# with kalvimo-mount in the background, lets kalvimo-pattern (a separate program) use the disk
# through its device path, and ends the tool with Ctrl-C, showing the tool's output throughout.
#
#   bash scripts/mount.sh                 the script's own image (build/windows/mount/kalvimo.img,
#                                         64 MiB, made on first use): a pattern is written and read
#                                         back through the disk, then checked in the image file
#   bash scripts/mount.sh IMAGE [OPTION]  the arguments go to kalvimo-mount unchanged; the first
#                                         16 MiB read through the disk are compared with IMAGE
#                                         (nothing is written), and the disk stays mounted until
#                                         you press Ctrl-C
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/ensure-packages.sh"
source "$root/scripts/build.sh"
source "$root/scripts/wine-session.sh"

ensure_packages
build_windows

build=$root/build/windows
checkBytes=$((16 << 20))
# The image among the tool's arguments: the first one that is neither an option nor an option's value.
arguments=()
image=
expectValue=0
for argument in "$@"; do
    if [ $expectValue -eq 1 ]; then
        arguments+=("$argument"); expectValue=0; continue
    fi
    case "$argument" in
        --letter|--sector-size|--create|--driver|--remove) arguments+=("$argument"); expectValue=1 ;;
        --quiet)
            # The script finds the disk by the device path line that --quiet leaves out.
            echo "mount.sh: --quiet hides the device path that this script uses the disk by; run kalvimo-mount --quiet itself" >&2
            exit 1 ;;
        -*) arguments+=("$argument") ;;
        *)
            if [ -z "$image" ]; then
                mkdir -p "$(dirname "$argument")"
                image=$(cd "$(dirname "$argument")" && pwd)/$(basename "$argument")
                arguments+=(IMAGE)
            else
                arguments+=("$argument")
            fi ;;
    esac
done
ownImage=0
if [ -z "$image" ]; then
    ownImage=1
    image=$build/mount/kalvimo.img
    mkdir -p "$(dirname "$image")"
    arguments=(IMAGE "${arguments[@]}")
    [ -e "$image" ] || arguments+=(--create 64M)
fi

start_wine_session "$build/mount-prefix" "$build/mount-wine.log"
windowsImage=$(winepath -w "$image")
for i in "${!arguments[@]}"; do
    [ "${arguments[$i]}" = IMAGE ] && arguments[$i]=$windowsImage
done

output=$build/mount/kalvimo-mount.log
mkdir -p "$(dirname "$output")"
: >"$output"
wine "$build/kalvimo-mount.exe" "${arguments[@]}" >"$output" 2>&1 &
tool=$!
tail -n +1 -f "$output" --pid=$tool &
# Wine turns SIGINT into the console control event CTRL_C_EVENT for the Windows process.
interrupt_tool() { kill -INT "$tool" 2>/dev/null || true; }
trap 'interrupt_tool' INT

device=
while kill -0 "$tool" 2>/dev/null; do
    device=$(sed -n 's/^kalvimo-mount: device path //p' "$output" | tr -d '\r')
    [ -n "$device" ] && break
    sleep 0.2
done
if [ -z "$device" ]; then
    wait "$tool" && status=0 || status=$?
    echo "mount.sh: kalvimo-mount ended without mounting (exit code $status)" >&2
    exit "$status"
fi

imageBytes=$(stat -c %s "$image")
[ "$imageBytes" -lt "$checkBytes" ] && checkBytes=$imageBytes
result=0
if [ $ownImage -eq 1 ]; then
    wine "$build/kalvimo-pattern.exe" "$device" "$checkBytes" || result=1
    interrupt_tool
else
    wine "$build/kalvimo-pattern.exe" --compare "$device" "$windowsImage" "$checkBytes" || result=1
    echo "mount.sh: mounted; press Ctrl-C to unmount"
fi
wait "$tool" && status=0 || status=$?
# A Ctrl-C that reached the wait above ends it early: wait for the tool itself.
while kill -0 "$tool" 2>/dev/null; do wait "$tool" && status=0 || status=$?; done
sleep 0.3
echo "mount.sh: kalvimo-mount exited with code $status"
[ "$status" -eq 0 ] || result=$status
if [ $ownImage -eq 1 ] && [ $result -eq 0 ]; then
    wine "$build/kalvimo-pattern.exe" --verify "$windowsImage" "$checkBytes" || result=1
fi
exit $result

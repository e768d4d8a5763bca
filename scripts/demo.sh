#!/usr/bin/env bash
# The demo mount: builds the Windows configuration, starts a Wine session, and runs the host
# program, which installs and starts the test driver, mounts an image file (64 MiB, created on
# first use, or the file named as the first argument) as a disk, lets a separate program write
# and read a pattern through the disk device, and unmounts. Ctrl-C unmounts too.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/ensure-packages.sh"
source "$root/scripts/build.sh"
source "$root/scripts/wine-session.sh"

ensure_packages
build_windows

image=$root/build/windows/demo/kalvimo-demo.img
options=()
for argument in "$@"; do
    case "$argument" in
        --*) options+=("$argument") ;;
        *) image=$argument ;;
    esac
done
mkdir -p "$(dirname "$image")"
image=$(cd "$(dirname "$image")" && pwd)/$(basename "$image")

start_wine_session "$root/build/windows/demo-prefix" "$root/build/windows/demo-wine.log"
wine "$root/build/windows/kalvimo-demo.exe" "$(winepath -w "$image")" "${options[@]}"

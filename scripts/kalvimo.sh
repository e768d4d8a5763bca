#!/usr/bin/env bash
# Runs kalvimo-mount, or kalvimo-pattern, in the lasting Wine session that mount.sh uses, so that
# a second terminal sees the same driver and the same disks:
#
#   bash scripts/kalvimo.sh ARGUMENT...           kalvimo-mount ARGUMENT... (--list, --remove N,
#                                                 --partitions SOURCE, a source to mount, --help)
#   bash scripts/kalvimo.sh pattern ARGUMENT...   kalvimo-pattern ARGUMENT... (a program that uses
#                                                 a disk through its device path)
#   bash scripts/kalvimo.sh end-session           ends the session: its disks go, the driver stops
#
# The arguments go to the program as they are. Linux paths work as they are: Wine takes a path
# that begins with / as one on drive Z:, which is the Linux root, and a relative path from the
# folder the command runs in; Windows paths (Z:\..., C:\...) work too. The session's prefix is
# reused while it is healthy and made anew when it is not. The programs are built when they
# are missing (mount.sh builds them again whenever the sources change). The exit code is the
# program's.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/wine-session.sh"

build=$root/build/windows
prefix=$(kalvimo_session_prefix)
program=kalvimo-mount
case ${1:-} in
pattern)
    program=kalvimo-pattern
    shift
    ;;
end-session)
    end_lasting_wine_session "$prefix"
    echo "kalvimo.sh: the Wine session on $prefix has ended" >&2
    exit 0
    ;;
esac

if [ ! -f "$build/kalvimo-mount.exe" ] || [ ! -f "$build/kalvimo-pattern.exe" ] || [ ! -f "$build/kvtestdrv.sys" ]; then
    source "$root/scripts/ensure-packages.sh"
    source "$root/scripts/build.sh"
    # On stderr: what the program prints stays alone on stdout.
    ensure_packages >&2
    build_mount_tools >&2
fi
ensure_lasting_wine_session "$prefix" "$prefix.log"
exec wine "$build/$program.exe" "$@"

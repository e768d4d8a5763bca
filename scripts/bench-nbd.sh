#!/usr/bin/env bash
# The NBD comparison of kalvimo-bench: starts an nbdkit memory export on 127.0.0.1 that takes
# plain and TLS clients (with certificates made for the run) and a Wine session, runs
# "kalvimo-bench --nbd" against it, as nbd:// and as nbds://, and stops both on every way out.
#
#   bash scripts/bench-nbd.sh [MIB]          MIB per measurement (default 16)
#   bash scripts/bench-nbd.sh --disks N      N disks on the export beside N memory disks
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/ensure-packages.sh"
source "$root/scripts/build.sh"
source "$root/scripts/wine-session.sh"
source "$root/scripts/nbd-servers.sh"
ensure_packages
build_windows
start_wine_session "$root/build/windows/wine-bench-prefix" "$root/build/windows/wine-bench-session.log"
export KALVIMO_NBD_STATE="$root/build/windows/nbd-bench-state"
rm -rf "$KALVIMO_NBD_STATE"
mkdir -p "$KALVIMO_NBD_STATE"
trap 'nbd_servers_stop_all "$KALVIMO_NBD_STATE"; end_wine_session' EXIT
# A port nothing answers on.
port=10810
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
certificates=$KALVIMO_NBD_STATE/tls-certificates
nbd_servers_certificates "$certificates"
nbd_server_start "$KALVIMO_NBD_STATE" bench "$port" nbdkit --tls=on --tls-certificates="$certificates/server" memory 64M
if [ "${1:-}" = --disks ]; then
    wine "$root/build/windows/kalvimo-bench.exe" --disks "${2:-50}" --nbd "nbd://127.0.0.1:$port/"
else
    # localhost for TLS: the certificate names it, and Wine matches no IP address in one.
    wine "$root/build/windows/kalvimo-bench.exe" --nbd "nbd://127.0.0.1:$port/" --mib "${1:-16}" \
        --nbds "nbds://localhost:$port/" --tls-ca "$(winepath -w "$certificates/ca-cert.pem")"
fi

#!/usr/bin/env bash
# Builds every configuration and runs every test: the portable core natively under
# AddressSanitizer and UndefinedBehaviorSanitizer and again under ThreadSanitizer, a bounded run
# of the fuzz targets, then the Windows build under Wine with the test driver, among them hosts
# built from the installed package alone.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/ensure-packages.sh"
source "$root/scripts/build.sh"
source "$root/scripts/wine-session.sh"
source "$root/scripts/fuzz.sh"
source "$root/scripts/nbd-servers.sh"

ensure_packages
build_native
build_tsan
build_fuzz
build_windows
build_package_consumer

echo "== native tests"
ctest --test-dir "$root/build/native" -j "$(nproc)" --output-on-failure

echo "== native tests under ThreadSanitizer"
# Without the one test that moves 1 GiB through a single thread: nothing there for the race
# detector to see, and 40 s under it.
ctest --test-dir "$root/build/tsan" -j "$(nproc)" --output-on-failure -E 'AReadOfExactlyOneGibibyteIsServed'

echo "== fuzz targets, bounded"
run_fuzz_bounded

echo "== Windows tests under Wine"
start_wine_session "$root/build/windows/wine-prefix" "$root/build/windows/wine-session.log"
# The NBD servers that the tests start stop with the session, whichever way the run ends.
nbd_servers_begin
trap 'nbd_servers_stop_all "$KALVIMO_NBD_STATE"; end_wine_session' EXIT
echo "-- hosts built from the installed package alone"
cp "$root/build/windows/kvtestdrv.sys" "$root/build/windows/consumer/kvconsumer.sys"
wine "$root/build/windows/consumer/kalvimo-consumer.exe" "$(winepath -w "$root/build/windows/consumer/kvconsumer.sys")"
wine "$root/build/windows/consumer/kalvimo-inventory-consumer.exe"
ctest --test-dir "$root/build/windows" -j "$(nproc)" --output-on-failure


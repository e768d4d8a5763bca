#!/usr/bin/env bash
# Builds both configurations and runs every test: the portable core natively under
# AddressSanitizer and UndefinedBehaviorSanitizer, then the Windows build under Wine with the
# test driver, among them a host built from the installed package alone.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/ensure-packages.sh"
source "$root/scripts/build.sh"
source "$root/scripts/wine-session.sh"

ensure_packages
build_native
build_windows
build_package_consumer

echo "== native tests"
ctest --test-dir "$root/build/native" -j "$(nproc)" --output-on-failure

echo "== Windows tests under Wine"
start_wine_session "$root/build/windows/wine-prefix" "$root/build/windows/wine-session.log"
echo "-- a host built from the installed package alone"
cp "$root/build/windows/kvtestdrv.sys" "$root/build/windows/consumer/kvconsumer.sys"
wine "$root/build/windows/consumer/kalvimo-consumer.exe" "$(winepath -w "$root/build/windows/consumer/kvconsumer.sys")"
ctest --test-dir "$root/build/windows" -j "$(nproc)" --output-on-failure


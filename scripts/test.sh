#!/usr/bin/env bash
# Builds every configuration and runs every test: the portable core natively under
# AddressSanitizer and UndefinedBehaviorSanitizer, built with clang, and under ThreadSanitizer,
# a bounded run of the fuzz targets, then the Windows build under Wine with the test driver,
# among them hosts built from the installed package alone, and disks on NBD servers (nbdkit,
# qemu-nbd) that the tests start on 127.0.0.1 and this script stops on its way out; last, mount.sh
# and kalvimo.sh as a person runs them, in a lasting session of their own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/ensure-packages.sh"
source "$root/scripts/build.sh"
source "$root/scripts/wine-session.sh"
source "$root/scripts/fuzz.sh"
source "$root/scripts/nbd-servers.sh"

ensure_packages
build_native
build_native_clang
build_tsan
build_fuzz
build_windows
build_package_consumer

# The images of every format, made by qemu-img, for the tests that read them in both builds.
export KALVIMO_FORMAT_IMAGES="$root/build/format-images"
bash "$root/scripts/format-images.sh" "$KALVIMO_FORMAT_IMAGES"

echo "== native tests"
ctest --test-dir "$root/build/native" -j "$(nproc)" --output-on-failure

echo "== native tests built with clang"
ctest --test-dir "$root/build/native-clang" -j "$(nproc)" --output-on-failure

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
# Each links the import library of its ABI; the mingw-w64 ones run in the Debug configuration.
for config in Debug Release RelWithDebInfo MinSizeRel; do
    [ "$(cat "$root/build/windows/consumer/$config/linked-import-library.txt")" = libkalvimo.dll.a ]
done
[ "$(cat "$root/build/windows/consumer-msvc/Debug/linked-import-library.txt")" = kalvimo.lib ]
consumer=$root/build/windows/consumer/Debug
cp "$root/build/windows/kvtestdrv.sys" "$consumer/kvconsumer.sys"
wine "$consumer/kalvimo-consumer.exe" "$(winepath -w "$consumer/kvconsumer.sys")"
wine "$consumer/kalvimo-inventory-consumer.exe"
wine "$root/build/windows/consumer-msvc/kalvimo-msvc-consumer.exe"
echo "A Visual C++ ABI host built through find_package(kalvimo) runs"
# The tool runs from the package's bin/ alone.
wine "$root/build/windows/package/bin/kalvimo-mount.exe" --version >/dev/null
# Now and then, with every core busy, Wine starts a test program that ends at once without
# running a line of it (no output, under 0.02 s): a failed test is run a second time, and only
# one that fails twice fails the run.
ctest --test-dir "$root/build/windows" -j "$(nproc)" --output-on-failure --repeat until-pass:2

echo "== mount.sh and kalvimo.sh, as a person runs them"
bash "$root/tests/scripts/SessionScriptsTest.sh"

#!/usr/bin/env bash
# The libFuzzer targets (tests/fuzz), built natively with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer in build/fuzz, each started from its seed corpus in
# tests/fuzz/corpus.
#
#   bash scripts/fuzz.sh            a bounded run of every target, as the test command makes it
#   bash scripts/fuzz.sh SECONDS    a longer run of SECONDS per target; the inputs it finds are
#                                   kept in build/fuzz/corpus and feed the next longer run
#
# A finding stops its target and is written to build/fuzz/artifacts; run the target on that
# file to see it again (build/fuzz/RequestServerFuzz build/fuzz/artifacts/crash-...).
# Sourced by the test command for run_fuzz_bounded.

fuzz_targets=(RequestServerFuzz PathFuzz NbdClientFuzz TlsTransportFuzz PartitionTableFuzz OverlayFuzz
              VhdImageFuzz VdiImageFuzz VhdxImageFuzz VmdkImageFuzz Qcow2ImageFuzz)
# Enough runs to pass every seed and a few thousand mutations of each: about ten seconds a target.
declare -A fuzz_bounded_runs=([RequestServerFuzz]=8000 [PathFuzz]=60000 [NbdClientFuzz]=200000 [TlsTransportFuzz]=30000 [PartitionTableFuzz]=40000
                              [OverlayFuzz]=2000
                              [VhdImageFuzz]=10000 [VdiImageFuzz]=20000
                              [VhdxImageFuzz]=1500 [VmdkImageFuzz]=20000 [Qcow2ImageFuzz]=20000)

# run_fuzz TARGET CORPUS ARGS...: the target over a working corpus that starts with the seeds.
run_fuzz() {
    local target=$1 corpus=$2
    shift 2
    mkdir -p "$corpus" "$root/build/fuzz/artifacts"
    "$root/build/fuzz/$target" "$corpus" "$root/tests/fuzz/corpus/$target" \
        -artifact_prefix="$root/build/fuzz/artifacts/" -print_final_stats=1 "$@"
}

# Every target side by side, each with a fixed seed and a fresh corpus, so a run is repeatable.
run_fuzz_bounded() {
    local target pids=() failed=0
    for target in "${fuzz_targets[@]}"; do
        rm -rf "$root/build/fuzz/bounded/$target"
        run_fuzz "$target" "$root/build/fuzz/bounded/$target" -seed=1 -runs="${fuzz_bounded_runs[$target]}" \
            >"$root/build/fuzz/$target.log" 2>&1 &
        pids+=($!)
    done
    for index in "${!fuzz_targets[@]}"; do
        if ! wait "${pids[$index]}"; then
            failed=1
            echo "== ${fuzz_targets[$index]} failed:"
            tail -n 40 "$root/build/fuzz/${fuzz_targets[$index]}.log"
        fi
        # A target that failed has no DONE line: under the caller's errexit the missing line must
        # not end the loop, or the other targets would be left running and never reported.
        grep -h -E '^#[0-9]+[[:space:]]+DONE' "$root/build/fuzz/${fuzz_targets[$index]}.log" |
            sed "s/^/${fuzz_targets[$index]}: /" || true
    done
    return $failed
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    set -euo pipefail
    root=$(cd "$(dirname "$0")/.." && pwd)
    source "$root/scripts/ensure-packages.sh"
    source "$root/scripts/build.sh"
    ensure_packages
    build_fuzz
    if [ $# -eq 0 ]; then
        run_fuzz_bounded
    else
        for target in "${fuzz_targets[@]}"; do
            echo "== $target for $1 s"
            run_fuzz "$target" "$root/build/fuzz/corpus/$target" -max_total_time="$1" 2>&1 |
                grep -E 'DONE|stat::|ERROR|SUMMARY|^[A-Za-z]+Fuzz:'
        done
    fi
fi

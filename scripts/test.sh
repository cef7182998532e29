#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the release build's whole suite,
# the unit tests and a short soak run under ASan+UBSan, and a short run of every fuzz target.
#   BRISEND_QUICK=1   release build and its tests only
#   FUZZ_SECONDS=N    seconds per fuzz target (default 20)
#   SOAK_SECONDS=N    seconds of mixed load on the asan build (default 60)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/install-deps.sh

export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
jobs=$(nproc)

step() { printf '\n=== %s (%s)\n' "$1" "$(date +%T)"; }

step "release build"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
step "release tests"
ctest --test-dir build/release -j "$jobs" --output-on-failure --timeout 300

if [ "${BRISEND_QUICK:-0}" = 1 ]; then exit 0; fi

step "asan build"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
step "asan unit tests"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan -L unit -j "$jobs" --output-on-failure --timeout 600
step "asan soak"
SKIP_BUILD=1 BUILD="$root/build/asan" SOAK_SECONDS="${SOAK_SECONDS:-60}" bench/soak.sh

step "fuzz build"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
step "fuzz runs"
secs=${FUZZ_SECONDS:-20}
list=build/fuzz/fuzz_targets.txt
if [ -s "$list" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  fail=0
  # Targets run side by side, one core each; each works on a copy of its seed corpus.
  while read -r name corpus; do
    [ -n "$name" ] || continue
    bin=$(find build/fuzz -type f -name "$name" -perm -u+x | head -n 1)
    mkdir -p "$work/$name"
    [ -d "$corpus" ] && cp -r "$corpus"/. "$work/$name"/ 2>/dev/null || true
    ( cd "$work" && "$root/$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=0 "$work/$name" >"$work/$name.log" 2>&1 \
      && echo "fuzz $name: ok" || { echo "fuzz $name: FAILED"; tail -n 40 "$work/$name.log"; exit 1; } ) &
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 0.2; done
  done <"$list"
  for j in $(jobs -p); do wait "$j" || fail=1; done
  [ "$fail" = 0 ] || { echo "fuzzing found a fault"; exit 1; }
fi
step "all tests passed"

#!/usr/bin/env bash
# The whole test run: dependencies, build, every test, the benchmarks, the unit
# tests under the address and undefined-behaviour sanitizers, the tests that run
# threads under the thread sanitizer, and a short run of every fuzz target.
# Each build configuration builds only the targets its pass runs; the time of
# each pass is printed, with the CPU time of each build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VEXA_BUILD_DIR:-$root/build}
jobs=$(nproc)
fuzz_seconds=${VEXA_FUZZ_SECONDS:-10}
run_start=$SECONDS
timings=()
# Ninja for new build folders (it schedules the two cores better than make);
# a folder configured before keeps its generator.
generator() { [ -f "$1/CMakeCache.txt" ] || echo "-GNinja"; }

# pass NAME COMMAND...: runs the command and records its wall-clock time (and,
# for builds, the CPU time of the compilers it ran).
pass() {
  local name=$1 start=$SECONDS
  shift
  local before after
  cpu_of_children; before=$cpu
  "$@"
  cpu_of_children; after=$cpu
  local line
  line=$(printf '%-44s %5d s' "$name" $((SECONDS - start)))
  case $name in
    build*) line+=$(awk -v a="$before" -v b="$after" 'BEGIN { printf "   (%.0f s CPU)", b - a }') ;;
  esac
  echo "-- $line"
  timings+=("$line")
}
# Sets cpu to the user plus system time of this shell's finished children, in
# seconds (times must run in this shell, not in a command substitution).
cpu_times=$(mktemp)
trap 'rm -f "$cpu_times"' EXIT
cpu_of_children() {
  times > "$cpu_times"
  cpu=$(awk 'NR == 2 { split($1, u, "m"); split($2, s, "m"); printf "%.2f", u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$cpu_times")
}

pass "dependencies" "$root/scripts/install-deps.sh"

echo "== build"
# Warnings are errors; a line table is enough debug information for backtraces.
pass "build (tests, benchmarks, programs)" sh -c '
  cmake -S "$1" -B "$2" $4 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA_WERROR=ON \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null &&
  cmake --build "$2" -j"$3"' sh "$root" "$build" "$jobs" "$(generator "$build")"

echo "== tests"
pass "tests" ctest --test-dir "$build" --output-on-failure -j"$jobs" -LE fuzz

echo "== benchmarks"
run_benchmarks() {
  [ -f "$build/benchmarks.txt" ] || return 0
  while read -r bench; do
    [ -n "$bench" ] || continue
    echo "-- $(basename "$bench")"
    "$bench"
  done < "$build/benchmarks.txt"
}
pass "benchmarks" run_benchmarks

sanitizer_build() {  # DIR OPTION TARGET
  cmake -S "$root" -B "$1" $(generator "$1") -DCMAKE_BUILD_TYPE=Debug -DVEXA_WERROR=ON -D"$2"=ON -DVEXA_BENCH=OFF \
    -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DCMAKE_C_FLAGS_DEBUG="-O0 -g1" >/dev/null
  cmake --build "$1" -j"$jobs" --target "$3"
}

echo "== unit tests under address and undefined-behaviour sanitizers"
pass "build (address/undefined sanitizers)" sanitizer_build "$build-asan" VEXA_SANITIZE unit_tests
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  pass "unit tests (address/undefined sanitizers)" \
  ctest --test-dir "$build-asan" --output-on-failure -j"$jobs" -L unit

echo "== tests that run threads under the thread sanitizer"
pass "build (thread sanitizer)" sanitizer_build "$build-tsan" VEXA_TSAN thread_tests
# Every suppression in the file says why it is there.
TSAN_OPTIONS="suppressions=$root/scripts/tsan.supp halt_on_error=1 second_deadlock_stack=1" \
  pass "threaded tests (thread sanitizer)" \
  ctest --test-dir "$build-tsan" --output-on-failure -j"$jobs" -L threads

echo "== fuzz targets ($fuzz_seconds s each)"
pass "build (fuzz targets)" sh -c '
  CC=clang CXX=clang++ cmake -S "$1" -B "$2" $5 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA_WERROR=ON \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" \
    -DVEXA_FUZZ=ON -DVEXA_TESTS=OFF -DVEXA_BENCH=OFF -DVEXA_FUZZ_SECONDS="$3" >/dev/null &&
  cmake --build "$2" -j"$4" --target fuzzers' sh "$root" "$build-fuzz" "$fuzz_seconds" "$jobs" "$(generator "$build-fuzz")"
pass "fuzz targets" ctest --test-dir "$build-fuzz" --output-on-failure -j"$jobs" -L fuzz --no-tests=ignore

echo "== times"
printf '%s\n' "${timings[@]}"
printf -- '-- %-44s %5d s\n' "whole run" $((SECONDS - run_start))

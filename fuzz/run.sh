#!/usr/bin/env bash
# Builds the fuzz targets with clang++-16 (ASan + UBSan + libFuzzer) in
# fuzz-build/ and runs them.
#
#   fuzz/run.sh build                       # configure and build only
#   fuzz/run.sh run SECONDS [TARGET...]     # run every target (or those named) for SECONDS
#   HALVOREN_FUZZ_JOBS=6 fuzz/run.sh run 600   # several targets at once
#   HALVOREN_FUZZ_JOBS=auto fuzz/run.sh run 20  # as many at once as there are cores
#
# Before the targets, damaged_copies parses cut and flipped copies of sample
# messages under the same sanitizers.
# Each run starts from a scratch corpus in a private temporary folder: the
# seeds under fuzz/seeds/<target>/, the seeds make_fuzz_seeds generates
# (stores from the PST writer and the test builders, small bodies), the
# inputs of past failures (regression_inputs below), plus
# matching files from ../shared/samples (copied at run time, never
# committed). Any crash, hang (10 s per input, see input_timeouts) or memory blow-up (2 GB) fails
# the run; the reproducer is kept and its path printed.
# Without ../shared/samples a run says so and stops (exit 2, or
# $HALVOREN_FUZZ_NO_SAMPLES_EXIT): the targets would miss their sample seeds
# and damaged_copies could not run. HALVOREN_FUZZ_SEEDS=generated runs from
# the generated seeds alone, saying so.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${HALVOREN_FUZZ_BUILD_DIR:-$root/fuzz-build}"
samples="$(cd "$root/.." && pwd)/shared/samples"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
# The way every target is run (symbolizer, suppressions, per-target
# options and seeds), shared with rate.sh.
source "$root/fuzz/target_options.sh"
jobs="${HALVOREN_FUZZ_JOBS:-1}"
if [ "$jobs" = auto ]; then jobs="$(nproc)"; fi

do_build() {
  # Debug keeps assertions on; -O1 makes the targets several times faster.
  # Line tables are all the sanitizers' reports need to name file and line.
  if [ ! -f "$build/build.ninja" ] || ! grep -q 'CMAKE_CXX_FLAGS_DEBUG:STRING=-gline-tables-only -O1' "$build/CMakeCache.txt"; then
    cmake -S "$root" -B "$build" -G Ninja -DHALVOREN_FUZZ=ON \
      -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-gline-tables-only -O1" \
      -DCMAKE_CXX_FLAGS_DEBUG="-gline-tables-only -O1" \
      -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
  fi
  cmake --build "$build" --target fuzz_all -j "$(nproc)"
}

targets() {
  find "$build/fuzz" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x -printf '%f\n' | sort
}

run_one() {
  local t="$1" secs="$2"
  local scratch corpus max_len
  max_len="$(target_max_len "$t")"
  scratch="$(mktemp -d "${TMPDIR:-/tmp}/halvoren-fuzz-XXXXXX")"
  corpus="$scratch/corpus"
  mkdir -p "$corpus" "$scratch/artifacts"
  if [ -d "$root/fuzz/seeds/$t" ]; then cp -r "$root/fuzz/seeds/$t/." "$corpus/"; fi
  if [ -d "$generated/$t" ]; then cp -r "$generated/$t/." "$corpus/"; fi
  for f in ${regression_inputs[$t]:-}; do cp "$root/$f" "$corpus/regression_$(basename "$f")"; done
  if [ -d "$samples" ] && [ -n "${sample_globs[$t]:-}" ]; then
    local over=0
    over=$(cd "$samples" && shopt -s globstar nullglob && read -ra globs <<<"${sample_globs[$t]}" &&
     n=0 && for g in "${globs[@]}"; do
       for f in $g; do
         [ -f "$f" ] || continue
         if [ "$(stat -c %s "$f")" -le "$max_len" ]; then cp "$f" "$corpus/$(echo "$f" | tr '/ ' '__')"
         else n=$((n + 1)); fi
       done
     done && echo "$n") || over=0
    # Samples over the input cap are left out; say how many.
    if [ "${over:-0}" -gt 0 ]; then echo "note $t: ${over} sample(s) larger than the ${max_len}-byte input cap left out"; fi
  fi
  local log="$scratch/log.txt" rc=0
  # shellcheck disable=SC2046  # the flags are words
  ASAN_OPTIONS="$(target_asan_options "$t")" "$build/fuzz/$t" -max_total_time="$secs" $(target_flags "$t" "$max_len") \
    -print_final_stats=1 -artifact_prefix="$scratch/artifacts/" "$corpus" >"$log" 2>&1 || rc=$?
  local execs cov
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || echo "?")
  if [ "$rc" -ne 0 ]; then
    echo "FAIL $t: exit $rc after $execs runs (coverage $cov); log and reproducer in $scratch"
    tail -40 "$log"
    return 1
  fi
  echo "ok   $t: $execs runs in ${secs}s, coverage $cov"
  rm -rf "$scratch"
}

case "${1:-}" in
  build) do_build ;;
  run)
    secs="${2:-20}"
    shift 2 || shift $#
    if [ ! -d "$samples" ]; then
      if [ "${HALVOREN_FUZZ_SEEDS:-}" != generated ]; then
        echo "fuzz/run.sh: $samples is not present, so the targets would run without their sample seeds" \
             "and damaged_copies could not run. Put the samples there, or set HALVOREN_FUZZ_SEEDS=generated" \
             "to fuzz from the generated seeds alone." >&2
        exit "${HALVOREN_FUZZ_NO_SAMPLES_EXIT:-2}"
      fi
      echo "note: $samples is not present: fuzzing from the generated seeds alone (HALVOREN_FUZZ_SEEDS=generated)"
    fi
    do_build >/dev/null
    generated="$(mktemp -d "${TMPDIR:-/tmp}/halvoren-fuzz-seeds-XXXXXX")"
    trap 'rm -rf "$generated"' EXIT
    "$build/fuzz/make_fuzz_seeds" "$generated"
    fail=0
    # The damaged copies of sample messages, under the same sanitizers.
    if [ -d "$samples" ]; then
      "$build/fuzz/damaged_copies" "$samples" || fail=1
    fi
    chosen=()
    for t in $(targets); do
      if [ $# -gt 0 ] && [[ " $* " != *" $t "* ]]; then continue; fi
      chosen+=("$t")
    done
    if [ "$jobs" -le 1 ]; then
      for t in "${chosen[@]}"; do run_one "$t" "$secs" || fail=1; done
    else
      # Several at once; each target's report is printed when it ends.
      pids=()
      for t in "${chosen[@]}"; do
        while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || fail=1; done
        run_one "$t" "$secs" &
        pids+=($!)
      done
      while [ "$(jobs -rp | wc -l)" -gt 0 ]; do wait -n || fail=1; done
    fi
    exit $fail ;;
  *) sed -n '2,14p' "$0"; exit 2 ;;
esac

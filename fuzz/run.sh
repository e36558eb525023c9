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
export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-16
[ -x "$ASAN_SYMBOLIZER_PATH" ] || export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-14
# Leaks that stay inside the libraries we call (fuzz/lsan.supp names each).
export LSAN_OPTIONS="suppressions=$root/fuzz/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

# target -> sample globs (relative to ../shared/samples) used as seeds
declare -A sample_globs=(
  [fuzz_utf16]=""
  [fuzz_modern_ost]="ost/*/*.ost"
  [fuzz_pst]="pst/**/*.pst ost/aspose/*.ost pst/pstreader/*.bin"
  [fuzz_ltp]=""
  [fuzz_salvage]="pst/**/*.pst"
  [fuzz_headers]="eml/**/*.eml"
  [fuzz_eml]="eml/**/*.eml"
  [fuzz_msg]="msg/**/*.msg msg/**/*.oft"
  [fuzz_olm]="olm/**/*.olm"
  [fuzz_compressed_rtf]=""
  [fuzz_rtf]="tnef/**/*.rtf"
  [fuzz_html]="tnef/**/*.html"
  [fuzz_html_sanitizer]="tnef/**/*.html"
  [fuzz_office_threat]=""
  [fuzz_html_threat]="tnef/**/*.html"
  [fuzz_pdf_threat]="tnef/**/*.pdf"
  [fuzz_report_appendix]="tnef/**/*.pdf eml/**/*.png"
  [fuzz_media]="eml/**/*.png"
  [fuzz_recovery_methods]="pst/**/*.pst ost/aspose/*.ost olm/**/*.olm"
)
# Inputs that once made a target fail, kept beside the regression test of
# the layer that was mended (relative to the source root); every run
# replays them under the sanitizers first.
declare -A regression_inputs=(
  [fuzz_msg]="src/loose/tests/data/msg-root-siblings.msg"
)
# Largest input per target (default 4 MiB). libFuzzer keeps its whole
# corpus in memory, so store images are held to 1 MiB: larger samples would
# fill the 2 GB limit with mutated copies of themselves within minutes.
declare -A max_lens=(
  [fuzz_pst]=1048576
  [fuzz_modern_ost]=1048576
  [fuzz_salvage]=1048576
  [fuzz_recovery_methods]=1048576
  [fuzz_headers]=393216
  [fuzz_office_threat]=1048576
  [fuzz_html_threat]=1048576
  [fuzz_pdf_threat]=1048576
  [fuzz_report_appendix]=1048576
)
# libFuzzer keeps every feature seen fewer than this many times in a list
# that it searches once for each feature of each input (default 255). The
# targets that cover thousands of edges an input (a whole store or message
# walked) spent most of their time there; for them the list keeps only
# features seen fewer than 16 times (the rarest are still tracked).
declare -A rare_feature_thresholds=(
  [fuzz_pst]=16
  [fuzz_eml]=16
  [fuzz_msg]=16
  [fuzz_headers]=16
  [fuzz_recovery_methods]=16
  [fuzz_html]=16
  [fuzz_html_threat]=16
  [fuzz_rtf]=16
)
# Seconds an input may take before it counts as a hang (default 10). The
# office target records whole allocation stacks (below), which makes every
# malloc and free about 80 times dearer: a small 7-Zip header that declares
# many members is freed entry by entry inside libarchive, 0.12 s with frame
# pointers and over 10 s so.
declare -A input_timeouts=(
  [fuzz_office_threat]=120
)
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
  local scratch corpus max_len="${max_lens[$t]:-4194304}"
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
  local log="$scratch/log.txt" rc=0 asan="${ASAN_OPTIONS:-}"
  # The target that opens any OLE directory through libgsf records whole
  # allocation stacks: glib has no frame pointers, and a leak's stack must
  # reach the libgsf function the suppression names (a third slower).
  case "$t" in fuzz_office_threat) asan="${asan:+$asan:}fast_unwind_on_malloc=0" ;; esac
  ASAN_OPTIONS="$asan" "$build/fuzz/$t" -max_total_time="$secs" -timeout="${input_timeouts[$t]:-10}" -rss_limit_mb=2048 \
    -entropic_feature_frequency_threshold="${rare_feature_thresholds[$t]:-255}" \
    -max_len="$max_len" -print_final_stats=1 -artifact_prefix="$scratch/artifacts/" \
    "$corpus" >"$log" 2>&1 || rc=$?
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

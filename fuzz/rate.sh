#!/usr/bin/env bash
# Measures each fuzz target's rate, run the way run.sh runs it (one shared
# file, target_options.sh: symbolizer, leak suppressions, sanitizer
# options, hang limit, libFuzzer settings, seeds). Two corpora:
# - small seeds (the default): every input of the corpus run.sh would start
#   from (seeds/<target>/, make_fuzz_seeds, past failures, the matching
#   shared samples) that is at most $max_len bytes, run with
#   -max_len=$max_len, so a mutation never grows past the seeds;
# - HALVOREN_FUZZ_RATE_CORPUS=run: the corpus run.sh fuzzes, with its input
#   cap per target.
#
#   fuzz/rate.sh SECONDS [TARGET...]     # prints target, runs, runs a second (of wall and of CPU time), coverage
#   HALVOREN_FUZZ_RATE_MAX_LEN=65536 (default), HALVOREN_FUZZ_JOBS=N at once
#   HALVOREN_FUZZ_RATE_BIN=DIR      # the targets from DIR (an older build's copies)
#   HALVOREN_FUZZ_RATE_PLAIN=1      # without run.sh's libFuzzer feature settings
#
# Build first with fuzz/run.sh build. Nothing here fails on a finding: it
# measures; run.sh is the run that judges. A target that stops early says
# why (the first sanitizer or libFuzzer error line of its log).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${HALVOREN_FUZZ_BUILD_DIR:-$root/fuzz-build}"
samples="$(cd "$root/.." && pwd)/shared/samples"
corpus_kind="${HALVOREN_FUZZ_RATE_CORPUS:-small}"
small_max_len="${HALVOREN_FUZZ_RATE_MAX_LEN:-65536}"
jobs="${HALVOREN_FUZZ_JOBS:-1}"
secs="${1:-60}"
shift || true

bin="${HALVOREN_FUZZ_RATE_BIN:-$build/fuzz}"

# The same symbolizer, suppressions, sample globs, regression inputs and
# libFuzzer settings as run.sh.
source "$root/fuzz/target_options.sh"
if [ -n "${HALVOREN_FUZZ_RATE_PLAIN:-}" ]; then rare_feature_thresholds=(); fi

work="$(mktemp -d "${TMPDIR:-/tmp}/halvoren-fuzz-rate-XXXXXX")"
[ -n "${HALVOREN_FUZZ_RATE_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
"$bin/make_fuzz_seeds" "$work/generated" >/dev/null

small_copy() {  # small_copy FILE DEST (files over the input cap stay out)
  if [ "$(stat -c %s "$1")" -le "$max_len" ]; then cp "$1" "$2"; fi
}

rate_one() {
  local t="$1" corpus="$work/$1/corpus" log="$work/$1/log.txt" max_len="$small_max_len"
  if [ "$corpus_kind" = run ]; then max_len="$(target_max_len "$t")"; fi
  mkdir -p "$corpus"
  local f
  for d in "$root/fuzz/seeds/$t" "$work/generated/$t"; do
    [ -d "$d" ] || continue
    for f in "$d"/*; do small_copy "$f" "$corpus/$(basename "$f")"; done
  done
  for f in ${regression_inputs[$t]:-}; do small_copy "$root/$f" "$corpus/regression_$(basename "$f")"; done
  if [ -d "$samples" ] && [ -n "${sample_globs[$t]:-}" ]; then
    (cd "$samples" && shopt -s globstar nullglob && read -ra globs <<<"${sample_globs[$t]}" &&
      for g in "${globs[@]}"; do for f in $g; do
        [ -f "$f" ] && small_copy "$f" "$corpus/$(echo "$f" | tr '/ ' '__')"
      done; done) || true
  fi
  local seeds
  seeds=$(find "$corpus" -type f | wc -l)
  # The CPU time the target got (user + system) against the wall time it
  # took: on a shared core it gets less than the wall time, and runs per
  # CPU second (start-up included) is what a core of its own would give.
  local TIMEFORMAT='%3U %3S %3R' times
  # shellcheck disable=SC2046  # the flags are words
  times=$( { time ASAN_OPTIONS="$(target_asan_options "$t")" "$bin/$t" -max_total_time="$secs" \
    $(target_flags "$t" "$max_len") -print_final_stats=1 -artifact_prefix="$work/$t/" "$corpus" \
    >"$log" 2>&1 || true; } 2>&1 )
  local execs cov cpu wall
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || echo "?")
  cpu=$(awk '{ printf "%d", ($1 + $2) * 100 }' <<<"$times")
  wall=$(awk '{ printf "%d", $3 * 100 }' <<<"$times")
  local stopped=""
  if grep -q -E '^==[0-9]+==ERROR|^SUMMARY: |deadly signal|-- timeout|out-of-memory' "$log"; then
    stopped="  STOPPED: $(grep -m1 -E '^==[0-9]+==ERROR|^SUMMARY: |deadly signal|-- timeout|out-of-memory' "$log")"
  fi
  printf '%-24s seeds %4d  runs %9d  %7d a second  %7d a CPU second (CPU %d%%)  coverage %s%s\n' "$t" "$seeds" "$execs" \
    $(( ${execs:-0} / secs )) $(( ${execs:-0} * 100 / (cpu > 0 ? cpu : 1) )) $(( cpu * 100 / (wall > 0 ? wall : 1) )) "$cov" "$stopped"
}

chosen=()
for t in $(find "$bin" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x -printf '%f\n' | sort); do
  if [ $# -gt 0 ] && [[ " $* " != *" $t "* ]]; then continue; fi
  chosen+=("$t")
done
for t in "${chosen[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  rate_one "$t" &
done
wait

#!/usr/bin/env bash
# Search throughput on one archive: the four modes (any word, all words,
# phrase, regular expression) and an advanced query through the product's
# own path with one worker and with all cores, against the floor of a text
# export searched by grep. The export (readpst -D -e -o) is timed apart;
# grep -r -c -i -F (words, phrase) and grep -r -c -E -i (pattern) then run
# over it under LC_ALL=C and under C.UTF-8, and the ratio ours / grep is
# printed against each. Peak RSS (VmHWM) is each run's own.
#
# Then the messages found are compared: our hits (node ids) against the
# files `grep -l` names in each locale, on the messages both read
# (bench/search_hits_check.py: pypff lists the store; a message is compared
# when its subject tells its file apart and readpst wrote its whole body).
# readpst's text export leaves out some messages and cuts some bodies; the
# check says how many. The advanced query has no grep form and is not
# compared. The script exits 1 when a compared message is found by one side
# only. With --text the export is not readpst's and nothing is compared.
#   bench/archive_search_vs_grep.sh FILE [--modern] [--words] [--text DIR] [--best-of N] [BUILD_DIR]
#   (--modern: the newer OST layout's one-thread worker for the one-worker row;
#   --words: common English words for real archives instead of the terms
#   planted in the writer-built store; --text DIR: a text export made
#   beforehand, e.g. by `archive_search_bench make-text`, instead of readpst's;
#   --best-of N: each of our runs and each grep run N times, the fastest
#   kept, for a machine whose other work makes single runs vary)
set -euo pipefail
file="$1"
shift
modern=""
if [ "${1:-}" = "--modern" ]; then modern="--modern"; shift; fi
words=""
if [ "${1:-}" = "--words" ]; then words=1; shift; fi
text=""
if [ "${1:-}" = "--text" ]; then text="$2"; shift 2; fi
best_of=1
if [ "${1:-}" = "--best-of" ]; then best_of="$2"; shift 2; fi
build="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build}"
bench="$build/bench/archive_search_bench"
[ -x "$bench" ] || { echo "build archive_search_bench first ($bench)" >&2; exit 2; }
cores="$(nproc)"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
differ=0
tmp="$(mktemp -d /dev/shm/archive-search-grep.XXXXXX)"
trap 'rm -rf -- "$tmp"' EXIT

field() { sed -n "s/.*$1=\([^ ]*\).*/\1/p"; }
now() { date +%s%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b - a) / 1e9 }'; }

export_dir="$tmp"
if [ -n "$text" ]; then
  export_dir="$text"
  echo "file: $file ($(du -m "$file" | cut -f1) MB); text export given: $text ($(du -sm "$text" | cut -f1) MB)"
else
  t0=$(now)
  /usr/bin/readpst -q -D -e -j "$cores" -o "$export_dir" "$file" >/dev/null 2>&1 || true
  t1=$(now)
  echo "file: $file ($(du -m "$file" | cut -f1) MB); export readpst -D -e: $(secs "$t0" "$t1") s (apart)"
fi
# The machine may be shared: its load is part of every figure below.
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $cores cores"
echo "grep floors (seconds, best of $best_of): C_first / U_first = output on /dev/null (first match per message)"
echo "  under LC_ALL=C / C.UTF-8; C_count / U_count = grep -c through a pipe (every byte read);"
echo "  ratio_C / ratio_U = ours / C_count and ours / U_count"
printf "%-7s %-7s %8s %8s %10s %7s %8s %8s %8s %8s %7s %7s %7s %8s\n" mode workers seconds MB/s msgs/s speedup C_first U_first \
  C_count U_count ratio_C ratio_U hits vmhwm_MB

# The fastest of best_of runs of our search (its whole output line).
fastest() {
  local best="" line
  for _ in $(seq "$best_of"); do
    line=$("$bench" search "$@")
    if [ -z "$best" ] || awk -v a="$(echo "$line" | field seconds)" -v b="$(echo "$best" | field seconds)" \
      'BEGIN { exit !(a < b) }'; then best="$line"; fi
  done
  echo "$best"
}

# The fastest of best_of grep runs: LOCALE, SINK (null: output on
# /dev/null; pipe: counted through cat), then grep's flags and term.
grep_floor() {
  local locale="$1" sink="$2" flags="$3" term="$4" best="" g0 g1 g
  for _ in $(seq "$best_of"); do
    g0=$(now)
    if [ "$sink" = null ]; then
      LC_ALL="$locale" grep -r -c $flags -- "$term" "$export_dir" >/dev/null 2>&1 || true
    else
      LC_ALL="$locale" grep -r -c $flags -- "$term" "$export_dir" 2>/dev/null | cat >/dev/null || true
    fi
    g1=$(now)
    g=$(secs "$g0" "$g1")
    if [ -z "$best" ] || awk -v a="$g" -v b="$best" 'BEGIN { exit !(a < b) }'; then best="$g"; fi
  done
  echo "$best"
}

run_mode() {
  local mode="$1" grepflags="$2" grepterm="$3"
  shift 3
  local one all s1 cf uf cc uc
  one=$(fastest "$file" "$mode" 1 $modern "$@")
  all=$(fastest "$file" "$mode" "$cores" "$@")
  s1=$(echo "$one" | field seconds)
  cf=$(grep_floor C null "$grepflags" "$grepterm")
  uf=$(grep_floor C.UTF-8 null "$grepflags" "$grepterm")
  cc=$(grep_floor C pipe "$grepflags" "$grepterm")
  uc=$(grep_floor C.UTF-8 pipe "$grepflags" "$grepterm")
  for line in "1|$one" "$cores|$all"; do
    local w="${line%%|*}" out="${line#*|}" s
    s=$(echo "$out" | field seconds)
    printf "%-7s %-7s %8s %8s %10s %7s %8s %8s %8s %8s %7s %7s %7s %8s\n" "$mode" "$w" "$s" \
      "$(echo "$out" | field mb_per_s)" "$(echo "$out" | field messages_per_s)" \
      "$(awk -v a="$s1" -v b="$s" 'BEGIN { printf "%.2f", a / b }')" "$cf" "$uf" "$cc" "$uc" \
      "$(awk -v a="$s" -v b="$cc" 'BEGIN { printf "%.2f", a / b }')" \
      "$(awk -v a="$s" -v b="$uc" 'BEGIN { printf "%.2f", a / b }')" "$(echo "$out" | field hits)" \
      "$(echo "$out" | field vmhwm_mb)"
  done
  check_hits "$mode" "$grepflags" "$grepterm" "$@"
}

# The messages found, ours against grep -l in both locales (not timed). For
# "all" grep looks for each word in the files the one before it named.
check_hits() {
  local mode="$1" flags="$2" term="$3"
  shift 3
  [ -z "$text" ] || return 0
  if [ "$mode" = query ]; then
    echo "  hits check: $mode not compared (a field query has no grep form)"
    return 0
  fi
  "$bench" search "$file" "$mode" 1 $modern --list "$@" >"$tmp/ours.list"
  local locale list
  for locale in C C.UTF-8; do
    list="$tmp/grep-$locale"
    if [ "$mode" = all ]; then
      LC_ALL="$locale" grep -r -l $flags -- "$1" "$export_dir" >"$list" 2>/dev/null || true
      local word
      for word in "${@:2}"; do
        tr '\n' '\0' <"$list" | LC_ALL="$locale" xargs -0 -r grep -l $flags -- "$word" >"$list.next" 2>/dev/null || true
        mv "$list.next" "$list"
      done
    else
      LC_ALL="$locale" grep -r -l $flags -- "$term" "$export_dir" >"$list" 2>/dev/null || true
    fi
  done
  /usr/bin/python3 "$here/search_hits_check.py" "$file" "$export_dir" "$tmp/ours.list" "$tmp/grep-C" \
    "$tmp/grep-C.UTF-8" || differ=1
}

if [ -n "$words" ]; then
  run_mode any "-i -F" "meeting" meeting
  run_mode all "-i -F" "please" please thanks
  run_mode phrase "-i -F" "let me know" "let me know"
  run_mode regex "-E -i" "gas[[:space:]]+[a-z]+" 'gas\s+\w+'
  run_mode query "-i -F" "thanks" "subject:meeting OR body:thanks"
else
  run_mode any "-i -F" "zebraword" zebraword
  run_mode all "-i -F" "quokka" quokka zebraword
  run_mode phrase "-i -F" "please forward" "please forward"
  run_mode regex "-E -i" "pipeline[[:space:]]+[a-z]+" 'pipeline\s+\w+'
  run_mode query "-i -F" "zebraword" "body:zebraword OR subject:quokka"
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
[ "$differ" = 0 ] || { echo "hits DIFFER from grep's on the messages both read" >&2; exit 1; }

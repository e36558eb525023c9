#!/usr/bin/env bash
# Runs the walk benchmark side by side with the peer readers on one file (any
# page layout) and prints each one's wall time (best of RUNS, default 5), peak
# RSS and the time ratio peer / ours, and MB/s against reading the file from
# the page cache (`cat FILE > /dev/null`, the limit).
# Peer output goes to a private temporary folder in /dev/shm, removed after.
#   bench/pst_walk_vs_peers.sh FILE [BUILD_DIR]
# The 2 GB archive of the walk goal is writer-built, attachments of 10 KB to
# 20 MB:  build/bench/pst_write_bench /work/big/pst-walk-2g.pst 2000 --keep
set -euo pipefail
file="$1"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${2:-$root/build}"
walk="$build/bench/pst_walk"
[ -x "$walk" ] || { echo "build pst_walk first ($walk)" >&2; exit 2; }
tmp="$(mktemp -d /dev/shm/pst-walk-peers.XXXXXX)"
trap 'rm -rf -- "$tmp"' EXIT

# Prints "seconds peak_kb" of one command (its output discarded): the best
# wall time of $runs runs (nanoseconds from date) and the largest peak RSS
# (/usr/bin/time). Each run starts from a fresh output folder.
runs="${RUNS:-5}"
measure() {
  local out="$tmp/time.txt" best="" peak=0 start end secs kb
  for _ in $(seq "$runs"); do
    rm -rf -- "$tmp/out" && mkdir -p "$tmp/out"
    start=$(date +%s%N)
    /usr/bin/time -f "%M" -o "$out" "$@" >/dev/null 2>&1 || true
    end=$(date +%s%N)
    secs=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", (b - a) / 1e9 }')
    kb=$(tail -1 "$out")
    if [ -z "$best" ] || awk -v a="$secs" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$secs; fi
    [ "$kb" -gt "$peak" ] && peak=$kb
  done
  echo "$best $peak"
}

read -r ours_s ours_kb < <(measure "$walk" "$file")
read -r cat_s cat_kb < <(measure sh -c 'cat "$1" > /dev/null' sh "$file")
read -r rp_s rp_kb < <(measure /usr/bin/readpst -q -D -e -j 0 -o "$tmp/out" "$file")
read -r pf_s pf_kb < <(measure /usr/bin/pffexport -q -m all -t "$tmp/out/x" "$file")
# The libpff walk lies in ../shared/bench/ beside the checkout; it is run
# directly (its first line names Debian's Python 3).
pypff="$root/../shared/bench/pypff-walk.py"
if [ -x "$pypff" ]; then
  read -r py_s py_kb < <(measure "$pypff" "$file")
elif [ -f "$pypff" ]; then
  read -r py_s py_kb < <(measure /usr/bin/python3 "$pypff" "$file")
else
  echo "no libpff walk at $pypff: its row is left out" >&2
fi

"$walk" "$file" | tail -3
size_mb=$(awk -v b="$(stat -c %s "$file")" 'BEGIN { printf "%.1f", b / 1e6 }')
mbs() { awk -v m="$size_mb" -v s="$1" 'BEGIN { if (s <= 0) s = 0.0001; printf "%.0f", m / s }'; }
echo "file ${size_mb} MB: ours $(mbs "$ours_s") MB/s, cat (page cache) $(mbs "$cat_s") MB/s"
ratio() { awk -v p="$1" -v o="$2" 'BEGIN { if (o <= 0) o = 0.0001; printf "%.1f", p / o }'; }
printf '%-10s %8s %10s %8s\n' tool seconds peak_mb "x ours"
printf '%-10s %8s %10.1f %8s\n' ours "$ours_s" "$(awk -v k="$ours_kb" 'BEGIN{print k/1024}')" 1.0
printf '%-10s %8s %10.1f %8s\n' readpst "$rp_s" "$(awk -v k="$rp_kb" 'BEGIN{print k/1024}')" "$(ratio "$rp_s" "$ours_s")"
printf '%-10s %8s %10.1f %8s\n' pffexport "$pf_s" "$(awk -v k="$pf_kb" 'BEGIN{print k/1024}')" "$(ratio "$pf_s" "$ours_s")"
if [ -n "${py_s:-}" ]; then
  printf '%-10s %8s %10.1f %8s\n' pypff "$py_s" "$(awk -v k="$py_kb" 'BEGIN{print k/1024}')" "$(ratio "$py_s" "$ours_s")"
fi

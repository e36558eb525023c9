#!/usr/bin/env bash
# Writes the benchmark PST with pst_write_bench, then times readpst on it
# (output into a RAM-backed folder) beside our own read-back.
#   bench/pst_write_vs_readpst.sh [messages] [attachment-bytes]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${HALVOREN_BUILD_DIR:-$root/build}/bench/pst_write_bench"
scratch="$(mktemp -d /dev/shm/halvoren-bench-XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
"$bin" "$scratch/bench.pst" --uniform "${1:-10000}" "${2:-100000}" --keep
mkdir "$scratch/readpst"
start=$(date +%s.%N)
/usr/bin/readpst -q -j 0 -o "$scratch/readpst" "$scratch/bench.pst"
end=$(date +%s.%N)
size=$(stat -c %s "$scratch/bench.pst")
awk -v s="$size" -v a="$start" -v b="$end" 'BEGIN { printf "readpst: %.1f MB in %.2f s: %.1f MB/s\n", s/1e6, b-a, s/1e6/(b-a) }'

#!/bin/bash
# The header analysis over an archive beside readpst: our Received count
# (every Received field of every stored header block) against
# `grep -c '^Received:'` over `readpst -e`'s export of the same archive,
# and the two times. The export goes to a temporary folder, removed after.
#
#   header_analysis_vs_readpst.sh BUILD/bench/header_analysis FILE.pst
set -euo pipefail
bench=$1
pst=$2
[ -f "$pst" ] || { echo "no archive $pst"; exit 77; }
command -v readpst > /dev/null || { echo "readpst is not installed"; exit 77; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
ours=$("$bench" run "$pst")
echo "$ours"
start=$(date +%s.%N)
readpst -q -e -j 0 -o "$out" "$pst" > /dev/null 2>&1 || true
# Every line of the export, and the header part of each message only (up to
# its first empty line): a forwarded message quoted in a body, or an
# attached one, has Received lines of its own that are not the archive's.
all=$(grep -r -c '^Received:' "$out" | awk -F: '{ s += $NF } END { print s + 0 }')
theirs=0
while IFS= read -r -d '' f; do
  n=$(awk 'BEGIN { c = 0 } /^\r?$/ { exit } /^Received:/ { c++ } END { print c }' "$f")
  theirs=$((theirs + n))
done < <(find "$out" -type f -print0)
end=$(date +%s.%N)
echo "readpst -e + grep: received_fields $theirs in the header parts ($all in the whole export) in $(echo "$end - $start" | bc) s"
mine=$(echo "$ours" | sed -n 's/.*received_fields \([0-9]*\).*/\1/p')
if [ "$mine" = "$theirs" ]; then echo "Received count: equal ($mine)"; else echo "Received count: ours $mine, readpst $theirs"; fi

#!/usr/bin/env bash
# Runs browser_open on enron.pst 100 times: every run must end normally (a
# program that returns from main while a job runs must not crash).
# Exit 77 (skipped) when the sample is absent.
set -u
bin="$1"
sample="$2"
if [ ! -f "$sample" ]; then
  echo "sample not found: $sample (skipped)"
  exit 77
fi
crashes=0
runs=100
for i in $(seq 1 "$runs"); do
  "$bin" "$sample" > /dev/null 2>&1
  rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "run $i ended with status $rc"
    crashes=$((crashes + 1))
  fi
done
echo "$runs runs, $crashes crashes"
[ "$crashes" -eq 0 ]

#!/usr/bin/env bash
# Installs the dependencies, builds, and runs every test (GUI tests under
# Xvfb with Mesa's software OpenGL).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$root/deps/install.sh"
start=$(date +%s)
# In CI (CI set, as CI runs it) the test programs are linked without line
# tables and the benchmarks no test runs are left out; ./run.sh and a
# developer's ./test.sh keep the line tables for backtraces and build
# every benchmark.
if [ -n "${CI:-}" ]; then
  "$root/deps/build.sh" -DHALVOREN_TESTS_WITHOUT_LINE_TABLES=ON -DHALVOREN_BENCHMARKS=OFF
else
  "$root/deps/build.sh"
fi
echo "build finished in $(( $(date +%s) - start )) s"
if command -v clang++-16 >/dev/null; then
  start=$(date +%s)
  "$root/fuzz/run.sh" build
  echo "fuzz build finished in $(( $(date +%s) - start )) s"
fi
build="${HALVOREN_BUILD_DIR:-$root/build}"
export LIBGL_ALWAYS_SOFTWARE=1
export HALVOREN_TEST_ARTIFACTS="${HALVOREN_TEST_ARTIFACTS:-$build/test-artifacts}"
mkdir -p "$HALVOREN_TEST_ARTIFACTS"
cd "$build"
echo "screenshots and other test artefacts go to $HALVOREN_TEST_ARTIFACTS"
# Window tests start an X server each (cmake/own_display.sh); the one
# xvfb-run here is for anything else that asks for a display.
# CTest's own last lines give the count and the time. Two tests a core:
# a window test spends much of its time waiting for its next frame or for
# a job, and the core would idle meanwhile.
xvfb-run -a -s "-screen 0 1920x1200x24" \
  ctest --output-on-failure -j "$(( $(nproc) * 2 ))" --timeout 900 "$@"

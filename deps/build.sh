#!/usr/bin/env bash
# Configures and builds the tree in build/ (Release with debug info, Ninja,
# ccache when present). Usage: deps/build.sh [extra cmake args]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
# One build, the fuzz build and a worktree or two take more than ccache's
# default 5 GB, and evicted objects make the next cold build compile again.
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
build="${HALVOREN_BUILD_DIR:-$root/build}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
fi
cmake --build "$build" -j "$(nproc)"

#!/usr/bin/env bash
# Installs the dependencies, builds, and starts the viewer.
# Usage: ./run.sh   (evidence is opened from the window: OPEN FILE, OPEN
# FOLDER, or a file dropped on it)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$root/deps/install.sh"
"$root/deps/build.sh"
viewer="${HALVOREN_BUILD_DIR:-$root/build}/src/main/halvoren"
if [ -x "$viewer" ]; then
  exec "$viewer"
else
  echo "Built. The viewer window is not part of this build yet."
fi

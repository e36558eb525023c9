#!/usr/bin/env bash
# Runs one window-test program on an X server of its own, so window tests can
# run side by side without one taking another's keyboard focus, clipboard or
# pointer. CTest starts every test of a program marked DISPLAY through this
# script (the target's CROSSCOMPILING_EMULATOR). Listing the tests needs no
# display.
set -uo pipefail
for arg in "$@"; do
  if [ "$arg" = "--gtest_list_tests" ]; then exec "$@"; fi
done
dir="$(mktemp -d "${TMPDIR:-/tmp}/halvoren-display-XXXXXX")" || exit 1
# -displayfd: the server picks a free display number itself and writes it
# once it accepts connections, so parallel starts never race for a number.
# -noreset: a test that starts the program twice connects again the moment
# the first start has gone; a server resetting after its last client would
# refuse that connection.
Xvfb -displayfd 3 -screen 0 1920x1200x24 -nolisten tcp -noreset 3>"$dir/display" \
  >"$dir/xvfb.log" 2>&1 &
server=$!
cleanup() {
  kill "$server" 2>/dev/null
  wait "$server" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 143' TERM INT
for _ in $(seq 1 600); do
  if grep -q . "$dir/display" 2>/dev/null && [ "$(tail -c 1 "$dir/display" | od -An -c | tr -d ' ')" = '\n' ]; then
    break
  fi
  if ! kill -0 "$server" 2>/dev/null; then
    echo "own_display.sh: Xvfb did not start:" >&2
    cat "$dir/xvfb.log" >&2
    exit 1
  fi
  sleep 0.05
done
number="$(tr -d '[:space:]' <"$dir/display")"
if [ -z "$number" ]; then
  echo "own_display.sh: Xvfb gave no display number within 30 s" >&2
  cat "$dir/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$number"
unset XAUTHORITY
# Only this X server: when SDL cannot reach it the test fails at once,
# where another video driver would have opened a window no input reaches.
export SDL_VIDEODRIVER=x11
# Nobody looks at this display: the program draws the pixels only of the
# frames a test photographs; every frame still runs the whole interface. The
# software rasteriser was most of a window test's time (even drawing every
# sixteenth frame it was 70 % of the threat window's test).
export HALVOREN_DRAW_EVERY="${HALVOREN_DRAW_EVERY:-0}"
"$@"

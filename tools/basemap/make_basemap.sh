#!/bin/bash
# Makes src/basemap/data/world.hbm from its two public-domain sources:
# world-atlas 2.0.2 (Natural Earth 4.1.0 country outlines, fetched with
# npm pack and checked against its published integrity value) and the
# zone1970.tab of the installed tzdata. The result depends only on those
# inputs: run again with the tzdata version src/basemap/README.md names,
# it gives the same bytes.
#
#   tools/basemap/make_basemap.sh [BUILD_DIR [OUT]]
#
# BUILD_DIR defaults to build/, OUT to src/basemap/data/world.hbm (give a
# scratch path to compare a fresh result with the committed file).
# ZONEINFO names another zoneinfo folder (for instance one unpacked from the
# tzdata package the README names) instead of /usr/share/zoneinfo.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
out=${2:-$root/src/basemap/data/world.hbm}
integrity='sha512-IXfV0qwlKXpckz1FhwXVwKRjiIhOnWttOskm5CtxMsjgE/MXAYRHWJqgXOpM8IkcPBoXnyTU5lFHcYa5ChG0LQ=='
zoneinfo=${ZONEINFO:-/usr/share/zoneinfo}
zones=$zoneinfo/zone1970.tab
expected_tz=2026f

# npm is not among deps/debian-packages.txt: the program and its tests never
# need it, and a machine whose Node.js comes with its own npm cannot take
# Debian's npm package beside it.
if ! command -v npm >/dev/null; then
  echo "make_basemap.sh needs npm (apt-get install npm, or Node.js's own)" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent world-atlas@2.0.2 >/dev/null)
tarball=$work/world-atlas-2.0.2.tgz
got="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
if [ "$got" != "$integrity" ]; then
  echo "world-atlas-2.0.2.tgz: integrity $got, expected $integrity" >&2
  exit 1
fi
tar -xzf "$tarball" -C "$work" package/countries-50m.json
tz=$(sed -n 's/^# version //p' "$zoneinfo/tzdata.zi" 2>/dev/null | head -1)
if [ "$tz" != "$expected_tz" ]; then
  echo "note: tzdata $tz installed; the committed file was made with $expected_tz" >&2
fi
cmake --build "$build" --target make_basemap -j 4 >/dev/null
"$build/tools/basemap/make_basemap" "$work/package/countries-50m.json" "$zones" "$work/world.hbm"
mv "$work/world.hbm" "$out"
sha256sum "$out"

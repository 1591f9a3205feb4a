#!/usr/bin/env bash
# Builds the Debian package of the host program into build/deb/ and checks it with lintian:
#
#   scripts/package.sh            # -> build/deb/tarnwick-control-plane_<version>_<arch>.deb
#   sudo apt-get install ./build/deb/tarnwick-control-plane_*.deb
#
# A Release build of its own (build/package), without tests, benchmarks or the Python module.
# Fails when lintian reports an error. scripts/setup.sh installs help2man, lintian and dpkg-dev.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

build=build/package
out=build/deb
# Debian's build flags, hardening included (fortified libc calls, a read-only GOT bound at start).
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_WERROR=ON \
  -DTARNWICK_BUILD_TESTS=OFF -DTARNWICK_BUILD_BENCH=OFF -DTARNWICK_BUILD_PYTHON=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build"
if [[ ! -f $build/apps/tarnwick-control-plane/tarnwick-control-plane.1.gz ]]; then
  echo "package: no man page was made (is help2man installed?)" >&2
  exit 1
fi
rm -rf "$build/deb" "$out"
(cd "$build" && cpack -G DEB >/dev/null)
mkdir -p "$out"
mv "$build"/deb/*.deb "$out"/
deb=$(echo "$out"/*.deb)
echo "package: $deb"
dpkg-deb --info "$deb" | sed -n '/Package:/,$p'
dpkg-deb --contents "$deb"

# lintian exits non-zero on errors (its default --fail-on error); warnings are shown, not fatal.
echo "== lintian $deb"
lintian --info --display-info "$deb"
echo "package: lintian found no errors"

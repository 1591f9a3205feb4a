#!/usr/bin/env bash
# The Python package from a fresh clone of the committed tree, offline, as a backend service gets
# it (README: Installing into a Python service):
#   1. `/usr/bin/python3 -m build --wheel --no-isolation` builds both wheels; the control plane's
#      holds its Python face, the stripped compiled core, its stubs and py.typed, and no
#      __init__.py or neighbour module (the stock neighbours' holds no control plane); its source
#      distribution builds the same; a plain venv without the build tools is told what is missing;
#   2. a service with its own tarnwick_platform package installs the control-plane wheel into its
#      venv, and a pass and the loops call the service's neighbours (check_service.py), both when
#      the service runs from its folder and when it is itself installed into the venv;
#   3. `pip install --no-build-isolation <clone>` and the stock-neighbours wheel: the module binds
#      the stock neighbours (check_stock.py), the tests of the module as Python code run on the
#      installed package, stubtest passes on it, and the stock neighbours refuse the import while
#      the service's package is also on sys.path.
# Usage: tests/packaging/fresh_clone.sh [REPOSITORY]   (default: this checkout; its HEAD is cloned)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=${1:-$(cd "$here/../.." && pwd)}
python=/usr/bin/python3  # the interpreter the backend runs
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PYTHONDONTWRITEBYTECODE=1
unset PYTHONPATH  # the environments below, and nothing else, say what is imported

"$repo/scripts/setup.sh"  # the build requirements are Debian packages

# A clone of the committed tree; a tree that is not a git checkout is copied without its builds.
fresh_clone() {
  if git -C "$repo" rev-parse --git-dir >/dev/null 2>&1; then
    git clone -q "$repo" "$1"
    git -C "$1" checkout -q "$(git -C "$repo" rev-parse HEAD)"
  else
    mkdir -p "$1"
    tar -C "$repo" --exclude=./build --exclude=./python/build --exclude=./dist -cf - . | tar -C "$1" -xf -
  fi
}

# The control-plane wheel holds the face, the stripped core, its stubs and py.typed, and nothing else.
check_wheel() {
  "$python" - "$1" <<'PY'
import sys, zipfile
wheel = zipfile.ZipFile(sys.argv[1])
files = [n for n in wheel.namelist() if not n.split("/")[0].endswith(".dist-info")]
module = [n for n in files if n.startswith("tarnwick_platform/_control_plane.") and n.endswith(".so")]
assert len(module) == 1, files
assert sorted(files) == sorted(module + ["tarnwick_platform/control_plane.py", "tarnwick_platform/control_plane.pyi",
                                         "tarnwick_platform/py.typed"]), files
data = wheel.read(module[0])
assert b".debug_info" not in data and b".symtab" not in data, "the module is not stripped"
print(f"{sys.argv[1].rsplit('/', 1)[-1]}: {', '.join(sorted(files))}; module {len(data) // 1024} KiB, stripped")
PY
}

echo "-- fresh clone, wheels built offline"
fresh_clone "$work/clone"
(cd "$work/clone" && "$python" -m build --wheel --no-isolation --outdir "$work/dist" . >"$work/build.log" 2>&1 &&
  "$python" -m build --wheel --no-isolation --outdir "$work/dist" python >>"$work/build.log" 2>&1) ||
  { tail -40 "$work/build.log"; exit 1; }
control_plane_wheel=$(ls "$work"/dist/tarnwick_platform_control_plane-*-cp311-cp311-linux_*.whl)
stock_wheel=$(ls "$work"/dist/tarnwick_platform_stock_neighbours-*-py3-none-any.whl)
check_wheel "$control_plane_wheel"
"$python" - "$stock_wheel" <<'PY'
import sys, zipfile
files = [n for n in zipfile.ZipFile(sys.argv[1]).namelist() if not n.split("/")[0].endswith(".dist-info")]
assert sorted(files) == ["tarnwick_platform/__init__.py", "tarnwick_platform/cloud.py",
                         "tarnwick_platform/credentials.py", "tarnwick_platform/registry.py"], files
print(f"{sys.argv[1].rsplit('/', 1)[-1]}: {', '.join(sorted(files))}")
PY

echo "-- the source distribution builds the same wheel"
(cd "$work/clone" && "$python" -m build --sdist --no-isolation --outdir "$work/sdist" . >"$work/sdist.log" 2>&1 &&
  "$python" -m pip wheel -q --no-build-isolation --no-deps -w "$work/sdist" "$work"/sdist/*.tar.gz >>"$work/sdist.log" 2>&1) ||
  { tail -40 "$work/sdist.log"; exit 1; }
check_wheel "$(ls "$work"/sdist/tarnwick_platform_control_plane-*.whl)"

echo "-- a plain venv: the wheels install and run; a build there from the checkout says what is missing"
"$python" -m venv "$work/plain-venv"
"$work/plain-venv/bin/pip" install -q --no-deps "$control_plane_wheel" "$stock_wheel"
(cd "$work" && "$work/plain-venv/bin/python" "$here/check_stock.py")
if "$work/plain-venv/bin/pip" install -q --no-build-isolation "$work/clone" >"$work/plain-build.txt" 2>&1; then
  echo "a build without the wheel package in the venv succeeded" >&2
  exit 1
fi
grep -q "cannot be built here; it needs the wheel package in this environment" "$work/plain-build.txt" ||
  { cat "$work/plain-build.txt" >&2; exit 1; }
grep -o "cannot be built here; it needs the wheel package in this environment" "$work/plain-build.txt" | head -1

echo "-- a service's own tarnwick_platform package, the control-plane wheel installed into its venv"
"$python" -m venv --system-site-packages "$work/service-venv"
"$work/service-venv/bin/pip" install -q --no-deps "$control_plane_wheel"
cp -r "$here/service" "$work/service"
cp "$here/check_service.py" "$work/service/"
(cd "$work/service" && "$work/service-venv/bin/python" check_service.py tarnwick_platform)
# The editor's view: mypy reads the installed stubs, accepts the service's use and flags a misuse.
cat >"$work/service/misuse.py" <<'PY'
import tarnwick_platform.control_plane as cp
cp.select_test_targets(cp.TrustRegistry([], []), heartbeat_stale_after="60")
PY
(cd "$work/service" && MYPY_CACHE_DIR="$work/mypy-cache" "$work/service-venv/bin/python" -m mypy check_service.py)
if (cd "$work/service" && MYPY_CACHE_DIR="$work/mypy-cache" "$work/service-venv/bin/python" -m mypy misuse.py >"$work/misuse.txt"); then
  echo "mypy accepted a call with a misspelt keyword" >&2
  exit 1
fi
grep -q 'Unexpected keyword argument "heartbeat_stale_after" for "select_test_targets"' "$work/misuse.txt" ||
  { cat "$work/misuse.txt" >&2; exit 1; }

echo "-- the same service installed into its venv, where the wheel's files join its package's folder"
"$python" -m venv --system-site-packages "$work/installed-service-venv"
cp -r "$here/service" "$work/service-to-install"
"$work/installed-service-venv/bin/pip" install -q --no-build-isolation "$work/service-to-install" \
  >"$work/service-pip.log" 2>&1 || { tail -40 "$work/service-pip.log"; exit 1; }
"$work/installed-service-venv/bin/pip" install -q --no-deps "$control_plane_wheel"
site_packages=$("$work/installed-service-venv/bin/python" -c "import sysconfig; print(sysconfig.get_path('purelib'))")
(cd "$work" && "$work/installed-service-venv/bin/python" "$here/check_service.py" "$site_packages/tarnwick_platform")

echo "-- pip install --no-build-isolation from another fresh clone, with the stock neighbours"
fresh_clone "$work/clone-for-pip"
"$python" -m venv --system-site-packages "$work/stock-venv"
"$work/stock-venv/bin/pip" install -q --no-build-isolation "$work/clone-for-pip" >"$work/pip.log" 2>&1 ||
  { tail -40 "$work/pip.log"; exit 1; }
"$work/stock-venv/bin/pip" install -q "$stock_wheel"
(cd "$work" && "$work/stock-venv/bin/python" "$here/check_stock.py")
# The rows of "what a host does to a Python module", on the installed package.
(cd "$work" && "$work/stock-venv/bin/python" -m pytest -q -p no:cacheprovider \
  "$work/clone/tests/python/test_module_as_python.py")
(cd "$work" && MYPY_CACHE_DIR="$work/mypy-cache" "$work/stock-venv/bin/python" -m mypy.stubtest \
  --allowlist "$work/clone/python/stubtest-allowlist.txt" tarnwick_platform.control_plane)

echo "-- the stock neighbours refuse the import while the service's package is on sys.path too"
if (cd "$work" && "$work/stock-venv/bin/python" -c "
import sys; sys.path.append('$work/service'); import tarnwick_platform.control_plane" 2>"$work/refusal.txt"); then
  echo "the import succeeded with the stock neighbours bound beside the service's package" >&2
  exit 1
fi
grep -q "pip uninstall tarnwick-platform-stock-neighbours" "$work/refusal.txt" ||
  { cat "$work/refusal.txt" >&2; exit 1; }
tail -1 "$work/refusal.txt"
echo "-- packaging: all checks passed"

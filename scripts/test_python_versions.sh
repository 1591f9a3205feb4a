#!/usr/bin/env bash
# The Python binding on the other CPython versions it is built for: the default build tests it on
# the system's 3.11; this builds it once more with each interpreter named here and runs
# tests/python on that build, through CTest's python label (the stubs' check stays with 3.11:
# Debian's mypy is compiled for 3.11 alone).
#
#   scripts/test_python_versions.sh [VERSION...]     # default: $TARNWICK_PYTHON_VERSIONS, or 3.12 3.13
#
# Each VERSION is found in pyenv ($PYENV_ROOT, /root/.pyenv unless set) as the newest
# versions/VERSION.*/bin/pythonVERSION; build/python-VERSION is its build (the default preset's
# settings, the binding and the library alone). A VERSION with no interpreter FAILS the run: a
# machine of the kind this project runs on has them, so a missing one is a broken machine, not a
# pass. A machine that has none sets TARNWICK_PYTHON_VERSIONS to the versions it has, or to the
# empty string to skip them all (said so in the output).
#
# The pyenv interpreters have no pytest of their own and none can be downloaded: Debian's pytest
# (python3-pytest, pure Python) is lent to them, its packages linked into a folder of their own
# (build/python-VERSION/pytest-site) that is all they are given besides the build tree.
set -euo pipefail
cd "$(dirname "$0")/.."
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4}

if [[ $# -gt 0 ]]; then
  versions=("$@")
else
  read -r -a versions <<<"${TARNWICK_PYTHON_VERSIONS-3.12 3.13}"
fi
if [[ ${#versions[@]} -eq 0 ]]; then
  echo "python versions: skipped (TARNWICK_PYTHON_VERSIONS is empty)"
  exit 0
fi

pyenv_root=${PYENV_ROOT:-/root/.pyenv}
debian_site=/usr/lib/python3/dist-packages
pytest_packages=(pytest _pytest py.py pluggy iniconfig packaging attr attrs)

interpreter_for() {  # the newest pyenv interpreter of version $1, or nothing
  local found
  found=$(ls -d "$pyenv_root"/versions/"$1".*/bin/python"$1" 2>/dev/null | sort -V | tail -n 1)
  [[ -n $found && -x $found ]] && echo "$found"
}

missing=()
for version in "${versions[@]}"; do
  [[ -n $(interpreter_for "$version") ]] || missing+=("$version")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "python versions: no interpreter for ${missing[*]} in $pyenv_root/versions" \
    "(set TARNWICK_PYTHON_VERSIONS to the versions this machine has, or to '' to skip them)" >&2
  exit 1
fi

for version in "${versions[@]}"; do
  interpreter=$(interpreter_for "$version")
  build_dir=build/python-$version
  echo "== Python $version: $interpreter ($($interpreter -c 'import sys; print(sys.version.split()[0])'))"

  site=$build_dir/pytest-site
  rm -rf "$site"
  mkdir -p "$site"
  for package in "${pytest_packages[@]}"; do
    if [[ ! -e $debian_site/$package ]]; then
      echo "python versions: $debian_site/$package is missing (scripts/setup.sh installs python3-pytest)" >&2
      exit 1
    fi
    ln -s "$debian_site/$package" "$site/$package"
  done

  cmake --preset default -B "$build_dir" -DTARNWICK_BUILD_APPS=OFF -DTARNWICK_BUILD_BENCH=OFF \
    -DPython_EXECUTABLE="$interpreter" -DTARNWICK_PYTEST_PATH="$PWD/$site" >"$build_dir.configure.log" \
    || { cat "$build_dir.configure.log"; exit 1; }
  cmake --build "$build_dir" --target tarnwick_python_control_plane
  ctest --test-dir "$build_dir" -L python -E '^python_stubtest$' -j4 --output-on-failure --no-tests=error --timeout 300
done

#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the benchmarks and the fuzzers need.
# Safe to run again: it installs only what is missing and runs `apt-get update` at most once.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libsimdjson-dev nlohmann-json3-dev libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  pybind11-dev python3-dev python3-pytest
  python3-setuptools python3-wheel python3-build python3-venv mypy
  clang libclang-rt-14-dev clang-format
  # the program as a service: HTTP server and client, sd_notify; their tests read the metrics with
  # a real exposition-format parser and load the status page in a headless browser
  libcpp-httplib-dev libsystemd-dev python3-prometheus-client chromium systemd openssl
  # database registries; their tests start their own PostgreSQL server, the benchmarks compare
  # with the sqlite3 and psql shells
  libsqlite3-dev libpq-dev postgresql sqlite3
  # the Debian package (scripts/package.sh): the man page is made from --help, lintian checks it
  help2man lintian dpkg-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "setup: installing ${missing[*]}" >&2
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

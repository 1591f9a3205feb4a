#!/usr/bin/env bash
# Installs the Debian packages this project needs, in two tiers:
#   scripts/setup.sh program   what building and running the host program need (scripts/demo.sh)
#   scripts/setup.sh           all of it: the program's, then the tests', the benchmarks', the
#                              fuzzers' and CI's (scripts/test.sh and the other scripts)
# Safe to run again: it installs only what is missing and runs `apt-get update` at most once.
set -euo pipefail

tier=${1:-all}
case $tier in
  program | all) ;;
  *) echo "setup.sh: unknown tier \"$tier\" (program or nothing, for all)" >&2; exit 2 ;;
esac

# The host program: compiler and build tools, the JSON and command-line libraries, the HTTP
# server (Boost.Asio and Boost.Beast) and client (libcurl), sd_notify, the SQLite and
# PostgreSQL clients.
program_packages=(
  build-essential cmake ninja-build pkg-config
  libsimdjson-dev nlohmann-json3-dev libcli11-dev
  libboost-dev libcurl4-openssl-dev libsystemd-dev libsqlite3-dev libpq-dev
)

# Everything else, with what needs it.
test_packages=(
  # the C++ tests and benchmarks, the Python binding, its packaging and type checks
  libgtest-dev libgmock-dev libbenchmark-dev
  pybind11-dev python3-dev python3-pytest
  python3-setuptools python3-wheel python3-build python3-venv mypy
  # the fuzzers and the formatting check
  clang libclang-rt-14-dev clang-format
  # the program's tests: metrics read with a real exposition-format parser, the status page loaded
  # in a headless browser, TLS certificates, the unit checked by systemd's verifier
  python3-prometheus-client chromium systemd openssl
  # the database tests start their own PostgreSQL server; the benchmarks compare with the sqlite3
  # and psql shells
  postgresql sqlite3
  # the example alert rules are checked and unit-tested with Prometheus' own promtool, also
  # against the real program's metrics (the tests read the rules with PyYAML)
  prometheus python3-yaml
  # CI: the service under a booted systemd and the README's commands on a fresh Debian, each in a
  # container made from the Debian archive (tests/container/)
  systemd-container debootstrap
  # the status port's benchmark loads it with wrk
  wrk
  # the Debian package (scripts/package.sh): the man page is made from --help, lintian checks it
  help2man lintian dpkg-dev
  # the leader lock's fault test cuts an instance off in network namespaces of its own
  iproute2 nftables
)

packages=("${program_packages[@]}")
if [[ $tier == all ]]; then
  packages+=("${test_packages[@]}")
fi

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

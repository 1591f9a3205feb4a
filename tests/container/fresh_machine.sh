#!/usr/bin/env bash
# The README's two commands on a fresh Debian 12, as a newcomer runs them: a minimal bookworm
# (tests/container/rootfs.sh, nothing added), a clone of this checkout's HEAD in /root/tarnwick,
# then as root in a systemd-nspawn container `scripts/demo.sh` up to its first dispatch line and
# `scripts/test.sh`. Each is timed, with the packages it installed. A step missing from the scripts
# fails here, not on a newcomer's machine.
#
#   tests/container/fresh_machine.sh [REPOSITORY]   (default: this checkout)
#
# The container shares the host's network (the scripts install from the Debian archive); its file
# system, /tmp and processes are its own, and all of it is removed at the end. Needs root,
# systemd-nspawn and debootstrap (scripts/setup.sh installs both).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=${1:-$(cd "$here/../.." && pwd)}
work=$(mktemp -d /var/tmp/tarnwick-fresh.XXXXXX)
trap 'rm -rf "$work"' EXIT
root=$work/root

"$here/rootfs.sh" "$root"
if git -C "$repo" rev-parse --git-dir >/dev/null 2>&1; then
  git clone -q "$repo" "$root/root/tarnwick"
  git -C "$root/root/tarnwick" checkout -q "$(git -C "$repo" rev-parse HEAD)"
else  # a tree copied without git: everything but its builds
  mkdir -p "$root/root/tarnwick"
  tar -C "$repo" --exclude=./build --exclude=./python/build --exclude=./dist -cf - . |
    tar -C "$root/root/tarnwick" -xf -
fi
cp "$here/fresh_machine_steps.sh" "$root/root/"

# --register=no --keep-unit: this machine's PID 1 may not be systemd, so there is neither a
# machined to register with nor a service manager to ask for a scope. CAP_NET_ADMIN, which root
# on a machine of its own has and nspawn withholds unless the network is private: the partition
# test makes network namespaces of its own (and skips without them). The build's parallelism, if
# set, passes through.
systemd-nspawn --quiet --register=no --keep-unit --machine="tarnwick-fresh-$$" --console=pipe \
  --capability=CAP_NET_ADMIN \
  --directory="$root" --chdir=/root/tarnwick \
  --setenv=CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-}" \
  /bin/bash /root/fresh_machine_steps.sh < /dev/null

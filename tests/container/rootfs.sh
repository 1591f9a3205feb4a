#!/usr/bin/env bash
# Lays a Debian 12 root file system (debootstrap --variant=minbase bookworm, from the Debian mirror
# apt is configured with here) into DIR, with PACKAGE... added: the container tests' machine.
#
#   tests/container/rootfs.sh DIR [PACKAGE...]
#
# The debootstrap'd tree is kept as a tarball under $TARNWICK_CI_CACHE (default
# /var/cache/tarnwick-ci), named by a hash of the suite, the mirror and the package list, so that
# a second run unpacks it (seconds) instead of bootstrapping again (about half a minute plus what
# the packages add); a changed list makes a new tarball, and one unused for two weeks is removed.
# Needs root and debootstrap
# (scripts/setup.sh installs it).
set -euo pipefail
if (($# < 1)); then
  echo "usage: tests/container/rootfs.sh DIR [PACKAGE...]" >&2
  exit 2
fi
dir=$1
shift
suite=bookworm
cache=${TARNWICK_CI_CACHE:-/var/cache/tarnwick-ci}

# The mirror apt reads bookworm's main component from, as `apt-cache policy` lists it (one-line
# and deb822 sources alike): "500 http://deb.debian.org/debian bookworm/main amd64 Packages".
mirror=$(apt-cache policy | awk -v want="$suite/main" '$3 == want && $2 ~ /^https?:/ { print $2; exit }')
if [[ -z $mirror ]]; then
  echo "rootfs.sh: apt has no $suite main source (see /etc/apt/sources.list*; run apt-get update)" >&2
  exit 1
fi

include=$(printf '%s\n' "$@" | sort -u | paste -sd, -)
key=$(printf '%s\n' "$suite" minbase "$mirror" "$include" | sha256sum | cut -c1-16)
tarball=$cache/$suite-minbase-$key.tar
mkdir -p "$cache"
started=$SECONDS
exec 9>"$cache/.lock"  # one bootstrap at a time; a second caller then finds the tarball
flock 9
if [[ ! -f $tarball ]]; then
  work=$(mktemp -d "$cache/bootstrap.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  echo "rootfs: debootstrap --variant=minbase $suite from $mirror${include:+, with $include}" >&2
  if ! debootstrap --variant=minbase ${include:+--include="$include"} "$suite" "$work/root" "$mirror" \
      > "$work/debootstrap.log" 2>&1; then
    tail -n 30 "$work/debootstrap.log" >&2
    echo "rootfs.sh: debootstrap failed (log above)" >&2
    exit 1
  fi
  rm -rf "$work/root/var/cache/apt/archives/"*.deb
  tar -C "$work/root" --numeric-owner -cf "$work/root.tar" .
  mv "$work/root.tar" "$tarball"
  echo "rootfs: bootstrapped in $((SECONDS - started)) s, kept as $tarball" >&2
fi
touch "$tarball"  # in use: kept; trees of lists unused for two weeks go
find "$cache" -maxdepth 1 -name "$suite-minbase-*.tar" -mtime +14 -delete
flock -u 9
mkdir -p "$dir"
tar -C "$dir" --numeric-owner -xf "$tarball"
echo "rootfs: $suite minbase${include:+ + $include} in $dir ($((SECONDS - started)) s)" >&2

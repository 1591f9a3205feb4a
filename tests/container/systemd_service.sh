#!/usr/bin/env bash
# The Debian package under a real systemd: a Debian 12 container (tests/container/rootfs.sh, with
# systemd, D-Bus, Node.js and the package's dependencies) booted with systemd-nspawn, in which
# tests/container/service_checks.sh runs as a unit: the package installed, the service started
# with a provider's secret from LoadCredential= and dispatching through a Node.js command,
# reloaded, caught by its watchdog, stopped.
#
#   tests/container/systemd_service.sh PACKAGE.deb
#
# The container has a network of its own (loopback only) and shares nothing writable with this
# machine but its own folder, removed at the end; the whole run is bounded (about a minute when
# the root file system is cached). Prints the checks' log, and on failure the boot's console.
# Needs root, systemd-nspawn and debootstrap (scripts/setup.sh installs both).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if (($# != 1)) || [[ ! -f $1 ]]; then
  echo "usage: tests/container/systemd_service.sh PACKAGE.deb" >&2
  exit 2
fi
package=$(realpath "$1")
bound_seconds=300
work=$(mktemp -d /var/tmp/tarnwick-systemd.XXXXXX)
trap 'rm -rf "$work"' EXIT
root=$work/root
started=$SECONDS

# The package's dependencies come with the root file system, so that it installs offline: each
# of its Depends, the first of any alternatives, without the version.
depends=$(dpkg-deb -f "$package" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/[[:space:]]//g' | grep . || true)
# shellcheck disable=SC2086
"$here/rootfs.sh" "$root" systemd systemd-sysv dbus nodejs $depends

cp "$package" "$root/root/package.deb"
cp "$here/service_checks.sh" "$root/root/"
install -D -m 0644 "$here/dispatch_recorder.js" "$root/usr/local/lib/tarnwick-test/dispatch_recorder.js"
cat > "$root/etc/systemd/system/service-checks.service" <<'UNIT'
[Unit]
Description=The control plane's service checks
After=basic.target dbus.service
[Service]
Type=oneshot
ExecStart=/bin/bash /root/service_checks.sh
TimeoutStartSec=240
StandardOutput=append:/root/service-checks.log
StandardError=inherit
# The checks' status becomes the container's exit status, which systemd-nspawn returns.
ExecStopPost=/bin/sh -c 'systemctl exit "$EXIT_STATUS" --no-block'
[Install]
WantedBy=multi-user.target
UNIT
mkdir -p "$root/etc/systemd/system/multi-user.target.wants"
ln -s ../service-checks.service "$root/etc/systemd/system/multi-user.target.wants/"
echo "container: root file system ready in $((SECONDS - started)) s; booting"

# --register=no --keep-unit: this machine's PID 1 may not be systemd, so there is neither a
# machined to register with nor a service manager to ask for a scope. --private-network: the
# service's port and the test's traffic stay inside.
status=0
timeout --kill-after=10 "$bound_seconds" systemd-nspawn --quiet --boot --register=no --keep-unit \
  --private-network --machine="tarnwick-systemd-$$" --console=read-only --directory="$root" \
  > "$work/console.log" 2>&1 < /dev/null || status=$?
cat "$root/root/service-checks.log" 2>/dev/null || echo "container: the checks wrote no log"
if ((status != 0)) || ! grep -q '^\[ *[0-9]* s\] all service checks passed$' "$root/root/service-checks.log" 2>/dev/null; then
  echo "---- the container's console"
  tail -n 60 "$work/console.log"
  echo "container: FAILED (systemd-nspawn exited with $status; $status = 124 means it ran past ${bound_seconds} s)" >&2
  exit 1
fi
echo "container: the service checks passed in $((SECONDS - started)) s"

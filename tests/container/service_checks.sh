#!/usr/bin/env bash
# Inside the booted container (tests/container/systemd_service.sh), as a unit of its systemd: the
# package installed, the service started with a provider's secret from LoadCredential= and a
# Node.js dispatch command, reloaded with a new test interval, caught by its watchdog while stopped
# (SIGSTOP), restarted, stopped. Each step waits for what the service's journal says, within a
# bound; the first one missing fails the test.
set -euo pipefail
unit=tarnwick-control-plane.service
step_timeout=60  # seconds for any one awaited journal line

started=$SECONDS
say() { printf '[%3d s] %s\n' "$((SECONDS - started))" "$*"; }
fail() {
  say "FAILED: $*"
  echo "---- journal of $unit"
  journalctl -u "$unit" --no-pager -o short-precise | tail -n 60
  exit 1
}

# The journal of the unit from here on, one line at a time, for `expect`.
cursor=$(journalctl -n 0 --show-cursor -q | sed -n 's/^-- cursor: //p')
coproc JOURNAL { exec journalctl -f -q -o cat -u "$unit" ${cursor:+--after-cursor="$cursor"}; }
trap 'kill "$JOURNAL_PID" 2>/dev/null || true' EXIT
# Reads the journal up to the next line that matches the extended regular expression $1; the line
# is left in $line. Fails, naming $2, when none comes within the step's bound.
expect() {
  local deadline=$((SECONDS + step_timeout))
  while ((SECONDS < deadline)); do
    if IFS= read -r -t "$((deadline - SECONDS + 1))" line <&"${JOURNAL[0]}"; then
      [[ $line =~ $1 ]] && return 0
    else
      break
    fi
  done
  fail "no journal line for $2 within $step_timeout s (wanted /$1/)"
}
dispatch_ms() { [[ $line =~ at\ ([0-9]+)\ ms ]] && echo "${BASH_REMATCH[1]}"; }

say "systemd $(systemctl --version | awk 'NR == 1 { print $2 }'), $(. /etc/os-release; echo "$PRETTY_NAME")"
dpkg -i /root/package.deb > /root/dpkg.log 2>&1 || { cat /root/dpkg.log; fail "dpkg -i refused the package"; }
say "installed $(dpkg-deb -f /root/package.deb Package) $(dpkg-deb -f /root/package.deb Version)"
say "$unit after the installation: $(systemctl is-enabled "$unit" 2>&1 || true), $(systemctl is-active "$unit" 2>&1 || true)"

# The settings and the fleet the test runs on; the provider and the dispatch command come through a
# drop-in that appends --provider and --dispatch-command to the packaged ExecStart (the latter
# last: what follows it is the command's). A short watchdog and restart delay keep the test within
# seconds.
heartbeat=$(date -u +%Y-%m-%dT%H:%M:%SZ)
cat > /etc/tarnwick/fleet.json <<JSON
{"nodes": [{"node_id": "edge-1"}, {"node_id": "edge-2"}, {"node_id": "edge-3", "lifecycle": "decommissioned"}],
 "agents": [{"node_id": "edge-1", "last_heartbeat": "$heartbeat"}, {"node_id": "edge-2", "last_heartbeat": "$heartbeat"}]}
JSON
write_settings() {
  printf '{"test_interval_seconds": %s, "test_mode": "%s", "heartbeat_stale_after_seconds": 1e9}\n' \
    "$1" "$2" > /etc/tarnwick/control-plane.json
}
write_settings 1 quick
# A provider's secret, as an operator keeps it: a root-only file that systemd hands to the service
# (LoadCredential=); it must reach the program without being in its environment or the journal.
secret="container-test-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
install -d -m 0700 /etc/tarnwick/credentials
(umask 077 && printf '%s' "$secret" > /etc/tarnwick/credentials/edge-cloud)
unit_file=$(systemctl show -P FragmentPath "$unit")
exec_start=$(awk '/^ExecStart=/ { on = 1 } on { line = $0; more = sub(/\\$/, "", line); printf "%s", line; if (!more) exit }' "$unit_file")
mkdir -p /etc/systemd/system/$unit.d
cat > /etc/systemd/system/$unit.d/container-test.conf <<CONF
[Service]
ExecStart=
$exec_start --provider edge-cloud --dispatch-command /usr/bin/node /usr/local/lib/tarnwick-test/dispatch_recorder.js
WatchdogSec=4
RestartSec=1
CONF
systemctl daemon-reload
say "drop-in: $(grep -c . /etc/systemd/system/$unit.d/container-test.conf) lines; ExecStart now ends with --provider edge-cloud --dispatch-command node ...; WatchdogSec=4, RestartSec=1"

security=$(systemd-analyze security "$unit" --no-pager 2>&1 | tail -n 1)
say "systemd-analyze security: $security"
score=$(sed -n 's/.*exposure level for .*: \([0-9.]*\).*/\1/p' <<< "$security")
[[ -n $score ]] || fail "no exposure score in systemd-analyze security's output"
awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }' || fail "exposure score $score is above 2.0"

# 1. Started: Type=notify, so `systemctl restart` returns once the program has said READY=1; then
# dispatches every second through node. (Restart, not start: a package may have started the
# service when it was installed, before the drop-in.)
systemctl restart "$unit" || fail "systemctl restart failed"
main_pid=$(systemctl show -P MainPID "$unit")
say "started: $(systemctl is-active "$unit"), main PID $main_pid, status \"$(systemctl show -P StatusText "$unit")\""
expect 'providers with credentials: edge-cloud' "the start line naming the provider with credentials"
say "program: $line"
if tr '\0' '\n' < "/proc/$main_pid/environ" | grep -qF "$secret"; then fail "the secret is in the program's environment"; fi
expect 'dispatched through node at [0-9]+ ms: mode quick' "a dispatch through node"
say "dispatch: $line"
expect 'dispatched through node at [0-9]+ ms: mode quick' "a second dispatch"
say "dispatch: $line"

# 2. Reloaded with a new test interval (4 s) and mode: the same process, its next waits the new
# ones. Every dispatch after the first in the new mode comes well over 1 s after the one before it
# (2.5 s at least: node's start-up time varies with the machine's load); no upper bound is
# asserted.
write_settings 4 full
systemctl reload "$unit" || fail "systemctl reload failed"
say "reloaded: $(systemctl is-active "$unit"), main PID $(systemctl show -P MainPID "$unit")"
[[ $(systemctl show -P MainPID "$unit") == "$main_pid" ]] || fail "the reload restarted the program"
expect 'SIGHUP' "the program's line on the reload"
say "program: $line"
expect 'dispatched through node at [0-9]+ ms: mode full' "a dispatch with the new settings"
say "dispatch: $line"
previous=$(dispatch_ms)
for n in 1 2; do
  expect 'dispatched through node at [0-9]+ ms: mode full' "dispatch $((n + 1)) with the new settings"
  gap=$(($(dispatch_ms) - previous))
  previous=$(dispatch_ms)
  say "dispatch: $line ($gap ms after the one before)"
  ((gap >= 2500)) || fail "a dispatch came $gap ms after the one before, though the new interval is 4 s"
done

# 3. The watchdog: a stopped process sends no pings; systemd kills it after WatchdogSec and
# Restart=on-failure starts a new one, which dispatches again.
kill -STOP "$main_pid"
say "sent SIGSTOP to $main_pid"
expect 'Watchdog timeout' "the watchdog's timeout"
say "systemd: $line"
expect "Failed with result 'watchdog'" "the failure by watchdog"
say "systemd: $line"
expect 'Scheduled restart job' "the restart"
say "systemd: $line"
expect 'dispatched through node at [0-9]+ ms: mode full' "a dispatch of the restarted service"
new_pid=$(systemctl show -P MainPID "$unit")
say "dispatch: $line (main PID now $new_pid, restarts: $(systemctl show -P NRestarts "$unit"))"
[[ $new_pid != "$main_pid" && $new_pid != 0 ]] || fail "the service was not restarted"

if journalctl --no-pager -q | grep -qF "$secret"; then fail "the secret is in the journal"; fi
say "the provider's secret is in neither the program's environment nor the journal"

# 4. Stopped: SIGTERM, the program stops its loops and exits 0.
systemctl stop "$unit" || fail "systemctl stop failed"
result=$(systemctl show -P Result "$unit") status=$(systemctl show -P ExecMainStatus "$unit")
say "stopped: $(systemctl is-active "$unit" || true), result $result, exit status $status"
[[ $result == success && $status == 0 ]] || fail "the stop was not clean (result $result, status $status)"
say "all service checks passed"

"""What /healthz, /readyz and the systemd watchdog mean under trouble: a dispatch command that
hangs and a PostgreSQL server paused with SIGSTOP make the service stuck (not alive) and its fleet
stale (not ready), and both recover once the hang ends."""

import contextlib
import os
import signal
import socket
import time

import pytest

from program_harness import GUARD_SECONDS, environment, run_once, script, write_json
from test_status import PREFIX, get, samples, serving_url
from test_systemd import notify_socket  # noqa: F401 (a fixture)

FLEET = {"nodes": [{"node_id": "n1"}, {"node_id": "n2"}],
         "agents": [{"node_id": "n1", "last_heartbeat": "2099-01-01T00:00:00Z"},
                    {"node_id": "n2", "last_heartbeat": "2099-01-01T00:00:00Z"}]}

HANG = """#!/bin/sh
cat > /dev/null
echo started >&2
read line < "{dir}/release"
"""


def wait_until(what, probe):
    """Calls probe() until it returns something true, which it returns; guarded against a hang."""
    deadline = time.monotonic() + GUARD_SECONDS
    while not (found := probe()):
        assert time.monotonic() < deadline, f"never: {what}"
        time.sleep(0.02)
    return found


def metric(url, name, **labels):
    values, _ = samples(get(url + "metrics")[2])
    return values.get((PREFIX + name, frozenset(labels.items())))


def test_a_hanging_dispatch_is_stuck_for_healthz_and_the_watchdog_until_it_ends(
        start, tmp_path, notify_socket):  # noqa: F811
    receiver, path = notify_socket
    os.mkfifo(tmp_path / "release")
    hang = script(tmp_path, "hang", HANG.format(dir=tmp_path))
    config = {"sync_interval_seconds": 3600, "test_interval_seconds": 0.05,
              "heartbeat_stale_after_seconds": 60, "test_mode": "full", "test_parallel": 1}
    running = start("run", "--fleet", write_json(tmp_path, "fleet.json", FLEET),
                    "--config", write_json(tmp_path, "config.json", config),
                    "--dispatch-command", hang, "--pass-stuck-after", "1",
                    "--listen", "127.0.0.1:0",
                    env=environment(NOTIFY_SOCKET=path, WATCHDOG_USEC="100000"))
    url = serving_url(running)
    assert receiver.recv(4096).startswith(b"READY=1")
    running.wait_for_line(lambda l: l == "[dispatch:hang] started", "stderr", "the hang")
    assert get(url + "healthz")[::2] == (200, "ok\n")  # under way, not yet past its bound
    assert metric(url, "in_progress", loop="scheduler") == 1
    assert metric(url, "in_progress_since_timestamp_seconds", loop="scheduler") > 1.7e9
    assert metric(url, "in_progress_since_timestamp_seconds", loop="sync") is None

    status, _, body = wait_until("healthz fails", lambda: (h := get(url + "healthz"))[0] == 503
                                 and h)
    assert body.startswith("stuck: the scheduling pass has run for ")
    assert body.endswith(" s, over its bound of 1 s\n")
    assert metric(url, "stuck", loop="scheduler") == 1 and metric(url, "alive") == 0
    assert metric(url, "stuck", loop="sync") == 0
    assert get(url + "readyz")[0] == 200  # the fleet itself is fresh: no sync runs here
    page = get(url)[2]
    assert 'id="overall" class="failing"' in page and "stuck" in page

    # No ping while stuck. The socket's queue holds only a few datagrams, so a ping decided before
    # the bound passed may still be blocked in the program's send: it arrives during a first
    # window, and then a second window of several watchdog periods passes without any.
    receiver.setblocking(False)
    for _ in range(2):
        with contextlib.suppress(BlockingIOError):
            while True:
                receiver.recv(4096)
        window_end = time.monotonic() + 0.5
        while time.monotonic() < window_end:
            assert get(url + "healthz")[0] == 503
    with pytest.raises(BlockingIOError):
        receiver.recv(4096)

    with open(tmp_path / "release", "w") as release:  # the hang ends: the service recovers
        release.write("go\n")
    receiver.setblocking(True)
    receiver.settimeout(GUARD_SECONDS)
    assert receiver.recv(4096) == b"WATCHDOG=1"
    wait_until("healthz recovers", lambda: get(url + "healthz")[0] == 200)
    running.send(signal.SIGTERM)
    assert running.wait_for_exit() == 0


def cluster_pids(server):
    """The paused server's processes: the postmaster and every child of it."""
    with open(os.path.join(server.data, "postmaster.pid")) as f:
        postmaster = int(f.readline())
    pids = [postmaster]
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            with contextlib.suppress(OSError):
                with open(f"/proc/{entry}/stat") as stat:
                    if int(stat.read().rsplit(")", 1)[1].split()[1]) == postmaster:
                        pids.append(int(entry))
    return pids


def test_a_paused_database_makes_the_fleet_stale_and_the_sync_stuck(start, program, tmp_path):
    from database_harness import PostgresServer
    server = PostgresServer()
    paused = []
    try:
        url = server.url(server.new_database())
        env = {**environment(TARNWICK_CREDENTIALS_DB="x"), **server.env()}
        fleet = write_json(tmp_path, "fleet.json", FLEET)
        done = run_once(program, "registry", "import", "--fleet", fleet, "--registry", url, env=env)
        assert done.returncode == 0, done.stderr
        config = {"sync_interval_seconds": 0.2, "test_interval_seconds": 3600,
                  "heartbeat_stale_after_seconds": 60, "test_mode": "full", "test_parallel": 1}
        running = start("run", "--registry", url, "--provider", "db",
                        "--config", write_json(tmp_path, "config.json", config),
                        "--sync-stuck-after", "2", "--listen", "127.0.0.1:0", env=env)
        base = serving_url(running)
        wait_until("a sync succeeds", lambda: (metric(base, "syncs_total", outcome="succeeded")
                                               or 0) >= 1)
        assert get(base + "readyz")[::2] == (200, "ready\n")
        assert metric(base, "config_fleet_max_age_seconds") == 1  # 3 intervals, at least 1 s
        assert metric(base, "registry_nodes") == 2 and metric(base, "registry_agents") == 2

        paused = cluster_pids(server)
        for pid in paused:
            os.kill(pid, signal.SIGSTOP)
        status, _, body = wait_until("readyz fails",
                                     lambda: (r := get(base + "readyz"))[0] == 503 and r)
        assert body.startswith("the fleet is stale: the last successful sync was ")
        assert body.endswith(" s ago, over the 1 s allowed (3 sync intervals)\n")
        assert metric(base, "ready") == 0
        status, _, body = wait_until("healthz fails",
                                     lambda: (h := get(base + "healthz"))[0] == 503 and h)
        assert body.startswith("stuck: the sync has run for ") and "bound of 2 s" in body
        assert metric(base, "stuck", loop="sync") == 1
        page = get(base)[2]
        assert 'id="overall" class="failing"' in page and "the fleet is stale" in page

        for pid in paused:
            os.kill(pid, signal.SIGCONT)
        paused = []
        wait_until("healthz recovers", lambda: get(base + "healthz")[0] == 200)
        wait_until("readyz recovers", lambda: get(base + "readyz")[0] == 200)
        running.send(signal.SIGTERM)
        assert running.wait_for_exit() == 0
    finally:
        for pid in paused:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGCONT)
        server.close()


@pytest.mark.parametrize("args, fragment", [
    (["--sync-stuck-after", "0"], "--sync-stuck-after: must be a number of seconds above 0"),
    (["--pass-stuck-after", "-1"], "--pass-stuck-after: must be a number of seconds above 0"),
    (["--ready-within-syncs", "0"], "--ready-within-syncs: must be a number above 0"),
])
def test_bad_bounds_are_refused_before_anything_starts(program, tmp_path, args, fragment):
    from program_harness import assert_refused_on_one_line
    result = run_once(program, "run", "--fleet", write_json(tmp_path, "f.json", FLEET), *args,
                      env=environment())
    assert_refused_on_one_line(result, [fragment])

"""Two instances with one leader lock, faults injected while the leader's test run is under way:
its lock session terminated, the leader paused (SIGSTOP) or killed (SIGKILL), and, where the
machine allows network namespaces, the leader cut off from the server by a partition. Every test
run takes an exclusive flock for as long as it lives, so a run that starts while another still
lives is seen, however the first one ended; each fault must end the old leader's run before the
new leader starts its own, and the new leader's term must be higher. The takeover time (from the
fault to the new leader's run) is printed; TARNWICK_FAULT_ROUNDS repeats each fault.

Also here: an unanswered lock check reports "unknown" (line, metric, status page) and ends the
run; an instance ends its own stale session; a POST under way is aborted when the lock session
ends, and every POST carries the term."""

import http.server
import json
import os
import shutil
import signal
import socket
import statistics
import tempfile
import threading
import time
import urllib.request

import pytest
from prometheus_client.parser import text_string_to_metric_families

from database_harness import PostgresServer
from netns_harness import PartitionedServer
from program_harness import (GUARD_SECONDS, RunningProgram, environment, run_once, script,
                             write_json)

LOCK = "faults"
# Longer than any takeover: a run that its leader failed to end would still live when the next
# leader's run starts, and the flock would say so.
RUN_SECONDS = 60
CONFIG = {"sync_interval_seconds": 3600, "test_interval_seconds": 0.2,
          "heartbeat_stale_after_seconds": "inf"}
ROUNDS = int(os.environ.get("TARNWICK_FAULT_ROUNDS", "1"))

# The test runner: records its start (with the leader's term) in the log and on the events
# socket, holds the flock while it runs, records its end.
RUNNER = """#!/usr/bin/python3
import fcntl, json, os, socket, sys, time
sys.stdin.read()
held = open(os.environ["TW_LOG"] + ".lock", "w")
try:
    fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
    overlapped = False
except BlockingIOError:
    overlapped = True
def record(event):
    line = json.dumps({"event": event, "t": time.monotonic(), "pid": os.getpid(),
                       "instance": os.environ["TW_INSTANCE"], "overlapped": overlapped,
                       "term": int(os.environ["TARNWICK_LEADER_TERM"])})
    with open(os.environ["TW_LOG"], "a") as f:
        f.write(line + "\\n")
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    try:
        s.sendto(line.encode(), os.environ["TW_EVENTS"])
    except OSError:
        pass
record("start")
time.sleep(float(os.environ["TW_RUN_SECONDS"]))
record("end")
"""


def instance_name(pid):
    return f"tarnwick-control-plane on {socket.gethostname()}, pid {pid}"


class Runs:
    """The test runs' log and their start events, waited for as they come."""

    def __init__(self, tmp_path):
        self.folder = tempfile.mkdtemp(prefix="tw-runs-")  # short: a socket path has a limit
        self.events_path = os.path.join(self.folder, "events")
        self.events = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.events.bind(self.events_path)
        self.log = tmp_path / "runs.log"
        self.runner = script(tmp_path, "runner", RUNNER)

    def env(self, name, server_env, run_seconds=RUN_SECONDS):
        return {**environment(), **server_env, "TW_INSTANCE": name, "TW_LOG": str(self.log),
                "TW_EVENTS": self.events_path, "TW_RUN_SECONDS": str(run_seconds)}

    def next_start(self, above_term=0):
        """The next run to start with a term above `above_term`."""
        deadline = time.monotonic() + GUARD_SECONDS
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                pytest.fail(f"no run with a term above {above_term}; log: {self.records()}")
            self.events.settimeout(left)
            try:
                record = json.loads(self.events.recv(65536))
            except socket.timeout:
                continue
            if record["event"] == "start" and record["term"] > above_term:
                return record

    def records(self):
        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text().splitlines()]

    def close(self):
        self.events.close()
        shutil.rmtree(self.folder, ignore_errors=True)


@pytest.fixture
def runs(tmp_path):
    made = Runs(tmp_path)
    yield made
    made.close()


@pytest.fixture(scope="module")
def postgres():
    server = PostgresServer()
    yield server
    server.close()


def registry_with_one_node(program, tmp_path, url, env):
    fleet = write_json(tmp_path, "fleet.json", {"nodes": [{"node_id": "n1"}],
                                                "agents": [{"node_id": "n1"}]})
    for args in (["import", "--fleet", fleet], ["heartbeat", "n1"]):
        done = run_once(program, "registry", *args, "--registry", url, env=env)
        assert done.returncode == 0, done.stderr


def run_args(tmp_path, url, *extra):
    config = write_json(tmp_path, "config.json", CONFIG)
    return ["run", "--registry", url, "--config", config, "--leader-lock", LOCK, *extra]


def started(argv, env, what):
    running = RunningProgram(*argv, env=env, merged=True)
    line = running.wait_for_line(lambda l: "press Ctrl-C" in l, what=f"start line of {what}")
    return running, line


def lock_backend_pid(server, database, pid):
    """The server process of the lock session of the instance with process id `pid`."""
    found = server.psql(f"SELECT pid FROM pg_stat_activity WHERE application_name = "
                        f"'{instance_name(pid)}'", database).split()
    assert len(found) == 1, found
    return int(found[0])


def check_no_overlap(runs, old_term, fault_at):
    """No run overlapped another; the old leader's runs (`old_term`) started before the fault and
    were ended, never finished (they were 60 s long)."""
    records = runs.records()
    assert not [r for r in records if r["overlapped"]], f"two runs overlapped: {records}"
    old = [r for r in records if r["term"] == old_term]
    assert old and all(r["event"] == "start" and r["t"] < fault_at for r in old), records


def report(fault, takeovers):
    line = (f"takeover after {fault}: " + ", ".join(f"{t:.2f}" for t in takeovers) +
            f" s (min {min(takeovers):.2f}, median {statistics.median(takeovers):.2f}, "
            f"max {max(takeovers):.2f}; {len(takeovers)} rounds, 0 overlaps)")
    print(line)
    artefacts = os.environ.get("TARNWICK_ARTEFACTS")
    if artefacts:
        os.makedirs(artefacts, exist_ok=True)
        with open(os.path.join(artefacts, "leader_takeover.txt"), "a") as f:
            f.write(line + "\n")


@pytest.mark.parametrize("fault", ["terminate", "sigstop", "sigkill"])
def test_no_two_runs_overlap_when_the_leader_fails_mid_run(program, tmp_path, postgres, runs,
                                                           fault, capsys):
    takeovers = []
    for _ in range(ROUNDS):
        database = postgres.new_database()
        url = postgres.url(database)
        registry_with_one_node(program, tmp_path, url, postgres.env())
        args = run_args(tmp_path, url, "--dispatch-command", runs.runner)
        instances = {}
        try:
            instances["a"], line = started([program, *args], runs.env("a", postgres.env()), "a")
            assert f"leader lock {LOCK}: leading (term " in line
            instances["b"], line = started([program, *args], runs.env("b", postgres.env()), "b")
            assert f"leader lock {LOCK}: following (held by {instance_name(instances['a'].process.pid)}" in line
            first = runs.next_start()
            assert first["instance"] == "a"
            a = instances["a"]
            backend = lock_backend_pid(postgres, database, a.process.pid)
            fault_at = time.monotonic()
            if fault == "terminate":
                postgres.psql(f"SELECT pg_terminate_backend({backend})", database)
            else:
                a.send(signal.SIGSTOP if fault == "sigstop" else signal.SIGKILL)
            # Either instance may lead next (after a terminated session, the old leader may take
            # the lock again), under a higher term.
            new_run = runs.next_start(above_term=first["term"])
            takeovers.append(new_run["t"] - fault_at)
            if fault == "sigstop":
                a.send(signal.SIGCONT)
            if fault != "sigkill":
                # The old leader says why its run ended and that it no longer leads.
                a.wait_for_line(lambda l: "was ended: this instance's leadership was lost" in l,
                                what="the failed pass of the old leader")
            check_no_overlap(runs, first["term"], fault_at)
        finally:
            for running in instances.values():
                running.close()
        runs.log.unlink()
    with capsys.disabled():
        report(fault, takeovers)


def test_no_two_runs_overlap_when_the_leader_is_cut_off(program, tmp_path, runs, capsys):
    takeovers = []
    with PartitionedServer() as net:
        server = net.server
        for _ in range(ROUNDS):
            database = server.new_database()
            registry_with_one_node(program, tmp_path, server.url(database), server.env())
            instances = {}
            try:
                for name in ("a", "b"):
                    args = run_args(tmp_path, net.url(name, database), "--dispatch-command",
                                    runs.runner)
                    instances[name], line = started(net.inside(name, program, *args),
                                                    runs.env(name, server.env()), name)
                    assert f"leader lock {LOCK}: " + ("leading" if name == "a" else "following") in line
                first = runs.next_start()
                assert first["instance"] == "a"
                fault_at = time.monotonic()
                net.cut("a")
                a = instances["a"]
                a.wait_for_line(lambda l: f"leader lock {LOCK}: unknown" in l,
                                what="the cut-off leader saying it cannot know")
                a.wait_for_line(lambda l: "was ended: this instance's leadership was lost" in l,
                                what="the cut-off leader ending its run")
                new_run = runs.next_start(above_term=first["term"])
                assert new_run["instance"] == "b"
                takeovers.append(new_run["t"] - fault_at)
                net.heal("a")
                a.wait_for_line(lambda l: f"leader lock {LOCK}: following" in l,
                                what="the healed instance following the new leader")
                check_no_overlap(runs, first["term"], fault_at)
            finally:
                for running in instances.values():
                    running.close()
            runs.log.unlink()
    with capsys.disabled():
        report("partition", takeovers)


def samples(text):
    return {(s.name, frozenset(s.labels.items())): s.value
            for family in text_string_to_metric_families(text) for s in family.samples}


def test_an_unanswered_check_reports_unknown_ends_the_run_and_its_stale_session(
        program, tmp_path, postgres, runs):
    database = postgres.new_database()
    url = postgres.url(database)
    registry_with_one_node(program, tmp_path, url, postgres.env())
    args = run_args(tmp_path, url, "--listen", "127.0.0.1:0", "--dispatch-command", runs.runner)
    a, line = started([program, *args], runs.env("a", postgres.env()), "a")
    backend = None
    try:
        status_url = a.wait_for_line(lambda l: "serving the status page" in l,
                                     what="serving line").rsplit(" ", 1)[1]
        first = runs.next_start()
        backend = lock_backend_pid(postgres, database, a.process.pid)
        os.kill(backend, signal.SIGSTOP)  # the lock session stops answering, its socket stays
        line = a.wait_for_line(lambda l: f"leader lock {LOCK}: unknown" in l, what="unknown")
        assert "the lock check has had no answer for 1 s" in line
        with urllib.request.urlopen(status_url + "metrics", timeout=GUARD_SECONDS) as response:
            values = samples(response.read().decode())
        with urllib.request.urlopen(status_url, timeout=GUARD_SECONDS) as response:
            page = response.read().decode()
        prefix = "tarnwick_control_plane_"
        assert values[(prefix + "leader", frozenset())] == 0
        assert values[(prefix + "leader_state", frozenset({("state", "unknown")}))] == 1
        assert values[(prefix + "leader_state", frozenset({("state", "leading")}))] == 0
        assert "unknown (the lock check has had no answer" in page
        a.wait_for_line(lambda l: "was ended: this instance's leadership was lost" in l,
                        what="the run ended")
        assert [r["event"] for r in runs.records()] == ["start"]
        a.wait_for_line(lambda l: "no answer within 6 s; connecting again" in l,
                        what="the connection given up")
        line = a.wait_for_line(lambda l: "ended this instance's own earlier session" in l,
                               what="the stale session ended")
        assert f"(server pid {backend})" in line
        os.kill(backend, signal.SIGCONT)  # only now can it act on the termination
        backend = None
        a.wait_for_line(lambda l: f"leader lock {LOCK}: leading (term {first['term'] + 1};" in l,
                        what="leading again")
        assert runs.next_start(above_term=first["term"])["instance"] == "a"
    finally:
        if backend:
            os.kill(backend, signal.SIGCONT)
        a.close()


class HeldPosts(http.server.BaseHTTPRequestHandler):
    """Answers each POST only once the test lets it go; records the term header."""

    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        self.server.terms.append(self.headers.get("X-Tarnwick-Leader-Term"))
        self.server.arrived.release()
        self.server.release.wait(GUARD_SECONDS)
        try:
            self.send_response(200)
            self.end_headers()
        except OSError:
            pass

    def log_message(self, *args):
        pass


def test_a_post_carries_the_term_and_is_aborted_when_the_lock_session_ends(program, tmp_path,
                                                                          postgres):
    database = postgres.new_database()
    url = postgres.url(database)
    registry_with_one_node(program, tmp_path, url, postgres.env())
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), HeldPosts)
    server.daemon_threads = True
    server.terms, server.arrived, server.release = [], threading.Semaphore(0), threading.Event()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    target = f"http://127.0.0.1:{server.server_address[1]}/runs"
    a, _ = started([program, *run_args(tmp_path, url, "--dispatch-url", target)],
                   {**environment(), **postgres.env()}, "a")
    try:
        assert server.arrived.acquire(timeout=GUARD_SECONDS)
        postgres.psql(f"SELECT pg_terminate_backend({lock_backend_pid(postgres, database, a.process.pid)})",
                      database)
        a.wait_for_line(lambda l: f"POST to {target} was aborted: this instance's leadership" in l,
                        what="the aborted POST")
        # It takes the lock again with the next term, and its next POST carries it.
        assert server.arrived.acquire(timeout=GUARD_SECONDS)
        assert server.terms[:2] == ["1", "2"]
    finally:
        server.release.set()
        a.close()
        server.shutdown()


def test_a_leaders_runs_that_finish_in_time_succeed_and_carry_its_term(program, tmp_path,
                                                                       postgres, runs):
    database = postgres.new_database()
    url = postgres.url(database)
    registry_with_one_node(program, tmp_path, url, postgres.env())
    args = run_args(tmp_path, url, "--dispatch-command", runs.runner)
    a, _ = started([program, *args], runs.env("a", postgres.env(), run_seconds=0.1), "a")
    try:
        for _ in range(3):
            assert runs.next_start()["term"] == 1
        a.send(signal.SIGTERM)
        assert a.wait_for_exit() == 0
        records = runs.records()
        assert [r["event"] for r in records[:4]] == ["start", "end", "start", "end"]
        assert not [l for l in a.lines["stdout"] if "error" in l], a.lines["stdout"]
    finally:
        a.close()

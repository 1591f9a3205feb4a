"""Database registries: the same fleet from a file, SQLite and PostgreSQL; heartbeats, a server
that goes away, consistent snapshots, custom queries and bad rows."""

import contextlib
import json
import os
import pathlib
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import threading
import time
import urllib.parse

import pytest

from database_harness import PASSWORD, PostgresServer
from program_harness import (assert_refused_on_one_line, environment, fleet_of, is_dispatch,
                             read_available, run_once, write_json)
from test_select import FLEET, NOW

FAST = {"sync_interval_seconds": 0.05, "test_interval_seconds": 0.05,
        "heartbeat_stale_after_seconds": 60}


@pytest.fixture(scope="module")
def postgres():
    server = PostgresServer()
    yield server
    server.close()


@pytest.fixture(params=["sqlite", "postgresql"])
def database(request, tmp_path, program):
    """A fresh, empty registry of each kind: (url, env, sql) with sql(statement) running SQL."""
    if request.param == "sqlite":
        path = tmp_path / "fleet.db"

        def sql(statement):
            with sqlite3.connect(path) as db:
                db.executescript(statement)

        return f"sqlite:{path}", environment(), sql
    server = request.getfixturevalue("postgres")
    name = server.new_database()
    return server.url(name), {**environment(), **server.env()}, lambda s: server.psql(s, name)


def registry(program, *args, env):
    done = run_once(program, "registry", *args, env=env)
    assert done.returncode == 0, done.stderr
    return done.stdout


def select(program, *args, env):
    done = run_once(program, "select", "--now", NOW, *args, env=env)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


# Text that every layer must carry unchanged: JSON and COPY escapes, braces inside strings.
ODD_IDS = ["tab\there", "new\nline", "back\\slash", 'quote"d', "ünï ✓", "brace}{", "\\N", "x\\ty"]
ODD_TEXT = {
    "nodes": [{"node_id": n, "note": {"said": 'a } b \\" { [', "n": [1, 2.5, None, True]}}
              for n in ODD_IDS] + [{"node_id": "retired", "lifecycle": "decommissioned"}],
    "agents": [{"node_id": n, "last_heartbeat": "2026-12-31T11:59:59.5Z", "v": "\\x41"}
               for n in ODD_IDS[::2]] + [{"node_id": "retired", "last_heartbeat": NOW}],
}


@pytest.mark.parametrize("fleet_value", [FLEET, ODD_TEXT], ids=["edge-cases", "odd-text"])
def test_the_same_fleet_selects_the_same_decision_from_every_source(program, tmp_path, database,
                                                                    fleet_value):
    url, env, _ = database
    fleet = write_json(tmp_path, "fleet.json", fleet_value)
    registry(program, "import", "--registry", url, "--fleet", fleet, env=env)
    from_file = select(program, "--fleet", fleet, env=env)
    assert select(program, "--registry", url, env=env) == from_file
    # Importing again replaces the records rather than adding to them.
    registry(program, "import", "--registry", url, "--fleet", fleet, env=env)
    assert select(program, "--registry", url, env=env) == from_file
    if fleet_value is FLEET:
        assert "offset-form" in from_file["eligible"]  # a fraction and an offset, read exactly
        assert "just-past-threshold" in from_file["skipped_stale"]  # a microsecond past
    else:
        assert from_file["eligible"] == ODD_IDS[::2]


def test_import_counts_what_it_loaded(program, tmp_path, database):
    url, env, _ = database
    fleet = write_json(tmp_path, "fleet.json", FLEET)
    out = registry(program, "import", "--registry", url, "--fleet", fleet, env=env)
    assert "imported 14 nodes and 15 agents" in out and "3 agents have no RFC 3339" in out


def test_init_creates_the_schema_and_keeps_what_is_there(program, tmp_path, database):
    url, env, _ = database
    registry(program, "init", "--registry", url, env=env)
    assert select(program, "--registry", url, env=env) == {
        "eligible": [], "skipped_decommissioned": [], "skipped_no_heartbeat": [],
        "skipped_stale": []}
    registry(program, "heartbeat", "n1", "--registry", url, "--at", NOW, env=env)
    registry(program, "init", "--registry", url, env=env)
    # An agent without a node is ignored, but it was kept: it is there once the node is.
    fleet = write_json(tmp_path, "fleet.json", {"nodes": [{"node_id": "n1"}], "agents": []})
    registry(program, "import", "--registry", url, "--fleet", fleet, env=env)
    registry(program, "heartbeat", "n1", "--registry", url, "--at", "2026-12-31 12:59:59.5+01:00",
             env=env)
    assert select(program, "--registry", url, env=env)["eligible"] == ["n1"]


def test_custom_queries_read_an_inventory_of_other_tables(program, database):
    url, env, sql = database
    sql("CREATE TABLE inventory (host TEXT, state TEXT, seen TEXT, rack INTEGER);"
        "INSERT INTO inventory VALUES ('b', 'active', '2026-12-31T11:59:59Z', 2),"
        " ('a', 'decommissioned', '2026-12-31T11:59:59Z', 1),"
        " ('c', NULL, '2026-12-31T06:59:59-05:00', 3), ('d', 'active', '2020-01-01T00:00:00Z', 4);")
    decision = select(
        program, "--registry", url,
        "--nodes-query", "SELECT host AS node_id, state AS lifecycle FROM inventory ORDER BY rack",
        "--agents-query", "SELECT host AS node_id, seen AS last_heartbeat FROM inventory",
        env=env)
    assert decision == {"eligible": ["b", "c"], "skipped_decommissioned": ["a"],
                        "skipped_no_heartbeat": [], "skipped_stale": ["d"]}


def test_timestamptz_heartbeats_keep_their_zone_and_fraction(program, postgres):
    name = postgres.new_database()
    postgres.psql(
        "CREATE TABLE seen (node TEXT, at TIMESTAMPTZ, naive TIMESTAMP);"
        "SET TimeZone = 'Asia/Kolkata';"  # written in one zone, read by the program in UTC
        "INSERT INTO seen VALUES ('fraction', '2026-12-31T11:58:59.999999Z', NULL),"
        " ('offset', '2026-12-31 17:29:30+05:30', NULL), ('stale', '2026-12-31 11:58:59Z', NULL),"
        " ('no-zone', NULL, '2026-12-31 11:59:59');", name)
    nodes = "SELECT node AS node_id FROM seen ORDER BY node"
    env = {**environment(), **postgres.env()}
    zoned = select(program, "--registry", postgres.url(name), "--nodes-query", nodes,
                   "--agents-query", "SELECT node AS node_id, at AS last_heartbeat FROM seen",
                   env=env)
    assert zoned["eligible"] == ["offset"]
    assert zoned["skipped_stale"] == ["fraction", "stale"]
    # A timestamp without time zone names no zone: no heartbeat, as such text in a fleet file.
    naive = select(program, "--registry", postgres.url(name), "--nodes-query", nodes,
                   "--agents-query", "SELECT node AS node_id, naive AS last_heartbeat FROM seen",
                   env=env)
    assert naive["skipped_no_heartbeat"] == ["fraction", "no-zone", "offset", "stale"]


BAD_QUERIES = [
    pytest.param("SELECT 'n1' AS id", None, "returns no column named node_id", id="no-node_id"),
    pytest.param("SELECT NULL AS node_id", None, '/nodes/0: column "node_id" is null',
                 id="null-node_id"),
    pytest.param("SELECT 'n1' AS node_id, '[1]' AS attributes", None,
                 '/nodes/0: column "attributes" is not a JSON object', id="attributes-list"),
    pytest.param("SELECT 'n1' AS node_id, '{\"a\": 1}, {\"node_id\": \"x\"}' AS attributes", None,
                 '/nodes/0: column "attributes" is not a JSON object', id="attributes-splice"),
    pytest.param("SELECT 'n1' AS node_id, '{\"a\": tru}' AS attributes", None,
                 '/nodes/0: column "attributes" is not valid JSON', id="attributes-bad-syntax"),
    pytest.param("SELECT 'n1' AS node_id, '{\"a\": 1, \"a\": 2}' AS attributes", None,
                 '/nodes: duplicate key "a" in the object at /0', id="attributes-repeat-a-key"),
    pytest.param("SELECT 'n1' AS node_id, '{\"lifecycle\": tru, \"a\": 1}' AS attributes", None,
                 '/nodes/0: column "attributes" is not valid JSON', id="attributes-bad-ignored"),
    pytest.param("SELECT * FROM no_such_table", None, "--nodes-query", id="no-such-table"),
    pytest.param("SELECT 'n1' AS node_id", "DELETE FROM tarnwick_agents", "--agents-query",
                 id="a-query-that-writes"),
    pytest.param("SELECT 'n1' AS node_id; SELECT 'n2' AS node_id", None, "--nodes-query",
                 id="two-statements"),
]


@pytest.mark.parametrize("nodes_query, agents_query, message", BAD_QUERIES)
def test_a_bad_query_or_row_is_refused_with_its_place(program, database, nodes_query,
                                                     agents_query, message):
    url, env, _ = database
    registry(program, "init", "--registry", url, env=env)
    args = ["--nodes-query", nodes_query] + (["--agents-query", agents_query] if agents_query else [])
    done = run_once(program, "select", "--registry", url, *args, env=env)
    assert done.returncode == 2, done.stderr
    assert message in done.stderr and done.stderr.count("\n") == 1
    assert not [row for row in (done.stdout,) if row]
    if "writes" in message or agents_query:
        # Nothing was deleted: the registry still answers.
        assert run_once(program, "select", "--registry", url, env=env).returncode == 0


def test_the_password_is_never_shown(program, postgres):
    env = environment()  # no PGPASSWORD: the server refuses the login
    for url in [postgres.url(with_password=False).replace("tarnwick@", "tarnwick:wrong-" + PASSWORD + "@"),
                "postgresql://tarnwick:%ZZ" + PASSWORD + "@/db"]:
        done = run_once(program, "select", "--registry", url, env=env)
        assert done.returncode == 2
        assert "tarnwick-control-plane: " in done.stderr
        assert PASSWORD not in done.stderr and "%ZZ" not in done.stderr
    done = run_once(program, "select", "--registry", postgres.url(), env=env)
    assert done.returncode == 2 and "password" in done.stderr  # libpq's reason, without one


def is_start_line(line):
    return "press Ctrl-C to stop" in line


def dispatched(*node_ids):
    return lambda line: is_dispatch(line) and json.loads(line)["node_ids"] == list(node_ids)


def test_a_recorded_heartbeat_makes_a_stale_node_eligible(start, program, tmp_path, database):
    url, env, _ = database
    fleet = write_json(tmp_path, "fleet.json", {
        "nodes": [{"node_id": "n1"}, {"node_id": "n2"}],
        "agents": [{"node_id": "n1", "last_heartbeat": "2020-01-01T00:00:00Z"}]})
    registry(program, "import", "--registry", url, "--fleet", fleet, env=env)
    registry(program, "heartbeat", "n2", "--registry", url, env=env)
    config = write_json(tmp_path, "config.json", FAST)
    running = start("run", "--registry", url, "--config", config, "--provider", "db",
                    env={**env, "TARNWICK_CREDENTIALS_DB": "x"})
    running.wait_for_line(dispatched("n2"), what="dispatch of n2 alone")
    registry(program, "heartbeat", "n1", "--registry", url, env=env)
    running.wait_for_line(dispatched("n1", "n2"), what="dispatch of n1 and n2")
    running.send(signal.SIGTERM)
    assert running.wait_for_exit() == 0


def test_a_stopped_server_keeps_the_last_good_records_and_recovers(start, program, tmp_path):
    server = PostgresServer()  # of this test alone: it is stopped and started again
    try:
        url = server.url(with_password=True)  # the password in the URI must not leak either
        fleet = write_json(tmp_path, "fleet.json", {
            "nodes": [{"node_id": "n1"}], "agents": [{"node_id": "n1"}]})
        registry(program, "import", "--registry", url, "--fleet", fleet, env=environment())
        registry(program, "heartbeat", "n1", "--registry", url, env=environment())
        config = write_json(tmp_path, "config.json", {**FAST, "heartbeat_stale_after_seconds": "inf"})
        running = start("run", "--registry", url, "--config", config, "--provider", "db",
                        env=environment(TARNWICK_CREDENTIALS_DB="x"), merged=True)
        running.wait_for_line(dispatched("n1"), what="first dispatch")
        server.stop()
        error = running.wait_for_line(lambda l: l.startswith("[control-plane:sync] error: "),
                                      what="sync error")
        assert "PostgreSQL registry (database postgres" in error
        running.wait_for_line(dispatched("n1"), what="dispatch from the last good records")
        server.start()
        two = write_json(tmp_path, "two.json", {
            "nodes": [{"node_id": "n1"}, {"node_id": "n2"}],
            "agents": [{"node_id": "n1"}, {"node_id": "n2"}]})
        registry(program, "import", "--registry", url, "--fleet", two, env=environment())
        registry(program, "heartbeat", "n1", "--registry", url, env=environment())
        registry(program, "heartbeat", "n2", "--registry", url, env=environment())
        running.wait_for_line(dispatched("n1", "n2"), what="dispatch after the server is back")
        running.send(signal.SIGTERM)
        assert running.wait_for_exit() == 0
        assert not [line for line in running.lines["stdout"] if PASSWORD in line]
    finally:
        server.close()


def test_a_pass_never_sees_half_of_a_transaction(program, tmp_path, database):
    """A writer moves node x from decommissioned with an old heartbeat to in service with a fresh
    one, and back, each move in one transaction. Nodes are read before agents, so a read across
    a move back would show x in service with the old heartbeat: skipped as stale."""
    url, env, sql = database
    padding = [{"node_id": f"pad-{i}"} for i in range(20000)]
    fleet = write_json(tmp_path, "fleet.json", {
        "nodes": padding + [{"node_id": "x", "lifecycle": "decommissioned"}],
        "agents": [{"node_id": "x", "last_heartbeat": "2020-01-01T00:00:00Z"}]})
    registry(program, "import", "--registry", url, "--fleet", fleet, env=env)
    sqlite = url.startswith("sqlite:")
    now = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')" if sqlite else "now()"
    moves = ("BEGIN; UPDATE tarnwick_nodes SET lifecycle = NULL WHERE node_id = 'x';"
             f" UPDATE tarnwick_agents SET last_heartbeat = {now} WHERE node_id = 'x'; COMMIT;"
             "BEGIN; UPDATE tarnwick_nodes SET lifecycle = 'decommissioned' WHERE node_id = 'x';"
             " UPDATE tarnwick_agents SET last_heartbeat = '2020-01-01T00:00:00Z'"
             " WHERE node_id = 'x'; COMMIT;")
    stop = threading.Event()

    def writer():
        while not stop.is_set():
            sql(moves * 50)

    thread = threading.Thread(target=writer)
    thread.start()
    try:
        seen = set()
        for _ in range(30):
            done = run_once(program, "select", "--registry", url, env=env)
            assert done.returncode == 0, done.stderr
            decision = json.loads(done.stdout)
            assert "x" not in decision["skipped_stale"], "a pass saw half of a transaction"
            seen.add("eligible" if "x" in decision["eligible"] else "decommissioned")
    finally:
        stop.set()
        thread.join()
    assert seen  # the reads ran while the writer moved x back and forth


def test_of_two_instances_with_one_leader_lock_one_dispatches(start, program, tmp_path,
                                                              postgres):
    name = postgres.new_database()
    url, env = postgres.url(name), {**environment(TARNWICK_CREDENTIALS_DB="x"), **postgres.env()}
    fleet = write_json(tmp_path, "fleet.json", {"nodes": [{"node_id": "n1"}],
                                                "agents": [{"node_id": "n1"}]})
    registry(program, "import", "--registry", url, "--fleet", fleet, env=env)
    registry(program, "heartbeat", "n1", "--registry", url, env=env)
    config = write_json(tmp_path, "config.json", {**FAST, "heartbeat_stale_after_seconds": "inf"})
    args = ("run", "--registry", url, "--config", config, "--provider", "db",
            "--leader-lock", "fleet-a")

    def instance():
        running = start(*args, env=env, merged=True)
        return running, running.wait_for_line(is_start_line, what="start line")

    first, line = instance()
    assert "leader lock fleet-a: leading" in line
    second, line = instance()
    assert f"leader lock fleet-a: following (held by tarnwick-control-plane on {socket.gethostname()}, pid {first.process.pid} from a local socket" in line

    def only_one_dispatches(leader, follower):
        for _ in range(5):
            leader.wait_for_line(dispatched("n1"), what="dispatch of the leader")
        read_available(follower)
        assert not [l for l in follower.lines["stdout"][follower_seen[follower]:] if is_dispatch(l)]
        follower_seen[follower] = len(follower.lines["stdout"])

    follower_seen = {first: 0, second: 0}
    only_one_dispatches(first, second)

    first.process.send_signal(signal.SIGKILL)
    first.process.wait()
    second.wait_for_line(lambda l: "leader lock fleet-a: leading" in l, what="takeover line")
    follower_seen[second] = second._consumed["stdout"]

    restarted, line = instance()
    assert f"leader lock fleet-a: following (held by tarnwick-control-plane on " in line
    assert f", pid {second.process.pid} from" in line
    follower_seen[restarted] = 0
    only_one_dispatches(second, restarted)
    for running in (second, restarted):
        running.send(signal.SIGTERM)
        assert running.wait_for_exit() == 0


def test_a_leader_lock_needs_postgresql(program, tmp_path):
    url = f"sqlite:{tmp_path / 'fleet.db'}"
    registry(program, "init", "--registry", url, env=environment())
    done = run_once(program, "run", "--registry", url, "--leader-lock", "a", env=environment())
    assert done.returncode == 2
    assert "--leader-lock: needs a PostgreSQL registry" in done.stderr


def test_a_registry_without_tables_or_too_large_is_refused_clearly(program, tmp_path, database):
    url, env, sql = database
    sql("CREATE TABLE unrelated (a INTEGER)")
    done = run_once(program, "select", "--registry", url, env=env)
    assert done.returncode == 2
    assert "the nodes query cannot run" in done.stderr and "registry init" in done.stderr
    fleet = write_json(tmp_path, "fleet.json", FLEET)
    registry(program, "import", "--registry", url, "--fleet", fleet, env=env)
    done = run_once(program, "select", "--registry", url, "--max-fleet-bytes", "200", env=env)
    assert done.returncode == 2
    assert "the records make more than 200 bytes of JSON (--max-fleet-bytes)" in done.stderr


def sync_errors(running):
    return [line for line in running.lines["stdout"] if "[control-plane:sync] error" in line]


@pytest.mark.parametrize("how", ["terminated", "restarted", "idle_session_timeout"])
def test_a_kept_connection_that_died_is_replaced_within_the_sync(start, program, tmp_path,
                                                                  postgres, how):
    """The connection kept between syncs is ended by the server; the next sync connects again
    at once instead of failing on the dead one."""
    name = postgres.new_database()
    url, env = postgres.url(name), {**environment(TARNWICK_CREDENTIALS_DB="x"), **postgres.env()}
    sync_interval = 0.05
    if how == "restarted":
        # Long enough for the server to be back before the next sync: no sync meets it down.
        sync_interval = 2
    if how == "idle_session_timeout":
        # Every sync finds its connection ended for idling since the one before.
        postgres.psql(f"ALTER DATABASE {name} SET idle_session_timeout = '100ms'")
        sync_interval = 0.4
    registry(program, "import", "--registry", url, "--fleet",
             write_json(tmp_path, "one.json", fleet_of("n1")), env=env)
    config = write_json(tmp_path, "config.json", {
        **FAST, "sync_interval_seconds": sync_interval, "heartbeat_stale_after_seconds": "inf"})
    running = start("run", "--registry", url, "--config", config, "--provider", "db", env=env,
                    merged=True)
    running.wait_for_line(dispatched("n1"), what="first dispatch")
    for turn, ids in enumerate([("n1", "n2"), ("n1", "n2", "n3"), ("n1", "n2", "n3", "n4")]):
        if how == "terminated":
            ended = postgres.psql("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity"
                                  f" WHERE datname = '{name}' AND pid <> pg_backend_pid()")
            assert int(ended) >= 1
        if how == "restarted" and turn > 0:  # right after a sync: the dispatch of its records
            postgres.stop()
            postgres.start()
        registry(program, "import", "--registry", url, "--fleet",
                 write_json(tmp_path, "next.json", fleet_of(*ids)), env=env)
        running.wait_for_line(dispatched(*ids), what="dispatch of the changed fleet")
        assert not sync_errors(running)
    running.send(signal.SIGTERM)
    assert running.wait_for_exit() == 0
    assert not sync_errors(running)


def test_a_kept_connection_ended_while_its_rows_stream_is_replaced_within_the_sync(
        start, program, tmp_path, postgres):
    """The server ends the kept connection while the read's COPY is under way: its FATAL error
    comes back as the COPY's result before libpq has seen the connection close, and it is still
    a connection that died, not a query that failed."""
    name = postgres.new_database()
    url, env = postgres.url(name), {**environment(TARNWICK_CREDENTIALS_DB="x"), **postgres.env()}
    registry(program, "import", "--registry", url, "--fleet",
             write_json(tmp_path, "one.json", fleet_of("n1")), env=env)
    # The query's rows wait at a gate (an advisory lock) that this test may hold; the wait shows
    # in pg_stat_activity, so the test ends the backend exactly while its COPY is running.
    gated = ("SELECT n.node_id, n.lifecycle, n.attributes FROM tarnwick_nodes n,"
             " pg_advisory_xact_lock_shared(4242) AS gate ORDER BY n.registry_order")
    config = write_json(tmp_path, "config.json", {
        **FAST, "sync_interval_seconds": 0.05, "heartbeat_stale_after_seconds": "inf"})
    running = start("run", "--registry", url, "--config", config, "--provider", "db",
                    "--nodes-query", gated, env=env, merged=True)
    running.wait_for_line(dispatched("n1"), what="first dispatch")
    holder = subprocess.Popen(["psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", url],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, env=env)
    try:
        holder.stdin.write("SELECT pg_advisory_lock(4242); SELECT 'locked';\n")
        holder.stdin.flush()
        assert holder.stdout.readline().strip() == ""  # pg_advisory_lock's void
        assert holder.stdout.readline().strip() == "locked"
        waiting = f"""SELECT pid FROM pg_stat_activity WHERE datname = '{name}'
                      AND wait_event_type = 'Lock' AND wait_event = 'advisory'
                      AND query LIKE 'COPY (%'"""
        deadline = time.monotonic() + 60
        while not (pid := postgres.psql(waiting).strip()):
            assert time.monotonic() < deadline, "the sync's read never reached the gate"
            time.sleep(0.02)
        assert postgres.psql(f"SELECT pg_terminate_backend({pid})").strip() == "t"
        registry(program, "import", "--registry", url, "--fleet",
                 write_json(tmp_path, "next.json", fleet_of("n1", "n2")), env=env)
    finally:
        holder.kill()  # its session ends, and the gate opens
        holder.wait()
        holder.stdin.close()
        holder.stdout.close()
    running.wait_for_line(dispatched("n1", "n2"), what="dispatch of the changed fleet")
    running.send(signal.SIGTERM)
    assert running.wait_for_exit() == 0
    assert not sync_errors(running)


@contextlib.contextmanager
def table_locked_by_another_session(url, env, sql_path):
    """Holds a lock on tarnwick_nodes that every reader waits for, until the block ends."""
    if url.startswith("sqlite:"):
        db = sqlite3.connect(sql_path, isolation_level=None)
        db.execute("PRAGMA journal_mode = DELETE")  # in WAL mode readers wait for no writer
        db.execute("BEGIN EXCLUSIVE")
        try:
            yield
        finally:
            db.close()
        return
    holder = subprocess.Popen(["psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", url],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, env=env)
    try:
        holder.stdin.write("BEGIN; LOCK TABLE tarnwick_nodes IN ACCESS EXCLUSIVE MODE;"
                           " SELECT 'locked';\n")
        holder.stdin.flush()
        assert holder.stdout.readline().strip() == "locked"
        yield
    finally:
        holder.kill()
        holder.wait()
        holder.stdin.close()
        holder.stdout.close()


@pytest.mark.parametrize("limit", ["default", "set in the URI"])
def test_a_lock_held_by_another_session_fails_the_read_naming_the_wait(program, tmp_path,
                                                                       database, limit):
    url, env, _ = database
    registry(program, "init", "--registry", url, env=env)
    sqlite = url.startswith("sqlite:")
    if limit != "default":
        if sqlite:
            pytest.skip("SQLite's busy timeout is the program's own")
        url += "&options=" + urllib.parse.quote("-c lock_timeout=300ms")
    with table_locked_by_another_session(url, env, url[len("sqlite:"):] if sqlite else None):
        done = run_once(program, "select", "--registry", url, env=env)
    line = assert_refused_on_one_line(done, [
        "the nodes query cannot run",
        *(["database is locked", "busy timeout"] if sqlite else ["lock timeout", "lock_timeout"])])
    assert "registry init" not in line  # the tables are there; the hint would mislead


def test_what_a_query_does_besides_reading_does_not_outlast_the_read(program, postgres):
    """Large objects, notifications, settings and advisory locks that a query makes are gone
    when the read ends, also on the connection that is kept from one read to the next."""
    name = postgres.new_database()
    url, env = postgres.url(name), {**environment(), **postgres.env()}
    registry(program, "init", "--registry", url, env=env)
    postgres.psql("SELECT lo_create(4242)", name)

    def check(nodes_query, repeat=1):
        return run_once(program, "registry", "check", "--registry", url, "--nodes-query",
                        nodes_query, "--repeat", repeat, env=env)

    assert check("SELECT 'n1' AS node_id FROM lo_create(0)").returncode == 0
    assert check("SELECT 'n1' AS node_id FROM lo_put(4242, 0, 'written')").returncode == 0
    assert postgres.psql("SELECT count(*), max(length(lo_get(4242)))"
                         " FROM pg_largeobject_metadata", name).strip() == "1|0"

    listener = subprocess.Popen(["psql", "-X", "-q", "-At", url], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                env=env)
    try:
        listener.stdin.write("LISTEN tarnwick; SELECT 'listening';\n")
        listener.stdin.flush()
        assert listener.stdout.readline().strip() == "listening"
        assert check("SELECT 'n1' AS node_id FROM pg_notify('tarnwick', 'sent')").returncode == 0
        heard = listener.communicate("SELECT 'end';\n", timeout=60)[0]
    finally:
        listener.kill()
        listener.wait()
    assert "end" in heard and "Asynchronous notification" not in heard

    # The second read of each runs on the kept connection: node_id is null (a refused row) when
    # the first read's setting or lock is still there.
    probes = [
        "SELECT CASE WHEN coalesce(current_setting('tarnwick.probe', true), '') = '' THEN 'n1'"
        " END AS node_id, set_config('tarnwick.probe', 'kept', false) AS lifecycle",
        "SELECT CASE WHEN EXISTS (SELECT FROM pg_locks WHERE locktype = 'advisory'"
        " AND pid = pg_backend_pid()) THEN NULL ELSE 'n1' END AS node_id,"
        " pg_try_advisory_lock(42)::text AS lifecycle",
    ]
    for probe in probes:
        done = check(probe, repeat=3)
        assert done.returncode == 0, done.stderr
    assert postgres.psql("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'",
                         name).strip() == "0"


def test_server_notices_keep_to_one_line_or_say_nothing(program, tmp_path, database):
    url, env, sql = database
    fleet = write_json(tmp_path, "fleet.json", FLEET)
    for _ in range(2):  # the second time every table exists ("already exists, skipping")
        for args in (["init"], ["import", "--fleet", fleet]):
            done = run_once(program, "registry", *args, "--registry", url, env=env)
            assert done.returncode == 0 and done.stderr == "", done.stderr
    if url.startswith("sqlite:"):
        return
    sql("CREATE FUNCTION noisy() RETURNS text LANGUAGE plpgsql AS $$ BEGIN"
        " RAISE NOTICE 'said%', E'\\nin passing'; RAISE WARNING 'take%', E'\\ncare';"
        " RETURN 'n1'; END $$")
    done = run_once(program, "select", "--registry", url, "--nodes-query",
                    "SELECT noisy() AS node_id FROM generate_series(1, 3)", env=env)
    assert done.returncode == 0, done.stderr
    # The warning once (three rows said it), on one line; the notice not at all.
    [line] = done.stderr.splitlines()
    assert line.startswith("tarnwick-control-plane: warning: PostgreSQL registry (database ")
    assert line.endswith("): the server warns: take care")


TRAILING = [
    pytest.param("SELECT 'n1' AS node_id; -- the nodes", ["n1"], id="semicolon-comment"),
    pytest.param("SELECT 'n1' AS node_id /* a */ ; /* b */ ;\n-- c\n", ["n1"], id="comments"),
    pytest.param("SELECT ';--' AS node_id -- not in the string", [";--"], id="dash-in-string"),
    pytest.param("SELECT 'n1' AS node_id; SELECT 'n2' AS node_id; -- two", None,
                 id="two-statements"),
]


# PostgreSQL's own quoting: the scanner that finds the end of the query follows it too.
TRAILING_POSTGRESQL = [
    pytest.param("SELECT $x$;--$x$ AS node_id; -- c", [";--"], id="dollar-quoted"),
    pytest.param("SELECT E'\\';--' AS node_id;", ["';--"], id="escaped-string"),
    pytest.param('SELECT \'n1\' AS "a;--"', None, id="quoted-name-is-no-node_id"),
]


@pytest.mark.parametrize("nodes_query, ids", TRAILING_POSTGRESQL)
def test_a_query_in_postgresql_quoting_may_end_in_comments(program, postgres, nodes_query, ids):
    url, env = postgres.url(), {**environment(), **postgres.env()}
    done = run_once(program, "select", "--registry", url, "--nodes-query", nodes_query,
                    "--agents-query", "SELECT 'n1' AS node_id", env=env)
    if ids is None:
        assert_refused_on_one_line(done, ["returns no column named node_id"])
        return
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["skipped_no_heartbeat"] == ids


@pytest.mark.parametrize("nodes_query, ids", TRAILING)
def test_a_query_may_end_in_semicolons_and_comments(program, database, nodes_query, ids):
    url, env, _ = database
    registry(program, "init", "--registry", url, env=env)
    done = run_once(program, "select", "--registry", url, "--nodes-query", nodes_query, env=env)
    if ids is None:
        assert_refused_on_one_line(done, ["--nodes-query"])
        return
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["skipped_no_heartbeat"] == ids


def test_a_syntax_error_names_the_place_in_the_query_as_written(program, postgres):
    url, env = postgres.url(), {**environment(), **postgres.env()}
    done = run_once(program, "select", "--registry", url, "--nodes-query",
                    "SELECT 'n1' AS node_id FROM; -- the nodes", env=env)
    line = assert_refused_on_one_line(done, ["--nodes-query cannot run", "syntax error",
                                             "(at character 28)"])
    assert "LINE" not in line


def test_check_reads_under_the_same_size_limit_as_a_sync(program, tmp_path, database):
    url, env, _ = database
    registry(program, "import", "--registry", url, "--fleet", write_json(tmp_path, "f.json", FLEET),
             env=env)
    done = run_once(program, "registry", "check", "--registry", url, "--max-fleet-bytes", "200",
                    env=env)
    assert_refused_on_one_line(done, ["the records make more than 200 bytes of JSON"])
    assert "14 nodes" in registry(program, "check", "--registry", url, "--max-fleet-bytes",
                                  "100000", env=env)


def test_database_text_that_is_not_utf8_is_escaped_in_messages(program, tmp_path):
    """A registry may hold any bytes (PostgreSQL checks its text's encoding, SQLite does not): a
    message that quotes them stays UTF-8 and one line."""
    path = tmp_path / "bytes.db"
    with contextlib.closing(sqlite3.connect(path)) as db:
        db.executescript('CREATE VIEW v AS SELECT * FROM "QQQQ";')
    path.write_bytes(path.read_bytes().replace(b"QQQQ", b"\xff\xfeQQ"))
    done = subprocess.run([program, "select", "--registry", f"sqlite:{path}", "--nodes-query",
                           "SELECT 1 AS node_id FROM v"], capture_output=True, env=environment(),
                          timeout=120, stdin=subprocess.DEVNULL)
    assert done.returncode == 2
    text = done.stderr.decode("utf-8")  # strict: a raw byte 0xff would raise here
    assert text.count("\n") == 1 and "no such table" in text and "\\xff\\xfeQQ" in text, text


def test_the_columns_decide_over_attributes_of_the_same_name(program, database):
    """A member of attributes named node_id, lifecycle or last_heartbeat is ignored: it can
    neither set a column that is null nor clash with one that is set."""
    url, env, sql = database
    registry(program, "init", "--registry", url, env=env)
    sql("INSERT INTO tarnwick_nodes (registry_order, node_id, lifecycle, attributes) VALUES"
        " (1, 'quiet', NULL, '{\"lifecycle\": \"decommissioned\", \"rack\": 1}'),"
        " (2, 'retired', 'decommissioned', '{\"lifecycle\": null}'),"
        " (3, 'renamed', NULL, '{\"node_id\": \"other\", \"a\": {\"node_id\": 1}}'),"
        " (4, 'escaped', NULL, '{\"node\\u005fid\": \"x\", \"lifecycle\" : \"decommissioned\"}'),"
        " (5, 'ghost', NULL, NULL);"
        "INSERT INTO tarnwick_agents (registry_order, node_id, last_heartbeat, attributes) VALUES"
        f" (1, 'quiet', '{NOW}', '{{\"last_heartbeat\": \"2000-01-01T00:00:00Z\"}}'),"
        f" (2, 'renamed', '{NOW}', '{{\"node_id\": \"ghost\"}}'),"
        f" (3, 'escaped', '{NOW}', NULL),"
        f" (4, 'ghost', NULL, '{{\"last_heartbeat\": \"{NOW}\", \"lifecycle\": \"kept\"}}');")
    assert select(program, "--registry", url, env=env) == {
        "eligible": ["quiet", "renamed", "escaped"], "skipped_decommissioned": ["retired"],
        "skipped_no_heartbeat": ["ghost"], "skipped_stale": []}


@pytest.fixture
def read_only_folder(program):
    """A folder that the program, run by reader(*args), may read but not write: as root (CI) the
    program runs as the user nobody; otherwise the folder is made read-only. Yields (folder,
    seal, unseal, reader): seal() takes the write access away once the files are in place,
    unseal() gives it back to the test."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix="tarnwick-ro-"))
    root = os.geteuid() == 0
    runnable = program
    if root and subprocess.run(["runuser", "-u", "nobody", "--", program, "--version"],
                               capture_output=True, timeout=120).returncode != 0:
        # The build lies where nobody may not go (under /root, say): a copy of the program goes
        # beside the data (it links only the system's libraries).
        runnable = shutil.copy(program, tempfile.mkdtemp(prefix="tarnwick-bin-"))
        os.chmod(os.path.dirname(runnable), 0o755)

    def seal():
        for path in folder.iterdir():
            path.chmod(0o644)
        folder.chmod(0o755 if root else 0o555)

    def reader(*args):
        argv = [runnable, *map(str, args)]
        return subprocess.run((["runuser", "-u", "nobody", "--"] if root else []) + argv,
                              capture_output=True, text=True, env=environment(), timeout=120,
                              stdin=subprocess.DEVNULL)

    def unseal():
        folder.chmod(0o755)

    yield folder, seal, unseal, reader
    folder.chmod(0o755)
    shutil.rmtree(folder)
    if runnable != program:
        shutil.rmtree(os.path.dirname(runnable))


WAL_FLEET = {"nodes": [{"node_id": "n1"}, {"node_id": "n2"}],
             "agents": [{"node_id": "n1", "last_heartbeat": NOW}]}
WAL_DECISION = {"eligible": ["n1"], "skipped_decommissioned": [], "skipped_no_heartbeat": ["n2"],
                "skipped_stale": []}


def test_a_wal_database_in_a_folder_the_program_cannot_write_is_read(program, tmp_path,
                                                                    read_only_folder):
    folder, seal, unseal, reader = read_only_folder
    path = folder / "fleet.db"
    url = f"sqlite:{path}"
    registry(program, "import", "--registry", url, "--fleet",
             write_json(tmp_path, "fleet.json", WAL_FLEET), env=environment())
    assert sorted(p.name for p in folder.iterdir()) == ["fleet.db"]  # the log went with its writer
    seal()
    done = reader("select", "--registry", url, "--now", NOW)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == WAL_DECISION

    # A writer that has the file open keeps its log and index there: its changes are read.
    unseal()
    with contextlib.closing(sqlite3.connect(path, isolation_level=None)) as writer:
        writer.execute("PRAGMA wal_autocheckpoint = 0")
        writer.execute("UPDATE tarnwick_agents SET last_heartbeat = NULL")
        seal()
        done = reader("select", "--registry", url, "--now", NOW)
        assert done.returncode == 0, done.stderr
        assert json.loads(done.stdout)["skipped_no_heartbeat"] == ["n1", "n2"]
        for name in ("fleet.db", "fleet.db-wal"):
            shutil.copy(folder / name, tmp_path / name)
    # The log without its index (a writer that crashed, and the -shm gone): refused, saying what
    # the program would need, rather than read without the log's changes.
    unseal()
    for stale in folder.iterdir():
        stale.unlink()
    for name in ("fleet.db", "fleet.db-wal"):
        shutil.copy(tmp_path / name, folder / name)
    seal()
    line = assert_refused_on_one_line(reader("select", "--registry", url), [
        "fleet.db-wal holds changes not yet in the file", f"write access to {path} and to its"
        f" directory {folder}"])
    assert "registry init" not in line


HOT_JOURNAL_WRITER = """
import os, sqlite3, sys
db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.execute("PRAGMA cache_size = 1")
db.execute("BEGIN")
db.execute("UPDATE tarnwick_nodes SET lifecycle = 'decommissioned'")
for i in range(3000):
    db.execute("INSERT INTO tarnwick_nodes (registry_order, node_id) VALUES (?, ?)",
               (100 + i, "x" * 200))
os._exit(0)  # a crash in the middle of the transaction: the journal stays behind, hot
"""


def leave_a_hot_journal(path):
    with contextlib.closing(sqlite3.connect(path)) as db:
        assert db.execute("PRAGMA journal_mode = DELETE").fetchone() == ("delete",)
    subprocess.run(["/usr/bin/python3", "-c", HOT_JOURNAL_WRITER, str(path)], check=True,
                   timeout=120)
    assert os.path.getsize(f"{path}-journal") > 0


def test_a_journal_left_by_a_crashed_writer_is_rolled_back_or_named(program, tmp_path,
                                                                    read_only_folder):
    fleet = write_json(tmp_path, "fleet.json", WAL_FLEET)
    # Where the program may write (root in CI too): rolled back as any reader would, and read.
    path = tmp_path / "fleet.db"
    registry(program, "import", "--registry", f"sqlite:{path}", "--fleet", fleet,
             env=environment())
    leave_a_hot_journal(path)
    assert select(program, "--registry", f"sqlite:{path}", env=environment()) == WAL_DECISION
    assert not os.path.exists(f"{path}-journal")
    # Where it may not: refused, naming the journal and the access that reading needs.
    folder, seal, _, reader = read_only_folder
    path = folder / "fleet.db"
    registry(program, "import", "--registry", f"sqlite:{path}", "--fleet", fleet,
             env=environment())
    leave_a_hot_journal(path)
    seal()
    assert_refused_on_one_line(reader("select", "--registry", f"sqlite:{path}"), [
        f"{path}-journal, left by a writer that did not finish, must be rolled back first",
        f"write access to {path} and to its directory {folder}"])


def test_a_sync_that_meets_a_locked_table_fails_on_one_line_and_the_next_one_reads(
        start, program, tmp_path, postgres):
    name = postgres.new_database()
    url = postgres.url(name) + "&options=" + urllib.parse.quote("-c lock_timeout=200ms")
    env = {**environment(TARNWICK_CREDENTIALS_DB="x"), **postgres.env()}
    registry(program, "import", "--registry", url, "--fleet",
             write_json(tmp_path, "one.json", fleet_of("n1")), env=env)
    config = write_json(tmp_path, "config.json", {**FAST, "heartbeat_stale_after_seconds": "inf"})
    running = start("run", "--registry", url, "--config", config, "--provider", "db", env=env,
                    merged=True)
    running.wait_for_line(dispatched("n1"), what="first dispatch")
    with table_locked_by_another_session(postgres.url(name), env, None):
        error = running.wait_for_line(lambda l: "[control-plane:sync] error" in l,
                                      what="the sync's error line")
        assert "canceling statement due to lock timeout" in error and "registry init" not in error
        running.wait_for_line(dispatched("n1"), what="a dispatch from the last good records")
    registry(program, "import", "--registry", url, "--fleet",
             write_json(tmp_path, "two.json", fleet_of("n1", "n2")), env=env)
    running.wait_for_line(dispatched("n1", "n2"), what="a dispatch after the lock is gone")
    running.send(signal.SIGTERM)
    assert running.wait_for_exit() == 0

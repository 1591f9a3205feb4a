#!/usr/bin/env python3
"""Times one sync of a database registry beside the database's own shell reading the same rows.

    scripts/bench_registry.sh [--quick] [--size=N] [--repetitions=R]

For SQLite and for PostgreSQL (a throwaway server, as the tests start one), it fills the default
schema with N nodes and N agents, then times:
  - the program's sync: `tarnwick-control-plane registry check --repeat R+1` makes R+1 reads in a
    row into one registry, as the sync loop does (both queries in one transaction, rows to
    records, one parse, the install); "first" is the whole process of one such check (start-up,
    connection, fresh memory), "steady" the median of the later reads inside one process;
  - the peer, as a whole process, R times: `sqlite3` exporting both queries in `.mode json`, or
    `psql` copying both queries (COPY ... TO STDOUT) to /dev/null, in one session.
It prints the medians and the ratios to the peer.
"""

import argparse
import os
import re
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "program"))
from database_harness import PostgresServer  # noqa: E402

NODES_QUERY = "SELECT node_id, lifecycle, attributes FROM tarnwick_nodes ORDER BY registry_order"
AGENTS_QUERY = ("SELECT node_id, last_heartbeat, attributes FROM tarnwick_agents"
                " ORDER BY registry_order")


def timed(argv, env=None):
    started = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, env=env)
    return time.perf_counter() - started


def median_of(repetitions, argv, env=None):
    timed(argv, env)  # warm the caches once
    return statistics.median(timed(argv, env) for _ in range(repetitions))


def program_sync(program, url, repetitions, env=None):
    """(whole process of one check, median of the later reads of one --repeat run), seconds."""
    first = median_of(repetitions, [program, "registry", "check", "--registry", url], env)
    done = subprocess.run([program, "registry", "check", "--registry", url,
                           "--repeat", str(repetitions + 1)],
                          check=True, capture_output=True, text=True, env=env)
    steady = float(re.search(r"later reads: median ([0-9.]+) s", done.stdout).group(1))
    return first, steady


def fill_sqlite(program, path, size):
    subprocess.run([program, "registry", "init", "--registry", f"sqlite:{path}"], check=True,
                   stdout=subprocess.DEVNULL)
    with sqlite3.connect(path) as db:
        db.execute(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)"
            " INSERT INTO tarnwick_nodes SELECT i, printf('node-%07d', i),"
            " CASE WHEN i % 10 = 0 THEN 'decommissioned' END,"
            " printf('{\"region\":\"r%d\",\"rack\":%d}', i % 7, i % 40) FROM n", (size,))
        db.execute(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)"
            " INSERT INTO tarnwick_agents SELECT i, printf('node-%07d', i),"
            " strftime('%Y-%m-%dT%H:%M:%fZ', 'now', printf('-%d seconds', i % 120)), NULL FROM n",
            (size,))


def fill_postgres(program, server, size):
    env = server.env()
    subprocess.run([program, "registry", "init", "--registry", server.url()], check=True,
                   stdout=subprocess.DEVNULL, env=env)
    server.psql(
        f"INSERT INTO tarnwick_nodes SELECT i, format('node-%s', lpad(i::text, 7, '0')),"
        f" CASE WHEN i % 10 = 0 THEN 'decommissioned' END,"
        f" jsonb_build_object('region', 'r' || (i % 7), 'rack', i % 40)"
        f" FROM generate_series(1, {size}) i;"
        f"INSERT INTO tarnwick_agents SELECT i, format('node-%s', lpad(i::text, 7, '0')),"
        f" now() - (i % 120) * interval '1 second', NULL FROM generate_series(1, {size}) i")
    server.psql("VACUUM ANALYZE")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--size", type=int, default=1_000_000)
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    if args.quick:
        args.size, args.repetitions = 10_000, 1

    rows = []
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "fleet.db")
        fill_sqlite(args.program, path, args.size)
        first, steady = program_sync(args.program, f"sqlite:{path}", args.repetitions)
        peer = median_of(args.repetitions, ["sqlite3", "-cmd", ".mode json", path,
                                            f"{NODES_QUERY}; {AGENTS_QUERY};"])
        rows.append(("SQLite", "sqlite3 .mode json", first, steady, peer))

    server = PostgresServer()
    try:
        fill_postgres(args.program, server, args.size)
        env = server.env()
        first, steady = program_sync(args.program, server.url(), args.repetitions, env)
        peer = median_of(args.repetitions,
                         ["psql", "-X", "-q", server.url(), "-c", f"COPY ({NODES_QUERY}) TO STDOUT",
                          "-c", f"COPY ({AGENTS_QUERY}) TO STDOUT"], env)
        rows.append(("PostgreSQL", "psql COPY to /dev/null", first, steady, peer))
    finally:
        server.close()

    print(f"registry sync, {args.size} nodes + {args.size} agents, medians of "
          f"{args.repetitions} (wall time)")
    print(f"{'registry':<12}{'first (s)':>10}{'steady (s)':>11}  {'peer':<24}{'peer (s)':>9}"
          f"{'steady/peer':>12}{'first/peer':>11}")
    for name, peer_name, first, steady, peer in rows:
        print(f"{name:<12}{first:>10.3f}{steady:>11.3f}  {peer_name:<24}{peer:>9.3f}"
              f"{steady / peer:>12.2f}{first / peer:>11.2f}")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Times one sync of a database registry beside the database's own shell reading the same rows.

    scripts/bench_registry.sh [--quick] [--size=N] [--repetitions=R]

For SQLite and for PostgreSQL (a throwaway server, as the tests start one), it fills the default
schema with N nodes and N agents, then times, as whole processes, R times each:
  - `tarnwick-control-plane registry check`: one sync's read (both queries in one transaction,
    rows to records, one parse) and the install into a registry;
  - the peer: `sqlite3` exporting both queries in `.mode json`, or `psql` copying both queries
    (COPY ... TO STDOUT) to /dev/null, in one session.
It prints the median wall times and their ratio.
"""

import argparse
import os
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
        ours = median_of(args.repetitions,
                         [args.program, "registry", "check", "--registry", f"sqlite:{path}"])
        peer = median_of(args.repetitions, ["sqlite3", "-cmd", ".mode json", path,
                                            f"{NODES_QUERY}; {AGENTS_QUERY};"])
        rows.append(("SQLite", "sqlite3 .mode json", ours, peer))

    server = PostgresServer()
    try:
        fill_postgres(args.program, server, args.size)
        env = server.env()
        ours = median_of(args.repetitions,
                         [args.program, "registry", "check", "--registry", server.url()], env)
        peer = median_of(args.repetitions,
                         ["psql", "-X", "-q", server.url(), "-c", f"COPY ({NODES_QUERY}) TO STDOUT",
                          "-c", f"COPY ({AGENTS_QUERY}) TO STDOUT"], env)
        rows.append(("PostgreSQL", "psql COPY to /dev/null", ours, peer))
    finally:
        server.close()

    print(f"registry sync, {args.size} nodes + {args.size} agents, median of "
          f"{args.repetitions} (whole processes, wall time)")
    print(f"{'registry':<12}{'sync (s)':>10}  {'peer':<24}{'peer (s)':>10}{'ratio':>8}")
    for name, peer_name, ours, peer in rows:
        print(f"{name:<12}{ours:>10.3f}  {peer_name:<24}{peer:>10.3f}{ours / peer:>8.2f}")


if __name__ == "__main__":
    main()

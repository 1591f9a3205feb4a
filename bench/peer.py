#!/usr/bin/env python3
"""The Python peer of the benchmark suite: the same scheduling pass written plainly in Python.

It reads a fleet document written by `tarnwick_bench_fleet` (the very records the C++ suite
generates) and times, on dict records:

  select     the selection: an index dict of agents by node id, then one pass over the nodes with
             the lifecycle test, the lookup, datetime.fromisoformat and the age test;
  floor      the index dict built and probed once per node, nothing else;
  json_load  json.loads of the fleet's text (the registry refresh's counterpart);
  memory     the growth of the resident set while json.loads builds the records;
  parse      datetime.fromisoformat per heartbeat.

    python3 bench/peer.py FLEET.json [FLEET.json ...] [--repetitions 5] [--min-seconds 0.2]
                          [--out peer.json]

Prints one line per figure and, with --out, writes them as JSON for scripts/bench.sh. Each
figure is the median of the repetitions.
"""

import argparse
import datetime
import gc
import json
import os
import statistics
import sys
import time

REFERENCE = datetime.datetime(2026, 12, 31, 12, 0, 0, tzinfo=datetime.timezone.utc)
STALE_AFTER_SECONDS = 60.0


def parse_timestamp(value):
    if not isinstance(value, str):
        return None
    try:
        return datetime.datetime.fromisoformat(value)
    except ValueError:
        return None


def select_test_targets(nodes, agents, threshold, now, parse_timestamp=parse_timestamp):
    """The selection written plainly in Python over dict records; returns the four lists."""
    eligible, decommissioned, no_heartbeat, stale = [], [], [], []
    agents_by_node = {}
    for agent in agents:
        agents_by_node[agent["node_id"]] = agent
    for node in nodes:
        node_id = node["node_id"]
        if node.get("lifecycle") == "decommissioned":
            decommissioned.append(node_id)
            continue
        agent = agents_by_node.get(node_id)
        if agent is None:
            no_heartbeat.append(node_id)
            continue
        heartbeat = parse_timestamp(agent.get("last_heartbeat"))
        if heartbeat is None:
            no_heartbeat.append(node_id)
            continue
        if (now - heartbeat).total_seconds() > threshold:
            stale.append(node_id)
        else:
            eligible.append(node_id)
    return eligible, decommissioned, no_heartbeat, stale


def selection_floor(nodes, agents):
    agents_by_node = {}
    for agent in agents:
        agents_by_node[agent["node_id"]] = agent
    found = 0
    for node in nodes:
        found += agents_by_node.get(node["node_id"]) is not None
    return found


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def median_seconds(work, repetitions, min_seconds=0.2):
    """Median time of one call of `work`, each sample repeating it for at least `min_seconds`."""
    samples = []
    for _ in range(repetitions):
        calls = 0
        start = time.perf_counter()
        while True:
            work()
            calls += 1
            elapsed = time.perf_counter() - start
            if elapsed >= min_seconds:
                break
        samples.append(elapsed / calls)
    return statistics.median(samples)


def measure(path, repetitions, min_seconds):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    # Memory first, while the interpreter holds little else.
    gc.collect()
    before = resident_bytes()
    fleet = json.loads(text)
    grown = resident_bytes() - before
    nodes, agents = fleet["nodes"], fleet["agents"]
    count = len(nodes)
    heartbeats = [a["last_heartbeat"] for a in agents[:10000] if "last_heartbeat" in a]

    figures = {
        "nodes": count,
        "agents": len(agents),
        "text_bytes": len(text.encode("utf-8")),
        "resident_bytes_per_node": grown / count,
    }
    figures["select_ns_per_node"] = median_seconds(
        lambda: select_test_targets(nodes, agents, STALE_AFTER_SECONDS, REFERENCE), repetitions, min_seconds) / count * 1e9
    figures["floor_ns_per_node"] = median_seconds(
        lambda: selection_floor(nodes, agents), repetitions, min_seconds) / count * 1e9
    load_seconds = median_seconds(lambda: json.loads(text), repetitions, min_seconds)
    figures["json_load_mb_per_s"] = figures["text_bytes"] / load_seconds / 1e6
    figures["parse_timestamp_ns"] = median_seconds(
        lambda: [parse_timestamp(h) for h in heartbeats], repetitions, min_seconds) / len(heartbeats) * 1e9
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("fleets", nargs="+", help="fleet documents written by tarnwick_bench_fleet")
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--out", help="write the figures as JSON to this file")
    parser.add_argument("--min-seconds", type=float, default=0.2,
                        help="shortest time of one sample; each sample repeats the work until then")
    args = parser.parse_args()
    results = []
    for path in args.fleets:
        figures = measure(path, args.repetitions, args.min_seconds)
        results.append(figures)
        print(f"python peer, {figures['nodes']} nodes: select {figures['select_ns_per_node']:.1f} ns/node, "
              f"floor {figures['floor_ns_per_node']:.1f} ns/node, json.loads {figures['json_load_mb_per_s']:.1f} MB/s, "
              f"resident {figures['resident_bytes_per_node']:.1f} bytes/node, "
              f"fromisoformat {figures['parse_timestamp_ns']:.1f} ns", flush=True)
    if args.out:
        with open(args.out, "w", encoding="utf-8") as f:
            json.dump({"python": sys.version.split()[0], "fleets": results}, f, indent=2)


if __name__ == "__main__":
    main()

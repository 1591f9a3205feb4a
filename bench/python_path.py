#!/usr/bin/env python3
"""The deployed path: the selection through the Python binding beside the same rules in plain Python.

A Python backend hands the binding dict records and its own `_parse_timestamp`. This benchmark
builds such fleets (70% fresh, 5% decommissioned, 5% without agent, 15% stale, 5% without a
heartbeat; the agents shuffled against the nodes), installs one shared parser built on
`datetime.fromisoformat` for both sides, and measures, at each fleet size and for text and for
aware-datetime heartbeats:

  select        ns per node of `control_plane.select_test_targets` and of `plain_select` (the
                same rules written plainly in Python over the same dicts), medians of the
                repetitions; both must give the same decision;
  layout        ns per node of the binding's selection with its read of CPython's dict layout
                turned off (`_control_plane.engage_cpython_dict_layout(False)`) beside the
                select row's, which has it on, on the same fleet, and off / on; left out (null)
                where the build does not read the layout (the portable build, CPython 3.12+);
  pause         the worst pause of a thread that ticks every millisecond while another thread
                runs passes back to back, beside the binding and beside the plain-Python pass;
  parser        ns per call of the package's `registry._parse_timestamp` and of
                `datetime.fromisoformat` on the same heartbeat texts;
  turn          ns per turn of each background loop with a zero interval (a sync turn: the
                credentials check and the sync callback; a scheduler turn: a pass over 10 nodes
                and its dispatch), `ControlPlaneLoops` beside `PlainLoops` (the same loops written
                plainly in Python, on threading.Threads), medians of the repetitions.

    PYTHONPATH=build/default/python python3 bench/python_path.py [--sizes 10000,1000000]
        [--repetitions 5] [--pause-passes 3] [--out results.json]

Prints one line per figure; with --out, writes them as JSON for bench/compare.py.
"""

import argparse
import gc
import json
import os
import random
import statistics
import sys
import threading
import time
from datetime import datetime, timedelta, timezone

from tarnwick_platform import cloud, credentials
from tarnwick_platform import control_plane as cp
from tarnwick_platform import registry as stock_registry
from tarnwick_platform import _control_plane as core

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer  # noqa: E402  (bench/peer.py, the plain-Python peer of the C++ suite)

NOW = datetime(2026, 12, 31, 12, 0, 0, tzinfo=timezone.utc)
STALE_AFTER_SECONDS = 60.0
ZONES = [timezone.utc, timezone(timedelta(hours=2)), timezone(timedelta(hours=-5, minutes=-30))]


def shared_parse_timestamp(value):
    """The backend's parser, used by both sides."""
    if isinstance(value, datetime):
        return value
    if not isinstance(value, str):
        return None
    try:
        return datetime.fromisoformat(value)
    except ValueError:
        return None


def plain_select(registry, threshold, now, parse_timestamp):
    """The selection written plainly in Python, as a backend engineer would (bench/peer.py's)."""
    nodes = registry.list_nodes()
    lists = peer.select_test_targets(nodes, registry.list_agents(), threshold, now, parse_timestamp)
    return cp.ScheduleDecision(*lists)


class PlainLoops:
    """The background loops written plainly in Python, as a backend engineer would."""

    def __init__(self, registry, dispatch_fn, config, *, sync_fn):
        self.registry, self.dispatch_fn, self.config = registry, dispatch_fn, config
        self.sync_fn = sync_fn
        self.on_error = cp._default_log_error
        self._stop = threading.Event()
        self._threads = []

    def start(self):
        self._threads = [
            threading.Thread(target=self._sync_loop, name="cp-sync", daemon=True),
            threading.Thread(target=self._scheduler_loop, name="cp-scheduler", daemon=True),
        ]
        for thread in self._threads:
            thread.start()

    def stop(self, *, timeout=5.0):
        self._stop.set()
        for thread in self._threads:
            thread.join(timeout)

    def _has_credentials_for_any(self):
        return any(credentials.has_credentials(provider) for provider in cloud.providers_with_api())

    def _sync(self):
        try:
            self.sync_fn(self.registry)
        except Exception as exc:
            self.on_error("sync", exc)

    def _sync_loop(self):
        if self._has_credentials_for_any():
            self._sync()
        while not self._stop.wait(self.config.sync_interval_seconds):
            if self._has_credentials_for_any():
                self._sync()

    def _scheduler_loop(self):
        while not self._stop.wait(self.config.test_interval_seconds):
            try:
                cp.dispatch_scheduled_tests(self.registry, self.dispatch_fn, self.config)
            except Exception as exc:
                self.on_error("scheduler", exc)


def ns_per_turn(loops_class, which, turns, repetitions):
    """Median over `repetitions` runs of ns per turn of one loop with a zero interval, from start
    until its callback has run `turns` times."""
    registry = cp.TrustRegistry([{"node_id": f"n{i}"} for i in range(10)],
                                [{"node_id": f"n{i}", "last_heartbeat": NOW} for i in range(10)])
    samples = []
    for _ in range(repetitions):
        done, count = threading.Event(), [0]

        def work(*args, **kwargs):
            count[0] += 1
            if count[0] == turns:
                done.set()

        if which == "sync":
            config = cp.ControlPlaneConfig(sync_interval_seconds=0.0, test_interval_seconds=3600.0)
            loops = loops_class(registry, print, config, sync_fn=work)
        else:
            config = cp.ControlPlaneConfig(sync_interval_seconds=3600.0, test_interval_seconds=0.0,
                                           heartbeat_stale_after_seconds=1e12)
            loops = loops_class(registry, work, config, sync_fn=lambda registry: None)
        start = time.perf_counter_ns()
        loops.start()
        done.wait()
        samples.append((time.perf_counter_ns() - start) / turns)
        loops.stop(timeout=5.0)
    return statistics.median(samples)


def make_fleet(size, heartbeats, shape="wide", seed=7):
    """Node and agent dicts as a backend's registry returns them; `heartbeats` is text or datetime.

    `shape` "wide": nodes of four keys and agents of four, ids spread over six regions, drawn at
    random; "lean": nodes of three keys and agents of three built in node order (so the records
    and their ids lie in memory in that order), the agents then shuffled, as a service that reads
    its inventory from one table and its agents from another would have them."""
    if shape == "lean":
        return make_lean_fleet(size, heartbeats, seed)
    rng = random.Random(seed ^ size)
    regions = ["eu-central-1", "eu-west-2", "us-east-1", "us-west-2", "ap-south-1", "sa-east-1"]
    nodes, agents = [], []
    for i in range(size):
        region = rng.choice(regions)
        node_id = f"{region}-n{i:07d}"
        draw = rng.randrange(100)
        nodes.append(
            {
                "node_id": node_id,
                "hostname": f"{node_id}.fleet.internal",
                "region": region,
                "lifecycle": "decommissioned" if 70 <= draw < 75 else "active",
            }
        )
        if 75 <= draw < 80:
            continue  # no agent
        agent = {"agent_id": f"ag-{rng.getrandbits(40)}", "node_id": node_id, "version": "2.4"}
        if draw < 95:
            age_us = rng.randrange(59_000_000) if draw < 70 or 70 <= draw < 75 else (
                61_000_000 + rng.randrange(86_400_000_000)
            )
            beat = (NOW - timedelta(microseconds=age_us)).astimezone(rng.choice(ZONES))
            agent["last_heartbeat"] = beat if heartbeats == "datetime" else beat.isoformat()
        agents.append(agent)
    # As in the C++ suite's fleets: the agents in another order than the nodes, so that the index
    # is probed at random, as for an inventory joined from two sources.
    rng.shuffle(agents)
    return cp.TrustRegistry(nodes, agents)


def make_lean_fleet(size, heartbeats, seed):
    rng = random.Random(seed ^ size ^ 0x5EED)
    nodes, agents = [], []
    for i in range(size):
        node_id = f"node-{i:07d}"
        draw = rng.randrange(100)
        lifecycle = "decommissioned" if 70 <= draw < 75 else "active"
        nodes.append({"node_id": node_id, "lifecycle": lifecycle, "rack": f"r{i % 512}"})
        if 75 <= draw < 80:
            continue  # no agent
        beat = None
        if draw < 95:
            age_us = rng.randrange(59_000_000) if draw < 75 else 61_000_000 + rng.randrange(86_400_000_000)
            beat = (NOW - timedelta(microseconds=age_us)).astimezone(ZONES[i % len(ZONES)])
            beat = beat if heartbeats == "datetime" else beat.isoformat()
        agents.append({"node_id": node_id, "last_heartbeat": beat, "version": "2.4"})
    rng.shuffle(agents)
    return cp.TrustRegistry(nodes, agents)


def heartbeats_parsed(registry):
    """The raw heartbeats a selection hands to the parser, in node order."""
    agents = {agent["node_id"]: agent for agent in registry.list_agents()}
    return [agents[node["node_id"]].get("last_heartbeat") for node in registry.list_nodes()
            if node.get("lifecycle") != "decommissioned" and node["node_id"] in agents]


def ns_per_node(run, size, repetitions, min_seconds=0.2):
    """Median over `repetitions` samples of ns per node; a sample repeats `run` for at least
    `min_seconds`, so that small fleets are timed over many passes."""
    samples = []
    for _ in range(repetitions):
        runs, start = 0, time.perf_counter_ns()
        while True:
            run()
            runs += 1
            elapsed = time.perf_counter_ns() - start
            if elapsed >= min_seconds * 1e9:
                break
        samples.append(elapsed / runs / size)
    return statistics.median(samples)


def worst_pause_ms(run_pass, passes):
    """Runs `passes` passes on a scheduler thread while a ticker sleeps 1 ms at a time; returns the
    largest overrun of the ticker's sleep, in milliseconds: over the whole run, and of the pauses
    that ended while a pass ran and while the host let go of a pass's decision (the pass returns
    it, the scheduler drops it), so that the pass's own pauses can be told from the host's.

    The host's cyclic garbage collector runs when any thread's allocations cross its thresholds
    (here mostly the ticker's own records), on whichever thread allocates next, and holds the GIL
    for all of its collection; it is timed through `gc.callbacks`. A pause that overlaps a
    collection is counted under "in_collection" as well, and "outside_collections" is the worst
    of the others: the raw "worst" stays the figure of record."""
    done = threading.Event()
    pauses = []  # (start, end, overrun ms)
    phases = []  # (pass start, pass end, decision released)
    collections = []  # (start, end, generation, thread name)
    started = {}

    def on_collection(phase, info):
        now = time.perf_counter()
        if phase == "start":
            started[threading.get_ident()] = now
        elif threading.get_ident() in started:
            collections.append((started.pop(threading.get_ident()), now,
                                threading.current_thread().name))

    def ticker():
        while not done.is_set():
            start = time.perf_counter()
            time.sleep(0.001)
            end = time.perf_counter()
            pauses.append((start, end, (end - start - 0.001) * 1e3))

    def scheduler():
        for _ in range(passes):
            start = time.perf_counter()
            decision = run_pass()
            returned = time.perf_counter()
            del decision
            phases.append((start, returned, time.perf_counter()))
        done.set()

    threads = [threading.Thread(target=ticker, name="ticker"),
               threading.Thread(target=scheduler, name="scheduler")]
    # The fleet was just built and the passes before this measurement allocate nothing the
    # collector tracks, so the collection its construction owes is still pending: without this,
    # it would fall on whichever side is measured first (the binding), as one pause of 100-200 ms
    # over the fleet's three million objects that neither side's pass caused. Each side starts
    # from a heap that owes nothing; a collection its own run sets off is still timed below.
    gc.collect()
    gc.callbacks.append(on_collection)
    try:
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        gc.callbacks.remove(on_collection)

    def overlaps_collection(start, end):
        return any(a < end and start < b for a, b, _ in collections)

    in_pass = [ms for _, end, ms in pauses if any(a <= end < b for a, b, _ in phases)]
    freeing = [ms for _, end, ms in pauses if any(b <= end <= c + 0.001 for _, b, c in phases)]
    outside = [(end, ms) for start, end, ms in pauses if not overlaps_collection(start, end)]
    inside = [ms for start, end, ms in pauses if overlaps_collection(start, end)]
    return {"worst": max(ms for _, _, ms in pauses), "in_pass": max(in_pass, default=0.0),
            "freeing": max(freeing, default=0.0),
            "outside_collections": max((ms for _, ms in outside), default=0.0),
            "outside_collections_in_pass": max(
                (ms for end, ms in outside if any(a <= end < b for a, b, _ in phases)), default=0.0),
            "in_collection": max(inside, default=0.0),
            "collections": len(collections),
            "collections_on_scheduler": sum(1 for c in collections if c[2] == "scheduler"),
            "longest_collection_ms": max(((b - a) * 1e3 for a, b, _ in collections), default=0.0)}


def parser_ns_per_call(function, texts, repetitions):
    samples = []
    for _ in range(repetitions):
        start = time.perf_counter_ns()
        for text in texts:
            function(text)
        samples.append((time.perf_counter_ns() - start) / len(texts))
    return statistics.median(samples)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="10000,100000,1000000")
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--pause-passes", type=int, default=3)
    parser.add_argument("--shapes", default="wide,lean",
                        help="fleet shapes to measure (make_fleet): wide, lean")
    parser.add_argument("--out")
    args = parser.parse_args()
    sizes = [int(n) for n in args.sizes.split(",")]
    shapes = args.shapes.split(",")

    cp._parse_timestamp = shared_parse_timestamp  # the backend's parser, for both sides
    results = {"python": sys.version.split()[0], "select": [], "pause": [], "parser": {},
               "cpython_dict_layout_engaged": core.cpython_dict_layout_engaged()}

    def binding(registry):
        return cp.select_test_targets(
            registry, heartbeat_stale_after_seconds=STALE_AFTER_SECONDS, now=NOW
        )

    def plain(registry):
        return plain_select(registry, STALE_AFTER_SECONDS, NOW, shared_parse_timestamp)

    for shape, size, heartbeats in [(sh, n, hb) for sh in shapes for n in sizes
                                    for hb in ("text", "datetime")]:
        registry = make_fleet(size, heartbeats, shape)
        if binding(registry) != plain(registry):
            sys.exit(f"python_path: the binding and the plain pass disagree at {size} nodes")
        compiled = ns_per_node(lambda: binding(registry), size, args.repetitions)
        peer = ns_per_node(lambda: plain(registry), size, args.repetitions)
        # What the shared parser alone costs per node of the fleet: both sides pay it, so
        # plain / parser bounds the ratio any selection can reach.
        beats = heartbeats_parsed(registry)
        parser = ns_per_node(lambda: [shared_parse_timestamp(v) for v in beats], size,
                             args.repetitions)
        # The same selection with the dict-layout read off, on the same fleet: what the read is
        # worth, measured in the same run rather than by building the portable twin.
        layout_off = None
        if results["cpython_dict_layout_engaged"]:
            core.engage_cpython_dict_layout(False)
            try:
                if binding(registry) != plain(registry):
                    sys.exit(f"python_path: with the dict-layout read off the binding disagrees "
                             f"at {size} nodes")
                layout_off = ns_per_node(lambda: binding(registry), size, args.repetitions)
            finally:
                core.engage_cpython_dict_layout(True)
        row = {"shape": shape, "nodes": size, "heartbeats": heartbeats, "binding_ns_per_node": compiled,
               "plain_ns_per_node": peer, "plain_over_binding": peer / compiled,
               "parser_ns_per_node": parser, "bound": peer / parser,
               "binding_layout_off_ns_per_node": layout_off,
               "layout_off_over_on": layout_off / compiled if layout_off else None}
        results["select"].append(row)
        print(f"select  {shape:>4} {size:>8} nodes {heartbeats:>8}: binding {compiled:7.0f} ns/node, "
              f"plain Python {peer:7.0f} ns/node, plain/binding {peer / compiled:5.2f}x "
              f"(the shared parser alone: {parser:4.0f} ns/node, bound {peer / parser:5.2f}x)",
              flush=True)
        if layout_off:
            print(f"layout  {shape:>4} {size:>8} nodes {heartbeats:>8}: binding with the dict-layout "
                  f"read off {layout_off:7.0f} ns/node, on {compiled:7.0f} ns/node, off/on "
                  f"{layout_off / compiled:5.2f}x", flush=True)
        else:
            print(f"layout  {shape:>4} {size:>8} nodes {heartbeats:>8}: this build does not read "
                  f"CPython's dict layout (nothing to switch off)", flush=True)
        if heartbeats == "text" and size == max(sizes):
            pause_binding = worst_pause_ms(lambda: binding(registry), args.pause_passes)
            pause_plain = worst_pause_ms(lambda: plain(registry), args.pause_passes)
            row = {"shape": shape, "nodes": size}
            for side, pause in (("binding", pause_binding), ("plain", pause_plain)):
                row.update({f"{side}_ms": pause["worst"], f"{side}_in_pass_ms": pause["in_pass"],
                            f"{side}_freeing_ms": pause["freeing"],
                            f"{side}_outside_collections_ms": pause["outside_collections"],
                            f"{side}_outside_collections_in_pass_ms":
                                pause["outside_collections_in_pass"],
                            f"{side}_in_collection_ms": pause["in_collection"],
                            f"{side}_collections": pause["collections"],
                            f"{side}_collections_on_scheduler": pause["collections_on_scheduler"],
                            f"{side}_longest_collection_ms": pause["longest_collection_ms"]})
            results["pause"].append(row)
            print(f"pause   {shape:>4} {size:>8} nodes: worst ticker pause beside the binding "
                  f"{pause_binding['worst']:6.1f} ms, beside plain Python "
                  f"{pause_plain['worst']:6.1f} ms; ending in a pass {pause_binding['in_pass']:.1f} / "
                  f"{pause_plain['in_pass']:.1f} ms, ending while the decision is let go "
                  f"{pause_binding['freeing']:.1f} / {pause_plain['freeing']:.1f} ms", flush=True)
            print(f"        {'':>4} {'':>8}        the host's garbage collections: "
                  f"{pause_binding['collections']} / {pause_plain['collections']} ran, the longest "
                  f"{pause_binding['longest_collection_ms']:.1f} / "
                  f"{pause_plain['longest_collection_ms']:.1f} ms; worst pause overlapping one "
                  f"{pause_binding['in_collection']:.1f} / {pause_plain['in_collection']:.1f} ms, "
                  f"outside them {pause_binding['outside_collections']:.1f} / "
                  f"{pause_plain['outside_collections']:.1f} ms (in a pass "
                  f"{pause_binding['outside_collections_in_pass']:.1f} / "
                  f"{pause_plain['outside_collections_in_pass']:.1f} ms)", flush=True)
        del registry

    texts = [a["last_heartbeat"] for a in make_fleet(20000, "text").list_agents()
             if "last_heartbeat" in a]
    stock = parser_ns_per_call(stock_registry._parse_timestamp, texts, args.repetitions)
    standard = parser_ns_per_call(datetime.fromisoformat, texts, args.repetitions)
    results["parser"] = {"registry_parse_timestamp_ns": stock, "fromisoformat_ns": standard,
                         "ratio": stock / standard}
    print(f"parser  registry._parse_timestamp {stock:5.0f} ns/call, datetime.fromisoformat "
          f"{standard:5.0f} ns/call, ratio {stock / standard:4.2f}")
    cloud.register_provider("bench")
    credentials.set_credentials("bench", b"bench-only")
    results["turn"] = {}
    for which in ("sync", "scheduler"):
        compiled = ns_per_turn(cp.ControlPlaneLoops, which, 5000, args.repetitions)
        peer = ns_per_turn(PlainLoops, which, 5000, args.repetitions)
        results["turn"][which] = {"binding_ns": compiled, "plain_ns": peer}
        print(f"turn    {which:>9}: binding {compiled:7.0f} ns/turn, plain Python "
              f"{peer:7.0f} ns/turn, plain/binding {peer / compiled:5.2f}x", flush=True)
    print_targets(results)
    if args.out:
        with open(args.out, "w") as out:
            json.dump(results, out, indent=2)


def print_targets(results):
    """Each target of the deployed path, with this run's figure and whether it was met."""
    print("\ntargets of the deployed path (medians of this run)")
    wanted = {(1_000_000, "text"): 3.0, (1_000_000, "datetime"): 4.0,
              (10_000, "text"): 1.5, (10_000, "datetime"): 2.0}
    for row in results["select"]:
        target = wanted.get((row["nodes"], row["heartbeats"]))
        if target:
            ratio = row["plain_over_binding"]
            print(f"  selection, {row['shape']} fleet, at {row['nodes']} nodes, {row['heartbeats']} heartbeats: "
                  f"{ratio:.2f}x faster than plain Python (target >= {target}x): "
                  f"{'met' if ratio >= target else 'MISSED'}")
    for row in results["pause"]:
        met = row["binding_ms"] <= 10 and row["binding_ms"] < row["plain_ms"]
        print(f"  worst ticker pause, {row['shape']} fleet, at {row['nodes']} nodes: {row['binding_ms']:.1f} ms beside the "
              f"binding, {row['plain_ms']:.1f} ms beside plain Python (target <= 10 ms and below "
              f"plain Python's): {'met' if met else 'MISSED'}")
        print(f"    of which ending while a pass ran: {row['binding_in_pass_ms']:.1f} ms; while the "
              f"host let go of a decision: {row['binding_freeing_ms']:.1f} ms "
              f"(plain Python {row['plain_in_pass_ms']:.1f} / {row['plain_freeing_ms']:.1f} ms)")
        # The host's collector is no part of either pass: what it costs depends on the host's
        # heap (a registry just replaced is young, and its first collection visits every record).
        # The figure above stays the raw one; this says how much of it was the collector's.
        outside = row["binding_outside_collections_ms"]
        print(f"    the host's garbage collector: {row['binding_collections']} collections beside "
              f"the binding ({row['binding_collections_on_scheduler']} on the pass's thread), the "
              f"longest {row['binding_longest_collection_ms']:.1f} ms (plain Python "
              f"{row['plain_collections']}, {row['plain_longest_collection_ms']:.1f} ms); the worst "
              f"pause outside collections {outside:.1f} ms, in a pass "
              f"{row['binding_outside_collections_in_pass_ms']:.1f} ms (plain Python "
              f"{row['plain_outside_collections_ms']:.1f} / "
              f"{row['plain_outside_collections_in_pass_ms']:.1f} ms): "
              f"{'met' if outside <= 10 else 'MISSED'} outside the collector")
    parser = results["parser"]
    print(f"  registry._parse_timestamp: {parser['ratio']:.2f}x datetime.fromisoformat's cost per "
          f"call (target <= 1.5x): {'met' if parser['ratio'] <= 1.5 else 'MISSED'}")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Prints the C++ suite's figures beside the Python peer's, with the ratios the targets are read from.

    python3 bench/compare.py CPP_RESULTS.json PEER_RESULTS.json

CPP_RESULTS.json is Google Benchmark's --benchmark_out file (medians are used when the run was
repeated); PEER_RESULTS.json is what bench/peer.py --out writes. Nothing here asserts a target:
each line says the figure, the target and whether this run met it, for a person to read.
"""

import json
import sys


def cpp_figures(path):
    """{(benchmark, size or None): {counter or 'real_time': value}}, medians preferred."""
    with open(path, encoding="utf-8") as f:
        runs = json.load(f)["benchmarks"]
    figures, from_median = {}, set()
    for run in runs:
        if run.get("error_occurred"):
            continue
        name = run.get("run_name", run["name"])
        is_median = run.get("run_type") == "aggregate" and run.get("aggregate_name") == "median"
        if run.get("run_type") == "aggregate" and not is_median:
            continue
        parts = name.split("/")
        size = next((int(part) for part in parts[1:] if part.isdigit()), None)
        key = (parts[0], size)
        if key in from_median and not is_median:
            continue
        if is_median:
            from_median.add(key)
        entry = {k: v for k, v in run.items() if isinstance(v, (int, float))}
        entry["time_unit"] = run.get("time_unit", "ns")
        figures[key] = entry
    return figures


def verdict(met, applies=True):
    if not applies:
        return "target stated for 1000000 nodes"
    return "met" if met else "MISSED"


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    cpp = cpp_figures(sys.argv[1])
    with open(sys.argv[2], encoding="utf-8") as f:
        peer = {fleet["nodes"]: fleet for fleet in json.load(f)["fleets"]}
    sizes = sorted(size for (name, size) in cpp if name == "select_test_targets")

    print("\nside by side (ns per node unless stated; C++ medians, Python medians)")
    print(f"{'nodes':>9} {'C++ select':>11} {'C++ floor':>10} {'sel/floor':>9} {'Py select':>10} "
          f"{'Py/C++':>7} {'C++ MB/s':>9} {'json MB/s':>9} {'C++ B/node':>10} {'Py B/node':>9} {'C++/Py':>6}")
    for n in sizes:
        sel = cpp[("select_test_targets", n)]["ns_per_node"]
        flo = cpp.get(("selection_floor", n), {}).get("ns_per_node", float("nan"))
        ref = cpp.get(("registry_refresh", n), {}).get("MB_per_s", float("nan"))
        mem = cpp.get(("snapshot_memory", n), {}).get("resident_bytes_per_node", float("nan"))
        p = peer.get(n)
        py_sel = p["select_ns_per_node"] if p else float("nan")
        py_load = p["json_load_mb_per_s"] if p else float("nan")
        py_mem = p["resident_bytes_per_node"] if p else float("nan")
        print(f"{n:>9} {sel:>11.1f} {flo:>10.1f} {sel / flo:>9.2f} {py_sel:>10.1f} {py_sel / sel:>7.2f} "
              f"{ref:>9.1f} {py_load:>9.1f} {mem:>10.1f} {py_mem:>9.1f} {mem / py_mem:>6.2f}")

    print("\ntargets")
    largest = sizes[-1] if sizes else None
    if largest is not None:
        sel = cpp[("select_test_targets", largest)]["ns_per_node"]
        flo = cpp.get(("selection_floor", largest), {}).get("ns_per_node")
        if largest in peer:
            ratio = peer[largest]["select_ns_per_node"] / sel
            print(f"  selection at {largest} nodes vs the Python peer: {ratio:.2f}x faster "
                  f"(target >= 5x): {verdict(ratio >= 5, largest == 1_000_000)}")
        if flo:
            print(f"  selection at {largest} nodes vs its floor: {sel / flo:.2f}x (target <= 2x): "
                  f"{verdict(sel / flo <= 2, largest == 1_000_000)}")
        if 10_000 in sizes and largest != 10_000:
            growth = sel / cpp[("select_test_targets", 10_000)]["ns_per_node"]
            print(f"  per-node cost at {largest} vs at 10000 nodes: {growth:.2f}x (target <= 2x): "
                  f"{verdict(growth <= 2, largest == 1_000_000)}")
    for n in sizes:
        ref = cpp.get(("registry_refresh", n), {}).get("MB_per_s")
        reused = cpp.get(("simdjson_reused_parser", n), {}).get("MB_per_s")
        lists = cpp.get(("registry_replace_lists", n), {}).get("MB_per_s")
        reused_lists = cpp.get(("simdjson_reused_lists", n), {}).get("MB_per_s")
        if ref and reused:
            ratio = ref / reused
            print(f"  refresh at {n} nodes vs a reused simdjson parser on the same text: {ratio:.2f} "
                  f"({ref:.0f} vs {reused:.0f} MB/s; target >= 0.5): {verdict(ratio >= 0.5, n == 1_000_000)}")
        if lists and reused_lists:
            ratio = lists / reused_lists
            print(f"  replace(nodes, agents) at {n} nodes vs two reused simdjson parsers: {ratio:.2f} "
                  f"({lists:.0f} vs {reused_lists:.0f} MB/s; target >= 0.5): "
                  f"{verdict(ratio >= 0.5, n == 1_000_000)}")
    for n in sizes:
        if n not in peer:
            continue
        ref = cpp.get(("registry_refresh", n), {}).get("MB_per_s")
        mem = cpp.get(("snapshot_memory", n), {}).get("resident_bytes_per_node")
        if ref:
            ratio = ref / peer[n]["json_load_mb_per_s"]
            print(f"  refresh at {n} nodes vs json.loads: {ratio:.2f}x (target >= 1x): {verdict(ratio >= 1)}")
        if mem:
            ratio = mem / peer[n]["resident_bytes_per_node"]
            print(f"  resident memory per node at {n} nodes vs Python: {ratio:.2f} (target <= 0.5): "
                  f"{verdict(ratio <= 0.5)}")
    stop = cpp.get(("stop_two_waiting_loops", None))
    if stop:
        unit = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[stop["time_unit"]]
        us = stop["real_time"] * unit
        print(f"  stop of two waiting loops: {us:.1f} us (target < 1000 us): {verdict(us < 1000)}")
    wake = cpp.get(("wakeup_lateness_1ms", None))
    if wake:
        print(f"  a 1 ms interval wakes up late by {wake['late_median_us']:.0f} us (median), "
              f"{wake['late_p99_us']:.0f} us (99th percentile), {wake['late_max_us']:.0f} us (worst)")
    ts = cpp.get(("parse_timestamp", None))
    rc = cpp.get(("resolve_config", None))
    if ts:
        py_ts = next(iter(peer.values()))["parse_timestamp_ns"] if peer else float("nan")
        print(f"  _parse_timestamp: {ts['ns_per_heartbeat']:.1f} ns per heartbeat "
              f"(datetime.fromisoformat: {py_ts:.1f} ns)")
    if rc:
        print(f"  _resolve_config: {rc['real_time']:.0f} {rc['time_unit']} per call")


if __name__ == "__main__":
    main()

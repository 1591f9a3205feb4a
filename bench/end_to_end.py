#!/usr/bin/env python3
"""`tarnwick-control-plane select` end to end beside the plain Python script (select_peer.py).

    python3 bench/end_to_end.py --program PATH --fleet FLEET.json [--repetitions 5]
                                [--address-limit-kib 1500000] [--nodes N] [--out e2e.json]
                                [--baseline OTHER_BUILD_OF_THE_PROGRAM]

Runs the program and bench/select_peer.py in turns on the same fleet file, each as its own
process writing its decision to a file, and prints the median wall time and the median peak
resident set (the kernel's ru_maxrss of the child) of each, their ratios, and whether the two
decisions are byte for byte the same. Then it runs the program once more with its address space
limited (RLIMIT_AS, what `ulimit -v` sets) and says whether it succeeded. Nothing here asserts a
target: the lines say the figure, the target and whether this run met it.
"""

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

NOW = "2026-12-31T12:00:00Z"
STALE_AFTER_SECONDS = 60.0


def run(command, out_path, limit_bytes=None):
    """(wall seconds, peak resident KiB, exit status, stderr text) of one run of `command`."""
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (limit_bytes, limit_bytes))
    with open(out_path, "wb") as out, tempfile.TemporaryFile() as err:
        start = time.perf_counter()
        child = subprocess.Popen(command, stdout=out, stderr=err,
                                 preexec_fn=limit if limit_bytes else None)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - start
        child.returncode = os.waitstatus_to_exitcode(status)
        err.seek(0)
        return wall, usage.ru_maxrss, child.returncode, err.read().decode(errors="replace").strip()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True, help="the tarnwick-control-plane executable")
    parser.add_argument("--baseline", help="another build of the program, run in the same turns "
                        "(for a before/after comparison)")
    parser.add_argument("--fleet", required=True)
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--address-limit-kib", type=int, default=1_500_000)
    parser.add_argument("--nodes", type=int, default=1_000_000,
                        help="nodes in the fleet; the targets are stated for 1000000")
    parser.add_argument("--out", help="write the figures as JSON to this file")
    args = parser.parse_args()
    here = os.path.dirname(os.path.abspath(__file__))
    with tempfile.TemporaryDirectory() as scratch:
        config = os.path.join(scratch, "config.json")
        with open(config, "w", encoding="utf-8") as f:
            json.dump({"heartbeat_stale_after_seconds": STALE_AFTER_SECONDS}, f)
        commands = {
            "program": [args.program, "select", "--fleet", args.fleet, "--config", config,
                        "--now", NOW],
            "python": [sys.executable, os.path.join(here, "select_peer.py"), "--fleet", args.fleet,
                       "--now", NOW, "--stale-after", str(STALE_AFTER_SECONDS)],
        }
        if args.baseline:
            commands["baseline"] = [args.baseline] + commands["program"][1:]
        outputs = {name: os.path.join(scratch, name + ".json") for name in commands}
        samples = {name: [] for name in commands}
        for _ in range(args.repetitions):
            for name, command in commands.items():
                wall, peak_kib, status, err = run(command, outputs[name])
                if status != 0:
                    sys.exit(f"end_to_end: {name} failed with status {status}: {err}")
                samples[name].append((wall, peak_kib))
        with open(outputs["program"], "rb") as a, open(outputs["python"], "rb") as b:
            same = a.read() == b.read()
        limited = run(commands["program"], outputs["program"], args.address_limit_kib * 1024)

    figures = {"fleet": args.fleet, "fleet_bytes": os.path.getsize(args.fleet),
               "repetitions": args.repetitions, "same_decision": same,
               "address_limit_kib": args.address_limit_kib,
               "limited_run_status": limited[2], "limited_run_stderr": limited[3]}
    for name, runs in samples.items():
        figures[name + "_wall_s"] = statistics.median(wall for wall, _ in runs)
        figures[name + "_peak_rss_mib"] = statistics.median(kib for _, kib in runs) / 1024
    speed = figures["python_wall_s"] / figures["program_wall_s"]
    memory = figures["program_peak_rss_mib"] / figures["python_peak_rss_mib"]
    print(f"\nselect end to end on {args.fleet} ({figures['fleet_bytes'] / 1e6:.0f} MB), "
          f"medians of {args.repetitions} runs each, in turns")
    print(f"{'':>26} {'wall s':>8} {'peak RSS MiB':>13}")
    print(f"{'tarnwick-control-plane':>26} {figures['program_wall_s']:>8.2f} "
          f"{figures['program_peak_rss_mib']:>13.0f}")
    print(f"{'select_peer.py':>26} {figures['python_wall_s']:>8.2f} "
          f"{figures['python_peak_rss_mib']:>13.0f}")
    if args.baseline:
        print(f"{'baseline build':>26} {figures['baseline_wall_s']:>8.2f} "
              f"{figures['baseline_peak_rss_mib']:>13.0f}")
    print(f"  the same decision, byte for byte: {'yes' if same else 'NO'}")
    def verdict(met):
        if args.nodes != 1_000_000:
            return "target stated for 1000000 nodes"
        return "met" if met else "MISSED"
    print(f"  program {speed:.2f}x faster end to end (target >= 8x): {verdict(speed >= 8)}")
    print(f"  program peak RSS {memory:.2f}x the script's (target <= 0.5x): {verdict(memory <= 0.5)}")
    ok = limited[2] == 0
    print(f"  program under an address-space limit of {args.address_limit_kib} KiB: "
          f"{'succeeded' if ok else 'FAILED (' + limited[3] + ')'}, "
          f"{limited[0]:.2f} s, peak RSS {limited[1] / 1024:.0f} MiB")
    if args.out:
        with open(args.out, "w", encoding="utf-8") as f:
            json.dump(figures, f, indent=2)


if __name__ == "__main__":
    main()

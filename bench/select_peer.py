#!/usr/bin/env python3
"""`tarnwick-control-plane select` written as a plain Python script, for the end-to-end benchmark.

    python3 bench/select_peer.py --fleet FLEET.json --now 2026-12-31T12:00:00Z [--stale-after 60]

It does what an operator would write without the program: `json.load` of the fleet file, the
selection over the dicts (an index of agents by node id, then one pass over the nodes) and
`json.dump` of the decision, indented as the program writes it. scripts/bench.sh times it and
the program on the same fleet file, wall time and peak resident memory, in one run.
"""

import argparse
import datetime
import json
import sys

import peer


LISTS = ("eligible", "skipped_decommissioned", "skipped_no_heartbeat", "skipped_stale")


def select(nodes, agents, threshold, now):
    """bench/peer.py's plain selection (this script's folder is on sys.path when it runs)."""
    return dict(zip(LISTS, peer.select_test_targets(nodes, agents, threshold, now)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--fleet", required=True)
    parser.add_argument("--now", required=True, help="RFC 3339 instant, e.g. 2026-12-31T12:00:00Z")
    parser.add_argument("--stale-after", type=float, default=60.0)
    args = parser.parse_args()
    with open(args.fleet, encoding="utf-8") as f:
        fleet = json.load(f)
    now = datetime.datetime.fromisoformat(args.now)
    decision = select(fleet["nodes"], fleet["agents"], args.stale_after, now)
    json.dump(decision, sys.stdout, indent=2)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()

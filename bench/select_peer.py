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


def parse_timestamp(value):
    if not isinstance(value, str):
        return None
    try:
        return datetime.datetime.fromisoformat(value)
    except ValueError:
        return None


def select(nodes, agents, threshold, now):
    eligible, decommissioned, no_heartbeat, stale = [], [], [], []
    agents_by_node = {agent["node_id"]: agent for agent in agents}
    for node in nodes:
        node_id = node["node_id"]
        if node.get("lifecycle") == "decommissioned":
            decommissioned.append(node_id)
            continue
        agent = agents_by_node.get(node_id)
        heartbeat = None if agent is None else parse_timestamp(agent.get("last_heartbeat"))
        if heartbeat is None:
            no_heartbeat.append(node_id)
        elif (now - heartbeat).total_seconds() > threshold:
            stale.append(node_id)
        else:
            eligible.append(node_id)
    return {"eligible": eligible, "skipped_decommissioned": decommissioned,
            "skipped_no_heartbeat": no_heartbeat, "skipped_stale": stale}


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

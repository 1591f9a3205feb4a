"""A pass over a large fleet gives other threads their turn, and stays safe while they change what
it reads."""

import gc
import sys
import threading
import time
import weakref
from datetime import datetime, timedelta, timezone

import pytest

NOW = datetime(2026, 12, 31, 12, 0, 0, tzinfo=timezone.utc)


def fleet(size, prefix="n"):
    nodes = [{"node_id": f"{prefix}{i}"} for i in range(size)]
    agents = [
        {"node_id": f"{prefix}{i}", "last_heartbeat": (NOW - timedelta(seconds=i % 120)).isoformat()}
        for i in range(size)
    ]
    return nodes, agents


class ListRegistry:
    """Hands out its very lists, so that a test can change them under a pass."""

    def __init__(self, nodes, agents):
        self.nodes, self.agents = nodes, agents

    def list_nodes(self):
        return self.nodes

    def list_agents(self):
        return self.agents


def plain_select(registry, threshold, now, parse_timestamp):
    """The rules written plainly in Python: what the binding must match, side effects included."""
    lists = {"eligible": [], "skipped_decommissioned": [], "skipped_no_heartbeat": [], "skipped_stale": []}
    nodes = registry.list_nodes()
    agents = {}
    for agent in registry.list_agents():
        agents[agent["node_id"]] = agent
    for node in nodes:
        node_id = node["node_id"]
        if node.get("lifecycle") == "decommissioned":
            lists["skipped_decommissioned"].append(node_id)
            continue
        agent = agents.get(node_id)
        if agent is None:
            lists["skipped_no_heartbeat"].append(node_id)
            continue
        beat = parse_timestamp(agent.get("last_heartbeat"))
        if beat is None:
            lists["skipped_no_heartbeat"].append(node_id)
        elif (now - beat).total_seconds() > threshold:
            lists["skipped_stale"].append(node_id)
        else:
            lists["eligible"].append(node_id)
    return lists


def as_lists(decision):
    return {name: getattr(decision, name) for name in
            ("eligible", "skipped_decommissioned", "skipped_no_heartbeat", "skipped_stale")}


def test_other_threads_run_while_a_pass_runs_no_python_code(cp, monkeypatch):
    # A parser in C: the pass itself never enters Python code, so only its own turn-giving lets
    # the other thread in.
    monkeypatch.setattr(cp, "_parse_timestamp", datetime.fromisoformat)
    previous = sys.getswitchinterval()
    sys.setswitchinterval(0.0005)
    registry = cp.TrustRegistry(*fleet(300_000))
    running, done = threading.Event(), threading.Event()
    ticks = []

    def ticker():
        running.set()
        while not done.is_set():
            ticks.append(time.monotonic_ns())

    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        running.wait()
        start = time.monotonic_ns()
        decision = cp.select_test_targets(registry, heartbeat_stale_after_seconds=60, now=NOW)
        end = time.monotonic_ns()
    finally:
        done.set()
        thread.join()
        sys.setswitchinterval(previous)
    assert len(decision.eligible) + len(decision.skipped_stale) == 300_000
    # Without turns the other thread would run only where the pass calls the registry's methods,
    # at its start: one gap as long as the whole pass. With them the gaps are switch intervals.
    during = [start] + [tick for tick in ticks if start < tick < end] + [end]
    longest_gap = max(b - a for a, b in zip(during, during[1:]))
    assert longest_gap < (end - start) / 4, "the pass held the GIL for most of its run"


def test_lists_changed_by_the_host_during_a_pass_are_read_as_a_for_loop_reads_them(cp, monkeypatch):
    def run(select):
        nodes, agents = fleet(40)
        registry = ListRegistry(nodes, agents)
        seen = []

        def parse(value):
            seen.append(value)
            if len(seen) == 5:
                # The host replaces the records the pass is reading, and drops the old ones.
                nodes[:] = [{"node_id": f"late{i}"} for i in range(10)] + nodes[:3]
                agents.clear()
                agents.append({"node_id": "late9", "last_heartbeat": NOW.isoformat()})
            return datetime.fromisoformat(value) if isinstance(value, str) else None

        return select(registry, parse), seen

    def binding(registry, parse):
        monkeypatch.setattr(cp, "_parse_timestamp", parse)
        return as_lists(cp.select_test_targets(registry, heartbeat_stale_after_seconds=60, now=NOW))

    expected, expected_calls = run(lambda registry, parse: plain_select(registry, 60, NOW, parse))
    assert run(binding) == (expected, expected_calls)


def test_records_replaced_by_another_thread_during_passes_never_break_a_pass(cp, monkeypatch):
    # The other thread runs whenever a pass gives up the GIL; whatever it changes, every pass ends
    # with each node it read in one list, and nothing freed is touched.
    monkeypatch.setattr(cp, "_parse_timestamp", datetime.fromisoformat)
    nodes, agents = fleet(20_000)
    registry = ListRegistry(nodes, agents)
    done = threading.Event()
    changes = [0]

    def churn():
        while not done.is_set():
            fresh_nodes, fresh_agents = fleet(5_000, prefix=f"r{changes[0] % 3}-")
            nodes[:] = fresh_nodes
            agents[:] = fresh_agents
            changes[0] += 1

    thread = threading.Thread(target=churn)
    thread.start()
    try:
        for _ in range(20):
            decision = cp.select_test_targets(registry, heartbeat_stale_after_seconds=60, now=NOW)
            for node_id in decision.eligible + decision.skipped_stale + decision.skipped_no_heartbeat:
                assert isinstance(node_id, str)
    finally:
        done.set()
        thread.join()
    assert changes[0] > 0


class Id:
    """A node id the cyclic collector tracks (a plain object), hashable by identity."""


@pytest.mark.parametrize("fails", [False, True], ids=["pass", "failed pass"])
def test_the_decisions_lists_are_the_collectors_again_however_the_pass_ends(cp, monkeypatch, fails):
    # A pass may keep its lists of untracked ids out of the collector while it fills them; a list
    # it left out afterwards would hide every cycle later made through it.
    made = []

    class Capturing(cp.ScheduleDecision):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            made.append(self)

    monkeypatch.setattr(cp, "ScheduleDecision", Capturing)
    monkeypatch.setattr(cp, "_parse_timestamp", datetime.fromisoformat)
    nodes, agents = fleet(2_000)
    nodes.insert(1_000, {"node_id": Id(), "lifecycle": "decommissioned"})
    if fails:
        nodes.append({"lifecycle": "active"})  # no "node_id": KeyError after every other node
        with pytest.raises(KeyError):
            cp.select_test_targets(ListRegistry(nodes, agents), heartbeat_stale_after_seconds=60,
                                   now=NOW)
    else:
        cp.select_test_targets(ListRegistry(nodes, agents), heartbeat_stale_after_seconds=60, now=NOW)
    (decision,) = made
    lists = [decision.eligible, decision.skipped_decommissioned, decision.skipped_no_heartbeat,
             decision.skipped_stale]
    assert all(gc.is_tracked(found) for found in lists)
    assert len(decision.eligible) > 0 and len(decision.skipped_decommissioned) == 1
    # A cycle through the list that holds a tracked id, and one through a list of str ids: both
    # are found and freed.
    tracked_id = decision.skipped_decommissioned[0]
    tracked_id.back = decision.skipped_decommissioned
    holder = Id()
    holder.back = decision.eligible
    decision.eligible.append(holder)
    watched = [weakref.ref(tracked_id), weakref.ref(holder)]
    del decision, made[:], lists, tracked_id, holder, nodes, agents
    gc.collect()
    assert all(ref() is None for ref in watched)

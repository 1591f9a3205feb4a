"""The compiled core's read of CPython's private dict layout (foreign/cpython_internals.hpp).

The default build on CPython 3.11 reads it, once the check at import has proved it; the portable
build (TARNWICK_CPYTHON_INTERNALS off) and a build for 3.12 or 3.13, whose layout is not proved,
never do. CMake tells the tests which (TARNWICK_EXPECT_CPYTHON_INTERNALS). A selection decides the
same either way; the other test files run on every build.
"""

import os
from datetime import datetime, timedelta, timezone


def test_the_dict_layout_read_is_engaged_exactly_in_the_build_that_holds_it(cp):
    from tarnwick_platform import _control_plane as core

    expected = os.environ.get("TARNWICK_EXPECT_CPYTHON_INTERNALS", "1") not in ("0", "")
    assert core.cpython_dict_layout_engaged() is expected


def test_the_read_switches_off_and_back_on_and_decides_the_same_either_way(cp):
    # The benchmark weighs the read by switching it at run time; where it is not built or proved,
    # turning it on leaves it off. Exact-str records, a str subclass key, non-str keys, a str
    # subclass id and a missing agent, over more than one prefetch batch.
    from tarnwick_platform import _control_plane as core

    class Key(str):
        pass

    built = os.environ.get("TARNWICK_EXPECT_CPYTHON_INTERNALS", "1") not in ("0", "")
    now = datetime(2026, 12, 31, 12, tzinfo=timezone.utc)
    nodes, agents = [], []
    for i in range(100):
        node_id = f"n{i}" if i % 7 else Key(f"n{i}")
        node = {Key("node_id"): node_id} if i % 5 == 1 else {"node_id": node_id}
        if i % 9 == 2:
            node[3] = "int key"
        if i % 11 == 4:
            node["lifecycle"] = "decommissioned"
        nodes.append(node)
        if i % 13 == 6:
            continue  # no agent
        agent = {"node_id": f"n{i}", "last_heartbeat": (now - timedelta(seconds=i)).isoformat()}
        if i % 4 == 3:
            agent = {Key("node_id"): f"n{i}", Key("last_heartbeat"): agent["last_heartbeat"]}
        if i % 6 == 5:
            agent[(1, 2)] = "tuple key"
        agents.append(agent)

    class Registry:
        def list_nodes(self):
            return nodes

        def list_agents(self):
            return agents

    def decide():
        return cp.select_test_targets(Registry(), heartbeat_stale_after_seconds=60, now=now)

    try:
        assert core.engage_cpython_dict_layout(False) is False
        assert core.cpython_dict_layout_engaged() is False
        off = decide()
        assert core.engage_cpython_dict_layout(True) is built
        assert core.cpython_dict_layout_engaged() is built
        on = decide()
    finally:
        core.engage_cpython_dict_layout(True)
    assert on == off
    assert len(off.eligible) > 40 and off.skipped_stale
    assert off.skipped_no_heartbeat and off.skipped_decommissioned


def test_records_the_layout_cannot_vouch_for_are_read_as_they_stand(cp):
    # Keys that are not all exact str (an int key, a str subclass) leave the peek out; the
    # decision is the same as for plain records.
    class Key(str):
        pass

    now = datetime(2026, 12, 31, 12, tzinfo=timezone.utc)
    fresh = (now - timedelta(seconds=5)).isoformat()
    nodes = [{"node_id": "a", 1: "x"}, {Key("node_id"): "b"}, {"node_id": "c"}]
    agents = [{"node_id": "a", "last_heartbeat": fresh, 2: 0},
              {"node_id": "b", "last_heartbeat": fresh},
              {Key("node_id"): "c", "last_heartbeat": fresh}]

    class Registry:
        def list_nodes(self):
            return nodes

        def list_agents(self):
            return agents

    decision = cp.select_test_targets(Registry(), heartbeat_stale_after_seconds=60, now=now)
    assert decision.eligible == ["a", "b", "c"]

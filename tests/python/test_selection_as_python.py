"""The Python adapter reads records as the same rules written in Python would read them."""

import os
from datetime import datetime, timezone

NOW = datetime(2026, 12, 31, 12, 0, 0, tzinfo=timezone.utc)


def select(cp, nodes, agents):
    return cp.select_test_targets(
        cp.TrustRegistry(nodes, agents), heartbeat_stale_after_seconds=60, now=NOW
    )


def test_any_str_is_an_id_even_one_that_is_not_valid_utf8(cp):
    odd = os.fsdecode(b"node-\xff")  # holds a lone surrogate
    decision = select(cp, [{"node_id": odd}, {"node_id": "plain"}], [{"node_id": odd, "last_heartbeat": NOW}])
    assert decision.eligible == [odd] and decision.eligible[0] is not None
    assert decision.skipped_no_heartbeat == ["plain"]


def test_a_test_mode_that_is_not_valid_utf8_is_handed_to_the_dispatch_as_it_is(cp):
    mode = os.fsdecode(b"full-\xff")
    calls = []
    registry = cp.TrustRegistry([{"node_id": "n1"}], [{"node_id": "n1", "last_heartbeat": NOW}])
    cp.dispatch_scheduled_tests(registry, lambda **kw: calls.append(kw), cp.ControlPlaneConfig(test_mode=mode), now=NOW)
    assert calls == [{"node_ids": ["n1"], "mode": mode, "parallel": 1}] and calls[0]["mode"] is mode


def test_resolving_a_test_mode_takes_str_of_it_as_python_code_would(cp):
    class Mode(str):
        pass

    odd = os.fsdecode(b"full-\xff")
    assert cp._resolve_config({"test_mode": odd}).test_mode is odd
    plain = "".join(["fu", "ll"])
    assert cp._resolve_config({"test_mode": plain}).test_mode is plain
    mode = Mode("deep")  # already a str: kept as it is
    assert cp._resolve_config({"test_mode": mode}).test_mode is mode
    assert cp._resolve_config({"test_mode": 5}).test_mode == "5"


def test_the_ids_handed_back_are_the_records_own_objects(cp):
    node_id = "".join(["n", "1"])  # a str object of its own, not an interned constant
    decision = select(cp, [{"node_id": node_id}], [{"node_id": "n1", "last_heartbeat": NOW}])
    assert decision.eligible[0] is node_id


def test_str_subclass_ids_are_compared_as_a_dict_compares_them(cp):
    class Id(str):
        pass

    decision = select(cp, [{"node_id": Id("a")}], [{"node_id": "a", "last_heartbeat": NOW}])
    assert decision.eligible == ["a"] and type(decision.eligible[0]) is Id


def test_records_are_read_one_node_at_a_time(cp, monkeypatch):
    # A heartbeat reader that renames a later node: the renamed node, read after the change, has
    # no agent under its new name, as in a plain loop, wherever it stands (no batch of records is
    # read ahead).
    for later in (1, 15, 16, 17, 40):
        nodes = [{"node_id": f"n{i}"} for i in range(48)]
        agents = [{"node_id": f"n{i}", "last_heartbeat": NOW} for i in range(48)]

        def parse(value, nodes=nodes, later=later):
            nodes[later]["node_id"] = f"renamed{later}"
            return value

        monkeypatch.setattr(cp, "_parse_timestamp", parse)
        decision = select(cp, nodes, agents)
        assert decision.skipped_no_heartbeat == [f"renamed{later}"]
        assert f"n{later}" not in decision.eligible and len(decision.eligible) == 47

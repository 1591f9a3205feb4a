"""select_test_targets and dispatch_scheduled_tests over dict records with datetime heartbeats."""

import types
from datetime import datetime, timedelta, timezone

import pytest

NOW = datetime(2026, 12, 31, 4, 24, 37, tzinfo=timezone.utc)


def ago(seconds=0, microseconds=0):
    return NOW - timedelta(seconds=seconds, microseconds=microseconds)


class SpyRegistry:
    """A registry that records which of its methods were called, in order."""

    def __init__(self, nodes=(), agents=()):
        self.nodes, self.agents, self.calls = list(nodes), list(agents), []

    def list_nodes(self):
        self.calls.append("list_nodes")
        return self.nodes

    def list_agents(self):
        self.calls.append("list_agents")
        return self.agents


def select(cp, nodes, agents, threshold=60.0, now=NOW):
    registry = cp.TrustRegistry(nodes, agents)
    return cp.select_test_targets(registry, heartbeat_stale_after_seconds=threshold, now=now)


def outcome(decision):
    return {
        id_: name
        for name in ("eligible", "skipped_decommissioned", "skipped_no_heartbeat", "skipped_stale")
        for id_ in getattr(decision, name)
    }


class TestSorting:
    def test_empty_registry(self, cp):
        assert select(cp, [], []) == cp.ScheduleDecision()

    def test_each_node_lands_in_one_list_in_registry_order(self, cp):
        nodes = [
            {"node_id": "fresh-1"},
            {"node_id": "retired", "lifecycle": "decommissioned"},
            {"node_id": "no-agent"},
            {"node_id": "old"},
            {"node_id": "fresh-2", "lifecycle": "Decommissioned"},
            {"node_id": "no-beat"},
            {"node_id": "bad-beat"},
            {"node_id": "text-beat"},
        ]
        agents = [
            {"node_id": "fresh-1", "last_heartbeat": ago(10)},
            {"node_id": "retired", "last_heartbeat": ago(1)},
            {"node_id": "old", "last_heartbeat": ago(61)},
            {"node_id": "fresh-2", "last_heartbeat": ago(0)},
            {"node_id": "no-beat"},
            {"node_id": "bad-beat", "last_heartbeat": "yesterday"},
            {"node_id": "text-beat", "last_heartbeat": "2026-12-31T04:24:00Z"},
            {"node_id": "unlisted", "last_heartbeat": ago(1)},
        ]
        assert select(cp, nodes, agents) == cp.ScheduleDecision(
            eligible=["fresh-1", "fresh-2", "text-beat"],
            skipped_decommissioned=["retired"],
            skipped_no_heartbeat=["no-agent", "no-beat", "bad-beat"],
            skipped_stale=["old"],
        )

    # (heartbeat, threshold, expected list)
    @pytest.mark.parametrize(
        "heartbeat,threshold,expected",
        [
            (ago(60), 60.0, "eligible"),  # an age equal to the threshold is fresh
            (ago(60, 1), 60.0, "skipped_stale"),  # one microsecond more is stale
            (NOW + timedelta(hours=1), 0.0, "eligible"),  # a future heartbeat
            (ago(0), 0.0, "eligible"),
            (ago(0, 1), 0.0, "skipped_stale"),
            (ago(10**6), float("nan"), "eligible"),  # NaN marks nothing stale
            (ago(5), 10, "eligible"),  # an int threshold is widened
            (ago(5), -1.0, "skipped_stale"),
        ],
    )
    def test_threshold_edges(self, cp, heartbeat, threshold, expected):
        decision = select(
            cp, [{"node_id": "n"}], [{"node_id": "n", "last_heartbeat": heartbeat}], threshold
        )
        assert outcome(decision) == {"n": expected}

    def test_last_agent_record_for_an_id_wins_and_duplicate_nodes_stay(self, cp):
        nodes = [{"node_id": "n"}, {"node_id": "n"}]
        agents = [
            {"node_id": "n", "last_heartbeat": ago(1)},
            {"node_id": "n", "last_heartbeat": ago(3600)},
        ]
        assert select(cp, nodes, agents).skipped_stale == ["n", "n"]

    def test_ids_are_kept_exactly_as_given(self, cp):
        nodes = [{"node_id": " N1 "}, {"node_id": "n1"}, {"node_id": "nœud-é"}]
        agents = [{"node_id": "n1", "last_heartbeat": ago(1)}]
        decision = select(cp, nodes, agents)
        assert decision.eligible == ["n1"]
        assert decision.skipped_no_heartbeat == [" N1 ", "nœud-é"]

    def test_records_may_be_any_iterable_of_mappings(self, cp):
        registry = SpyRegistry()
        registry.list_nodes = lambda: (n for n in [types.MappingProxyType({"node_id": "a"})])
        registry.list_agents = lambda: iter([{"node_id": "a", "last_heartbeat": ago(1)}])
        decision = cp.select_test_targets(registry, heartbeat_stale_after_seconds=5, now=NOW)
        assert decision.eligible == ["a"]

    def test_without_now_the_utc_clock_is_read(self, cp):
        current = datetime.now(timezone.utc)
        nodes = [{"node_id": "recent"}, {"node_id": "old"}]
        agents = [
            {"node_id": "recent", "last_heartbeat": current},
            {"node_id": "old", "last_heartbeat": current - timedelta(days=1)},
        ]
        decision = cp.select_test_targets(
            cp.TrustRegistry(nodes, agents), heartbeat_stale_after_seconds=3600
        )
        assert decision.eligible == ["recent"] and decision.skipped_stale == ["old"]


class TestHeartbeatReader:
    def test_raw_value_reaches_parse_timestamp_unchanged(self, cp, monkeypatch):
        seen = []
        marker = object()

        def parse(value):
            seen.append(value)
            return NOW if value is marker else None

        monkeypatch.setattr(cp, "_parse_timestamp", parse)
        nodes = [{"node_id": "a"}, {"node_id": "b"}, {"node_id": "c", "lifecycle": "decommissioned"}]
        agents = [
            {"node_id": "a", "last_heartbeat": marker},
            {"node_id": "b"},
            {"node_id": "c", "last_heartbeat": "never read"},
            {"node_id": "unlisted", "last_heartbeat": "never read"},
        ]
        decision = select(cp, nodes, agents)
        assert seen[0] is marker and seen[1:] == [None]
        assert decision.eligible == ["a"] and decision.skipped_no_heartbeat == ["b"]

    @pytest.mark.parametrize(
        "instant,message",
        [
            (datetime(2026, 12, 31), "offset-naive"),
            (1767155077.0, "unsupported operand"),
        ],
    )
    def test_an_instant_that_does_not_subtract_fails_as_python_does(
        self, cp, monkeypatch, instant, message
    ):
        monkeypatch.setattr(cp, "_parse_timestamp", lambda value: instant)
        with pytest.raises(TypeError, match=message):
            select(cp, [{"node_id": "a"}], [{"node_id": "a", "last_heartbeat": "x"}])

    def test_an_aware_instant_in_another_zone_is_measured_in_utc(self, cp):
        plus_two = timezone(timedelta(hours=2))
        beat = (NOW - timedelta(seconds=30)).astimezone(plus_two)
        decision = select(cp, [{"node_id": "a"}], [{"node_id": "a", "last_heartbeat": beat}], 30)
        assert decision.eligible == ["a"]


class TestFailures:
    def test_threshold_that_is_not_a_number_fails_before_the_registry_is_touched(self, cp):
        registry = SpyRegistry()
        for bad in ["60", None, [60]]:
            with pytest.raises(TypeError, match="heartbeat_stale_after_seconds"):
                cp.select_test_targets(registry, heartbeat_stale_after_seconds=bad)
        assert registry.calls == []

    def test_missing_node_id_is_a_key_error(self, cp):
        with pytest.raises(KeyError) as caught:
            select(cp, [{"lifecycle": "active"}], [])
        assert caught.value.args == ("node_id",)

    def test_bad_agent_record_fails_before_any_node_is_examined(self, cp, monkeypatch):
        monkeypatch.setattr(cp, "_parse_timestamp", pytest.fail)
        registry = SpyRegistry([{"node_id": "a"}], [{"node_id": "a"}, {"id": "b"}])
        with pytest.raises(KeyError, match="node_id"):
            cp.select_test_targets(registry, heartbeat_stale_after_seconds=1, now=NOW)
        assert registry.calls == ["list_nodes", "list_agents"]

    def test_node_ids_of_any_hashable_kind_are_kept_and_an_unhashable_one_fails_as_a_dict_key(self, cp):
        decision = select(cp, [{"node_id": "a"}, {"node_id": 7}, {"node_id": None}],
                          [{"node_id": 7, "last_heartbeat": NOW}])
        assert decision.eligible == [7] and decision.skipped_no_heartbeat == ["a", None]
        with pytest.raises(TypeError, match="unhashable type: 'list'"):
            select(cp, [{"node_id": ["a"]}], [])

    def test_registry_and_reader_exceptions_propagate_unchanged(self, cp, monkeypatch):
        failure = ConnectionError("registry down")
        registry = SpyRegistry()

        def broken():
            raise failure

        registry.list_agents = broken
        with pytest.raises(ConnectionError) as caught:
            cp.select_test_targets(registry, heartbeat_stale_after_seconds=1)
        assert caught.value is failure

        def bad_reader(value):
            raise failure

        monkeypatch.setattr(cp, "_parse_timestamp", bad_reader)
        with pytest.raises(ConnectionError):
            select(cp, [{"node_id": "a"}], [{"node_id": "a"}])

    @pytest.mark.parametrize(
        "call",
        [
            lambda cp, r: cp.select_test_targets(r, 60.0),
            lambda cp, r: cp.select_test_targets(r, 60.0, NOW),
            lambda cp, r: cp.select_test_targets(r),
            lambda cp, r: cp.dispatch_scheduled_tests(r, print, cp.ControlPlaneConfig(), NOW),
        ],
    )
    def test_keyword_only_parameters_refuse_positions(self, cp, call):
        with pytest.raises(TypeError):
            call(cp, cp.TrustRegistry())


class TestDispatch:
    def registry(self, cp):
        nodes = [{"node_id": "a"}, {"node_id": "b", "lifecycle": "decommissioned"}, {"node_id": "c"}, {"node_id": "d"}]
        agents = [
            {"node_id": "a", "last_heartbeat": ago(1)},
            {"node_id": "b", "last_heartbeat": ago(1)},
            {"node_id": "c", "last_heartbeat": ago(2)},
            {"node_id": "d", "last_heartbeat": ago(3600)},
        ]
        return cp.TrustRegistry(nodes, agents)

    def test_one_call_by_keyword_with_all_eligible_nodes(self, cp, recorder):
        cfg = cp.ControlPlaneConfig(test_mode="full", test_parallel=4)
        decision = cp.dispatch_scheduled_tests(self.registry(cp), recorder.record, cfg, now=NOW)
        assert recorder.calls == [((), {"node_ids": ["a", "c"], "mode": "full", "parallel": 4})]
        assert decision.eligible is recorder.calls[0][1]["node_ids"]
        assert decision.skipped_decommissioned == ["b"] and decision.skipped_stale == ["d"]

    def test_no_eligible_node_means_no_call(self, cp, recorder):
        for registry in [cp.TrustRegistry(), cp.TrustRegistry([{"node_id": "x"}], [])]:
            decision = cp.dispatch_scheduled_tests(
                registry, recorder.record, cp.ControlPlaneConfig(), now=NOW
            )
            assert decision.eligible == []
        assert recorder.calls == []

    def test_config_is_read_by_attribute_and_values_pass_unchanged(self, cp, recorder):
        mode, parallel = object(), object()
        cfg = types.SimpleNamespace(
            heartbeat_stale_after_seconds=1.5, test_mode=mode, test_parallel=parallel
        )
        decision = cp.dispatch_scheduled_tests(self.registry(cp), recorder.record, cfg, now=NOW)
        kwargs = recorder.calls[0][1]
        assert kwargs["mode"] is mode and kwargs["parallel"] is parallel
        assert decision.eligible == ["a"] and decision.skipped_stale == ["c", "d"]

    def test_callback_result_is_ignored(self, cp):
        decision = cp.dispatch_scheduled_tests(
            self.registry(cp), lambda **kw: "ignored", cp.ControlPlaneConfig(), now=NOW
        )
        assert decision.eligible == ["a", "c"]

    def test_callback_exception_leaves_the_pass_unchanged(self, cp):
        failure = RuntimeError("dispatcher down")

        def dispatch(**kwargs):
            raise failure

        with pytest.raises(RuntimeError) as caught:
            cp.dispatch_scheduled_tests(self.registry(cp), dispatch, cp.ControlPlaneConfig(), now=NOW)
        assert caught.value is failure

    def test_without_now_the_clock_is_read(self, cp, recorder):
        current = datetime.now(timezone.utc)
        registry = cp.TrustRegistry([{"node_id": "a"}], [{"node_id": "a", "last_heartbeat": current}])
        cp.dispatch_scheduled_tests(registry, recorder.record, cp.ControlPlaneConfig())
        assert recorder.calls[0][1]["node_ids"] == ["a"]

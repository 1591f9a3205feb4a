"""ControlPlaneConfig, ScheduleDecision and _resolve_config, through the Python API."""

import math
import types
from datetime import datetime, timezone

import pytest

DEFAULTS = dict(
    sync_interval_seconds=3600.0,
    test_interval_seconds=21600.0,
    test_mode="quick",
    test_parallel=1,
    heartbeat_stale_after_seconds=60.0,
)


def fields(cfg):
    return {name: getattr(cfg, name) for name in DEFAULTS}


class TestRecords:
    def test_config_defaults_positional_keyword_and_equality(self, cp):
        assert fields(cp.ControlPlaneConfig()) == DEFAULTS
        positional = cp.ControlPlaneConfig(1.0, 2.0, "full", 4, 5.0)
        keyword = cp.ControlPlaneConfig(
            heartbeat_stale_after_seconds=5.0,
            test_parallel=4,
            test_mode="full",
            test_interval_seconds=2.0,
            sync_interval_seconds=1.0,
        )
        assert positional == keyword
        assert positional != cp.ControlPlaneConfig()
        assert cp.ControlPlaneConfig(test_mode="full") == cp.ControlPlaneConfig(test_mode="full")

    def test_config_is_mutable_checks_nothing_and_reads_well(self, cp):
        cfg = cp.ControlPlaneConfig(test_parallel="not checked")
        assert cfg.test_parallel == "not checked"
        cfg.test_mode = "deep"
        assert cfg.test_mode == "deep"
        text = repr(cp.ControlPlaneConfig())
        assert text.startswith("ControlPlaneConfig(")
        for name, value in DEFAULTS.items():
            assert f"{name}={value!r}" in text
        assert type(cfg).__module__ == "tarnwick_platform.control_plane"

    def test_decision_lists_are_fresh_and_compared(self, cp):
        first, second = cp.ScheduleDecision(), cp.ScheduleDecision()
        assert first == second
        assert first.eligible == [] and first.skipped_stale == []
        first.eligible.append("n1")
        assert second.eligible == []
        assert first != second
        assert cp.ScheduleDecision(["a"], ["b"], ["c"], ["d"]) == cp.ScheduleDecision(
            eligible=["a"], skipped_decommissioned=["b"], skipped_no_heartbeat=["c"],
            skipped_stale=["d"],
        )

    def test_utc_is_the_utc_time_zone(self, cp):
        assert cp.UTC is timezone.utc


class TestResolveDefaults:
    @pytest.mark.parametrize(
        "raw",
        [
            None,
            {},
            {"Test_Mode": "full", "TEST_PARALLEL": 9},  # keys match case-sensitively
            {"settings": {"test_mode": "full"}},  # nested maps are not looked into
            {"unrelated": 1},
        ],
    )
    def test_gives_all_defaults(self, cp, raw):
        assert cp._resolve_config(raw) == cp.ControlPlaneConfig()

    def test_raw_is_required_and_may_be_none_positional_or_keyword(self, cp):
        assert cp._resolve_config(None) == cp._resolve_config(raw={"test_parallel": 1})
        with pytest.raises(TypeError, match="missing 1 required positional argument: 'raw'"):
            cp._resolve_config()

    def test_reads_any_mapping_in_place(self, cp):
        raw = types.MappingProxyType({"test_parallel": 3})
        assert cp._resolve_config(raw).test_parallel == 3


# (key, raw value, expected field value)
CONVERSIONS = [
    ("sync_interval_seconds", 90, 90.0),
    ("sync_interval_seconds", " 90 ", 90.0),
    ("sync_interval_seconds", "2.5e1", 25.0),
    ("sync_interval_seconds", "1_0.5", 10.5),
    ("sync_interval_seconds", True, 1.0),
    ("sync_interval_seconds", False, 0.0),
    ("test_interval_seconds", -5, -5.0),
    ("test_interval_seconds", 2.5, 2.5),
    ("test_parallel", "4", 4),
    ("test_parallel", " 007 ", 7),
    ("test_parallel", 2.9, 2),
    ("test_parallel", -2.9, -2),
    ("test_parallel", True, 1),
    ("test_parallel", 2**63 - 1, 2**63 - 1),
    ("test_mode", "", ""),
    ("test_mode", None, "None"),
    ("test_mode", 5, "5"),
    ("test_mode", -12, "-12"),
    ("test_mode", True, "True"),
    ("test_mode", 2.5, "2.5"),
    ("test_mode", [1, "a"], "[1, 'a']"),
    ("test_mode", {"a": 1}, "{'a': 1}"),
    ("heartbeat_stale_after_seconds", "inf", math.inf),
    ("heartbeat_stale_after_seconds", "-Infinity", -math.inf),
]


@pytest.mark.parametrize("key,value,expected", CONVERSIONS)
def test_converts_a_present_value(cp, key, value, expected):
    resolved = getattr(cp._resolve_config({key: value}), key)
    assert resolved == expected
    assert type(resolved) is type(expected)


def test_nan_text_gives_nan(cp):
    assert math.isnan(cp._resolve_config({"heartbeat_stale_after_seconds": "nan"}).heartbeat_stale_after_seconds)


# (key, raw value, exception, text the message must hold)
FAILURES = [
    ("sync_interval_seconds", None, TypeError, "sync_interval_seconds"),
    ("sync_interval_seconds", "60s", ValueError, "'60s'"),
    ("sync_interval_seconds", "", ValueError, "sync_interval_seconds"),
    ("sync_interval_seconds", [60], TypeError, "sync_interval_seconds"),
    ("test_interval_seconds", {"a": 1}, TypeError, "test_interval_seconds"),
    ("heartbeat_stale_after_seconds", datetime(2026, 1, 1), TypeError, "heartbeat_stale_after_seconds"),
    ("test_parallel", "4.0", ValueError, "'4.0'"),
    ("test_parallel", "1e3", ValueError, "test_parallel"),
    ("test_parallel", "0x10", ValueError, "test_parallel"),
    ("test_parallel", float("inf"), ValueError, "test_parallel"),
    ("test_parallel", float("nan"), ValueError, "test_parallel"),
    ("test_parallel", 2**63, ValueError, "64-bit"),
    ("test_parallel", 1e19, ValueError, "64-bit"),
    ("test_parallel", None, TypeError, "test_parallel"),
]


@pytest.mark.parametrize("key,value,error,text", FAILURES)
def test_refuses_an_unreadable_value(cp, key, value, error, text):
    with pytest.raises(error) as caught:
        cp._resolve_config({key: value})
    assert text in str(caught.value)


def test_int_beyond_double_range_fails_as_float_int_does(cp):
    with pytest.raises(OverflowError) as caught:
        cp._resolve_config({"sync_interval_seconds": 10**400})
    assert str(caught.value).startswith("sync_interval_seconds: ")


def test_first_bad_field_in_record_order_decides(cp):
    with pytest.raises(ValueError, match="^sync_interval_seconds"):
        cp._resolve_config({"test_parallel": "x", "sync_interval_seconds": "y"})


@pytest.mark.parametrize("raw", ["test_mode=full", ["test_mode"], 5, ("a", 1)])
def test_raw_that_is_not_a_mapping_is_a_type_error_naming_raw(cp, raw):
    with pytest.raises(TypeError, match="raw"):
        cp._resolve_config(raw)


def test_a_failing_mapping_lookup_propagates(cp):
    import collections.abc

    class Exploding(collections.abc.Mapping):
        def __getitem__(self, key):
            raise RuntimeError(f"lookup of {key}")

        def __iter__(self):
            return iter(())

        def __len__(self):
            return 0

    with pytest.raises(RuntimeError, match="lookup of sync_interval_seconds"):
        cp._resolve_config(Exploding())

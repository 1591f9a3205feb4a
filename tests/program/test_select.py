"""`select`: one selection on a fleet file at a fixed reference instant."""

import json

import pytest

from program_harness import run_once, write_json

NOW = "2026-12-31T12:00:00Z"

FLEET = {
    "nodes": [
        {"node_id": "fresh"},
        {"node_id": "retired", "lifecycle": "decommissioned"},
        {"node_id": "retired-in-other-case", "lifecycle": "Decommissioned"},
        {"node_id": "no-agent"},
        {"node_id": "no-heartbeat-key"},
        {"node_id": "heartbeat-null"},
        {"node_id": "heartbeat-unreadable"},
        {"node_id": "stale"},
        {"node_id": "offset-form"},
        {"node_id": "at-threshold"},
        {"node_id": "just-past-threshold"},
        {"node_id": "from-the-future"},
        {"node_id": "at-now"},
        {"node_id": "two-agents"},
    ],
    "agents": [
        {"node_id": "fresh", "last_heartbeat": "2026-12-31T11:59:30Z"},
        {"node_id": "retired", "last_heartbeat": "2026-12-31T11:59:59Z"},
        {"node_id": "retired-in-other-case", "last_heartbeat": "2026-12-31T11:59:59Z"},
        {"node_id": "no-heartbeat-key"},
        {"node_id": "heartbeat-null", "last_heartbeat": None},
        {"node_id": "heartbeat-unreadable", "last_heartbeat": "a minute ago"},
        {"node_id": "stale", "last_heartbeat": "2026-12-31T11:58:00Z"},
        {"node_id": "offset-form", "last_heartbeat": "2026-12-31 13:59:30.5+02:00"},
        {"node_id": "at-threshold", "last_heartbeat": "2026-12-31T11:59:00Z"},
        {"node_id": "just-past-threshold", "last_heartbeat": "2026-12-31T11:58:59.999999Z"},
        {"node_id": "from-the-future", "last_heartbeat": "2026-12-31T12:05:00-00:00"},
        {"node_id": "at-now", "last_heartbeat": NOW},
        {"node_id": "two-agents", "last_heartbeat": "2026-12-31T11:59:59Z"},
        {"node_id": "two-agents", "last_heartbeat": "2026-12-30T12:00:00Z"},
        {"node_id": "not-in-the-fleet", "last_heartbeat": NOW},
    ],
}

NO_HEARTBEAT = ["no-agent", "no-heartbeat-key", "heartbeat-null", "heartbeat-unreadable"]


@pytest.mark.parametrize(
    "config, expected",
    [
        pytest.param(
            None,
            {
                "eligible": ["fresh", "retired-in-other-case", "offset-form", "at-threshold",
                             "from-the-future", "at-now"],
                "skipped_decommissioned": ["retired"],
                "skipped_no_heartbeat": NO_HEARTBEAT,
                "skipped_stale": ["stale", "just-past-threshold", "two-agents"],
            },
            id="default threshold of 60 s",
        ),
        pytest.param(
            {"heartbeat_stale_after_seconds": 0},
            {
                "eligible": ["from-the-future", "at-now"],
                "skipped_decommissioned": ["retired"],
                "skipped_no_heartbeat": NO_HEARTBEAT,
                "skipped_stale": ["fresh", "retired-in-other-case", "stale", "offset-form",
                                  "at-threshold", "just-past-threshold", "two-agents"],
            },
            id="threshold 0",
        ),
        pytest.param(
            {"heartbeat_stale_after_seconds": "inf"},
            {
                "eligible": ["fresh", "retired-in-other-case", "stale", "offset-form",
                             "at-threshold", "just-past-threshold", "from-the-future", "at-now",
                             "two-agents"],
                "skipped_decommissioned": ["retired"],
                "skipped_no_heartbeat": NO_HEARTBEAT,
                "skipped_stale": [],
            },
            id="infinite threshold",
        ),
    ],
)
def test_select_sorts_every_node_into_one_list(program, tmp_path, config, expected):
    fleet = write_json(tmp_path, "fleet.json", FLEET)
    args = ["select", "--fleet", fleet, "--now", NOW]
    if config is not None:
        args += ["--config", write_json(tmp_path, "config.json", config)]
    result = run_once(program, *args)
    assert (result.returncode, result.stderr) == (0, "")
    decision = json.loads(result.stdout, object_pairs_hook=lambda pairs: pairs)
    assert [key for key, _ in decision] == [
        "eligible", "skipped_decommissioned", "skipped_no_heartbeat", "skipped_stale"]
    assert dict(decision) == expected


def test_select_now_accepts_an_offset(program, tmp_path):
    """The same instant written with an offset gives the same decision."""
    fleet = write_json(tmp_path, "fleet.json", FLEET)
    in_utc = run_once(program, "select", "--fleet", fleet, "--now", NOW)
    with_offset = run_once(program, "select", "--fleet", fleet, "--now", "2026-12-31T07:00:00-05:00")
    assert with_offset.returncode == 0
    assert json.loads(with_offset.stdout) == json.loads(in_utc.stdout)


def test_select_on_the_demo_fleet_shows_every_outcome(program):
    result = run_once(program, "select", "--now", NOW)
    assert (result.returncode, result.stderr) == (0, "")
    decision = json.loads(result.stdout)
    assert decision["skipped_decommissioned"] == ["fra-08", "ams-08", "iad-08"]
    assert decision["skipped_no_heartbeat"] == [
        "iad-05", "iad-06", "iad-07", "sin-06", "sin-07", "sin-08"]
    assert decision["skipped_stale"] == ["ams-05", "ams-06", "ams-07"]
    assert len(decision["eligible"]) == 20 and "fra-07" in decision["eligible"]

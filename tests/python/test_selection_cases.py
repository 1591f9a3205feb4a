"""The selection's table of cases (tests/cases/selection_cases.json) through the Python binding.

The C++ library runs the same table (tests/selection_cases_test.cpp). Here the records are the
table's dicts and heartbeats are read by the package's own `registry._parse_timestamp`, so the
table also holds the Python heartbeat reader to the forms the C++ reader accepts.
"""

import json
import pathlib
from datetime import datetime

import pytest

CASES = json.loads(
    (pathlib.Path(__file__).parent.parent / "cases" / "selection_cases.json").read_text("utf-8")
)["cases"]
ERRORS = {"KeyError": KeyError, "TypeError": TypeError}
LISTS = ("eligible", "skipped_decommissioned", "skipped_no_heartbeat", "skipped_stale")


def threshold_of(value):
    return float(value) if isinstance(value, str) else value


@pytest.mark.parametrize("case", CASES, ids=[c["name"] for c in CASES])
def test_case(cp, case):
    from tarnwick_platform import registry as stock_registry

    expected_here = case.get("python", case)

    assert cp._parse_timestamp is stock_registry._parse_timestamp
    registry = cp.TrustRegistry(case["nodes"], case["agents"])
    now = datetime.fromisoformat(case["now"].replace("Z", "+00:00"))
    threshold = threshold_of(case["threshold"])

    def run():
        return cp.select_test_targets(registry, heartbeat_stale_after_seconds=threshold, now=now)

    if "error" in expected_here:
        expected = expected_here["error"]
        with pytest.raises(ERRORS[expected["kind"]]) as caught:
            run()
        said = " ".join([str(a) for a in caught.value.args] + getattr(caught.value, "__notes__", []))
        assert expected["text"] in said
        return
    decision = run()
    assert {name: getattr(decision, name) for name in LISTS} == expected_here["decision"]


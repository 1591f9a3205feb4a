"""`config`: the effective configuration, which must read back, non-finite values included."""

import json
import math

import pytest

from program_harness import run_once, write_json

KEYS = ["sync_interval_seconds", "test_interval_seconds", "test_mode", "test_parallel",
        "heartbeat_stale_after_seconds"]


def same(a, b):
    return a == b or (isinstance(a, float) and isinstance(b, float) and math.isnan(a)
                      and math.isnan(b))


@pytest.mark.parametrize(
    "config_text, expected",
    [
        pytest.param(None, [3600.0, 21600.0, "quick", 1, 60.0], id="no file"),
        pytest.param("null", [3600.0, 21600.0, "quick", 1, 60.0], id="top-level null"),
        pytest.param('{"Test_Mode": "full", "nested": {"test_parallel": 3}}',
                     [3600.0, 21600.0, "quick", 1, 60.0], id="other keys ignored"),
        pytest.param(
            '{"sync_interval_seconds": 90, "test_interval_seconds": " 2.5e1 ", "test_mode": "",'
            ' "test_parallel": 2.9, "heartbeat_stale_after_seconds": true}',
            [90.0, 25.0, "", 2, 1.0], id="converted values"),
        pytest.param(
            '{"sync_interval_seconds": "inf", "test_interval_seconds": "-Infinity",'
            ' "test_mode": null, "test_parallel": "1_000", "heartbeat_stale_after_seconds": "nan"}',
            [math.inf, -math.inf, "null", 1000, math.nan], id="non-finite from text"),
        pytest.param(
            '{"sync_interval_seconds": Infinity, "test_interval_seconds": -Infinity,\n'
            ' "test_mode": "full", "test_parallel": -4, "heartbeat_stale_after_seconds": NaN}',
            [math.inf, -math.inf, "full", -4, math.nan], id="Python's non-finite literals"),
        pytest.param(
            '{"sync_interval_seconds": 1e-7, "test_interval_seconds": 0.1,'
            ' "test_mode": "quick \\"and\\" ünïcode", "test_parallel": 9223372036854775807,'
            ' "heartbeat_stale_after_seconds": 1.7976931348623157e308}',
            [1e-7, 0.1, 'quick "and" ünïcode', 9223372036854775807, 1.7976931348623157e308],
            id="extremes and escapes"),
    ],
)
def test_config_prints_every_field_and_reads_back(program, tmp_path, config_text, expected):
    args = ["config"]
    if config_text is not None:
        path = tmp_path / "config.json"
        path.write_text(config_text)
        args += ["--config", path]
    first = run_once(program, *args)
    assert (first.returncode, first.stderr) == (0, "")

    # Python's json module reads the output, keys in field order, values exactly.
    printed = json.loads(first.stdout, object_pairs_hook=lambda pairs: pairs)
    assert [key for key, _ in printed] == KEYS
    values = [value for _, value in printed]
    assert all(same(v, e) for v, e in zip(values, expected)), values
    assert all(type(v) is type(e) for v, e in zip(values, expected)), values

    # And the program reads its own output back to the same configuration.
    again_path = tmp_path / "again.json"
    again_path.write_text(first.stdout)
    again = run_once(program, "config", "--config", again_path)
    assert (again.returncode, again.stdout) == (0, first.stdout)

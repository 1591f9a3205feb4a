"""The example alert rules (packaging/prometheus) with Prometheus' own promtool: they load, their
unit tests pass, and they fire on what the real program's /metrics says when a pass hangs, and
stay silent on what it says when all is well."""

import json
import os
import pathlib
import shutil
import signal
import subprocess
import time

import pytest
import yaml

from program_harness import GUARD_SECONDS, environment, script, write_json
from test_health import HANG, wait_until
from test_status import get, samples, serving_url

RULES = pathlib.Path(__file__).resolve().parents[2] / "packaging/prometheus"
pytestmark = pytest.mark.skipif(shutil.which("promtool") is None,
                                reason="promtool is missing (scripts/setup.sh installs prometheus)")
FLEET = {"nodes": [{"node_id": "n1"}], "agents": [{"node_id": "n1",
                                                   "last_heartbeat": "2099-01-01T00:00:00Z"}]}
CONFIG = {"sync_interval_seconds": 3600, "test_interval_seconds": 0.05,
          "heartbeat_stale_after_seconds": 60, "test_mode": "full", "test_parallel": 1}
ALERTS = ["TarnwickSchedulerStalled", "TarnwickSyncFailing", "TarnwickFleetStale",
          "TarnwickNotReady", "TarnwickNotAlive", "TarnwickNoLeader", "TarnwickTwoLeaders"]


def promtool(*args, cwd=RULES):
    return subprocess.run(["promtool", *map(str, args)], capture_output=True, text=True,
                          cwd=cwd, timeout=GUARD_SECONDS)


def test_the_rules_load_and_their_unit_tests_pass():
    checked = promtool("check", "rules", "tarnwick-control-plane.rules.yml")
    assert checked.returncode == 0, checked.stdout + checked.stderr
    assert f"SUCCESS: {len(ALERTS)} rules found" in checked.stdout
    tested = promtool("test", "rules", "tarnwick-control-plane.test.yml")
    assert tested.returncode == 0, tested.stdout + tested.stderr
    assert "SUCCESS" in tested.stdout


def series_of(scrape, at, live):
    """promtool input series holding one real scrape from promtool's time 0 on: instants are
    moved so that the scrape's moment `at` is 0, and with `live` they move on with the clock as a
    working program's would."""
    values, types = samples(scrape)
    series = []
    for (name, labels), value in values.items():
        if name.endswith("_bucket") or name.endswith("_sum") or name.endswith("_count"):
            continue  # the histograms play no part in the rules
        selector = name + "{" + ",".join(
            f'{k}="{v}"' for k, v in sorted({**dict(labels), "job": "cp",
                                             "instance": "real"}.items())) + "}"
        if name.endswith("_timestamp_seconds") or name.endswith("start_time_seconds"):
            start = value - at
            step = "+60" if live and "in_progress" not in name else "+0"
            series.append({"series": selector, "values": f"{start:.3f}{step}x20"})
        elif value in (float("inf"), float("-inf")):
            series.append({"series": selector,
                           "values": " ".join(["Inf" if value > 0 else "-Inf"] * 21)})
        else:
            series.append({"series": selector, "values": f"{value:g}x20"})
    return series


def annotations(alert, instance):
    """The rule's annotations as its templates make them for `instance` (they use no other)."""
    rules = yaml.safe_load((RULES / "tarnwick-control-plane.rules.yml").read_text())
    [rule] = [r for r in rules["groups"][0]["rules"] if r["alert"] == alert]
    return {k: v.replace("{{ $labels.instance }}", instance)
            for k, v in rule.get("annotations", {}).items()}


def alerts_on(tmp_path, series, expected):
    """Runs promtool's unit test of the rules over `series`, expecting at 10m exactly the alerts
    `expected` ({alertname: labels}); returns promtool's output."""
    test = {"rule_files": [str(RULES / "tarnwick-control-plane.rules.yml")],
            "evaluation_interval": "1m",
            "tests": [{"interval": "1m", "input_series": series,
                       "alert_rule_test": [
                           {"eval_time": "10m", "alertname": name,
                            "exp_alerts": [{"exp_labels": expected[name],
                                            "exp_annotations": annotations(name, "real")}]
                            if name in expected else []} for name in ALERTS]}]}
    path = tmp_path / "real.test.yml"
    path.write_text(json.dumps(test))  # JSON is YAML
    result = promtool("test", "rules", path, cwd=tmp_path)
    return result


def test_the_rules_on_the_real_metrics_of_a_hung_pass_and_of_a_working_one(start, tmp_path):
    os.mkfifo(tmp_path / "release")
    hang = script(tmp_path, "hang", HANG.format(dir=tmp_path))
    running = start("run", "--fleet", write_json(tmp_path, "fleet.json", FLEET),
                    "--config", write_json(tmp_path, "config.json", CONFIG),
                    "--dispatch-command", hang, "--pass-stuck-after", "1",
                    "--listen", "127.0.0.1:0", env=environment())
    url = serving_url(running)
    running.wait_for_line(lambda l: l == "[dispatch:hang] started", "stderr", "the hang")
    wait_until("healthz fails", lambda: get(url + "healthz")[0] == 503)
    stuck = get(url + "metrics")[2], time.time()
    with open(tmp_path / "release", "w") as release:
        release.write("go\n")
    wait_until("healthz recovers", lambda: get(url + "healthz")[0] == 200)
    working = get(url + "metrics")[2], time.time()
    running.send(signal.SIGTERM)
    assert running.wait_for_exit() == 0

    common = {"job": "cp", "instance": "real", "severity": "critical"}
    result = alerts_on(tmp_path, series_of(*stuck, live=False), {
        "TarnwickSchedulerStalled": {**common, "loop": "scheduler"},
        "TarnwickNotAlive": common})
    assert result.returncode == 0, result.stdout + result.stderr
    result = alerts_on(tmp_path, series_of(*working, live=True), {})
    assert result.returncode == 0, result.stdout + result.stderr

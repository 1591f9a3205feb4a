"""`run`: start-up, dispatch lines, a fleet file that breaks while it runs, and shut-down."""

import json
import os
import signal

import pytest

from program_harness import environment, fleet_of, is_dispatch, write_json

# Heartbeats of any age count as fresh, so that these tests do not depend on the clock.
FAST = {"sync_interval_seconds": 0.05, "test_interval_seconds": 0.05,
        "heartbeat_stale_after_seconds": "inf", "test_mode": "full", "test_parallel": 4}


def is_start_line(line):
    return "press Ctrl-C to stop" in line


def test_demo_fleet_starts_dispatches_and_stops_on_ctrl_c(start):
    running = start("run", env=environment())
    line = running.wait_for_line(is_start_line, "stderr", "start line")
    assert "demo fleet" in line and "32 nodes" in line
    assert "sync every 2 s" in line and "tests every 5 s" in line

    dispatch = json.loads(running.wait_for_line(is_dispatch, what="dispatch line"))
    assert list(dispatch) == ["node_ids", "mode", "parallel"]
    assert "fra-01" in dispatch["node_ids"] and "fra-08" not in dispatch["node_ids"]
    assert (dispatch["mode"], dispatch["parallel"]) == ("quick", 1)

    running.send(signal.SIGINT)
    assert running.wait_for_exit() == 0
    assert "stopped" in running.lines["stderr"][-1]
    assert not [line for line in running.lines["stderr"] if "error" in line]


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_a_signal_stops_the_loops_and_exits_0(start, tmp_path, signum):
    fleet = write_json(tmp_path, "fleet.json", fleet_of("n1"))
    running = start("run", "--fleet", fleet, env=environment())
    line = running.wait_for_line(is_start_line, "stderr", "start line")
    assert f"fleet file {fleet}, 1 node;" in line
    assert "no provider has credentials" in line
    running.send(signum)
    assert running.wait_for_exit() == 0
    assert running.lines["stderr"][-2:] == [
        f"tarnwick-control-plane: {signum.name} received, stopping (waiting up to 5 s for each "
        "loop; a second signal exits at once)",
        "tarnwick-control-plane: stopped"]


def test_a_broken_fleet_file_keeps_the_last_good_records(start, tmp_path):
    fleet = write_json(tmp_path, "fleet.json", fleet_of("n1", "n2"))
    config = write_json(tmp_path, "config.json", FAST)
    secret = "never-print-this-secret"
    # One pipe for both streams, so that the lines keep the order in which they were written.
    running = start("run", "--fleet", fleet, "--config", config, "--provider", "file",
                    env=environment(TARNWICK_CREDENTIALS_FILE=secret), merged=True)
    line = running.wait_for_line(is_start_line, what="start line")
    assert "providers with credentials: file" in line

    def dispatched(*node_ids):
        expected = {"node_ids": list(node_ids), "mode": "full", "parallel": 4}
        return lambda line: is_dispatch(line) and json.loads(line) == expected

    running.wait_for_line(dispatched("n1", "n2"), what="dispatch of n1 and n2")

    fleet.write_text('{"nodes": [{"node_id": "n1"}')  # an edit caught half-written
    running.wait_for_line(
        lambda line: line.startswith(f"[control-plane:sync] error: {fleet}: invalid JSON at line 1"),
        what="sync error")
    # Written after the error: dispatching goes on with the last good records.
    running.wait_for_line(dispatched("n1", "n2"), what="dispatch after the failed sync")

    replacement = write_json(tmp_path, "fleet.json.new", fleet_of("n3"))
    os.replace(replacement, fleet)
    running.wait_for_line(dispatched("n3"), what="dispatch of the new records")

    running.send(signal.SIGTERM)
    assert running.wait_for_exit() == 0
    assert not [line for line in running.lines["stdout"] if secret in line]


def test_a_second_signal_during_the_stop_exits_at_once(start, tmp_path):
    # A FIFO as the fleet file: the sync that runs as the sync thread starts blocks opening it,
    # because no writer comes, so the stop has to wait for that thread.
    fifo = tmp_path / "fleet.fifo"
    os.mkfifo(fifo)
    running = start("run", "--fleet", fifo, "--provider", "p", "--stop-timeout", "3600",
                    env=environment(TARNWICK_CREDENTIALS_P="x"))
    with open(fifo, "w") as writer:  # the start-up read; opening waits for the program
        writer.write(json.dumps(fleet_of("n1")))
    running.wait_for_line(is_start_line, "stderr", "start line")

    running.send(signal.SIGTERM)
    running.wait_for_line(lambda line: "SIGTERM received, stopping" in line, "stderr",
                          "stopping line")
    running.send(signal.SIGTERM)
    assert running.wait_for_exit() == 128 + signal.SIGTERM
    assert running.lines["stderr"][-1] == (
        "tarnwick-control-plane: SIGTERM received again, exiting at once")

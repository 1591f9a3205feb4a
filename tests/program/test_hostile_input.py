"""Input from an attacker or a careless operator: each case ends in bounded time and memory with a
clear refusal or a warning, never half-started, and a lost dispatch is always reported."""

import json
import os
import signal
import subprocess

import pytest

from program_harness import GUARD_SECONDS, environment, is_dispatch, run_once

FLEET = '{"nodes": [{"node_id": "n1"}], "agents": []}'
FRESH_FLEET = json.dumps({"nodes": [{"node_id": "n1"}],
                          "agents": [{"node_id": "n1", "last_heartbeat": "2026-12-31T12:00:00Z"}]})
FAST = {"sync_interval_seconds": 3600, "test_interval_seconds": 0.01,
        "heartbeat_stale_after_seconds": "inf"}
SECRET = "s3cr3t-value-that-must-never-show"


def many_keys_then_a_repeat(count):
    keys = ",".join(f'"key{i}": {i}' for i in range(count))
    return '{"nodes": [{"node_id": "n1", ' + keys + ', "key0": 0}], "agents": []}'


# Refusals: (files to write, arguments with {name} for a file's path, fragments the one error line
# must hold). Exit status 2, nothing on standard output, one line on standard error.
REFUSED = {
    "many keys and then a repeat": (
        {"f.json": many_keys_then_a_repeat(100_000)}, ["select", "--fleet", "{f.json}"],
        ["f.json", 'duplicate key "key0"', "/nodes/0"]),
    "NaN test interval": ({"c.json": '{"test_interval_seconds": "nan"}'},
                          ["run", "--fleet", "{f.json}", "--config", "{c.json}"],
                          ["c.json", "test_interval_seconds", "NaN"]),
    "NaN sync interval literal": ({"c.json": '{"sync_interval_seconds": NaN}'},
                                  ["run", "--config", "{c.json}"],
                                  ["c.json", "sync_interval_seconds", "NaN"]),
}


def expand_all(tmp_path, files, args):
    paths = {"dir": str(tmp_path)}
    files = {"f.json": FLEET, **files}
    for name, text in files.items():
        path = tmp_path / name
        if isinstance(text, bytes):
            path.write_bytes(text)
        else:
            path.write_text(text)
        paths[name] = str(path)

    def expand(arg):
        for name, path in paths.items():
            arg = arg.replace("{" + name + "}", path)
        return arg

    return [expand(arg) for arg in args]


@pytest.mark.parametrize("files, args, fragments", REFUSED.values(), ids=REFUSED.keys())
def test_refused_with_exit_2_and_one_line(program, tmp_path, files, args, fragments):
    result = run_once(program, *expand_all(tmp_path, files, args),
                      env=environment(TARNWICK_CREDENTIALS_AWS=SECRET))
    assert result.returncode == 2, result
    assert result.stdout == ""
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    assert lines[0].startswith("tarnwick-control-plane: ")
    for fragment in fragments:
        assert fragment in lines[0], lines[0]
    assert SECRET not in result.stderr


# Accepted with one warning line at start: (configuration, fragments of the warning line).
WARNED = {
    "NaN threshold": ({"heartbeat_stale_after_seconds": "nan"},
                      ["heartbeat_stale_after_seconds is NaN", "every heartbeat counts as fresh"]),
    "negative test interval": ({"test_interval_seconds": -5},
                               ["test_interval_seconds is -5", "without any pause"]),
}


@pytest.mark.parametrize("config, fragments", WARNED.values(), ids=WARNED.keys())
def test_accepted_with_a_warning_at_start(start, tmp_path, config, fragments):
    (tmp_path / "c.json").write_text(json.dumps(config))
    (tmp_path / "f.json").write_text(FLEET)
    running = start("run", "--fleet", tmp_path / "f.json", "--config", tmp_path / "c.json",
                    env=environment())
    warning = running.wait_for_line(lambda line: "warning:" in line, "stderr", "warning line")
    assert warning.startswith(f"tarnwick-control-plane: warning: {tmp_path / 'c.json'}: ")
    for fragment in fragments:
        assert fragment in warning
    running.wait_for_line(lambda line: "press Ctrl-C to stop" in line, "stderr", "start line")
    running.send(signal.SIGTERM)
    assert running.wait_for_exit() == 0
    assert len([line for line in running.lines["stderr"] if "warning:" in line]) == 1


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP],
                         ids=["SIGTERM", "SIGINT", "SIGHUP"])
def test_a_signal_during_the_start_up_load_stops_it(start, tmp_path, signum):
    # The fleet is a FIFO that the test opens for writing and then keeps silent: the program is
    # inside its start-up read when the signal comes.
    fifo = tmp_path / "fleet.fifo"
    os.mkfifo(fifo)
    running = start("run", "--fleet", fifo, env=environment())
    with open(fifo, "w"):  # returns once the program has opened the FIFO for reading
        running.send(signum)
        assert running.wait_for_exit() == 0
    assert running.lines["stdout"] == []
    assert running.lines["stderr"] == [
        f"tarnwick-control-plane: {signum.name} received during start-up, stopping before "
        "anything started",
        "tarnwick-control-plane: stopped"]


def test_a_dispatch_to_a_closed_pipe_is_reported(program, tmp_path):
    (tmp_path / "f.json").write_text(FRESH_FLEET)
    (tmp_path / "c.json").write_text(json.dumps(FAST))
    process = subprocess.Popen(
        [program, "run", "--fleet", str(tmp_path / "f.json"), "--config", str(tmp_path / "c.json")],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        env=environment(), text=True)
    try:
        assert is_dispatch(process.stdout.readline())
        process.stdout.close()  # as `| head -1` does
        for line in process.stderr:
            if "error" in line:
                break
        assert line.startswith("[control-plane:scheduler] error: cannot write a dispatch line to "
                               "standard output"), line
        assert "Broken pipe" in line
        assert process.poll() is None  # still running, still reporting
        process.send_signal(signal.SIGTERM)
        assert process.wait(timeout=GUARD_SECONDS) == 0
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        process.stderr.close()

"""Input from an attacker or a careless operator: each case ends in bounded time and memory with a
clear refusal or a warning, never half-started, and a lost dispatch is always reported."""

import json
import os
import signal
import subprocess

import pytest

from program_harness import (GUARD_SECONDS, assert_refused_on_one_line, environment,
                             expanded_arguments, is_dispatch, popen, run_once, stop_with_sigterm,
                             without_log_time)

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
    # Endless devices are no input files; a file over its limit is refused before it is read.
    "fleet /dev/zero": ({}, ["run", "--fleet", "/dev/zero"], ["/dev/zero", "is a device"]),
    "fleet /dev/urandom": ({}, ["select", "--fleet", "/dev/urandom"],
                           ["/dev/urandom", "is a device"]),
    "config /dev/zero": ({}, ["run", "--config", "/dev/zero"], ["/dev/zero", "is a device"]),
    "credentials /dev/urandom": ({}, ["run", "--fleet", "{f.json}", "--provider", "aws",
                                      "--credentials", "/dev/urandom"], ["/dev/urandom"]),
    "fleet of spaces over its limit": (
        {"s.json": " " * 5000}, ["select", "--fleet", "{s.json}", "--max-fleet-bytes", "4096"],
        ["s.json", "larger than the limit of 4 KiB (4096 bytes)", "--max-fleet-bytes"]),
    "config of spaces over the default limit": (
        {"s.json": " " * (1024 * 1024 + 1)}, ["config", "--config", "{s.json}"],
        ["s.json", "larger than the limit of 1 MiB", "--max-settings-bytes"]),
    "credentials over their limit": (
        {"k.json": '{"aws": "' + SECRET + '"}'},
        ["run", "--fleet", "{f.json}", "--provider", "aws", "--credentials", "{k.json}",
         "--max-settings-bytes", "10"], ["k.json", "limit of 10 bytes"]),
    # Messages stay one short line: values cut, control characters escaped, no key of a
    # credentials file quoted.
    "10 MB value": ({"c.json": json.dumps({"test_parallel": "7" * 10_000_000})},
                    ["config", "--config", "{c.json}", "--max-settings-bytes", "20000000"],
                    ["c.json", "test_parallel", '"77777777', '…"']),
    "list of a million elements": (
        {"c.json": json.dumps({"test_parallel": list(range(1_000_000))})},
        ["run", "--config", "{c.json}", "--max-settings-bytes", "20000000"],
        ["c.json", "test_parallel", "[0,1,2,", "…"]),
    "10 MB value under the default limit": (
        {"c.json": json.dumps({"test_parallel": "7" * 10_000_000})},
        ["config", "--config", "{c.json}"], ["c.json", "limit of 1 MiB"]),
    "file name with ESC and a newline": ({}, ["select", "--fleet", "{dir}/a\x1b[31mb\nc.json"],
                                        ["a\\x1b[31mb\\nc.json", "No such file"]),
    "unknown command with ESC": ({}, ["\x1b]0;owned\x07"], ["\\x1b]0;owned\\x07"]),
    "credentials key is the secret": (
        {"k.json": '{"' + SECRET + '": 1}'},
        ["run", "--fleet", "{f.json}", "--provider", "aws", "--credentials", "{k.json}"],
        ["k.json", "entry 1", "must be text"]),
    "credentials repeat the secret as a key": (
        {"k.json": '{"' + SECRET + '": "a", "' + SECRET + '": "b"}'},
        ["run", "--fleet", "{f.json}", "--provider", "aws", "--credentials", "{k.json}"],
        ["k.json", "a key is repeated", "not shown"]),
    # An empty file is no document (and the parser's first text may be empty).
    "empty config file": ({"c.json": ""}, ["config", "--config", "{c.json}"],
                          ["c.json", "invalid JSON"]),
    "empty fleet file": ({"e.json": ""}, ["select", "--fleet", "{e.json}"],
                         ["e.json", "invalid JSON"]),
    "integer beyond 64 bits where one must fit": (
        {"c.json": '{"test_parallel": 123456789012345678901234567890}'},
        ["config", "--config", "{c.json}"],
        ["c.json", "test_parallel", "outside the range of a 64-bit integer"]),
    "integer beyond 64 bits as a node id": (
        {"n.json": '{"nodes": [{"node_id": 123456789012345678901234567890}], "agents": []}'},
        ["select", "--fleet", "{n.json}"], ["n.json", "/nodes/0", "is a number, not text"]),
}


def expand_all(tmp_path, files, args):
    return expanded_arguments(tmp_path, {"f.json": FLEET, **files}, args)


@pytest.mark.parametrize("files, args, fragments", REFUSED.values(), ids=REFUSED.keys())
def test_refused_with_exit_2_and_one_line(program, tmp_path, files, args, fragments):
    result = run_once(program, *expand_all(tmp_path, files, args),
                      env=environment(TARNWICK_CREDENTIALS_AWS=SECRET))
    line = assert_refused_on_one_line(result, fragments)
    assert len(line) < 600, line[:600]
    assert not [c for c in line if ord(c) < 0x20 or ord(c) == 0x7f], line
    assert SECRET not in result.stderr


def test_memory_exhaustion_names_the_input(program, tmp_path):
    import resource

    limit = 200 * 1024 * 1024
    def limit_address_space():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    def run(*args):
        return subprocess.run([program, *map(str, args)], capture_output=True, text=True,
                              preexec_fn=limit_address_space, timeout=GUARD_SECONDS,
                              env=environment())

    if run("--version").returncode != 0:
        pytest.skip("the program cannot start under an address-space limit (a sanitizer build)")
    # Within the size limit, but the text and its parsed form cannot both fit.
    fleet = tmp_path / "big.json"
    fleet.write_text('{"nodes": [{"node_id": "' + "n" * (120 * 1024 * 1024) + '"}], "agents": []}')
    result = run("select", "--fleet", fleet)
    assert result.returncode == 2, result
    assert result.stderr.startswith(f"tarnwick-control-plane: {fleet}: not enough memory to read it")


# Read as Python's json reads them: a byte order mark is skipped, an integer beyond 64 bits in a
# key the program passes over is carried along.
ACCEPTED = {
    "byte order mark": b'\xef\xbb\xbf{"nodes": [{"node_id": "n1"}], "agents": []}',
    "integer beyond 64 bits in an ignored key": (
        b'{"nodes": [{"node_id": "n1", "serial": 123456789012345678901234567890}],'
        b' "agents": [{"node_id": "n1", "last_heartbeat": null, "seq": -99999999999999999999}],'
        b' "generation": 340282366920938463463374607431768211456}'),
}


@pytest.mark.parametrize("fleet", ACCEPTED.values(), ids=ACCEPTED.keys())
def test_accepted_as_python_reads_it(program, tmp_path, fleet):
    (tmp_path / "f.json").write_bytes(fleet)
    result = run_once(program, "select", "--fleet", tmp_path / "f.json")
    assert (result.returncode, result.stderr) == (0, ""), result
    assert json.loads(result.stdout)["skipped_no_heartbeat"] == ["n1"]


def test_names_in_the_start_line_are_escaped(start, tmp_path):
    (tmp_path / "f\x1bx.json").write_text(FLEET)
    running = start("run", "--fleet", tmp_path / "f\x1bx.json", "--provider", "x\ny",
                    env=environment())
    line = running.wait_for_line(lambda line: "press Ctrl-C to stop" in line, "stderr",
                                 "start line")
    assert "f\\x1bx.json" in line and "without: x\\ny" in line
    running.send(signal.SIGTERM)
    assert running.wait_for_exit() == 0
    assert len(running.lines["stderr"]) == 3  # start, stopping, stopped
    assert not [line for line in running.lines["stderr"] if "\x1b" in line]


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


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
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
    with popen([program, "run", "--fleet", tmp_path / "f.json", "--config", tmp_path / "c.json"],
               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment()) as process:
        assert is_dispatch(process.stdout.readline())
        process.stdout.close()  # as `| head -1` does
        for line in process.stderr:
            if "error" in line:
                break
        line = without_log_time(line)
        assert line.startswith("[control-plane:scheduler] error: cannot write a dispatch line to "
                               "standard output"), line
        assert "Broken pipe" in line
        assert process.poll() is None  # still running, still reporting
        stop_with_sigterm(process)

"""Bad input of every kind: exit status 2, nothing on standard output, and one line on standard
error that names the culprit. `run` is among the commands, so nothing may start before the input
is refused."""

import pytest

from program_harness import (assert_refused_on_one_line, environment, expanded_arguments,
                             run_once)

GOOD_FLEET = '{"nodes": [{"node_id": "n1"}], "agents": []}'
SECRET = "s3cr3t-value-that-must-never-show"

# (files to write, arguments with {name} for a file's path, fragments the error line must hold)
CASES = {
    # The command line.
    "unknown option": ({}, ["run", "--bogus"], ["--bogus"]),
    "unknown subcommand": ({}, ["launch"], ["launch"]),
    "no subcommand": ({}, [], ["subcommand"]),
    "option without its value": ({}, ["config", "--config"], ["--config"]),
    "stop timeout not a number": ({}, ["run", "--stop-timeout", "soon"], ["--stop-timeout"]),
    "stop timeout negative": ({}, ["run", "--stop-timeout", "-1"], ["--stop-timeout"]),
    "now not RFC 3339": ({}, ["select", "--now", "2026-12-31 noon"], ["--now", "RFC 3339"]),
    "now without a zone": ({}, ["select", "--now", "2026-12-31T12:00:00"], ["--now"]),
    "empty provider name": ({}, ["run", "--provider", ""], ["--provider"]),
    # The configuration file.
    "config missing": ({}, ["config", "--config", "{dir}/absent.json"],
                       ["absent.json", "No such file"]),
    "config is a directory": ({}, ["run", "--config", "{dir}"], ["Is a directory"]),
    "config not JSON": ({"c.json": '{\n  "test_mode": "full",\n  oops\n}'},
                        ["config", "--config", "{c.json}"], ["c.json", "line 3, column 3"]),
    "config error after a literal": ({"c.json": '{"sync_interval_seconds": Infinity, x}'},
                                     ["config", "--config", "{c.json}"],
                                     ["c.json", "line 1, column 37"]),
    "config repeats a key": ({"c.json": '{"test_mode": "a", "test_mode": "b"}'},
                             ["config", "--config", "{c.json}"], ["c.json", '"test_mode"']),
    "config is a list": ({"c.json": "[1, 2]"}, ["select", "--config", "{c.json}"],
                         ["c.json", "JSON object"]),
    "config value of the wrong kind": ({"c.json": '{"sync_interval_seconds": null}'},
                                       ["run", "--config", "{c.json}"],
                                       ["c.json", "sync_interval_seconds"]),
    "config value unreadable": ({"c.json": '{"test_parallel": "4.0"}'},
                                ["config", "--config", "{c.json}"],
                                ["c.json", "test_parallel", '"4.0"']),
    "config first bad key wins": ({"c.json": '{"test_parallel": "x", "sync_interval_seconds": "60s"}'},
                                  ["config", "--config", "{c.json}"], ["sync_interval_seconds"]),
    "config integer out of range": ({"c.json": '{"test_parallel": 1e300}'},
                                    ["config", "--config", "{c.json}"], ["test_parallel"]),
    # The fleet file.
    "fleet missing": ({}, ["run", "--fleet", "{dir}/absent.json"], ["absent.json"]),
    "fleet not JSON": ({"f.json": '{"nodes": [}'}, ["select", "--fleet", "{f.json}"],
                       ["f.json", "line 1, column 12"]),
    "fleet is a list": ({"f.json": "[]"}, ["run", "--fleet", "{f.json}"], ["f.json", "object"]),
    "fleet without agents": ({"f.json": '{"nodes": []}'}, ["run", "--fleet", "{f.json}"],
                             ["f.json", '"agents"']),
    "fleet nodes not a list": ({"f.json": '{"nodes": {}, "agents": []}'},
                               ["select", "--fleet", "{f.json}"], ["f.json", "/nodes"]),
    "fleet record not an object": ({"f.json": '{"nodes": [{"node_id": "a"}, 5], "agents": []}'},
                                   ["select", "--fleet", "{f.json}"], ["f.json", "/nodes/1"]),
    "fleet record without node_id": (
        {"f.json": '{"nodes": [], "agents": [{"node_id": "a"}, {"last_heartbeat": null}]}'},
        ["run", "--fleet", "{f.json}"], ["f.json", "/agents/1", "node_id"]),
    "fleet node_id not text": ({"f.json": '{"nodes": [{"node_id": 7}], "agents": []}'},
                               ["select", "--fleet", "{f.json}"], ["/nodes/0", "node_id"]),
    "fleet repeats a key": ({"f.json": '{"nodes": [{"node_id": "a", "node_id": "b"}], "agents": []}'},
                            ["run", "--fleet", "{f.json}"], ["f.json", '"node_id"', "/nodes/0"]),
    # The credentials file: the message names the file and the provider, never the secret.
    "credentials missing": ({"f.json": GOOD_FLEET},
                            ["run", "--fleet", "{f.json}", "--provider", "aws", "--credentials",
                             "{dir}/absent.json"], ["absent.json"]),
    "credentials not JSON": ({"f.json": GOOD_FLEET, "k.json": '{"aws": "' + SECRET + '" "gcp"}'},
                             ["run", "--fleet", "{f.json}", "--provider", "aws", "--credentials",
                              "{k.json}"], ["k.json", "line 1"]),
    "credentials not an object": ({"f.json": GOOD_FLEET, "k.json": '["' + SECRET + '"]'},
                                  ["run", "--fleet", "{f.json}", "--provider", "aws",
                                   "--credentials", "{k.json}"], ["k.json", "object"]),
    "credentials value not text": ({"f.json": GOOD_FLEET,
                                    "k.json": '{"aws": {"key": "' + SECRET + '"}}'},
                                   ["run", "--fleet", "{f.json}", "--provider", "aws",
                                    "--credentials", "{k.json}"], ["k.json", '"aws"']),
    "credentials repeat a provider": ({"f.json": GOOD_FLEET,
                                       "k.json": '{"aws": "' + SECRET + '", "aws": "x"}'},
                                      ["run", "--fleet", "{f.json}", "--provider", "aws",
                                       "--credentials", "{k.json}"], ["k.json", '"aws"']),
}


@pytest.mark.parametrize("files, args, fragments", CASES.values(), ids=CASES.keys())
def test_bad_input_gives_exit_2_and_one_line_naming_the_culprit(program, tmp_path, files, args,
                                                                 fragments):
    result = run_once(program, *expanded_arguments(tmp_path, files, args),
                      env=environment(TARNWICK_CREDENTIALS_AWS=SECRET))
    assert_refused_on_one_line(result, fragments)
    assert SECRET not in result.stderr


@pytest.mark.parametrize("args", [["--help"], ["run", "--help"], ["select", "--help"],
                                  ["config", "--help"]])
def test_help_exits_0(program, args):
    result = run_once(program, *args)
    assert (result.returncode, result.stderr) == (0, "")
    assert "Usage: tarnwick-control-plane" in result.stdout


def test_version(program):
    result = run_once(program, "--version")
    assert result.returncode == 0
    assert result.stdout.startswith("tarnwick-control-plane ")

"""`run` and SIGHUP: the configuration and the providers' secrets are read again and put in force
at the loops' next waits; a file that cannot be used keeps the settings in force, in one line."""

import json
import os
import signal

import pytest

from program_harness import environment, fleet_of, is_dispatch, write_json

SECRET = "never-print-this-secret"
# Heartbeats of any age count as fresh, so that these tests do not depend on the clock.
FULL = {"test_interval_seconds": 0.05, "heartbeat_stale_after_seconds": "inf",
        "test_mode": "full", "test_parallel": 4}


def dispatch_in(mode):
    return lambda line: is_dispatch(line) and json.loads(line)["mode"] == mode


def is_reload_line(line):
    return line.startswith("tarnwick-control-plane: SIGHUP: ")


def start_running(start, tmp_path, *extra, env=None):
    fleet = write_json(tmp_path, "fleet.json", fleet_of("n1"))
    config = write_json(tmp_path, "config.json", FULL)
    running = start("run", "--fleet", fleet, "--config", config, *extra,
                    env=env or environment(), merged=True)
    running.wait_for_line(dispatch_in("full"), what="dispatch in full mode")
    return running, config


def stop(running):
    running.send(signal.SIGTERM)
    assert running.wait_for_exit() == 0
    assert running.lines["stdout"][-1] == "tarnwick-control-plane: stopped"
    assert not [line for line in running.lines["stdout"] if SECRET in line]


def test_new_settings_take_effect_and_sigterm_still_stops(start, tmp_path):
    running, config = start_running(start, tmp_path)
    write_json(tmp_path, "config.json", {**FULL, "test_mode": "quick", "test_parallel": 2})
    running.send(signal.SIGHUP)
    line = running.wait_for_line(is_reload_line, what="reload line")
    assert line == (f"tarnwick-control-plane: SIGHUP: settings re-read from {config} and the "
                    "credentials; no sync: no provider has credentials (name one with --provider),"
                    " so the fleet is read only once; tests every 0.05 s, heartbeats stale after "
                    "inf s; in force from the loops' next waits")
    dispatch = json.loads(running.wait_for_line(dispatch_in("quick"), what="quick dispatch"))
    assert dispatch == {"node_ids": ["n1"], "mode": "quick", "parallel": 2}
    stop(running)


@pytest.mark.parametrize("config_text, credentials_text, fragments", [
    ('{"test_mode": "quick"', None, ["config.json: invalid JSON at line 1"]),
    ('{"test_mode": "quick", "test_interval_seconds": NaN}', None,
     ["config.json", "test_interval_seconds is NaN"]),
    ('["quick"]', None, ["config.json", "must be a JSON object"]),
    (None, '{"aws": "' + SECRET + '" "x"}', ["credentials.json: invalid JSON"]),
    (None, '{"aws": 1}', ["credentials.json", '"aws"', "must be text"]),
], ids=["config not JSON", "NaN interval", "config not an object", "credentials not JSON",
        "secret not text"])
def test_a_file_that_cannot_be_used_keeps_the_settings_in_force(start, tmp_path, config_text,
                                                                credentials_text, fragments):
    credentials = write_json(tmp_path, "credentials.json", {"aws": SECRET})
    running, config = start_running(start, tmp_path, "--provider", "aws", "--credentials",
                                    credentials)
    if config_text is not None:
        config.write_text(config_text)
    else:
        write_json(tmp_path, "config.json", {**FULL, "test_mode": "quick"})
    if credentials_text is not None:
        credentials.write_text(credentials_text)
    running.send(signal.SIGHUP)
    line = running.wait_for_line(is_reload_line, what="reload line")
    assert line.startswith(
        "tarnwick-control-plane: SIGHUP: nothing changed, the settings in force stay: "), line
    for fragment in fragments:
        assert fragment in line
    # Written after the refusal, so made by a pass that began after it: the old mode.
    assert json.loads(running.wait_for_line(is_dispatch, what="dispatch"))["mode"] == "full"
    # The old secret stays too: a good file again shows the provider with credentials.
    write_json(tmp_path, "config.json", FULL)
    write_json(tmp_path, "credentials.json", {"aws": SECRET})
    running.send(signal.SIGHUP)
    assert "providers with credentials: aws" in running.wait_for_line(is_reload_line,
                                                                      what="second reload line")
    stop(running)


def test_secrets_of_the_credentials_directory_come_and_go(start, tmp_path):
    directory = tmp_path / "credentials"
    directory.mkdir()
    running, config = start_running(start, tmp_path, "--provider", "aws",
                                    env=environment(CREDENTIALS_DIRECTORY=str(directory)))
    write_json(tmp_path, "config.json", {**FULL, "sync_interval_seconds": 0.05})
    # No credentials yet, so no sync: the new fleet is read once the secret has come.
    os.replace(write_json(tmp_path, "fleet.json.new", fleet_of("n2")), tmp_path / "fleet.json")
    (directory / "provider_aws").write_text(SECRET + "\n")
    running.send(signal.SIGHUP)
    assert "sync every 0.05 s (providers with credentials: aws)" in running.wait_for_line(
        is_reload_line, what="reload line")
    running.wait_for_line(lambda line: is_dispatch(line) and json.loads(line)["node_ids"] == ["n2"],
                          what="dispatch of the fleet synced with the new secret")

    (directory / "provider_aws").unlink()
    running.send(signal.SIGHUP)
    assert "no provider has credentials (without: aws)" in running.wait_for_line(
        is_reload_line, what="second reload line")
    stop(running)


def test_a_hang_up_during_start_up_is_kept_for_the_running_program(start, tmp_path):
    # A FIFO as the fleet file holds the start-up read until the test writes it.
    fifo = tmp_path / "fleet.fifo"
    os.mkfifo(fifo)
    config = write_json(tmp_path, "config.json", FULL)
    running = start("run", "--fleet", fifo, "--config", config, env=environment(), merged=True)
    with open(fifo, "w") as writer:  # opening waits for the program's start-up read
        running.send(signal.SIGHUP)
        writer.write(json.dumps(fleet_of("n1")))
    running.wait_for_line(lambda line: "press Ctrl-C" in line, what="start line")
    assert "in force from the loops' next waits" in running.wait_for_line(is_reload_line,
                                                                          what="reload line")
    stop(running)


def test_a_wait_in_progress_is_re_timed_to_the_new_interval(start, tmp_path):
    fleet = write_json(tmp_path, "fleet.json", fleet_of("n1"))
    config = write_json(tmp_path, "config.json", {**FULL, "test_interval_seconds": 3600})
    running = start("run", "--fleet", fleet, "--config", config, env=environment(), merged=True)
    running.wait_for_line(lambda line: "tests every 3600 s" in line, what="start line")
    write_json(tmp_path, "config.json", FULL)
    running.send(signal.SIGHUP)
    assert "tests every 0.05 s" in running.wait_for_line(is_reload_line, what="reload line")
    # The first pass was an hour away; counted from the same start, 0.05 s have long passed.
    running.wait_for_line(dispatch_in("full"), what="dispatch soon after the reload")
    stop(running)

"""`run`'s standard error as an operator reads it: each line with its time (left to journald when
the stream is the journal's), and a failure repeated many times a second counted, not rewritten."""

import os
import re
import signal
import subprocess

from program_harness import LOG_TIME, environment, popen, write_json
from test_health import metric, wait_until
from test_status import Dom, get, serving_url

FLEET = {"nodes": [{"node_id": "n1"}], "agents": [{"node_id": "n1",
                                                   "last_heartbeat": "2099-01-01T00:00:00Z"}]}
CONFIG = {"sync_interval_seconds": 3600, "test_interval_seconds": 3600,
          "heartbeat_stale_after_seconds": 60, "test_mode": "full", "test_parallel": 1}


def test_every_line_of_run_has_its_time(start, tmp_path):
    running = start("run", "--fleet", write_json(tmp_path, "fleet.json", FLEET),
                    "--config", write_json(tmp_path, "config.json", CONFIG), env=environment())
    running.wait_for_line(lambda l: "press Ctrl-C" in l, "stderr", "start line")
    running.send(signal.SIGTERM)
    assert running.wait_for_exit() == 0
    lines = running.lines["stderr"]
    assert lines[-1] == "tarnwick-control-plane: stopped"
    assert [running.times.get(("stderr", i)) is not None for i in range(len(lines))] == \
        [True] * len(lines)
    assert all(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", t)
               for t in running.times.values())


def journal_run(program, tmp_path, journal_stream):
    """Runs until the start line with stderr on a pipe; JOURNAL_STREAM as journal_stream(pipe's
    write end) says. Returns the first line of stderr."""
    read_end, write_end = os.pipe()
    status = os.fstat(write_end)
    env = environment(JOURNAL_STREAM=journal_stream(status))
    with popen([program, "run", "--fleet", write_json(tmp_path, "fleet.json", FLEET),
                "--config", write_json(tmp_path, "config.json", CONFIG)],
               stdout=subprocess.DEVNULL, stderr=write_end, env=env) as process:
        os.close(write_end)
        with os.fdopen(read_end) as stderr:
            line = stderr.readline()
            process.send_signal(signal.SIGTERM)
            assert process.wait() == 0
    return line


def test_under_the_journal_the_time_is_left_to_it(program, tmp_path):
    own = journal_run(program, tmp_path, lambda s: f"{s.st_dev}:{s.st_ino}")
    assert own.startswith("tarnwick-control-plane: running on ")
    # Inherited from a parent whose stderr went to the journal, while ours goes elsewhere.
    other = journal_run(program, tmp_path, lambda s: f"{s.st_dev}:{s.st_ino + 1}")
    assert LOG_TIME.match(other) and "tarnwick-control-plane: running on " in other


def test_a_failure_repeated_fast_is_one_line_with_its_count(start, tmp_path):
    # A negative interval does not wait: the dispatch fails thousands of times a second.
    config = {**CONFIG, "test_interval_seconds": -1}
    running = start("run", "--fleet", write_json(tmp_path, "fleet.json", FLEET),
                    "--config", write_json(tmp_path, "config.json", config),
                    "--dispatch-command", "false", "--listen", "127.0.0.1:0", env=environment())
    url = serving_url(running)
    wait_until("many failures", lambda: metric(url, "loop_failures_total", loop="scheduler")
               >= 300)
    dom = Dom()
    dom.feed(get(url)[2])
    [row] = re.findall(r"([\d,]+)\u00d7", dom.text_of["errors"])  # one entry, its count
    assert int(row.replace(",", "")) >= 300 and "first" in dom.text_of["errors"]
    running.send(signal.SIGTERM)
    assert running.wait_for_exit() == 0
    failures = [l for l in running.lines["stderr"] if "error:" in l]
    # The first failure's line, then (a minute not having passed) the count at the stop.
    assert len(failures) == 2, failures
    first, merged = failures
    assert first == '[control-plane:scheduler] error: dispatch command "false" exited with status 1'
    count = int(re.fullmatch(re.escape(first) + r" \((\d+) more times since \S+Z\)", merged)[1])
    assert count >= 299

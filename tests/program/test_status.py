"""`run --listen`: /metrics read by Prometheus' own parser, /healthz, /readyz and the status page
rendered by headless Chromium. The dispatch command holds the third pass open until the test lets
it go, so the figures stand still while they are read."""

import html.parser
import json
import os
import pathlib
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import urllib.error
import urllib.request
import zlib

import pytest
from prometheus_client.parser import text_string_to_metric_families

from program_harness import GUARD_SECONDS, environment, popen, script, stop_with_sigterm, write_json

PREFIX = "tarnwick_control_plane_"
FUTURE = "2099-01-01T00:00:00Z"  # a negative age is fresh for any threshold: no clock in the test
LONG_AGO = "2020-01-01T00:00:00Z"
CONFIG = {"sync_interval_seconds": 3600, "test_interval_seconds": 0.05,
          "heartbeat_stale_after_seconds": 60, "test_mode": "full", "test_parallel": 2}
FLEET = {
    "nodes": [{"node_id": "fresh-1"}, {"node_id": "old-1"}, {"node_id": "<b>fresh-2</b>"},
              {"node_id": "gone-1", "lifecycle": "decommissioned"}, {"node_id": "silent-1"}],
    "agents": [{"node_id": "fresh-1", "last_heartbeat": FUTURE},
               {"node_id": "old-1", "last_heartbeat": LONG_AGO},
               {"node_id": "<b>fresh-2</b>", "last_heartbeat": FUTURE},
               {"node_id": "gone-1", "last_heartbeat": FUTURE}],
}

# Call 1 goes through, call 2 fails, call 3 waits for a line on the FIFO, later calls go through.
DISPATCH = """#!/bin/sh
count=$(( $(cat "{dir}/calls" 2>/dev/null || echo 0) + 1 ))
echo $count > "{dir}/calls"
cat > /dev/null
case $count in
  2) echo "refusing call 2" >&2; exit 7 ;;
  3) echo "call 3 waits" >&2; read line < "{dir}/release" ;;
esac
exit 0
"""


def get(url):
    try:
        with urllib.request.urlopen(url, timeout=GUARD_SECONDS) as response:
            return response.status, response.headers, response.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.headers, error.read().decode()


def serving_url(running):
    line = running.wait_for_line(lambda l: "serving the status page" in l, "stderr", "serving line")
    return line.rsplit(" ", 1)[1]


def samples(text):
    """{(name, frozenset(labels)): value} and {family name: type} from Prometheus' parser."""
    values, types = {}, {}
    for family in text_string_to_metric_families(text):
        types[family.name] = family.type
        for sample in family.samples:
            values[(sample.name, frozenset(sample.labels.items()))] = sample.value
    return values, types


class Dom(html.parser.HTMLParser):
    """Ids of the elements, the text inside each id'd element, and the SVG's shapes."""

    def __init__(self):
        super().__init__()
        self.text_of = {}
        self.open = []
        self.bins = []
        self.threshold_lines = 0

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if attrs.get("id"):
            self.text_of[attrs["id"]] = ""
            self.open.append((tag, attrs["id"]))
        else:
            self.open.append((tag, None))
        if tag == "rect" and "bin" in attrs.get("class", ""):
            self.bins.append(attrs)
        if tag == "line" and attrs.get("id") == "threshold":
            self.threshold_lines += 1

    def handle_endtag(self, tag):
        while self.open:
            if self.open.pop()[0] == tag:
                break

    def handle_data(self, data):
        for _, ident in self.open:
            if ident:
                self.text_of[ident] += data


def chromium(*args):
    profile = tempfile.mkdtemp(prefix="chromium-profile-")
    try:
        command = ["chromium", "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                   "--disable-background-networking", "--disable-component-update",
                   "--disable-sync", f"--user-data-dir={profile}"]
        if os.geteuid() == 0:
            command.append("--no-sandbox")
        return subprocess.run(command + list(args), capture_output=True, text=True,
                              timeout=GUARD_SECONDS, stdin=subprocess.DEVNULL)
    finally:
        shutil.rmtree(profile, ignore_errors=True)


def pixel(png_path, x, y):
    """The (R, G, B) of one pixel of a PNG as Chromium writes them (8-bit RGB or RGBA, not
    interlaced), decoded here with zlib alone."""
    data = pathlib.Path(png_path).read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    chunks, at = {}, 8
    while at < len(data):
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        chunks.setdefault(kind, []).append(data[at + 8:at + 8 + size])
        at += 12 + size
    width, _, depth, color = struct.unpack(">IIBB", chunks[b"IHDR"][0][:10])
    assert depth == 8 and color in (2, 6)
    channels = 3 if color == 2 else 4
    raw = zlib.decompress(b"".join(chunks[b"IDAT"]))
    stride = width * channels
    previous = bytearray(stride)
    for row in range(y + 1):  # undo each row's filter, up to the one asked for
        kind = raw[row * (stride + 1)]
        line = bytearray(raw[row * (stride + 1) + 1:(row + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xff
            elif kind == 2:
                line[i] = (line[i] + up) & 0xff
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xff
            elif kind == 4:
                guess = left + up - corner
                near = min((abs(guess - left), 0, left), (abs(guess - up), 1, up),
                           (abs(guess - corner), 2, corner))[2]
                line[i] = (line[i] + near) & 0xff
        previous = line
    return tuple(previous[x * channels:x * channels + 3])


@pytest.fixture
def held_program(start, tmp_path):
    """The program with its third pass held open; yields (running, base URL)."""
    os.mkfifo(tmp_path / "release")
    dispatch = script(tmp_path, "dispatch", DISPATCH.format(dir=tmp_path))
    running = start("run", "--fleet", write_json(tmp_path, "fleet.json", FLEET),
                    "--config", write_json(tmp_path, "config.json", CONFIG),
                    "--dispatch-command", dispatch, "--listen", "127.0.0.1:0", env=environment())
    url = serving_url(running)
    running.wait_for_line(lambda l: l == "[dispatch:dispatch] call 3 waits", "stderr", "held pass")
    yield running, url
    with open(tmp_path / "release", "w") as release:
        release.write("go\n")
    running.send(signal.SIGTERM)
    assert running.wait_for_exit() == 0


def test_metrics_after_a_good_pass_and_a_failed_one(held_program):
    running, url = held_program
    status, headers, body = get(url + "metrics")
    assert status == 200 and headers["Content-Type"].startswith("text/plain; version=0.0.4")
    values, types = samples(body)

    def value(name, **labels):
        return values[(PREFIX + name, frozenset(labels.items()))]

    assert types[PREFIX + "passes"] == "counter"
    assert value("passes_total", outcome="succeeded") == 1
    assert value("passes_total", outcome="failed") == 1
    assert value("dispatches_total") == 1 and value("dispatched_nodes_total") == 2
    assert value("loop_failures_total", loop="scheduler") == 1
    assert value("loop_failures_total", loop="sync") == 0
    assert value("syncs_total", outcome="succeeded") == 0  # no provider: only the start-up load
    for name, size in [("eligible", 2), ("skipped_decommissioned", 1),
                       ("skipped_no_heartbeat", 1), ("skipped_stale", 1)]:
        assert value("last_decision_nodes", list=name) == size
    assert types[PREFIX + "pass_duration_seconds"] == "histogram"
    assert value("pass_duration_seconds_count") == 2
    assert value("pass_duration_seconds_bucket", le="+Inf") == 2
    assert value("pass_duration_seconds_sum") > 0
    sync_time = value("last_success_timestamp_seconds", loop="sync")
    pass_time = value("last_success_timestamp_seconds", loop="scheduler")
    assert 1.7e9 < sync_time <= pass_time < time.time() + 1
    assert value("loop_thread_alive", loop="sync") == 1
    assert value("loop_thread_alive", loop="scheduler") == 1
    assert value("ready") == 1 and value("alive") == 1
    [build] = [dict(key[1]) for key in values if key[0] == PREFIX + "build_info"]
    assert build["version"] and build["revision"] and value("build_info", **build) == 1
    assert not [key for key in values if key[0] == PREFIX + "leader"]  # no leader lock here

    # The process collector's names, from /proc, as every client library writes them.
    assert types["process_cpu_seconds"] == "counter"
    assert values[("process_cpu_seconds_total", frozenset())] >= 0  # in clock ticks: may be 0
    assert 1.7e9 < values[("process_start_time_seconds", frozenset())] <= time.time()
    assert values[("process_resident_memory_bytes", frozenset())] > 1 << 20
    assert 3 <= values[("process_open_fds", frozenset())] < values[("process_max_fds",
                                                                    frozenset())]
    # The configuration and the bounds in force.
    assert value("config_test_interval_seconds") == 0.05
    assert value("config_sync_interval_seconds") == 3600
    assert value("config_heartbeat_stale_after_seconds") == 60
    assert value("config_test_parallel") == 2
    assert value("config_stuck_after_seconds", loop="scheduler") == 360  # dispatch limit + 60
    assert value("config_stuck_after_seconds", loop="sync") == 300
    assert value("config_fleet_max_age_seconds") == float("inf")  # no sync runs here
    assert value("registry_nodes") == 5 and value("registry_agents") == 4
    # The third pass is held open: under way since a moment, not stuck.
    assert value("in_progress", loop="scheduler") == 1 and value("in_progress", loop="sync") == 0
    assert pass_time < value("in_progress_since_timestamp_seconds", loop="scheduler")
    assert (PREFIX + "in_progress_since_timestamp_seconds", frozenset({("loop", "sync")})) \
        not in values
    assert value("stuck", loop="scheduler") == 0
    # The failed pass's time; no sync has failed, so it has no sample.
    assert pass_time < value("last_failure_timestamp_seconds", loop="scheduler") < time.time()
    assert (PREFIX + "last_failure_timestamp_seconds", frozenset({("loop", "sync")})) \
        not in values
    # Durations from tens of microseconds to minutes: a small pass falls in a low bucket.
    for name in ("pass_duration_seconds", "dispatch_duration_seconds", "sync_duration_seconds"):
        assert types[PREFIX + name] == "histogram"
        assert value(name + "_bucket", le="2.5e-05") >= 0 and value(name + "_bucket", le="600") >= 0
    assert value("dispatch_duration_seconds_count") == 2  # the good call and the refused one
    assert value("pass_duration_seconds_bucket", le="0.25") == 2
    assert value("sync_duration_seconds_count") == 0

    assert get(url + "healthz")[::2] == (200, "ok\n")
    assert get(url + "readyz")[::2] == (200, "ready\n")
    assert get(url + "nothing-here")[0] == 404


def test_the_status_page_in_a_headless_browser(held_program):
    running, url = held_program
    result = chromium("--dump-dom", url)
    assert result.returncode == 0, result.stderr
    dom = Dom()
    dom.feed(result.stdout)
    assert "fresh-1" in dom.text_of["eligible"] and "<b>fresh-2</b>" in dom.text_of["eligible"]
    assert "old-1" in dom.text_of["skipped_stale"] and "d" in dom.text_of["skipped_stale"]
    assert "gone-1" in dom.text_of["skipped_decommissioned"]
    assert "silent-1" in dom.text_of["skipped_no_heartbeat"]
    assert "no heartbeat" in dom.text_of["skipped_no_heartbeat"]
    assert 'dispatch command "dispatch" exited with status 7' in dom.text_of["errors"]
    assert "heartbeat_stale_after_seconds" in dom.text_of["configuration"]
    assert "running" in dom.text_of["health"]
    # At the top, in colour: the last pass failed, so the service is degraded, and says why.
    assert result.stdout.index('id="overall"') < result.stdout.index('id="health"')
    assert dom.text_of["overall"].startswith("DEGRADED")
    assert "the last scheduling pass failed" in dom.text_of["overall"]
    assert 'id="overall" class="degraded"' in result.stdout
    assert " ago" in dom.text_of["health"] and "pass under way for" in dom.text_of["health"]
    assert "up " in dom.text_of["facts"] and "a pass is under way since" in dom.text_of["facts"]
    assert "leader: no leader lock" in dom.text_of["facts"]
    assert "1\u00d7" in dom.text_of["errors"]  # once, with its first and last time
    assert "<script" not in result.stdout and "http-equiv" not in result.stdout
    # Twenty bins: the two fresh heartbeats in the first, the old one beyond twice the threshold
    # in the last; the threshold drawn once.
    counts = [int(b.get("data-count", "-1")) for b in dom.bins]
    assert len(dom.bins) == 20 and counts[0] == 2 and counts[-1] == 1 and sum(counts) == 3
    assert dom.threshold_lines == 1
    assert "http" not in result.stdout.replace(url, "").replace("http://www.w3.org/2000/svg", "")

    artefacts = os.environ.get("TARNWICK_ARTEFACTS", tempfile.gettempdir())
    os.makedirs(artefacts, exist_ok=True)
    shot = os.path.join(artefacts, "status-page.png")
    result = chromium("--window-size=1200,1500", f"--screenshot={shot}", url)
    assert result.returncode == 0, result.stderr
    # The overall state is the page's first thing and reads in colour: amber for degraded.
    assert pixel(shot, 200, 40) == (0xb2, 0x6a, 0x00)


def test_before_the_first_pass_there_is_no_sample_of_what_only_a_pass_tells(start, tmp_path):
    config = {**CONFIG, "test_interval_seconds": 3600}
    running = start("run", "--fleet", write_json(tmp_path, "fleet.json", FLEET),
                    "--config", write_json(tmp_path, "config.json", config),
                    "--listen", "127.0.0.1:0", env=environment())
    url = serving_url(running)
    values, _ = samples(get(url + "metrics")[2])
    names = {name for name, _ in values}
    assert PREFIX + "last_decision_nodes" not in names  # not a false "nothing eligible"
    assert PREFIX + "last_failure_timestamp_seconds" not in names
    assert PREFIX + "in_progress_since_timestamp_seconds" not in names
    assert (PREFIX + "last_success_timestamp_seconds", frozenset({("loop", "scheduler")})) \
        not in values
    assert values[(PREFIX + "passes_total", frozenset({("outcome", "succeeded")}))] == 0
    assert get(url + "decision.json")[::2] == (404, "no pass has completed yet\n")
    running.send(signal.SIGTERM)
    assert running.wait_for_exit() == 0


def test_the_decision_as_json_and_a_page_that_reloads_itself(held_program):
    running, url = held_program
    status, headers, body = get(url + "decision.json")
    assert status == 200 and headers["Content-Type"].startswith("application/json")
    assert json.loads(body) == {"eligible": ["fresh-1", "<b>fresh-2</b>"],
                                "skipped_decommissioned": ["gone-1"],
                                "skipped_no_heartbeat": ["silent-1"],
                                "skipped_stale": ["old-1"]}
    assert '<meta http-equiv="refresh" content="5">' in get(url + "?refresh=5")[2]
    for refused in ("0", "abc", "99999", "-1"):
        assert "http-equiv" not in get(url + "?refresh=" + refused)[2]


def test_the_stale_list_is_oldest_first_and_says_its_cap(start, tmp_path):
    # 612 stale nodes in an order unrelated to their age, one heartbeat a minute apart.
    ages = [(i * 7919) % 612 for i in range(612)]
    fleet = {"nodes": [{"node_id": f"node-{a:04}"} for a in ages],
             "agents": [{"node_id": f"node-{a:04}",
                         "last_heartbeat": f"2020-01-{1 + a // 1440:02}T{a // 60 % 24:02}:"
                                           f"{a % 60:02}:00Z"} for a in ages]}
    running = start("run", "--fleet", write_json(tmp_path, "fleet.json", fleet),
                    "--config", write_json(tmp_path, "config.json", CONFIG),
                    "--listen", "127.0.0.1:0", env=environment())
    url = serving_url(running)
    deadline = time.monotonic() + GUARD_SECONDS  # the first pass comes 0.05 s after the start
    while get(url + "decision.json")[0] != 200:
        assert time.monotonic() < deadline, "no decision"
        time.sleep(0.01)
    page = get(url)[2]
    dom = Dom()
    dom.feed(page)
    shown = re.findall(r"node-\d{4}", dom.text_of["skipped_stale"])
    assert shown == [f"node-{a:04}" for a in range(500)]  # the oldest heartbeat (a = 0) first
    assert "and 112 more" in dom.text_of["skipped_stale"]
    assert "The oldest 500 of 612 shown (at most 500 per list)" in page
    running.send(signal.SIGTERM)
    assert running.wait_for_exit() == 0


def test_healthz_turns_503_when_a_loop_thread_has_ended(program, tmp_path):
    # A scheduler loop whose error reporter fails ends its thread: here every pass fails and the
    # report cannot be written, because the test closes its end of the program's stderr.
    fleet = write_json(tmp_path, "fleet.json", FLEET)
    config = write_json(tmp_path, "config.json", CONFIG)
    with popen([program, "run", "--fleet", fleet, "--config", config, "--dispatch-command", "false",
                "--listen", "127.0.0.1:0"],
               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=environment()) as process:
        url = None
        for line in process.stderr:
            if "serving the status page" in line:
                url = line.split()[-1]
                break
        assert url, "no serving line"
        process.stderr.close()
        deadline = time.monotonic() + GUARD_SECONDS
        while (health := get(url + "healthz"))[0] == 200:
            assert time.monotonic() < deadline, "the scheduler thread did not end"
            time.sleep(0.01)
        assert health[::2] == (503, "the scheduler loop thread has ended\n")
        values, _ = samples(get(url + "metrics")[2])
        assert values[(PREFIX + "loop_thread_alive", frozenset({("loop", "scheduler")}))] == 0
        assert values[(PREFIX + "loop_thread_alive", frozenset({("loop", "sync")}))] == 1
        assert get(url + "readyz")[0] == 200
        stop_with_sigterm(process)


@pytest.mark.parametrize("listen, fragment", [
    ("localhost", "ADDR:PORT"),
    ("127.0.0.1:http", "port"),
    ("127.0.0.1:70000", "port"),
    ("::1:80", "[ADDR]:PORT"),
    ("192.0.2.1:0", "cannot listen"),  # not an address of this machine
])
def test_a_bad_listen_address_is_refused_before_anything_starts(program, tmp_path, listen,
                                                                fragment):
    from program_harness import run_once
    result = run_once(program, "run", "--fleet", write_json(tmp_path, "f.json", FLEET),
                      "--listen", listen, env=environment())
    assert result.returncode == 2, result
    assert result.stderr.count("\n") == 1 and f"--listen {listen}" in result.stderr
    assert fragment in result.stderr


def test_the_leader_gauge_says_which_instance_leads(start, program, tmp_path):
    from database_harness import PostgresServer
    from program_harness import run_once
    server = PostgresServer()
    try:
        name = server.new_database()
        url = server.url(name)
        env = {**environment(TARNWICK_CREDENTIALS_DB="x"), **server.env()}
        fleet = write_json(tmp_path, "fleet.json", {"nodes": [{"node_id": "n1"}], "agents": []})
        for args in (["import", "--fleet", fleet], ["heartbeat", "n1"]):
            done = run_once(program, "registry", *args, "--registry", url, env=env)
            assert done.returncode == 0, done.stderr
        config = write_json(tmp_path, "config.json", CONFIG)

        def instance():
            running = start("run", "--registry", url, "--config", config, "--provider", "db",
                            "--leader-lock", "fleet-m", "--listen", "127.0.0.1:0", env=env)
            line = running.wait_for_line(lambda l: "press Ctrl-C" in l, "stderr", "start line")
            return running, line, serving_url(running)

        leader, leader_line, leader_url = instance()
        assert "leader lock fleet-m: leading" in leader_line
        follower, follower_line, follower_url = instance()
        assert "leader lock fleet-m: following" in follower_line
        for url_of, leads in [(leader_url, 1), (follower_url, 0)]:
            values, types = samples(get(url_of + "metrics")[2])
            assert types[PREFIX + "leader"] == "gauge"
            assert values[(PREFIX + "leader", frozenset())] == leads
        for running in (follower, leader):
            running.send(signal.SIGTERM)
            assert running.wait_for_exit() == 0
    finally:
        server.close()


def test_a_long_list_shows_its_first_ids_and_says_how_many_more(start, tmp_path):
    many = [f"node-{i:04}" for i in range(612)]
    fleet = {"nodes": [{"node_id": n} for n in many],
             "agents": [{"node_id": n, "last_heartbeat": FUTURE} for n in many]}
    running = start("run", "--fleet", write_json(tmp_path, "fleet.json", fleet),
                    "--config", write_json(tmp_path, "config.json", CONFIG),
                    "--listen", "127.0.0.1:0", env=environment())
    url = serving_url(running)
    # A pass's decision is recorded once the pass has returned, after its dispatch line: the
    # second pass's line comes after the first pass's decision is there.
    for what in ("first dispatch", "second dispatch"):
        running.wait_for_line(lambda l: l.startswith('{"node_ids": ["node-0000"'), what=what)
    status, _, page = get(url)
    assert status == 200
    dom = Dom()
    dom.feed(page)
    shown = dom.text_of["eligible"]
    assert "node-0499" in shown and "node-0500" not in shown and "and 112 more" in shown
    running.send(signal.SIGTERM)
    assert running.wait_for_exit() == 0

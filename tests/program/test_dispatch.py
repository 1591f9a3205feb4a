"""Dispatch sinks of `run`: an external command and an HTTP POST. A dispatch that does not go
through is a failure of the pass: the scheduler loop reports it and the next pass comes."""

import base64
import http.server
import json
import os
import ssl
import subprocess
import threading
import time

import pytest

from program_harness import (assert_refused_on_one_line, environment, fleet_of, gone, run_once,
                             script, write_json)

# Heartbeats of any age count as fresh, so that these tests do not depend on the clock.
FAST = {"sync_interval_seconds": 3600, "test_interval_seconds": 0.05,
        "heartbeat_stale_after_seconds": "inf", "test_mode": "full", "test_parallel": 4}
EXPECTED = {"node_ids": ["n1", "n2"], "mode": "full", "parallel": 4}
SECRET = "s3cr3t-in-the-url"


@pytest.fixture
def inputs(tmp_path):
    return ["--fleet", write_json(tmp_path, "fleet.json", fleet_of("n1", "n2")),
            "--config", write_json(tmp_path, "config.json", FAST)]


def scheduler_error(fragment):
    return lambda line: line.startswith("[control-plane:scheduler] error: ") and fragment in line


def test_a_command_gets_the_dispatch_on_stdin_and_its_stderr_is_prefixed(start, tmp_path, inputs):
    record = script(tmp_path, "record-dispatch", f"""#!/usr/bin/python3
import os, sys
data = sys.stdin.read()
leaked = [k for k in os.environ if k.startswith("TARNWICK_CREDENTIALS_")]
with open({str(tmp_path / "dispatch.json")!r}, "w") as out:
    out.write(data)
print("args", sys.argv[1:], "leaked", leaked, file=sys.stderr)
print("bell\\x07 and\\rcr", file=sys.stderr, flush=True)
""")
    running = start("run", *inputs, "--provider", "p", "--dispatch-command", record, "plain", "--", "-x",
                    "--suite", "smoke", env=environment(TARNWICK_CREDENTIALS_P="secret-of-p"))
    line = running.wait_for_line(lambda l: "press Ctrl-C" in l, "stderr", "start line")
    assert "dispatches go to the command record-dispatch (time limit 300 s)" in line
    line = running.wait_for_line(lambda l: l.startswith("[dispatch:record-dispatch] args"),
                                 "stderr", "the command's stderr")
    assert line == "[dispatch:record-dispatch] args ['plain', '-x', '--suite', 'smoke'] leaked []"
    assert running.wait_for_line(lambda l: "bell" in l, "stderr") == (
        "[dispatch:record-dispatch] bell\\x07 and\\x0dcr")
    text = (tmp_path / "dispatch.json").read_text()
    assert text.endswith("\n") and json.loads(text) == EXPECTED
    assert running.lines["stdout"] == []  # the command replaces the JSON lines
    running.send(15)
    assert running.wait_for_exit() == 0
    assert not [l for l in running.lines["stderr"] if "error" in l]


# Each says "called" on its stderr, so that the test sees every pass (the same error again within
# a minute is counted, not written again).
FAILING_COMMANDS = {
    "exit status": ("#!/bin/sh\necho called >&2\ncat >/dev/null\nexit 3\n",
                    'exited with status 3'),
    "killed by a signal": ("#!/bin/sh\necho called >&2\nkill -SEGV $$\n", "was ended by SIGSEGV"),
    "reads nothing, exits 1": ("#!/bin/sh\necho called >&2\nexit 1\n", "exited with status 1"),
}


@pytest.mark.parametrize("text, fragment", FAILING_COMMANDS.values(), ids=FAILING_COMMANDS.keys())
def test_a_failing_command_is_a_failed_pass_and_the_loop_goes_on(start, tmp_path, inputs, text,
                                                                  fragment):
    failing = script(tmp_path, "fail", text)
    running = start("run", *inputs, "--dispatch-command", failing, env=environment())
    line = running.wait_for_line(scheduler_error(fragment), "stderr", "scheduler error")
    assert line.startswith('[control-plane:scheduler] error: dispatch command "fail" ')
    # The loop survives it: the next passes call the command again.
    for _ in range(2):
        running.wait_for_line(lambda l: l == "[dispatch:fail] called", "stderr", "another pass")
    running.send(15)
    assert running.wait_for_exit() == 0
    # At the stop, the failures counted since the line above are written with their count.
    [merged] = [l for l in running.lines["stderr"] if scheduler_error(fragment)(l) and
                " more time" in l]
    assert merged.startswith(line + " (")


COMMANDS_THAT_CANNOT_RUN = {
    "no such file": ("{dir}/absent", ["{dir}/absent", "cannot be run: No such file or directory"]),
    "a directory": ("{dir}", ["{dir}", "is not a file"]),
    "not executable": ("{dir}/plain", ["{dir}/plain", "is not executable"]),
    "not on PATH": ("tarnwick-no-such-command", ["tarnwick-no-such-command",
                                                 "no executable file of that name on PATH"]),
}


@pytest.mark.parametrize("command, fragments", COMMANDS_THAT_CANNOT_RUN.values(),
                         ids=COMMANDS_THAT_CANNOT_RUN.keys())
def test_a_command_that_cannot_run_is_refused_at_start(program, tmp_path, inputs, command,
                                                       fragments):
    (tmp_path / "plain").write_text("#!/bin/sh\nexit 0\n")  # not executable
    result = run_once(program, "run", *inputs, "--dispatch-command",
                      command.format(dir=tmp_path), env=environment())
    assert_refused_on_one_line(result, ["--dispatch-command"] +
                               [f.format(dir=tmp_path) for f in fragments])


HANG = """#!/bin/sh
sleep 1000 &
echo $! > {dir}/child.pid.tmp && mv {dir}/child.pid.tmp {dir}/child.pid
echo $$ > {dir}/parent.pid.tmp && mv {dir}/parent.pid.tmp {dir}/parent.pid
echo started >&2
exec sleep 1000
"""


def wait_until_gone(directory):
    """Waits until the hanging command and its child have ended, only guarded against a hang."""
    parent = int((directory / "parent.pid").read_text())
    child = int((directory / "child.pid").read_text())
    # SIGKILL has gone to the whole group already; whoever inherits the child may take a moment
    # to reap it.
    deadline = time.monotonic() + 60
    while not (gone(parent) and gone(child)):
        assert time.monotonic() < deadline, "the command or its child survived"
        os.sched_yield()


def test_a_hanging_command_is_killed_at_the_limit_with_its_child(start, tmp_path, inputs):
    hang = script(tmp_path, "hang", HANG.format(dir=tmp_path))
    running = start("run", *inputs, "--dispatch-command", hang, "--dispatch-timeout", "2",
                    env=environment())
    running.wait_for_line(lambda l: l == "[dispatch:hang] started", "stderr", "the command's start")
    running.wait_for_line(scheduler_error(
        'dispatch command "hang" did not finish within 2 s; it and its process group were '
        "killed"), "stderr", "timeout report")
    wait_until_gone(tmp_path)
    running.send(15)
    assert running.wait_for_exit() == 0


def test_a_command_still_running_when_the_stop_runs_out_is_killed(start, tmp_path, inputs):
    hang = script(tmp_path, "hang", HANG.format(dir=tmp_path))
    running = start("run", *inputs, "--dispatch-command", hang, "--stop-timeout", "0.2",
                    env=environment())
    running.wait_for_line(lambda l: l == "[dispatch:hang] started", "stderr", "the command's start")
    running.send(15)
    assert running.wait_for_exit() == 0
    last = running.lines["stderr"][-3:]
    assert last[-1] == "tarnwick-control-plane: stopped"
    assert sorted(last[:2]) == [  # the kill's line and the failed pass's report, in either order
        '[control-plane:scheduler] error: dispatch command "hang" was ended: the program is '
        "stopping; it and its process group were killed",
        "tarnwick-control-plane: a dispatch command was still running after 0.2 s; it and its "
        "process group were killed"]
    wait_until_gone(tmp_path)


class Receiver:
    """A loopback HTTP server: /ok answers 200, /fail 500, /moved 301 to /redirected-here, /never
    holds the request unanswered."""

    def __init__(self, tls=None):
        self.requests = []
        self.release = threading.Event()
        self.received = threading.Condition()
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                with receiver.received:
                    receiver.requests.append((self.path, dict(self.headers), body))
                    receiver.received.notify_all()
                if self.path.startswith("/never"):
                    receiver.release.wait()
                    return
                if self.path.startswith("/moved"):
                    self.send_response(301)
                    self.send_header("Location", "/redirected-here")
                else:
                    self.send_response(500 if self.path.startswith("/fail") else 200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        if tls:  # (certificate file, key file)
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*tls)
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def receiver():
    r = Receiver()
    yield r
    r.close()


def all_output(running):
    return "\n".join(running.lines["stdout"] + running.lines["stderr"])


def test_a_post_carries_the_dispatch_with_basic_auth_and_never_shows_the_secret(start, inputs,
                                                                                 receiver):
    url = f"http://ci:{SECRET}@127.0.0.1:{receiver.port}/ok/hook?token={SECRET}"
    running = start("run", *inputs, "--dispatch-url", url, env=environment())
    assert running.wait_for_line(lambda l: "warning" in l, "stderr", "the warning") == (
        "tarnwick-control-plane: warning: the password or query of --dispatch-url can be read by "
        "every local user (ps, /proc); give the URL in --dispatch-url-file FILE or "
        "TARNWICK_DISPATCH_URL instead")
    line = running.wait_for_line(lambda l: "press Ctrl-C" in l, "stderr", "start line")
    assert f"dispatches go to POST http://127.0.0.1:{receiver.port}/ok/hook?... (time limit" in line
    with receiver.received:
        receiver.received.wait_for(lambda: len(receiver.requests) >= 2, timeout=120)
    path, headers, body = receiver.requests[0]
    assert path == f"/ok/hook?token={SECRET}"
    assert headers["Content-Type"] == "application/json"
    assert headers["Authorization"] == "Basic " + base64.b64encode(
        f"ci:{SECRET}".encode()).decode()
    assert json.loads(body) == EXPECTED
    assert "Accept-Encoding" not in headers  # an answer is never to be decompressed
    running.send(15)
    assert running.wait_for_exit() == 0
    assert "error" not in all_output(running) and SECRET not in all_output(running)


@pytest.mark.parametrize("path, timeout, fragment", [
    ("/fail", "300", "was answered with HTTP status 500"),
    ("/never", "0.5", "failed: not finished within the time limit of 0.5 s"),
    ("/moved", "300", "was answered with HTTP status 301"),
], ids=["500", "never answers", "redirect, not followed"])
def test_a_post_that_fails_is_a_failed_pass_and_the_loop_goes_on(start, inputs, receiver, path,
                                                                  timeout, fragment):
    url = f"http://ci:{SECRET}@127.0.0.1:{receiver.port}{path}?token={SECRET}"
    running = start("run", *inputs, "--dispatch-url", url, "--dispatch-timeout", timeout,
                    env=environment())
    line = running.wait_for_line(scheduler_error(fragment), "stderr", "scheduler error")
    assert f"POST to http://127.0.0.1:{receiver.port}{path}?... " in line
    with receiver.received:  # the loop goes on: the next passes post again
        receiver.received.wait_for(lambda: len(receiver.requests) >= 3, timeout=120)
    running.send(15)
    assert running.wait_for_exit() == 0
    assert SECRET not in all_output(running)
    # No redirect followed. (Only its target is looked for: a program of another test may post to
    # a port it had before this receiver got it.)
    assert not [p for p, _, _ in receiver.requests if p.startswith("/redirected-here")]


def test_a_post_still_waiting_when_the_stop_runs_out_is_dropped(start, inputs, receiver):
    running = start("run", *inputs, "--dispatch-url", f"http://127.0.0.1:{receiver.port}/never",
                    "--stop-timeout", "0.2", env=environment())
    with receiver.received:
        receiver.received.wait_for(lambda: receiver.requests, timeout=120)
    running.send(15)
    assert running.wait_for_exit() == 0
    last = running.lines["stderr"][-3:]
    assert last[-1] == "tarnwick-control-plane: stopped"
    assert sorted(last[:2]) == [  # the drop's line and the failed pass's report, in either order
        f"[control-plane:scheduler] error: POST to http://127.0.0.1:{receiver.port}/never was "
        "aborted: the program is stopping",
        "tarnwick-control-plane: a POST of a dispatch was still under way after 0.2 s; it was "
        "aborted"]


def test_an_https_target_whose_certificate_is_not_trusted_gets_nothing(start, inputs, tmp_path):
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    receiver = Receiver(tls=(cert, key))
    try:
        running = start("run", *inputs, "--dispatch-url", f"https://127.0.0.1:{receiver.port}/ok",
                        env=environment())
        line = running.wait_for_line(scheduler_error(f"POST to https://127.0.0.1:{receiver.port}/ok "
                                                     "failed: "), "stderr", "scheduler error")
        assert "certificate" in line or "TLS" in line, line
        running.send(15)
        assert running.wait_for_exit() == 0
        assert receiver.requests == []  # the dispatch never reached the untrusted server
    finally:
        receiver.close()


def test_a_post_to_a_closed_port_is_a_failed_pass(start, inputs):
    probe = http.server.HTTPServer(("127.0.0.1", 0), http.server.BaseHTTPRequestHandler)
    port = probe.server_address[1]
    probe.server_close()  # nobody listens there now
    running = start("run", *inputs, "--dispatch-url", f"http://127.0.0.1:{port}/",
                    env=environment())
    running.wait_for_line(scheduler_error(f"POST to http://127.0.0.1:{port}/ failed: cannot connect"), "stderr")
    running.send(15)
    assert running.wait_for_exit() == 0


BAD_OPTIONS = {
    "timeout zero": (["--dispatch-command", "true", "--dispatch-timeout", "0"],
                     ["--dispatch-timeout", "greater than 0"]),
    "timeout not a number": (["--dispatch-timeout", "soon"], ["--dispatch-timeout"]),
    "both sinks": (["--dispatch-command", "true", "--dispatch-url", "http://127.0.0.1/"],
                   ["--dispatch-command", "--dispatch-url"]),
    "not http": ([f"--dispatch-url=ftp://u:{SECRET}@host/x"], ["--dispatch-url ftp://host: ",
                                                                 "http://"]),
    "no host": ([f"--dispatch-url=http://u:{SECRET}@/x?k={SECRET}"], ["--dispatch-url http://: ",
                                                                      "names no host"]),
    "bad port": ([f"--dispatch-url=https://host:99999/?k={SECRET}"], ["--dispatch-url https://host: ",
                                                                      "port"]),
    "space in it": (["--dispatch-url", "http://host/a b"], ["space"]),
    # A password with an unencoded '/', '?' or '#' cannot be told from a path: nothing after the
    # scheme is shown, not even what looks like a host.
    "'/' in the password": ([f"--dispatch-url=http://ci:{SECRET}/x@127.0.0.1/hook"],
                            ["--dispatch-url http://(host not shown): ", "%2F"]),
    "'?' in a token": ([f"--dispatch-url=https://{SECRET}?x@127.0.0.1/"],
                       ["--dispatch-url https://(host not shown): ", "%3F"]),
    "'#' in the password": ([f"--dispatch-url=http://ci:{SECRET}#@127.0.0.1/"],
                            ["(host not shown)", "%23"]),
    "bad percent-encoding": ([f"--dispatch-url=http://ci:{SECRET}%zz@host/x?k=1"],
                             ["--dispatch-url http://host: ", "percent-encoding"]),
    "both URL options": (["--dispatch-url", "http://host/", "--dispatch-url-file", "{dir}/url"],
                         ["--dispatch-url and --dispatch-url-file"]),
    "URL file missing": (["--dispatch-url-file", "{dir}/absent"], ["{dir}/absent", "cannot read"]),
    "URL file of two lines": (["--dispatch-url-file", "{dir}/two-lines"],
                              ["{dir}/two-lines", "more than one line"]),
    "bad URL in the file": (["--dispatch-url-file", "{dir}/bad-url"],
                            ["--dispatch-url-file {dir}/bad-url: http://(host not shown): "]),
    "bad URL in the environment": ([], ["TARNWICK_DISPATCH_URL https://host: ", "port"]),
    "arguments without a command": (["--", "x"], ["--dispatch-command", "not given"]),
    "a lone -- at the end": (["--dispatch-command", "true", "--"], ["lone --"]),
}


@pytest.mark.parametrize("args, fragments", BAD_OPTIONS.values(), ids=BAD_OPTIONS.keys())
def test_bad_dispatch_options_are_refused_before_anything_starts(program, tmp_path, inputs, args,
                                                                 fragments):
    (tmp_path / "url").write_text("http://127.0.0.1/\n")
    (tmp_path / "two-lines").write_text("http://127.0.0.1/\nhttp://127.0.0.2/\n")
    (tmp_path / "bad-url").write_text(f"http://ci:{SECRET}/x@127.0.0.1/\n")
    env = environment(TARNWICK_DISPATCH_URL=f"https://ci:{SECRET}@host:0/?k={SECRET}")
    if args:  # the environment's URL is only taken when no option names a sink
        env.pop("TARNWICK_DISPATCH_URL")
    result = run_once(program, "run", *inputs, *[a.format(dir=tmp_path) for a in args], env=env)
    assert_refused_on_one_line(result, [f.format(dir=tmp_path) for f in fragments])
    assert SECRET not in result.stderr


@pytest.mark.parametrize("source", ["file", "environment"])
def test_a_url_from_a_file_or_the_environment_stays_out_of_the_command_line(start, tmp_path,
                                                                              inputs, receiver,
                                                                              source):
    url = f"http://ci:{SECRET}@127.0.0.1:{receiver.port}/ok/hook?token={SECRET}"
    if source == "file":
        (tmp_path / "url").write_text(url + "\n")
        running = start("run", *inputs, "--dispatch-url-file", tmp_path / "url",
                        env=environment())
    else:
        running = start("run", *inputs, env=environment(TARNWICK_DISPATCH_URL=url))
    line = running.wait_for_line(lambda l: "press Ctrl-C" in l, "stderr", "start line")
    assert f"dispatches go to POST http://127.0.0.1:{receiver.port}/ok/hook?... " in line
    with open(f"/proc/{running.process.pid}/cmdline", "rb") as cmdline:
        assert SECRET.encode() not in cmdline.read()  # what every local user sees in ps
    def ours():  # a program of another test may post to a port it had before this receiver
        return [r for r in receiver.requests if r[0] == f"/ok/hook?token={SECRET}"]

    with receiver.received:
        receiver.received.wait_for(ours, timeout=120)
    _, headers, _ = ours()[0]
    assert headers["Authorization"] == "Basic " + base64.b64encode(
        f"ci:{SECRET}".encode()).decode()
    running.send(15)
    assert running.wait_for_exit() == 0
    assert SECRET not in all_output(running) and "warning" not in all_output(running)

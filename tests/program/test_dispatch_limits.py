"""Dispatches against hostile peers: a command that floods its stderr, leaves processes behind or
writes what a terminal would obey; a receiver that trickles, or answers with more than anyone
should keep. The time limit holds for the whole dispatch and nothing outlives it or the program."""

import os
import re
import socket
import signal
import subprocess
import threading
import time
import zlib

import pytest

from program_harness import (GUARD_SECONDS, environment, fleet_of, gone, script, without_log_time,
                             write_json)

FAST = {"sync_interval_seconds": 3600, "test_interval_seconds": 0.05,
        "heartbeat_stale_after_seconds": "inf", "test_mode": "full", "test_parallel": 4}


@pytest.fixture
def inputs(tmp_path):
    return ["--fleet", write_json(tmp_path, "fleet.json", fleet_of("n1", "n2")),
            "--config", write_json(tmp_path, "config.json", FAST)]


class Program:
    """The program started with its stderr read by a thread of the test, each line without the
    time in front of it. Lines for which `flood` holds are only counted, so that a command writing
    without end cannot fill the test's memory; the others are kept and can be waited for."""

    def __init__(self, program, args, env, flood=lambda line: False):
        self.process = subprocess.Popen([program, *map(str, args)], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        env=env)
        self.lines = []
        self.flooded = 0
        self._flood = flood
        self._changed = threading.Condition()
        self._ended = False
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        partial = b""
        fd = self.process.stderr.fileno()
        while chunk := os.read(fd, 1 << 20):
            *complete, partial = (partial + chunk).split(b"\n")
            kept = []
            for raw in complete:
                line = without_log_time(raw.decode(errors="replace"))
                if self._flood(line):
                    self.flooded += 1
                else:
                    kept.append(line)
            if kept:
                with self._changed:
                    self.lines.extend(kept)
                    self._changed.notify_all()
        with self._changed:
            if partial:
                self.lines.append(without_log_time(partial.decode(errors="replace")))
            self._ended = True
            self._changed.notify_all()

    def wait_for(self, predicate, what, count=1):
        """Returns the first `count` lines for which predicate holds, once there are as many."""
        with self._changed:
            ok = self._changed.wait_for(
                lambda: len([l for l in self.lines if predicate(l)]) >= count or self._ended,
                timeout=GUARD_SECONDS)
            found = [l for l in self.lines if predicate(l)]
        if len(found) < count:
            pytest.fail(f"no {what} ({'ended' if ok else 'timed out'}); stderr: {self.lines[-20:]}")
        return found[:count]

    def exit_status(self):
        status = self.process.wait(timeout=GUARD_SECONDS)
        self._reader.join(timeout=GUARD_SECONDS)
        return status

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self._reader.join(timeout=GUARD_SECONDS)
        self.process.stderr.close()


@pytest.fixture
def launch(program):
    started = []

    def _launch(*args, env=None, flood=lambda line: False):
        p = Program(program, args, environment() if env is None else env, flood)
        started.append(p)
        return p

    yield _launch
    for p in started:
        p.close()


def scheduler_error(fragment):
    return lambda line: line.startswith("[control-plane:scheduler] error: ") and fragment in line


def pids_in(path):
    return [int(p) for p in path.read_text().split()] if path.exists() else []


def wait_until_all_gone(pids):
    deadline = time.monotonic() + GUARD_SECONDS
    while not all(gone(p) for p in pids):
        assert time.monotonic() < deadline, f"still running: {[p for p in pids if not gone(p)]}"
        os.sched_yield()


def test_a_command_flooding_its_stderr_is_still_killed_at_the_limit(launch, tmp_path, inputs):
    # Two writers of one-byte lines: far more lines than can be passed on, one write(2) each, so
    # the pipe is never found empty.
    flood = script(tmp_path, "flood", f"""#!/bin/sh
yes f >&2 &
echo $! >> {tmp_path}/pids
echo $$ >> {tmp_path}/pids
exec yes f >&2
""")
    started = time.monotonic()
    running = launch("run", *inputs, "--dispatch-command", flood, "--dispatch-timeout", "2",
                     flood=lambda line: line == "[dispatch:flood] f")
    running.wait_for(scheduler_error('dispatch command "flood" did not finish within 2 s; it and '
                                     "its process group were killed"), "timeout report")
    print(f"first flooding command killed {time.monotonic() - started:.2f} s after the start, "
          f"after {running.flooded} relayed lines")
    assert running.flooded > 0  # it did flood, and its lines were passed on meanwhile
    wait_until_all_gone(pids_in(tmp_path / "pids"))
    running.process.send_signal(signal.SIGTERM)
    assert running.exit_status() == 0


LEAVES_PROCESSES = """#!/bin/sh
cat > /dev/null
setsid sleep 1000 </dev/null >/dev/null 2>&1 &
echo $! >> {dir}/pids
sleep 1000 </dev/null >/dev/null 2>&1 &
echo $! >> {dir}/pids
sh -c 'sleep 1000 </dev/null >/dev/null 2>&1 & echo $! >> {dir}/pids' </dev/null >/dev/null 2>&1
echo "left 3" >&2
"""


def test_what_a_command_leaves_behind_is_killed_after_each_dispatch(launch, tmp_path, inputs):
    # A child in a session of its own, a background child and an orphan: none of them may pile up,
    # whether the command succeeds or not.
    for name, end in (("leave", "exit 0\n"), ("leave-and-fail", "exit 3\n")):
        record = tmp_path / f"{name}.d"
        record.mkdir()
        leave = script(tmp_path, name, LEAVES_PROCESSES.format(dir=record) + end)
        running = launch("run", *inputs, "--dispatch-command", leave)
        running.wait_for(lambda l: l == f"[dispatch:{name}] left 3", "three passes", count=3)
        first_pass = pids_in(record / "pids")[:3]
        assert len(first_pass) == 3
        wait_until_all_gone(first_pass)  # killed after their own pass, not at the stop
        running.process.send_signal(signal.SIGTERM)
        assert running.exit_status() == 0
        all_left = pids_in(record / "pids")
        assert [p for p in all_left if not gone(p)] == []  # none outlives the program
        failures = [l for l in running.lines if "error" in l]
        assert bool(failures) == (end != "exit 0\n"), failures


HANGS_WITH_CHILDREN = """#!/bin/sh
setsid sleep 1000 </dev/null >/dev/null 2>&1 &
echo $! >> {dir}/pids
sleep 1000 </dev/null >/dev/null 2>&1 &
echo $! >> {dir}/pids
echo $$ >> {dir}/pids
echo started >&2
exec sleep 1000
"""


def test_a_second_signal_exits_at_once_and_leaves_no_process(launch, tmp_path, inputs):
    hang = script(tmp_path, "hang", HANGS_WITH_CHILDREN.format(dir=tmp_path))
    running = launch("run", *inputs, "--dispatch-command", hang, "--stop-timeout", "60")
    running.wait_for(lambda l: l == "[dispatch:hang] started", "the command's start")
    running.process.send_signal(signal.SIGTERM)
    running.wait_for(lambda l: "SIGTERM received, stopping" in l, "the stop")
    second = time.monotonic()
    running.process.send_signal(signal.SIGTERM)
    assert running.exit_status() == 128 + signal.SIGTERM, running.lines
    print(f"exit {time.monotonic() - second:.3f} s after the second SIGTERM")
    pids = pids_in(tmp_path / "pids")
    assert len(pids) == 3
    # Killed and reaped before the exit: nothing to wait for.
    assert [p for p in pids if not gone(p)] == []
    assert "tarnwick-control-plane: SIGTERM received again, exiting at once" in running.lines


def test_what_a_command_writes_that_a_terminal_would_obey_is_escaped(launch, tmp_path, inputs):
    # Bytes as a command may write them: C0 and C1 controls, bytes that are not UTF-8 (a stray
    # continuation, an overlong form, a surrogate, a cut sequence), bidirectional overrides and
    # isolates; valid text around them stays as it is.
    write = script(tmp_path, "write", r"""#!/usr/bin/python3
import sys
sys.stdin.buffer.read()
sys.stderr.buffer.write(
    b"a\x1b[31mb\r\x07|\xc2\x85\xc2\x9b|\x80\xff\xc0\xaf\xed\xa0\x80|"
    b"\xe2\x80\xaeevil\xe2\x81\xa6x\xe2\x81\xa9|caf\xc3\xa9 \xf0\x9f\x9a\x80 \xe2\x80\x8f|\xe2\x82\n")
""")
    running = launch("run", *inputs, "--dispatch-command", write)
    (line,) = running.wait_for(lambda l: l.startswith("[dispatch:write] "), "the command's line")
    assert line == ("[dispatch:write] a\\x1b[31mb\\x0d\\x07|\\u0085\\u009b|\\x80\\xff\\xc0\\xaf"
                    "\\xed\\xa0\\x80|\\u202eevil\\u2066x\\u2069|café 🚀 \u200f|\\xe2\\x82")


def test_the_command_gets_no_secret_and_nothing_meant_for_the_program(launch, tmp_path, inputs):
    show = script(tmp_path, "show-env", """#!/usr/bin/python3
import os, sys
sys.stdin.read()
print("env", " ".join(sorted(k for k in os.environ if k in (
    "KEPT", "PGPASSWORD", "PGPASSFILE", "NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID",
    "LISTEN_FDS", "LISTEN_PID", "LISTEN_FDNAMES", "TARNWICK_CREDENTIALS_P"))), file=sys.stderr)
""")
    # systemd's variables name another process (pid 1), so the program itself leaves them alone.
    env = environment(KEPT="1", PGPASSWORD="pg-secret", PGPASSFILE=str(tmp_path / "pgpass"),
                      NOTIFY_SOCKET=str(tmp_path / "no-notify-socket"), WATCHDOG_USEC="60000000",
                      WATCHDOG_PID="1", LISTEN_FDS="1", LISTEN_PID="1", LISTEN_FDNAMES="x",
                      TARNWICK_CREDENTIALS_P="provider-secret")
    running = launch("run", *inputs, "--dispatch-command", show, env=env)
    (line,) = running.wait_for(lambda l: l.startswith("[dispatch:show-env] env"), "the names")
    assert line == "[dispatch:show-env] env KEPT"


class RawReceiver:
    """A loopback HTTP peer written on bare sockets, to answer as no well-behaved server would:
    the first `hostile` requests get `answer(connection)`, later ones a plain 200 at once. Records
    each request's head, and for each hostile answer whether the client hung up before it ended."""

    def __init__(self, answer, hostile=1):
        self.answer = answer
        self.hostile = hostile
        self.heads = []
        self.hung_up = []  # one per hostile answer: True when the client closed before its end
        self.changed = threading.Condition()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.gate = threading.Event()  # hostile answers wait for it
        self.gate.set()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(connection,), daemon=True).start()

    def _serve(self, connection):
        with connection:
            connection.settimeout(GUARD_SECONDS)
            data = b""
            try:
                while b"\r\n\r\n" not in data:
                    chunk = connection.recv(65536)
                    if not chunk:
                        return
                    data += chunk
                head, body = data.split(b"\r\n\r\n", 1)
                length = int(re.search(rb"(?im)^content-length:\s*(\d+)", head).group(1))
                while len(body) < length:
                    body += connection.recv(65536)
            except (OSError, AttributeError):
                return
            with self.changed:
                self.heads.append(head.decode(errors="replace"))
                self.changed.notify_all()
                hostile = len(self.heads) <= self.hostile
            if not hostile:
                connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
                return
            try:
                self.gate.wait(timeout=GUARD_SECONDS)
                self.answer(connection)
                hung_up = False
            except OSError:
                hung_up = True
            with self.changed:
                self.hung_up.append(hung_up)
                self.changed.notify_all()

    def wait_for_requests(self, count):
        with self.changed:
            assert self.changed.wait_for(lambda: len(self.heads) >= count, timeout=GUARD_SECONDS), \
                self.heads

    def wait_for_answers(self, count):
        with self.changed:
            assert self.changed.wait_for(lambda: len(self.hung_up) >= count,
                                         timeout=GUARD_SECONDS), self.hung_up

    def close(self):
        self.listener.close()


# A byte every half second: far below any limit per read, yet never finished within the limit.
TRICKLE_BYTES = 200


def trickle_status_line(connection):
    for byte in (b"HTTP/1.1 200 OK\r\nX-Pad: " + b"." * TRICKLE_BYTES)[:TRICKLE_BYTES]:
        connection.sendall(bytes([byte]))
        time.sleep(0.5)  # the receiver's behaviour under test, not a wait of the test
    connection.sendall(b"\r\nContent-Length: 0\r\n\r\n")


def trickle_body(connection):
    connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % TRICKLE_BYTES)
    for _ in range(TRICKLE_BYTES):
        connection.sendall(b".")
        time.sleep(0.5)


@pytest.mark.parametrize("answer", [trickle_status_line, trickle_body], ids=["headers", "body"])
def test_a_post_fails_at_the_limit_however_slowly_the_receiver_answers(launch, inputs, answer):
    receiver = RawReceiver(answer)
    try:
        running = launch("run", *inputs, "--dispatch-url",
                         f"http://127.0.0.1:{receiver.port}/hook", "--dispatch-timeout", "2")
        running.wait_for(scheduler_error(f"POST to http://127.0.0.1:{receiver.port}/hook failed: "
                                         "not finished within the time limit of 2 s"),
                         "timeout report")
        receiver.wait_for_answers(1)
        assert receiver.hung_up == [True]  # the program gave up while the answer still came
        running.process.send_signal(signal.SIGTERM)
        assert running.exit_status() == 0
    finally:
        receiver.close()


ANSWER_BYTES = 256 << 20


def large_answer(connection):
    connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % ANSWER_BYTES)
    chunk = b"x" * (1 << 20)
    for _ in range(ANSWER_BYTES // len(chunk)):
        connection.sendall(chunk)


def gzip_bomb():
    """About 250 KB of gzip that inflates to ANSWER_BYTES of zeros."""
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)
    zeros = bytes(1 << 20)
    return b"".join([packer.compress(zeros) for _ in range(ANSWER_BYTES // len(zeros))] +
                    [packer.flush()])


def gzip_bomb_answer(bomb):
    def answer(connection):
        connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n"
                           b"Content-Length: %d\r\n\r\n" % len(bomb) + bomb)
    return answer


def resident_kib(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} for {pid}")


@pytest.mark.parametrize("kind", ["large", "gzip bomb"])
def test_an_answer_body_is_read_only_to_a_small_limit_and_never_inflated(launch, inputs, kind):
    answer = large_answer if kind == "large" else gzip_bomb_answer(gzip_bomb())
    receiver = RawReceiver(answer, hostile=2)
    receiver.gate.clear()
    try:
        running = launch("run", *inputs, "--dispatch-url",
                         f"http://127.0.0.1:{receiver.port}/hook")
        receiver.wait_for_requests(1)  # the program waits for its first answer
        before = resident_kib(running.process.pid, "VmHWM")
        receiver.gate.set()
        receiver.wait_for_requests(3)  # two hostile answers taken, and the pass after them began
        peak = resident_kib(running.process.pid, "VmHWM")
        print(f"{kind}: resident {resident_kib(running.process.pid, 'VmRSS')} KiB, peak {peak} "
              f"KiB ({before} KiB before), after two answers of {ANSWER_BYTES >> 20} MiB")
        assert peak - before < (ANSWER_BYTES >> 10) // 4, (before, peak)  # far from one answer
        assert all("accept-encoding" not in head.lower() for head in receiver.heads)
        running.process.send_signal(signal.SIGTERM)
        assert running.exit_status() == 0
        # A 2xx status is a dispatch delivered, whatever the body that came with it.
        assert [l for l in running.lines if "error" in l] == []
    finally:
        receiver.close()

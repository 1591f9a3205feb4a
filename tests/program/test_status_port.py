"""The status port against clients that misbehave: slow, idle, many, pipelined, oversized. Whatever
they do, /healthz answers, the program's other work keeps its descriptors, and SIGTERM stops the
program without waiting for any of them. Real sockets on loopback; every client sends a bounded
number of bytes and every wait has a generous bound (the figures are in BENCHMARKS.md)."""

import contextlib
import os
import resource
import select
import signal
import socket
import subprocess
import threading
import time

import pytest

from program_harness import (GUARD_SECONDS, assert_refused_on_one_line, environment, fleet_of,
                             script, write_json)

# Only guards: each answer comes in milliseconds; these bound a client that would be stuck.
ANSWER_BOUND = 5
STOP_BOUND = 20  # with --stop-timeout 2 and nothing else to wait for
CLOSE_BOUND = 40  # the server's own deadlines for an idle or slow client are a few seconds
QUIET = {"sync_interval_seconds": 3600, "test_interval_seconds": 3600,
         "heartbeat_stale_after_seconds": "inf"}
BUSY = {**QUIET, "test_interval_seconds": 0.05}
HEALTHZ = b"GET /healthz HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"


def read_answer(reader, head=False):
    """(status, headers with lower-case names, body) of the next answer on `reader` (to a HEAD
    request: no body follows the headers)."""
    status_line = reader.readline()
    assert status_line.startswith(b"HTTP/1.1 "), status_line
    headers = {}
    while (line := reader.readline()) not in (b"\r\n", b""):
        name, _, value = line.decode("latin-1").partition(":")
        headers[name.strip().lower()] = value.strip()
    body = b"" if head else reader.read(int(headers.get("content-length", 0)))
    return int(status_line.split()[1]), headers, body


def exchange(address, request):
    """Sends `request` on a new connection; returns the first answer."""
    with socket.create_connection(address, timeout=ANSWER_BOUND) as client:
        client.sendall(request)
        with client.makefile("rb") as reader:
            return read_answer(reader)


def assert_healthy(address):
    status, _, body = exchange(address, HEALTHZ)
    assert (status, body) == (200, b"ok\n")


def closed_by_server(client, within):
    """Whether the server closes `client` within `within` seconds (whatever it sends first)."""
    client.settimeout(within)
    try:
        while client.recv(65536):
            pass
        return True
    except ConnectionResetError:
        return True
    except TimeoutError:
        return False


class PacedClients:
    """Clients on threads of their own, each sending a bounded number of small writes at a
    steady pace (a byte of a header every half second, or a scrape a second), until the server
    closes it or the test ends."""

    def __init__(self):
        self.stop = threading.Event()
        self.threads = []
        self.closed = []  # one Event per client: set when the server closed it
        self.started = []  # set once the client has sent its first write

    def add(self, address, writes, pace, reads_answers=False):
        client = socket.create_connection(address, timeout=ANSWER_BOUND)
        closed, started = threading.Event(), threading.Event()
        self.closed.append(closed)
        self.started.append(started)

        def run():
            with client, client.makefile("rb") as reader:
                for write in writes:
                    try:
                        client.sendall(write)
                        started.set()
                        if reads_answers:
                            read_answer(reader)
                        elif select.select([client], [], [], 0)[0] and not client.recv(1):
                            closed.set()
                    except (OSError, AssertionError):
                        closed.set()
                    if closed.is_set() or self.stop.wait(pace):
                        return

        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        self.threads.append(thread)

    def trickle(self, address, count=2):
        header = b"GET / HTTP/1.1\r\nHost: t\r\nX-Slow: " + b"s" * 200
        for _ in range(count):
            self.add(address, [header[i:i + 1] for i in range(120)], pace=0.5)

    def scrape(self, address, count=2):
        request = b"GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n"
        for _ in range(count):
            self.add(address, [request] * 30, pace=1.0, reads_answers=True)

    def wait_started(self):
        for started in self.started:
            assert started.wait(ANSWER_BOUND), "a client could not send"

    def end(self):
        self.stop.set()
        for thread in self.threads:
            thread.join(GUARD_SECONDS)


@contextlib.contextmanager
def idle_connections(address, count):
    clients = [socket.create_connection(address, timeout=ANSWER_BOUND) for _ in range(count)]
    try:
        yield clients
    finally:
        for client in clients:
            client.close()


@contextlib.contextmanager
def descriptor_limit(soft):
    """The soft RLIMIT_NOFILE of this process (and of what it starts) set to `soft` meanwhile."""
    old_soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(soft, hard), hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (old_soft, hard))


def serve(start, tmp_path, config=QUIET, *more):
    """The program serving on a free port; returns (running, (host, port))."""
    running = start("run", "--fleet", write_json(tmp_path, "fleet.json", fleet_of("n1")),
                    "--config", write_json(tmp_path, "config.json", config),
                    "--listen", "127.0.0.1:0", "--stop-timeout", "2", *more, env=environment())
    line = running.wait_for_line(lambda l: "serving the status page" in l, "stderr", "serving")
    host_port = line.rsplit(" ", 1)[1].removeprefix("http://").rstrip("/")
    host, port = host_port.rsplit(":", 1)
    return running, (host, int(port))


def stop(running):
    running.send(signal.SIGTERM)
    try:
        running.process.wait(timeout=STOP_BOUND)
    except subprocess.TimeoutExpired:
        pytest.fail(f"still running {STOP_BOUND} s after SIGTERM")
    assert running.wait_for_exit() == 0


@pytest.mark.parametrize("clients", ["two trickling a header", "ten idle", "two scraping /metrics"])
def test_healthz_answers_whatever_the_other_clients_do(start, tmp_path, clients):
    running, address = serve(start, tmp_path)
    paced = PacedClients()
    try:
        with idle_connections(address, 10 if clients == "ten idle" else 0):
            if clients == "two trickling a header":
                paced.trickle(address)
            elif clients == "two scraping /metrics":
                paced.scrape(address)
            paced.wait_started()
            for _ in range(3):
                assert_healthy(address)
    finally:
        paced.end()
    stop(running)


def test_slow_and_idle_clients_are_closed_at_the_servers_deadlines(start, tmp_path):
    running, address = serve(start, tmp_path)
    paced = PacedClients()
    try:
        paced.trickle(address, count=1)
        with idle_connections(address, 1) as [idle]:
            paced.wait_started()
            assert closed_by_server(idle, CLOSE_BOUND), "an idle connection was kept"
            assert paced.closed[0].wait(CLOSE_BOUND), "a header sent a byte at a time was waited for"
    finally:
        paced.end()
    stop(running)


def test_sigterm_stops_the_program_while_slow_and_idle_clients_are_attached(start, tmp_path):
    running, address = serve(start, tmp_path)
    paced = PacedClients()
    try:
        paced.trickle(address)  # first, so that they are the ones being read when the stop comes
        paced.scrape(address, count=1)
        paced.wait_started()
        with idle_connections(address, 10) as idle:
            stop(running)
            assert any(l == "tarnwick-control-plane: stopped" for l in running.lines["stderr"])
            assert all(closed_by_server(client, ANSWER_BOUND) for client in idle)
    finally:
        paced.end()


def test_pipelined_requests_are_answered_in_order(start, tmp_path):
    running, address = serve(start, tmp_path)
    with socket.create_connection(address, timeout=ANSWER_BOUND) as client:
        client.sendall(b"GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n"
                       b"GET /readyz HTTP/1.1\r\nHost: t\r\n\r\n"
                       b"HEAD /metrics HTTP/1.1\r\nHost: t\r\n\r\n"
                       b"GET /nothing-here HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
        with client.makefile("rb") as reader:
            answers = [read_answer(reader, head=i == 2) for i in range(4)]
            assert reader.read() == b""  # then closed, as asked
    assert [(status, body) for status, _, body in answers] == [
        (200, b"ok\n"), (200, b"ready\n"), (200, b""), (404, b"not found\n")]
    assert int(answers[2][1]["content-length"]) > 0  # HEAD: GET's length, and no body
    assert answers[3][1]["connection"] == "close"
    stop(running)


def test_keep_alive_requests_are_answered_without_waiting_for_acknowledgements(start, tmp_path):
    # With Nagle on and the header and the body in two writes, each answer after the first on a
    # connection waits for the client's delayed acknowledgement (about 40 ms): these 297 requests
    # would take 12 s. They take milliseconds; the bound is only generous.
    running, address = serve(start, tmp_path)
    began = time.monotonic()
    for _ in range(3):
        with socket.create_connection(address, timeout=ANSWER_BOUND) as client:
            with client.makefile("rb") as reader:
                for _ in range(99):
                    client.sendall(b"GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n")
                    assert read_answer(reader)[::2] == (200, b"ok\n")
    took = time.monotonic() - began
    assert took < 6, f"297 keep-alive requests took {took:.1f} s"
    stop(running)


def test_a_range_header_gets_the_whole_page_once(start, tmp_path):
    running, address = serve(start, tmp_path)
    ranges = ",".join(["0-"] * 2500)
    status, headers, body = exchange(
        address, f"GET / HTTP/1.1\r\nHost: t\r\nRange: bytes={ranges}\r\n\r\n".encode())
    assert status == 200 and headers["content-type"].startswith("text/html")
    assert len(body) == int(headers["content-length"]) < 1_000_000
    assert body.count(b"<html") == 1
    stop(running)


def header_flood(fields):
    return b"GET /healthz HTTP/1.1\r\nHost: t\r\n" + b"X-Flood: v\r\n" * fields + b"\r\n"


@pytest.mark.parametrize("request_bytes, status", [
    (header_flood(1_000_000), 431),  # 12 MB of header
    (header_flood(101), 431),  # 1.3 KB, but more fields than allowed
    (b"GET /healthz HTTP/1.1\r\nHost: t\r\nX-Long: " + b"v" * 9000 + b"\r\n\r\n", 431),
    (b"POST /healthz HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\n\r\n" + b"b" * 5000, 413),
    (b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 not HTTP\r\n\r\n", 400),
], ids=["a million header fields", "101 header fields", "a 9000-byte field", "a 5000-byte body",
        "a TLS hello"])
def test_an_oversized_or_unreadable_request_is_refused_early(start, tmp_path, request_bytes,
                                                             status):
    running, address = serve(start, tmp_path)
    with socket.create_connection(address, timeout=ANSWER_BOUND) as client:
        def send_all():  # the refusal may come (and the connection close) before the end
            with contextlib.suppress(OSError):
                client.sendall(request_bytes)

        sender = threading.Thread(target=send_all, daemon=True)
        sender.start()
        with client.makefile("rb") as reader:
            answer = read_answer(reader)
        assert answer[0] == status, answer
        assert answer[1]["connection"] == "close"
        with contextlib.suppress(OSError):
            client.shutdown(socket.SHUT_RDWR)
        sender.join(GUARD_SECONDS)
    assert_healthy(address)
    stop(running)


def test_a_busy_port_is_refused_at_start(start, program, tmp_path):
    running, (host, port) = serve(start, tmp_path)
    second = subprocess.Popen(
        [program, "run", "--fleet", str(tmp_path / "fleet.json"), "--listen", f"{host}:{port}"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env=environment())
    try:
        stdout, stderr = second.communicate(timeout=STOP_BOUND)
    except subprocess.TimeoutExpired:
        second.kill()
        second.communicate()
        pytest.fail(f"a second program started on port {port}, which the first one serves")
    line = assert_refused_on_one_line(
        subprocess.CompletedProcess(second.args, second.returncode, stdout, stderr),
        [f"--listen {host}:{port}", f"port {port} is already in use"])
    assert "cannot listen" in line
    assert_healthy((host, port))
    stop(running)


def test_clients_cannot_take_the_descriptors_the_loops_need(start, tmp_path):
    # The program runs with a soft limit of 1024 descriptors; 1,100 clients connect and stay.
    # The dispatch command still gets its pipes on every pass, and /healthz still answers.
    if resource.getrlimit(resource.RLIMIT_NOFILE)[1] < 1200:
        pytest.skip("the test's own 1,100 clients need a hard descriptor limit of 1,200 or more")
    dispatch = script(tmp_path, "dispatch", "#!/bin/sh\ncat > /dev/null\necho dispatched >&2\n")
    with descriptor_limit(1024):
        running, address = serve(start, tmp_path, BUSY, "--dispatch-command", dispatch)
    pid = running.process.pid
    with descriptor_limit(4096):
        with idle_connections(address, 1100):
            running.skip_to_now("stderr")
            # every connection has reached the program (held or, past the cap, evicted)
            assert_healthy(address)
            open_now = len(os.listdir(f"/proc/{pid}/fd"))
            assert open_now < 1024 - 128, f"{open_now} descriptors open"
            for _ in range(3):
                line = running.wait_for_line(
                    lambda l: l == "[dispatch:dispatch] dispatched" or "error" in l, "stderr",
                    "dispatch or error line")
                assert line == "[dispatch:dispatch] dispatched", line
            assert_healthy(address)
    stop(running)


def test_the_dispatch_command_inherits_no_socket_of_the_status_port(start, tmp_path):
    dispatch = script(tmp_path, "dispatch", "#!/bin/sh\ncat > /dev/null\n"
                      'for f in /proc/$$/fd/*; do echo "fd $(readlink "$f")" >&2; done\n'
                      "echo listed >&2\n")
    running, address = serve(start, tmp_path, BUSY, "--dispatch-command", dispatch)
    with idle_connections(address, 1):
        assert_healthy(address)
        running.skip_to_now("stderr")
        for _ in range(2):  # the second pass began with the client connected
            running.wait_for_line(lambda l: l == "[dispatch:dispatch] listed", "stderr", "list")
    fds = [l for l in running.lines["stderr"] if l.startswith("[dispatch:dispatch] fd ")]
    assert fds and not [l for l in fds if "socket:" in l], fds
    stop(running)

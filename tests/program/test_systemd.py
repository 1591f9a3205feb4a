"""`run` under systemd: the Type=notify messages read from a NOTIFY_SOCKET the test binds, and the
unit file under packaging/systemd checked by systemd's own verifier."""

import os
import pathlib
import shutil
import signal
import socket
import subprocess
import tempfile

import pytest

from program_harness import GUARD_SECONDS, environment, write_json

UNIT = pathlib.Path(__file__).resolve().parents[2] / "packaging/systemd/tarnwick-control-plane.service"
FLEET = {"nodes": [{"node_id": "n1"}], "agents": []}


@pytest.fixture
def notify_socket():
    # A short path of its own: a socket address holds at most 107 bytes.
    directory = tempfile.mkdtemp(prefix="notify-", dir="/tmp")
    path = os.path.join(directory, "socket")
    receiver = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    receiver.bind(path)
    receiver.settimeout(GUARD_SECONDS)
    yield receiver, path
    receiver.close()
    shutil.rmtree(directory, ignore_errors=True)


def messages_until(receiver, predicate):
    """The datagrams received up to and including the first for which predicate holds."""
    seen = []
    while True:
        message = receiver.recv(4096).decode()
        seen.append(message)
        if predicate(message):
            return seen


def test_ready_then_watchdog_pings_then_stopping(start, tmp_path, notify_socket):
    receiver, path = notify_socket
    fleet = write_json(tmp_path, "fleet.json", FLEET)
    running = start("run", "--fleet", fleet,
                    env=environment(NOTIFY_SOCKET=path, WATCHDOG_USEC="50000"))
    [ready] = messages_until(receiver, lambda m: True)
    assert ready.splitlines() == ["READY=1", f"STATUS=running on fleet file {fleet}, 1 node"]
    pings = [receiver.recv(4096).decode() for _ in range(3)]
    assert pings == ["WATCHDOG=1"] * 3  # repeated while the loops live

    running.send(signal.SIGTERM)
    rest = messages_until(receiver, lambda m: m.startswith("STOPPING=1"))
    assert set(rest[:-1]) <= {"WATCHDOG=1"}  # pings already on their way, none after
    assert rest[-1].splitlines() == ["STOPPING=1", "STATUS=stopping on SIGTERM"]
    assert running.wait_for_exit() == 0
    receiver.setblocking(False)
    with pytest.raises(BlockingIOError):
        receiver.recv(4096)


def test_without_a_watchdog_only_ready_and_stopping(start, tmp_path, notify_socket):
    receiver, path = notify_socket
    running = start("run", "--fleet", write_json(tmp_path, "fleet.json", FLEET),
                    env=environment(NOTIFY_SOCKET=path))
    assert messages_until(receiver, lambda m: True)[0].startswith("READY=1\n")
    running.wait_for_line(lambda l: "press Ctrl-C" in l, "stderr", "start line")
    running.send(signal.SIGINT)
    assert running.wait_for_exit() == 0
    assert messages_until(receiver, lambda m: True)[0].startswith("STOPPING=1\n")


@pytest.mark.skipif(shutil.which("systemd-analyze") is None,
                    reason="systemd-analyze is missing (scripts/setup.sh installs systemd)")
def test_the_unit_file_passes_systemd_analyze_verify(program, tmp_path):
    unit = tmp_path / UNIT.name
    unit.write_text(UNIT.read_text().replace("/usr/local/bin/tarnwick-control-plane", program))
    result = subprocess.run(["systemd-analyze", "verify", str(unit)], capture_output=True,
                            text=True, timeout=GUARD_SECONDS)
    assert result.returncode == 0, result.stderr
    assert result.stderr == "", result.stderr

"""Helpers for the tests of the host program: they run the built program as a user would.

The program's path comes from TARNWICK_PROGRAM (CTest sets it). A running program is watched
through its pipes: a test waits until an expected line appears, with a generous overall limit
that only guards against a hang, and never sleeps to wait.
"""

import contextlib
import json
import os
import re
import selectors
import signal
import subprocess
import time

import pytest

# Only a guard against a hang: every wait ends as soon as its line appears.
GUARD_SECONDS = 120

# The time `run` writes before each of its lines on standard error (outside journald).
LOG_TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z ")


def without_log_time(line):
    """The line without the time in front of it, for a test about what the line says."""
    return LOG_TIME.sub("", line, count=1)


def write_json(directory, name, value):
    path = directory / name
    path.write_text(json.dumps(value, indent=2))
    return path


def fleet_of(*node_ids):
    """A fleet of these nodes, each with an agent whose heartbeat is 2026-12-31T12:00:00Z."""
    return {"nodes": [{"node_id": n} for n in node_ids],
            "agents": [{"node_id": n, "last_heartbeat": "2026-12-31T12:00:00Z"} for n in node_ids]}


def script(directory, name, text):
    """An executable file `name` in `directory` holding `text`; returns its path."""
    path = directory / name
    path.write_text(text)
    path.chmod(0o755)
    return path


def run_once(program, *args, env=None):
    """Runs a command that ends on its own; returns the CompletedProcess (text mode)."""
    return subprocess.run(
        [program, *map(str, args)],
        capture_output=True,
        text=True,
        env=env,
        timeout=GUARD_SECONDS,
        stdin=subprocess.DEVNULL,
    )


class RunningProgram:
    """A started program whose output lines are read as they come.

    With merged=True standard error goes into the same pipe as standard output, so the lines keep
    the order in which the program wrote them. The time in front of each line of standard error
    (LOG_TIME) is taken off, and kept in `times` (stream, line index) for the tests about it.
    """

    def __init__(self, program, *args, env=None, merged=False):
        self.process = subprocess.Popen(
            [program, *map(str, args)],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT if merged else subprocess.PIPE,
            env=env,
        )
        self.lines = {"stdout": [], "stderr": []}
        self.times = {}
        self._partial = {"stdout": b"", "stderr": b""}
        self._selector = selectors.DefaultSelector()
        self._selector.register(self.process.stdout, selectors.EVENT_READ, "stdout")
        if not merged:
            self._selector.register(self.process.stderr, selectors.EVENT_READ, "stderr")
        self._consumed = {"stdout": 0, "stderr": 0}

    def _open(self):
        return bool(self._selector.get_map())

    def _read_some(self, deadline):
        """Reads what is ready; returns False when nothing more can come before the deadline."""
        remaining = deadline - time.monotonic()
        if remaining <= 0 or not self._open():
            return False
        events = self._selector.select(timeout=remaining)
        for key, _ in events:
            name = key.data
            chunk = os.read(key.fileobj.fileno(), 65536)
            if not chunk:
                self._selector.unregister(key.fileobj)
                if self._partial[name]:
                    self._add_line(name, self._partial[name].decode())
                    self._partial[name] = b""
                continue
            data = self._partial[name] + chunk
            *complete, self._partial[name] = data.split(b"\n")
            for line in complete:
                self._add_line(name, line.decode())
        return True

    def _add_line(self, stream, line):
        found = LOG_TIME.match(line)
        if found:
            self.times[(stream, len(self.lines[stream]))] = found.group(0).strip()
            line = line[found.end():]
        self.lines[stream].append(line)

    def wait_for_line(self, predicate, stream="stdout", what="the expected line"):
        """Returns the first line not returned before on `stream` for which predicate holds."""
        deadline = time.monotonic() + GUARD_SECONDS
        while True:
            lines = self.lines[stream]
            while self._consumed[stream] < len(lines):
                line = lines[self._consumed[stream]]
                self._consumed[stream] += 1
                if predicate(line):
                    return line
            if not self._read_some(deadline) and self._consumed[stream] == len(lines):
                self.kill()
                pytest.fail(f"no {what} on {stream}; output so far: {self.lines}")

    def skip_to_now(self, stream="stdout"):
        """Reads what the program has written so far and marks it returned: the next wait looks
        only at lines written from now on."""
        read_available(self)
        self._consumed[stream] = len(self.lines[stream])

    def send(self, signum):
        self.process.send_signal(signum)

    def wait_for_exit(self):
        """Reads the rest of the output and returns the exit status."""
        deadline = time.monotonic() + GUARD_SECONDS
        while self._open() and self._read_some(deadline):
            pass
        try:
            return self.process.wait(timeout=max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            self.kill()
            pytest.fail(f"the program did not exit; output so far: {self.lines}")

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def close(self):
        self.kill()
        self.process.stdout.close()
        if self.process.stderr:
            self.process.stderr.close()
        self._selector.close()


def expanded_arguments(directory, files, args):
    """Writes `files` ({name: text or bytes}) into `directory` and returns `args` with every
    "{name}" replaced by that file's path and "{dir}" by the directory's."""
    paths = {"dir": str(directory)}
    for name, content in files.items():
        path = directory / name
        if isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(content)
        paths[name] = str(path)

    def expand(arg):
        for name, path in paths.items():
            arg = arg.replace("{" + name + "}", path)
        return arg

    return [expand(arg) for arg in args]


def assert_refused_on_one_line(result, fragments):
    """The program refused its input: exit status 2, nothing on standard output, and one line on
    standard error with the program's name and every fragment. Returns that line."""
    assert result.returncode == 2, result
    assert result.stdout == ""
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    assert lines[0].startswith("tarnwick-control-plane: ")
    for fragment in fragments:
        assert fragment in lines[0], lines[0]
    return lines[0]


@contextlib.contextmanager
def popen(args, **popen_args):
    """A started process (text mode, no standard input) for a test that handles its pipes itself;
    killed at the end when it is still running, and its pipes closed."""
    process = subprocess.Popen([str(arg) for arg in args], stdin=subprocess.DEVNULL, text=True,
                               **popen_args)
    try:
        yield process
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        for pipe in (process.stdout, process.stderr):
            if pipe:
                pipe.close()


def stop_with_sigterm(process):
    """Sends SIGTERM and checks that the process stops cleanly (status 0) within the guard."""
    process.send_signal(signal.SIGTERM)
    assert process.wait(timeout=GUARD_SECONDS) == 0


def environment(**extra):
    """The test's environment without any TARNWICK_CREDENTIALS_* variable or systemd credentials
    directory, plus `extra`."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("TARNWICK_CREDENTIALS_") and k != "CREDENTIALS_DIRECTORY"}
    env.update(extra)
    return env


def gone(pid):
    """True once the process has ended (missing, or a zombie nobody has reaped yet)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


def is_dispatch(line):
    return line.startswith("{") and "node_ids" in line



def read_available(running):
    """Reads whatever `running` has written so far, without waiting for more."""
    while running._open():
        events = running._selector.select(timeout=0)
        if not events:
            return
        running._read_some(time.monotonic() + GUARD_SECONDS)

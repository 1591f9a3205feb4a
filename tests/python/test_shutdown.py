"""Interpreter exit while loops still run: the process ends at once, cleanly and quietly."""

import os
import subprocess
import sys
import textwrap

import pytest

PRELUDE = """
import threading
from tarnwick_platform import cloud, credentials, control_plane as cp
cloud.register_provider("aws")
credentials.set_credentials("aws", b"secret")
registry = cp.TrustRegistry([{"node_id": "n1"}], [])
"""

# A Holder's finalizer signals `in_del`, then blocks until an exit hook of the host opens the
# gate: the thread that lets go of a Holder wants the GIL back while the interpreter finalizes.
HELD_AT_EXIT = """
        import atexit
        gate, in_del = threading.Lock(), threading.Event()
        gate.acquire()
        class Holder:
            def __del__(self):
                in_del.set()
                gate.acquire()
        atexit.register(gate.release)
"""

# (name, script body): each leaves loops running and lets the interpreter exit.
SCENARIOS = {
    # Both loops wait on their stop event at exit.
    "waiting": """
        synced = threading.Event()
        loops = cp.ControlPlaneLoops(registry, print, cp.ControlPlaneConfig(),
                                     sync_fn=lambda r: synced.set())
        loops.start()
        synced.wait()
    """,
    # Loops turning as fast as they can, reporting an error every turn.
    "busy": """
        turns = threading.Semaphore(0)
        def sync(r):
            turns.release()
            raise ValueError("again")
        loops = cp.ControlPlaneLoops(registry, lambda **kw: None,
                                     cp.ControlPlaneConfig(sync_interval_seconds=0.0,
                                                           test_interval_seconds=0.0),
                                     sync_fn=sync, on_error=lambda loop, exc: None)
        loops.start()
        for _ in range(20):
            turns.acquire()
    """,
    # A callback blocked mid-call, without the GIL.
    "callback blocked": """
        entered, never = threading.Event(), threading.Event()
        def sync(r):
            entered.set()
            never.wait()
        loops = cp.ControlPlaneLoops(registry, print, cp.ControlPlaneConfig(), sync_fn=sync)
        loops.start()
        entered.wait()
    """,
    # A callback running Python code mid-call: it wants the GIL back while the interpreter
    # finalizes.
    "callback running": """
        entered = threading.Event()
        def sync(r):
            entered.set()
            while True:
                sum(range(100))
        loops = cp.ControlPlaneLoops(registry, print, cp.ControlPlaneConfig(), sync_fn=sync)
        loops.start()
        entered.wait()
    """,
    # The object is gone before exit; its threads are not.
    "object dropped": """
        entered = threading.Event()
        loops = cp.ControlPlaneLoops(registry, print, cp.ControlPlaneConfig(sync_interval_seconds=0.0),
                                     sync_fn=lambda r: entered.set())
        loops.start()
        entered.wait()
        del loops
        import gc; gc.collect()
    """,
    # A callback waiting on the loops' own stop event, which nothing sets at exit.
    "callback waits on the stop event": """
        entered = threading.Event()
        def sync(r):
            entered.set()
            loops._stop.wait(60)
        loops = cp.ControlPlaneLoops(registry, print, cp.ControlPlaneConfig(), sync_fn=sync)
        loops.start()
        entered.wait()
    """,
    # A dispatch in flight at exit: the callback blocked without the GIL, or running Python code
    # that wants the GIL back while the interpreter finalizes.
    **{
        f"a dispatch {what}": f"""
        from datetime import datetime, timezone
        fresh = cp.TrustRegistry([{{"node_id": "n1"}}],
                                 [{{"node_id": "n1", "last_heartbeat": datetime.now(timezone.utc)}}])
        entered, never = threading.Event(), threading.Event()
        def dispatch(node_ids, mode, parallel):
            entered.set()
            {work}
        loops = cp.ControlPlaneLoops(fresh, dispatch, cp.ControlPlaneConfig(test_interval_seconds=0.0),
                                     sync_fn=lambda r: None)
        loops.start()
        entered.wait()
    """
        for what, work in [("blocked", "never.wait()"),
                           ("running", "while True: sum(range(100))")]
    },
    # The host's own daemon thread waits on the stop event, or joins a loop thread, at exit.
    **{
        f"a host thread {what}": f"""
        loops = cp.ControlPlaneLoops(registry, print, cp.ControlPlaneConfig(),
                                     sync_fn=lambda r: None)
        loops.start()
        waiting = threading.Event()
        def watch():
            waiting.set()
            {wait}()
        threading.Thread(target=watch, daemon=True).start()
        waiting.wait()
    """
        for what, wait in [("waits on the stop event", "loops._stop.wait"),
                           ("joins a loop thread", "loops._threads[1].join")]
    },
    # What a callback leaves to the loop thread to let go of runs a finalizer that gives up the
    # GIL (as closing a file does) and wants it back while the interpreter finalizes: the result
    # of sync_fn, or a local of its failing frame, freed with the exception's traceback.
    "a result is let go at exit": HELD_AT_EXIT + """
        loops = cp.ControlPlaneLoops(registry, print, cp.ControlPlaneConfig(),
                                     sync_fn=lambda r: Holder())
        loops.start()
        in_del.wait()
    """,
    "a traceback is let go at exit": HELD_AT_EXIT + """
        def sync(r):
            held = Holder()
            raise ValueError("boom")
        loops = cp.ControlPlaneLoops(registry, print, cp.ControlPlaneConfig(), sync_fn=sync,
                                     on_error=lambda loop, exc: None)
        loops.start()
        in_del.wait()
    """,
    # The default reporter formats an exception whose str() gives up the GIL at exit.
    "the default reporter formats at exit": """
        import atexit
        gate, in_str = threading.Lock(), threading.Event()
        gate.acquire()
        class SlowText(Exception):
            def __str__(self):
                in_str.set()
                gate.acquire()
                return "slow"
        atexit.register(gate.release)
        def sync(r):
            raise SlowText()
        loops = cp.ControlPlaneLoops(registry, print, cp.ControlPlaneConfig(), sync_fn=sync)
        loops.start()
        in_str.wait()
    """,
    # Exit through sys.exit from the main thread.
    "sys.exit": """
        loops = cp.ControlPlaneLoops(registry, print, cp.ControlPlaneConfig(test_interval_seconds=0.001))
        loops.start()
        print('main done', flush=True)
        raise SystemExit(0)
    """,
}


@pytest.mark.parametrize("body", SCENARIOS.values(), ids=SCENARIOS.keys())
def test_exit_with_loops_running_is_clean(body):
    script = PRELUDE + textwrap.dedent(body) + "\nprint('main done', flush=True)\n"
    result = subprocess.run(
        [sys.executable, "-c", script],
        env=dict(os.environ),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.endswith("main done\n")


def test_the_hosts_exit_hooks_see_the_loops_as_they_were():
    # Registered before the import, the host's hook runs after any the module could register.
    script = textwrap.dedent("""
        import atexit
        def look():
            print("at exit:", loops._stop.is_set(), [t.is_alive() for t in loops._threads], flush=True)
        atexit.register(look)
    """) + PRELUDE + textwrap.dedent("""
        synced = threading.Event()
        loops = cp.ControlPlaneLoops(registry, print, cp.ControlPlaneConfig(),
                                     sync_fn=lambda r: synced.set())
        loops.start()
        synced.wait()
    """)
    result = subprocess.run([sys.executable, "-c", script], env=dict(os.environ),
                            capture_output=True, text=True, timeout=120)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == "at exit: False [True, True]\n"


# Many interpreter exits, each with the scheduler turning back to back mid-pass: a pass's Python
# code (the dataclass __init__ of its decision, the dispatch) hands the GIL over as often as the
# switch interval allows, so some exits begin while a pass is inside it. Each exit is a child
# forked from one driver that imported the module once, several at a time so that they compete
# for the cores as a loaded host does. -X dev makes CPython check that memory is freed with the
# GIL held.
MANY_EXITS = """
import os, sys, threading
from datetime import datetime, timezone
from tarnwick_platform import control_plane as cp

def exit_mid_pass():
    sys.setswitchinterval(1e-6)
    now = datetime.now(timezone.utc)
    registry = cp.TrustRegistry([{"node_id": f"n{i}"} for i in range(3)],
                                [{"node_id": f"n{i}", "last_heartbeat": now} for i in range(3)])
    dispatched = threading.Semaphore(0)
    loops = cp.ControlPlaneLoops(registry, lambda **kw: dispatched.release(),
                                 cp.ControlPlaneConfig(sync_interval_seconds=3600,
                                                       test_interval_seconds=0.0),
                                 sync_fn=lambda r: None)
    loops.start()
    for _ in range(5):
        dispatched.acquire()

RUNS, AT_ONCE = 500, 30
statuses, running = [], set()
def reap():
    pid, status = os.wait()
    running.discard(pid)
    statuses.append(os.waitstatus_to_exitcode(status))
for _ in range(RUNS):
    if len(running) == AT_ONCE:
        reap()
    pid = os.fork()
    if pid == 0:
        exit_mid_pass()
        raise SystemExit(0)  # the child's interpreter exits here, its loops still turning
    running.add(pid)
while running:
    reap()
print("exit statuses other than 0:", sorted(s for s in statuses if s != 0), flush=True)
"""


def test_many_exits_with_the_scheduler_mid_pass_are_all_clean():
    result = subprocess.run([sys.executable, "-X", "dev", "-c", MANY_EXITS], env=dict(os.environ),
                            capture_output=True, text=True, timeout=300)
    assert (result.returncode, result.stdout, result.stderr) == (
        0, "exit statuses other than 0: []\n", "")

#!/usr/bin/env python3
"""The status port (`run --listen`) under hostile and heavy clients, on loopback.

    /usr/bin/python3 bench/status_port.py --program PATH [--baseline OTHER_BUILD] [--quick]
                                          [--idle 10000] [--slow 200] [--page-nodes 1000000]
                                          [--out status_port.json]

Each scenario starts the program afresh on a free loopback port and measures:

- held: /healthz latency (p50, p99, max; a new connection per probe, 100 probes a second for
  20 s, past the server's idle timeout and request deadline) while IDLE connections that send
  nothing and SLOW ones that send a header one byte a second are held. A connection the server closes (its idle timeout, its request deadline, eviction at the cap) is
  opened again at once, so the counts stay held. The clients run in a process of their own so
  that the probe's timings are not theirs. This script raises its own soft RLIMIT_NOFILE (and so
  the program's, which inherits it) to the hard limit; the program caps its connections at
  three quarters of the soft limit less what it has open at start.
- page: /healthz latency while two clients fetch the status page back to back, on a fleet of
  PAGE_NODES nodes.
- wrk: requests/s of /healthz with wrk (2 threads, 50 connections, 10 s), with keep-alive and
  with `Connection: close`.
- range: the program's resident memory before and after requests for / carrying 2,500 ranges
  (`Range: bytes=0-,0-,...`), and the size of each answer.
- stop: the time from SIGTERM to the program's exit while two slow clients and an idle one are
  attached (--stop-timeout 2); given up after 60 s.

With --baseline the same scenarios run against a second build in the same turns (before/after).
Nothing here asserts a target; the figures are printed and, with --out, written as JSON.
"""

import argparse
import json
import multiprocessing
import os
import re
import resource
import selectors
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HEALTHZ = b"GET /healthz HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n"
SLOW_HEADER = b"GET / HTTP/1.1\r\nHost: bench\r\nX-Slow: " + b"s" * 4000
PROBE_TIMEOUT = 5.0


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


class Program:
    """The program serving a fleet on a free port, its stderr collected on a thread."""

    def __init__(self, path, scratch, fleet_path, extra=()):
        config = os.path.join(scratch, "config.json")
        with open(config, "w", encoding="utf-8") as f:
            json.dump({"sync_interval_seconds": 3600, "test_interval_seconds": 3600,
                       "heartbeat_stale_after_seconds": "inf"}, f)
        self.process = subprocess.Popen(
            [path, "run", "--fleet", fleet_path, "--config", config, "--listen", "127.0.0.1:0",
             "--max-fleet-bytes", str(1 << 31), "--stop-timeout", "2", *extra],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        for line in self.process.stderr:
            if "serving the status page" in line:
                url = line.split()[-1]
                break
        else:
            raise RuntimeError(f"{path} did not start serving")
        host, port = url.removeprefix("http://").rstrip("/").rsplit(":", 1)
        self.address = (host, int(port))
        self.drain = threading.Thread(target=lambda: self.process.stderr.read(), daemon=True)
        self.drain.start()

    def rss_kib(self):
        with open(f"/proc/{self.process.pid}/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def stop(self, limit=60.0):
        """Seconds from SIGTERM to exit, or None if it was still running after `limit` s."""
        began = time.monotonic()
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=limit)
            return time.monotonic() - began
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return None


def probe(address):
    """Seconds for one /healthz on a new connection, or None when it did not answer in time."""
    began = time.perf_counter()
    try:
        with socket.create_connection(address, timeout=PROBE_TIMEOUT) as client:
            client.sendall(HEALTHZ)
            answer = b""
            while chunk := client.recv(4096):
                answer += chunk
            if not answer.startswith(b"HTTP/1.1 200"):
                return None
    except OSError:
        return None
    return time.perf_counter() - began


def probes(address, seconds, rate=100):
    """Latencies of probes sent at `rate` per second for `seconds` (those left unanswered are
    counted apart)."""
    answered, missed = [], 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        began = time.monotonic()
        took = probe(address)
        if took is None:
            missed += 1
        else:
            answered.append(took)
        time.sleep(max(0.0, 1.0 / rate - (time.monotonic() - began)))
    return summary(answered, missed)


def summary(answered, missed):
    if not answered:
        return {"answered": 0, "missed": missed}
    answered.sort()
    at = lambda q: answered[min(len(answered) - 1, int(q * len(answered)))]  # noqa: E731
    return {"answered": len(answered), "missed": missed, "p50_ms": at(0.5) * 1e3,
            "p99_ms": at(0.99) * 1e3, "max_ms": answered[-1] * 1e3}


def hold(address, idle, slow, ready, stop, counts):
    """In a process of its own: keeps `idle` silent and `slow` trickling connections open,
    opening again each one the server closes."""
    raise_descriptor_limit()
    selector = selectors.EpollSelector()
    sent = {}

    def open_one(kind):
        while not stop.is_set():
            try:
                client = socket.create_connection(address, timeout=PROBE_TIMEOUT)
                break
            except OSError:
                counts["refused"] += 1
                time.sleep(0.01)
        else:
            return
        client.setblocking(False)
        selector.register(client, selectors.EVENT_READ, kind)
        sent[client] = 0

    for _ in range(idle):
        open_one("idle")
    for _ in range(slow):
        open_one("slow")
    ready.set()
    next_trickle = time.monotonic()
    while not stop.is_set():
        for key, _ in selector.select(timeout=0.1):
            client = key.fileobj
            try:
                if client.recv(65536):
                    continue
            except BlockingIOError:
                continue
            except OSError:
                pass
            selector.unregister(client)
            del sent[client]
            client.close()
            counts["reopened_" + key.data] += 1
            open_one(key.data)
        if time.monotonic() >= next_trickle:
            next_trickle += 1.0
            for key in list(selector.get_map().values()):
                if key.data == "slow":
                    client = key.fileobj
                    try:
                        client.send(SLOW_HEADER[sent[client]:sent[client] + 1])
                        sent[client] = (sent[client] + 1) % len(SLOW_HEADER)
                    except OSError:
                        pass
    for key in list(selector.get_map().values()):
        key.fileobj.close()


def scenario_held(path, scratch, fleet, idle, slow, seconds):
    program = Program(path, scratch, fleet)
    manager = multiprocessing.Manager()
    counts = manager.dict(refused=0, reopened_idle=0, reopened_slow=0)
    ready, stop = multiprocessing.Event(), multiprocessing.Event()
    holder = multiprocessing.Process(target=hold,
                                     args=(program.address, idle, slow, ready, stop, counts))
    holder.start()
    ready.wait(120)
    result = probes(program.address, seconds)
    stop.set()
    holder.join(60)
    result.update(dict(counts), rss_kib=program.rss_kib())
    program.stop()
    manager.shutdown()
    return result


def scenario_page(path, scratch, fleet, seconds):
    program = Program(path, scratch, fleet)
    done = threading.Event()
    fetched = []

    def fetch():
        while not done.is_set():
            began = time.perf_counter()
            try:
                with socket.create_connection(program.address, timeout=60) as client:
                    client.sendall(b"GET / HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n")
                    while client.recv(65536):
                        pass
                fetched.append(time.perf_counter() - began)
            except OSError:
                pass

    threads = [threading.Thread(target=fetch, daemon=True) for _ in range(2)]
    for thread in threads:
        thread.start()
    time.sleep(1.0)  # both fetchers under way
    result = probes(program.address, seconds, rate=20)
    done.set()
    for thread in threads:
        thread.join(120)
    result["page_fetches"] = len(fetched)
    result["page_median_ms"] = statistics.median(fetched) * 1e3 if fetched else None
    program.stop()
    return result


def scenario_wrk(path, scratch, fleet, seconds):
    program = Program(path, scratch, fleet)
    url = "http://%s:%d/healthz" % program.address
    result = {}
    for name, extra in (("keep_alive", []), ("close", ["-H", "Connection: close"])):
        done = subprocess.run(["wrk", "-t2", "-c50", f"-d{seconds}s", "--timeout", "5s", *extra,
                               url], capture_output=True, text=True, timeout=seconds + 60)
        found = re.search(r"Requests/sec:\s+([\d.]+)", done.stdout)
        result[name + "_requests_per_second"] = float(found.group(1)) if found else None
        errors = re.search(r"Socket errors: (.*)", done.stdout)
        result[name + "_socket_errors"] = errors.group(1) if errors else "none"
    program.stop()
    return result


def scenario_range(path, scratch, fleet, requests):
    program = Program(path, scratch, fleet)
    ranges = ",".join(["0-"] * 2500)
    request = f"GET / HTTP/1.1\r\nHost: bench\r\nRange: bytes={ranges}\r\n" \
              "Connection: close\r\n\r\n".encode()
    before = program.rss_kib()
    sizes = []
    for _ in range(requests):
        size = 0
        with socket.create_connection(program.address, timeout=60) as client:
            client.sendall(request)
            while chunk := client.recv(1 << 20):
                size += len(chunk)
        sizes.append(size)
    result = {"rss_before_kib": before, "rss_after_kib": program.rss_kib(),
              "answer_bytes": max(sizes), "requests": requests}
    program.stop()
    return result


def scenario_stop(path, scratch, fleet):
    program = Program(path, scratch, fleet)
    clients = [socket.create_connection(program.address) for _ in range(3)]
    stop = threading.Event()

    def trickle(client):
        for i in range(120):
            try:
                client.send(SLOW_HEADER[i:i + 1])
            except OSError:
                return
            if stop.wait(0.5):
                return

    threads = [threading.Thread(target=trickle, args=(c,), daemon=True) for c in clients[:2]]
    for thread in threads:
        thread.start()
    time.sleep(1.0)  # the trickle under way
    took = program.stop()
    stop.set()
    for client in clients:
        client.close()
    return {"sigterm_to_exit_s": took}


def write_fleet(path, nodes):
    with open(path, "w", encoding="ascii") as out:
        out.write('{"nodes": [')
        out.write(",".join(f'{{"node_id": "node-{i:07}"}}' for i in range(nodes)))
        out.write('], "agents": [')
        out.write(",".join(f'{{"node_id": "node-{i:07}", "last_heartbeat": '
                           f'"2026-12-31T12:00:00Z"}}' for i in range(nodes)))
        out.write("]}")


def run_all(path, scratch, args):
    small = os.path.join(scratch, "small.json")
    write_fleet(small, 10)
    big = os.path.join(scratch, "big.json")
    if not os.path.exists(big):
        write_fleet(big, args.page_nodes)
    seconds = 3 if args.quick else 10
    figures = {}
    for name, run in [
            ("held", lambda: scenario_held(path, scratch, small, args.idle, args.slow,
                                           2 * seconds)),
            ("page", lambda: scenario_page(path, scratch, big, seconds)),
            ("wrk", lambda: scenario_wrk(path, scratch, small, seconds)),
            ("range", lambda: scenario_range(path, scratch, small, 2 if args.quick else 5)),
            ("stop", lambda: scenario_stop(path, scratch, small))]:
        print(f"  {name} ...", file=sys.stderr, flush=True)
        figures[name] = run()
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--baseline", help="another build of the program, run in the same turns")
    parser.add_argument("--quick", action="store_true", help="small counts, short runs (CI)")
    parser.add_argument("--idle", type=int)
    parser.add_argument("--slow", type=int)
    parser.add_argument("--page-nodes", type=int)
    parser.add_argument("--out")
    args = parser.parse_args()
    args.idle = args.idle if args.idle is not None else (200 if args.quick else 10_000)
    args.slow = args.slow if args.slow is not None else (20 if args.quick else 200)
    args.page_nodes = args.page_nodes or (10_000 if args.quick else 1_000_000)
    limit = raise_descriptor_limit()
    print(f"soft RLIMIT_NOFILE raised to {limit} for this script and the program", file=sys.stderr)
    results = {}
    with tempfile.TemporaryDirectory() as scratch:
        for label, path in [("program", args.program), ("baseline", args.baseline)]:
            if path:
                print(f"{label}: {path}", file=sys.stderr)
                results[label] = run_all(path, scratch, args)
    for label, figures in results.items():
        print(f"== {label}")
        for name, values in figures.items():
            text = ", ".join(f"{k} {v:.2f}" if isinstance(v, float) else f"{k} {v}"
                             for k, v in values.items())
            print(f"{name:6} {text}")
    if args.out:
        with open(args.out, "w", encoding="utf-8") as out:
            json.dump(results, out, indent=2)


if __name__ == "__main__":
    main()

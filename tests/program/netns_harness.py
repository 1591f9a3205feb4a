"""A PostgreSQL server that two instances reach over the network, in network namespaces of the
test's own, so that one instance can be cut off (nftables) while the other still reaches it.

    with PartitionedServer() as net:        # pytest.skip when the machine allows no namespaces
        url = net.url("a", database)        # as instance "a" reaches the server
        argv = net.inside("a", program, "run", ...)
        net.cut("a"); net.heal("a")

Three namespaces: the server's and one per instance, each instance joined to the server by a veth
pair of its own (10.77.1.0/30 for "a", 10.77.2.0/30 for "b"). The addresses exist only inside
these namespaces. Cutting drops every packet on the instance's side of its pair, in both
directions, as a network partition would; the kernel answers nothing, so both ends wait.
"""

import os
import shutil
import subprocess

import pytest

from database_harness import GUARD_SECONDS, PostgresServer, _as_server_user, _server_binary

INSTANCES = {"a": 1, "b": 2}


def _run(*argv, check=True):
    return subprocess.run([str(a) for a in argv], check=check, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=GUARD_SECONDS)


def namespaces_unavailable():
    """Why this machine cannot run the partition, or None."""
    if os.geteuid() != 0:
        return "network namespaces need root"
    for tool in ("ip", "nft"):
        if not shutil.which(tool):
            return f"{tool} is missing (scripts/setup.sh installs iproute2 and nftables)"
    probe = f"tw-probe-{os.getpid()}"
    made = _run("ip", "netns", "add", probe, check=False)
    if made.returncode != 0:
        return f"cannot make a network namespace: {made.stderr.strip()}"
    try:
        nft = _run("ip", "netns", "exec", probe, "nft", "list", "tables", check=False)
        if nft.returncode != 0:
            return f"nftables does not work in a namespace: {nft.stderr.strip()}"
    finally:
        _run("ip", "netns", "del", probe, check=False)
    return None


class _NamespacedServer(PostgresServer):
    """The harness's server, started inside the namespace `netns` and listening on `addresses`."""

    def __init__(self, netns, addresses):
        self.netns = netns
        self.addresses = addresses
        super().__init__()

    def start(self):
        hba = os.path.join(self.data, "pg_hba.conf")
        with open(hba) as f:
            written = f.read()
        line = "host all all 10.77.0.0/16 scram-sha-256\n"
        if line not in written:
            with open(hba, "a") as f:
                f.write(line)
        argv = _as_server_user([_server_binary("pg_ctl"), "-D", self.data, "-w", "-l",
                                os.path.join(self.folder, "log"), "-o",
                                f"-h {','.join(self.addresses)} -k {self.folder} -c fsync=off",
                                "start"])
        _run("ip", "netns", "exec", self.netns, *argv)


class PartitionedServer:
    def __init__(self):
        reason = namespaces_unavailable()
        if reason:
            pytest.skip(reason)
        tag = str(os.getpid())
        self.netns = {"db": f"tw-db-{tag}", **{n: f"tw-{n}-{tag}" for n in INSTANCES}}
        self.links = {n: f"tw{n}{tag}"[:12] for n in INSTANCES}
        self.server = None

    def __enter__(self):
        try:
            for ns in self.netns.values():
                _run("ip", "netns", "add", ns)
                _run("ip", "-n", ns, "link", "set", "lo", "up")
            for name, subnet in INSTANCES.items():
                ours, theirs = self.links[name] + "s", self.links[name] + "i"
                _run("ip", "link", "add", ours, "netns", self.netns["db"], "type", "veth",
                     "peer", "name", theirs, "netns", self.netns[name])
                _run("ip", "-n", self.netns["db"], "addr", "add", f"10.77.{subnet}.1/30", "dev",
                     ours)
                _run("ip", "-n", self.netns[name], "addr", "add", f"10.77.{subnet}.2/30", "dev",
                     theirs)
                _run("ip", "-n", self.netns["db"], "link", "set", ours, "up")
                _run("ip", "-n", self.netns[name], "link", "set", theirs, "up")
            self.server = _NamespacedServer(self.netns["db"],
                                            [f"10.77.{s}.1" for s in INSTANCES.values()])
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        if self.server:
            self.server.close()
        for ns in self.netns.values():
            _run("ip", "netns", "del", ns, check=False)  # takes its veth ends along

    def url(self, name, database):
        return f"postgresql://tarnwick@10.77.{INSTANCES[name]}.1:5432/{database}"

    def inside(self, name, *argv):
        """`argv` run inside instance `name`'s namespace (the same process: ip execs it)."""
        return ["ip", "netns", "exec", self.netns[name], *map(str, argv)]

    def cut(self, name):
        link = self.links[name] + "i"
        rules = (f"table inet partition {{\n"
                 f"  chain in {{ type filter hook input priority 0; iifname \"{link}\" drop; }}\n"
                 f"  chain out {{ type filter hook output priority 0; oifname \"{link}\" drop; }}\n"
                 f"}}\n")
        subprocess.run(["ip", "netns", "exec", self.netns[name], "nft", "-f", "-"], input=rules,
                       check=True, capture_output=True, text=True, timeout=GUARD_SECONDS)

    def heal(self, name):
        _run("ip", "netns", "exec", self.netns[name], "nft", "delete", "table", "inet",
             "partition")

"""Real databases for the host program's tests: a PostgreSQL server of the test's own and SQLite.

PostgreSQL refuses to run as root, so a root test process starts it as the `postgres` user that
Debian's package creates (runuser), in a temporary folder that user owns. The server listens on a
Unix socket in that folder only (no TCP at all) and asks for a password (scram-sha-256), so the
tests also see that the program takes it from PGPASSWORD and never prints it.
"""

import glob
import os
import shutil
import subprocess
import tempfile
import urllib.parse

GUARD_SECONDS = 120
PASSWORD = "pg-secret-never-printed"
USER = "tarnwick"


def _server_binary(name):
    found = sorted(glob.glob(f"/usr/lib/postgresql/*/bin/{name}"))
    if not found:
        raise RuntimeError(f"PostgreSQL's {name} is missing; scripts/setup.sh installs postgresql")
    return found[-1]


def _as_server_user(argv):
    if os.geteuid() == 0:
        return ["runuser", "-u", "postgres", "--", *argv]
    return argv


class PostgresServer:
    """A throwaway PostgreSQL cluster: start(), url(database), psql(sql), stop(), close()."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="tarnwick-pg-")
        self.data = os.path.join(self.folder, "data")
        if os.geteuid() == 0:
            shutil.chown(self.folder, "postgres", "postgres")
        os.chmod(self.folder, 0o700)
        password_file = os.path.join(self.folder, "password")
        with open(password_file, "w") as f:
            f.write(PASSWORD + "\n")
        if os.geteuid() == 0:
            shutil.chown(password_file, "postgres", "postgres")
        self._run_as_server(_server_binary("initdb"), "-D", self.data, "-U", USER,
                            "--auth=scram-sha-256", f"--pwfile={password_file}", "-E", "UTF8",
                            "--no-sync")
        os.remove(password_file)
        self._databases = 0
        self.start()

    def _run_as_server(self, *argv):
        subprocess.run(_as_server_user(list(argv)), check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=GUARD_SECONDS)

    def start(self):
        # No TCP listener at all (-h ''); the socket lives in the server's own folder.
        self._run_as_server(_server_binary("pg_ctl"), "-D", self.data, "-w", "-l",
                            os.path.join(self.folder, "log"), "-o",
                            f"-h '' -k {self.folder} -c fsync=off", "start")

    def stop(self):
        self._run_as_server(_server_binary("pg_ctl"), "-D", self.data, "-w", "-m", "fast",
                            "stop")

    def close(self):
        try:
            self.stop()
        except subprocess.CalledProcessError:
            pass
        shutil.rmtree(self.folder, ignore_errors=True)

    def url(self, database="postgres", with_password=False):
        secret = ":" + urllib.parse.quote(PASSWORD) if with_password else ""
        return (f"postgresql://{USER}{secret}@/{database}?host="
                + urllib.parse.quote(self.folder, safe=""))

    def env(self):
        env = dict(os.environ)
        env["PGPASSWORD"] = PASSWORD
        return env

    def psql(self, sql, database="postgres", stdin=None):
        """Runs SQL through psql; returns its standard output."""
        done = subprocess.run(["psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1",
                               self.url(database), *(["-c", sql] if sql else [])],
                              input=stdin, capture_output=True, text=True, env=self.env(),
                              timeout=GUARD_SECONDS)
        if done.returncode != 0:
            raise RuntimeError(f"psql failed: {done.stderr}")
        return done.stdout

    def new_database(self):
        """A fresh, empty database; returns its name."""
        self._databases += 1
        name = f"fleet_{self._databases}"
        self.psql(f"CREATE DATABASE {name}")
        return name

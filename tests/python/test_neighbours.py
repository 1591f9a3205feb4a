"""The Python neighbours the binding is loaded with, and how it binds them."""

import os
import shutil
import subprocess
import sys
from datetime import datetime, timedelta, timezone

import pytest

from tarnwick_platform import cloud, credentials, registry


class TestBinding:
    def test_names_are_bound_from_the_neighbours_at_import(self, cp):
        assert cp.TrustRegistry is registry.TrustRegistry
        assert cp._parse_timestamp is registry._parse_timestamp
        assert cp.sync_all is cloud.sync_all
        assert cp.has_credentials is credentials.has_credentials

    @pytest.mark.parametrize(
        "module,name",
        [
            ("registry", "TrustRegistry"),
            ("registry", "_parse_timestamp"),
            ("cloud", "sync_all"),
            ("credentials", "has_credentials"),
        ],
    )
    def test_a_missing_name_fails_the_import_naming_it(self, cp, tmp_path, module, name):
        package = tmp_path / "tarnwick_platform"
        shutil.copytree(os.path.dirname(cp.__file__), package)
        with open(package / f"{module}.py", "a") as source:
            source.write(f"\ndel {name}\n")
        result = subprocess.run(
            [sys.executable, "-c", "import tarnwick_platform.control_plane"],
            env={**os.environ, "PYTHONPATH": str(tmp_path)},
            cwd=tmp_path,
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert result.returncode == 1
        last_line = result.stderr.strip().splitlines()[-1]
        assert last_line.startswith("ImportError:")
        assert f"'{name}'" in last_line and f"tarnwick_platform.{module}" in last_line


SERVICE_NEIGHBOURS = {
    "__init__.py": "__path__ = __import__('pkgutil').extend_path(__path__, __name__)\n",
    "registry.py": "class TrustRegistry:\n    pass\n\ndef _parse_timestamp(value):\n    return None\n",
    "cloud.py": "def sync_all(registry):\n    pass\n\ndef providers_with_api():\n    return []\n",
    "credentials.py": "def has_credentials(provider):\n    return False\n",
}


def import_in_subprocess(cp, tmp_path, path_order):
    """Imports the module with PYTHONPATH made of `stock` (a copy of the build's package: the
    module and our stock neighbours), `stock-again` (another copy) and `service` (a package of its
    own neighbours)."""
    for copy in ["stock", "stock-again"]:
        shutil.copytree(os.path.dirname(cp.__file__), tmp_path / copy / "tarnwick_platform")
    service = tmp_path / "service" / "tarnwick_platform"
    service.mkdir(parents=True)
    for name, text in SERVICE_NEIGHBOURS.items():
        (service / name).write_text(text)
    return subprocess.run(
        [sys.executable, "-c",
         "import tarnwick_platform.control_plane as cp; print(sorted(cp.bound_modules.values()))"],
        env={**os.environ, "PYTHONPATH": os.pathsep.join(str(tmp_path / p) for p in path_order)},
        cwd=tmp_path, capture_output=True, text=True, timeout=120,
    )


class TestWhichNeighbours:
    def test_bound_modules_names_each_bound_file(self, cp):
        assert cp.bound_modules == {
            "tarnwick_platform.registry": registry.__file__,
            "tarnwick_platform.cloud": cloud.__file__,
            "tarnwick_platform.credentials": credentials.__file__,
        }

    def test_a_service_package_first_binds_its_own_neighbours(self, cp, tmp_path):
        result = import_in_subprocess(cp, tmp_path, ["service", "stock"])
        assert result.returncode == 0, result.stderr
        service = tmp_path / "service" / "tarnwick_platform"
        assert result.stdout.strip() == str(
            sorted(str(service / f) for f in ["cloud.py", "credentials.py", "registry.py"])
        )

    def test_two_copies_of_the_stock_neighbours_are_no_conflict(self, cp, tmp_path):
        result = import_in_subprocess(cp, tmp_path, ["stock", "stock-again"])
        assert result.returncode == 0, result.stderr
        assert str(tmp_path / "stock" / "tarnwick_platform" / "registry.py") in result.stdout

    def test_stock_neighbours_shadowing_a_service_package_refuse_the_import(self, cp, tmp_path):
        result = import_in_subprocess(cp, tmp_path, ["stock", "service"])
        assert result.returncode == 1
        last_line = result.stderr.strip().splitlines()[-1]
        assert last_line.startswith("ImportError: tarnwick_platform.control_plane found the stock")
        assert str(tmp_path / "service" / "tarnwick_platform") in last_line
        assert "pip uninstall tarnwick-platform-stock-neighbours" in last_line


NOW = datetime(2026, 12, 31, 4, 24, 37, tzinfo=timezone.utc)


class TestParseTimestamp:
    @pytest.mark.parametrize(
        "text,expected",
        [
            ("2026-12-31T04:24:37Z", NOW),
            ("2026-12-31t04:24:37z", NOW),
            ("2026-12-31 06:24:37+02:00", NOW),
            ("2026-12-30T22:54:37.5-05:30", NOW + timedelta(microseconds=500000)),
            ("2026-12-31T04:24:37.1234569Z", NOW + timedelta(microseconds=123456)),
            ("2024-02-29T00:00:00-00:00", datetime(2024, 2, 29, tzinfo=timezone.utc)),
        ],
    )
    def test_reads_rfc3339_text(self, text, expected):
        parsed = registry._parse_timestamp(text)
        assert parsed == expected and parsed.utcoffset() is not None

    @pytest.mark.parametrize(
        "value",
        [
            None,
            "",
            "yesterday",
            " 2026-12-31T04:24:37Z",
            "2026-12-31T04:24:37",
            "2026-02-29T00:00:00Z",
            "2026-12-31T23:59:60Z",
            "2026-12-31T04:24:37+24:00",
            "2026-12-31T04:24:37.Z",
            "２０２６-12-31T04:24:37Z",
            datetime(2026, 12, 31),
            1767155077,
            b"2026-12-31T04:24:37Z",
        ],
    )
    def test_gives_none_for_anything_else(self, value):
        assert registry._parse_timestamp(value) is None

    def test_an_aware_datetime_is_returned_as_it_is(self):
        assert registry._parse_timestamp(NOW) is NOW


class TestTrustRegistry:
    def test_replace_swaps_whole_lists_and_old_readers_keep_theirs(self):
        reg = registry.TrustRegistry([{"node_id": "a"}], [])
        before = reg.list_nodes()
        reg.replace([{"node_id": "b"}], [{"node_id": "b"}])
        assert [n["node_id"] for n in before] == ["a"]
        assert [n["node_id"] for n in reg.list_nodes()] == ["b"]
        assert len(reg.list_agents()) == 1


class TestCloudAndCredentials:
    def test_catalogue_keeps_first_registration_order(self):
        for provider in ["aws", "gcp", "aws", "azure"]:
            cloud.register_provider(provider)
        cloud.unregister_provider("gcp")
        assert cloud.providers_with_api() == ["aws", "azure"]
        with pytest.raises(ValueError):
            cloud.register_provider("")

    def test_sync_all_runs_the_installed_source(self, recorder):
        cloud.sync_all("registry")  # nothing installed: nothing happens
        cloud.install_inventory_source(recorder.record)
        cloud.sync_all("registry")
        assert recorder.calls == [(("registry",), {})]

    def test_secrets_are_lent_and_never_shown(self):
        credentials.set_credentials("aws", b"hunter2")
        credentials.set_credentials("gcp", "")
        assert credentials.has_credentials("aws") and not credentials.has_credentials("gcp")
        assert not credentials.has_credentials("AWS")
        lent = []
        assert credentials.with_secret("aws", lent.append) is True
        assert lent == [b"hunter2"]
        assert credentials.with_secret("gcp", lent.append) is False
        assert "hunter2" not in repr(vars(credentials))
        with pytest.raises(TypeError) as caught:
            credentials.set_credentials("aws", 12345)
        assert "12345" not in str(caught.value)
        credentials.remove_credentials("aws")
        assert not credentials.has_credentials("aws")

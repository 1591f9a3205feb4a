"""scripts/check_layers.py: the tree keeps its include rules, and the checker catches each way of
breaking them, naming the file and the line."""

import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECKER = ROOT / "scripts" / "check_layers.py"
PROGRAM = "apps/tarnwick-control-plane"
LIBRARY = "src/tarnwick_platform"


def check(root):
    return subprocess.run([sys.executable, str(CHECKER), "--root", str(root)],
                          capture_output=True, text=True, timeout=60, check=False)


@pytest.fixture
def tree(tmp_path):
    """A copy of what the checker reads: the program, the library and the install rules."""
    for folder in (PROGRAM, LIBRARY):
        shutil.copytree(ROOT / folder, tmp_path / folder)
    (tmp_path / "cmake").mkdir()
    shutil.copy(ROOT / "cmake" / "install.cmake", tmp_path / "cmake")
    return tmp_path


def plant(root, relative, include):
    """Puts `#include "include"` on the first line of the file; returns that place."""
    path = root / relative
    path.write_text(f'#include "{include}"\n' + path.read_text())
    return f"{relative}:1:"


def test_the_tree_keeps_its_rules():
    done = check(ROOT)
    assert done.returncode == 0, done.stderr
    assert "upward includes: 0" in done.stdout
    assert "includes in a cycle: 0" in done.stdout
    for wing in ("inputs", "dispatch", "database", "fleet", "serve"):
        assert f"{PROGRAM}/{wing}/" in done.stdout


@pytest.mark.parametrize("relative, include, says", [
    # a wing reaching up to a higher one
    (f"{PROGRAM}/inputs/json_output.cpp", "serve/service_state.hpp",
     "inputs/ (layer 0) may not include serve/ (layer 2)"),
    (f"{PROGRAM}/database/registry_records.hpp", "fleet/fleet_file.hpp",
     "database/ (layer 2) may not include fleet/ (layer 3)"),
    # a wing reaching the shell above them all
    (f"{PROGRAM}/fleet/fleet_source.hpp", "commands.hpp",
     "fleet/ (layer 3) may not include the shell (layer 4)"),
    # wings of one layer know nothing of each other
    (f"{PROGRAM}/serve/status_page.cpp", "database/registry_database.hpp",
     "serve/ (layer 2) may not include database/ (layer 2)"),
    # two units of one wing that include each other
    (f"{PROGRAM}/dispatch/dispatch_abort.hpp", "dispatch/dispatch_command.hpp",
     "in a cycle of units that include each other"),
    # an installed header that a package would not find
    (f"{LIBRARY}/registry.hpp", "tarnwick_platform/internal/document_buffers.hpp",
     "an installed header may not include internal/, which is not installed"),
    (f"{LIBRARY}/core/target_selection.hpp", "tarnwick_platform/value.hpp",
     "core/ includes only core/"),
    (f"{LIBRARY}/detail/no_destructor.hpp", "tarnwick_platform/errors.hpp",
     "detail/ includes only detail/"),
])
def test_a_planted_include_fails_naming_file_and_line(tree, relative, include, says):
    place = plant(tree, relative, include)
    done = check(tree)
    assert done.returncode == 1, done.stdout
    faults = done.stderr.splitlines()
    assert any(line.startswith(place) and f'"{include}"' in line and says in line
               for line in faults), done.stderr


def test_a_folder_the_table_lacks_stops_the_check(tree):
    (tree / PROGRAM / "extras").mkdir()
    (tree / PROGRAM / "extras" / "thing.hpp").write_text("#pragma once\n")
    done = check(tree)
    assert done.returncode == 2
    assert "extras" in done.stderr and "PROGRAM_WINGS" in done.stderr

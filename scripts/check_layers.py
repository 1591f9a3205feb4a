#!/usr/bin/python3
"""Checks that every quoted #include runs down the layers of the tree, never back up.

The program (apps/tarnwick-control-plane/) is cut into wings, each in a layer: a file may include
files of its own wing and of wings in lower layers, never a wing of its own layer or of a higher
one. The shell (the files at the top of the folder) sits above every wing. So a sink knows no
registry (dispatch/ is below database/), and the status page knows no database (serve/ and
database/ share a layer).

Inside the program no two units (a file pair, name.hpp and name.cpp) include each other, however
far round: an include cycle is an arrow back up between files, as the factory's unit including
its implementations, which include it back.

The library (src/tarnwick_platform/) keeps two rules: the installed headers (the top of the folder
and core/) never include a folder that cmake/install.cmake leaves out, so that an installed
package compiles; core/ includes only core/ and the small headers that name no kind of value;
detail/ includes only detail/.

    /usr/bin/python3 scripts/check_layers.py            # the tree this script is in
    /usr/bin/python3 scripts/check_layers.py --root DIR # another copy of the tree

Prints the table of layers, the files per folder and the count of each kind of fault (upward
includes, includes in a cycle, the library's); exits 1 naming the file and the line of each
include that breaks a rule, 2 for a usage error or a folder of the program the table lacks.
Standard library only.
"""

import argparse
import collections
import pathlib
import re
import sys

PROGRAM = "apps/tarnwick-control-plane"
# The program's wings, lowest first: (folder, layer, job). "" is the shell, at the top.
PROGRAM_WINGS = [
    ("inputs", 0, "what the program reads and writes in its users' formats"),
    ("dispatch", 1, "the dispatch sinks and the processes, lease and guard they need"),
    ("database", 2, "database registries, their import and schema, the leader lock"),
    ("serve", 2, "run's service: state, loops, health, status server, metrics, systemd"),
    ("fleet", 3, "where run and select get their fleet; select's direct reading"),
    ("", 4, "the shell: the command line, the commands, the stop signals, the reload"),
]

LIBRARY = "src/tarnwick_platform"
# What core/ may include from the top of the library: headers that name no kind of value.
CORE_MAY_INCLUDE = {
    "errors.hpp",
    "numeric_text.hpp",
    "daemon_thread.hpp",
    "control_plane_config.hpp",
    "schedule_decision.hpp",
}

FAULT_KINDS = ("upward includes", "includes in a cycle", "library includes against its rules")

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCES = (".cpp", ".hpp", ".h", ".cc")


def quoted_includes(path):
    """Yields (line number, included name) for each #include "..." of the file."""
    with open(path, encoding="utf-8", errors="replace") as text:
        for number, line in enumerate(text, 1):
            match = INCLUDE.match(line)
            if match:
                yield number, match.group(1)


def sources_under(folder):
    return sorted(p for p in folder.rglob("*") if p.is_file() and p.suffix in SOURCES)


def wing_of(relative):
    """The wing a path inside the program belongs to: its first folder, or "" at the top."""
    parts = pathlib.PurePosixPath(relative).parts
    return parts[0] if len(parts) > 1 else ""


def check_program(root, faults, counts):
    program = root / PROGRAM
    program_resolved = program.resolve()
    sources = sources_under(program)
    # unit -> {included unit: (file, line, name) of the first include that makes the arrow}
    arrows = {}
    layer_of = {wing: layer for wing, layer, _ in PROGRAM_WINGS}
    unknown = sorted({wing_of(p.relative_to(program).as_posix()) for p in sources}
                     - set(layer_of))
    if unknown:
        print(f"check_layers: {PROGRAM}/ has folders the table lacks: {', '.join(unknown)} "
              f"(add them to PROGRAM_WINGS in {__file__})", file=sys.stderr)
        raise SystemExit(2)
    for path in sources:
        relative = path.relative_to(program).as_posix()
        wing = wing_of(relative)
        counts[f"{PROGRAM}/{wing + '/' if wing else ''}"] += 1
        for number, name in quoted_includes(path):
            # As the compiler looks: beside the file, then at the program's include root.
            beside = path.parent / name
            target = beside if beside.is_file() else program / name
            if not target.is_file():
                continue  # the library's or another package's header
            target_relative = target.resolve().relative_to(program_resolved).as_posix()
            unit, target_unit = unit_of(relative), unit_of(target_relative)
            if unit != target_unit:
                arrows.setdefault(unit, {}).setdefault(target_unit, (relative, number, name))
            target_wing = wing_of(target_relative)
            if target_wing == wing:
                continue
            if layer_of[target_wing] >= layer_of[wing]:
                faults["upward includes"].append(
                    f"{PROGRAM}/{relative}:{number}: includes \"{name}\": {describe(wing)} "
                    f"(layer {layer_of[wing]}) may not include {describe(target_wing)} "
                    f"(layer {layer_of[target_wing]})")

    for cycle in include_cycles(arrows):
        members = set(cycle)
        for unit in cycle:
            for target_unit, (relative, number, name) in sorted(arrows.get(unit, {}).items()):
                if target_unit in members:
                    faults["includes in a cycle"].append(
                        f"{PROGRAM}/{relative}:{number}: includes \"{name}\", in a cycle of "
                        f"units that include each other: {', '.join(cycle)}")


def unit_of(relative):
    """A file pair's name: the path without its suffix."""
    return str(pathlib.PurePosixPath(relative).with_suffix(""))


def include_cycles(arrows):
    """The groups of two or more units that reach each other (Tarjan's strongly connected
    components), each sorted."""
    index, low, stack, on_stack, cycles = {}, {}, [], set(), []

    def visit(unit):
        index[unit] = low[unit] = len(index)
        stack.append(unit)
        on_stack.add(unit)
        for target in arrows.get(unit, {}):
            if target not in index:
                visit(target)
                low[unit] = min(low[unit], low[target])
            elif target in on_stack:
                low[unit] = min(low[unit], index[target])
        if low[unit] == index[unit]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == unit:
                    break
            if len(group) > 1:
                cycles.append(sorted(group))

    for unit in sorted(arrows):
        if unit not in index:
            visit(unit)
    return cycles


def describe(wing):
    return f"{wing}/" if wing else "the shell"


def uninstalled_folders(root):
    """The library's folders that cmake/install.cmake leaves out (PATTERN name EXCLUDE)."""
    rules = (root / "cmake" / "install.cmake").read_text(encoding="utf-8")
    return set(re.findall(r"PATTERN\s+(\w+)\s+EXCLUDE", rules))


def check_library(root, faults, counts):
    library = root / LIBRARY
    hidden = uninstalled_folders(root)
    for path in sources_under(library):
        relative = path.relative_to(library).as_posix()
        folder = wing_of(relative)
        counts[f"{LIBRARY}/{folder + '/' if folder else ''}"] += 1
        installed_header = path.suffix == ".hpp" and folder not in hidden
        for number, name in quoted_includes(path):
            if not name.startswith("tarnwick_platform/"):
                continue
            inside = name[len("tarnwick_platform/"):]
            target_folder = wing_of(inside)
            where = f"{LIBRARY}/{relative}:{number}: includes \"{name}\""
            library_faults = faults["library includes against its rules"]
            if installed_header and target_folder in hidden:
                library_faults.append(f"{where}: an installed header may not include "
                                      f"{target_folder}/, which is not installed")
            elif folder == "core" and target_folder != "core" and not (
                    target_folder == "" and inside in CORE_MAY_INCLUDE):
                library_faults.append(f"{where}: core/ includes only core/ and "
                                      f"{', '.join(sorted(CORE_MAY_INCLUDE))}")
            elif folder == "detail" and target_folder != "detail":
                library_faults.append(f"{where}: detail/ includes only detail/")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=pathlib.Path,
                        default=pathlib.Path(__file__).resolve().parent.parent,
                        help="the tree to check (default: the one this script is in)")
    arguments = parser.parse_args()
    root = arguments.root
    if not (root / PROGRAM).is_dir() or not (root / LIBRARY).is_dir():
        print(f"check_layers: {root} holds no {PROGRAM}/ and {LIBRARY}/", file=sys.stderr)
        return 2

    counts = collections.Counter()
    faults = {kind: [] for kind in FAULT_KINDS}
    check_program(root, faults, counts)
    check_library(root, faults, counts)

    print("layers of the program, lowest first:")
    for wing, layer, job in PROGRAM_WINGS:
        print(f"  {layer}  {describe(wing):<11} {job}")
    print("files per folder:")
    for folder in sorted(counts):
        print(f"  {counts[folder]:4}  {folder}")
    for kind in FAULT_KINDS:
        print(f"{kind}: {len(faults[kind])}")
    for kind in FAULT_KINDS:
        for fault in faults[kind]:
            print(fault, file=sys.stderr)
    return 1 if any(faults.values()) else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Checks that the README's code examples are still the example files that the CI builds and runs.

A fenced block in README.md that follows a line `<!-- example: PATH -->` must be made of lines of
the file PATH, in the same order (indentation aside; the file may have more lines in between, such
as the waits and definitions a snippet leaves out). Prints each line that is not found and exits
with status 1; exits 0 when every marked block matches.

    scripts/check_readme_examples.py [README.md]
"""

import pathlib
import re
import sys

MARKER = re.compile(r"^<!--\s*example:\s*(\S+)\s*-->\s*$")
FENCE = re.compile(r"^(```+|~~~+)")


def marked_blocks(readme_lines):
    """Yields (example path, line number of the block's first line, the block's lines)."""
    lines = iter(enumerate(readme_lines, start=1))
    for _, line in lines:
        marker = MARKER.match(line)
        if not marker:
            continue
        number, opening = next(lines, (None, ""))
        fence = FENCE.match(opening)
        if not fence:
            raise SystemExit(f"README line {number}: a code block must follow the example marker")
        block = []
        for number, line in lines:
            if line.startswith(fence.group(1)):
                break
            block.append((number, line))
        yield marker.group(1), block


def missing_lines(block, example_lines):
    """The block's lines that are not found in order among the example's lines."""
    wanted = [(number, line.strip()) for number, line in block if line.strip()]
    have = [line.strip() for line in example_lines]
    missing = []
    position = 0
    for number, line in wanted:
        try:
            position = have.index(line, position) + 1
        except ValueError:
            missing.append((number, line))
    return missing


def main():
    readme = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "README.md")
    root = readme.parent
    blocks = list(marked_blocks(readme.read_text(encoding="utf-8").splitlines()))
    if not blocks:
        raise SystemExit(f"{readme}: no <!-- example: PATH --> marker found")
    failed = False
    for path, block in blocks:
        example = root / path
        if not example.is_file():
            print(f"{readme}: the example {path} does not exist")
            failed = True
            continue
        for number, line in missing_lines(block, example.read_text(encoding="utf-8").splitlines()):
            print(f"{readme}:{number}: not in {path} at this place: {line}")
            failed = True
    if failed:
        return 1
    print(f"{readme}: {len(blocks)} examples match their files")
    return 0


if __name__ == "__main__":
    sys.exit(main())

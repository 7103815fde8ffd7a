"""Fails when a C++ line of src/ or tests/native is wider than .clang-format's ColumnLimit.

clang-format itself is not a build dependency, so `make test` checks the one rule of the house style that
reviews kept missing; the rest of the layout follows the formatter where a developer runs it."""
import pathlib
import re
import sys

root = pathlib.Path(__file__).resolve().parent.parent
limit = int(re.search(r"^ColumnLimit:\s*(\d+)", (root / ".clang-format").read_text(), re.M).group(1))
wide = []
for folder in ("src", "tests/native"):
    for path in sorted((root / folder).rglob("*")):
        if path.suffix not in (".cpp", ".hpp", ".h", ".cc"):
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            if len(line) > limit:
                wide.append(f"{path.relative_to(root)}:{number}: {len(line)} columns")
if wide:
    print(f"{len(wide)} lines wider than {limit} columns:", *wide, sep="\n", file=sys.stderr)
    sys.exit(1)

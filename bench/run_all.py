"""Runs every bench/bench_*.py; each prints its rows (ratio = baseline time / our time)."""
import pathlib
import runpy
import sys

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here))
from common import header  # noqa: E402

header()
for path in sorted(here.glob("bench_*.py")):
    runpy.run_path(str(path), run_name="__main__")

"""An allocation failure past the memory guard becomes MemoryError with the function's own text.

Each case runs in a child process whose address space is capped a little above what it already
maps, with a guard budget so large that the guard passes; the matcher's item rows, its hits or the
CSR arrays then fail to allocate, once inside a parallel region.
"""
import os
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent("""
    import os, resource, sys
    import numpy as np
    import _tarsel_core as core

    def pat(*items):
        e = core.PatternEntry.__new__(core.PatternEntry)
        e.__setstate__((1.0, list(items), 0.0))
        return e

    name, where = sys.argv[1], sys.argv[2]
    fn = getattr(core, name)
    if where == "region":
        # No pattern is held (no column, no item), so only the CSR arrays are big: the 80 MB of indptr
        # fit, the per-thread cursors over the same rows, taken inside the parallel region, do not.
        td = core.TransactionDataCpp([[(1, 1.0)]])
        X = np.zeros((20_000_000, 0))
        call = lambda: fn(X, td, None, [pat(1)] * 100)
    elif "train" in name:
        # 32768 items named by the patterns, each with a bitset over 32768 rows: 128 MB.
        td = core.TransactionDataCpp([[(40000, 1.0)]] + [[(1, 1.0)]] * 32767)
        call = lambda: fn(td, [pat(i) for i in range(1, 32769)])
    else:
        # 40 million rows without columns cost nothing to code, but the item-free pattern holds every
        # one of them: 160 MB of hits.
        td = core.TransactionDataCpp([[(1, 1.0)]])
        X = np.zeros((40_000_000, 0))
        call = lambda: fn(X, td, None, [pat()])
    with open("/proc/self/statm") as f:
        mapped = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    resource.setrlimit(resource.RLIMIT_AS, (mapped + (96 << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
    try:
        call()
    except MemoryError as e:
        print(type(e).__name__ + ": " + str(e))
    else:
        print("no error")
""")

TRAIN_TEXT = "TARSEL native OOM while building the training pattern matrix"
TEST_TEXT = "TARSEL native OOM while building the test pattern matrix"


@pytest.mark.parametrize("name, where, text", [
    ("build_train_matrix", "bitmaps", TRAIN_TEXT), ("build_train_matrix_csr", "bitmaps", TRAIN_TEXT),
    ("build_test_matrix", "bitmaps", TEST_TEXT), ("build_test_matrix_csr", "bitmaps", TEST_TEXT),
    ("build_test_matrix_csr", "region", TEST_TEXT),
])
@pytest.mark.no_sanitizer("needs a real allocation failure; ASan ends the process on one instead")
def test_allocation_failure_text(name, where, text):
    env = dict(os.environ, TARSEL_MAX_NATIVE_BYTES=str(10**15), OMP_NUM_THREADS="1")
    out = subprocess.run([sys.executable, "-c", CHILD, name, where], env=env, capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "MemoryError: " + text

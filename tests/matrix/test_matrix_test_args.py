"""Argument checks of the test-matrix functions, in their order, on stores that need no fitting."""
import os

import numpy as np
import pytest

import _tarsel_core as core

EMPTY_MSG = "patterns list is empty \u2014 nothing to build"
TEST_FNS = [core.build_test_matrix, core.build_test_matrix_csr]


def pat(*items):
    e = core.PatternEntry.__new__(core.PatternEntry)
    e.__setstate__((1.0, list(items), 0.0))
    return e


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


# A store built from explicit transactions has no fitted columns: only tables of 0 columns fit it.
NO_COLS = core.TransactionDataCpp([[(1, 1.0)]])

BAD = [
    # (X_raw, patterns, type, message): dimension checks come before the pattern list is looked at.
    (np.zeros(3), [], ValueError, "X_raw must be 2-D, got 1-D"),
    (np.zeros((2, 0, 1)), [], ValueError, "X_raw must be 2-D, got 3-D"),
    (np.zeros((0, 0)), [], ValueError, "X_raw has 0 rows"),
    # Arrays without elements: a count of 2147483647 costs nothing to allocate. The feature count is
    # checked before the zero rows are.
    (np.zeros((2147483647, 0)), [], OverflowError, "row count exceeds the native mining index range"),
    (np.zeros((0, 2147483647)), [], OverflowError, "feature count exceeds the native mining index range"),
    (np.zeros((2, 0)), [], ValueError, EMPTY_MSG),
    (np.zeros((2, 3)), [pat(1)], ValueError, "X_raw has 3 columns but td was fitted on 0"),
]


@pytest.mark.parametrize("fn", TEST_FNS)
@pytest.mark.parametrize("X, patterns, exc, msg", BAD, ids=["1d", "3d", "no-rows", "rows-overflow", "features-overflow",
                                                             "no-patterns", "columns"])
def test_test_matrix_rejects(fn, X, patterns, exc, msg):
    with pytest.raises(exc) as e:
        fn(X, NO_COLS, None, patterns)
    assert type(e.value) is exc and str(e.value) == msg


@pytest.mark.parametrize("fn", TEST_FNS)
def test_x_raw_must_be_numeric(fn):
    with pytest.raises(TypeError):
        fn([["a", "b"]], NO_COLS, None, [pat(1)])


def test_no_columns_every_row_empty():
    # Rows without items are held only by item-free patterns, and never by a pattern holding 0.
    pats = [pat(1), pat(), pat(-2), pat(0)]
    r, c = core.build_test_matrix(np.zeros((3, 0)), NO_COLS, None, pats)
    assert r.dtype == c.dtype == np.int32
    assert sorted(zip(r.tolist(), c.tolist())) == [(0, 1), (0, 2), (1, 1), (1, 2), (2, 1), (2, 2)]
    indptr, indices = core.build_test_matrix_csr(X_raw=np.zeros((3, 0)), td=NO_COLS, X_cat_raw=[1, 2], patterns=pats)
    assert indptr.dtype == indices.dtype == np.int32
    assert indptr.tolist() == [0, 2, 4, 6] and indices.tolist() == [1, 2, 1, 2, 1, 2]
    # No cell at all: one zero offset per row and the end, still int32.
    indptr, indices = core.build_test_matrix_csr(np.zeros((3, 0)), NO_COLS, None, [pat(0), pat(1)])
    assert indptr.dtype == indices.dtype == np.int32
    assert indptr.tolist() == [0, 0, 0, 0] and len(indices) == 0


@pytest.mark.parametrize("fn", TEST_FNS)
def test_memory_guard_refusal(monkeypatch, fn):
    monkeypatch.setenv("TARSEL_MAX_NATIVE_BYTES", str(rss_bytes()))
    with pytest.raises(MemoryError) as e:
        fn(np.zeros((4, 0)), NO_COLS, None, [pat(1)])
    msg = str(e.value)
    assert type(e.value) is MemoryError
    assert msg.startswith("TARSEL native OOM guard: refusing allocation/request of ")
    assert " MiB for build_test_matrix temporary transactions because current RSS is " in msg

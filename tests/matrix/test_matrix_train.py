import gc

import numpy as np
import pytest

import _tarsel_core as core

EMPTY_MSG = "patterns list is empty \u2014 nothing to build"


def pat(*items):
    e = core.PatternEntry.__new__(core.PatternEntry)
    e.__setstate__((1.0, list(items), 0.0))
    return e


def store(rows):
    return core.TransactionDataCpp([[(i, 1.0) for i in row] for row in rows])


def dense_reference(rows, pats, n_rows=None):
    """Independent reference: cell (r, p) when every id >= 0 of p is among the ids >= 1 of row r."""
    n_rows = len(rows) if n_rows is None else n_rows
    out = np.zeros((n_rows, len(pats)), dtype=bool)
    for r in range(n_rows):
        have = {i for i in (rows[r] if r < len(rows) else []) if i >= 1}
        for p, items in enumerate(pats):
            out[r, p] = all(i in have for i in items if i >= 0)
    return out


def coo_dense(coo, shape):
    rows, cols = coo
    assert rows.dtype == np.int32 and cols.dtype == np.int32
    out = np.zeros(shape, dtype=bool)
    out[rows, cols] = True
    assert len(rows) == int(out.sum()), "a cell occurs twice"
    return out


def csr_dense(csr, shape):
    indptr, indices = csr
    assert indptr.dtype == indices.dtype == np.int32
    assert len(indptr) == shape[0] + 1 and indptr[0] == 0 and indptr[-1] == len(indices)
    out = np.zeros(shape, dtype=bool)
    for r in range(shape[0]):
        seg = indices[indptr[r]:indptr[r + 1]]
        assert np.all(np.diff(seg) > 0), "columns not strictly ascending within a row"
        out[r, seg] = True
    return out


def random_case(seed, n_rows, n_pats):
    rng = np.random.default_rng(seed)
    # Six columns of 30 bins each, ids 1..180, so rows straddle the 64-bit word boundaries.
    rows = []
    for _ in range(n_rows):
        row = [c * 30 + 1 + int(rng.integers(30)) for c in range(6) if rng.random() < 0.8]
        rows.append(row or [-1])
    pats = []
    for _ in range(n_pats):
        pats.append([int(x) for x in rng.integers(1, 181, size=int(rng.integers(0, 3)))])
    return rows, pats


# 1000 x 100 = 100000 cells runs serially; 9091 x 11 = 100001 cells is the first parallel size.
@pytest.mark.parametrize("n_rows, n_pats", [(1000, 100), (9091, 11), (3000, 70)], ids=["serial-max", "parallel-min", "parallel-chunks"])
def test_train_matrix_matches_reference(omp_threads, n_rows, n_pats):
    rows, pats = random_case(n_rows + n_pats, n_rows, n_pats)
    td = store(rows)
    entries = [pat(*p) for p in pats]
    want = dense_reference(rows, pats)
    assert want.any()
    assert np.array_equal(coo_dense(core.build_train_matrix(td, entries), want.shape), want)
    assert np.array_equal(csr_dense(core.build_train_matrix_csr(td, entries), want.shape), want)


def test_serial_order_is_pattern_major():
    rows = [[1, 2], [2], [1, 2, 3]]
    r, c = core.build_train_matrix(store(rows), [pat(2), pat(1), pat(3)])
    assert r.tolist() == [0, 1, 2, 0, 2, 2]
    assert c.tolist() == [0, 0, 0, 1, 1, 2]


def test_edge_patterns():
    # Rows: an empty row, ids across the word boundaries 63/64/127, and an id 0 that is no item.
    rows = [[-1], [1, 64, 64], [63, 127], [2]]
    pats = [[], [-3, -1], [0], [64], [63], [127, 63], [1, 1, 64], [2, 2], [-5, 2], [128], [2000000000]]
    want = dense_reference(rows, pats)
    got = coo_dense(core.build_train_matrix(store(rows), [pat(*p) for p in pats]), want.shape)
    assert np.array_equal(got, want)
    # Spelled out: item-free patterns hold everywhere, ids 0 and above every row id nowhere.
    assert got[:, 0].all() and got[:, 1].all()
    assert not got[:, 2].any() and not got[:, 9].any() and not got[:, 10].any()
    assert got[1, 3] and not got[1, 4] and got[2, 5]


def test_empty_store_gives_empty_matrix():
    td = core.TransactionDataCpp()
    r, c = core.build_train_matrix(td, [pat(1)])
    assert r.dtype == c.dtype == np.int32 and len(r) == len(c) == 0
    indptr, indices = core.build_train_matrix_csr(td, [pat(1)])
    assert indptr.dtype == indices.dtype == np.int32
    assert indptr.tolist() == [0] and len(indices) == 0


@pytest.mark.parametrize("fn", [core.build_train_matrix, core.build_train_matrix_csr])
@pytest.mark.parametrize("td", [core.TransactionDataCpp(), store([[1]])], ids=["no-rows", "rows"])
def test_empty_pattern_list_refused(fn, td):
    with pytest.raises(ValueError) as e:
        fn(td, [])
    assert type(e.value) is ValueError and str(e.value) == EMPTY_MSG


@pytest.mark.parametrize("fn", [core.build_train_matrix, core.build_train_matrix_csr])
@pytest.mark.parametrize("patterns", [[[1]], [1], "ab", None], ids=["list", "int", "str", "none"])
def test_patterns_must_be_pattern_entries(fn, patterns):
    with pytest.raises(TypeError):
        fn(store([[1]]), patterns)


def test_patterns_tuple_is_accepted():
    r, c = core.build_train_matrix(td=store([[1], [2]]), patterns=(pat(2),))
    assert r.tolist() == [1] and c.tolist() == [0]


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * __import__("os").sysconf("SC_PAGE_SIZE")


@pytest.mark.parametrize("fn", [core.build_train_matrix, core.build_train_matrix_csr])
def test_memory_guard_refusal(monkeypatch, fn):
    td = store([[1, 2], [2]])
    monkeypatch.setenv("TARSEL_MAX_NATIVE_BYTES", str(rss_bytes()))
    with pytest.raises(MemoryError) as e:
        fn(td, [pat(1)])
    msg = str(e.value)
    assert type(e.value) is MemoryError
    assert msg.startswith("TARSEL native OOM guard: refusing allocation/request of ")
    assert " MiB for build_matrix bitmap/COO buffers because current RSS is " in msg
    # An empty store needs nothing and passes under the same budget.
    r, _ = core.build_train_matrix(core.TransactionDataCpp(), [pat(1)])
    assert len(r) == 0


def test_huge_pattern_id_does_not_widen_bitmaps(monkeypatch):
    # Bitmaps 2e9 bits wide would need about 1.2 GB for these rows and patterns; the budget is 200 MB
    # above what is resident.
    td = store([[1, 2], [2], [3]])
    monkeypatch.setenv("TARSEL_MAX_NATIVE_BYTES", str(int((rss_bytes() + 200 * 2**20) / 0.9)))
    indptr, indices = core.build_train_matrix_csr(td, [pat(2000000000), pat(2), pat(2, 2000000000)])
    assert indptr.tolist() == [0, 1, 2, 2] and indices.tolist() == [1, 1]


# The result arrays take over the native vectors: they must stay valid, writable and C-ordered once
# the store, the patterns and every temporary of the call are gone.
@pytest.mark.parametrize("build", [
    lambda td, pats: core.build_train_matrix(td, pats),
    lambda td, pats: core.build_train_matrix_csr(td, pats),
    lambda td, pats: core.build_test_matrix(np.zeros((len(td.transactions), 0)), td, None, pats),
    lambda td, pats: core.build_test_matrix_csr(np.zeros((len(td.transactions), 0)), td, None, pats),
], ids=["train-coo", "train-csr", "test-coo", "test-csr"])
def test_results_outlive_the_call(build):
    rows, pats = random_case(11, 3000, 40)
    pats[0] = []  # held by every row, also in the column-free test table
    td = store(rows)
    entries = [pat(*p) for p in pats]
    result = build(td, entries)
    want = [a.copy() for a in result]
    assert len(want[1]) >= 3000
    del td, entries
    gc.collect()
    scratch = [np.full(len(want[1]), -7, dtype=np.int64) for _ in range(8)]  # reuses freed memory
    for got, ref in zip(result, want):
        assert got.flags.c_contiguous and got.flags.writeable and got.ndim == 1
        assert got.dtype == ref.dtype and np.array_equal(got, ref)
    result[1][:] = 0
    assert not result[1].any() and np.array_equal(result[0], want[0]) and scratch[0][0] == -7


def test_store_and_patterns_unchanged():
    td = store([[1, 2], [2]])
    entries = [pat(2), pat(1, 2)]
    before = td.transactions
    core.build_train_matrix_csr(td, entries)
    assert td.transactions == before
    assert [e.items for e in entries] == [[2], [1, 2]]

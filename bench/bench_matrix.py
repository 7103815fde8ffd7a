"""Pattern matrices: 200 pair patterns over n rows x 30 columns x 10 bins (n = 250,000; 1,000,000 with
--full), at one thread and at one thread per core.

Ours: build_train_matrix_csr on the prepared store, build_test_matrix_csr on the raw rows.
Baseline, the NumPy road at the same thread count (a pool over patterns, and over row blocks for the
coding): the store's content as a column-major table of item ids; per pattern the rows of its first
item (np.flatnonzero on that item's column), kept where the second item's column holds the second
item; the hit lists as a CSC matrix, then SciPy's tocsr. For the test matrix the raw rows are first
coded by row blocks (min-max scaling and np.searchsorted with the fitted edges, then the per-column
bin-to-item table) into the same id table. Every result is checked equal to ours before timing.

Each row also gives our multiple of the memory floor: reading the transactions (train) or the raw
table (test) and writing the CSR arrays, at the bandwidth of a NumPy copy with the same thread count.
Then, in a fresh process per call, the peak resident size the call adds above what was resident before
it, against the size of its result, with every single item as a pattern (a result that outweighs the
store, so any copy of it on the way out would show).
"""
import os
import pathlib
import sys

import numpy as np
import scipy.sparse as sp

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from common import (copy_bandwidth, floor_note, make_pool, median_pair, peak_above_resident,  # noqa: E402
                    pool_map, row, threads)

import _tarsel_core as core  # noqa: E402

FULL = "--full" in sys.argv
N_ROWS = 1_000_000 if FULL else 250_000
N_COLS, N_BINS, N_PATS = 30, 10, 200
CORES = os.cpu_count() or 1


def pattern(items):
    e = core.PatternEntry.__new__(core.PatternEntry)
    e.__setstate__((1.0, list(items), 0.0))
    return e


def make_data(n_rows=N_ROWS, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n_rows, N_COLS))
    y = (X[:, :5].sum(axis=1) + rng.normal(scale=2.0, size=n_rows) > 0).astype(np.int64)
    return np.ascontiguousarray(X), y


def make_case(n_rows=N_ROWS):
    X, y = make_data(n_rows)
    td = core.prepare_transactions(X, y, N_BINS, None, np.zeros(N_COLS, np.uint8), np.zeros(N_COLS, np.uint8), None)
    n_items = len(td.item_col)
    item_col = np.asarray(td.item_col)
    rng = np.random.default_rng(1)
    pats = set()
    while len(pats) < N_PATS:
        a, b = (int(v) for v in rng.integers(1, n_items + 1, size=2))
        if item_col[a - 1] != item_col[b - 1]:
            pats.add((min(a, b), max(a, b)))
    pats = sorted(pats)
    return X, td, n_items, pats, [pattern(p) for p in pats]


class Fitted:
    """What the NumPy road needs of the store: scaling, edges and per column its bin-to-item table."""

    def __init__(self, td):
        self.col_min = np.asarray(td.col_min)
        self.col_range = np.asarray(td.col_range)
        self.interior = [np.asarray(e)[1:-1] for e in td.all_edges]
        self.nb = np.asarray(td.nb_col)
        self.tables = [np.zeros(nb + 1, np.int32) for nb in td.nb_col]
        for key, item in td.bn2id.items():
            c, b = key % td.bkey_stride, key // td.bkey_stride
            self.tables[c][b] = item
        self.item_col = np.asarray(td.item_col)


def code_block(X, fit, ids, s):
    for c in range(X.shape[1]):
        x = X[s, c]
        b = np.searchsorted(fit.interior[c], (x - fit.col_min[c]) / fit.col_range[c], side="right") + 1
        np.minimum(b, fit.nb[c], out=b)
        ids[s, c] = np.where(np.isfinite(x), fit.tables[c][b], 0)


def numpy_codes(X, fit, pool, n_blocks):
    """Item id of every cell (0 = none), column-major, coded by row blocks on the pool."""
    ids = np.empty(X.shape, np.int32, order="F")
    blocks = [slice(int(b[0]), int(b[-1]) + 1) for b in np.array_split(np.arange(X.shape[0]), n_blocks)]
    pool_map(pool, lambda s: code_block(X, fit, ids, s), blocks)
    return ids


def numpy_matrix(ids, fit, pats, pool):
    n = ids.shape[0]

    def hits(p):
        a, b = p
        rows = np.flatnonzero(ids[:, fit.item_col[a - 1]] == a)
        return rows[ids[rows, fit.item_col[b - 1]] == b].astype(np.int32)

    lists = pool_map(pool, hits, pats)
    indptr = np.zeros(len(pats) + 1, np.int64)
    np.cumsum([len(h) for h in lists], out=indptr[1:])
    csc = sp.csc_matrix((np.ones(int(indptr[-1]), np.int8), np.concatenate(lists), indptr), shape=(n, len(pats)))
    csr = csc.tocsr()
    return csr.indptr, csr.indices


def peak_rows(td, n_items):
    setup = ("import bench_matrix as b\nX, td, n_items, pats, entries = b.make_case({n})\n"
             "single = [b.pattern([i]) for i in range(1, n_items + 1)]\n"
             "b.core.openmp_set_num_threads({t})").format(n=N_ROWS, t=CORES)
    single = [pattern([i]) for i in range(1, n_items + 1)]
    for name in ("build_train_matrix", "build_train_matrix_csr"):
        above = peak_above_resident(str(HERE), setup, f"b.core.{name}(td, single)")
        result = sum(a.nbytes for a in getattr(core, name)(td, single))
        print(f"  {name}, every single item, {CORES} threads: peak {above / 2**20:.0f} MiB above the resident size "
              f"before the call, result {result / 2**20:.0f} MiB", flush=True)


def main():
    X, td, n_items, pats, entries = make_case()
    fit = Fitted(td)
    n = X.shape[0]
    pool_all = make_pool(CORES)
    ids = numpy_codes(X, fit, pool_all, CORES)

    def ours_train():
        return core.build_train_matrix_csr(td, entries)

    def ours_test():
        return core.build_test_matrix_csr(X, td, None, entries)

    ref = numpy_matrix(ids, fit, pats, pool_all)
    for name, fn in (("train", ours_train), ("test", ours_test)):
        indptr, indices = fn()
        assert np.array_equal(indptr, ref[0]) and np.array_equal(indices, ref[1]), f"{name} matrix differs"
    nnz = len(ref[1])
    csr_bytes = 4 * (nnz + n + 1)
    tx_bytes = n * (24 + 4 * len(set(td.item_col)))

    label = f"{N_PATS} pairs x {n:,} rows x {N_COLS} cols"
    for t in sorted({1, CORES}):
        pool = None if t == 1 else pool_all
        with threads(t, blas=1):
            bw = copy_bandwidth(t)
            ours, base = median_pair(ours_train, lambda: numpy_matrix(ids, fit, pats, pool), repeat=5)
            row(f"build_train_matrix_csr, {label}, {t} thr", ours, base, floor_note(ours, tx_bytes + csr_bytes, bw))
            ours, base = median_pair(ours_test, lambda: numpy_matrix(numpy_codes(X, fit, pool, t), fit, pats, pool),
                                     repeat=5)
            row(f"build_test_matrix_csr, {label}, {t} thr", ours, base, floor_note(ours, X.nbytes + csr_bytes, bw))
    if pool_all is not None:
        pool_all.shutdown()
    peak_rows(td, n_items)


if __name__ == "__main__":
    main()

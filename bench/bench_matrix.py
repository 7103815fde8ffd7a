"""Pattern matrices: 200 pair patterns over 1,000,000 rows x 30 columns x 10 bins.

Ours: build_train_matrix_csr on the store, build_test_matrix_csr on the raw rows (all threads).
Baseline (SciPy): a one-hot CSC matrix of the coded rows, per pattern the elementwise product of
its two item columns, hstack and tocsr; for the test matrix the coding of the raw values into bins
(NumPy searchsorted with the fitted edges) is part of the baseline, as it is part of ours.
Both results are checked equal before anything is timed.

Then, in a fresh process per call, the peak resident size the call adds above what was resident
before it, against the size of its result, with every single item as a pattern: a result that
outweighs the bitmaps, so a copy of it on the way out would show as a second result.
"""
import pathlib
import sys

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from common import median_time, peak_above_resident, row  # noqa: E402

import _tarsel_core as core  # noqa: E402

N_ROWS, N_COLS, N_BINS, N_PATS = 1_000_000, 30, 10, 200


def pattern(items):
    e = core.PatternEntry.__new__(core.PatternEntry)
    e.__setstate__((1.0, list(items), 0.0))
    return e


def make_data(seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(N_ROWS, N_COLS))
    y = (X[:, :5].sum(axis=1) + rng.normal(scale=2.0, size=N_ROWS) > 0).astype(np.int64)
    return np.ascontiguousarray(X), y


def numpy_codes(X, td):
    """Item id of every cell (0 = none) with the store's fitted edges, as the SciPy road would code them."""
    ids = np.zeros(X.shape, dtype=np.int64)
    for c in range(X.shape[1]):
        v = (X[:, c] - td.col_min[c]) / td.col_range[c]
        edges = np.asarray(td.all_edges[c])
        nb = td.nb_col[c]
        b = 1 + np.searchsorted(edges[1:-1], v, side="right") if len(edges) >= 3 else np.ones(len(v), np.int64)
        b = np.clip(b, 1, nb)
        table = np.zeros(nb + 1, dtype=np.int64)
        for key, item in td.bn2id.items():
            if key % td.bkey_stride == c and key // td.bkey_stride <= nb:
                table[key // td.bkey_stride] = item
        ids[:, c] = np.where(np.isfinite(X[:, c]), table[b], 0)
    return ids


def one_hot_csc(ids, n_items):
    r, c = np.nonzero(ids > 0)
    return sp.csc_matrix((np.ones(len(r), dtype=np.int8), (r, ids[r, c] - 1)), shape=(ids.shape[0], n_items))


def scipy_matrix(onehot, pats):
    cols = [onehot[:, [a - 1]].multiply(onehot[:, [b - 1]]) for a, b in pats]
    out = sp.hstack(cols, format="csc").tocsr()
    out.sort_indices()
    return out


def make_case():
    X, y = make_data()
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


def peak_rows(td, n_items):
    here = str(pathlib.Path(__file__).resolve().parent)
    setup = ("import bench_matrix as b\nX, td, n_items, pats, entries = b.make_case()\n"
             "single = [b.pattern([i]) for i in range(1, n_items + 1)]")
    single = [pattern([i]) for i in range(1, n_items + 1)]
    for name in ("build_train_matrix", "build_train_matrix_csr"):
        above = peak_above_resident(here, setup, f"b.core.{name}(td, single)")
        result = sum(a.nbytes for a in getattr(core, name)(td, single))
        print(f"  {name}, every single item: peak {above / 2**20:.0f} MiB above the resident size before the "
              f"call, result {result / 2**20:.0f} MiB", flush=True)


def main():
    X, td, n_items, pats, entries = make_case()

    ids = numpy_codes(X, td)

    def ours_train():
        return core.build_train_matrix_csr(td, entries)

    def ours_test():
        return core.build_test_matrix_csr(X, td, None, entries)

    def base_train():
        return scipy_matrix(one_hot_csc(ids, n_items), pats)

    def base_test():
        return scipy_matrix(one_hot_csc(numpy_codes(X, td), n_items), pats)

    ref = base_train()
    for name, fn in (("train", ours_train), ("test", ours_test)):
        indptr, indices = fn()
        assert np.array_equal(indptr, ref.indptr) and np.array_equal(indices, ref.indices), f"{name} matrix differs"

    threads = core.openmp_get_max_threads()
    label = f"{N_PATS} pairs x {N_ROWS:,} rows x {N_COLS} cols, {threads} threads"
    row(f"build_train_matrix_csr, {label}", median_time(ours_train, repeat=3), median_time(base_train, repeat=3))
    row(f"build_test_matrix_csr, {label}", median_time(ours_test, repeat=3), median_time(base_test, repeat=3))
    peak_rows(td, n_items)


if __name__ == "__main__":
    main()

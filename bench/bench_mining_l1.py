"""L=1 mining of a large store against the same single-item supports and class counts in NumPy.

The store is built from explicit transactions shaped like a prepared table: 10 columns of 50 bins
(500 items), one item per column and row. Building it from Python tuples takes most of the set-up
time; pass a smaller row count as the first argument for a quick run.
"""
import pathlib
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from common import header, median_time, row  # noqa: E402

import _tarsel_core as core  # noqa: E402


def build(n_rows, n_cols=10, n_bins=50, seed=0):
    rng = np.random.default_rng(seed)
    codes = rng.integers(0, n_bins, size=(n_rows, n_cols))
    y = (codes[:, 0] + rng.integers(0, 3, size=n_rows) > n_bins // 2).astype(np.int64)  # informative column 0
    items = codes + np.arange(n_cols) * n_bins + 1
    utils = rng.uniform(0.1, 1.0, size=(n_rows, n_cols))
    it_l, ut_l = items.tolist(), utils.tolist()
    rows = [list(zip(a, b)) for a, b in zip(it_l, ut_l)]
    td = core.TransactionDataCpp(rows, n_cols * n_bins)
    del rows
    return td, items.astype(np.int64).ravel(), y, n_cols * n_bins


def main():
    n_rows = int(sys.argv[1]) if len(sys.argv) > 1 and sys.argv[1].isdigit() else 1_000_000
    t0 = time.perf_counter()
    td, flat, y, n_items = build(n_rows)
    setup = time.perf_counter() - t0
    n_cls, K = 2, n_items
    y_rep = np.repeat(y, flat.size // y.size)

    def ours():
        return core.mine_patterns(td, y, n_cls, K, 1, 0.0)

    def numpy_counts():
        support = np.bincount(flat, minlength=n_items + 1)
        cls = np.bincount(flat * n_cls + y_rep, minlength=(n_items + 1) * n_cls)
        return support, cls

    pats = ours()
    support, _ = numpy_counts()
    assert len(pats) > 0 and all(0 < support[p.items[0]] < n_rows for p in pats)
    print(f"# store of {n_rows} rows x {n_items} items built in {setup:.1f} s; {len(pats)} patterns", flush=True)
    header()
    row(f"mine_patterns L=1, {n_rows} rows x {n_items} items (vs np.bincount)", median_time(ours, repeat=5),
        median_time(numpy_counts, repeat=5))


if __name__ == "__main__":
    main()

"""Generic recursive miner for L = 2 and L = 3 next to the L=2 and L=3 hot paths on the same stores.

The stores are shaped like prepared tables: one item per column and row, random utilities, labels
driven by column 0; 20 columns of 5 bins (100 items), 10 columns of 8 bins over five times the rows,
and 40 columns of 4 bins (160 items, too dense for the EUCS table). The baseline column is the hot path
(`mine_patterns` with L = 2 or 3). Pass a row count as the first argument for a quicker run.
"""
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from common import header, median_time, row  # noqa: E402

import _tarsel_core as core  # noqa: E402


def build(n_rows, n_cols=20, n_bins=5, seed=0):
    rng = np.random.default_rng(seed)
    codes = rng.integers(0, n_bins, size=(n_rows, n_cols))
    y = (codes[:, 0] + rng.integers(0, 3, size=n_rows) > n_bins // 2).astype(np.int64)
    items = codes + np.arange(n_cols) * n_bins + 1
    utils = rng.uniform(0.1, 1.0, size=(n_rows, n_cols))
    rows = [list(zip(a, b)) for a, b in zip(items.tolist(), utils.tolist())]
    item_col = [c for c in range(n_cols) for _ in range(n_bins)]
    return core.TransactionDataCpp(rows, n_cols * n_bins, item_col), y


def main():
    n_rows = int(sys.argv[1]) if len(sys.argv) > 1 and sys.argv[1].isdigit() else 30_000
    K, G = 100, 0.0
    header()
    for rows, n_cols, n_bins in ((n_rows, 20, 5), (5 * n_rows, 10, 8), (2 * n_rows // 3, 40, 4)):
        td, y = build(rows, n_cols, n_bins)
        for L in (2, 3):
            bench_one(td, y, K, L, G, f"generic L={L}, {rows} rows x {n_cols * n_bins} items, K={K}")


def bench_one(td, y, K, L, G, name):
    def generic():
        return core.mine_patterns_generic(td, y, 2, K, L, G)

    def hot():
        return core.mine_patterns(td, y, 2, K, L, G)

    # One timed run for slow cases keeps the whole benchmark within a few minutes.
    first = median_time(generic, repeat=1, warmup=0)
    ours = first if first > 5.0 else median_time(generic, repeat=3)
    got = sorted(tuple(sorted(p.items)) for p in generic())
    exp = sorted(tuple(sorted(p.items)) for p in hot())
    same = "same patterns" if got == exp else "DIFFERENT patterns"
    row(f"{name} vs hot path ({same})", ours, median_time(hot, repeat=3))


if __name__ == "__main__":
    main()

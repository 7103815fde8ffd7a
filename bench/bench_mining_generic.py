"""Generic recursive miner for L = 2 and L = 3 next to the L=2 and L=3 hot paths on the same store.

The store is shaped like a prepared table: 20 columns of 5 bins (100 items), one item per column and
row, random utilities, labels driven by column 0. The baseline column is the hot path
(`mine_patterns` with L = 2 or 3); a build without that hot path skips its row and says so. Pass a
row count as the first argument for a quicker run.
"""
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from common import median_time, row  # noqa: E402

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
    td, y = build(n_rows)
    K, G = 100, 0.0
    for L in (2, 3):
        def generic():
            return core.mine_patterns_generic(td, y, 2, K, L, G)

        def hot():
            return core.mine_patterns(td, y, 2, K, L, G)

        ours = median_time(generic, repeat=3)
        name = f"generic miner L={L}, {n_rows} rows x 100 items, K={K}"
        try:
            base_res = hot()
        except NotImplementedError:
            print(f"{name}: {ours:.4f} s (no L={L} hot path in this build: baseline skipped)", flush=True)
            continue
        got = sorted(tuple(sorted(p.items)) for p in generic())
        exp = sorted(tuple(sorted(p.items)) for p in base_res)
        same = "same patterns" if got == exp else "DIFFERENT patterns"
        row(f"{name} vs hot path ({same})", ours, median_time(hot, repeat=3))


if __name__ == "__main__":
    main()

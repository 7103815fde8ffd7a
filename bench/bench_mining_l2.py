"""L=2 mining of a large store against a vectorised SciPy reference, and its thread scaling.

The store is shaped like a prepared table: 200,000 rows x 30 columns x 8 bins (240 items), one item
per column and row, skewed bin frequencies and labels that lean on a few columns. The reference
computes the same pair supports, per-class counts and utilities (one-hot CSR matrix B, B.T @ B per
class, U.T @ B for the utilities), the same gains and gates, and takes the top K.

Rows printed: one thread against the reference (ratio = reference time / ours), 2 and all threads
against one thread (ratio = the speed-up; the goal is 0.6 x the thread count). The pattern sets of 1, 2 and all threads
are compared with each other and with the reference's top K. The machine may be shared, so the
scaling figure can be noisy.
Pass a smaller row count as the first argument for a quick run.
"""
import os
import pathlib
import sys
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from common import median_time, row  # noqa: E402

N_COLS, N_BINS, G = 30, 8, 0.0


def make_data(n_rows, seed=0):
    rng = np.random.default_rng(seed)
    probs = rng.dirichlet(np.full(N_BINS, 1.0), size=N_COLS)
    codes = np.stack([rng.choice(N_BINS, size=n_rows, p=probs[c]) for c in range(N_COLS)], axis=1)
    score = codes[:, 0] - codes[:, 1] + codes[:, 2] * codes[:, 3] / 4 + rng.normal(0, 2.0, n_rows)
    y = (score > np.median(score)).astype(np.int64)
    items = (codes + np.arange(N_COLS) * N_BINS + 1).astype(np.int64)
    weight = rng.uniform(0.5, 2.0, size=N_COLS * N_BINS)
    utils = weight[items - 1] * rng.uniform(0.9, 1.1, size=items.shape)
    return items, utils, y


# ------------------------------------------------------------------------------------------------
# The SciPy reference (runs under any interpreter with NumPy and SciPy)


def entropy(counts, n):
    n = np.asarray(n, dtype=float)
    with np.errstate(divide="ignore", invalid="ignore"):
        p = counts / n[..., None]
        t = np.where(counts > 0, -p * np.log(np.where(counts > 0, p, 1.0)), 0.0)
    return np.where(n > 0, t.sum(axis=-1), 0.0)


def gain(child, n_child, root, N):
    h = entropy(root, N) - (n_child / N * entropy(child, n_child) + (N - n_child) / N * entropy(root - child,
                                                                                             N - n_child))
    return np.where(n_child == N, np.nan, h)


def scipy_top_k(items, utils, y, K, n_cls=2):
    """Top-K singles and pairs by utility with the hot path's gates; returns {items tuple: utility}."""
    import scipy.sparse as sp

    n_rows, n_cols = items.shape
    n_items = n_cols * N_BINS
    indptr = np.arange(0, n_rows * n_cols + 1, n_cols)
    idx = (items - 1).ravel()
    B = sp.csr_matrix((np.ones(idx.size), idx, indptr), shape=(n_rows, n_items))
    U = sp.csr_matrix((utils.ravel(), idx, indptr), shape=(n_rows, n_items))
    per_class = []
    for c in range(n_cls):
        Bc = B[y == c]
        per_class.append((Bc.T @ Bc).toarray())
    cls = np.stack(per_class, axis=-1)            # pair class counts, singles on the diagonal
    support = cls.sum(axis=-1)
    P = (U.T @ B).toarray()
    pair_u = P + P.T
    riu = np.asarray(U.sum(axis=0)).ravel()
    twu = np.asarray(B.T @ np.asarray(U.sum(axis=1)).ravel()).ravel()
    root = np.bincount(y, minlength=n_cls).astype(float)
    N = y.size
    single_ig = gain(np.diagonal(cls, axis1=0, axis2=1).T, np.diagonal(support), root, N)
    pair_ig = gain(cls, support, root, N)
    min_util = np.sort(riu)[::-1][min(K, n_items) - 1]
    prom = twu >= min_util
    col = np.arange(n_items) // N_BINS
    item_ok = prom & ~(G >= single_ig) & (riu > 0)
    ok = (np.triu(np.ones((n_items, n_items), bool), 1) & (col[:, None] != col[None, :]) & item_ok[:, None]
          & item_ok[None, :] & (support > 0) & (pair_u >= min_util) & (pair_u > 0) & (pair_ig > G))
    a, b = np.nonzero(ok)
    s = np.nonzero(prom & (riu >= min_util) & (riu > 0) & (single_ig > G))[0]
    util = np.concatenate([riu[s], pair_u[a, b]])
    keep = np.argsort(-util, kind="stable")[:K]
    # pattern items in the miner's order: lower weighted utility first (smaller id on ties)
    order = np.lexsort((np.arange(n_items), twu))
    rank = np.empty(n_items, dtype=np.int64)
    rank[order] = np.arange(n_items)
    out = {}
    for k in keep:
        if k < s.size:
            out[(int(s[k]) + 1,)] = float(util[k])
        else:
            i, j = int(a[k - s.size]), int(b[k - s.size])
            if rank[i] > rank[j]:
                i, j = j, i
            out[(i + 1, j + 1)] = float(util[k])
    margin = np.sort(util)[::-1][K - 1] - np.sort(util)[::-1][K] if util.size > K else np.inf
    return out, margin


def run_baseline(items, utils, y, K):
    t = median_time(lambda: scipy_top_k(items, utils, y, K), repeat=3, warmup=0)
    return (t, *scipy_top_k(items, utils, y, K))


# ------------------------------------------------------------------------------------------------


def main():
    import _tarsel_core as core

    n_rows = int(sys.argv[1]) if len(sys.argv) > 1 and sys.argv[1].isdigit() else 200_000
    t0 = time.perf_counter()
    items, utils, y = make_data(n_rows)
    rows = [list(zip(a, b)) for a, b in zip(items.tolist(), utils.tolist())]
    td = core.TransactionDataCpp(rows, N_COLS * N_BINS)
    del rows
    all_threads = core.openmp_get_max_threads()
    cores = os.cpu_count() or all_threads
    print(f"# store of {n_rows} rows x {N_COLS * N_BINS} items built in {time.perf_counter() - t0:.1f} s; "
          f"{all_threads} threads, {cores} cores (shared machine: scaling may be noisy)", flush=True)
    for K in (200, 2000):
        def ours():
            return core.mine_patterns_l2(td, y, 2, K, G)

        times, sets = {}, {}
        for threads in sorted({1, 2, all_threads}):
            core.openmp_set_num_threads(threads)
            times[threads] = median_time(ours, repeat=7)
            sets[threads] = {tuple(p.items): p.utility for p in ours()}
        core.openmp_set_num_threads(all_threads)
        same = all(set(s) == set(sets[1]) for s in sets.values())
        base = run_baseline(items, utils, y, K)
        n_pairs = sum(len(k) == 2 for k in sets[1])
        print(f"# K={K}: {len(sets[1])} patterns ({n_pairs} pairs); same set with 1, 2, {all_threads} threads: "
              f"{same}", flush=True)
        t_ref, ref_set, margin = base
        print(f"# K={K}: same set as the reference: {set(ref_set) == set(sets[1])} "
              f"(gap at the K-th utility {margin:.3g})", flush=True)
        row(f"mine_patterns_l2 K={K}, 1 thread (vs SciPy reference)", times[1], t_ref)
        if all_threads > 2:
            row(f"mine_patterns_l2 K={K}, 2 threads (vs 1 thread; goal 1.2x)", times[2], times[1])
        row(f"mine_patterns_l2 K={K}, {all_threads} threads (vs 1 thread; goal {0.6 * cores:.1f}x)",
            times[all_threads], times[1])


if __name__ == "__main__":
    main()

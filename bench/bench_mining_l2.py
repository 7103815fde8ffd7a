"""L=2 mining of a large store against the dense float32 BLAS road, and its thread scaling.

The store is shaped like a prepared table: 200,000 rows x 30 columns x 8 bins (240 items), one item
per column and row, skewed bin frequencies and labels that lean on a few columns; K = 200 (and 2000).

Baseline, the road a NumPy user with BLAS would take for the same patterns, at the same thread count:
the rows cut into chunks spread over a pool of as many threads (BLAS itself on one thread per call);
per chunk the dense one-hot block B and the utility block U in float32, per class B_c.T @ B_c (pair
supports and class counts, singles on the diagonal) and U.T @ B (pair utilities); the chunks' sums,
then every gain, the hot path's gates and the top K by utility. Its pattern set is checked equal to
ours (utilities within float32 rounding, gains to 1e-9) before anything is timed.

Rows printed: ours against the BLAS road at 1 and at all threads (ratio = baseline time / ours; goal
3x at all threads), ours at 2, 4 and all threads against ours at one (the speed-up; goal 0.6 x the
thread count at all threads), each with our multiple of the memory floor: one read of the store's
rows (4-byte ids and 8-byte utilities) and the labels at the bandwidth of a NumPy copy with the same
thread count, measured in the same run. Times are medians of runs that alternate ours and the
baseline, so both see the same load on a shared machine (scaling figures stay noisy there).
Pass a smaller row count as the first argument for a quick run.
"""
import contextlib
import os
import pathlib
import statistics
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from common import row  # noqa: E402

N_COLS, N_BINS, G, N_CLS = 30, 8, 0.0, 2
CHUNK_ROWS = 8192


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
# Timing on a shared machine


@contextlib.contextmanager
def team(n):
    """Our OpenMP team at n threads; BLAS at one thread per call (the baseline runs its own pool)."""
    from threadpoolctl import threadpool_limits

    import _tarsel_core as core
    old = core.openmp_get_max_threads()
    try:
        with threadpool_limits(1, user_api="blas"):
            core.openmp_set_num_threads(n)
            yield
    finally:
        core.openmp_set_num_threads(old)


def alternating_medians(fns, repeat):
    """Median wall time of each function, the functions run in turn, once each per round."""
    for fn in fns:
        fn()
    times = [[] for _ in fns]
    for _ in range(repeat):
        for fn, out in zip(fns, times):
            t0 = time.perf_counter()
            result = fn()
            out.append(time.perf_counter() - t0)
            del result
    return [statistics.median(t) for t in times]


def copy_bandwidth(n_threads, nbytes=256 * 2**20, repeat=5):
    """Bytes read plus written per second by a NumPy copy split into row blocks over n_threads."""
    src = np.random.default_rng(0).random((nbytes // 4096, 512))
    dst = np.empty_like(src)
    spans = [slice(int(b[0]), int(b[-1]) + 1) for b in np.array_split(np.arange(src.shape[0]), n_threads)]
    with ThreadPoolExecutor(n_threads) as pool:
        def copy_all():
            list(pool.map(lambda s: np.copyto(dst[s], src[s]), spans))
        seconds = alternating_medians([copy_all], repeat)[0]
    return 2 * src.nbytes / seconds


def floor_note(seconds, nbytes, bandwidth):
    floor = nbytes / bandwidth
    return f"{seconds / floor:5.1f}x floor ({nbytes / 2**20:.0f} MiB at {bandwidth / 1e9:.0f} GB/s)"


# ------------------------------------------------------------------------------------------------
# The dense float32 BLAS road


def entropy(counts, n):
    n = np.asarray(n, dtype=float)
    with np.errstate(divide="ignore", invalid="ignore"):
        p = counts / n[..., None]
        t = np.where(counts > 0, -p * np.log(np.where(counts > 0, p, 1.0)), 0.0)
    return np.where(n > 0, t.sum(axis=-1), 0.0)


def gain(child, n_child, root, N):
    h = entropy(root, N) - (n_child / N * entropy(child, n_child)
                            + (N - n_child) / N * entropy(root - child, N - n_child))
    return np.where(n_child == N, np.nan, h)


def chunk_products(items, utils, y, n_items, sl):
    """Per-class pair counts (n_cls x n x n) and U.T @ B (n x n) of one row chunk, in float32."""
    idx = items[sl] - 1
    m = idx.shape[0]
    at = (np.arange(m)[:, None], idx)
    B = np.zeros((m, n_items), np.float32)
    B[at] = 1.0
    U = np.zeros((m, n_items), np.float32)
    U[at] = utils[sl]
    yc = y[sl]
    counts = np.empty((N_CLS, n_items, n_items), np.float32)
    for c in range(N_CLS):
        Bc = B[yc == c]
        counts[c] = Bc.T @ Bc
    return counts, U.T @ B


def blas_top_k(items, utils, y, K, pool, n_threads):
    """Top-K singles and pairs by utility with the hot path's gates: {items tuple: (utility, gain)}."""
    n_rows, n_cols = items.shape
    n_items = n_cols * N_BINS
    # chunks of at most CHUNK_ROWS rows, as many as a multiple of the pool's threads (no half-empty last wave)
    n_chunks = -(-max(1, -(-n_rows // CHUNK_ROWS)) // n_threads) * n_threads
    spans = [slice(int(b[0]), int(b[-1]) + 1) for b in np.array_split(np.arange(n_rows), n_chunks) if b.size]
    parts = list(pool.map(lambda s: chunk_products(items, utils, y, n_items, s), spans))
    cls = np.sum([p[0] for p in parts], axis=0, dtype=np.float64)   # exact: counts below 2^24 per chunk
    P = np.sum([p[1] for p in parts], axis=0, dtype=np.float64)
    cls = np.moveaxis(cls, 0, -1)                  # n x n x n_cls
    support = cls.sum(axis=-1)
    pair_u = P + P.T
    row_u = utils.sum(axis=1)
    flat = (items - 1).ravel()
    riu = np.bincount(flat, weights=utils.ravel(), minlength=n_items)
    twu = np.bincount(flat, weights=np.repeat(row_u, n_cols), minlength=n_items)
    root = np.bincount(y, minlength=N_CLS).astype(float)
    N = y.size
    single_cls = np.diagonal(cls, axis1=0, axis2=1).T
    single_ig = gain(single_cls, np.diagonal(support), root, N)
    pair_ig = gain(cls, support, root, N)
    min_util = np.sort(riu)[::-1][min(K, n_items) - 1]
    prom = twu >= min_util
    # pattern items in the miner's order: lower weighted utility first (smaller id on ties)
    order = np.lexsort((np.arange(n_items), twu))
    rank = np.empty(n_items, dtype=np.int64)
    rank[order] = np.arange(n_items)
    col = np.arange(n_items) // N_BINS
    first = prom & ~(G >= single_ig) & (riu > 0)      # a NaN gain does not stop an item from starting pairs
    second = prom & ~(G >= single_ig)
    lower = rank[:, None] < rank[None, :]
    ok = (lower & (col[:, None] != col[None, :]) & first[:, None] & second[None, :] & (support > 0)
          & (pair_u >= min_util) & (pair_u > 0) & (pair_ig > G))
    a, b = np.nonzero(ok)
    s = np.nonzero(prom & (riu >= min_util) & (riu > 0) & (single_ig > G))[0]
    util = np.concatenate([riu[s], pair_u[a, b]])
    igs = np.concatenate([single_ig[s], pair_ig[a, b]])
    keep = np.argsort(-util, kind="stable")[:K]
    out = {}
    for k in keep:
        key = (int(s[k]) + 1,) if k < s.size else (int(a[k - s.size]) + 1, int(b[k - s.size]) + 1)
        out[key] = (float(util[k]), float(igs[k]))
    ranked = np.sort(util)[::-1]
    margin = (ranked[K - 1] - ranked[K]) / ranked[K - 1] if util.size > K else np.inf
    return out, margin


def check_equal(ours, base, margin):
    got = {tuple(p.items): (p.utility, p.ig) for p in ours}
    assert margin > 1e-5, "the K-th and the next utility lie within float32 rounding"
    assert set(got) == set(base), "pattern sets differ"
    for k, (u, g) in base.items():
        assert abs(got[k][0] - u) <= 1e-4 * abs(u), (k, got[k], u)
        assert abs(got[k][1] - g) <= 1e-9 and not np.isnan(g), (k, got[k], g)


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
    counts = sorted({1, 2, 4, all_threads})
    moved = items.size * (4 + 8) + y.size * 8
    print(f"# store of {n_rows} rows x {N_COLS * N_BINS} items built in {time.perf_counter() - t0:.1f} s; "
          f"{all_threads} threads, {os.cpu_count()} cores (shared machine: figures may be noisy)", flush=True)
    for K in (200, 2000):
        def ours():
            return core.mine_patterns_l2(td, y, N_CLS, K, G)

        times, base_times, notes = {}, {}, {}
        for t in counts:
            with team(t), ThreadPoolExecutor(t) as pool:
                def base():
                    return blas_top_k(items, utils, y, K, pool, t)

                check_equal(ours(), *base())
                if t in (1, all_threads):
                    times[t], base_times[t] = alternating_medians([ours, base], repeat=5)
                else:
                    times[t] = alternating_medians([ours], repeat=3)[0]
                notes[t] = floor_note(times[t], moved, copy_bandwidth(t))
        print(f"# K={K}: {len(ours())} patterns, the same as the BLAS road's at {', '.join(map(str, counts))} threads",
              flush=True)
        for t in (1, all_threads):
            goal = "; goal 3x" if t == all_threads else ""
            row(f"mine_patterns_l2 K={K}, {t} thr vs BLAS road{goal}", times[t], base_times[t])
        for t in counts[1:]:
            goal = f"; goal {0.6 * t:.1f}x" if t == all_threads else ""
            row(f"mine_patterns_l2 K={K}, {t} thr vs 1 thr{goal}", times[t], times[1])
        for t in counts:
            print(f"#   K={K}, ours at {t} thr: {notes[t]}", flush=True)


if __name__ == "__main__":
    main()

"""prepare_and_mine_l1_fixed_numeric + get_csr on 1,000,000 x 50 float32 (normal and exponential columns),
B = 10, K = 200, at 1 thread and at one thread per core, against:
- the classic road, this module's own: prepare_transactions (on the table as float64, which it needs) +
  mine_patterns (L = 1) + build_train_matrix_csr, each on the team;
- the NumPy road (fused_numpy_road.fixed_road): per column one pool task (np.partition quantile edges,
  np.searchsorted codes, one np.bincount for the supports and class counts), vectorised gains and the
  top-K, the CSR from the patterns' row lists through SciPy; columns over a pool of as many threads.
Outputs are checked first: the classic road's edges are ours and its patterns are ours up to the rounding
of its utilities to 6 decimals (common patterns with equal matrix columns are counted); the NumPy road's
patterns, supports, gains and CSR are ours. Ours and each baseline are timed alternately. Each row gives
our multiple of the memory floor (reading the table, writing the COO pair and the CSR structure) at the
bandwidth of a NumPy copy measured in the same run. Then the load average, our speed-up from one thread
to one per core (also on a 5,000 x 200 table) and the peak resident size above the input of ours and of
the classic road, each in a fresh process.

`--sklearn` adds a weaker baseline beside them: scikit-learn's KBinsDiscretizer(quantile) one-hot and
SelectKBest(mutual_info_classif) on 5 columns, scaled to 50 (it selects by mutual information, not by
our utility, so its patterns are not ours)."""
import os
import pathlib
import sys
import warnings
from functools import partial

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import fused_numpy_road as road  # noqa: E402
from common import (copy_bandwidth, floor_note, make_pool, median_pair, median_time, peak_above_resident,  # noqa: E402
                    row, threads)

import _tarsel_core as core  # noqa: E402

N, P, B, K = 1_000_000, 50, 10, 200
CORES = os.cpu_count() or 1


def make_table(n=N, p=P, seed=0):
    rng = np.random.default_rng(seed)
    y = rng.integers(0, 2, n).astype(np.int64)
    w = np.linspace(0.0, 1.0, p, dtype=np.float32)
    X = rng.standard_normal((n, p), dtype=np.float32) + y[:, None].astype(np.float32) * w[None, :]
    X[:, 1::2] = np.exp(X[:, 1::2])  # every other column exponential (skewed)
    return np.ascontiguousarray(X), y


def run_ours(X, y, k=K):
    r = core.prepare_and_mine_l1_fixed_numeric(X, y, B, None, np.zeros(X.shape[1], np.uint8), K=k)
    return r, r.get_csr(X.shape[0], len(r.patterns))


def run_classic(X64, y, k=K):
    none = np.zeros(X64.shape[1], np.uint8)
    td = core.prepare_transactions(X64, y, B, None, none, none, None)
    patterns = core.mine_patterns(td, y, 2, k, 1, 0.0)
    return td, patterns, core.build_train_matrix_csr(td, patterns)


def check_classic(r, csr, classic):
    """The classic road's edges are ours; how many of our patterns it also chose, and with equal columns."""
    td, patterns, (indptr, indices) = classic
    assert td.all_edges == r.td.all_edges, "edges differ from prepare_transactions"
    mine = sp.csr_matrix((np.ones(len(csr[1])), csr[1], csr[0]), shape=(len(csr[0]) - 1, len(r.patterns))).tocsc()
    theirs = sp.csr_matrix((np.ones(len(indices)), indices, indptr), shape=(len(indptr) - 1, len(patterns))).tocsc()
    col_of = {td.item_map[p.items[0]]: j for j, p in enumerate(patterns)}
    same = equal = 0
    for j, p in enumerate(r.patterns):
        c = col_of.get(r.td.item_map[p.items[0]])
        if c is None:
            continue
        same += 1
        a, b = mine[:, j], theirs[:, c]
        equal += int(a.nnz == b.nnz and np.array_equal(a.indices, b.indices))
    assert same >= 0.9 * len(r.patterns) and equal == same, f"classic road: {same} common patterns, {equal} equal"
    return same, equal


def run_numpy(X, y, pool):
    return road.fixed_road(X, y, B, K, pool)


def check_numpy(r, csr, numpy_out):
    columns, patterns, road_csr = numpy_out
    road.check_fit(r, columns, patterns, road_csr, csr, road.bins_of_items(r.td))


def run_sklearn(X, y, cols, k, threads):
    from sklearn.feature_selection import SelectKBest, mutual_info_classif
    from sklearn.preprocessing import KBinsDiscretizer
    kb = KBinsDiscretizer(n_bins=B, encode="onehot", strategy="quantile", quantile_method="linear", subsample=None)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        M = kb.fit_transform(X[:, cols])
    score = partial(mutual_info_classif, discrete_features=True, n_jobs=threads)
    sel = SelectKBest(score, k=min(k, M.shape[1]))
    return kb, sel.fit_transform(M, y).tocsr()


def peak(call, threads_):
    here = str(pathlib.Path(__file__).resolve().parent)
    setup = (f"import numpy as np\nimport _tarsel_core as core\nimport bench_fused_fixed as b\nX, y = b.make_table()\n"
             f"X64 = X.astype(np.float64) if 'classic' in {call!r} else None\n"
             f"core.openmp_set_num_threads({threads_})")
    return peak_above_resident(here, setup, call)


def main(sklearn=False):
    print(f"  load average at the start: {' '.join(f'{v:.2f}' for v in os.getloadavg())}", flush=True)
    X, y = make_table()
    X64 = X.astype(np.float64)
    pool_all = make_pool(CORES)
    r, csr = run_ours(X, y)
    same, equal = check_classic(r, csr, run_classic(X64, y))
    check_numpy(r, csr, run_numpy(X, y, pool_all))
    nnz = len(csr[1])
    moved = X.nbytes + 8 * nnz + 4 * nnz + 4 * (N + 1)
    label = f"fixed_numeric {N:,}x{P} f32 B={B} K={K} + get_csr"
    times = {}
    for t in sorted({1, CORES}):
        pool = None if t == 1 else pool_all
        with threads(t, blas=1):
            bw = copy_bandwidth(t)
            ours, base = median_pair(lambda: run_ours(X, y), lambda: run_classic(X64, y), repeat=3)
            row(f"{label}, {t} thr vs classic road", ours, base, floor_note(ours, moved, bw))
            ours2, base2 = median_pair(lambda: run_ours(X, y), lambda: run_numpy(X, y, pool), repeat=3)
            row(f"{label}, {t} thr vs NumPy road", ours2, base2, floor_note(ours2, moved, bw))
            times[t] = min(ours, ours2)
            if sklearn:
                cols = list(range(5))
                base3 = median_time(lambda: run_sklearn(X, y, cols, K * len(cols) // P, t), repeat=1, warmup=0)
                row(f"{label}, {t} thr vs scikit-learn (weaker road, scaled)", times[t], base3 * P / len(cols))
    print(f"  {same}/{len(r.patterns)} of our patterns among the classic road's (it rounds utilities to 6 "
          f"decimals), {equal} of them with equal matrix columns; NumPy road equal; nnz {nnz}", flush=True)
    if CORES > 1:
        print(f"  scaling {N}x{P}: {times[1] / times[CORES]:.2f}x from 1 to {CORES} threads", flush=True)
        Xs, ys = make_table(5000, 200)
        with threads(1, blas=1):
            one = median_time(lambda: run_ours(Xs, ys), repeat=7)
        with threads(CORES, blas=1):
            many = median_time(lambda: run_ours(Xs, ys), repeat=7)
        print(f"  scaling 5000x200: {one / many:.2f}x from 1 to {CORES} threads ({one * 1e3:.1f} ms on one thread)",
              flush=True)
    if pool_all is not None:
        pool_all.shutdown()
    print(f"  load average at the end: {' '.join(f'{v:.2f}' for v in os.getloadavg())}", flush=True)
    ours_peak = peak("b.run_ours(X, y)", CORES)
    classic_peak = peak("b.run_classic(X64, y)", CORES)
    print(f"  peak RSS above the input: ours {ours_peak / 2**20:.0f} MiB, classic road {classic_peak / 2**20:.0f} MiB "
          f"(ratio {ours_peak / classic_peak:.2f})", flush=True)


if __name__ == "__main__":
    main(sklearn="--sklearn" in sys.argv)

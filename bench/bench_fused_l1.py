"""prepare_and_mine_l1 + get_csr, B = 10, K = 200, at 1 thread and at one thread per core, on
1. the numeric table of bench_fused_fixed (1,000,000 x 50 float32, normal and exponential columns);
2. 500,000 x (40 numeric + 10 categorical columns of 50 categories, object arrays of Python strings),
   float64;
against
- the classic road, this module's own: prepare_transactions (float64) + mine_patterns (L = 1) +
  build_train_matrix_csr, each on the team;
- the NumPy road (fused_numpy_road): fixed_road on table 1, mixed_road on table 2 (its categorical codes by
  np.unique of each column's strings), columns over a pool of as many threads.
Outputs are checked first: the classic road's edges are ours and its patterns ours up to the rounding of
its utilities to 6 decimals (common patterns with equal matrix columns are counted); the NumPy road's
patterns, supports, gains and CSR are ours. Ours and each baseline are timed alternately; each row gives
our multiple of the memory floor (reading the table, writing the COO pair and the CSR structure) at the
bandwidth of a NumPy copy measured in the same run. Then the load average, on table 2 the time of B = -1
(automatic count per column) against B = 10, 200,000 rows of 10 categorical columns of 20,000 categories
against 50, and the peak resident size above the input of ours and of the classic road, each in a fresh
process.

`--sklearn` adds a weaker baseline beside them on table 2: KBinsDiscretizer(one-hot, quantile) on the
numeric columns, OneHotEncoder on the categorical ones and SelectKBest(mutual_info_classif) with
n_jobs = our thread count, timed on the first fifth of the rows and scaled; it selects by mutual
information, not by our utility, so its 200 columns are not ours."""
import functools
import os
import pathlib
import sys

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import bench_fused_fixed as fixed  # noqa: E402
import fused_numpy_road as road  # noqa: E402
from common import (copy_bandwidth, floor_note, make_pool, median_pair, median_time, peak_above_resident,  # noqa: E402
                    row, threads)

import _tarsel_core as core  # noqa: E402

N, P_NUM, P_CAT, K, B = 500_000, 40, 10, 200, 10
CORES = os.cpu_count() or 1


def make_table(n=N, p_num=P_NUM, p_cat=P_CAT, n_categories=50, seed=0):
    rng = np.random.default_rng(seed)
    y = rng.integers(0, 2, n).astype(np.int64)
    X = np.zeros((n, p_num + p_cat))
    X[:, :p_num] = rng.normal(size=(n, p_num)) + y[:, None] * np.linspace(0.0, 1.0, p_num)[None, :]
    vocab = np.array([f"c{v}" for v in range(n_categories)], dtype=object)
    cats = [None] * p_num + [vocab[(rng.integers(0, n_categories, n) + y * rng.integers(0, 3, n)) % n_categories]
                             for _ in range(p_cat)]
    is_cat = np.r_[np.zeros(p_num, np.uint8), np.ones(p_cat, np.uint8)]
    return np.ascontiguousarray(X), y, cats, is_cat


def ours(X, y, cats, is_cat, B_=B):
    r = core.prepare_and_mine_l1(X, y, B_, None, is_cat, np.zeros(len(is_cat), np.uint8), cats, K=K)
    return r, r.get_csr(X.shape[0], len(r.patterns))


def classic(X64, y, cats, is_cat):
    td = core.prepare_transactions(X64, y, B, None, is_cat, np.zeros(len(is_cat), np.uint8), cats)
    patterns = core.mine_patterns(td, y, 2, K, 1, 0.0)
    return td, patterns, core.build_train_matrix_csr(td, patterns)


def sklearn_road(X, y, cats, is_cat, threads_):
    from sklearn.feature_selection import SelectKBest, mutual_info_classif
    from sklearn.preprocessing import KBinsDiscretizer, OneHotEncoder
    num = X[:, is_cat == 0]
    kb = KBinsDiscretizer(n_bins=B, encode="onehot", strategy="quantile", quantile_method="linear", subsample=None)
    A = kb.fit_transform(num)
    C = OneHotEncoder().fit_transform(np.column_stack([c for c in cats if c is not None]))
    M = sp.hstack([A, C], format="csr")
    score = functools.partial(mutual_info_classif, discrete_features=True, n_jobs=threads_)
    return SelectKBest(score, k=K).fit_transform(M, y).tocsr()


def peak(setup_table, call):
    here = str(pathlib.Path(__file__).resolve().parent)
    setup = (f"import numpy as np\nimport _tarsel_core as core\nimport bench_fused_l1 as b\n{setup_table}\n"
             f"core.openmp_set_num_threads({CORES})")
    return peak_above_resident(here, setup, call)


def compare(label, X, y, cats, is_cat, numpy_run, pool_all):
    """The checked rows of one table against the classic road and the NumPy road, at 1 and all threads."""
    X64 = np.ascontiguousarray(X, dtype=np.float64)
    r, csr = ours(X, y, cats, is_cat)
    same, equal = fixed.check_classic(r, csr, classic(X64, y, cats, is_cat))
    columns, patterns, road_csr = numpy_run(pool_all)
    road.check_fit(r, columns, patterns, road_csr, csr, road.bins_of_items(r.td))
    nnz = len(csr[1])
    moved = X.nbytes + 12 * nnz + 4 * (X.shape[0] + 1)
    for t in sorted({1, CORES}):
        pool = None if t == 1 else pool_all
        with threads(t, blas=1):
            bw = copy_bandwidth(t)
            a, b = median_pair(lambda: ours(X, y, cats, is_cat), lambda: classic(X64, y, cats, is_cat), repeat=3)
            row(f"{label}, {t} thr vs classic road", a, b, floor_note(a, moved, bw))
            a, b = median_pair(lambda: ours(X, y, cats, is_cat), lambda: numpy_run(pool), repeat=3)
            row(f"{label}, {t} thr vs NumPy road", a, b, floor_note(a, moved, bw))
    print(f"  {same}/{len(r.patterns)} of our patterns among the classic road's (it rounds utilities to 6 "
          f"decimals), {equal} of them with equal matrix columns; NumPy road equal; nnz {nnz}", flush=True)


def main(sklearn=False):
    print(f"  load average at the start: {' '.join(f'{v:.2f}' for v in os.getloadavg())}", flush=True)
    pool_all = make_pool(CORES)
    Xf, yf = fixed.make_table()
    none = np.zeros(Xf.shape[1], np.uint8)
    compare(f"prepare_and_mine_l1 {Xf.shape[0]:,}x{Xf.shape[1]} f32 numeric B={B} K={K} + get_csr", Xf, yf, None,
            none, lambda pool: road.fixed_road(Xf, yf, B, K, pool), pool_all)
    del Xf, yf

    X, y, cats, is_cat = make_table()
    compare(f"prepare_and_mine_l1 {N:,}x({P_NUM}+{P_CAT} cat) B={B} K={K} + get_csr", X, y, cats, is_cat,
            lambda pool: road.mixed_road(X, y, cats, is_cat, B, K, pool), pool_all)
    with threads(CORES, blas=1):
        t10 = median_time(lambda: ours(X, y, cats, is_cat), repeat=3)
        t_auto = median_time(lambda: ours(X, y, cats, is_cat, B_=-1), repeat=3)
    print(f"  B=-1: {t_auto:.3f} s, {t_auto / t10:.2f}x the time of B=10 ({CORES} threads)", flush=True)
    if sklearn:
        m = N // 5
        with threads(CORES, blas=1):
            t_sk = median_time(lambda: sklearn_road(X[:m], y[:m], [None if c is None else c[:m] for c in cats],
                                                    is_cat, CORES), repeat=1, warmup=0) * (N / m)
        row(f"prepare_and_mine_l1 {N:,}x({P_NUM}+{P_CAT} cat), {CORES} thr vs scikit-learn (weaker road, scaled)",
            t10, t_sk)
    del X, cats

    Xs, ys, cs, ms = make_table(200_000, 0, 10, 50, seed=1)
    Xl, yl, cl, ml = make_table(200_000, 0, 10, 20_000, seed=1)
    with threads(CORES, blas=1):
        t50 = median_time(lambda: ours(Xs, ys, cs, ms), repeat=3)
        t20k = median_time(lambda: ours(Xl, yl, cl, ml), repeat=3)
    print(f"  200000 rows x 10 categorical: 20000 categories {t20k:.3f} s, 50 categories {t50:.3f} s "
          f"({t20k / t50:.2f}x)", flush=True)
    del Xs, cs, Xl, cl
    if pool_all is not None:
        pool_all.shutdown()
    print(f"  load average at the end: {' '.join(f'{v:.2f}' for v in os.getloadavg())}", flush=True)

    table = "X, y, cats, is_cat = b.make_table()\nX64 = X.copy()"
    p_ours = peak(table, "b.ours(X, y, cats, is_cat)")
    p_classic = peak(table, "b.classic(X64, y, cats, is_cat)")
    print(f"  peak RSS above the input (table 2): ours {p_ours / 2**20:.0f} MiB, classic road "
          f"{p_classic / 2**20:.0f} MiB ({p_ours / p_classic:.2f}x)", flush=True)


if __name__ == "__main__":
    main(sklearn="--sklearn" in sys.argv)

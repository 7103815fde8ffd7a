"""prepare_and_mine_l1_fixed_numeric (plus get_csr) on 1,000,000 x 50 float32 (normal and exponential
columns), B = 10, K = 200, against two baselines giving the same kind of CSR matrix of selected bins:
- scikit-learn: KBinsDiscretizer(n_bins=10, encode="onehot", strategy="quantile") +
  SelectKBest(mutual_info_classif(discrete_features=True)), mutual information on as many jobs as
  our threads;
- the classic road: prepare_transactions + mine_patterns (L = 1) + build_train_matrix_csr, which needs
  a float64 table.
Then our speed-up from one thread to one per core (also on a 5,000 x 200 table), the peak resident size
above the input of ours and of the classic road, each in a fresh process, and the matrices' nnz.

By default the scikit-learn baseline is timed on the first 5 columns (k = 20) and scaled to 50 columns
(columns are alike and independent); `--full` times it on every column."""
import os
import pathlib
import sys
import warnings
from functools import partial

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from common import median_time, peak_above_resident, row  # noqa: E402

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
    import _tarsel_core as core
    r = core.prepare_and_mine_l1_fixed_numeric(X, y, B, None, np.zeros(X.shape[1], np.uint8), K=k)
    return r, r.get_csr(X.shape[0], len(r.patterns))


def run_classic(X, y, k=K):
    import _tarsel_core as core
    none = np.zeros(X.shape[1], np.uint8)
    td = core.prepare_transactions(X.astype(np.float64), y, B, None, none, none, None)
    patterns = core.mine_patterns(td, y, 2, k, 1, 0.0)
    return td, patterns, core.build_train_matrix_csr(td, patterns)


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


def check_sklearn(r, kb, cols):
    """Our edges, mapped back to raw units, are the quantile discretizer's."""
    td = r.td
    for c, j in enumerate(cols):
        ours = np.asarray(td.all_edges[j]) * td.col_range[j] + td.col_min[j]
        assert np.allclose(ours, kb.bin_edges_[c], rtol=1e-6, atol=1e-6), f"column {j}: edges differ"


def check_classic(r, csr, classic):
    td, patterns, (indptr, indices) = classic
    assert td.all_edges == r.td.all_edges, "edges differ from prepare_transactions"
    ours = sorted(r.td.item_map[pe.items[0]] for pe in r.patterns)
    theirs = sorted(td.item_map[pe.items[0]] for pe in patterns)
    return len(set(ours) & set(theirs)), len(ours), len(indices)


def peak(call, threads):
    here = str(pathlib.Path(__file__).resolve().parent)
    setup = (f"import _tarsel_core as core\nimport bench_fused_fixed as b\nX, y = b.make_table()\n"
             f"core.openmp_set_num_threads({threads})")
    return peak_above_resident(here, setup, call)


def main(full=False):
    import _tarsel_core as core
    X, y = make_table()
    old = core.openmp_get_max_threads()
    cols = list(range(P)) if full else list(range(5))
    k_ref = K if full else K * len(cols) // P
    try:
        times = {}
        for threads in (CORES, 1):
            core.openmp_set_num_threads(threads)
            got = []
            times[threads] = median_time(lambda: got.append(run_ours(X, y)), repeat=3)
            r, csr = got[-1]
            kb = []
            base = median_time(lambda: kb.append(run_sklearn(X, y, cols, k_ref, threads)), repeat=1, warmup=0)
            check_sklearn(r, kb[-1][0], cols)
            row(f"fixed L1 fit {N}x{P} f32 B={B} K={K} vs sklearn threads={threads}", times[threads],
                base * P / len(cols))
            classic = []
            base = median_time(lambda: classic.append(run_classic(X, y)), repeat=1, warmup=0)
            same, total, nnz_classic = check_classic(r, csr, classic[-1])
            row(f"fixed L1 fit {N}x{P} f32 B={B} K={K} vs classic road threads={threads}", times[threads], base)
            print(f"  nnz ours {len(csr[1])}, classic road {nnz_classic}; {same}/{total} of our patterns among the "
                  f"classic road's; edges equal to prepare_transactions' and to the discretizer's"
                  + ("" if full else "; sklearn scaled from 5 columns"), flush=True)
        print(f"  scaling {N}x{P}: {times[1] / times[CORES]:.2f}x from 1 to {CORES} threads "
              f"(goal {0.6 * CORES:.1f}x)", flush=True)
        Xs, ys = make_table(5000, 200)
        core.openmp_set_num_threads(1)
        one = median_time(lambda: run_ours(Xs, ys), repeat=7)
        core.openmp_set_num_threads(CORES)
        many = median_time(lambda: run_ours(Xs, ys), repeat=7)
        print(f"  scaling 5000x200: {one / many:.2f}x from 1 to {CORES} threads (goal {0.6 * CORES:.1f}x; "
              f"{one * 1e3:.1f} ms on one thread)", flush=True)
    finally:
        core.openmp_set_num_threads(old)
    ours = peak("b.run_ours(X, y)", CORES)
    classic = peak("b.run_classic(X, y)", CORES)
    print(f"  peak RSS above the input: ours {ours / 2**20:.0f} MiB, classic road {classic / 2**20:.0f} MiB "
          f"(ratio {ours / classic:.2f}, goal at most 0.5)", flush=True)


if __name__ == "__main__":
    main(full="--full" in sys.argv)

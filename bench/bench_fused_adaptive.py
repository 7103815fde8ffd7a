"""select_adaptive_bins on 500,000 x 50 float64 (candidates 2 .. 32, ratio 0.01, sample fractions 0.2
and 1.0) against a scikit-learn reference: a StratifiedShuffleSplit sample, per column and candidate a
quantile KBinsDiscretizer and mutual_info_score, the elbow stop in Python and np.searchsorted
pre-coding; the reference runs one column per thread of a pool, at the same thread count as ours.
Then our speed-up from one thread to one per core (also on a 5,000 x 200 table) and our peak resident
size above the input, measured in a fresh process.

By default the reference is timed on the first 10 columns and scaled to 50 (columns are alike and
independent); `--full` times it on every column."""
import math
import os
import pathlib
import sys
import warnings
from concurrent.futures import ThreadPoolExecutor

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from common import median_time, peak_above_resident, row  # noqa: E402

N, P = 500_000, 50
CANDS = [2, 3, 4, 6, 8, 12, 16, 24, 32]
RATIO = 0.01
CORES = os.cpu_count() or 1


def make_table(n=N, p=P, seed=0):
    rng = np.random.default_rng(seed)
    y = rng.integers(0, 2, n).astype(np.int64)
    w = np.linspace(0.0, 1.5, p)
    X = rng.normal(size=(n, p)) + y[:, None] * w[None, :]
    X[:, ::3] = np.exp(X[:, ::3])  # skewed columns too
    return X, y


def run_ours(X, y, frac):
    import _tarsel_core as core
    return core.select_adaptive_bins(X, y, 2, None, np.zeros(X.shape[1], np.uint8), CANDS, RATIO, frac, 42)


def reference_sample(y, frac):
    from sklearn.model_selection import StratifiedShuffleSplit
    if not 0.0 < frac < 1.0:
        return np.arange(len(y))
    split = StratifiedShuffleSplit(n_splits=1, train_size=frac, random_state=42)
    rows, _ = next(split.split(np.zeros(len(y)), y))
    return np.sort(rows)


def reference_column(xs, ys, x):
    """(chosen count, edges, codes of every row) of one column by the elbow stop."""
    from sklearn.metrics import mutual_info_score
    from sklearn.preprocessing import KBinsDiscretizer
    prev, chosen, fitted = 0.0, CANDS[0], {}
    for ci, nb in enumerate(CANDS):
        kb = KBinsDiscretizer(n_bins=nb, encode="ordinal", strategy="quantile", quantile_method="linear",
                              subsample=None)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            codes = kb.fit_transform(xs[:, None]).ravel()
        fitted[nb] = kb.bin_edges_[0]
        g = mutual_info_score(ys, codes) / math.log(2)
        if prev > 0 and RATIO > (g - prev) / (prev + 1e-9):
            chosen = CANDS[ci - 1]
            break
        chosen, prev = nb, g
    edges = fitted[chosen]
    codes = np.clip(np.searchsorted(edges[1:-1], x, side="right"), 0, len(edges) - 2).astype(np.int32)
    return chosen, edges, codes


def run_reference(X, y, frac, threads, cols):
    rows = reference_sample(y, frac)
    ys = y[rows]

    def one(j):
        return reference_column(X[rows, j], ys, X[:, j])

    if threads == 1:
        return [one(j) for j in cols]
    with ThreadPoolExecutor(threads) as pool:
        return list(pool.map(one, cols))


def check(ours, X, ref):
    """Our codes are np.searchsorted of our edges; agreement with the reference's choices."""
    codes = ours.get_X_codes()
    for c, col in enumerate(ours.cols):
        e = np.asarray(col.edges)
        want = np.clip(np.searchsorted(e[1:-1], X[:, c], side="right"), 0, col.chosen_b - 1)
        assert np.array_equal(codes[:, c], want), f"column {c}: codes differ from np.searchsorted"
    same = sum(ours.cols[j].chosen_b == b for j, (b, _, _) in enumerate(ref))
    agree = [np.mean(codes[:, j] == rc) for j, (b, _, rc) in enumerate(ref) if ours.cols[j].chosen_b == b]
    return same, len(ref), (min(agree) if agree else float("nan"))


def peak_above_input(frac, threads):
    here = str(pathlib.Path(__file__).resolve().parent)
    setup = (f"import _tarsel_core as core\nimport bench_fused_adaptive as b\nX, y = b.make_table()\n"
             f"core.openmp_set_num_threads({threads})")
    return peak_above_resident(here, setup, f"b.run_ours(X, y, {frac!r})")


def main(full=False):
    import _tarsel_core as core
    X, y = make_table()
    ref_cols = list(range(P)) if full else list(range(10))
    scale = P / len(ref_cols)
    old = core.openmp_get_max_threads()
    try:
        for frac in (0.2, 1.0):
            times = {}
            for threads in (CORES, 1):
                core.openmp_set_num_threads(threads)
                got = []
                times[threads] = median_time(lambda: got.append(run_ours(X, y, frac)), repeat=3)
                ref = []
                base = median_time(lambda: ref.append(run_reference(X, y, frac, threads, ref_cols)),
                                   repeat=1, warmup=0) * scale
                same, total, agree = check(got[-1], X, ref[-1])
                row(f"select_adaptive_bins {N}x{P} frac={frac} threads={threads}", times[threads], base)
                print(f"  same chosen count as the reference in {same}/{total} columns; codes equal on "
                      f"{agree:.4f} of the rows there (the reference scores with linear, we with "
                      f"nearest-rank edges)" + ("" if full else "; reference scaled from 10 columns"),
                      flush=True)
            print(f"  scaling {N}x{P} frac={frac}: {times[1] / times[CORES]:.2f}x from 1 to {CORES} threads "
                  f"(goal {0.6 * CORES:.1f}x)", flush=True)
        Xs, ys = make_table(5000, 200)
        for frac in (0.2, 1.0):
            core.openmp_set_num_threads(1)
            one = median_time(lambda: run_ours(Xs, ys, frac), repeat=7)
            core.openmp_set_num_threads(CORES)
            many = median_time(lambda: run_ours(Xs, ys, frac), repeat=7)
            print(f"  scaling 5000x200 frac={frac}: {one / many:.2f}x from 1 to {CORES} threads "
                  f"(goal {0.6 * CORES:.1f}x; {one * 1e3:.1f} ms on one thread)", flush=True)
    finally:
        core.openmp_set_num_threads(old)
    for frac in (0.2, 1.0):
        above = peak_above_input(frac, CORES)
        codes = 4 * N * P
        sample = 8 * math.ceil(N * frac)
        print(f"  peak RSS above the input, frac={frac}: {above / 2**20:.0f} MiB; goal at most the code matrix "
              f"{codes / 2**20:.0f} MiB + {CORES} sample columns {CORES * sample / 2**20:.0f} MiB = "
              f"{(codes + CORES * sample) / 2**20:.0f} MiB", flush=True)


if __name__ == "__main__":
    main(full="--full" in sys.argv)

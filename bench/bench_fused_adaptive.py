"""select_adaptive_bins + get_X_codes on 500,000 x 50 float64 (candidates 2 .. 32, ratio 0.01,
sample fractions 0.2 and 1.0), at 1 thread and one per core, against:

- the NumPy road (the baseline): per column and class of the sampled rows one np.sort, the
  candidates' nearest-rank edges by index into the column's sorted values, each candidate's class
  table from np.searchsorted of its edges into the classes' sorted values, the entropies and the
  ratio rule vectorised, the linear edges of the chosen count by the same formula, and
  np.searchsorted pre-coding; columns over a thread pool at the same thread count (NumPy releases
  the interpreter lock). It is handed the module's row sample, drawn once outside the timing.
  Its outputs are checked equal to ours first (chosen counts, edges and codes exactly, gains to the
  last few bits: NumPy's log2 is not the C library's);
- a scikit-learn reference, the weaker baseline: a StratifiedShuffleSplit sample, per column and
  candidate a quantile KBinsDiscretizer and mutual_info_score, the elbow stop in Python. Timed on
  the first 10 columns and scaled to 50 (`--full`: every column).

Ours and the NumPy road are timed alternately, best of several runs each. Then our speed-up from one
thread to one per core (also on a 5,000 x 200 table), our peak resident size above the input, and
the load average before and after."""
import math
import os
import pathlib
import sys
import time
import warnings
from concurrent.futures import ThreadPoolExecutor

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from common import best_pair, median_time, peak_above_resident, row, threads  # noqa: E402

N, P = 500_000, 50
CANDS = [2, 3, 4, 6, 8, 12, 16, 24, 32]
RATIO = 0.01
SEED = 42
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
    r = core.select_adaptive_bins(X, y, 2, None, np.zeros(X.shape[1], np.uint8), CANDS, RATIO, frac, SEED)
    return r, r.get_X_codes()


# --- the NumPy road ------------------------------------------------------------------------------

def module_sample(y, frac):
    """The module's stratified sample (the reference model of its generator and shuffle)."""
    from adaptive_ref import sample_rows
    return np.asarray(sample_rows(list(y), 2, frac, SEED), np.int64)


def entropy_bits(tab, totals):
    """Entropy in bits of each column of the class table tab (classes x bins), p = (1 / total) x c,
    summed over the classes in order."""
    with np.errstate(divide="ignore", invalid="ignore"):
        p = (1.0 / totals)[None, :] * tab
        terms = np.where(tab > 0, p * np.log2(p + 1e-12), 0.0)
    h = -terms.sum(axis=0)
    return np.where(h > 0.0, h, 0.0)


def linear_edges(v, nb):
    N = len(v)
    q = (np.arange(nb + 1) * (100.0 / nb)) / 100.0 * (N - 1)
    idx = np.minimum(q.astype(np.int64), N - 1)
    lo, hi = v[idx], v[np.minimum(idx + 1, N - 1)]
    e = np.unique(lo + (q - idx) * (hi - lo))
    return e if len(e) > 1 else np.array([v[0], v[0] + 1e-9])


def numpy_column(xs, cls, K, x):
    """(chosen count, edges, gains, codes of every row x) of one column by the elbow stop."""
    fin = np.isfinite(xs)
    if not fin.all():
        xs, cls = xs[fin], cls[fin]
    N = len(xs)
    assert N >= 10, "the bench table has no column this small"
    v = np.sort(xs)
    by_class = [np.sort(xs[cls == c]) for c in range(K)]
    sizes = np.array([len(s) for s in by_class], np.float64)
    h0 = float(entropy_bits(sizes[:, None], np.array([float(N)]))[0])
    gains, prev, chosen = [], 0.0, CANDS[0]
    for ci, nb in enumerate(CANDS):
        ranks = np.minimum(N - 1, np.round(np.arange(nb + 1) / nb * (N - 1)).astype(np.int64))
        inner = np.unique(v[ranks])[1:-1]
        below = np.array([np.searchsorted(s, inner, side="left") for s in by_class], np.float64)
        tab = np.diff(np.column_stack([np.zeros(K), below, sizes]), axis=1)
        ck = tab.sum(axis=0)
        contrib = np.where(ck > 0, (ck / N) * entropy_bits(tab, ck), 0.0)
        g = h0 - float(np.cumsum(contrib)[-1])  # bins summed in order
        g = 0.0 if (math.isnan(g) or g < 0.0) else g
        gains.append(g)
        if prev > 0.0 and RATIO > (g - prev) / (prev + 1e-9):
            chosen = CANDS[ci - 1]
            break
        chosen, prev = nb, g
    edges = linear_edges(v, chosen)
    codes = np.minimum(np.searchsorted(edges[1:-1], x, side="right"), chosen - 1).astype(np.int32)
    codes[~np.isfinite(x)] = -1
    return chosen, edges, gains, codes


def run_numpy(X, y, rows, pool):
    n, k = X.shape
    cls = y[rows] if rows is not None else y
    K = int(cls.max()) + 1
    out = np.empty((n, k), np.int32)

    def one(j):
        x = np.ascontiguousarray(X[:, j])
        b, e, g, codes = numpy_column(x if rows is None else x[rows], cls, K, x)
        out[:, j] = codes
        return b, e, g

    cols = [one(j) for j in range(k)] if pool is None else list(pool.map(one, range(k)))
    return cols, out


def check_equal(ours, numpy_result):
    r, codes = ours
    cols, ncodes = numpy_result
    worst = 0.0
    for j, (col, (b, e, g)) in enumerate(zip(r.cols, cols)):
        assert col.chosen_b == b, f"column {j}: chosen {col.chosen_b} vs {b}"
        assert np.array_equal(col.edges, e), f"column {j}: edges differ"
        assert len(col.ig_scores) == len(g) and np.allclose(col.ig_scores, g, rtol=1e-12, atol=0)
        worst = max(worst, float(np.max(np.abs(np.subtract(col.ig_scores, g)))))
    assert np.array_equal(codes, ncodes), "codes differ"
    return worst


# --- the weaker scikit-learn reference -----------------------------------------------------------

def sklearn_sample(y, frac):
    from sklearn.model_selection import StratifiedShuffleSplit
    if not 0.0 < frac < 1.0:
        return np.arange(len(y))
    split = StratifiedShuffleSplit(n_splits=1, train_size=frac, random_state=SEED)
    rows, _ = next(split.split(np.zeros(len(y)), y))
    return np.sort(rows)


def sklearn_column(xs, ys, x):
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
    return np.clip(np.searchsorted(edges[1:-1], x, side="right"), 0, len(edges) - 2).astype(np.int32)


def run_sklearn(X, y, frac, pool, cols):
    rows = sklearn_sample(y, frac)
    ys = y[rows]

    def one(j):
        return sklearn_column(X[rows, j], ys, X[:, j])

    return [one(j) for j in cols] if pool is None else list(pool.map(one, cols))


def peak_above_input(frac, n_threads):
    setup = (f"import _tarsel_core as core\nimport bench_fused_adaptive as b\nX, y = b.make_table()\n"
             f"core.openmp_set_num_threads({n_threads})")
    return peak_above_resident(str(HERE), setup, f"b.run_ours(X, y, {frac!r})")


def load_line(when):
    print(f"  load average {when}: " + ", ".join(f"{v:.2f}" for v in os.getloadavg()), flush=True)


def main(full=False, repeat=5):
    import _tarsel_core as core
    load_line("at the start")
    X, y = make_table()
    sk_cols = list(range(P)) if full else list(range(10))
    for frac in (0.2, 1.0):
        rows = None if frac >= 1.0 else module_sample(y, frac)
        times = {}
        for n_threads in (1, CORES):
            pool = None if n_threads == 1 else ThreadPoolExecutor(n_threads)
            with threads(n_threads, blas=1):
                worst = check_equal(run_ours(X, y, frac), run_numpy(X, y, rows, pool))
                ours, base = best_pair(lambda: run_ours(X, y, frac), lambda: run_numpy(X, y, rows, pool), repeat)
                times[n_threads] = ours
                row(f"select_adaptive_bins+codes {N}x{P} frac={frac} threads={n_threads} vs NumPy", ours, base,
                    f"outputs equal; gains within {worst:.1e}")
                sk = median_time(lambda: run_sklearn(X, y, frac, pool, sk_cols), repeat=1, warmup=0) * P / len(sk_cols)
                row(f"  vs scikit-learn reference (weaker baseline)", ours, sk,
                    "" if full else "scaled from 10 columns")
            if pool is not None:
                pool.shutdown()
        print(f"  scaling {N}x{P} frac={frac}: {times[1] / times[CORES]:.2f}x from 1 to {CORES} threads", flush=True)
    Xs, ys = make_table(5000, 200)
    for frac in (0.2, 1.0):
        with threads(1):
            one = min(median_time(lambda: run_ours(Xs, ys, frac), repeat=7) for _ in range(2))
        with threads(CORES):
            many = min(median_time(lambda: run_ours(Xs, ys, frac), repeat=7) for _ in range(2))
        print(f"  scaling 5000x200 frac={frac}: {one / many:.2f}x from 1 to {CORES} threads "
              f"({one * 1e3:.1f} ms on one thread)", flush=True)
    for frac in (0.2, 1.0):
        above = peak_above_input(frac, CORES)
        codes = 4 * N * P
        print(f"  peak RSS above the input, frac={frac}: {above / 2**20:.0f} MiB (the code matrix alone is "
              f"{codes / 2**20:.0f} MiB)", flush=True)
    load_line("at the end")


if __name__ == "__main__":
    main(full="--full" in sys.argv)

"""Pair candidate scoring and the pair transform.

score_pair_candidates_bounded, top_k 64, on 50,000 rows x 30 columns (1,740 candidates, 3 classes,
1 % NaN), at 1 and 8 threads. Baseline (the NumPy brute force): per candidate the operation, one
np.sort of its values and one of each class's values, the edges of every bin count at once and
their class tables by np.searchsorted into the per-class sorted values, the entropies in bits
vectorised over the bin counts; at 8 threads the pairs over a thread pool. The names and gains of
the 64 kept are checked equal first, then both timed alternately, best of 3. With --stress a row
times 200,000 x 50 and reports the peak memory above the input per row, measured in a fresh process.

transform_pair_features on 1,000,000 rows, 200 output columns over 60 (left, right) pairs. Baseline:
the NumPy expression a column at a time (the operation, np.where(np.isfinite(v), v, ref), then
((v - mean) / scale).astype(np.float32)), checked bit-identical; the peak memory above the inputs
and the output is reported.
"""
import os
import pathlib
import subprocess
import sys
import textwrap
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from common import best_pair, make_pool, median_time, pool_map, row, threads  # noqa: E402

import _tarsel_core as core  # noqa: E402

OPS = [np.multiply, lambda a, b: np.abs(a - b), np.add, np.subtract]
PREFIX = ["augmented_pair_prod__", "augmented_pair_absdiff__", "augmented_pair_sum__", "augmented_pair_diff__"]


def scoring_table(n, p, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    X[:, : p // 3] = np.round(X[:, : p // 3], 1)  # some columns with many ties
    X[rng.random((n, p)) < 0.01] = np.nan
    y = (X[:, 0] * X[:, 1] + rng.normal(size=n) > 0).astype(np.int64) + (rng.random(n) < 0.2)
    return np.ascontiguousarray(X), y, [f"f{j}" for j in range(p)]


def bits(counts, totals):
    """Entropies in bits of the rows of a count table, one per row, p = c * (1 / total)."""
    p = counts * (1.0 / np.maximum(totals, 1))[:, None]
    return -(p * np.log2(p + 1e-15)).sum(axis=1)


EDGE_TABLES = {}


def edge_table(top):
    """For B = 2 .. top, each edge's B and j, flattened, and where each B's edges start."""
    if top not in EDGE_TABLES:
        bs = np.concatenate([np.full(b + 1, b) for b in range(2, top + 1)])
        js = np.concatenate([np.arange(b + 1) for b in range(2, top + 1)])
        EDGE_TABLES[top] = (bs, js, np.r_[True, bs[1:] != bs[:-1]])
    return EDGE_TABLES[top]


def numpy_best_gain(s, per_class, cls, m, h):
    """The best gain over B = 2 .. min(u, 12) of one candidate: s its values sorted, per_class the
    values of each class sorted; every B's edges at once, the class table of a B's cells from the
    per-class np.searchsorted of its interior edges."""
    d = s[np.r_[True, s[1:] != s[:-1]]]
    u = len(d)
    if u < 2:
        return 0.0
    bs, js, first = edge_table(min(u, 12))
    pos = (js * (u - 1)) / bs
    lo = np.floor(pos).astype(np.int64)
    frac = pos - lo
    e = frac * d[np.ceil(pos).astype(np.int64)] + (1 - frac) * d[lo]
    keep = first | (e != np.r_[np.nan, e[:-1]])
    e, g = e[keep], bs[keep]
    new_b = np.r_[True, g[1:] != g[:-1]]
    inner = ~(new_b | np.r_[g[1:] != g[:-1], True])
    ie, ig = e[inner], g[inner]
    n_in = np.bincount(ig, minlength=13)
    kept = np.flatnonzero(n_in)  # the B with at least 3 edges
    if not len(kept):
        return 0.0
    order = np.lexsort((ie, ig))
    ie = ie[order]
    below = np.stack([np.searchsorted(c, ie, side="left") for c in per_class], axis=1)
    n_in = n_in[kept]
    # Per B the running counts 0, below its interior edges, all; their differences are its cells.
    off = np.r_[0, np.cumsum(n_in + 2)[:-1]]
    ext = np.empty((len(ie) + 2 * len(kept), len(cls)), np.int64)
    ext[off] = 0
    ext[off + n_in + 1] = cls
    ext[np.arange(len(ie)) + np.repeat(off + 1 - np.r_[0, np.cumsum(n_in)[:-1]], n_in)] = below
    table = np.diff(ext, axis=0)
    valid = np.ones(len(table), bool)
    valid[(off + n_in + 1)[:-1]] = False  # the rows that cross from one B to the next
    table = table[valid]
    tot = table.sum(axis=1)
    cond = np.add.reduceat((tot / m) * bits(table, tot), np.r_[0, np.cumsum(n_in + 1)[:-1]])
    return max(float((h - cond).max()), 0.0)


def numpy_pair(X, finite, lab, k, names, left, right):
    """The candidates of one pair: (-gain, name) for each operation with at least 3 rows."""
    out = []
    both = finite[:, left] & finite[:, right]
    a, b, lb = X[both, left], X[both, right], lab[both]
    masks = [lb == c for c in range(k)]
    for op, f in enumerate(OPS):
        v = f(a, b)
        ok = np.isfinite(v)
        ms = masks if ok.all() else [mc[ok] for mc in masks]
        v = v if ok.all() else v[ok]
        m = len(v)
        if m < 3:
            continue
        per_class = [np.sort(v[mc]) for mc in ms]
        cls = np.array([len(c) for c in per_class])
        h = bits(cls[None, :].astype(np.float64), np.array([m]))[0]
        gain = numpy_best_gain(np.sort(v), per_class, cls, m, h) if h > 0 else 0.0
        out.append((-gain, PREFIX[op] + names[left] + "__" + names[right]))
    return out


def numpy_bounded(X, y, names, top_k, pool=None):
    """The NumPy brute force: per candidate one sort of its values and one of each class's values,
    the class tables of every bin count by np.searchsorted of the edges; pairs over the pool."""
    classes, lab = np.unique(y, return_inverse=True)
    k = len(classes)
    pairs = [(i, j) for i in range(X.shape[1] - 1) for j in range(i + 1, X.shape[1])]
    with np.errstate(all="ignore"):
        finite = np.isfinite(X)
        found = pool_map(pool, lambda ij: numpy_pair(X, finite, lab, k, names, *ij), pairs)
    out = sorted(c for cands in found for c in cands)
    return [(name, -g) for g, name in out[:top_k]], sum(len(c) for c in found)


def peak_bytes_above(module, setup, call):
    """Peak resident bytes of `call` above the resident size after `setup`, in a fresh process that
    has imported everything of bench/<module>.py."""
    code = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {str(pathlib.Path(__file__).resolve().parent)!r})
        from {module} import *
        {setup}
        def status(key):
            for line in open("/proc/self/status"):
                if line.startswith(key):
                    return int(line.split()[1]) * 1024
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        before = status("VmRSS:")
        {call}
        print(status("VmHWM:") - before)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return int(out.stdout.split()[-1])


def bench_scoring(stress):
    X, y, names = scoring_table(50_000, 30)
    for n_threads in (1, 8):
        pool = make_pool(n_threads)
        with threads(n_threads, blas=1):
            got, total = core.score_pair_candidates_bounded(X, y, names, 64)
            want, want_total = numpy_bounded(X, y, names, 64, pool)
            assert total == want_total == 1740
            assert [d["name"] for d in got] == [w[0] for w in want]
            assert np.allclose([d["transform_ig"] for d in got], [w[1] for w in want], rtol=0, atol=1e-12)
            ours, base = best_pair(lambda: core.score_pair_candidates_bounded(X, y, names, 64),
                                   lambda: numpy_bounded(X, y, names, 64, pool), repeat=3)
        if pool is not None:
            pool.shutdown()
        row(f"score_pair_candidates_bounded 50k x 30, top 64, {n_threads} thr", ours, base,
            "vs NumPy brute force" + (" over a pool" if pool is not None else ""))
    if not stress:
        print("  (stress row 200k x 50: run with --stress)", flush=True)
        return
    Xs, ys, ns = scoring_table(200_000, 50, seed=1)
    t = median_time(lambda: core.score_pair_candidates_bounded(Xs, ys, ns, 64), repeat=1, warmup=0)
    peak = peak_bytes_above("bench_pairs_scoring", "X, y, names = scoring_table(200_000, 50, seed=1)",
                            "core.score_pair_candidates_bounded(X, y, names, 64)")
    print(f"  stress 200k x 50 (4,900 candidates): {t:.2f} s, peak above input {peak / 200_000:.1f} bytes/row",
          flush=True)


def transform_spec(n=1_000_000, p=60, width=200, seed=2):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    X[rng.random((n, p)) < 0.01] = np.nan
    pairs = [(i, (i + 1 + j) % p) for i in range(p) for j in range(1)][:60]
    left = np.array([pairs[k % 60][0] for k in range(width)], np.int64)
    right = np.array([pairs[k % 60][1] for k in range(width)], np.int64)
    ops = rng.integers(0, 4, size=width).astype(np.int8)
    refs, means, scales = rng.normal(size=width), rng.normal(size=width), rng.uniform(0.5, 2, size=width)
    return np.ascontiguousarray(X), left, right, ops, refs, means, scales


def numpy_transform(X, left, right, ops, refs, means, scales):
    out = np.empty((X.shape[0], len(left)), dtype=np.float32)
    with np.errstate(all="ignore"):
        for k in range(len(left)):
            a, b = X[:, left[k]], X[:, right[k]]
            v = OPS[ops[k]](a, b)
            v = np.where(np.isfinite(v), v, refs[k])
            out[:, k] = ((v - means[k]) / scales[k]).astype(np.float32)
    return out


def bench_transform():
    args = transform_spec()
    assert np.array_equal(core.transform_pair_features(*args), numpy_transform(*args))
    ours = median_time(lambda: core.transform_pair_features(*args), repeat=3)
    base = median_time(lambda: numpy_transform(*args), repeat=1, warmup=0)
    row("transform_pair_features 1M rows, 200 cols / 60 pairs", ours, base)
    out_bytes = 1_000_000 * 200 * 4
    peak = peak_bytes_above("bench_pairs_scoring", "args = transform_spec()", "core.transform_pair_features(*args)")
    print(f"  peak above inputs and output: {(peak - out_bytes) / 2**20:.1f} MiB", flush=True)


if __name__ == "__main__":
    print(f"load average (1, 5, 15 min): {os.getloadavg()}", flush=True)
    bench_scoring("--stress" in sys.argv)
    bench_transform()

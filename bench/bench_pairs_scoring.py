"""Pair candidate scoring and the pair transform.

score_pair_candidates_bounded, top_k 64, on 50,000 rows x 30 columns (1,740 candidates, 3 classes,
1 % NaN). Baseline (NumPy, vectorised per candidate): the operation, np.unique, the edges of each
bin count, np.searchsorted(side="right") codes, np.bincount class tables and the entropies in bits;
both first checked to give the same 64 names and gains (the checking run is the timed one). With
--stress a row times 200,000 x 50 and reports the peak memory above the input per row, measured in
a fresh process.

transform_pair_features on 1,000,000 rows, 200 output columns over 60 (left, right) pairs. Baseline:
the NumPy expression a column at a time (the operation, np.where(np.isfinite(v), v, ref), then
((v - mean) / scale).astype(np.float32)), checked bit-identical; the peak memory above the inputs
and the output is reported.
"""
import pathlib
import subprocess
import sys
import textwrap
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from common import median_time, row  # noqa: E402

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


def numpy_candidate_gain(v, labels, k):
    m = len(v)
    counts = np.bincount(labels, minlength=k)
    h = bits(counts[None, :].astype(np.float64), np.array([m]))[0]
    if h <= 0:
        return 0.0
    d = np.unique(v)
    u = len(d)
    best = 0.0
    for b in range(2, min(u, 12) + 1):
        pos = (np.arange(b + 1) * (u - 1)) / b
        lo = np.floor(pos).astype(np.int64)
        frac = pos - lo
        e = frac * d[np.ceil(pos).astype(np.int64)] + (1 - frac) * d[lo]
        e = e[np.r_[True, e[1:] != e[:-1]]]
        if len(e) < 3:
            continue
        codes = np.searchsorted(e[1:-1], v, side="right")
        cells = len(e) - 1
        table = np.bincount(codes * k + labels, minlength=cells * k).reshape(cells, k)
        totals = table.sum(axis=1)
        gain = h - ((totals / m) * bits(table, totals)).sum()
        best = max(best, gain)
    return best


def numpy_bounded(X, y, names, top_k):
    classes, labels = np.unique(y, return_inverse=True)
    k = len(classes)
    out = []
    with np.errstate(all="ignore"):
        finite = np.isfinite(X)
        for left in range(X.shape[1] - 1):
            for right in range(left + 1, X.shape[1]):
                a, b = X[:, left], X[:, right]
                both = finite[:, left] & finite[:, right]
                for op, f in enumerate(OPS):
                    v = f(a, b)
                    ok = both & np.isfinite(v)
                    if ok.sum() < 3:
                        continue
                    gain = numpy_candidate_gain(v[ok], labels[ok], k)
                    out.append((-gain, PREFIX[op] + names[left] + "__" + names[right]))
    out.sort()
    return [(name, -g) for g, name in out[:top_k]]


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
    got, total = core.score_pair_candidates_bounded(X, y, names, 64)
    t0 = time.perf_counter()
    want = numpy_bounded(X, y, names, 64)  # timed once: it is also the check
    base = time.perf_counter() - t0
    assert total == 1740
    assert [d["name"] for d in got] == [w[0] for w in want]
    assert np.allclose([d["transform_ig"] for d in got], [w[1] for w in want], rtol=0, atol=1e-9)
    ours = median_time(lambda: core.score_pair_candidates_bounded(X, y, names, 64), repeat=3)
    row("score_pair_candidates_bounded 50k x 30, top 64", ours, base)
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
    bench_scoring("--stress" in sys.argv)
    bench_transform()

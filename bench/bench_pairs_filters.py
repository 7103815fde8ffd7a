"""Strict top-K filters and the pair cache.

strict_topk_filter_dense on 100,000 x 2,000 float32, half of the columns indicators, top_k 500.
Baseline (NumPy): a per-column scorer (indicator codes or the quantile codes by np.sort and the
interpolated cuts, np.bincount class tables, entropies in bits), scores checked equal.

strict_topk_filter_csc and _csc64 on 1,000,000 x 20,000 at 0.2 % density (98 % indicator columns),
top_k 2,000. Baseline: per column densify (np.add.at) plus the same NumPy scorer, timed on the first
1,000 columns and scaled to 20,000 (the full run takes minutes), scores checked equal on those
columns. The peak memory above the input is reported per row, for 20,000 and for 5,000 columns.

AugmentedPairCache.score_pair_candidates on the 50,000 x 30 scoring workload: a hit against a miss,
and the time a hit takes per byte digested.
"""
import pathlib
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_pairs_scoring import peak_bytes_above, scoring_table  # noqa: E402
from bench_pairs_selection import quantile_codes  # noqa: E402
from common import median_time, row  # noqa: E402

import _tarsel_core as core  # noqa: E402


def bits(counts, totals):
    p = counts * (1.0 / np.maximum(totals, 1))[:, None]
    return -(p * np.log2(p + 1e-15)).sum(axis=1)


class NumpyScorer:
    def __init__(self, y, bins):
        self.classes, self.labels = np.unique(y, return_inverse=True)
        self.k, self.n, self.bins = len(self.classes), len(y), max(bins, 2)
        counts = np.bincount(self.labels, minlength=self.k).astype(np.float64)
        self.h = bits(counts[None, :], np.array([self.n]))[0]

    def score(self, col, discrete):
        with np.errstate(invalid="ignore"):
            if discrete:
                codes = (np.isfinite(col) & (col > 0.5)).astype(np.int64)
            else:
                codes = np.maximum(quantile_codes(col.astype(np.float64), self.bins), 0)
        cells = int(codes.max()) + 1
        table = np.bincount(codes * self.k + self.labels, minlength=cells * self.k).reshape(cells, self.k)
        totals = table.sum(axis=1)
        return max(self.h - ((totals / self.n) * bits(table, totals)).sum(), 0.0)


def dense_workload(n=100_000, p=2_000, seed=0):
    rng = np.random.default_rng(seed)
    y = rng.integers(0, 2, n)
    X = np.empty((n, p), np.float32)
    discrete = (np.arange(p) % 2).astype(np.uint8)
    for j in range(p):
        if discrete[j]:
            X[:, j] = (rng.random(n) < 0.1 + 0.2 * y * (j % 7 == 1))
        else:
            X[:, j] = rng.normal(size=n) + 0.3 * y * (j % 5 == 0)
    return X, y, discrete


def csc_workload(n=1_000_000, p=20_000, density=0.002, seed=1):
    rng = np.random.default_rng(seed)
    y = rng.integers(0, 2, n)
    per_col = int(n * density)
    # Rows drawn per column (a repeated row is stored twice and adds up), sorted within the column.
    indices = np.sort(rng.integers(0, n, size=(p, per_col)), axis=1).ravel().astype(np.int32)
    indptr = np.arange(p + 1, dtype=np.int64) * per_col
    discrete = (rng.random(p) < 0.98).astype(np.uint8)
    data = np.ones(p * per_col, np.float32)
    coded = np.repeat(discrete == 0, per_col)
    data[coded] = rng.normal(size=int(coded.sum())).astype(np.float32)
    return data, indices, indptr, y, discrete


def numpy_csc(data, indices, indptr, n, y, discrete, columns):
    scorer = NumpyScorer(y, 10)
    out = []
    for j in range(columns):
        col = np.zeros(n, np.float32)
        np.add.at(col, indices[indptr[j]:indptr[j + 1]], data[indptr[j]:indptr[j + 1]])
        out.append(scorer.score(col, discrete[j]))
    return np.array(out)


def bench_dense():
    X, y, discrete = dense_workload()
    scores, keep = core.strict_topk_filter_dense(X, y, discrete, 500, 10)
    scorer = NumpyScorer(y, 10)
    t0 = time.perf_counter()
    base_scores = np.array([scorer.score(X[:, j], discrete[j]) for j in range(X.shape[1])])  # also the check
    base = time.perf_counter() - t0
    assert np.allclose(scores, base_scores, rtol=0, atol=1e-9) and keep.sum() == 500
    ours = median_time(lambda: core.strict_topk_filter_dense(X, y, discrete, 500, 10), repeat=2)
    row("strict_topk_filter_dense 100k x 2000, top 500", ours, base)


def bench_csc():
    data, indices, indptr, y, discrete = csc_workload()
    n, p = 1_000_000, 20_000
    sample = 1_000
    t0 = time.perf_counter()
    want = numpy_csc(data, indices, indptr, n, y, discrete, sample)  # also the check
    base = (time.perf_counter() - t0) * p / sample
    for name, width in (("strict_topk_filter_csc", np.int32), ("strict_topk_filter_csc64", np.int64)):
        fn = getattr(core, name)
        ind, ptr = indices.astype(width), indptr.astype(width)
        scores, keep = fn(data, ind, ptr, n, p, y, discrete, 2000, 10)
        assert np.allclose(scores[:sample], want, rtol=0, atol=1e-9) and keep.sum() == 2000
        ours = median_time(lambda: fn(data, ind, ptr, n, p, y, discrete, 2000, 10), repeat=2)
        row(f"{name} 1M x 20k, 0.2 %, top 2000 (baseline scaled)", ours, base)
    setup = "data, indices, indptr, y, discrete = csc_workload(p={p})"
    call = "core.strict_topk_filter_csc(data, indices, indptr, 1_000_000, {p}, y, discrete, 2000, 10)"
    peaks = [peak_bytes_above("bench_pairs_filters", setup.format(p=cols), call.format(p=cols))
             for cols in (20_000, 5_000)]
    print(f"  peak above input: {peaks[0] / n:.1f} bytes/row with 20,000 columns, {peaks[1] / n:.1f} with 5,000",
          flush=True)


def bench_cache():
    X, y, names = scoring_table(50_000, 30)
    miss = median_time(lambda: core.AugmentedPairCache().score_pair_candidates(X, y, names, 64), repeat=3)
    cache = core.AugmentedPairCache()
    first = cache.score_pair_candidates(X, y, names, 64)
    assert cache.score_pair_candidates(X, y, names, 64) is first
    hit = median_time(lambda: cache.score_pair_candidates(X, y, names, 64), repeat=5)
    row("AugmentedPairCache hit vs miss, 50k x 30 scoring", hit, miss)
    # A hit digests every byte of X and y, each step of the two digests waiting on the one before.
    nbytes = X.nbytes + y.nbytes
    print(f"  hit: {nbytes / 2**20:.1f} MiB digested, {hit / nbytes * 1e9:.2f} ns a byte", flush=True)


if __name__ == "__main__":
    bench_dense()
    bench_csc()
    bench_cache()

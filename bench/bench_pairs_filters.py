"""Strict top-K filters and the pair cache.

strict_topk_filter_dense on 100,000 x 2,000 float32, half of the columns indicators, top_k 500.
Baseline (NumPy): a per-column scorer (indicator codes or the quantile codes by np.sort and the
interpolated cuts, np.bincount class tables, entropies in bits), scores checked equal.

strict_topk_filter_csc and _csc64 on 1,000,000 x 5,000 at 0.2 % density (10 M stored entries,
canonical: rows distinct and ascending within a column), 98 % indicator columns, top_k 500, at 1 and 8
threads. Baseline (the NumPy bincount road): one np.bincount over the stored entries' (column, class)
for the indicators, the off counts from the class totals; coded columns from their sorted stored
values plus the count of unstored zeros; at 8 threads the same work in column blocks over a thread
pool. Scores and keep mask checked identical first, then both timed alternately, best of 5. The
memory floor (stored values and rows read once) and the peak memory above the input are reported.

AugmentedPairCache.score_pair_candidates on the 50,000 x 30 scoring workload: a hit against a miss,
and the time a hit takes per byte digested.
"""
import os
import pathlib
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_pairs_scoring import peak_bytes_above, scoring_table  # noqa: E402
from bench_pairs_selection import quantile_codes  # noqa: E402
from common import best_pair, copy_bandwidth, floor_note, make_pool, median_time, pool_map, row, threads  # noqa: E402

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


def csc_workload(n=1_000_000, p=5_000, density=0.002, seed=1):
    """A canonical CSC matrix (each column's rows distinct and ascending), 98 % indicator columns."""
    rng = np.random.default_rng(seed)
    y = rng.integers(0, 2, n)
    per_col = int(n * density)
    indices = np.concatenate([np.sort(rng.choice(n, per_col, replace=False)) for _ in range(p)]).astype(np.int32)
    indptr = np.arange(p + 1, dtype=np.int64) * per_col
    discrete = (rng.random(p) < 0.98).astype(np.uint8)
    data = (rng.random(p * per_col) < 0.9).astype(np.float32)
    coded = np.repeat(discrete == 0, per_col)
    data[coded] = rng.normal(size=int(coded.sum())).astype(np.float32)
    return data, indices, indptr, y, discrete


def numpy_labels(y):
    """Class codes 0 .. k - 1 as bytes (the labels as they are when they already are such codes)."""
    if y.min() >= 0 and y.max() < 255:
        return y.astype(np.uint8), int(y.max()) + 1
    classes, codes = np.unique(y, return_inverse=True)
    return codes, len(classes)


def coded_csc_score(v, lv, n, cls, k, h, bins):
    """A coded column from its sorted stored values and the count of the rows it does not store (a
    run of zeros); the zeros' class table is the class totals less the stored rows' counts."""
    s = np.sort(v)
    nz = n - len(v)
    neg = np.searchsorted(s, 0.0, side="left")

    def sorted_at(i):  # position i of the column's n sorted values
        return np.where(i < neg, s[np.minimum(i, len(s) - 1)],
                        np.where(i < neg + nz, 0.0, s[np.clip(i - nz, 0, len(s) - 1)]))

    distinct = (np.count_nonzero(s[1:] != s[:-1]) + 1 if len(s) else 0) + (nz > 0 and not np.any(s == 0.0))
    if bins < distinct:
        pos = (np.arange(1, bins) / bins) * (n - 1)
        lo = np.floor(pos).astype(np.int64)
        frac = pos - lo
        cuts = frac * sorted_at(np.ceil(pos).astype(np.int64)) + (1 - frac) * sorted_at(lo)
        cuts = np.sort(cuts[np.r_[True, cuts[1:] != cuts[:-1]]])
        codes, zero_code, cells = np.searchsorted(cuts, v, side="right"), np.searchsorted(cuts, 0.0, side="right"), len(cuts) + 1
    else:
        d = np.unique(np.r_[v, 0.0] if nz else v)
        codes, zero_code, cells = np.searchsorted(d, v), np.searchsorted(d, 0.0), len(d)
    t = np.bincount(codes * k + lv, minlength=cells * k).reshape(cells, k)
    t[zero_code] += cls - np.bincount(lv, minlength=k)
    tot = t.sum(axis=1)
    return max(h - ((tot / n) * bits(t, tot)).sum(), 0.0)


def numpy_csc_filter(data, indices, indptr, n, p, y, discrete, top_k, bins, pool=None):
    """The NumPy road over a canonical CSC matrix: per block of columns one np.bincount over the
    stored entries' (column, class) for the indicator columns (the unstored rows are never touched:
    a class's off rows are its total less its on rows), the coded columns from their sorted stored
    values; blocks of equal entry counts over the pool."""
    lab, k = numpy_labels(y)
    cls = np.bincount(lab, minlength=k)
    h = bits(cls[None, :].astype(np.float64), np.array([n]))[0]
    scores = np.zeros(p)
    counts = np.diff(indptr)
    blocks = 1 if pool is None else 4 * pool._max_workers
    bounds = np.unique(np.searchsorted(indptr, np.linspace(0, indptr[-1], blocks + 1)).clip(0, p))
    big = np.float32(np.finfo(np.float32).max)

    def block(b):
        j0, j1 = int(bounds[b]), int(bounds[b + 1])
        e0, e1 = int(indptr[j0]), int(indptr[j1])
        d, rows = data[e0:e1], indices[e0:e1]
        cols = np.repeat(np.arange(j1 - j0, dtype=np.int32), counts[j0:j1])
        on = (d > 0.5) & (d <= big)
        table_on = np.bincount((cols * k + lab[rows])[on], minlength=(j1 - j0) * k).reshape(j1 - j0, k)
        table = np.stack([cls[None, :] - table_on, table_on], axis=1)
        tot = table.sum(axis=2)
        gain = h - ((tot / n) * bits(table.reshape(-1, k), tot.ravel()).reshape(-1, 2)).sum(axis=1)
        scores[j0:j1] = np.where(discrete[j0:j1] != 0, np.maximum(gain, 0.0), 0.0)
        for j in np.flatnonzero(discrete[j0:j1] == 0) + j0:
            s0, s1 = int(indptr[j]), int(indptr[j + 1])
            scores[j] = coded_csc_score(data[s0:s1].astype(np.float64), lab[indices[s0:s1]], n, cls, k, h, bins)

    pool_map(pool, block, range(len(bounds) - 1))
    keep = np.zeros(p, np.uint8)
    keep[np.argsort(-scores, kind="stable")[:top_k]] = 1
    return scores, keep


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
    n, p, top_k = 1_000_000, 5_000, 500
    for name, width in (("strict_topk_filter_csc", np.int32), ("strict_topk_filter_csc64", np.int64)):
        fn = getattr(core, name)
        ind, ptr = indices.astype(width), indptr.astype(width)
        for n_threads in (1, 8):
            pool = make_pool(n_threads)
            with threads(n_threads, blas=1):
                got = fn(data, ind, ptr, n, p, y, discrete, top_k, 10)
                want = numpy_csc_filter(data, ind, ptr, n, p, y, discrete, top_k, 10, pool)
                assert np.array_equal(got[0], want[0]) and np.array_equal(got[1], want[1])
                ours, base = best_pair(lambda: fn(data, ind, ptr, n, p, y, discrete, top_k, 10),
                                       lambda: numpy_csc_filter(data, ind, ptr, n, p, y, discrete, top_k, 10, pool))
            if pool is not None:
                pool.shutdown()
            row(f"{name} 1M x 5k, 0.2 %, top 500, {n_threads} thr", ours, base,
                "vs NumPy bincount road" + (" over a pool" if pool is not None else ""))
            if n_threads == 1:
                nbytes = data.nbytes + ind.nbytes
                print(f"  {floor_note(ours, nbytes, copy_bandwidth(1))} (stored values and rows read once)",
                      flush=True)
    setup = "data, indices, indptr, y, discrete = csc_workload(p={p})"
    call = "core.strict_topk_filter_csc(data, indices, indptr, 1_000_000, {p}, y, discrete, 500, 10)"
    peak = peak_bytes_above("bench_pairs_filters", setup.format(p=p), call.format(p=p))
    print(f"  peak above input: {peak / n:.1f} bytes/row", flush=True)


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
    print(f"load average (1, 5, 15 min): {os.getloadavg()}", flush=True)
    bench_dense()
    bench_csc()
    bench_cache()

"""Interaction-information selection and pair-aware bin counts.

select_interaction_information_features on 100,000 rows x 200 columns (19,900 pairs, 3 classes,
1 % NaN), and with ii_partner_size 32; with ii_partner_size 1 (199 pairs) for the fixed cost of
coding the columns and the cost of a pair. Baseline (NumPy): each column's codes by the quantile
formula (np.sort, the interpolated cuts, np.searchsorted), then per pair np.bincount of the joint
cell with the label and the entropies in bits; run on the first 40 columns (780 pairs), checked
equal to ours there, and its time scaled to the 19,900 pairs. The peak memory
above the input is reported against p x n x 4 bytes.

select_pair_aware_adaptive_bins on 100,000 rows x 100 columns, candidate_bins [2, 3, 4, 5, 6, 8, 10,
12, 16, 20], 150 pairs, pair_aware_max_bins 8. Baseline (NumPy): the same scores from each column's
codes per bin count (cached) and np.bincount joint tables. The peak memory above the input is
reported with the ten counts and with [2, 3], with and without the pairs.
"""
import pathlib
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_pairs_scoring import peak_bytes_above  # noqa: E402
from common import median_time, row  # noqa: E402

import _tarsel_core as core  # noqa: E402

BINS = [2, 3, 4, 5, 6, 8, 10, 12, 16, 20]


def table(n, p, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    X[rng.random((n, p)) < 0.01] = np.nan
    y = (np.nan_to_num(X[:, 0]) * np.nan_to_num(X[:, 1]) > 0).astype(np.int64) + (rng.random(n) < 0.2)
    return np.ascontiguousarray(X), y, [f"f{j}" for j in range(p)]


def bin_pairs(p, count=150, seed=1):
    rng = np.random.default_rng(seed)
    return [(int(a), int(b)) for a, b in rng.integers(0, p, size=(count, 2))]


def quantile_codes(col, bins):
    fin = np.isfinite(col)
    s = np.sort(col[fin])
    m = len(s)
    codes = np.full(len(col), -1, dtype=np.int64)
    distinct = np.count_nonzero(s[1:] != s[:-1]) + 1 if m else 0
    if max(bins, 1) < distinct:
        pos = (np.arange(1, bins) / bins) * (m - 1)
        lo = np.floor(pos).astype(np.int64)
        frac = pos - lo
        cuts = frac * s[np.ceil(pos).astype(np.int64)] + (1 - frac) * s[lo]
        cuts = cuts[np.r_[True, cuts[1:] != cuts[:-1]]]
        codes[fin] = np.searchsorted(np.sort(cuts), col[fin], side="right")
    elif m:
        codes[fin] = np.searchsorted(np.unique(s), col[fin])
    return codes


def bits(table2d, totals):
    p = table2d * (1.0 / np.maximum(totals, 1))[:, None]
    return -(p * np.log2(p + 1e-15)).sum(axis=1)


def gain(cells, n_cells, labels, k, used):
    """H(y) - H(y | cell) on the used rows, or None below 3 rows / without label entropy."""
    lab = labels[used]
    m = len(lab)
    if m < 3:
        return None
    cls = np.bincount(lab, minlength=k)
    h = bits(cls[None, :].astype(np.float64), np.array([m]))[0]
    if h <= 0:
        return None
    t = np.bincount(cells[used] * k + lab, minlength=n_cells * k).reshape(n_cells, k)
    tot = t.sum(axis=1)
    return h - ((tot / m) * bits(t, tot)).sum()


def numpy_selection(X, y):
    classes, labels = np.unique(y, return_inverse=True)
    k = len(classes)
    n, p = X.shape
    codes = [quantile_codes(X[:, j], 4) for j in range(p)]
    nc = [max(int(c.max()) + 1, 1) for c in codes]
    valid = [c >= 0 for c in codes]
    complete = [bool(v.all()) for v in valid]
    everyone = np.ones(n, bool)
    marg = [max(gain(c, nc[j], labels, k, valid[j]) or 0.0, 0.0) for j, c in enumerate(codes)]
    best = np.zeros(p)
    for a in range(p):
        for b in range(a + 1, p):
            cell = codes[a] * nc[b] + codes[b]
            if complete[a] and complete[b]:
                joint = gain(cell, nc[a] * nc[b], labels, k, everyone)
                if joint is None:
                    continue
                ii = max(joint, 0.0) - marg[a] - marg[b]
            else:
                used = valid[a] & valid[b]
                joint = gain(cell, nc[a] * nc[b], labels, k, used)
                if joint is None:
                    continue
                ii = (max(joint, 0.0) - max(gain(codes[a], nc[a], labels, k, used), 0.0)
                      - max(gain(codes[b], nc[b], labels, k, used), 0.0))
            best[a] = max(best[a], ii)
            best[b] = max(best[b], ii)
    return best


def numpy_bin_scores(X, y, pairs, bins, cap):
    classes, labels = np.unique(y, return_inverse=True)
    k = len(classes)
    p = X.shape[1]
    partners = [[] for _ in range(p)]
    for i, j in pairs:
        if i != j:
            partners[i].append(j)
            partners[j].append(i)
    memo = {}

    def coded(j, b):
        if (j, b) not in memo:
            c = quantile_codes(X[:, j], b)
            nc = max(int(c.max()) + 1, 1)
            valid = c >= 0
            memo[(j, b)] = (c, nc, valid, max(gain(c, nc, labels, k, valid) or 0.0, 0.0))
        return memo[(j, b)]

    scores = {}
    for i in range(p):
        tried = [b for b in bins if b <= cap] if partners[i] else bins
        scores[i] = {}
        for b in tried:
            ci, nci, vi, mi = coded(i, b)
            pair = 0.0
            for q in partners[i]:
                cq, ncq, vq, mq = coded(q, min(b, cap))
                j = gain(ci * ncq + cq, nci * ncq, labels, k, vi & vq)
                j = 0.0 if j is None else max(j, 0.0)
                pair = max(pair, max(min(max(mq, mi), j), max(j - mq, 0.0)))
            scores[i][b] = max(pair, mi)
    return scores


def bench_selection():
    X, y, names = table(100_000, 200)
    # The brute force on the first 40 columns (780 pairs) is the check, and its time scaled to
    # 19,900 pairs the baseline.
    sub = np.ascontiguousarray(X[:, :40])
    got = core.select_interaction_information_features(sub, y, names[:40], 40)
    t0 = time.perf_counter()
    want = numpy_selection(sub, y)
    base = (time.perf_counter() - t0) * 19_900 / 780
    assert np.allclose([d["score"] for d in sorted(got, key=lambda d: int(d["name"][1:]))], want, rtol=0, atol=1e-9)
    full = median_time(lambda: core.select_interaction_information_features(X, y, names, 20), repeat=3)
    part = median_time(lambda: core.select_interaction_information_features(X, y, names, 20, 32), repeat=3)
    one = median_time(lambda: core.select_interaction_information_features(X, y, names, 20, 1), repeat=3)
    row("select_interaction_information_features 100k x 200 (baseline scaled)", full, base)
    print(f"  ii_partner_size 32 (5,872 pairs): {part:.3f} s = {part / full:.2f}x the full call", flush=True)
    # The fixed cost (coding every column) from the call with one eligible column (199 pairs), and
    # what the partner subset's share of the time would need it to be.
    per_pair = (full - one) / (19_900 - 199)
    fixed = one - 199 * per_pair
    need = (0.35 * 19_900 - 5_872) * per_pair / 0.65
    print(f"  fixed cost {fixed * 1e3:.0f} ms, {per_pair * 1e6:.1f} us a pair: 0.35x needs a fixed cost of at most "
          f"{need * 1e3:.0f} ms", flush=True)
    peak = peak_bytes_above("bench_pairs_selection", "X, y, names = table(100_000, 200)",
                            "core.select_interaction_information_features(X, y, names, 20)")
    print(f"  peak above input {peak / 2**20:.1f} MiB (p x n x 4 = {200 * 100_000 * 4 / 2**20:.1f} MiB)", flush=True)


def bench_bins():
    X, y, names = table(100_000, 100, seed=2)
    pairs = bin_pairs(100)
    got = core.select_pair_aware_adaptive_bins(X, y, names, BINS, pairs, 0.1, 0.9, 8)
    t0 = time.perf_counter()
    want = numpy_bin_scores(X, y, pairs, BINS, 8)  # timed once: it is also the check
    base = time.perf_counter() - t0
    for i, name in enumerate(names):
        assert list(got["scores"][name]) == list(want[i])
        assert np.allclose(list(got["scores"][name].values()), list(want[i].values()), rtol=0, atol=1e-9)
    ours = median_time(lambda: core.select_pair_aware_adaptive_bins(X, y, names, BINS, pairs, 0.1, 0.9, 8), repeat=3)
    row("select_pair_aware_adaptive_bins 100k x 100, 10 counts", ours, base)
    setup = "X, y, names = table(100_000, 100, seed=2); pairs = bin_pairs(100)"
    for label, pair_arg in (("with pairs", "pairs"), ("no pairs", "[]")):
        peaks = [peak_bytes_above("bench_pairs_selection", setup,
                                  f"core.select_pair_aware_adaptive_bins(X, y, names, {bins}, {pair_arg}, 0.1, 0.9, 8)")
                 for bins in (BINS, [2, 3])]
        print(f"  peak above input, {label}: {peaks[0] / 2**20:.1f} MiB with ten counts, "
              f"{peaks[1] / 2**20:.1f} MiB with [2, 3] ({peaks[0] / peaks[1]:.2f}x)", flush=True)


if __name__ == "__main__":
    bench_selection()
    bench_bins()

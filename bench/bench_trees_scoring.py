"""Tree scoring kernels against the NumPy formulations a boosting loop would otherwise use.

- partition gain of 10^7 codes over about 1,000 ids: np.unique(return_inverse) + np.bincount per
  class (the baseline), and a bare np.bincount of the codes (a floor: counting alone);
- child and extension scores over 10^5 x 1,000 uint8 bits: counts by matrix products (the
  baseline), and child_bits.sum(axis=0) (a floor: one pass over the bits);
- Newton leaf values over 10^6 rows and the binomial deviance over 10^7 rows;
- the raw-pair root search (5,000 rows, 20 raw columns, ops 0-3, 7 thresholds, 200 pool columns,
  msl 5) against a brute-force search whose counts are matrix products, both on one thread; then
  ours on all threads against ours on one (the ratio column is the speed-up), with the row set
  checked equal at 1, 2 and all threads.
Every baseline's output is checked equal (or equal to 1e-9 relative) to ours before timing.
"""
import os
import pathlib
import sys

import numpy as np
from threadpoolctl import threadpool_limits

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from common import median_time, row  # noqa: E402

import _tarsel_core as core  # noqa: E402


def entropy(neg, pos):
    t = neg + pos
    with np.errstate(divide="ignore", invalid="ignore"):
        h = np.zeros(np.broadcast(neg, pos).shape)
        for c in (neg, pos):
            q = np.where(t > 0, c / np.where(t > 0, t, 1), 0.0)
            h -= np.where(q > 0, q * np.log2(np.where(q > 0, q, 1.0)), 0.0)
    return h


def gain(neg_cells, pos_cells):
    """Cells along axis 0; H(all) - weighted cell entropies, clamped at 0."""
    neg, pos = neg_cells.sum(axis=0), pos_cells.sum(axis=0)
    n = neg + pos
    g = entropy(neg, pos) - np.sum((neg_cells + pos_cells) / n * entropy(neg_cells, pos_cells), axis=0)
    return np.where(g > 0, g, 0.0)


def partition_numpy(codes, y):
    _, inv = np.unique(codes, return_inverse=True)
    k = inv.max() + 1
    pos = np.bincount(inv, weights=y, minlength=k)
    tot = np.bincount(inv, minlength=k)
    return float(gain((tot - pos)[:, None], pos[:, None])[0])


def bench_partition():
    rng = np.random.default_rng(0)
    codes = rng.integers(0, 1000, 10**7) * 3 + 17
    y = (rng.random(10**7) < 0.2 + 0.6 * (codes % 2)).astype(np.int8)
    assert abs(core.drex_partition_ig_bits(codes, y) - partition_numpy(codes, y.astype(np.float64))) < 1e-9
    ours = median_time(lambda: core.drex_partition_ig_bits(codes, y))
    yf = y.astype(np.float64)
    row("partition gain 1e7 codes: np.unique + bincount", ours, median_time(lambda: partition_numpy(codes, yf)))
    row("partition gain 1e7 codes: bare np.bincount (floor)", ours, median_time(lambda: np.bincount(codes)))


def cell_scores_numpy(base, n_base, bits_f, y, msl):
    """Counts per (base cell, class, child bit) by matrix products, then the gain per column."""
    onehot = np.zeros((len(y), 2 * n_base))
    onehot[np.arange(len(y)), 2 * base + y] = 1.0
    ones = onehot.T @ bits_f                      # (2 n_base) x p rows with child bit 1
    tot = onehot.sum(axis=0)[:, None]
    neg1, pos1 = ones[0::2], ones[1::2]
    neg = np.concatenate([tot[0::2] - neg1, neg1])
    pos = np.concatenate([tot[1::2] - pos1, pos1])
    s = gain(neg, pos)
    s[np.any(neg + pos < msl, axis=0)] = -np.inf
    return s


def bench_child_scores():
    rng = np.random.default_rng(1)
    n, p = 10**5, 1000
    bits = (rng.random((n, p)) < 0.3).astype(np.uint8)
    y = (rng.random(n) < 0.4).astype(np.int8)
    root = (rng.random(n) < 0.5).astype(np.uint8)
    base = rng.integers(0, 4, n)
    bits_f = bits.astype(np.float64)
    yi = y.astype(np.int64)
    np.testing.assert_allclose(core.drex_shared_child_scores(root, bits, y, 5),
                               cell_scores_numpy(root.astype(np.int64), 2, bits_f, yi, 5), rtol=1e-9)
    np.testing.assert_allclose(core.drex_shared_extension_scores(base, 4, bits, y, 5),
                               cell_scores_numpy(base, 4, bits_f, yi, 5), rtol=1e-9)
    floor = median_time(lambda: bits.sum(axis=0))
    ours = median_time(lambda: core.drex_shared_child_scores(root, bits, y, 5))
    # The baseline is given its float copy of the bits for free.
    row("child scores 1e5 x 1000: counts by matrix product", ours,
        median_time(lambda: cell_scores_numpy(root.astype(np.int64), 2, bits_f, yi, 5)))
    row("child scores 1e5 x 1000: bits.sum(axis=0) (floor)", ours, floor)
    ours = median_time(lambda: core.drex_shared_extension_scores(base, 4, bits, y, 5))
    row("extension scores 1e5 x 1000, 4 cells: matrix product", ours,
        median_time(lambda: cell_scores_numpy(base, 4, bits_f, yi, 5)))
    row("extension scores 1e5 x 1000: bits.sum(axis=0) (floor)", ours, floor)


def newton_numpy(leaf, r, w, ridge):
    ids, inv = np.unique(leaf, return_inverse=True)
    return dict(zip(ids.tolist(), (np.bincount(inv, weights=r) / (ridge + np.bincount(inv, weights=w))).tolist()))


def deviance_numpy(y, p, eps):
    q = np.clip(p, eps, 1 - eps)
    return float(-2.0 * np.mean(y * np.log(q) + (1 - y) * np.log1p(-q)))


def bench_newton_deviance():
    rng = np.random.default_rng(2)
    leaf = rng.integers(0, 12, 10**6) * 2 + 1
    r, w = rng.normal(size=10**6), rng.random(10**6)
    assert core.drex_newton_leaf_values(leaf, r, w, 1.0) == newton_numpy(leaf, r, w, 1.0)
    row("Newton leaf values 1e6 rows, 12 leaves", median_time(lambda: core.drex_newton_leaf_values(leaf, r, w)),
        median_time(lambda: newton_numpy(leaf, r, w, 1.0)))
    y = (rng.random(10**7) < 0.4).astype(np.float64)
    p = rng.random(10**7)
    assert abs(core.drex_binomial_deviance(y, p) - deviance_numpy(y, p, 1e-12)) < 1e-9
    row("binomial deviance 1e7 rows", median_time(lambda: core.drex_binomial_deviance(y, p)),
        median_time(lambda: deviance_numpy(y, p, 1e-12)))


def thinned(v, k):
    u = np.unique(v[np.isfinite(v)])
    if len(u) < 2:
        return u[:0]
    mids = (u[:-1] + u[1:]) * 0.5
    if k >= len(mids):
        return mids
    t = np.arange(k) / (k - 1) if k > 1 else np.zeros(1)
    return mids[np.unique(np.floor(t * (len(mids) - 1) + 0.5).astype(np.int64))]


OPS = {0: lambda a, b: np.abs(a - b), 1: np.subtract, 2: np.add, 3: np.multiply}


def raw_pair_numpy(X, y, cols, pool_f, ops, k_thr, msl, K):
    """Per pair, the root bits of every op and threshold as columns of one matrix; counts by products."""
    n, m = pool_f.shape
    yf = y.astype(np.float64)
    pool_y = pool_f * yf[:, None]
    all1, all1y = pool_f.sum(axis=0), pool_y.sum(axis=0)
    npos = yf.sum()
    out = []
    for i in range(len(cols)):
        for j in range(i + 1, len(cols)):
            a, b = cols[i], cols[j]
            keys, roots = [], []
            for op in ops:
                v = OPS[op](X[:, a], X[:, b])
                for t in thinned(v, k_thr):
                    keys.append((a, b, op, float(t)))
                    roots.append(v > t)
            if not roots:
                continue
            R = np.array(roots, dtype=np.float64)   # thresholds x n
            up, up_pos = R.sum(axis=1), R @ yf
            ok = np.minimum(up, n - up) >= 2 * msl
            R, up, up_pos = R[ok], up[ok], up_pos[ok]
            keys = [k for k, keep in zip(keys, ok) if keep]
            if not keys:
                continue
            c1, c1y = R @ pool_f, R @ pool_y            # root 1, child 1: rows, positives
            pos = np.stack([npos - up_pos[:, None] - (all1y - c1y), all1y - c1y, up_pos[:, None] - c1y, c1y])
            tot = np.stack([n - up[:, None] - (all1 - c1), all1 - c1, up[:, None] - c1, c1])
            s = gain(tot - pos, pos)
            s[np.any(tot < msl, axis=0)] = -np.inf
            order = np.argsort(-s, axis=1, kind="stable")[:, :K]
            for g, key in enumerate(keys):
                best = s[g, order[g, 0]]
                if np.isfinite(best):
                    kids = [c for c in order[g] if np.isfinite(s[g, c])]
                    out.append((*key, float(best), kids))
    return sorted(out)


def ours_rows(d):
    return sorted((int(a), int(b), int(o), float(t), float(g), [int(c) for c in cp if c >= 0])
                  for a, b, o, t, g, cp in zip(d["a_idx"], d["b_idx"], d["op"], d["threshold"], d["grow_gain"],
                                               d["child_positions"]))


def bench_raw_pair():
    rng = np.random.default_rng(3)
    n, k_raw, m = 5000, 20, 200
    X = rng.normal(size=(n, k_raw))
    y = ((X[:, 0] * X[:, 1] > 0) ^ (rng.random(n) < 0.1)).astype(np.int8)
    pool = (rng.random((n, m)) < 0.5).astype(np.uint8)
    pool[:, :5] = (X[:, 2:7] > 0)
    cols = np.arange(k_raw, dtype=np.int32)
    args = (X, y, cols, np.zeros(k_raw), np.zeros(k_raw, np.uint8), pool, [0, 1, 2, 3], 7, 5, 0, 3, 0)
    old = core.openmp_get_max_threads()
    sets = {}
    for threads in sorted({1, 2, old}):
        core.openmp_set_num_threads(threads)
        sets[threads] = ours_rows(core.drex_raw_pair_root_search(*args))
    assert all(s == sets[1] for s in sets.values())
    pool_f = pool.astype(np.float64)
    with threadpool_limits(1):
        want = raw_pair_numpy(X, y, cols, pool_f, [0, 1, 2, 3], 7, 5, 3)
        assert [r[:4] for r in want] == [r[:4] for r in sets[1]]
        assert all(abs(w[4] - o[4]) < 1e-9 and w[5] == o[5] for w, o in zip(want, sets[1]))
        core.openmp_set_num_threads(1)
        one = median_time(lambda: core.drex_raw_pair_root_search(*args), repeat=3)
        base = median_time(lambda: raw_pair_numpy(X, y, cols, pool_f, [0, 1, 2, 3], 7, 5, 3), repeat=3)
    row("raw-pair search, 1 thread: brute force by products", one, base)
    core.openmp_set_num_threads(old)
    every = median_time(lambda: core.drex_raw_pair_root_search(*args), repeat=3)
    row(f"raw-pair search, {old} threads vs ours on 1 ({os.cpu_count()} cores)", every, one)


if __name__ == "__main__":
    bench_partition()
    bench_child_scores()
    bench_newton_deviance()
    bench_raw_pair()

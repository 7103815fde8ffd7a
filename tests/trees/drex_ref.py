"""Independent NumPy references for the tree scoring kernels and the seeded pair sampling."""
import numpy as np

MASK64 = (1 << 64) - 1


def entropy_bits(neg, pos):
    neg = np.asarray(neg, dtype=np.float64)
    pos = np.asarray(pos, dtype=np.float64)
    t = neg + pos
    with np.errstate(divide="ignore", invalid="ignore"):
        h = np.zeros_like(t)
        for c in (neg, pos):
            q = np.where(t > 0, c / np.where(t > 0, t, 1), 0)
            h -= np.where(q > 0, q * np.log2(np.where(q > 0, q, 1)), 0)
    return h


def cells_gain(neg, pos):
    """H(all) minus the weighted cell entropies, clamped at 0."""
    neg = np.asarray(neg, dtype=np.float64)
    pos = np.asarray(pos, dtype=np.float64)
    n = neg.sum() + pos.sum()
    if n == 0:
        return 0.0
    g = float(entropy_bits(neg.sum(), pos.sum()) - np.sum((neg + pos) / n * entropy_bits(neg, pos)))
    return g if g > 0 else 0.0


def partition_gain(codes, y):
    y = np.asarray(y) != 0
    if len(y) == 0 or y.all() or not y.any():
        return 0.0
    _, inv = np.unique(np.asarray(codes), return_inverse=True)
    k = inv.max() + 1
    return cells_gain(np.bincount(inv[~y], minlength=k), np.bincount(inv[y], minlength=k))


def column_scores(cell, n_cells, bits, y, msl):
    """Gain of the 2 x n_cells cells (cell of the row x bit) of every column; -inf when unusable."""
    y = np.asarray(y) != 0
    bits = np.asarray(bits) != 0
    out = np.full(bits.shape[1], -np.inf)
    if y.all() or not y.any():
        return out
    for j in range(bits.shape[1]):
        code = 2 * np.asarray(cell, dtype=np.int64) + bits[:, j]
        neg = np.bincount(code[~y], minlength=2 * n_cells)
        pos = np.bincount(code[y], minlength=2 * n_cells)
        if np.any(neg + pos < msl):
            continue
        out[j] = cells_gain(neg, pos)
    return out


def thinned_thresholds(values, k):
    v = np.unique(values[np.isfinite(values)])
    if len(v) < 2 or k <= 0:
        return np.empty(0)
    mids = (v[:-1] + v[1:]) * 0.5
    m = len(mids)
    if k >= m:
        return mids
    t = np.arange(k) / (k - 1) if k > 1 else np.zeros(1)
    return mids[np.unique(np.floor(t * (m - 1) + 0.5).astype(np.int64))]


def pair_op(op, a, b):
    with np.errstate(all="ignore"):
        return {0: lambda: np.abs(a - b), 1: lambda: a - b, 2: lambda: a + b, 3: lambda: a * b}.get(
            op, lambda: np.full(len(a), np.nan))()


def raw_pair_search(X, y, positions, thresholds, is_binary, pool, ops, max_thr, msl, top, pairs=None):
    """Brute force: rows (a, b, op, threshold, binarised, grow_gain, child positions, child scores)."""
    k_raw = len(positions)
    if pairs is None:
        pairs = [(i, j) for i in range(k_raw) for j in range(i + 1, k_raw)]
    n, m = pool.shape
    K = max(1, top)
    k_thr = int(np.clip(max_thr, -2**31, 2**31 - 1))
    rows = []
    for i, j in pairs:
        a, b = int(positions[i]), int(positions[j])
        binar = bool(is_binary[i]) and bool(is_binary[j])
        va, vb = X[:, a], X[:, b]
        if binar:
            va = (va > thresholds[i]).astype(np.float64)
            vb = (vb > thresholds[j]).astype(np.float64)
        for op in ops:
            v = pair_op(op, va, vb)
            for t in thinned_thresholds(v, k_thr):
                root = v > t
                up = int(root.sum())
                if m == 0 or min(up, n - up) < 2 * msl:
                    continue
                s = column_scores(root.astype(np.int64), 2, pool, y, msl)
                order = np.lexsort((np.arange(m), -s))[:min(m, K)]
                if not np.isfinite(s[order[0]]):
                    continue
                keep = []
                for c in order:
                    if not np.isfinite(s[c]):
                        break
                    keep.append(int(c))
                rows.append((a, b, op, float(t), binar, float(s[order[0]]), keep, [float(s[c]) for c in keep]))
    return rows


class MT19937_64:
    """The 64-bit Mersenne twister with its standard seeding."""

    def __init__(self, seed):
        self.mt = [seed & MASK64]
        for i in range(1, 312):
            prev = self.mt[-1]
            self.mt.append((6364136223846793005 * (prev ^ (prev >> 62)) + i) & MASK64)
        self.index = 312

    def __call__(self):
        if self.index >= 312:
            upper, lower = 0xFFFFFFFF80000000, 0x7FFFFFFF
            for i in range(312):
                x = (self.mt[i] & upper) | (self.mt[(i + 1) % 312] & lower)
                xa = x >> 1
                if x & 1:
                    xa ^= 0xB5026F5AA96619E9
                self.mt[i] = self.mt[(i + 156) % 312] ^ xa
            self.index = 0
        x = self.mt[self.index]
        self.index += 1
        x ^= (x >> 29) & 0x5555555555555555
        x ^= (x << 17) & 0x71D67FFFEDA60000
        x ^= (x << 37) & 0xFFF7EEE000000000
        x ^= x >> 43
        return x & MASK64


def seeded_draw(engine, k, w=64):
    r = k + 1
    p = engine() * r
    if (p & ((1 << w) - 1)) < r:
        t = ((1 << w) - r) % r
        while (p & ((1 << w) - 1)) < t:
            p = engine() * r
    return p >> w


def seeded_shuffle(a, engine, w=64):
    a = list(a)
    m = len(a)
    if m < 2:
        return a
    if ((1 << w) - 1) // m < m:
        for i in range(1, m):
            d = seeded_draw(engine, i, w)
            a[i], a[d] = a[d], a[i]
        return a
    i = 1
    if m % 2 == 0:
        d = seeded_draw(engine, 1, w)
        a[1], a[d] = a[d], a[1]
        i = 2
    while i < m:
        x = seeded_draw(engine, (i + 1) * (i + 2) - 1, w)
        d = x // (i + 2)
        a[i], a[d] = a[d], a[i]
        d = x % (i + 2)
        a[i + 1], a[d] = a[d], a[i + 1]
        i += 2
    return a

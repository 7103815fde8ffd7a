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


def cells_gains(neg, pos):
    """cells_gain of every column of (cells x K) count arrays."""
    n = neg.sum(axis=0) + pos.sum(axis=0)
    g = entropy_bits(neg.sum(axis=0), pos.sum(axis=0)) - np.sum((neg + pos) / n * entropy_bits(neg, pos), axis=0)
    return np.where(g > 0, g, 0.0)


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


def greedy_tree(X, y, grow, probe, eligible, owners, *, max_depth=8, max_leaf_nodes=12, min_samples_leaf=5,
                min_probe_leaf=2, min_weighted_probe_gain=0.01, use_statistical_acceptance=True,
                significance_alpha=0.05, **_):
    """Best-first greedy growth as the grower defines it, by brute force: every midpoint of every
    eligible column scored directly. Returns (nodes, growth log) with nodes as
    (is_leaf, feature, threshold, left, right) and log entries as (leaf, feature, threshold)."""
    from scipy.stats import chi2
    y = np.asarray(y) != 0
    nodes = [dict(depth=0, grow=np.asarray(grow), probe=np.asarray(probe), path=set(), leaf=True,
                  feature=-1, threshold=0.0, left=-1, right=-1)]
    total_probe = len(probe) if len(probe) >= 2 else 1
    queue, seq, log = [], 0, []

    def evaluate(i):
        nd = nodes[i]
        g, pr = nd["grow"], nd["probe"]
        if nd["depth"] >= max_depth or len(g) < 2 * min_samples_leaf or len(pr) < 2 * min_probe_leaf:
            return None
        if len(set(y[g])) < 2 or len(set(y[pr])) < 2:
            return None
        cols = [c for c in eligible if c not in nd["path"]]
        best = (-1.0, None, None)
        yg = y[g].astype(np.float64)
        for c in cols:
            v = X[g, c]
            ts = thinned_thresholds(v, 2**31 - 1)
            if len(ts) == 0:
                continue
            up = (v[None, :] > ts[:, None]).astype(np.float64)
            n_up, pos_up = up.sum(axis=1), up @ yg
            pos = np.stack([yg.sum() - pos_up, pos_up])
            neg = np.stack([len(g) - n_up, n_up]) - pos
            gains = cells_gains(neg, pos)
            k = int(np.argmax(gains))  # the first of equal gains: the lowest threshold
            if gains[k] > best[0]:
                best = (gains[k], c, ts[k])
        if best[1] is None:
            return None
        _, c, t = best
        up_g, up_p = (X[g, c] > t), (X[pr, c] > t)
        if min(up_g.sum(), len(g) - up_g.sum()) < min_samples_leaf:
            return None
        if min(up_p.sum(), len(pr) - up_p.sum()) < min_probe_leaf:
            return None
        pg = partition_gain(up_p.astype(np.int64), y[pr])
        wpg = len(pr) / total_probe * pg
        ok = wpg >= min_weighted_probe_gain
        if use_statistical_acceptance:
            crit = chi2.isf(min(significance_alpha / max(len(cols), 1), 0.999999), 1) / (2 * len(pr) * np.log(2))
            ok = ok and pg >= crit
        return (wpg, i, c, t) if ok else None

    def push(entry):
        nonlocal seq
        if entry is not None:
            queue.append((-entry[0], seq, entry))
            seq += 1

    push(evaluate(0))
    leaves = {0}
    while queue and len(leaves) < max_leaf_nodes:
        queue.sort()
        _, _, (wpg, i, c, t) = queue.pop(0)
        if i not in leaves or len(leaves) + 1 > max_leaf_nodes:
            continue
        nd = nodes[i]
        nd.update(leaf=False, feature=c, threshold=float(t))
        kids = []
        for side in (False, True):
            sel_g = nd["grow"][(X[nd["grow"], c] > t) == side]
            sel_p = nd["probe"][(X[nd["probe"], c] > t) == side]
            nodes.append(dict(depth=nd["depth"] + 1, grow=sel_g, probe=sel_p, path=nd["path"] | {c}, leaf=True,
                              feature=-1, threshold=0.0, left=-1, right=-1))
            kids.append(len(nodes) - 1)
        nd["left"], nd["right"] = kids
        leaves = (leaves - {i}) | set(kids)
        log.append((i, c, float(t)))
        for k in kids:
            push(evaluate(k))
    return [(int(n["leaf"]), n["feature"], n["threshold"], n["left"], n["right"]) for n in nodes], log

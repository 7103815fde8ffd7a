"""Brute-force NumPy references for the L=2 miners: every single and pair is scored with dense matrix
products over a one-hot row matrix (supports, class counts and utilities of all pairs at once), then
the gates and the top-K cut are applied to the full candidate lists. Meant for random stores whose
utilities have no ties (the shared random_store of the mining tests). Below them, step-by-step
models of the serial miners (heap moves, offer orders, sum orders, EUCS and duplicate removal)
predict exact heap arrays, ties included."""
import math

import numpy as np

from heap_model import TopKHeap, entropy_nats


def _entropy(counts, n):
    """Entropy in nats of the last axis of counts over n rows (n broadcast over the other axes)."""
    counts = np.asarray(counts, dtype=float)
    n = np.asarray(n, dtype=float)
    with np.errstate(divide="ignore", invalid="ignore"):
        p = counts / n[..., None]
        terms = np.where(counts > 0, -p * np.log(np.where(counts > 0, p, 1.0)), 0.0)
    return np.where(n > 0, terms.sum(axis=-1), 0.0)


def gains(child_counts, n_child, root_counts, N):
    """Gain in nats of row sets against all N rows; NaN where the set holds every row."""
    child_counts = np.asarray(child_counts, dtype=float)
    n_child = np.asarray(n_child, dtype=float)
    rest = root_counts - child_counts
    h = _entropy(root_counts, N) - (n_child / N * _entropy(child_counts, n_child)
                                    + (N - n_child) / N * _entropy(rest, N - n_child))
    return np.where(n_child == N, np.nan, h)


class Scores:
    """Everything the miners compute, for all items and all pairs of a store."""

    def __init__(self, rows, n_items, item_col, labels, n_cls, K):
        R = len(rows)
        U = np.zeros((R, n_items))
        B = np.zeros((R, n_items))
        for r, row in enumerate(rows):
            for it, u in row:
                U[r, it - 1] += u
                B[r, it - 1] += 1.0
        labels = np.asarray(labels)
        Y = np.zeros((R, n_cls))
        ok = (labels >= 0) & (labels < n_cls)
        Y[np.nonzero(ok)[0], labels[ok]] = 1.0
        self.N = len(labels)
        self.root = Y.sum(axis=0)
        self.item_col = np.asarray(item_col)
        self.riu = U.sum(axis=0)
        self.twu = B.T @ U.sum(axis=1)
        riu_sorted = np.sort(self.riu)[::-1]
        self.min_util = riu_sorted[min(K, n_items) - 1]
        self.support = B.sum(axis=0)
        self.ig = gains(B.T @ Y, self.support, self.root, self.N)
        self.pair_support = B.T @ B
        pair_cls = np.stack([(B * Y[:, c:c + 1]).T @ B for c in range(n_cls)], axis=-1)
        self.pair_ig = gains(pair_cls, self.pair_support, self.root, self.N)
        UB = U.T @ B
        self.pair_utility = UB + UB.T  # sum over the common rows of both items' utilities
        # item order: weighted utility ascending, ties by id
        self.order = sorted(range(n_items), key=lambda i: (self.twu[i], i))
        self.rank = {i: r for r, i in enumerate(self.order)}

    def pairs(self, items):
        """(lower-rank item, higher-rank item) index pairs of different columns with common rows."""
        ranked = sorted(items, key=lambda i: self.rank[i])
        for x in range(len(ranked)):
            for z in range(x + 1, len(ranked)):
                a, b = ranked[x], ranked[z]
                if self.item_col[a] != self.item_col[b] and self.pair_support[a, b] > 0:
                    yield a, b


def _entry(items, utility, ig):
    return (tuple(i + 1 for i in items), float(utility), float(ig))


def l2_candidates(s, G):
    """Every single and pair the exact L=2 hot path can return, as (items, utility, ig)."""
    prom = [i for i in range(len(s.twu)) if s.twu[i] >= s.min_util]
    out = [_entry([i], s.riu[i], s.ig[i]) for i in prom
           if s.riu[i] >= s.min_util and s.riu[i] > 0 and s.ig[i] > G]
    for a, b in s.pairs(prom):
        if G >= s.ig[a] or G >= s.ig[b] or s.riu[a] <= 0:  # a NaN gain of an item does not stop it
            continue
        u, g = s.pair_utility[a, b], s.pair_ig[a, b]
        if u >= s.min_util and u > 0 and g > G:
            out.append(_entry([a, b], u, g))
    return out


def relaxed_candidates(s, G, relaxed_cols):
    """(ordinary, relaxed) candidates of the relaxed L=2 miners."""
    relaxed = {i for i in range(len(s.twu)) if s.item_col[i] in set(relaxed_cols)}
    prom = [i for i in range(len(s.twu)) if s.twu[i] >= s.min_util or i in relaxed]
    ordinary, pool = [], []
    for i in prom:
        if i in relaxed:
            if s.riu[i] > 0:
                pool.append(_entry([i], s.riu[i], s.ig[i]))
        elif s.riu[i] >= s.min_util and s.riu[i] > 0 and s.ig[i] > G:
            ordinary.append(_entry([i], s.riu[i], s.ig[i]))
    for a, b in s.pairs(prom):
        ra, rb = a in relaxed, b in relaxed
        if not ra and not (s.ig[a] > G and s.riu[a] > 0):
            continue
        if ra and not s.riu[a] > 0:
            continue
        if not s.ig[b] > G and not rb:
            continue
        u, g = s.pair_utility[a, b], s.pair_ig[a, b]
        if ra or rb:
            if u > 0:
                pool.append(_entry([a, b], u, g))
        elif u >= s.min_util and u > 0 and g > G:
            ordinary.append(_entry([a, b], u, g))
    return ordinary, pool


def top(entries, k, key):
    """The k best entries by key (largest first) and the margin between the k-th and the next key."""
    ranked = sorted(entries, key=key, reverse=True)
    kept = ranked[:k]
    margin = np.inf if len(ranked) <= k or k == 0 else key(ranked[k - 1]) - key(ranked[k])
    return kept, margin


# ------------------------------------------------------------------------------------------------
# A step-by-step model of the serial hot path (fewer than 65 promising items: one thread), in plain
# Python floats with the miner's order of every sum, for exact heap arrays.


_entropy_l2 = entropy_nats


def ig_global(h_root, root, child, n_child, n_parent):
    if n_child == n_parent:
        return math.nan
    h_rest = 0.0
    rr = 1.0 / (n_parent - n_child)
    for c in range(len(root)):
        d = root[c] - child[c]
        if d > 0:
            p = d * rr
            h_rest -= p * math.log(p)
    if h_rest < 0.0:
        h_rest = 0.0
    h_child = 0.0
    if n_child > 0:
        rc = 1.0 / n_child
        for c in range(len(root)):
            if child[c] > 0:
                p = child[c] * rc
                h_child -= p * math.log(p)
        if h_child < 0.0:
            h_child = 0.0
    return h_root - ((n_parent - n_child) / n_parent * h_rest + n_child / n_parent * h_child)


def _scan(rows, n_items, item_col, labels, n_cls, K, eucs, relaxed_cols=()):
    """Store tables as the explicit-rows constructor builds them, promising items (plus relaxed ones)
    and the one pass over the rows: lists, gains and both EUCS triangles."""
    N = max([n_items] + [it for row in rows for it, _ in row])
    twu, riu = [0.0] * N, [0.0] * N
    trans = []
    for row in rows:
        if len(row) == 1 and row[0][0] == -1:
            trans.append(None)
            continue
        kept = [(it, u) for it, u in row if 1 <= it <= N]
        tu = 0.0
        for _, u in kept:
            tu += u
        for it, u in kept:
            twu[it - 1] += tu
            riu[it - 1] += u
        trans.append(kept)
    cols = list(item_col) if item_col else list(range(N))
    relaxed = {i for i in range(1, N + 1) if relaxed_cols and cols[i - 1] in set(relaxed_cols)}
    min_util = sorted(riu, reverse=True)[min(K - 1, N - 1)] if N else 0.0
    prom = sorted((i for i in range(1, N + 1) if twu[i - 1] >= min_util or i in relaxed),
                  key=lambda i: (twu[i - 1], i))
    n = len(prom)
    rank = {it: r for r, it in enumerate(prom)}
    labels = [int(v) for v in labels]
    root = [0] * n_cls
    for v in labels:
        if 0 <= v < n_cls:
            root[v] += 1
    NL = len(labels)
    h_root = _entropy_l2(root, NL)
    tids = [[] for _ in range(n)]
    ius = [[] for _ in range(n)]
    iu, ru = [0.0] * n, [0.0] * n
    cls = [[0] * n_cls for _ in range(n)]
    row_tri, pair_tri = {}, {}
    for t, row in enumerate(trans):
        if row is None:
            continue
        act = sorted(((rank[it], it, u) for it, u in row if it in rank), key=lambda x: x[0])
        if not act:
            continue
        if eucs:
            S = 0.0
            for _, _, u in act:
                S += u
            for p in range(len(act)):
                for q in range(p + 1, len(act)):
                    (ra, ia, ua), (rb, ib, ub) = act[p], act[q]
                    if ia == ib or (cols[ia - 1] != -1 and cols[ia - 1] == cols[ib - 1]):
                        continue
                    cell = (min(ra, rb), max(ra, rb))
                    row_tri[cell] = row_tri.get(cell, 0.0) + S
                    pair_tri[cell] = pair_tri.get(cell, 0.0) + (ua + ub)
        y = labels[t] if t < NL and 0 <= labels[t] < n_cls else -1
        R = 0.0
        for r, it, u in reversed(act):
            iu[r] += u
            ru[r] += R
            tids[r].append(t)
            ius[r].append(u)
            if y >= 0:
                cls[r][y] += 1
            R += u
    ig = [ig_global(h_root, root, cls[r], len(tids[r]), NL) for r in range(n)]
    return dict(prom=prom, n=n, cols=cols, relaxed=relaxed, min_util=min_util, labels=labels, NL=NL,
                root=root, h_root=h_root, tids=tids, ius=ius, iu=iu, ru=ru, ig=ig, row_tri=row_tri,
                pair_tri=pair_tri, eucs=eucs, n_cls=n_cls)


def _join(st, i, j):
    """Common rows, utility and gain of ranks i < j, merged as the miner merges them."""
    ti, tj, labels, NL = st["tids"][i], st["tids"][j], st["labels"], st["NL"]
    common, util, cc = [], 0.0, [0] * st["n_cls"]
    x = z = 0
    while x < len(ti) and z < len(tj):
        if ti[x] < tj[z]:
            x += 1
        elif tj[z] < ti[x]:
            z += 1
        else:
            t = ti[x]
            util += st["ius"][i][x] + st["ius"][j][z]
            if t < NL and 0 <= labels[t] < st["n_cls"]:
                cc[labels[t]] += 1
            common.append(t)
            x += 1
            z += 1
    g = ig_global(st["h_root"], st["root"], cc, len(common), NL) if common else 0.0
    return common, util, g


def _pruned(st, thr, i, j):
    return st["eucs"] and (thr > st["row_tri"].get((i, j), 0.0) or thr > st["pair_tri"].get((i, j), 0.0))


def relaxed_model(rows, n_items, item_col, labels, n_cls, K, G, relaxed_cols, quota, eucs):
    """Exact result of the relaxed L=2 miners: (patterns, relaxed_patterns) of the quota miner, or,
    with quota None, the merging miner's list (stable sort by gain, largest first)."""
    st = _scan(rows, n_items, item_col, labels, n_cls, K, eucs, relaxed_cols)
    if quota is None:
        O = R = K
    else:
        q = max(quota, 0)
        if K >= 2 and q > K - 1:
            q = K - 1
        R = min(q, K)
        O = K - R
    prom, n, cols, rel, iu, ru, ig = st["prom"], st["n"], st["cols"], st["relaxed"], st["iu"], st["ru"], st["ig"]
    ordinary, pool = TopKHeap(O, st["min_util"]), TopKHeap(R, -math.inf, key=2, nan_lowest=True)
    for r in range(n - 1, -1, -1):
        if prom[r] in rel:
            if iu[r] > 0 and R > 0:
                pool.offer((iu[r], [prom[r]], ig[r]))
        elif iu[r] >= ordinary.threshold and iu[r] > 0 and O > 0 and ig[r] > G:
            ordinary.offer((iu[r], [prom[r]], ig[r]))
    for i in range(n - 2, -1, -1):
        ra = prom[i] in rel
        if ra:
            if not iu[i] > 0:
                continue
        elif not ig[i] > G or ordinary.threshold > iu[i] + ru[i] or iu[i] <= 0:
            continue
        kids, kept_rows = [], []
        for j in range(i + 1, n):
            a, b = prom[i], prom[j]
            if cols[a - 1] == cols[b - 1]:
                continue
            rb = b in rel
            if ig[j] > G:
                pair_relaxed = ra or rb
            elif rb:
                pair_relaxed = True
            else:
                continue
            if not pair_relaxed and _pruned(st, ordinary.threshold, i, j):
                continue
            if not st["tids"][i] or not st["tids"][j]:
                continue
            common, util, g = _join(st, i, j)
            if not common or not (g > G or pair_relaxed) or common in kept_rows:
                continue
            kept_rows.append(common)
            kids.append((util, [a, b], g))
        for util, items, g in reversed(kids):
            if items[0] in rel or items[1] in rel:
                if util > 0 and R > 0:
                    pool.offer((util, items, g))
            elif util >= ordinary.threshold and util > 0 and O > 0 and g > G:
                ordinary.offer((util, items, g))
    if quota is not None:
        return ordinary.a, pool.a
    return sorted(ordinary.a + pool.a, key=lambda e: -e[2])[:K]


def serial_model(rows, n_items, item_col, labels, n_cls, K, G, eucs):
    """Exact heap array of the L=2 hot path with one thread, EUCS on or off, as (utility, items, ig)."""
    st = _scan(rows, n_items, item_col, labels, n_cls, K, eucs)
    prom, n, cols, iu, ru, ig = st["prom"], st["n"], st["cols"], st["iu"], st["ru"], st["ig"]
    if not prom:
        return []
    main = TopKHeap(K, st["min_util"])
    for r in range(n - 1, -1, -1):
        if iu[r] >= main.threshold and iu[r] > 0 and ig[r] > G:
            main.offer((iu[r], [prom[r]], ig[r]))
    th = TopKHeap(K, main.threshold)
    for i in range(n - 2, -1, -1):
        if G >= ig[i] or th.threshold > iu[i] + ru[i] or iu[i] <= 0:
            continue
        thr = th.threshold
        kids, kept_rows = [], []
        for j in range(i + 1, n):
            a, b = prom[i], prom[j]
            if cols[a - 1] == cols[b - 1] or G >= ig[j] or _pruned(st, thr, i, j):
                continue
            if not st["tids"][i] or not st["tids"][j]:
                continue
            common, util, g = _join(st, i, j)
            if not common or not g > G or common in kept_rows:
                continue
            kept_rows.append(common)
            kids.append((util, [a, b], g))
        for util, items, g in reversed(kids):
            if util >= th.threshold and util > 0 and g > G:
                th.offer((util, items, g))
    for e in list(th.a):
        main.offer(e)
    return main.a

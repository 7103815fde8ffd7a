"""Brute-force NumPy references for the L=2 miners: every single and pair is scored with dense matrix
products over a one-hot row matrix (supports, class counts and utilities of all pairs at once), then
the gates and the top-K cut are applied to the full candidate lists. Meant for random stores whose
utilities have no ties (the shared random_store of the mining tests); the exact heap arrays, ties
included, come from the step-by-step models in l2_model."""
import numpy as np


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

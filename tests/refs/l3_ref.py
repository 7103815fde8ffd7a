"""Independent result reference for the three-item miner.

`brute_force` enumerates every pattern of one to three items with NumPy and keeps the top K by
utility; the shared pieces above it (gain, class counts, store tables, starting threshold, item
order) serve the step-by-step model in l3_model as well. Stores are given as rows of (item, utility)
pairs, 1-based item ids, and item_col per item.
"""
import math

import numpy as np

from mining_measures import entropy_nats

OFF_WORDS = {"0", "false", "no", "off", "disable", "disabled"}


# ---- shared pieces ---------------------------------------------------------------------------

entropy = entropy_nats


def gain(parent_counts, n_parent, child_counts, n_child):
    if n_child < 1 or n_child > n_parent or n_parent < 1:
        return 0.0
    if n_child == n_parent:
        return math.nan
    rest = [p - c for p, c in zip(parent_counts, child_counts)]
    return entropy(parent_counts, n_parent) - (
        (n_child / n_parent) * entropy(child_counts, n_child)
        + ((n_parent - n_child) / n_parent) * entropy(rest, n_parent - n_child))


def class_counts(rows, labels, n_cls):
    out = [0] * n_cls
    for t in rows:
        if t < len(labels) and 0 <= labels[t] < n_cls:
            out[labels[t]] += 1
    return out


def store_tables(rows, n_items):
    twu = [0.0] * n_items
    riu = [0.0] * n_items
    for row in rows:
        if len(row) == 1 and row[0][0] == -1:
            continue
        tu = sum(u for _, u in row)
        for item, u in row:
            twu[item - 1] += tu
            riu[item - 1] += u
    return twu, riu


def start_threshold(riu, K):
    return sorted(riu, reverse=True)[min(K - 1, len(riu) - 1)]


def promising_order(twu, thr):
    ids = [i + 1 for i in range(len(twu)) if twu[i] >= thr]
    return sorted(ids, key=lambda i: (twu[i - 1], i))


# ---- brute force -------------------------------------------------------------------------------

def brute_force(rows, n_items, item_col, labels, n_cls, K, G):
    """Top K of every pattern the miner may save: distinct columns, items in rank order, utility at
    least the starting threshold and above 0, gain above G; the gains of the single items, of the
    pairs from the first item, and of the first item must not be at or below G for longer ones.
    Triples are judged against the rows of their first item; of two pairs of one first item (or
    two triples of one first pair) with the same rows the one with the lower-ranked last item stays.
    Returns (patterns, kth_gap) where patterns maps the item tuple to (utility, gain) and kth_gap is
    the utility gap at position K (0 when a dropped duplicate could have reached the K-th place)."""
    twu, riu = store_tables(rows, n_items)
    thr = start_threshold(riu, K)
    order = promising_order(twu, thr)
    n_rows = len(rows)
    U = np.zeros((n_rows, n_items + 1))
    B = np.zeros((n_rows, n_items + 1), dtype=bool)
    for t, row in enumerate(rows):
        for item, u in row:
            if item > 0:
                U[t, item] = u
                B[t, item] = True
    y = np.full(n_rows, -1, dtype=np.int64)
    y[: min(n_rows, len(labels))] = np.asarray(labels[:n_rows])
    onehot = np.stack([(y == c) for c in range(n_cls)], axis=1)          # rows x classes
    lab = np.asarray(labels)
    root = [int(np.sum(lab == c)) for c in range(n_cls)]
    n_root = len(labels)

    def ig_of(mask, parent_counts, n_parent):
        return gain(parent_counts, n_parent, [int(v) for v in onehot[mask].sum(axis=0)], int(mask.sum()))

    singles = {i: (U[B[:, i], i].sum(), ig_of(B[:, i], root, n_root)) for i in order}
    out = {}
    dropped = []   # utilities of triples dropped as duplicates of a sibling
    for i in order:
        iu, g = singles[i]
        if iu >= thr and iu > 0 and g > G:
            out[(i,)] = (iu, g)
    ok = {i: not (G >= singles[i][1]) for i in order}
    for a, i in enumerate(order):
        if not ok[i] or singles[i][0] <= 0:
            continue
        mi = B[:, i]
        pc_i = [int(v) for v in onehot[mi].sum(axis=0)]
        n_i = int(mi.sum())
        pair_ok, seen = {}, set()
        for j in order[a + 1:]:
            if not ok[j] or item_col[j - 1] == item_col[i - 1]:
                continue
            m = mi & B[:, j]
            if not m.any():
                continue
            g = ig_of(m, root, n_root)
            key = m.tobytes()
            if G >= g or key in seen:    # a later partner with the same rows is dropped
                continue
            seen.add(key)
            u = (U[m, i] + U[m, j]).sum()
            pair_ok[j] = u
            if u >= thr and u > 0 and g > G:
                out[(i, j)] = (u, g)
        # Triples from i: the one-hot matrix restricted to i's rows, the pair product inside.
        later = list(pair_ok)
        sub = B[mi]
        usub = U[mi]
        ysub = onehot[mi]
        for b, j in enumerate(later):
            if pair_ok[j] <= 0:
                continue
            ks = [k for k in later[b + 1:] if item_col[k - 1] != item_col[j - 1]]
            if not ks:
                continue
            mij = sub[:, j]
            common = sub[mij][:, ks]                                   # rows of (i, j) x k
            util = (common * (usub[mij][:, [i]] + usub[mij][:, [j]] + usub[mij][:, ks])).sum(axis=0)
            sizes = common.sum(axis=0)
            counts = ysub[mij].T.astype(np.int64) @ common.astype(np.int64)   # classes x k
            seen = set()
            for c, k in enumerate(ks):
                g = gain(pc_i, n_i, [int(v) for v in counts[:, c]], int(sizes[c]))
                if util[c] <= 0 or G >= g:
                    continue
                key = common[:, c].tobytes()
                if key in seen:
                    dropped.append(float(util[c]))
                    continue
                seen.add(key)
                if util[c] >= thr and g > G:
                    out[(i, j, k)] = (float(util[c]), g)
    ranked = sorted(out.items(), key=lambda kv: -kv[1][0])
    kept = dict(ranked[:K])
    gap = (ranked[K - 1][1][0] - ranked[K][1][0]) if len(ranked) > K else math.inf
    # Which of two duplicate triples the miner keeps depends on its running threshold: a store
    # is clear of that when no dropped triple could reach the final K-th utility.
    kth = ranked[min(K, len(ranked)) - 1][1][0] if ranked else thr
    risky = sum(1 for u in dropped if u >= kth)
    return kept, min(gap, math.inf if risky == 0 else 0.0)

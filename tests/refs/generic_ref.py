"""Brute-force NumPy reference for the generic recursive miner.

It enumerates, without utility lists, thresholds, budgets or EUCS, every item set the generic search
can reach: item sets in rank order (item_twu ascending, ties by id), one item per source column, whose
prefixes pass the gain gates of the extension step. A pattern of m items is judged against the rows of
its first m - 2 items (all rows for m <= 2). The caller compares the top-K of the saved set with the
miner's heap on stores without ties at the cut and without two siblings sharing one row set; the
reference reports both conditions.
"""
from dataclasses import dataclass, field

import numpy as np


def entropy(counts):
    counts = np.asarray(counts, dtype=np.float64)
    n = counts.sum()
    if n <= 0:
        return 0.0
    p = counts[counts > 0] / n
    return max(0.0, float(-(p * np.log(p)).sum()))


def gain(child, parent, y, n_cls):
    """IG of the rows `child` (bool mask) inside the rows `parent` (bool mask), NaN when equal sizes."""
    nc, npar = int(child.sum()), int(parent.sum())
    if nc < 1 or npar < 1 or nc > npar:
        return 0.0
    if nc == npar:
        return float("nan")
    lab = np.where((y >= 0) & (y < n_cls), y, n_cls)
    pc = np.bincount(lab[parent], minlength=n_cls + 1)[:n_cls]
    cc = np.bincount(lab[child], minlength=n_cls + 1)[:n_cls]
    rc = pc - cc
    return entropy(pc) - (nc / npar * entropy(cc) + (npar - nc) / npar * entropy(rc))


@dataclass
class Store:
    util: np.ndarray      # rows x items (column j = item j + 1), utility of the item in the row
    has: np.ndarray       # rows x items, bool
    item_col: list
    twu: np.ndarray
    riu: np.ndarray


def make_store(tx, n_items=0, item_col=None):
    n_items = max([n_items] + [i for row in tx for i, _ in row])
    util = np.zeros((len(tx), n_items))
    has = np.zeros((len(tx), n_items), dtype=bool)
    for r, row in enumerate(tx):
        for i, u in row:
            util[r, i - 1] += u
            has[r, i - 1] = True
    total = util.sum(axis=1)
    twu = (has * total[:, None]).sum(axis=0)
    riu = util.sum(axis=0)
    cols = list(item_col) if item_col else list(range(n_items))
    return Store(util, has, cols, twu, riu)


def starting_threshold(riu, K):
    if K < 1 or len(riu) == 0:
        return 0.0
    s = np.sort(riu)[::-1]
    return float(s[min(K - 1, len(s) - 1)])


@dataclass
class Result:
    main: list = field(default_factory=list)      # [(items tuple, utility, ig)] saved into the main pool
    relaxed: list = field(default_factory=list)   # the same for patterns with a relaxed first item
    sibling_duplicates: bool = False              # two kept children of one X share their rows
    borderline: bool = False                      # some gain lies within rounding of G


def enumerate_search(st, y, n_cls, K, L, G, relaxed_cols=()):
    y = np.asarray(y)
    n_rows = st.has.shape[0]
    assert len(y) == n_rows
    t0 = starting_threshold(st.riu, K)
    n_items = st.has.shape[1]
    relaxed = {i for i in range(1, n_items + 1) if relaxed_cols and st.item_col[i - 1] in relaxed_cols}
    seeded = [i for i in range(1, n_items + 1) if st.twu[i - 1] >= t0 or i in relaxed]
    seeded.sort(key=lambda i: (st.twu[i - 1], i))
    maxlen = L if L >= 1 else 99
    all_rows = np.ones(n_rows, dtype=bool)
    out = Result()

    def rows_of(items):
        m = all_rows.copy()
        for i in items:
            m &= st.has[:, i - 1]
        return m

    def utility(items, rows):
        return float(st.util[np.ix_(rows, [i - 1 for i in items])].sum())

    def ig_of(items):
        parent = rows_of(items[:-2]) if len(items) > 2 else all_rows
        return checked(gain(rows_of(items), parent, y, n_cls))

    def checked(g):
        # A gain that is G up to rounding (a child with its parent's class mix) makes the gate
        # depend on the summation order; such stores are not comparable.
        if abs(g - G) < 1e-9:
            out.borderline = True
        return g

    # A level: the item sets prefix + [x] for the available x, each (items, rows, ig).
    def level(prefix, avail, depth):
        is_rel = (lambda items: items[0] in relaxed)
        for items, rows, g in avail:
            u = utility(items, rows)
            if is_rel(items):
                if u > 0:
                    out.relaxed.append((tuple(items), u, g))
            elif u >= t0 - 1e-9 * max(1.0, abs(t0)) and u > 0 and g > G:  # t0 is a sum in another order
                out.main.append((tuple(items), u, g))
        if depth + 1 >= maxlen:
            return
        for xi in range(len(avail) - 2, -1, -1):
            xitems, xrows, xg = avail[xi]
            xu = utility(xitems, xrows)
            if depth == 0 and xitems[0] in relaxed:
                ok, rmode = xu > 0, True
            else:
                ok = xg > G and xu > 0
                rmode = depth >= 1 and prefix[0] in relaxed
            if not ok:
                continue
            kids, seen = [], []
            for yitems, yrows, yg in avail[xi + 1:]:
                yv = yitems[-1]
                if any(st.item_col[p - 1] == st.item_col[yv - 1] for p in xitems):
                    continue
                if not (depth == 0 and yv in relaxed) and yg <= G:
                    continue
                items = xitems + [yv]
                rows = xrows & yrows
                if not rows.any():
                    continue
                g = ig_of(items)
                if g <= G:
                    continue
                key = rows.tobytes()
                if key in seen:
                    out.sibling_duplicates = True
                    continue
                seen.append(key)
                kids.append((items, rows, g))
            if kids:
                level(xitems, kids, depth + 1)

    top = []
    for i in seeded:
        rows = rows_of([i])
        top.append(([i], rows, checked(gain(rows, all_rows, y, n_cls)) if rows.any() else 0.0))
    level([], top, 0)
    return out


def top_by_utility(saved, K):
    """Top-K of the main pool by utility, and whether the cut falls between equal utilities."""
    s = sorted(saved, key=lambda e: -e[1])
    tie = len(s) > K and np.isclose(s[K - 1][1], s[K][1])
    return s[:K], tie


def gain_rank(entry):
    g = entry[2]
    return (1, 0.0) if np.isnan(g) else (0, -g)


def top_by_gain(saved, K):
    s = sorted(saved, key=gain_rank)
    tie = len(s) > K and (np.isnan(s[K][2]) and np.isnan(s[K - 1][2]) or np.isclose(s[K - 1][2], s[K][2]))
    return s[:K], tie

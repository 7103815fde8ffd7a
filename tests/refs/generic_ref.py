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


# ------------------------------------------------------------------------------------------------
# Step-by-step model of the generic search: the same visit order, heap moves and floating-point
# operations as the miner, written from the rules alone, so heap arrays can be compared exactly.
# ------------------------------------------------------------------------------------------------

import math  # noqa: E402

from heap_model import TopKHeap, entropy_nats  # noqa: E402

NAN = float("nan")


_entropy = entropy_nats


def _ig(child, n_child, parent, n_parent):
    if n_child < 1 or n_child > n_parent or n_parent < 1:
        return 0.0
    if n_child == n_parent:
        return NAN
    rest = [p - (child[k] if k < len(child) else 0) for k, p in enumerate(parent)]
    nr = n_parent - n_child
    return _entropy(parent, n_parent) - ((n_child / n_parent) * _entropy(child, n_child)
                                         + (nr / n_parent) * _entropy(rest, nr))


def _fsum_in_order(values):
    s = 0.0
    for v in values:
        s += v
    return s


@dataclass
class EucsEnv:
    enabled: bool = True
    min_items: int = 32
    max_cells: int = 6000000
    max_density: float = 0.2


class ModelList:
    def __init__(self, item, tids=(), ius=(), rus=()):
        self.item, self.tids, self.ius, self.rus = item, list(tids), list(ius), list(rus)
        self.iu, self.ru, self.ig = _fsum_in_order(self.ius), _fsum_in_order(self.rus), 0.0


def model_mine(td, y, n_cls, K, L, G, relaxed_cols=(), env=EucsEnv()):
    """Main heap array, relaxed heap array and final min_util of one generic-miner call (no deadline).

    `td` is read through its Python views only (rows with their stored utilities, item_twu, RIU,
    item_iu, item_col)."""
    rows = [list(r) for r in td.transactions]
    twu = list(td.item_twu)
    riu = list(td.RIU)
    item_iu = list(td.item_iu)
    n_items = len(twu)
    item_col = list(td.item_col) if len(td.item_col) >= n_items else None
    item_iu_view = item_iu if len(item_iu) >= n_items else None
    relaxed_cols = list(relaxed_cols)
    labels = [int(v) for v in y]
    maxlen = L if L >= 1 else 99

    def lab(r):
        if r >= len(labels):
            return -1
        v = labels[r]
        return v if 0 <= v < n_cls else -1

    root = [0] * n_cls
    for v in labels:
        if 0 <= v < n_cls:
            root[v] += 1
    n_root = len(labels)

    def counts_of(tids):
        c = [0] * n_cls
        for t in tids:
            v = lab(t)
            if v >= 0:
                c[v] += 1
        return c

    def gain_vs(tids, pc, npar):
        if not tids or npar <= 0:
            return 0.0
        if len(tids) == npar:
            return NAN
        return _ig(counts_of(tids), len(tids), pc, npar)

    def same_feature(a, b):
        if item_col is None or a < 1 or b < 1 or max(a, b) > len(item_col):
            return False
        return item_col[a - 1] == item_col[b - 1]

    def relaxed_root(i):
        if not relaxed_cols or i <= 0 or item_col is None or i > len(item_col):
            return False
        return item_col[i - 1] in relaxed_cols

    # Starting threshold and seeding.
    min_util = 0.0 if K < 1 or not riu else sorted(riu, reverse=True)[min(K - 1, len(riu) - 1)]
    seeded = [i for i in range(1, n_items + 1) if twu[i - 1] >= min_util or relaxed_root(i)]
    seeded.sort(key=lambda i: (twu[i - 1], i))
    n = len(seeded)
    rank = [-1] * (n_items + 1)
    for r, i in enumerate(seeded):
        rank[i] = r
    build = [[] for _ in range(n)]  # per rank: (tid, iu, ru)
    leaf = [dict() for _ in range(n)] if L != 1 else []

    eucs = None
    if L != 1 and env.enabled and n >= 2:
        if n > env.min_items:
            s = cnt = 0
            for row in rows:
                if not row or (len(row) == 1 and row[0][0] == -1):
                    continue
                c = sum(1 for i, _ in row if 0 < i <= n_items and rank[i] >= 0)
                if c > 0:
                    cnt += 1
                    s += c
            density = 1.0 if cnt == 0 else (s / cnt) / n
            if n * (n - 1) // 2 <= env.max_cells and density <= env.max_density:
                eucs = [0.0] * (n * (n - 1) // 2)

    def cell(a, b):
        return a * n + (b - a - 1) - a * (a + 1) // 2

    for r, row in enumerate(rows):
        if not row or (len(row) == 1 and row[0][0] == -1):
            continue
        pairs, row_sum = [], 0.0
        for i, u in row:
            if 0 < i <= n_items and rank[i] >= 0:
                pairs.append((i, rank[i], u))
                row_sum += u
        if not pairs:
            continue
        pairs.sort(key=lambda p: p[1])
        ru_run = 0.0
        for k in range(len(pairs) - 1, -1, -1):
            x, e, uk = pairs[k]
            build[e].append((r, uk, ru_run))
            if eucs is not None:
                for j in range(k + 1, len(pairs)):
                    yv, ry, _ = pairs[j]
                    if yv != x and not same_feature(x, yv) and e != ry:
                        eucs[cell(min(e, ry), max(e, ry))] += row_sum
            if L != 1:
                run = uk
                j = k - 1
                while j >= 0 and pairs[j][1] == pairs[j + 1][1] - 1:
                    run += pairs[j][2]
                    info = leaf[e].setdefault(pairs[j][1], [0.0, 0, None])
                    info[0] += run
                    info[1] += 1
                    if lab(r) >= 0:
                        if info[2] is None:
                            info[2] = [0] * n_cls
                        info[2][lab(r)] += 1
                    j -= 1
            ru_run += uk

    lists = []
    for e in range(n):
        lst = ModelList(seeded[e], [t for t, _, _ in build[e]], [u for _, u, _ in build[e]],
                        [v for _, _, v in build[e]])
        lst.iu = _fsum_in_order(u for _, u, _ in build[e])
        lst.ru = _fsum_in_order(v for _, _, v in build[e])
        lst.ig = gain_vs(lst.tids, root, n_root)
        lists.append(lst)

    # Threshold raising from the leaf runs (bounded L: pairs only).
    if L != 1 and n >= 1:
        vals = []

        def offer(v):
            if v >= min_util:
                vals.append(v)

        if L < 1:
            for e in range(n):
                for s, info in leaf[e].items():
                    offer(info[0])
            for e in range(n):
                bound = min(e - 1, n)
                for s, info in leaf[e].items():
                    if not info[0] >= min_util:
                        continue
                    for i1 in range(s + 1, bound):
                        d1 = info[0] - lists[i1].iu
                        offer(d1)
                        for i2 in range(i1 + 1, bound):
                            d2 = d1 - lists[i2].iu
                            offer(d2)
                            for i3 in range(i2 + 1, e - 2):
                                offer(d2 - lists[i3].iu)
            for lst in lists:
                offer(lst.iu)
        else:
            for e in range(n):
                for s, info in leaf[e].items():
                    if e - s + 1 != 2 or e - s + 1 > maxlen:
                        continue
                    if same_feature(seeded[s], seeded[e]) or relaxed_root(seeded[s]):
                        continue
                    if not (lists[s].ig > G and lists[e].ig > G):
                        continue
                    if not _ig(info[2] or [], info[1], root, n_root) > G:
                        continue
                    offer(info[0])
        vals.sort(reverse=True)
        if K >= 1 and len(vals) >= K and vals[K - 1] > min_util:
            min_util = vals[K - 1]

    main = TopKHeap(K)
    rel = TopKHeap(K, threshold=NAN, key=2, nan_lowest=True)
    state = {"min_util": min_util}

    def save(items, lst):
        if items and relaxed_root(items[0]):
            rel.offer((lst.iu, tuple(items), lst.ig))
            return
        main.offer((lst.iu, tuple(items), lst.ig))
        if main.full():
            state["min_util"] = main.threshold

    def child_ul(parent, X, Y, prune):
        out = ModelList(Y.item)
        if not X.tids or not Y.tids:
            return out
        budget = X.iu + X.ru
        j = i = pc = 0
        t, u, rr = [], [], []
        while j < len(X.tids) and i < len(Y.tids):
            if X.tids[j] < Y.tids[i]:
                if prune:
                    budget -= X.ius[j] + X.rus[j]
                    if state["min_util"] > budget:
                        return ModelList(Y.item)
                j += 1
            elif X.tids[j] > Y.tids[i]:
                i += 1
            else:
                tx, take, pu = X.tids[j], True, 0.0
                if parent is not None:
                    while pc < len(parent.tids) and parent.tids[pc] < tx:
                        pc += 1
                    if pc >= len(parent.tids) or parent.tids[pc] != tx:
                        take = False
                    else:
                        pu = parent.ius[pc]
                if take:
                    t.append(tx)
                    u.append(X.ius[j] + Y.ius[i] - pu)
                    rr.append(Y.rus[i])
                i += 1
                j += 1
        if prune:
            while j < len(X.tids):
                budget -= X.ius[j] + X.rus[j]
                if state["min_util"] > budget:
                    return ModelList(Y.item)
                j += 1
        return ModelList(Y.item, t, u, rr) if t else ModelList(Y.item)

    def eucs_ok(a, b):
        if a <= 0 or b <= 0 or a >= len(rank) or b >= len(rank):
            return False
        ra, rb = rank[a], rank[b]
        if ra < 0 or rb < 0 or ra == rb:
            return False
        c = cell(min(ra, rb), max(ra, rb))
        return c < len(eucs) and eucs[c] >= state["min_util"]

    def explore(prefix, lvl, depth, parent):
        pref_rel = bool(prefix) and relaxed_root(prefix[0])
        for lst in reversed(lvl):
            items = prefix + [lst.item]
            u = lst.iu
            if (relaxed_root(lst.item) if not prefix else pref_rel):
                if u > 0:
                    save(items, lst)
            elif u >= state["min_util"] and u > 0 and lst.ig > G:
                save(items, lst)
        if depth + 1 >= maxlen:
            return
        if parent is None:
            pc, npar = root, n_root
        else:
            pc, npar = counts_of(parent.tids), len(parent.tids)
        for xi in range(len(lvl) - 2, -1, -1):
            X = lvl[xi]
            if depth == 0 and relaxed_root(X.item):
                if not X.iu > 0:
                    continue
                rmode = True
            else:
                if not X.ig > G:
                    continue
                if depth >= 1 and pref_rel:
                    if not X.iu > 0:
                        continue
                    rmode = True
                else:
                    if not (X.iu + X.ru >= state["min_util"] and X.iu > 0):
                        continue
                    rmode = False
            kept, seen = [], []
            for Y in lvl[xi + 1:]:
                if item_col is not None and (same_feature(X.item, Y.item)
                                             or any(p > 0 and same_feature(p, Y.item) for p in prefix)):
                    continue
                prune = False
                if not (depth == 0 and relaxed_root(Y.item)):
                    if Y.ig <= G:
                        continue
                    if not rmode:
                        if eucs is not None and not eucs_ok(X.item, Y.item):
                            continue
                        prune = True
                c = child_ul(parent, X, Y, prune)
                if not c.tids:
                    continue
                c.ig = gain_vs(c.tids, pc, npar)
                if c.ig <= G:
                    continue
                if c.tids in seen:
                    continue
                seen.append(c.tids)
                kept.append(c)
            if kept:
                explore(prefix + [X.item], kept, depth + 1, X)

    explore([], lists, 0, None)
    return main.a, rel.a, min_util


def model_result(td, y, n_cls, K, L, G, relaxed_cols=None, env=EucsEnv()):
    """What mine_patterns_generic (relaxed_cols None) or the generic relaxed miner returns."""
    main, rel, _ = model_mine(td, y, n_cls, K, L, G, relaxed_cols or (), env)
    if relaxed_cols is None or not relaxed_cols or len(td.item_col) == 0:
        return list(main)
    merged = sorted(list(main) + list(rel), key=lambda e: (1, 0.0) if e[2] != e[2] else (0, -e[2]))
    return merged[:K]

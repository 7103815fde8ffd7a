"""Step-by-step model of the generic search: the same visit order, heap moves and floating-point
operations as the miner, written from the rules alone, so heap arrays can be compared exactly."""
from dataclasses import dataclass

from heap_model import TopKHeap
from mining_measures import entropy_nats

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

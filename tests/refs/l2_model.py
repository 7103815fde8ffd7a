"""Step-by-step models of the serial L=2 miners (fewer than 65 promising items: one thread), in plain
Python floats with the miner's order of every sum: heap moves, offer orders, EUCS and duplicate
removal, so that they predict exact heap arrays, ties included."""
import math

from heap_model import TopKHeap
from mining_measures import entropy_nats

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

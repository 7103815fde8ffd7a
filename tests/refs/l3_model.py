"""Step-by-step model of the three-item miner: `serial_model` replays its serial path in plain Python
(heap moves, offer orders, bounds, duplicate removal, EUCS and the pair cache) to predict its exact
heap array. Stores as in l3_ref."""
import math
from itertools import combinations

from heap_model import TopKHeap
from l3_ref import class_counts, gain, promising_order, start_threshold, store_tables


def fnv1a(rows):
    h = 14695981039346656037
    for r in rows:
        for b in (r & 0xFFFFFFFF).to_bytes(4, "little"):
            h = ((h ^ b) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return h


def serial_model(rows, n_items, item_col, labels, n_cls, K, G, eucs=False, cache_budget=8000000,
                 cache_on=True, mend=True):
    """The miner's serial path (fewer than 33 promising items). eucs forces the triangle on or off.
    mend=False replays the unmended triple size and bound rules (to show the tests tell them apart)."""
    twu, riu = store_tables(rows, n_items)
    thr = start_threshold(riu, K)
    order = promising_order(twu, thr)
    if not order:
        return []
    n = len(order)
    rank = {item: r for r, item in enumerate(order)}
    root = class_counts(range(len(labels)), labels, n_cls)
    n_root = len(labels)

    def same(a, b):
        return item_col[a - 1] == item_col[b - 1]

    # Lists by rank: tids, ius, rus, rmax.
    L = [dict(item=it, tids=[], ius=[], rus=[], rmax=[]) for it in order]
    tri = {}
    for t, row in enumerate(rows):
        if len(row) == 1 and row[0][0] == -1:
            continue
        its = sorted([(rank[i], i, u) for i, u in row if i in rank], key=lambda e: e[0])
        if not its:
            continue
        if eucs:
            S = sum(u for _, _, u in its)
            for (ra, ia, _), (rb, ib, _) in combinations(its, 2):
                if ia != ib and ra != rb and not same(ia, ib):
                    key = (min(ra, rb), max(ra, rb))
                    tri[key] = tri.get(key, 0.0) + S
        R = M = 0.0
        for r, i, u in reversed(its):
            d = L[r]
            d["tids"].append(t)
            d["ius"].append(u)
            d["rus"].append(R)
            d["rmax"].append(M)
            R += u
            M = max(M, u)
    for d in L:
        d["iu"] = sum(d["ius"])
        d["ru"] = sum(d["rus"])
        d["cc"] = class_counts(d["tids"], labels, n_cls)
        d["ig"] = gain(root, n_root, d["cc"], len(d["tids"]))
    heap = TopKHeap(K, thr)
    for r in range(n - 1, -1, -1):
        d = L[r]
        if d["iu"] >= heap.threshold and d["iu"] > 0 and d["ig"] > G:
            heap.offer((d["iu"], (d["item"],), d["ig"]))

    def pair_list(i, th):
        li, out, seen = L[i], [], set()
        for j in range(i + 1, n):
            lj = L[j]
            if same(li["item"], lj["item"]) or G >= lj["ig"]:
                continue
            if eucs and th > tri.get((i, j), 0.0):
                continue
            p = dict(second=lj["item"], rank=j, tids=[], ius=[], pos=[], iu=0.0, rmax_sum=0.0)
            a = b = 0
            ti, tj = li["tids"], lj["tids"]
            while a < len(ti) and b < len(tj):    # a merge: a row held twice pairs occurrence by occurrence
                if ti[a] < tj[b]:
                    a += 1
                elif tj[b] < ti[a]:
                    b += 1
                else:
                    u = li["ius"][a] + lj["ius"][b]
                    p["tids"].append(ti[a])
                    p["ius"].append(u)
                    p["pos"].append(a)
                    p["iu"] += u
                    p["rmax_sum"] += lj["rmax"][b]
                    a += 1
                    b += 1
            if not p["tids"]:
                continue
            p["ig"] = gain(root, n_root, class_counts(p["tids"], labels, n_cls), len(p["tids"]))
            if G >= p["ig"]:
                continue
            h = fnv1a(p["tids"])
            if h in seen and any(q["tids"] == p["tids"] for q in out):
                continue
            seen.add(h)
            out.append(p)
        return out

    pheap = TopKHeap(K, heap.threshold)
    bound = [-math.inf] * n
    cache, used = {}, 0
    for i in range(n - 2, -1, -1):
        li = L[i]
        if G >= li["ig"] or pheap.threshold > li["iu"] + li["ru"] or li["iu"] <= 0:
            continue
        pl = pair_list(i, pheap.threshold)
        for p in reversed(pl):
            if p["iu"] >= pheap.threshold and p["iu"] > 0 and p["ig"] > G:
                pheap.offer((p["iu"], (li["item"], p["second"]), p["ig"]))
        b = -math.inf
        for p in pl[:-1]:
            first_ok = (not (G >= p["ig"])) if mend else (p["ig"] > G)
            if first_ok and p["iu"] > 0:
                b = max(b, p["iu"] + p["rmax_sum"])
        bound[i] = b
        total = sum(len(p["tids"]) for p in pl)
        if cache_on and b >= pheap.threshold:
            budget = cache_budget if cache_budget < 2**63 else cache_budget - 2**64
            if budget >= used + total:
                used += total
                cache[i] = pl
    for u, items, g in pheap.a:
        heap.offer((u, items, g))
    if len(heap.a) == K and heap.threshold > max(bound):
        return heap.a
    theap = TopKHeap(K, heap.threshold)
    for i in range(n - 2, -1, -1):
        li = L[i]
        th = theap.threshold
        if G >= li["ig"] or th > li["iu"] + li["ru"] or li["iu"] <= 0 or th > bound[i]:
            continue
        pl = cache.pop(i) if i in cache else pair_list(i, th)
        if len(pl) < 2:
            continue
        for a in range(len(pl) - 2, -1, -1):
            A = pl[a]
            th = theap.threshold
            if G >= A["ig"] or th > A["iu"] + A["rmax_sum"] or A["iu"] <= 0:
                continue
            kept, seen = [], set()
            posB = None
            for b in range(a + 1, len(pl)):
                Bp = pl[b]
                if same(li["item"], Bp["second"]) or same(A["second"], Bp["second"]) or G >= Bp["ig"]:
                    continue
                if eucs and th > tri.get((A["rank"], Bp["rank"]), 0.0):
                    continue
                # Common rows of A and B, met in the first item's list by a forward-only pointer.
                posB = {p: k for k, p in enumerate(Bp["pos"])}
                U, rows_t = 0.0, []
                for k, p in enumerate(A["pos"]):
                    if p in posB:
                        U += (A["ius"][k] + Bp["ius"][posB[p]]) - li["ius"][p]
                        rows_t.append(li["tids"][p])
                cc = class_counts(rows_t, labels, n_cls)
                size = len(rows_t) if mend else sum(cc)
                g = gain(li["cc"], len(li["tids"]), cc, size)
                if th > U or U <= 0 or G >= g:
                    continue
                h = fnv1a(rows_t)
                if h in seen and any(
                        [li["tids"][p] for p in A["pos"] if p in set(pl[kb]["pos"])] == rows_t for kb, _, _ in kept):
                    continue
                seen.add(h)
                kept.append((b, U, g))
            for b, U, g in reversed(kept):
                if U >= theap.threshold and U > 0 and g > G:
                    theap.offer((U, (li["item"], A["second"], pl[b]["second"]), g))
    for u, items, g in theap.a:
        heap.offer((u, items, g))
    return heap.a

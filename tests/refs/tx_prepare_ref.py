"""A plain Python restatement of transaction preparation, used as the reference in the tests.

Everything runs in Python floats (IEEE doubles, no fused operations) in the same operation order as
the formulas, so the native store can be compared exactly. Slow on purpose: small tables only.
"""
import math

import numpy as np

NAN = float("nan")


def finite(x):
    return math.isfinite(x)


def linear_edges(v, nb):
    n = len(v)
    if n == 0:
        return [0.0, 1.0]
    step = 100.0 / nb
    edges = []
    for i in range(nb + 1):
        q = (i * step) / 100.0 * (n - 1)
        idx = min(int(q), n - 1)
        lo, hi = v[idx], v[min(idx + 1, n - 1)]
        edges.append(lo + (q - idx) * (hi - lo))
    edges = sorted(set(edges))
    if len(edges) <= 1:
        return [v[0], v[0] + 1e-9]
    return edges


def code_of(edges, x):
    interior = edges[1:-1]
    if math.isnan(x):
        return len(interior)
    return sum(1 for e in interior if e <= x)


def kbins(values, nb):
    fin = sorted(x + 0.0 for x in values if finite(x))
    edges = linear_edges(fin, nb)
    return [code_of(edges, x) for x in values], edges


def entropy_vec(labels):
    if not labels:
        return 0.0
    counts = {}
    for lab in labels:
        if lab >= 0:
            counts[lab] = counts.get(lab, 0) + 1
    n = len(labels)
    h = 0.0
    for c in sorted(counts):
        p = counts[c] / n
        h += -p * math.log(p)
    return 0.0 if h < 0 else h


def ig_col(codes, labels):
    h = entropy_vec(labels)
    groups = {}
    for c, lab in zip(codes, labels):
        groups.setdefault(c, []).append(lab)
    n = len(labels)
    s = 0.0
    for c in sorted(groups):
        s += (len(groups[c]) / n) * entropy_vec(groups[c])
    return h - s


def pearson(x, y):
    n = len(x)
    if n == 0:
        return 0.0
    sx = sy = 0.0
    for i in range(n):
        sx += x[i]
        sy += y[i]
    mx, my = sx / n, sy / n
    sxy = sxx = syy = 0.0
    for i in range(n):
        dx, dy = x[i] - mx, y[i] - my
        sxy += dx * dy
        sxx += dx * dx
        syy += dy * dy
    if sxx == 0 or syy == 0:
        return 0.0
    r = sxy / math.sqrt(sxx * syy)
    return r if math.isfinite(r) else 0.0


def nmi(x, labels):
    n = len(x)
    if n == 0:
        return 0.0
    cv, cc, cvc = {}, {}, {}
    for v, lab in zip(x, labels):
        cv[v] = cv.get(v, 0) + 1
        if lab >= 0:
            cc[lab] = cc.get(lab, 0) + 1
            cvc[(v, lab)] = cvc.get((v, lab), 0) + 1
    if len(cv) < 2:
        return 0.0
    hx = hy = mi = 0.0
    for v in sorted(cv):
        p = cv[v] / n
        if p > 1e-15:
            hx += -p * math.log(p)
    for c in sorted(cc):
        p = cc[c] / n
        if p > 1e-15:
            hy += -p * math.log(p)
    if hx == 0 or hy == 0:
        return 0.0
    for (v, c) in sorted(cvc):
        pvc, pv, pc = cvc[(v, c)] / n, cv[v] / n, cc[c] / n
        r = pvc / (pv * pc)
        if r > 1e-15:
            mi += pvc * math.log(r)
    h = hy * hx
    if h < 0:
        return 0.0
    s = math.sqrt(h)
    if s < 1e-15:
        return 0.0
    v = mi / s
    if not math.isfinite(v):
        return 0.0
    return 1.0 if v >= 1 else (0.0 if v <= 0 else v)


def choose_nb(values, labels, B, n_distinct):
    cap = n_distinct - 1
    if B != -1:
        return max(min(cap, B), 2)
    best, chosen = 0.0, 2
    for i in range(2, 21):
        c = max(min(cap, i), 2)
        g = ig_col(kbins(values, c)[0], labels)
        if g > best:
            best, chosen = g, c
    return chosen


def round6(x):
    r = math.floor(1e6 * x)
    if 1e6 * x - r >= 0.5:
        r += 1
    return r / 1e6


def cell(v):
    """The raw categorical cell rule: (present, text)."""
    if v is None:
        return False, ""
    if isinstance(v, str):
        return True, v
    try:
        if math.isnan(float(v)):
            return False, ""
    except Exception:
        pass
    return True, str(v)


def prepare(X, y, B, names, is_cat, is_int, cat_raw, is_precoded=None, left=None, right=None):
    """Returns a dict with the store's public fields."""
    X = np.asarray(X, dtype=np.float64)
    n, p = X.shape
    rows = [[float(v) for v in X[i]] for i in range(n)]
    labels = []
    for v in np.asarray(y, dtype=np.int64).tolist():
        lab = v & 0xFFFFFFFF
        labels.append(lab - (1 << 32) if lab >= (1 << 31) else lab)
    yd = [float(v) for v in labels]

    floor = [0.0] * p
    if left is not None and right is not None and len(left) == len(right) and len(left) > 0:
        for a, b in zip(left, right):
            if not (0 <= a < p and 0 <= b < p and a != b):
                continue
            sel = [i for i in range(n) if finite(rows[i][a]) and finite(rows[i][b])]
            if len(sel) < 10:
                continue
            sa = sb = 0.0
            for i in sel:
                sa += rows[i][a]
                sb += rows[i][b]
            ma, mb = sa / len(sel), sb / len(sel)
            cen = [(rows[i][a] - ma) * (rows[i][b] - mb) for i in sel]
            raw = [rows[i][a] * rows[i][b] for i in sel]
            ys = [yd[i] for i in sel]
            r = max(abs(pearson(cen, ys)), abs(pearson(raw, ys)), 1e-6)
            floor[a] = max(floor[a], r)
            floor[b] = max(floor[b], r)

    names = list(names) if names is not None and len(names) == p else [f"col{j}" for j in range(p)]
    pre = [bool(is_precoded[j]) if is_precoded is not None else False for j in range(p)]
    cat = [bool(is_cat[j]) and not pre[j] for j in range(p)]
    isint = [bool(is_int[j]) and not pre[j] for j in range(p)]

    col_min, col_range = [0.0] * p, [1.0] * p
    for j in range(p):
        if pre[j] or cat[j] or isint[j]:
            continue
        fin = [rows[i][j] for i in range(n) if finite(rows[i][j])]
        if fin:
            mn, mx = min(fin), max(fin)
            col_min[j] = mn
            col_range[j] = mx - mn if mx > mn else 1.0

    stride = max(p, 10000)
    out = dict(nb_col=[], all_edges=[], cat_categories=[], item_map={}, bn2id={}, item_col=[])
    item_u, u_max = [], 0.0
    descs = []  # (j, kind, per-bin item id or 0, coder)

    def make_items(j, util, label):
        nonlocal u_max
        bin_item = []
        for b, u in enumerate(util):
            if u > 0:
                item_u.append(u)
                iid = len(item_u)
                out["item_col"].append(j)
                out["item_map"][iid] = label(b)
                out["bn2id"][(b + 1) * stride + j] = iid
                bin_item.append(iid)
            else:
                bin_item.append(0)
            u_max = max(u_max, u)
        return bin_item

    cat_cols = {}
    for j in range(p):
        col = [rows[i][j] for i in range(n)]
        if cat[j]:
            entry = None if cat_raw is None else cat_raw[j]
            cells = [] if entry is None else [cell(v) for v in np.asarray(entry).tolist()[:n]]
            vocab = sorted({t for ok, t in cells if ok})
            index = {t: c for c, t in enumerate(vocab)}
            codes = [index[t] if ok else -1 for ok, t in cells] if cells else [-1] * n
            S = 0.0
            for lab in labels:
                S += float(lab)
            util = []
            for c in range(len(vocab)):
                ind = [1 if k == c else 0 for k in codes]
                u = nmi(ind, labels)
                kc = sum(ind)
                Sc = 0.0
                for k, lab in zip(codes, labels):
                    if k == c:
                        Sc += float(lab)
                if not (n * Sc - kc * S > 0):
                    u = 0.05 * u
                util.append(u)
            items = make_items(j, util, lambda b: f"{names[j]}={vocab[b]}")
            descs.append((j, items, codes))
            out["nb_col"].append(len(vocab))
            out["all_edges"].append([0.0, 1.0])
            out["cat_categories"].append(vocab)
            continue
        out["cat_categories"].append([])
        if pre[j]:
            top = 0.0
            for x in col:
                if finite(x):
                    top = max(top, float(math.trunc(x)))
            nb = int(top) + 1
            factor = 1.0 / nb
            corr = pearson([x if finite(x) else 0.0 for x in col], yd)
            w = abs(corr)
            if floor[j] > 0:
                w = max(w, floor[j])
            items = make_items(j, [factor * w] * nb, lambda b: f"{names[j]}=[{b:.3f},{b + 1:.3f}]")
            codes = [(-1 if not finite(x) else min(max(math.trunc(x), 0), nb - 1)) for x in col]
            descs.append((j, items, codes))
            out["nb_col"].append(nb)
            out["all_edges"].append([float(b) for b in range(nb + 1)])
            continue
        if isint[j]:
            v = [x if finite(x) else NAN for x in col]
        else:
            v = [(x - col_min[j]) / col_range[j] if finite(x) else NAN for x in col]
        d = len({x for x in v if finite(x)})
        c = choose_nb(v, labels, B, d)
        codes, edges = kbins(v, c)
        nb = len(edges) - 1
        M = edges[-1]
        if M <= 0:
            M = 1.0
        factors = [edges[b + 1] / M for b in range(nb)]
        corr = pearson([float(k) for k in codes], yd)
        w = abs(corr)
        if floor[j] > 0:
            w = max(w, floor[j])
        util = [w * (factors[b] if corr >= 0 else factors[nb - 1 - b]) for b in range(nb)]
        if isint[j]:
            label = lambda b, e=edges: f"{names[j]}=[{math.trunc(e[b])},{math.trunc(e[b + 1])}]"
        else:
            mn, rg = col_min[j], col_range[j]
            label = lambda b, e=edges: f"{names[j]}=[{e[b] * rg + mn:.3f},{e[b + 1] * rg + mn:.3f}]"
        items = make_items(j, util, label)
        row_codes = [(-1 if not finite(x) else min(max(code_of(edges, x), 0), nb - 1)) for x in v]
        descs.append((j, items, row_codes))
        out["nb_col"].append(nb)
        out["all_edges"].append(edges)

    item_iu = [round6(u / u_max) if u_max > 0 else 0.0 for u in item_u]
    twu, riu = [0.0] * len(item_u), [0.0] * len(item_u)
    transactions = []
    for i in range(n):
        items, tu = [], 0.0
        for j, bin_item, codes in descs:
            k = codes[i]
            if k < 0 or k >= len(bin_item) or bin_item[k] == 0:
                continue
            items.append(bin_item[k])
            tu += item_iu[bin_item[k] - 1]
        if tu > 0:
            for iid in items:
                twu[iid - 1] += tu
                riu[iid - 1] += item_iu[iid - 1]
            transactions.append([(iid, item_iu[iid - 1]) for iid in items])
        else:
            transactions.append([(-1, 0.0)])
    out.update(item_iu=item_iu, item_twu=twu, RIU=riu, transactions=transactions, col_min=col_min,
               col_range=col_range, is_cat_v=cat, is_int_v=isint, is_precoded_v=pre, bkey_stride=stride)
    return out


FIELDS = ["nb_col", "all_edges", "cat_categories", "item_map", "bn2id", "item_col", "item_iu", "item_twu", "RIU",
          "transactions", "col_min", "col_range", "is_cat_v", "is_int_v", "is_precoded_v", "bkey_stride"]


def store_fields(td):
    return {f: getattr(td, f) for f in FIELDS}

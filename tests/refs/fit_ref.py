"""NumPy reconstruction of a fused fit from the store it returns: each training row coded into items
with the store's own binning (np.searchsorted over the stored edges, the vocabularies, the bin-key
map), then per item its rows, utility sum, class counts and gain, and the patterns the selection
rules give. Independent of the native coder and scan; small and medium tables."""
import math

import numpy as np

from mining_measures import entropy_nats


def low32(y):
    y = np.asarray(y, dtype=np.int64)
    return ((y & 0xFFFFFFFF) ^ 0x80000000).astype(np.int64) - 0x80000000


def cat_cells(entry, n):
    """(present mask, text per row) of one raw categorical column."""
    present = np.zeros(n, bool)
    text = [""] * n
    if entry is None:
        return present, text
    for i, v in enumerate(np.asarray(entry).tolist()[:n]):
        if v is None:
            continue
        if not isinstance(v, str):
            try:
                if math.isnan(float(v)):
                    continue
            except (TypeError, ValueError):
                pass
            v = str(v)
        present[i], text[i] = True, v
    return present, text


def column_codes(td, X, j, cat_raw=None, adaptive_edges=None):
    """Codes of column j of X (-1: no bin) by the store's binning; an adaptive column by its raw edges."""
    X = np.asarray(X, dtype=np.float64)
    n = X.shape[0]
    nb = td.nb_col[j]
    if td.is_cat_v[j]:
        present, text = cat_cells(None if cat_raw is None else cat_raw[j], n)
        index = {c: k for k, c in enumerate(td.cat_categories[j])}
        return np.array([index.get(t, -1) if ok else -1 for ok, t in zip(present, text)], dtype=np.int64)
    x = X[:, j]
    fin = np.isfinite(x)
    codes = np.full(n, -1, dtype=np.int64)
    if nb <= 0:
        return codes
    if adaptive_edges is not None:
        e = np.asarray(adaptive_edges)
        codes[fin] = np.searchsorted(e[1:-1], x[fin], side="right")
    elif td.is_precoded_v[j]:
        codes[fin] = np.trunc(np.clip(x[fin], 0.0, nb + 1.0)).astype(np.int64)
    else:
        z = np.where(fin, x, 0.0) if td.is_int_v[j] else (np.where(fin, x, 0.0) - td.col_min[j]) / td.col_range[j]
        fin &= ~np.isnan(z)
        e = np.asarray(td.all_edges[j])
        codes[fin] = np.searchsorted(e[1:-1], z[fin], side="right")
    codes[fin] = np.minimum(codes[fin], nb - 1)
    return codes


def item_rows(td, X, cat_raw=None, adaptive=None):
    """{item id: ascending rows holding it}; `adaptive` maps column -> raw edges."""
    adaptive = adaptive or {}
    n = np.asarray(X).shape[0]
    bn2id, stride = td.bn2id, td.bkey_stride
    out = {}
    for j in range(len(td.nb_col)):
        codes = column_codes(td, X, j, cat_raw, adaptive.get(j))
        for b in range(td.nb_col[j]):
            iid = bn2id.get((b + 1) * stride + j)
            if iid is not None:
                out[iid] = np.flatnonzero(codes == b)
    assert all(len(r) <= n for r in out.values())
    return out


def gain(in_counts, support, totals, n):
    if support == n:
        return float("nan")
    out = [t - c for t, c in zip(totals, in_counts)]
    h = entropy_nats
    return h(totals, n) - ((n - support) / n * h(out, n - support) + support / n * h(in_counts, support))


def class_counts(rows, y, classes):
    yl = low32(y)[rows]
    return [int(np.sum(yl == c)) for c in classes]


def expected_fit(td, X, y, K, G, cat_raw=None, adaptive=None):
    """(patterns as (item id, utility, gain), COO rows of each pattern, per-item RIU) from the store alone."""
    rows = item_rows(td, X, cat_raw, adaptive)
    n = np.asarray(X).shape[0]
    yl = low32(y)[:n]
    classes = sorted({int(v) for v in yl if v >= 0})
    totals = [int(np.sum(yl == c)) for c in classes]
    n_items = len(td.item_iu)
    assert sorted(rows) == list(range(1, n_items + 1))
    riu = []
    for iid in range(1, n_items + 1):
        vals = np.full(len(rows[iid]), td.item_iu[iid - 1])
        riu.append(float(np.cumsum(vals)[-1]) if len(vals) else 0.0)  # row by row
    order = sorted(range(n_items), key=lambda a: (-riu[a], -a))
    thr = riu[order[min(K, n_items) - 1]] if n_items else 0.0
    picked = []
    for a in order:
        if len(picked) == K:
            break
        u, sup = riu[a], len(rows[a + 1])
        if thr > u or u <= 0 or sup == 0:
            continue
        g = gain(class_counts(rows[a + 1], yl, classes), sup, totals, n)
        if g > G:
            picked.append((a + 1, u, g))
    picked.sort(key=lambda t: (-t[1], t[0]))
    return picked, [rows[iid] for iid, _, _ in picked], riu

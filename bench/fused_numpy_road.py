"""The NumPy road of the fused single-item fits, as strong as we could write it: what a user would write
with NumPy and SciPy to get the same store, patterns and training matrix, columns over a thread pool.

Per numeric column (one pool task each): one contiguous float64 copy, min-max scaling, the equal-frequency
edges by linear interpolation between the order statistics the edge formula reads (np.sort, NumPy's
vectorised sort, places them faster than np.partition at those positions), codes by adding up one
comparison per interior edge (faster than np.searchsorted for a few edges), the codes' correlation with y
(which sets the bin utilities), and the rows of each bin per class by one np.bincount. Per categorical column: codes by np.unique(return_inverse=True)
of its strings. Then, serially, the items, their utility sums and gains (vectorised), the top-K selection
with our threshold, order and tie rules, and the training matrix as CSR: each pattern's rows by
np.flatnonzero of its column's codes (pool tasks), stacked as a CSC matrix and converted by SciPy.

The adaptive road first chooses each column's bin count by the elbow stop on the column sorted once with
its classes (candidate edges by index, each candidate's class table from np.searchsorted of the per-class
sorted values), then bins by those raw edges (np.searchsorted, clamped).
"""
import numpy as np
import scipy.sparse as sp

from common import pool_map


def _distinct_capped(fv, limit):
    """Distinct finite values, counted exactly below `limit`."""
    d = len(np.unique(fv[:4096]))
    return d if d >= limit else min(len(np.unique(fv)), limit)


def _linear_edges(fv, nb, sorted_=False):
    """Our edge formula over the finite values fv (already ascending when sorted_)."""
    n_fin = len(fv)
    if n_fin == 0:
        return np.array([0.0, 1.0])
    q = (np.arange(nb + 1) * (100.0 / nb)) / 100.0 * (n_fin - 1)
    lo = np.minimum(q.astype(np.int64), n_fin - 1)
    hi = np.minimum(lo + 1, n_fin - 1)
    part = fv if sorted_ else np.sort(fv)
    edges = np.unique(part[lo] + (q - lo) * (part[hi] - part[lo]))
    if len(edges) <= 1:
        edges = np.array([part[0], part[0] + 1e-9])
    return edges + 0.0


def _count_at_or_below(edges, x):
    """Per value, how many of the ascending edges are at or below it (NaN: none)."""
    codes = np.zeros(len(x), np.int8 if len(edges) < 127 else np.int32)
    for e in edges:
        codes += x >= e
    return codes


def _class_table(codes, present, y, n_codes, n_cls):
    """Rows per (code, class) of the present rows."""
    c = codes[present].astype(np.int64) * n_cls + y[present]
    return np.bincount(c, minlength=n_codes * n_cls).reshape(n_codes, n_cls)


def _correlation(codes, yc, y_ss):
    c = codes - codes.mean(dtype=np.float64)
    cc = float(c @ c)
    return float(c @ yc) / np.sqrt(cc * y_ss) if cc > 0 and y_ss > 0 else 0.0


def numeric_column(x, y, yc, y_ss, B, n_cls):
    """(edges on the scaled axis, codes, present mask, table, corr, utilities, mn, rg) of one column."""
    x = np.asarray(x, dtype=np.float64)  # one contiguous copy of the column
    finite = np.isfinite(x)
    if not finite.any():
        return None
    xf = x[finite] if not finite.all() else x
    mn, mx = xf.min(), xf.max()
    rg = mx - mn if mx > mn else 1.0
    z = (x - mn) / rg
    z[~finite] = np.nan
    fv = z[finite] if not finite.all() else z
    nb = max(min(_distinct_capped(fv, B + 1) - 1, B), 2)
    edges = _linear_edges(fv, nb)
    codes = _count_at_or_below(edges[1:-1], z)
    codes[~finite] = len(edges) - 2  # a missing value's code is the highest
    corr = _correlation(codes, yc, y_ss)
    top = edges[-1] if edges[-1] > 0 else 1.0
    f = edges[1:] / top
    util = abs(corr) * (f if corr >= 0 else f[::-1])
    table = _class_table(codes, finite, y, len(edges) - 1, n_cls)
    return dict(edges=edges, codes=codes, present=finite, table=table, util=util, mn=mn, rg=rg)


def categorical_column(values, y, yc, y_ss, n_cls):
    """One categorical column of Python strings (None for missing): codes by np.unique of its strings and
    the same per-category utility as ours (NMI of the indicator, damped unless the mean label is above)."""
    values = np.asarray(values, dtype=object)
    present = values != None  # noqa: E711 (elementwise)
    cats, codes = np.unique(values[present].astype(str), return_inverse=True)
    full = np.full(len(values), -1, np.int64)
    full[present] = codes
    table = _class_table(full, present, y, len(cats), n_cls)
    n = len(y)
    k = table.sum(axis=1)
    cls = np.bincount(y, minlength=n_cls)
    sum_y = float(y.sum())
    sums = np.bincount(full[present], weights=y[present].astype(np.float64), minlength=len(cats))

    def h(p):
        p = p[p > 0]
        return -(p * np.log(p)).sum()

    util = np.zeros(len(cats))
    hy = h(cls / n)
    for c in range(len(cats)):
        if k[c] in (0, n):
            continue
        hx = h(np.array([(n - k[c]) / n, k[c] / n]))
        joint = np.r_[table[c], cls - table[c]] / n
        mi = hx + hy - h(joint)
        u = min(mi / np.sqrt(hx * hy), 1.0) if hx > 0 and hy > 0 else 0.0
        if not (n * sums[c] - k[c] * sum_y > 0):
            u *= 0.05
        util[c] = u
    return dict(categories=cats, codes=full, present=present, table=table, util=util)


def _entropy(counts, total):
    p = counts / np.maximum(total, 1)[..., None]
    with np.errstate(divide="ignore", invalid="ignore"):
        t = np.where(p > 0, -p * np.log(p), 0.0)
    return np.maximum(t.sum(axis=-1), 0.0)


def select(columns, y, n_cls, K, G=0.0):
    """Items in column and bin order, their utility sums and gains, and the top K by our rules: the
    threshold is the K-th largest sum, items are visited by sum (the later item first on ties), the
    first K that pass the gates are the patterns, returned by sum descending, then item ascending."""
    n = len(y)
    col_of, code_of, util, support, counts = [], [], [], [], []
    for j, c in enumerate(columns):
        if c is None:
            continue
        has = np.flatnonzero(c["util"] > 0)
        col_of.extend([j] * len(has))
        code_of.extend(has.tolist())
        util.append(c["util"][has])
        support.append(c["table"][has].sum(axis=1))
        counts.append(c["table"][has])
    util = np.concatenate(util)
    iu = util / util.max()
    support = np.concatenate(support)
    counts = np.concatenate(counts)
    riu = support * iu
    totals = np.bincount(y, minlength=n_cls)
    h_all = _entropy(totals[None, :].astype(np.float64), np.array([n]))[0]
    h_in = _entropy(counts.astype(np.float64), support)
    h_out = _entropy((totals[None, :] - counts).astype(np.float64), n - support)
    gain = h_all - ((n - support) / n * h_out + support / n * h_in)
    gain[support == n] = np.nan
    order = np.lexsort((-np.arange(len(riu)), -riu))
    thr = riu[order[min(K, len(riu)) - 1]]
    ok = (riu[order] >= thr) & (riu[order] > 0) & (support[order] > 0) & (gain[order] > G)
    chosen = order[ok][:K]
    chosen = chosen[np.lexsort((chosen, -riu[chosen]))]
    return [(col_of[a], code_of[a], riu[a], gain[a], support[a]) for a in chosen]


def _rows_to_csr(rows, n, n_cols):
    lengths = np.array([len(r) for r in rows], dtype=np.int64)
    indptr = np.r_[0, np.cumsum(lengths)]
    indices = np.concatenate(rows) if rows else np.zeros(0, np.int64)
    m = sp.csc_matrix((np.ones(len(indices), np.int8), indices, indptr), shape=(n, n_cols)).tocsr()
    return m.indptr, m.indices


def csr(columns, patterns, n, pool, blocks_per_thread=2):
    """(indptr, indices) of the training matrix: each pattern's rows by np.flatnonzero, stacked as a CSC
    matrix and converted by SciPy; with a pool, blocks of rows are converted side by side (SciPy's
    conversion releases the interpreter lock) and joined."""
    rows = pool_map(pool, lambda p: np.flatnonzero((columns[p[0]]["codes"] == p[1]) & columns[p[0]]["present"]),
                    patterns)
    if pool is None:
        return _rows_to_csr(rows, n, len(patterns))
    n_blocks = blocks_per_thread * pool._max_workers
    bounds = np.linspace(0, n, n_blocks + 1).astype(np.int64)
    cuts = [np.searchsorted(r, bounds) for r in rows]

    def block(k):
        parts = [r[c[k]:c[k + 1]] - bounds[k] for r, c in zip(rows, cuts)]
        return _rows_to_csr(parts, int(bounds[k + 1] - bounds[k]), len(patterns))

    done = pool_map(pool, block, range(n_blocks))
    starts = np.cumsum([0] + [ip[-1] for ip, _ in done])
    indptr = np.concatenate([[0]] + [ip[1:] + s for (ip, _), s in zip(done, starts[:-1])])
    return indptr, np.concatenate([ix for _, ix in done])


def fixed_road(X, y, B, K, pool):
    """The fixed-bin fit's road: every column numeric, B bins at most."""
    y = np.asarray(y, dtype=np.int64)
    n_cls = int(y.max()) + 1
    yc = y - y.mean()
    y_ss = float(yc @ yc)
    columns = pool_map(pool, lambda j: numeric_column(X[:, j], y, yc, y_ss, B, n_cls), range(X.shape[1]))
    patterns = select(columns, y, n_cls, K)
    return columns, patterns, csr(columns, patterns, len(y), pool)


def mixed_road(X, y, cats, is_cat, B, K, pool):
    """The general fit's road on numeric and categorical columns."""
    y = np.asarray(y, dtype=np.int64)
    n_cls = int(y.max()) + 1
    yc = y - y.mean()
    y_ss = float(yc @ yc)

    def column(j):
        if is_cat[j]:
            return categorical_column(cats[j], y, yc, y_ss, n_cls)
        return numeric_column(X[:, j], y, yc, y_ss, B, n_cls)

    columns = pool_map(pool, column, range(X.shape[1]))
    patterns = select(columns, y, n_cls, K)
    return columns, patterns, csr(columns, patterns, len(y), pool)


# ---- the adaptive road ----

def _entropy_bits(counts, total):
    p = counts / np.maximum(total, 1)[..., None]
    with np.errstate(divide="ignore", invalid="ignore"):
        t = np.where(counts > 0, -p * np.log2(p + 1e-12), 0.0)
    s = t.sum(axis=-1)
    return np.where(s > 0, s, 0.0)


def elbow_column(x, y, n_cls, candidates, ratio):
    """(chosen count, raw edges) by the elbow stop: the finite values sorted once, each class's sorted too;
    a candidate's nearest-rank edges by index into the sorted values and its class table by np.searchsorted
    of each class's."""
    v = x[np.isfinite(x)]
    yv = y[np.isfinite(x)]
    N = len(v)
    s = np.sort(v)
    per_class = [np.sort(v[yv == c]) for c in range(n_cls)]
    h0 = _entropy_bits(np.bincount(yv, minlength=n_cls)[None, :].astype(np.float64), np.array([N]))[0]
    prev, chosen = 0.0, candidates[0]
    for ci, nb in enumerate(candidates):
        r = np.rint(np.arange(nb + 1) / nb * (N - 1)).astype(np.int64)
        e = np.unique(s[np.minimum(r, N - 1)])
        if len(e) <= 1:
            e = np.array([s[0], s[0] + 1e-9])
        inner = e[1:-1]
        table = np.stack([np.diff(np.r_[0, np.searchsorted(pc, inner, side="left"), len(pc)]) for pc in per_class],
                         axis=1)
        rows = table.sum(axis=1)
        g = h0 - float((rows / N * _entropy_bits(table.astype(np.float64), rows)).sum())
        g = g if g > 0 else 0.0
        if prev > 0 and ratio > (g - prev) / (prev + 1e-9):
            chosen = candidates[ci - 1]
            break
        chosen, prev = nb, g
    return chosen, _linear_edges(s, chosen, sorted_=True)


def adaptive_column(x, y, yc, y_ss, n_cls, candidates, ratio):
    x = np.asarray(x, dtype=np.float64)
    chosen, edges = elbow_column(x, y, n_cls, candidates, ratio)
    nb = len(edges) - 1
    finite = np.isfinite(x)
    codes = _count_at_or_below(edges[1:-1], x)
    codes[~finite] = 0
    corr = _correlation(codes, yc, y_ss)
    util = np.full(nb, abs(corr) / nb)
    table = _class_table(codes, finite, y, nb, n_cls)
    return dict(edges=edges, chosen=chosen, codes=codes, present=finite, table=table, util=util)


def adaptive_road(X, y, candidates, ratio, K, pool):
    """The adaptive fit's road on numeric columns, every row sampled."""
    y = np.asarray(y, dtype=np.int64)
    n_cls = int(y.max()) + 1
    yc = y - y.mean()
    y_ss = float(yc @ yc)
    columns = pool_map(pool, lambda j: adaptive_column(X[:, j], y, yc, y_ss, n_cls, candidates, ratio),
                       range(X.shape[1]))
    patterns = select(columns, y, n_cls, K)
    return columns, patterns, csr(columns, patterns, len(y), pool)


# ---- checks against a fit ----

def check_fit(r, columns, patterns, road_csr, csr_ours, bin_of_item):
    """Our patterns are the road's (same column and bin, in the same order, same supports, close sums)
    and the two CSR structures are equal."""
    ours = [(int(r.td.item_col[p.items[0] - 1]), bin_of_item[p.items[0]]) for p in r.patterns]
    theirs = [(c, b) for c, b, _, _, _ in patterns]
    assert ours == theirs, f"patterns differ from the NumPy road ({sum(a != b for a, b in zip(ours, theirs))})"
    riu = np.array([p.utility for p in r.patterns])
    assert np.allclose(riu, [u for _, _, u, _, _ in patterns], rtol=1e-9), "utility sums differ"
    assert np.allclose([p.ig for p in r.patterns], [g for _, _, _, g, _ in patterns], rtol=1e-9, atol=1e-12)
    assert np.array_equal(csr_ours[0], road_csr[0]) and np.array_equal(csr_ours[1], road_csr[1]), "CSR differs"


def bins_of_items(td):
    """The 0-based bin of each item id, from the store's bin keys."""
    out = {}
    for key, item in td.bn2id.items():
        out[item] = key // td.bkey_stride - 1
    return out

"""NumPy references for the fixed-bin single-item fit: cell coding from a fitted store, the items of
every cell, the row-major training matrix of given patterns, gains in nats and the top-K selection."""
import numpy as np


def column_codes(td, j, x):
    """Bin code of every value of column j by the store's binning; -1 where no code applies."""
    x = np.asarray(x, dtype=np.float64)
    nb = td.nb_col[j]
    out = np.full(len(x), -1, dtype=np.int64)
    if nb <= 0:
        return out
    edges = np.asarray(td.all_edges[j])
    with np.errstate(all="ignore"):
        z = x if td.is_int_v[j] else (x - td.col_min[j]) / td.col_range[j]
    ok = np.isfinite(x) & ~np.isnan(z)
    codes = np.searchsorted(edges[1:-1], z[ok], side="right")
    out[ok] = np.minimum(codes, nb - 1)
    return out


def cell_items(td, X):
    """n x p item ids of every cell (0 for a cell without an item)."""
    X = np.asarray(X, dtype=np.float64)
    ids = np.zeros(X.shape, dtype=np.int64)
    stride = td.bkey_stride
    bn2id = td.bn2id
    for j in range(X.shape[1]):
        codes = column_codes(td, j, X[:, j])
        table = np.array([bn2id.get((b + 1) * stride + j, 0) for b in range(max(td.nb_col[j], 0))] + [0])
        ids[:, j] = table[codes]  # code -1 reads the trailing 0
    return ids


def row_major_coo(td, X, patterns):
    """(rows, cols) of the training matrix, by row and, within a row, by column."""
    ids = cell_items(td, X)
    position = {pe.items[0]: m for m, pe in enumerate(patterns)}
    lookup = np.full(ids.max(initial=0) + 1, -1, dtype=np.int64)
    for item, m in position.items():
        if item < len(lookup):
            lookup[item] = m
    pos = lookup[ids]
    rows, cols = np.nonzero(pos >= 0)  # C order: row, then column
    return rows.astype(np.int32), pos[rows, cols].astype(np.int32)


def entropy(counts, total):
    counts = np.asarray(counts, dtype=np.float64)
    if total <= 0:
        return 0.0
    p = counts[counts > 0] / total
    return float(max(-(p * np.log(p)).sum(), 0.0))


def item_gain(y, mask):
    """Gain in nats of the rows in mask against all rows; labels below 0 count in no class."""
    y = np.asarray(y)
    n, a = len(y), int(mask.sum())
    if a == n:
        return float("nan")
    classes = np.unique(y[y >= 0])
    cnt = lambda m: [(y[m] == c).sum() for c in classes]
    return entropy(cnt(np.ones(n, bool)), n) - ((n - a) / n * entropy(cnt(~mask), n - a) + a / n * entropy(cnt(mask), a))


def select(riu, support, gains, K, G):
    """Item ids (1-based) of the fused selection, in the result's order."""
    I = len(riu)
    if I == 0:
        return []
    thr = sorted(riu, reverse=True)[min(K - 1, I - 1)]
    order = sorted(range(I), key=lambda a: (-riu[a], -a))
    taken = [a for a in order if riu[a] >= thr and riu[a] > 0 and support[a] > 0 and gains[a] > G][:K]
    return [a + 1 for a in sorted(taken, key=lambda a: (-riu[a], a))]

"""Brute-force NumPy references of the pair features: entropies in bits written out term by term,
every candidate's values, distinct values, edges per bin count, codes by np.searchsorted."""
import math

import numpy as np

# (name prefix, operation word, formula template, value)
OPS = [
    ("augmented_pair_prod__", "product", "{} * {}", lambda a, b: a * b),
    ("augmented_pair_absdiff__", "absolute_difference", "abs({} - {})", lambda a, b: np.abs(a - b)),
    ("augmented_pair_sum__", "sum", "{} + {}", lambda a, b: a + b),
    ("augmented_pair_diff__", "signed_difference", "{} - {}", lambda a, b: a - b),
]


def entropy(counts, n):
    """-sum p log2(p + 1e-15), p = c * (1 / n), counts in order, zero counts skipped."""
    if n <= 0:
        return 0.0
    q = 1.0 / n
    h = 0.0
    for c in counts:
        if c > 0:
            p = int(c) * q
            h -= p * math.log2(p + 1e-15)
    return h


def conditional_entropy(table, n):
    """table: cells x classes, cells ascending; weights total / n."""
    h = 0.0
    for row in table:
        t = int(row.sum())
        if t > 0:
            h += (t / n) * entropy(row.tolist(), t)
    return h


def dense_labels(y):
    """Non-negative labels renumbered 0 .. K - 1 ascending, negative ones -1; returns (labels, K)."""
    y = np.asarray(y, dtype=np.int64)
    classes = np.unique(y[y >= 0])
    out = np.full(len(y), -1, dtype=np.int64)
    out[y >= 0] = np.searchsorted(classes, y[y >= 0])
    return out, len(classes)


def class_table(codes, labels, n_cells, k):
    used = labels >= 0
    table = np.zeros((n_cells, max(k, 1)), dtype=np.int64)
    np.add.at(table, (codes[used], labels[used]), 1)
    return table


def best_binning(vals, labels, k, h):
    """Best gain above 0 over 2 .. min(u, 12) bins of the distinct values, and its edges."""
    d = np.unique(vals)
    u = len(d)
    best, best_edges = 0.0, None
    for bins in range(2, min(u, 12) + 1):
        edges = []
        for j in range(bins + 1):
            pos = (j * (u - 1)) / bins
            lo, hi = math.floor(pos), math.ceil(pos)
            frac = pos - lo
            e = frac * float(d[hi]) + (1 - frac) * float(d[lo])
            if not edges or e != edges[-1]:
                edges.append(e)
        if len(edges) < 3:
            continue
        codes = np.searchsorted(np.array(edges[1:-1]), vals, side="right")
        gain = h - conditional_entropy(class_table(codes, labels, len(edges) - 1, k), len(vals))
        if gain > best:
            best, best_edges = gain, edges
    return best, best_edges


def candidates(X, y, names):
    """Every candidate dict in enumeration order."""
    X = np.asarray(X, dtype=np.float64)
    labels, k = dense_labels(y)
    n, p = X.shape
    out = []
    with np.errstate(all="ignore"):
        for left in range(p - 1):
            for right in range(left + 1, p):
                a, b = X[:, left], X[:, right]
                for prefix, word, formula, f in OPS:
                    v = f(a, b)
                    ok = np.isfinite(a) & np.isfinite(b) & np.isfinite(v)
                    vals, labs = v[ok], labels[ok]
                    m = len(vals)
                    if m < 3:
                        continue
                    h = entropy(np.bincount(labs[labs >= 0], minlength=k), m)
                    ig, edges = best_binning(vals, labs, k, h) if h > 0 else (0.0, None)
                    rate = m / max(n, 1)
                    out.append({
                        "name": prefix + names[left] + "__" + names[right], "operation": word,
                        "inputs": (names[left], names[right]), "formula": formula.format(names[left], names[right]),
                        "transform_ig": ig, "transform_bin_edges": edges, "eligible_count": m,
                        "eligible_rate": rate, "missing_pair_rate": 1 - rate,
                        "reference_raw_value": float(np.cumsum(vals)[-1]) / m,  # row-order sum
                        "pair_missing_policy": "reference_value_for_unavailable_pair",
                    })
    return out


def ranked(cands):
    """Best first: larger gain, then the byte-wise smaller name."""
    return sorted(cands, key=lambda c: (-c["transform_ig"], c["name"].encode()))


def transform(X, left, right, ops, refs, means, scales):
    """The pair transform a column at a time."""
    X = np.asarray(X, dtype=np.float64)
    out = np.empty((X.shape[0], len(left)), dtype=np.float32)
    with np.errstate(all="ignore"):
        for k, (l, r, op) in enumerate(zip(left, right, ops)):
            a, b = X[:, l], X[:, r]
            v = OPS[op][3](a, b)
            v = np.where(np.isfinite(a) & np.isfinite(b) & np.isfinite(v), v, np.nan)
            fallback = refs[k] if np.isfinite(refs[k]) else (means[k] if np.isfinite(means[k]) else 0.0)
            scale = scales[k] if np.isfinite(scales[k]) and scales[k] != 0 else 1.0
            out[:, k] = ((np.where(np.isfinite(v), v, fallback) - means[k]) / scale).astype(np.float32)
    return out

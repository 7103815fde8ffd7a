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


def quantile_codes(values, bins):
    """Codes by `bins` quantile cuts over all sorted finite values, or the rank among the distinct
    values when there are no more of them than max(bins, 1); -1 for non-finite values."""
    v = np.asarray(values, dtype=np.float64)
    codes = np.full(len(v), -1, dtype=np.int64)
    fin = np.isfinite(v)
    s = np.sort(v[fin])
    m = len(s)
    if m == 0:
        return codes
    d = np.unique(s)
    if max(bins, 1) < len(d):
        cuts = []
        for i in range(1, bins):
            pos = (i / bins) * (m - 1)
            lo, hi = math.floor(pos), math.ceil(pos)
            frac = pos - lo
            cut = frac * float(s[hi]) + (1 - frac) * float(s[lo])
            if not cuts or cut != cuts[-1]:
                cuts.append(cut)
        codes[fin] = np.searchsorted(np.sort(cuts), v[fin], side="right")
    else:
        codes[fin] = np.searchsorted(d, v[fin])
    return codes


def code_count(codes):
    return max(int(codes.max()) + 1, 1) if len(codes) else 1


def sparse_gain(cells, labels, k, used):
    """Gain on the used rows of grouping them by cell, over the occupied cells only (cells and
    classes ascending); None below 3 rows or without label entropy."""
    m = int(used.sum())
    if m < 3:
        return None
    h = entropy(np.bincount(labels[used], minlength=k), m)
    if h <= 0:
        return None
    keys, counts = np.unique(cells[used].astype(np.int64) * k + labels[used], return_counts=True)
    cell = keys // k
    starts = np.flatnonzero(np.r_[True, cell[1:] != cell[:-1]])
    cond = 0.0
    for row in np.split(counts, starts[1:]):
        t = int(row.sum())
        cond += (t / m) * entropy(row.tolist(), t)
    return h - cond


def marginal_gain(codes, labels, k, n_codes):
    """marginal_ig_skip_missing."""
    used = (codes >= 0) & (codes < n_codes) & (labels >= 0)
    g = sparse_gain(codes, labels, k, used)
    return g if g is not None and g > 0 else 0.0


def selection(X, y, names, aug, eligible=None):
    """The interaction-information ranking: (name, score, marginal, best partner name) per column."""
    X = np.asarray(X, dtype=np.float64)
    labels, k = dense_labels(y)
    k = max(k, 1)
    n, p = X.shape
    lab = labels >= 0
    n_lab = int(lab.sum())
    h_y = entropy(np.bincount(labels[lab], minlength=k), n_lab) if n_lab > 0 else 0.0
    codes = [quantile_codes(X[:, j], 4) for j in range(p)]
    nc = [code_count(c) for c in codes]
    complete = [not np.any(c[lab] < 0) for c in codes]
    marg = [marginal_gain(c, labels, k, nc[j]) for j, c in enumerate(codes)]
    best, partner = [0.0] * p, [-1] * p
    eligible = [True] * p if eligible is None else eligible
    for a in range(p):
        for b in range(a + 1, p):
            if not (eligible[a] or eligible[b]):
                continue
            cell = codes[a] * nc[b] + codes[b]
            if complete[a] and complete[b]:
                if n_lab <= 2 or h_y <= 0:
                    continue
                joint = h_y - conditional_entropy(class_table(cell[lab], labels[lab], nc[a] * nc[b], k), n_lab)
                ii = max(joint, 0.0) - marg[a] - marg[b]
            else:
                used = lab & (codes[a] >= 0) & (codes[b] >= 0)
                joint = sparse_gain(cell, labels, k, used)
                if joint is None:
                    continue
                ga = sparse_gain(codes[a], labels, k, used)
                gb = sparse_gain(codes[b], labels, k, used)
                ii = max(joint, 0.0) - max(ga, 0.0) - max(gb, 0.0)
            if ii > best[a]:
                best[a], partner[a] = ii, b
            if ii > best[b]:
                best[b], partner[b] = ii, a
    order = sorted(range(p), key=lambda j: (-best[j], -marg[j], names[j].encode()))[:min(aug, p)]
    return [(names[j], best[j], marg[j], None if partner[j] < 0 else names[partner[j]]) for j in order]


def bin_choice(X, y, names, candidates, pairs, mmgr, ratio_pairs, cap):
    """The pair-aware bin choice dict, column by column with a code memo."""
    X = np.asarray(X, dtype=np.float64)
    n, p = X.shape
    if n == 0 or p == 0 or not candidates:
        return {}
    labels, k = dense_labels(np.asarray(y).reshape(-1))
    k = max(k, 1)
    cands = sorted(set(candidates))
    partners = [[] for _ in range(p)]
    for i, j in pairs:
        if 0 <= i < p and 0 <= j < p and i != j:
            partners[i].append(j)
            partners[j].append(i)
    memo = {}

    def code(j, b):
        if (j, b) not in memo:
            c = quantile_codes(X[:, j], b)
            memo[(j, b)] = (c, code_count(c))
        return memo[(j, b)]

    def marg(c, nc):
        used = (c >= 0) & (c < nc) & (labels >= 0)
        g = sparse_gain(c, labels, k, used)
        return g if g is not None and g > 0 else 0.0

    out = {"chosen_b": {}, "scores": {}, "evidence": {}}
    for i in range(p):
        tried = cands if not partners[i] else ([b for b in cands if b <= cap] or cands)
        scores, margs = {}, {}
        best_pair, best_partner, partner_bins = 0.0, -1, -1
        for b in tried:
            ci, nci = code(i, b)
            mi = margs[b] = marg(ci, nci)
            pair, note = 0.0, (-1, -1)
            for q in partners[i]:
                cq, ncq = code(q, min(b, cap))
                mq = marg(cq, ncq)
                used = (ci >= 0) & (ci < nci) & (cq >= 0) & (cq < ncq) & (labels >= 0)
                j = sparse_gain(ci.astype(np.int64) * ncq + cq, labels, k, used)
                j = 0.0 if j is None else max(j, 0.0)
                s = max(min(max(mq, mi), j), max(j - mq, 0.0))
                if s > pair:
                    pair, note = s, (q, ncq)
            scores[b] = max(pair, mi)
            if pair > best_pair:
                best_pair, (best_partner, partner_bins) = pair, note
        t = max(0.0, max(scores.values()))
        chosen = tried[0]
        if t > 0:
            ratio = ratio_pairs if partners[i] else max(1 - mmgr, 0.0)
            hits = [b for b in tried if scores[b] >= t * ratio]
            if hits:
                chosen = hits[0]
            else:
                for b in tried:
                    if scores[b] > scores[chosen]:
                        chosen = b
        named = bool(partners[i]) and best_partner >= 0
        out["chosen_b"][names[i]] = chosen
        out["scores"][names[i]] = scores
        out["evidence"][names[i]] = {
            "mode": "pair_aware" if partners[i] else "marginal", "feature": names[i], "chosen_b": chosen,
            "score": scores[chosen], "best_score": t, "best_partner": names[best_partner] if named else None,
            "partner_bins": partner_bins if named else None, "marginal_scores": margs,
        }
    return out


def filter_scores(X, y, discrete, max_bins):
    """Each column's gain in bits: indicators 1 where finite and > 0.5, others max(max_bins, 2)
    quantile codes; code -1 joins code 0; every row counts in the totals, labels < 0 in no class.
    All zero for fewer than two classes."""
    X = np.asarray(X, dtype=np.float32)
    labels, k = dense_labels(y)
    n, p = X.shape
    scores = np.zeros(p)
    if n == 0 or k <= 1:
        return scores
    h = entropy(np.bincount(labels[labels >= 0], minlength=k), n)
    with np.errstate(invalid="ignore"):
        for j in range(p):
            col = X[:, j]
            if discrete[j]:
                codes = (np.isfinite(col) & (col > 0.5)).astype(np.int64)
            else:
                codes = np.maximum(quantile_codes(col.astype(np.float64), max(max_bins, 2)), 0)
            used = labels >= 0
            cond = conditional_entropy(class_table(codes[used], labels[used], int(codes.max()) + 1, k), n)
            scores[j] = max(h - cond, 0.0)
    return scores


def keep_mask(scores, top_k, degenerate=False):
    """1 for the top_k best by score then index; the first top_k when no column was scored."""
    p = len(scores)
    keep = np.ones(p, dtype=np.uint8)
    if 0 <= top_k < p:
        keep[:] = 0
        order = list(range(top_k)) if degenerate else sorted(range(p), key=lambda j: (-scores[j], j))[:top_k]
        keep[order] = 1
    return keep

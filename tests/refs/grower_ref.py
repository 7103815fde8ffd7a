"""A reference of drex_grow_tree built from the grower's own rules, for the differential tests.

It grows the tree leaf by leaf, best first: the greedy search with its acceptance tests, and for a
missing or stalled greedy split the two-level lookahead (usable raw columns, child pool, root and
raw-pair items on the grow rows; the beam, the probe tests, the grandchild and the choice on the
probe rows), then the commit with its synthetic columns and the routing of every row. It returns the
same dict as drex_grow_tree.

Gains are the cell formula H(all) - sum (t_c / N) H(c), each cell entropy from math.log2 and the
cells summed in ascending code order, so equal counts give equal bits here and in the module and a
tie is a tie in both. Counting uses NumPy integers. The chi-square numbers come from SciPy; a test
that lands within a hair of its critical gain raises Ambiguous rather than guess how the module's
own tail rounds. Raw-pair children of exactly equal score are listed lowest pool position first.
"""
import math

import numpy as np
from scipy.stats import chi2

from drex_ref import MT19937_64, seeded_shuffle

LN2 = 0.6931471805599453
ALL_MIDPOINTS = 2**31 - 1
PAIR_ROOT_CHILDREN = 5


class Ambiguous(Exception):
    """A significance test fell too close to its critical gain to call."""


# ---------------------------------------------------------------- gains

def entropy_bits(neg, pos):
    t = float(neg + pos)
    if not t > 0:
        return 0.0
    h = 0.0
    for c in (neg, pos):
        if c > 0:
            q = c / t
            h -= q * math.log2(q)
    return h


_SMALL = 256
_H_SMALL = None
_H = {}


def entropies(neg, pos):
    """entropy_bits of every (neg, pos) pair of two equal-shaped integer arrays."""
    global _H_SMALL
    if max(neg.max(initial=0), pos.max(initial=0)) < _SMALL:
        if _H_SMALL is None:
            _H_SMALL = np.array([[entropy_bits(a, b) for b in range(_SMALL)] for a in range(_SMALL)])
        return _H_SMALL[neg, pos]
    width = int(pos.max(initial=0)) + 1
    keys, inv = np.unique(neg * width + pos, return_inverse=True)
    h = np.empty(len(keys))
    for k, key in enumerate(keys.tolist()):
        pair = divmod(key, width)
        if pair not in _H:
            _H[pair] = entropy_bits(*pair)
        h[k] = _H[pair]
    return h[inv].reshape(neg.shape)


def cell_gains(neg, pos):
    """Gain of every column of (cells x columns) class counts, cells in code order, clamped at 0."""
    neg, pos = np.asarray(neg, np.int64), np.asarray(pos, np.int64)
    tn, tp = neg.sum(axis=0), pos.sum(axis=0)
    H = entropies(neg, pos)
    n = (tn + tp).astype(np.float64)
    weighted = np.zeros(neg.shape[1])
    with np.errstate(divide="ignore", invalid="ignore"):
        for c in range(neg.shape[0]):
            weighted = weighted + ((neg[c] + pos[c]).astype(np.float64) / n) * H[c]
        g = entropies(tn, tp) - weighted
    return np.where(g > 0, g, 0.0)


def ig(codes, y):
    """Gain of a partition (any integer codes) against labels."""
    y = np.asarray(y) != 0
    if len(y) == 0 or y.all() or not y.any():
        return 0.0
    _, inv = np.unique(np.asarray(codes, np.int64), return_inverse=True)
    k = int(inv.max()) + 1
    neg, pos = np.bincount(inv[~y], minlength=k), np.bincount(inv[y], minlength=k)
    return float(cell_gains(neg[:, None], pos[:, None])[0])


def column_scores(base, n_base, bits, y, msl):
    """Per column of bits: the gain of the cells 2 x base + bit, or -inf when one class holds every
    row or a cell holds fewer than msl rows."""
    y = np.asarray(y) != 0
    bits = (np.asarray(bits) != 0).astype(np.int64)
    m = bits.shape[1]
    if y.all() or not y.any():
        return np.full(m, -np.inf)
    neg = np.zeros((2 * n_base, m), np.int64)
    pos = np.zeros((2 * n_base, m), np.int64)
    for b in range(n_base):
        for counts, cls in ((neg, False), (pos, True)):
            sel = (base == b) & (y == cls)
            ones = bits[sel].sum(axis=0)
            counts[2 * b + 1] = ones
            counts[2 * b] = int(sel.sum()) - ones
    return np.where(((neg + pos) < msl).any(axis=0), -np.inf, cell_gains(neg, pos))


def best_branch_child(root, bits, y, branch, msl):
    """(position, score) of the best column over the rows of one branch, (-1, -inf) when none."""
    sel = (np.asarray(root) != 0) == branch
    yb = np.asarray(y)[sel] != 0
    if sel.sum() == 0 or sel.sum() < 2 * msl or yb.all() or not yb.any():
        return -1, -np.inf
    return first_best(column_scores(np.zeros(int(sel.sum()), np.int64), 1, bits[sel], yb, msl))


def first_best(scores):
    """The earliest position of the highest finite score, (-1, -inf) when none is finite."""
    best = (-1, -np.inf)
    for j, s in enumerate(scores):
        if np.isfinite(s) and (best[0] < 0 or s > best[1]):
            best = (j, float(s))
    return best


# ---------------------------------------------------------------- thresholds and values

def distinct_finite(values):
    return sorted({float(v) for v in values if math.isfinite(v)})


def round_half_away(x):
    f = math.floor(x)
    return f + 1 if x - f >= 0.5 else f


def candidate_thresholds(values, k):
    v = distinct_finite(values)
    if len(v) < 2 or k <= 0:
        return []
    mids = [(v[i] + v[i + 1]) * 0.5 for i in range(len(v) - 1)]
    m = len(mids)
    if k >= m:
        return mids
    idx = {round_half_away((j / (k - 1) if k > 1 else 0.0) * (m - 1)) for j in range(k)}
    return [mids[i] for i in sorted(idx)]


def binary_or_median(values):
    v = distinct_finite(values)
    k = len(v)
    if k < 2:
        return math.nan
    if k == 2:
        return (v[0] + v[1]) * 0.5
    return v[k // 2] if k % 2 else (v[k // 2] + v[k // 2 - 1]) * 0.5


def pair_value(op, a, b):
    with np.errstate(all="ignore"):
        if op == 0:
            return np.abs(a - b)
        if op == 1:
            return a - b
        if op == 2:
            return a + b
        if op == 3:
            return a * b
    return np.full(len(a), np.nan)


def spec_values(spec, a, b):
    if spec["is_binarized"]:
        a = (a > spec["a_threshold"]).astype(np.float64)
        b = (b > spec["b_threshold"]).astype(np.float64)
    return pair_value(spec["op"], a, b)


def make_spec(a, b, op, ta, tb, binarised, owners):
    return {"a_idx": int(a), "b_idx": int(b), "op": int(op), "a_threshold": float(ta), "b_threshold": float(tb),
            "is_binarized": bool(binarised), "owners": list(owners)}


def union(a, b):
    return sorted(set(a) | set(b))


def disjoint(a, b):
    return not set(a) & set(b)


# ---------------------------------------------------------------- statistics

def critical(alpha, df, n_tests, n):
    a = alpha / (n_tests if n_tests > 0 else 1)
    a = min(a, 0.999999) if a > 1e-300 else 1e-300
    return float(chi2.isf(a, df)) / (2 * (n if n > 0 else 1) * LN2)


def passes(gain, crit):
    if abs(gain - crit) <= 1e-9 * crit:
        raise Ambiguous(f"{gain!r} against {crit!r}")
    return gain >= crit


def p_value(n, gain, df):
    s = 2.0 * n * gain * LN2 if n else 0.0
    return 1.0 if s <= 0 else float(chi2.sf(s, df))


# ---------------------------------------------------------------- the grower

class Node:
    def __init__(self, depth, grow, probe, path):
        self.depth, self.path = depth, path
        self.grow, self.probe = np.asarray(grow, np.int64), np.asarray(probe, np.int64)
        self.is_leaf, self.feature, self.threshold, self.left, self.right = True, -1, 0.0, -1, -1


class Grower:
    def __init__(self, X, labels, eligible, raw, roots, owners, hp):
        self.X = np.asarray(X, np.float64)
        self.n, self.p = self.X.shape
        self.y = np.asarray(labels) != 0
        self.eligible, self.raw, self.roots = list(eligible), list(raw), list(roots)
        self.owners = [list(o) for o in owners]
        self.h = hp
        self.synthetic, self.specs = [], []
        self.nodes, self.leaves, self.log = [], set(), []
        self.used_columns, self.used_raw = set(), set()

    # columns and bits
    def col(self, c, rows):
        return self.X[rows, c] if c < self.p else self.synthetic[c - self.p][rows]

    def desc_bits(self, d, rows):
        if d["kind"] == 2:
            s = d["spec"]
            return spec_values(s, self.col(s["a_idx"], rows), self.col(s["b_idx"], rows)) > d["threshold"]
        return self.col(d["column"], rows) > d["threshold"]

    def root_bits(self, item, rows):
        sr = item["synthetic_root"]
        if sr is not None:
            spec = make_spec(sr["a_idx"], sr["b_idx"], item["operation"], sr["a_threshold"], sr["b_threshold"],
                             sr["is_binarized"], [])
            return spec_values(spec, self.col(spec["a_idx"], rows), self.col(spec["b_idx"], rows)) > item["threshold"]
        return self.col(item["root_index"], rows) > item["threshold"]

    def weight(self, nd):
        return len(nd.probe) / (self.total_probe if self.total_probe >= 2 else 1)

    def ops(self):
        return list(self.h["lookahead_ops"]) if len(self.h["lookahead_ops"]) else [0, 1, 2, 3]

    # greedy search and the leaf decision
    def greedy(self, leaf):
        nd, h = self.nodes[leaf], self.h
        C = [c for c in self.eligible if c not in nd.path]
        y = self.y[nd.grow]
        best = (-1.0, None, None)
        for c in C:
            v = self.col(c, nd.grow)
            ts = candidate_thresholds(v, ALL_MIDPOINTS)
            if not ts:
                continue
            up = v[None, :] > np.array(ts)[:, None]
            pos_up, n_up = up @ y.astype(np.int64), up.sum(axis=1)
            pos = np.stack([y.sum() - pos_up, pos_up])
            neg = np.stack([len(y) - y.sum() - (n_up - pos_up), n_up - pos_up])
            for t, g in zip(ts, cell_gains(neg, pos)):
                if g > best[0]:
                    best = (float(g), c, t)
        if best[1] is None:
            return None, len(C)
        g, c, t = best
        up_g, up_p = self.col(c, nd.grow) > t, self.col(c, nd.probe) > t
        if min(up_g.sum(), len(up_g) - up_g.sum()) < h["min_samples_leaf"]:
            return None, len(C)
        if min(up_p.sum(), len(up_p) - up_p.sum()) < h["min_probe_leaf"]:
            return None, len(C)
        pg = ig(up_p, self.y[nd.probe])
        cand = dict(kind="greedy", leaf_id=leaf, depth=nd.depth, grow_gain=g, probe_gain=pg,
                    weighted_probe_gain=self.weight(nd) * pg, extra_leaves=1, root_index=c, threshold=t,
                    source_features=[], operation=-1, left_child=None, right_child=None, grandchild=None,
                    root_probe_gain=0.0, synthetic_root=None, statistically_significant=True,
                    significance_p_value=None)
        return cand, len(C)

    def evaluate(self, leaf):
        nd, h = self.nodes[leaf], self.h
        if nd.depth >= h["max_depth"] or len(nd.grow) < 2 * h["min_samples_leaf"]:
            return None
        if len(nd.probe) < 2 * h["min_probe_leaf"]:
            return None
        yg, yp = self.y[nd.grow], self.y[nd.probe]
        if yg.all() or not yg.any() or yp.all() or not yp.any():
            return None
        greedy, n_tests = self.greedy(leaf)
        if greedy is not None and h["use_statistical_acceptance"]:
            N = len(nd.probe)
            greedy["statistically_significant"] = passes(
                greedy["probe_gain"], critical(h["significance_alpha"], 1, n_tests, N))
            greedy["significance_p_value"] = p_value(N, greedy["probe_gain"], 1)
        greedy_ok = (greedy is not None and greedy["weighted_probe_gain"] >= h["min_weighted_probe_gain"]
                     and greedy["statistically_significant"])
        if greedy is not None and not greedy["probe_gain"] < h["greedy_stall_probe_ig"]:
            return greedy if greedy_ok else None
        if nd.depth + 2 <= h["max_depth"]:
            look = self.lookahead(leaf)
            if (look is not None and not look["weighted_probe_gain"] < h["min_weighted_probe_gain"]
                    and look["statistically_significant"]):
                if greedy_ok and not look["weighted_probe_gain"] > greedy["weighted_probe_gain"]:
                    return greedy
                return look
        return greedy if greedy_ok else None

    # lookahead, grow side
    def usable_raw(self, nd):
        U = []
        for c in self.raw:
            if c in nd.path:
                continue
            v = self.col(c, nd.grow)
            t = binary_or_median(v)
            if not math.isnan(t):
                U.append((c, t, len(distinct_finite(v)) == 2))
        return U

    def child_pool(self, leaf, U, engine):
        nd, h = self.nodes[leaf], self.h
        pool = [dict(kind=0, column=c, threshold=t, owners=self.owners[c], spec=None) for c, t, _ in U]
        if h["aug_child_enabled"]:
            for r in self.roots:
                if r in nd.path:
                    continue
                t = binary_or_median(self.col(r, nd.grow))
                if not math.isnan(t):
                    pool.append(dict(kind=1, column=r, threshold=t, owners=self.owners[r], spec=None))
        if h["aug_child_enabled"] and h["raw_pair_fallback"] and len(U) >= 2:
            pairs = [(i, j) for i in range(len(U)) for j in range(i + 1, len(U))]
            if h["aug_child_max_candidates"] < len(pairs):
                pairs = seeded_shuffle(pairs, engine)[:h["aug_child_max_candidates"]]
            for i, j in pairs:
                (a, ta, ba), (b, tb, bb) = U[i], U[j]
                for op in self.ops():
                    owners = union(self.owners[a], self.owners[b])
                    spec = make_spec(a, b, op, ta, tb, ba and bb, owners)
                    t = binary_or_median(spec_values(spec, self.col(a, nd.grow), self.col(b, nd.grow)))
                    if not math.isnan(t):
                        pool.append(dict(kind=2, column=-1, threshold=t, owners=owners, spec=spec))
        bits = np.zeros((len(nd.grow), len(pool)), np.uint8)
        for k, d in enumerate(pool):
            bits[:, k] = self.desc_bits(d, nd.grow)
        return pool, bits

    def root_items(self, nd, pool, B, y):
        h, msl, items = self.h, self.h["min_samples_leaf"], []
        for r in self.roots:
            if r in nd.path:
                continue
            allowed = [k for k, d in enumerate(pool) if disjoint(d["owners"], self.owners[r])]
            if not allowed:
                continue
            v = self.col(r, nd.grow)
            M = B[:, allowed]
            for t in candidate_thresholds(v, h["max_root_thresholds"]):
                root = (v > t).astype(np.int64)
                if min(root.sum(), len(root) - root.sum()) < 2 * msl:
                    continue
                if h["lookahead_child_mode_shared"]:
                    j, score = first_best(column_scores(root, 2, M, y, msl))
                    if j < 0:
                        continue
                    left = right = pool[allowed[j]]
                else:
                    jl, _ = best_branch_child(root, M, y, False, msl)
                    jr, _ = best_branch_child(root, M, y, True, msl)
                    if jl < 0 or jr < 0:
                        continue
                    codes = np.where(root != 0, 2 + M[:, jr], M[:, jl]).astype(np.int64)
                    if np.bincount(codes, minlength=4).min() < msl:
                        continue
                    score = ig(codes, y)
                    left, right = pool[allowed[jl]], pool[allowed[jr]]
                items.append(dict(score=score, root_index=r, threshold=t, source_features=self.owners[r],
                                  operation=-1, left_child=left, right_child=right, synthetic_root=None))
        return items

    def pair_search(self, leaf, nd, U, B, y):
        """The raw-pair roots over the usable raw columns, in the order one thread lists them."""
        h, msl = self.h, self.h["min_samples_leaf"]
        pairs = [(i, j) for i in range(len(U)) for j in range(i + 1, len(U))]
        if 0 < h["raw_pair_max_candidates"] < len(pairs):
            engine = MT19937_64((leaf + h["random_state"]) % 2**64)
            pairs = seeded_shuffle(pairs, engine)[:h["raw_pair_max_candidates"]]
        m = B.shape[1]
        rows = []
        for i, j in pairs:
            (a, ta, ba), (b, tb, bb) = U[i], U[j]
            for op in self.ops():
                spec = make_spec(a, b, op, ta, tb, ba and bb, [])
                v = spec_values(spec, self.col(a, nd.grow), self.col(b, nd.grow))
                for t in candidate_thresholds(v, h["max_root_thresholds"]):
                    root = (v > t).astype(np.int64)
                    if min(root.sum(), len(root) - root.sum()) < 2 * msl or m == 0:
                        continue
                    s = column_scores(root, 2, B, y, msl)
                    order = sorted(range(m), key=lambda k: (-s[k], k))[:min(m, PAIR_ROOT_CHILDREN)]
                    if not np.isfinite(s[order[0]]):
                        continue
                    kids = []
                    for k in order:
                        if not np.isfinite(s[k]):
                            break
                        kids.append((k, float(s[k])))
                    rows.append((a, b, op, t, ba and bb, ta, tb, kids))
        return rows

    def pair_items(self, leaf, nd, U, pool, B, y):
        items = []
        for a, b, op, t, binarised, ta, tb, kids in self.pair_search(leaf, nd, U, B, y):
            forbidden = union(self.owners[a], self.owners[b])
            for k, score in kids:
                if disjoint(pool[k]["owners"], forbidden):
                    items.append(dict(score=score, root_index=-1, threshold=t, source_features=forbidden,
                                      operation=op, left_child=pool[k], right_child=pool[k],
                                      synthetic_root=dict(a_idx=a, b_idx=b, a_threshold=ta, b_threshold=tb,
                                                          is_binarized=binarised)))
                    break
        return items

    def lookahead(self, leaf):
        h, nd = self.h, self.nodes[leaf]
        if not self.raw or (not self.roots and not h["raw_pair_fallback"]):
            return None
        U = self.usable_raw(nd)
        if not U:
            return None
        engine = MT19937_64((leaf + h["random_state"]) % 2**64)
        pool, B = self.child_pool(leaf, U, engine)
        y = self.y[nd.grow]
        items = self.root_items(nd, pool, B, y)
        if h["raw_pair_fallback"] and len(U) >= 2:
            items += self.pair_items(leaf, nd, U, pool, B, y)
        if not items:
            return None
        return self.judge(leaf, items, pool, B, y)

    # lookahead, probe side
    def four_cells(self, item, rows):
        root = self.root_bits(item, rows)
        return np.where(root, 2 + self.desc_bits(item["right_child"], rows), self.desc_bits(item["left_child"], rows)
                        ).astype(np.int64), root.astype(np.int64)

    def grandchild(self, nd, grow_codes, probe_codes, y_grow, y_probe, pool, B, forbidden):
        h = self.h
        allowed = [k for k, d in enumerate(pool) if disjoint(d["owners"], forbidden)]
        if not allowed:
            return None
        j, _ = first_best(column_scores(grow_codes, 4, B[:, allowed], y_grow, h["min_samples_leaf"]))
        if j < 0:
            return None
        chosen = pool[allowed[j]]
        codes = 2 * probe_codes + self.desc_bits(chosen, nd.probe)
        if np.bincount(codes, minlength=8).min() < h["min_probe_leaf"]:
            return None
        return chosen, ig(codes, y_probe), len(allowed)

    def judge(self, leaf, items, pool, B, y_grow):
        h, nd = self.h, self.nodes[leaf]
        stats, alpha = h["use_statistical_acceptance"], h["significance_alpha"]
        N = len(nd.probe)
        y_probe = self.y[nd.probe]
        items = sorted(items, key=lambda it: -it["score"])
        beam = min(len(items), max(1, h["lookahead_beam_width"]))
        crit3 = critical(alpha, 3, len(items), N) if stats else None
        crit2 = critical(alpha, 2, len(items), N) if stats else None
        best = None
        for item in items[:beam]:
            codes, root = self.four_cells(item, nd.probe)
            if np.bincount(codes, minlength=4).min() < h["min_probe_leaf"]:
                continue
            probe_ig, root_ig = ig(codes, y_probe), ig(root, y_probe)
            inc = probe_ig - root_ig
            base_ok = probe_ig >= h["lookahead_min_probe_ig"] and inc >= h["lookahead_min_increment"]
            if stats:
                base_ok = base_ok and passes(probe_ig, crit3) and passes(inc, crit2)
            grand, gain = None, probe_ig
            if h["aug_child_enabled"] and nd.depth + 3 <= h["max_depth"]:
                grow_codes, _ = self.four_cells(item, nd.grow)
                forbidden = union(union(item["source_features"], item["left_child"]["owners"]),
                                  item["right_child"]["owners"])
                found = self.grandchild(nd, grow_codes, codes, y_grow, y_probe, pool, B, forbidden)
                if found is not None:
                    G, g, m = found
                    if base_ok:
                        accept = g - probe_ig >= h["lookahead_min_increment"] and (
                            not stats or passes(g - probe_ig, critical(alpha, 4, m, N)))
                    else:
                        accept = g >= h["lookahead_min_probe_ig"] and (
                            not stats or passes(g, critical(alpha, 7, m, N)))
                    if accept:
                        grand, gain = G, g
            if grand is None and not base_ok:
                continue
            c = dict(kind="lookahead", leaf_id=leaf, depth=nd.depth, grow_gain=item["score"], probe_gain=gain,
                     weighted_probe_gain=self.weight(nd) * gain, extra_leaves=7 if grand else 3,
                     root_index=item["root_index"], threshold=item["threshold"],
                     source_features=item["source_features"], operation=item["operation"],
                     left_child=dict(item["left_child"]), right_child=dict(item["right_child"]),
                     grandchild=dict(grand) if grand else None, root_probe_gain=root_ig,
                     synthetic_root=item["synthetic_root"], statistically_significant=True,
                     significance_p_value=p_value(N, gain, 7 if grand else 3) if stats else None)
            if (best is None or c["probe_gain"] > best["probe_gain"]
                    or (c["probe_gain"] == best["probe_gain"]
                        and (c["grow_gain"] > best["grow_gain"]
                             or (c["grow_gain"] == best["grow_gain"] and c["root_index"] < best["root_index"])))):
                best = c
        return best

    # commit and driver
    def materialise(self, spec):
        self.synthetic.append(spec_values(spec, self.X[:, spec["a_idx"]], self.X[:, spec["b_idx"]]))
        self.specs.append(spec)
        self.owners.append(list(spec["owners"]))
        return self.p + len(self.specs) - 1

    def new_node(self, depth, grow, probe, path):
        self.nodes.append(Node(depth, grow, probe, path))
        return len(self.nodes) - 1

    def split(self, i, column, t):
        nd = self.nodes[i]
        nd.is_leaf, nd.feature, nd.threshold = False, column, float(t)
        g_up, p_up = self.col(column, nd.grow) > t, self.col(column, nd.probe) > t
        path = nd.path | {column}
        nd.left = self.new_node(nd.depth + 1, nd.grow[~g_up], nd.probe[~p_up], path)
        nd.right = self.new_node(nd.depth + 1, nd.grow[g_up], nd.probe[p_up], path)
        return [nd.left, nd.right]

    def commit(self, leaf, c):
        if c["synthetic_root"] is not None:
            s = c["synthetic_root"]
            c["root_index"] = self.materialise(make_spec(s["a_idx"], s["b_idx"], c["operation"], s["a_threshold"],
                                                         s["b_threshold"], s["is_binarized"], c["source_features"]))
        left, right, grand = c["left_child"], c["right_child"], c["grandchild"]
        if left is not None and left["kind"] == 2:
            col = self.materialise(left["spec"])
            ls = left["spec"]
            if right["kind"] == 2 and (right["spec"]["a_idx"], right["spec"]["b_idx"], right["spec"]["op"]) == (
                    ls["a_idx"], ls["b_idx"], ls["op"]):
                right.update(kind=1, column=col, threshold=left["threshold"])
            left.update(kind=1, column=col)
        if right is not None and right["kind"] == 2:
            right.update(kind=1, column=self.materialise(right["spec"]))
        if grand is not None and grand["kind"] == 2:
            grand.update(kind=1, column=self.materialise(grand["spec"]))
        before = len(self.leaves)
        self.leaves.discard(leaf)
        fresh = self.split(leaf, c["root_index"], c["threshold"])
        if c["kind"] != "greedy":
            fresh = self.split(fresh[0], left["column"], left["threshold"]) + self.split(
                fresh[1], right["column"], right["threshold"])
            if grand is not None:
                fresh = [k for g in fresh for k in self.split(g, grand["column"], grand["threshold"])]
        self.leaves |= set(fresh)
        for col in [c["root_index"]] + [d["column"] for d in (left, right, grand) if d is not None]:
            self.used_columns.add(col)
            self.used_raw |= set(self.owners[col])
        self.log.append({
            "step": len(self.log) + 1, "leaf_id": leaf, "leaf_depth": c["depth"], "kind": c["kind"],
            "root_index": c["root_index"], "operation": c["operation"], "source_features": list(c["source_features"]),
            "left_child_index": left["column"] if left else None,
            "right_child_index": right["column"] if right else None,
            "grandchild_index": grand["column"] if grand else None, "grow_gain": c["grow_gain"],
            "probe_gain": c["probe_gain"], "root_probe_gain": c["root_probe_gain"],
            "weighted_probe_gain": c["weighted_probe_gain"],
            "statistically_significant": c["statistically_significant"],
            "significance_p_value": c["significance_p_value"], "leaf_count_before": before,
            "leaf_count_after": len(self.leaves)})
        return fresh

    def fit(self, grow_rows, probe_rows):
        self.total_probe = len(probe_rows)
        root = self.new_node(0, grow_rows, probe_rows, frozenset())
        self.leaves = {root}
        queue, seq = [], 0

        def push(c):
            nonlocal seq
            if c is not None:
                queue.append((-c["weighted_probe_gain"], seq, c))
                seq += 1

        push(self.evaluate(root))
        while queue and len(self.leaves) < self.h["max_leaf_nodes"]:
            queue.sort(key=lambda e: (e[0], e[1]))
            _, _, c = queue.pop(0)
            if c["leaf_id"] not in self.leaves or len(self.leaves) + c["extra_leaves"] > self.h["max_leaf_nodes"]:
                continue
            for leaf in self.commit(c["leaf_id"], c):
                push(self.evaluate(leaf))
        return self.result()

    def route(self):
        leaf_of = np.full(self.n, -1, np.int64)
        stack = [(0, np.arange(self.n))]
        while stack:
            i, rows = stack.pop()
            nd = self.nodes[i]
            if len(rows) == 0:
                continue
            if nd.is_leaf:
                leaf_of[rows] = i
                continue
            up = self.col(nd.feature, rows) > nd.threshold
            stack += [(nd.left, rows[~up]), (nd.right, rows[up])]
        return leaf_of.tolist()

    def result(self):
        if not self.log:
            return {"is_fitted": False}
        return {
            "is_fitted": True,
            "node_is_leaf": [int(nd.is_leaf) for nd in self.nodes],
            "node_feature_index": [int(nd.feature) for nd in self.nodes],
            "node_threshold": [float(nd.threshold) for nd in self.nodes],
            "node_left": [nd.left for nd in self.nodes],
            "node_right": [nd.right for nd in self.nodes],
            "synthetic_specs": [dict(s) for s in self.specs],
            "used_columns": sorted(int(c) for c in self.used_columns),
            "used_raw_features": sorted(int(c) for c in self.used_raw),
            "growth_log": self.log,
            "train_leaf_ids": self.route(),
        }


def grow_ref(X, labels, grow_rows, probe_rows, eligible_columns, raw_indices, roots, owner_by_column, **hp):
    """The dict drex_grow_tree returns for these arguments (one OpenMP thread: raw-pair roots in
    pair order); raises Ambiguous when a significance test is too close to call."""
    g = Grower(X, labels, eligible_columns, raw_indices, roots, owner_by_column, hp)
    return g.fit(np.asarray(grow_rows, np.int64), np.asarray(probe_rows, np.int64))

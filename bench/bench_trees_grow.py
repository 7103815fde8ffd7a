"""Tree growth and routing against scikit-learn's DecisionTreeClassifier.

- drex_grow_tree per tree on 20,000 rows (16,000 grow, 4,000 probe) of 200 binary pattern columns
  and 10 continuous ones, default hyperparameters, against DecisionTreeClassifier(criterion="entropy",
  max_leaf_nodes=12, max_depth=8, min_samples_leaf=5) fitted on the grow rows (with the lookahead
  allowed on all threads and on one, and greedy only);
- growth on 20 continuous columns at 5,000 and 80,000 rows (the ratio column is time(5,000) /
  time(80,000): above 1/30 = 0.033 means within 30x for 16x the rows, sub-quadratic);
- drex_apply_tree of a 12-leaf tree with 3 synthetic columns over 10^6 rows against
  DecisionTreeClassifier.apply with 12 leaves on the same rows (float32, as it requires); our
  leaves are checked equal to a vectorised NumPy walk of the dict.
The trees differ from scikit-learn's (other split rules): those rows compare speed at the same size.
"""
import pathlib
import sys

import numpy as np
from sklearn.tree import DecisionTreeClassifier

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from common import median_time, row  # noqa: E402
from tree_util import DEFAULTS  # noqa: E402

import _tarsel_core as core  # noqa: E402

HYPER = DEFAULTS  # the grower's default hyperparameters


def pattern_table(n, seed=0):
    rng = np.random.default_rng(seed)
    B = (rng.random((n, 200)) < rng.uniform(0.05, 0.5, 200)).astype(np.float64)
    C = rng.normal(size=(n, 10))
    z = 1.2 * B[:, 3] - 0.9 * B[:, 17] + 0.8 * C[:, 0] + 0.5 * (C[:, 1] > 0.5) + 0.7 * B[:, 40] * B[:, 41]
    y = ((z + rng.normal(scale=0.8, size=n)) > 0.6).astype(np.int8)
    return np.ascontiguousarray(np.hstack([B, C])), y


def grow_call(X, y, grow, probe, raw, **over):
    p = X.shape[1]
    raw = np.asarray(raw, dtype=np.int32)
    return lambda: core.drex_grow_tree(X, y, grow, probe, np.arange(p, dtype=np.int32), raw, raw,
                                       [[c] for c in range(p)], **{**HYPER, **over})


def bench_pattern_tree():
    n = 20_000
    X, y = pattern_table(n)
    perm = np.random.default_rng(1).permutation(n)
    grow, probe = np.sort(perm[:16_000]), np.sort(perm[16_000:])
    Xg32 = X[grow].astype(np.float32)
    sk = DecisionTreeClassifier(criterion="entropy", max_leaf_nodes=12, max_depth=8, min_samples_leaf=5)
    base = median_time(lambda: sk.fit(Xg32, y[grow]), repeat=5)
    # With the continuous columns as raw columns and roots, stalled leaves also try the lookahead,
    # whose raw-pair phase runs on every thread; the scikit-learn tree runs on one, so the tree is
    # also timed on one.
    old = core.openmp_get_max_threads()
    for raw, what, threads in [(range(200, 210), "lookahead allowed", old), (range(200, 210), "lookahead, 1 thread", 1),
                               ([], "greedy only", old)]:
        core.openmp_set_num_threads(threads)
        call = grow_call(X, y, grow, probe, raw)
        d = call()
        assert d["is_fitted"]
        row(f"grow tree 20k rows, 200 binary + 10 continuous, {what} ({sum(d['node_is_leaf'])} leaves)",
            median_time(call, repeat=5), base)
    core.openmp_set_num_threads(old)


def bench_scaling():
    times = {}
    for n in (5_000, 80_000):
        rng = np.random.default_rng(n)
        X = rng.normal(size=(n, 20))
        y = ((X[:, 0] + 0.5 * X[:, 1] - 0.4 * X[:, 2] * (X[:, 3] > 0) + rng.normal(scale=0.7, size=n)) > 0)
        call = grow_call(X, y.astype(np.int8), np.arange(n // 5, n), np.arange(n // 5), [])
        call()
        times[n] = median_time(call, repeat=3)
    row("grow tree, 20 continuous columns: 80k rows vs 5k rows", times[80_000], times[5_000])


def walk(d, X, synth):
    """Leaf of every row by a vectorised walk of the dict."""
    cols = np.hstack([X, synth])
    node = np.zeros(len(X), dtype=np.int64)
    for _ in range(len(d["node_is_leaf"])):
        internal = ~np.asarray(d["node_is_leaf"], bool)[node]
        if not internal.any():
            break
        f = np.asarray(d["node_feature_index"])[node]
        t = np.asarray(d["node_threshold"])[node]
        v = cols[np.arange(len(X)), np.where(internal, f, 0)]
        go_right = v > t
        node = np.where(internal, np.where(go_right, np.asarray(d["node_right"])[node],
                                           np.asarray(d["node_left"])[node]), node)
    return node


def twelve_leaf_tree(p):
    """A complete tree of 11 splits (nodes in creation order), three of them on synthetic columns."""
    specs = [dict(a_idx=0, b_idx=1, op=2, a_threshold=0.0, b_threshold=0.0, is_binarized=False, owners=[0, 1]),
             dict(a_idx=2, b_idx=3, op=0, a_threshold=0.0, b_threshold=0.0, is_binarized=False, owners=[2, 3]),
             dict(a_idx=4, b_idx=5, op=3, a_threshold=0.0, b_threshold=0.0, is_binarized=True, owners=[4, 5])]
    features = [p, 0, p + 1, 2, 3, p + 2, 4, 5, 6, 7, 8]
    # Breadth first: split the oldest leaf until 11 splits are made.
    leaf, feat, thr, left, right = [1], [-1], [0.0], [-1], [-1]
    queue = [0]
    for f in features:
        node = queue.pop(0)
        leaf[node], feat[node], thr[node] = 0, f, 0.05 * (f % 5) - 0.1
        for side in (left, right):
            leaf.append(1)
            feat.append(-1)
            thr.append(0.0)
            left.append(-1)
            right.append(-1)
            side[node] = len(leaf) - 1
            queue.append(len(leaf) - 1)
    return {"is_fitted": True, "node_is_leaf": leaf, "node_feature_index": feat, "node_threshold": thr,
            "node_left": left, "node_right": right, "synthetic_specs": specs, "used_columns": sorted(set(features)),
            "used_raw_features": list(range(9))}


def bench_apply():
    rng = np.random.default_rng(5)
    n, p = 1_000_000, 20
    X = rng.normal(size=(n, p))
    d = twelve_leaf_tree(p)
    assert sum(d["node_is_leaf"]) == 12
    a, b = X[:, 4] > 0, X[:, 5] > 0
    synth = np.column_stack([X[:, 0] + X[:, 1], np.abs(X[:, 2] - X[:, 3]), (a * b).astype(np.float64)])
    assert np.array_equal(core.drex_apply_tree(X, d), walk(d, X, synth))
    ours = median_time(lambda: core.drex_apply_tree(X, d), repeat=5)
    y = (X[:, 0] + X[:, 1] > 0).astype(int)
    X32 = X.astype(np.float32)
    sk = DecisionTreeClassifier(max_leaf_nodes=12).fit(X32[:100_000], y[:100_000])
    base = median_time(lambda: sk.apply(X32), repeat=5)
    row("apply 12-leaf tree, 3 synthetic columns, 1e6 rows", ours, base)


if __name__ == "__main__":
    bench_pattern_tree()
    bench_scaling()
    bench_apply()

"""The lookahead on the tree workload: 20,000 rows (16,000 grow, 4,000 probe) of 200 binary pattern
columns and 10 continuous ones (raw columns and roots), default hyperparameters, labels the XOR of
two continuous columns cut at their medians with 10% flipped.

- per tree with lookahead on, against the same call with lookahead off (no raw columns) and against
  DecisionTreeClassifier(criterion="entropy", max_leaf_nodes=12, max_depth=8, min_samples_leaf=5);
- the raw-pair phase at the root's size (the 10 raw columns over the grow rows, a pool of the raw
  columns, the roots and 180 pair children), all threads against one (ratio = speed-up), and the
  tree checked the same at 1, 2 and all threads.
The trees differ from scikit-learn's: that row compares speed at the same size.
"""
import os
import pathlib
import sys

import numpy as np
from sklearn.tree import DecisionTreeClassifier

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from common import median_time, row  # noqa: E402
from tree_util import DEFAULTS  # noqa: E402

import _tarsel_core as core  # noqa: E402

N, N_GROW = 20_000, 16_000
RAW = np.arange(200, 210, dtype=np.int32)


def workload(seed=0):
    rng = np.random.default_rng(seed)
    B = (rng.random((N, 200)) < rng.uniform(0.05, 0.5, 200)).astype(np.float64)
    C = rng.normal(size=(N, 10))
    y = (C[:, 0] > np.median(C[:, 0])) ^ (C[:, 1] > np.median(C[:, 1])) ^ (rng.random(N) < 0.1)
    perm = rng.permutation(N)
    return np.ascontiguousarray(np.hstack([B, C])), y.astype(np.int8), np.sort(perm[:N_GROW]), np.sort(perm[N_GROW:])


def tree_call(X, y, grow, probe, raw):
    p = X.shape[1]
    return lambda: core.drex_grow_tree(X, y, grow, probe, np.arange(p, dtype=np.int32), raw, raw,
                                       [[c] for c in range(p)], **DEFAULTS)


def bench_trees():
    X, y, grow, probe = workload()
    on, off = tree_call(X, y, grow, probe, RAW), tree_call(X, y, grow, probe, RAW[:0])
    d = on()
    assert d["is_fitted"] and d["growth_log"][0]["kind"] == "lookahead"
    old = core.openmp_get_max_threads()
    for threads in sorted({1, 2, old}):
        core.openmp_set_num_threads(threads)
        assert on() == d
    core.openmp_set_num_threads(old)
    t_on, t_off = median_time(on, repeat=3), median_time(off, repeat=3)
    row(f"tree with lookahead ({sum(d['node_is_leaf'])} leaves) vs lookahead off", t_on, t_off)
    sk = DecisionTreeClassifier(criterion="entropy", max_leaf_nodes=12, max_depth=8, min_samples_leaf=5)
    Xg32 = X[grow].astype(np.float32)
    row("tree with lookahead vs DecisionTreeClassifier", t_on, median_time(lambda: sk.fit(Xg32, y[grow]), repeat=3))
    return X, y, grow


def median_threshold(v):
    u = np.unique(v[np.isfinite(v)])
    k = len(u)
    return (u[0] + u[1]) * 0.5 if k == 2 else (u[k // 2] if k % 2 else (u[k // 2] + u[k // 2 - 1]) * 0.5)


def bench_raw_pair_phase(X, y, grow):
    Xg = np.ascontiguousarray(X[np.ix_(grow, RAW)])
    thr = np.array([median_threshold(Xg[:, j]) for j in range(10)])
    cols = [Xg[:, j] > thr[j] for j in range(10)] * 2  # the raw columns and the roots (same columns here)
    ops = {0: lambda a, b: np.abs(a - b), 1: np.subtract, 2: np.add, 3: np.multiply}
    for i in range(10):
        for j in range(i + 1, 10):
            for op in range(4):
                v = ops[op](Xg[:, i], Xg[:, j])
                cols.append(v > median_threshold(v))
    pool = np.ascontiguousarray(np.array(cols, dtype=np.uint8).T)
    args = (Xg, y[grow], np.arange(10, dtype=np.int32), thr, np.zeros(10, np.uint8), pool, [0, 1, 2, 3], 7, 5, 400,
            5, 0)
    old = core.openmp_get_max_threads()
    core.openmp_set_num_threads(1)
    one = median_time(lambda: core.drex_raw_pair_root_search(*args), repeat=3)
    core.openmp_set_num_threads(old)
    every = median_time(lambda: core.drex_raw_pair_root_search(*args), repeat=3)
    row(f"raw-pair phase, {pool.shape[1]}-column pool: {old} threads vs 1 ({os.cpu_count()} cores)", every, one)


if __name__ == "__main__":
    bench_raw_pair_phase(*bench_trees())

"""The lookahead on the tree workload: 20,000 rows (16,000 grow, 4,000 probe) of 200 binary pattern
columns and 10 continuous ones (raw columns and roots), default hyperparameters, labels the XOR of
two continuous columns cut at their medians with 10% flipped.

- per tree with lookahead on, on one thread, against DecisionTreeClassifier(criterion="entropy",
  max_leaf_nodes=12, max_depth=8, min_samples_leaf=5) on the grow rows, timed alternately, best of
  several; and against the same call with lookahead off (no raw columns), our own lighter road;
- the same tree at 8 threads against 1 (ratio = speed-up), with a line giving the load average;
- the raw-pair phase at the root's size (the 10 raw columns over the grow rows, a pool of the raw
  columns, the roots and 180 pair children), all threads against one (ratio = speed-up).
The tree is checked first, at 1, 2 and 8 threads, against the digest of the tree the grower produced
before its lookahead counted by words. The trees differ from scikit-learn's: that row compares speed
at the same size.
"""
import hashlib
import os
import pathlib
import sys

import numpy as np
from sklearn.tree import DecisionTreeClassifier

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_trees_boosting import best_alternating, load_line  # noqa: E402
from common import median_time, row  # noqa: E402
from tree_util import DEFAULTS  # noqa: E402

import _tarsel_core as core  # noqa: E402

N, N_GROW = 20_000, 16_000
RAW = np.arange(200, 210, dtype=np.int32)
# sha256 of repr() of the tree dict of the workload.
TREE_DIGEST = "5099d9dcfd86dbb5cd05dd1ed01886b2b9860eb9bf7e9f61d5927259635639b6"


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


def bench_trees(repeat=5):
    X, y, grow, probe = workload()
    on, off = tree_call(X, y, grow, probe, RAW), tree_call(X, y, grow, probe, RAW[:0])
    old = core.openmp_get_max_threads()
    try:
        for threads in (1, 2, 8):
            core.openmp_set_num_threads(threads)
            d = on()
            assert hashlib.sha256(repr(d).encode()).hexdigest() == TREE_DIGEST, f"the tree changed at {threads} threads"
        assert d["is_fitted"] and d["growth_log"][0]["kind"] == "lookahead"
        sk = DecisionTreeClassifier(criterion="entropy", max_leaf_nodes=12, max_depth=8, min_samples_leaf=5)
        Xg32, yg = X[grow].astype(np.float32), y[grow]
        print(load_line())
        core.openmp_set_num_threads(1)
        t_on, t_sk, t_off = best_alternating([on, lambda: sk.fit(Xg32, yg), off], repeat)
        leaves = sum(d["node_is_leaf"])
        row(f"tree with lookahead ({leaves} leaves), 1 thread vs DecisionTreeClassifier", t_on, t_sk)
        row("tree with lookahead vs lookahead off (ours, no raw columns)", t_on, t_off)
        one, eight = best_alternating([on, lambda: (core.openmp_set_num_threads(8), on(), core.openmp_set_num_threads(1))],
                                      repeat)
        row("tree with lookahead: 8 threads vs 1 (speed-up)", eight, one)
        print(load_line())
    finally:
        core.openmp_set_num_threads(old)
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

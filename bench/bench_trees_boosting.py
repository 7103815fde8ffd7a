"""The demo's boosting loop (examples/classic_fit.py, boosted_trees): breast cancer, 426 training rows,
every column raw, a root and eligible, the demo's TREE_PARAMS; 60 rounds of drex_grow_tree on a fresh
grow/probe split, drex_newton_leaf_values and drex_apply_tree on the held-out rows. Against
HistGradientBoostingClassifier with 60 trees of 12 leaves (no early stopping), both at 1 and at 8
threads, timed alternately, best of several; a line gives the load average, since the 8-thread rows
need free cores. The 60 trees are checked first, at both thread counts, against the digest of the
sequence the grower produced before its lookahead counted by words.
"""
import hashlib
import os
import pathlib
import sys
import time

import numpy as np
from sklearn.ensemble import HistGradientBoostingClassifier
from threadpoolctl import threadpool_limits

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here))
sys.path.insert(0, str(here.parent / "examples"))
from classic_fit import boosted_rounds, breast_cancer_split  # noqa: E402
from common import row  # noqa: E402

import _tarsel_core as core  # noqa: E402

ROUNDS = 60
# sha256 of repr() of the 60 tree dicts of one run of the loop (seed 0).
TREES_DIGEST = "7e413ff806441bc844696a7fe5d72a192c4d26cbba81916db4dbbc6524d5ce62"


def digest(trees):
    return hashlib.sha256(repr(trees).encode()).hexdigest()


def best_alternating(fns, repeat):
    """Best wall time of each of fns, run in turn repeat times (after one warm-up round), so that
    each sees the same load on a shared machine."""
    for fn in fns:
        fn()
    best = [float("inf")] * len(fns)
    for _ in range(repeat):
        for k, fn in enumerate(fns):
            t0 = time.perf_counter()
            fn()
            best[k] = min(best[k], time.perf_counter() - t0)
    return best


def load_line():
    one, five, fifteen = os.getloadavg()
    return f"load average {one:.2f} {five:.2f} {fifteen:.2f} on {os.cpu_count()} cores"


def bench_boosting(thread_counts=(1, 8), repeat=5):
    X_tr, X_te, y_tr, _ = breast_cancer_split()
    old = core.openmp_get_max_threads()
    try:
        for threads in thread_counts:
            core.openmp_set_num_threads(threads)
            trees, _ = boosted_rounds(X_tr, X_te, y_tr)
            assert digest(trees) == TREES_DIGEST, f"the tree sequence changed at {threads} threads"
        print(load_line())
        for threads in thread_counts:
            core.openmp_set_num_threads(threads)
            hgb = HistGradientBoostingClassifier(max_iter=ROUNDS, max_leaf_nodes=12, learning_rate=0.3,
                                                 early_stopping=False, random_state=0)

            def baseline():
                with threadpool_limits(threads):
                    hgb.fit(X_tr, y_tr)

            with threadpool_limits(1, user_api="blas"):
                ours, theirs = best_alternating([lambda: boosted_rounds(X_tr, X_te, y_tr), baseline], repeat)
            row(f"boosting, {ROUNDS} rounds, {threads} thread(s) vs HistGradientBoosting", ours, theirs)
        print(load_line())
    finally:
        core.openmp_set_num_threads(old)


if __name__ == "__main__":
    bench_boosting()

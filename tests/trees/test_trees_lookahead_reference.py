"""drex_grow_tree against the reference grower (grower_ref) on small random tables: 0/1 pattern
columns, raw columns with ties, NaN and the odd infinity, XOR-like labels, and hyperparameters drawn
across the lookahead's switches. The whole dict must match; p-values to 1e-9, since the module's
chi-square tail is its own. One OpenMP thread, so raw-pair roots of equal score keep pair order.
A few dozen long tables (thousands of rows, continuous raw columns) too: their nodes are too large
for tabulated cell terms, so their scores are computed and the scorings skip columns by a bound.

TARSEL_DIFF_SWEEP=N runs N tables instead of the default few hundred (and N / 8 long ones)."""
import math
import os
from collections import Counter

import numpy as np
import pytest

import _tarsel_core as core
from grower_ref import Ambiguous, grow_ref

SWEEP = int(os.environ.get("TARSEL_DIFF_SWEEP", "320"))
BLOCK = 40
LONG = max(40, SWEEP // 8)


def pick(rng, *choices):
    return choices[int(rng.integers(0, len(choices)))]


def cut(x):
    x = np.nan_to_num(x, nan=0.0, posinf=9.0, neginf=-9.0)
    return x > np.median(x)


def labels(rng, X, kind):
    a, b, c = rng.choice(X.shape[1], 3, replace=False) if kind is None else (0, 1, 2)
    kind = kind or pick(rng, "xor", "parity", "nested")
    if kind == "xor":
        y = cut(X[:, a]) ^ cut(X[:, b])
    elif kind == "parity":
        y = cut(X[:, a]) ^ cut(X[:, b]) ^ cut(X[:, c])
    else:  # a plain split first, an XOR below it: lookahead at depth 1
        y = np.where(cut(X[:, a]), cut(X[:, b]) ^ cut(X[:, c]), rng.random(len(X)) < 0.1)
    return (y ^ (rng.random(len(X)) < pick(rng, 0.0, 0.05, 0.15))).astype(np.int8)


def odd_column(rng, X, hp):
    """Now and then one column takes a shape the module counts on its own road."""
    n, p = X.shape
    c = int(rng.integers(0, p))
    shape = pick(rng, None, None, "two-values", "signed-zeros", "infinities", "many-values", "constant")
    if shape == "two-values":
        X[:, c] = np.where(X[:, c] > 0.5, 3.0, -2.0)
    elif shape == "signed-zeros":  # one value
        X[:, c] = np.where(rng.random(n) < 0.5, 0.0, -0.0)
    elif shape == "infinities":
        X[rng.integers(0, n, 3), c] = np.inf
        X[rng.integers(0, n, 2), c] = -np.inf
    elif shape == "many-values":  # more root thresholds than a few bands
        X[:, c] = np.round(rng.normal(size=n) * 1e3)
        hp["max_root_thresholds"] = pick(rng, 20, 1000)
    elif shape == "constant":
        X[:, c] = 7.5


def row_lists(rng, n):
    perm = rng.permutation(n)
    split = pick(rng, "same", "disjoint", "overlap")
    if split == "same":
        g, pr = np.arange(n), np.arange(n)
    elif split == "disjoint":
        k = int(n * rng.uniform(0.5, 0.8))
        g, pr = np.sort(perm[:k]), np.sort(perm[k:])
    else:
        g, pr = perm[: int(0.8 * n)], perm[int(0.4 * n):]
    if rng.random() < 0.2:  # repeated row ids
        g = np.concatenate([g, g[: len(g) // 3]])
    if rng.random() < 0.15:
        pr = np.concatenate([pr, pr[: len(pr) // 4]])
    return np.asarray(g, np.int64), np.asarray(pr, np.int64)


def owner_lists(rng, p):
    r = rng.random()
    if r < 0.6:
        return [[c] for c in range(p)]
    if r < 0.8:
        return [[int(rng.integers(0, p))] for _ in range(p)]
    return [rng.choice(p + 2, rng.integers(0, 3), replace=False).tolist() for _ in range(p)]


EXTREMES = dict(max_depth=[0, 1], max_leaf_nodes=[0, 2, 40], min_samples_leaf=[-3, 8], min_probe_leaf=[-1, 6],
                lookahead_beam_width=[-2**31, 2**31 - 1], max_root_thresholds=[-5], raw_pair_max_candidates=[-7],
                aug_child_max_candidates=[2**31 - 1], significance_alpha=[0.0, 1.0, 1e300],
                greedy_stall_probe_ig=[-1.0, 2.0], lookahead_min_probe_ig=[-1.0, 1.0],
                lookahead_min_increment=[0.9], min_weighted_probe_gain=[-1.0, 0.5])


def hyperparameters(rng, parity):
    hp = dict(max_depth=pick(rng, 2, 3, 4, 8, 8, 8), max_leaf_nodes=pick(rng, 4, 6, 8, 12),
              min_samples_leaf=pick(rng, 0, 1, 2, 3, 5), min_probe_leaf=pick(rng, 0, 1, 1, 2, 3),
              random_state=int(rng.integers(0, 2**64, dtype=np.uint64)),
              greedy_stall_probe_ig=pick(rng, 0.02, 0.2, 1.0, 1.0),
              lookahead_min_probe_ig=pick(rng, 0.0, 0.05, 0.2),
              lookahead_min_increment=pick(rng, 0.0, 0.03, 0.1, -1.0),
              lookahead_beam_width=pick(rng, -1, 0, 1, 2, 3, 64), lookahead_child_mode_shared=pick(rng, True, False),
              lookahead_ops=np.array(pick(rng, [], [], [0], [2, 3], [1, 1], [3, 0, 7]), np.int32),
              max_root_thresholds=pick(rng, 0, 1, 2, 3, 7, 7), min_weighted_probe_gain=pick(rng, 0.0, 0.01, 0.05),
              raw_pair_fallback=pick(rng, True, True, False), raw_pair_max_candidates=pick(rng, 0, 1, 2, 400),
              aug_child_enabled=pick(rng, True, True, True, False), aug_child_max_candidates=pick(rng, 0, 1, 3, 100),
              use_statistical_acceptance=pick(rng, True, True, False),
              significance_alpha=pick(rng, 0.05, 0.5, 0.5, 1e-3))
    if parity:  # room for grandchild splits
        hp.update(max_depth=pick(rng, 3, 8), aug_child_enabled=True, min_samples_leaf=pick(rng, 1, 2, 3),
                  min_probe_leaf=pick(rng, 1, 2), lookahead_min_increment=pick(rng, 0.0, 0.03, 0.3),
                  greedy_stall_probe_ig=pick(rng, 0.2, 1.0), max_root_thresholds=pick(rng, 1, 2, 3, 7))
    for name, values in EXTREMES.items():
        if rng.random() < 0.015:
            hp[name] = pick(rng, *values)
    return hp


def table(seed):
    """Arguments of drex_grow_tree, hyperparameters apart, and the hyperparameters. Every fourth
    table is the parity of three pattern columns over more rows."""
    rng = np.random.default_rng(seed)
    parity = seed % 4 == 3
    n = int(rng.integers(24, 97)) if rng.random() < 0.6 and not parity else int(rng.integers(96, 200))
    n_bits, n_raw = (3 if parity else int(rng.integers(1, 4))), int(rng.integers(2, 5))
    bits = (rng.random((n, n_bits)) < (0.5 if parity else rng.uniform(0.2, 0.8, n_bits))).astype(np.float64)
    raw = rng.integers(0, rng.integers(2, 7, n_raw), (n, n_raw)).astype(np.float64)
    raw += rng.random((n, n_raw)) * (rng.random(n_raw) < 0.3)  # some columns without ties
    raw[rng.random((n, n_raw)) < 0.06] = np.nan
    if rng.random() < 0.1:
        raw[rng.integers(0, n), rng.integers(0, n_raw)] = pick(rng, np.inf, -np.inf)
    X = np.hstack([bits, raw])
    p = X.shape[1]
    y = labels(rng, X, "parity" if parity else None)
    g, pr = row_lists(rng, n)
    raw_idx = (list(range(n_bits, p)) if rng.random() < 0.7
               else list(rng.choice(p, rng.integers(1, p + 1), replace=False)))
    roots = list(rng.choice(p, rng.integers(0, p + 1), replace=False))
    eligible = list(range(p)) if rng.random() < 0.7 else list(rng.choice(p, rng.integers(1, p + 1)))
    owners = owner_lists(rng, p)
    hp = hyperparameters(rng, parity)
    if not parity:
        odd_column(rng, X, hp)
    args = dict(X=X, labels=y, grow_rows=g, probe_rows=pr, eligible_columns=np.asarray(eligible, np.int32),
                raw_indices=np.asarray(raw_idx, np.int32), roots=np.asarray(roots, np.int32), owner_by_column=owners)
    return args, hp


def long_table(seed):
    """A table of 1,500 to 2,600 rows: a few pattern columns and three or four continuous raw
    columns (one with ties), every column a root."""
    rng = np.random.default_rng(50_000 + seed)
    n = int(rng.integers(1500, 2600))
    n_bits, n_raw = int(rng.integers(1, 4)), int(rng.integers(3, 5))
    bits = (rng.random((n, n_bits)) < rng.uniform(0.2, 0.8, n_bits)).astype(np.float64)
    raw = rng.normal(size=(n, n_raw))
    raw[:, 0] = np.round(raw[:, 0] * 3)
    raw[rng.random((n, n_raw)) < 0.02] = np.nan
    X = np.hstack([bits, raw])
    p = X.shape[1]
    y = labels(rng, X[:, n_bits:], None)
    perm = rng.permutation(n)
    k = int(n * 0.7)
    hp = hyperparameters(rng, False)
    hp.update(max_depth=pick(rng, 3, 8), min_samples_leaf=pick(rng, 1, 5, 20), greedy_stall_probe_ig=pick(rng, 0.02, 1.0),
              max_leaf_nodes=pick(rng, 4, 8, 12))
    args = dict(X=X, labels=y, grow_rows=np.sort(perm[:k]).astype(np.int64), probe_rows=np.sort(perm[k:]).astype(np.int64),
                eligible_columns=np.arange(p, dtype=np.int32), raw_indices=np.arange(n_bits, p, dtype=np.int32),
                roots=np.arange(p, dtype=np.int32), owner_by_column=owner_lists(rng, p))
    return args, hp


def without_p_values(d):
    d = dict(d)
    d["growth_log"] = [dict(e) for e in d.get("growth_log", [])]
    return d, [e.pop("significance_p_value") for e in d["growth_log"]]


def assert_same(got, want, seed):
    g, gp = without_p_values(got)
    w, wp = without_p_values(want)
    for key in set(g) | set(w):
        assert g.get(key) == w.get(key), f"table {seed}: {key}\n module    {g.get(key)}\n reference {w.get(key)}"
    assert list(got) == list(want), f"table {seed}: key order"
    for a, b in zip(gp, wp):
        assert (a is None) == (b is None) and (a is None or math.isclose(a, b, rel_tol=1e-9)), (seed, gp, wp)


def decided_alike(make_table, seeds):
    """How many of the tables the reference could decide; each of those must match."""
    decided = 0
    for seed in seeds:
        args, hp = make_table(seed)
        got = core.drex_grow_tree(**args, **hp)
        try:
            want = grow_ref(**args, **hp)
        except Ambiguous:
            continue
        decided += 1
        assert_same(got, want, f"{make_table.__name__} {seed}")
    return decided


@pytest.mark.parametrize("first", range(0, SWEEP, BLOCK), ids=lambda s: f"tables-{s}")
def test_grown_trees_match_the_reference(first, restore_threads):
    restore_threads(1)
    seeds = range(first, min(first + BLOCK, SWEEP))
    assert decided_alike(table, seeds) >= 0.9 * len(seeds)


@pytest.mark.parametrize("first", range(0, LONG, 10), ids=lambda s: f"long-tables-{s}")
def test_long_tables_match_the_reference(first, restore_threads):
    restore_threads(1)
    seeds = range(first, min(first + 10, LONG))
    assert decided_alike(long_table, seeds) >= 0.9 * len(seeds)


def test_the_sweep_reaches_every_kind_of_lookahead_split(restore_threads):
    # The comparison above means something only where the tables make the module commit each kind.
    restore_threads(1)
    seen = Counter()
    for seed in range(320):
        args, hp = table(seed)
        p = args["X"].shape[1]
        for e in core.drex_grow_tree(**args, **hp).get("growth_log", []):
            if e["kind"] != "lookahead":
                continue
            seen["any"] += 1
            seen["grandchild"] += e["grandchild_index"] is not None
            seen["pair root"] += e["operation"] != -1
            seen["pair child"] += e["operation"] == -1 and e["left_child_index"] >= p
            seen["deeper"] += e["leaf_depth"] > 0
            seen["two children"] += e["left_child_index"] != e["right_child_index"]
            seen["p-value"] += e["significance_p_value"] is not None
    assert all(seen[k] >= 3 for k in ["any", "grandchild", "pair root", "pair child", "deeper", "two children",
                                      "p-value"]), seen

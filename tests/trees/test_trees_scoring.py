"""The scoring functions of the boosting loop against independent NumPy references."""
import math
import sys

import numpy as np
import pytest

import _tarsel_core as core
from drex_ref import (MT19937_64, cells_gain, column_scores, partition_gain, raw_pair_search,
                      seeded_shuffle)

INF = float("inf")


def rand_case(seed, n, p, pos_rate=0.5, bit_rate=0.5):
    rng = np.random.default_rng(seed)
    y = (rng.random(n) < pos_rate).astype(np.int8)
    bits = (rng.random((n, p)) < bit_rate).astype(np.uint8)
    return rng, y, bits


# ---------------------------------------------------------------- partition gain

@pytest.mark.parametrize("codes, y, want", [
    ([], [], 0.0),
    ([0, 1, 2], [1, 1, 1], 0.0),
    ([0, 1, 2], [0, 0, 0], 0.0),
    ([5, 5, 5, 5], [0, 1, 1, 0], 0.0),
    ([0, 0, 1, 1], [0, 0, 1, 1], 1.0),
    ([7, -3, 7, -3], [1, 0, 1, 0], 1.0),
], ids=["empty", "all-positive", "all-negative", "one-code", "codes-are-labels", "any-ids"])
def test_partition_hand_values(codes, y, want):
    assert core.drex_partition_ig_bits(np.array(codes, dtype=np.int64), np.array(y, dtype=np.int8)) == want


@pytest.mark.parametrize("n, n_codes, spread", [(200, 3, 1), (5000, 40, 1), (3000, 500, 2**40), (3000, 50, -7)],
                         ids=["few", "many", "wide-ids", "negative-ids"])
def test_partition_matches_reference(n, n_codes, spread):
    rng = np.random.default_rng(n_codes)
    base = rng.integers(0, n_codes, n)
    y = (rng.random(n) < 0.3 + 0.4 * (base % 2)).astype(np.int8)
    codes = base * spread
    got = core.drex_partition_ig_bits(codes, y)
    assert got == pytest.approx(partition_gain(base, y), rel=1e-12)
    # Cells are summed in ascending code order, so ids of the same order give the same bits, in the
    # direct table and in the hash table alike.
    assert got == core.drex_partition_ig_bits(np.unique(codes, return_inverse=True)[1].astype(np.int64), y)


def test_partition_codes_equal_labels_give_label_entropy():
    rng = np.random.default_rng(3)
    y = (rng.random(1001) < 0.3).astype(np.int8)
    q = y.mean()
    h = -(q * math.log2(q) + (1 - q) * math.log2(1 - q))
    assert core.drex_partition_ig_bits(y.astype(np.int64), y) == pytest.approx(h, rel=1e-13)


# ---------------------------------------------------------------- child and extension scores

@pytest.mark.parametrize("msl", [0, 1, 5])
@pytest.mark.parametrize("seed, n, p, pos_rate", [(0, 60, 7, 0.5), (1, 25, 5, 0.2), (2, 300, 12, 0.6)])
def test_shared_child_scores_match_reference(seed, n, p, pos_rate, msl):
    rng, y, bits = rand_case(seed, n, p, pos_rate)
    root = (rng.random(n) < 0.4).astype(np.uint8)
    bits[:, 0] = root          # two empty cells: unusable from msl 1
    bits[:, 1] = 0             # constant child: two empty cells
    bits[:, 2] = 3 * bits[:, 2]  # any nonzero value is a 1
    got = core.drex_shared_child_scores(root, bits, y, msl)
    want = column_scores(root.astype(np.int64), 2, bits, y, msl)
    assert got.dtype == np.float64 and got.shape == (p,)
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=0)
    assert np.array_equal(np.isinf(got), np.isinf(want))
    # One gain rule for all kernels: the partition kernel gives the same bits for the same cells.
    for j in np.flatnonzero(np.isfinite(got)):
        codes = 2 * root.astype(np.int64) + (bits[:, j] != 0)
        assert got[j] == core.drex_partition_ig_bits(codes, y)


def test_shared_child_scores_small_cell_and_one_class():
    # Cell (root 1, child 0) of column 0 holds 4 rows: unusable at msl 5, column 1 is not.
    root = np.array([1] * 10 + [0] * 10, dtype=np.uint8)
    c0 = np.array([0] * 4 + [1] * 6 + [0] * 5 + [1] * 5, dtype=np.uint8)
    c1 = np.array([0] * 5 + [1] * 5 + [0] * 5 + [1] * 5, dtype=np.uint8)
    y = np.array([0, 1] * 10, dtype=np.int8)
    got = core.drex_shared_child_scores(root, np.stack([c0, c1], axis=1), y, 5)
    assert got[0] == -INF and np.isfinite(got[1])
    assert np.all(core.drex_shared_child_scores(root, np.stack([c0, c1], axis=1), np.zeros(20, np.int8), 0) == -INF)
    # A child equal to the root: two empty cells.
    assert core.drex_shared_child_scores(root, root[:, None], y, 1)[0] == -INF


@pytest.mark.parametrize("msl", [0, 1, 3])
@pytest.mark.parametrize("n_base, used", [(1, 1), (3, 3), (4, 4), (3, 2), (6, 6)],
                         ids=["one-cell", "three", "four", "code-2-unused", "six"])
def test_shared_extension_scores_match_reference(n_base, used, msl):
    rng, y, bits = rand_case(10 * n_base + used, 240, 6)
    base = rng.integers(0, used, 240)
    got = core.drex_shared_extension_scores(base, n_base, bits, y, msl)
    want = column_scores(base, n_base, bits, y, msl)
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=0)
    assert np.array_equal(np.isinf(got), np.isinf(want))
    if used < n_base and msl >= 1:
        assert np.all(got == -INF)
    for j in np.flatnonzero(np.isfinite(got)):
        assert got[j] == core.drex_partition_ig_bits(2 * base + (bits[:, j] != 0), y)


def test_extension_with_a_root_partition_equals_child_scores():
    rng, y, bits = rand_case(5, 120, 9)
    root = (rng.random(120) < 0.5).astype(np.uint8)
    for msl in (0, 2, 8):
        assert np.array_equal(core.drex_shared_extension_scores(root.astype(np.int64), 2, bits, y, msl),
                              core.drex_shared_child_scores(root, bits, y, msl))


def test_kernels_accept_empty_tables():
    y = np.zeros(0, np.int8)
    assert core.drex_shared_child_scores(np.zeros(0, np.uint8), np.zeros((0, 3), np.uint8), y, 0).tolist() == [-INF] * 3
    assert core.drex_shared_child_scores(np.ones(4, np.uint8), np.zeros((4, 0), np.uint8),
                                         np.array([0, 1, 0, 1], np.int8), 0).shape == (0,)


# ---------------------------------------------------------------- raw-pair root search

def search_rows(d):
    """The result dict as sorted row tuples; checks dtypes, shapes and padding on the way."""
    g = len(d["a_idx"])
    assert list(d) == ["a_idx", "b_idx", "op", "threshold", "is_binarized", "grow_gain", "child_positions",
                       "child_scores"]
    for key, dt in [("a_idx", np.int32), ("b_idx", np.int32), ("op", np.int32), ("threshold", np.float64),
                    ("is_binarized", np.uint8), ("grow_gain", np.float64), ("child_positions", np.int32),
                    ("child_scores", np.float64)]:
        assert d[key].dtype == dt and d[key].shape[0] == g
    rows = []
    for i in range(g):
        pos, sc = d["child_positions"][i], d["child_scores"][i]
        k = int(np.sum(pos >= 0))
        assert np.all(pos[k:] == -1) and np.all(sc[k:] == -INF) and np.all(np.isfinite(sc[:k]))
        assert d["grow_gain"][i] == sc[0]
        rows.append((int(d["a_idx"][i]), int(d["b_idx"][i]), int(d["op"][i]), float(d["threshold"][i]),
                     bool(d["is_binarized"][i]), float(d["grow_gain"][i]), pos[:k].tolist(), sc[:k].tolist()))
    return sorted(rows, key=lambda r: r[:4])


def assert_rows_match(got, want):
    assert [r[:5] for r in got] == [r[:5] for r in sorted(want, key=lambda r: r[:4])]
    for g, w in zip(got, sorted(want, key=lambda r: r[:4])):
        assert g[5] == pytest.approx(w[5], rel=1e-12)
        assert g[6] == w[6]
        np.testing.assert_allclose(g[7], w[7], rtol=1e-12)


def pair_table(seed, n=80, k_raw=4, m=6, nan_rate=0.0, binary_cols=(), one=1):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, k_raw + 1))
    for c in binary_cols:
        X[:, c] = (rng.random(n) < 0.5).astype(np.float64)
    if nan_rate:
        X[rng.random(X.shape) < nan_rate] = np.nan
        X[0, 0], X[1, 1] = np.inf, -np.inf
    signal = np.nan_to_num(X[:, 0] * X[:, 1]) > 0
    y = (signal ^ (rng.random(n) < 0.15)).astype(np.int8)
    pool = (rng.random((n, m)) < 0.5).astype(np.uint8)
    pool[:, 0] = signal  # a child that explains the labels well under many roots
    pool *= np.uint8(one)  # any nonzero byte is a 1
    positions = np.arange(1, k_raw + 1, dtype=np.int32)[::-1].copy()  # columns of X, not 0 .. k - 1
    thresholds = np.array([0.5 if c in binary_cols else 0.0 for c in positions], dtype=np.float64)
    is_binary = np.array([c in binary_cols for c in positions], dtype=np.uint8)
    return dict(Xg=X, yg=y, raw_col_positions=positions, raw_thresholds=thresholds, raw_is_binary=is_binary,
                Cg_pool=pool)


def run_both(table, ops, max_thr, msl, max_pairs=0, top=3, seed=0, pairs=None):
    got = search_rows(core.drex_raw_pair_root_search(**table, ops=ops, max_root_thresholds=max_thr,
                                                     min_samples_leaf=msl, max_pairs=max_pairs,
                                                     top_children_per_candidate=top, seed=seed))
    want = raw_pair_search(table["Xg"], table["yg"], table["raw_col_positions"], table["raw_thresholds"],
                           table["raw_is_binary"], table["Cg_pool"], ops, max_thr, msl, top, pairs)
    return got, want


RAW_PAIR_CASES = [
    (dict(seed=0), [0, 1, 2, 3], 7, 2, 3),
    (dict(seed=1, nan_rate=0.1, one=200), [0, 1, 2, 3], 5, 1, 4),
    (dict(seed=2, binary_cols=(1, 2, 3)), [0, 1, 2, 3], 7, 2, 3),
    (dict(seed=3), [7, 1], 4, 2, 2),
    (dict(seed=4, n=40), [2], 1000, 5, 3),
    (dict(seed=5, m=3), [0, 3], 3, 0, 5),
    (dict(seed=6), [1, 1], 3, 3, 0),
    (dict(seed=7, m=1, binary_cols=(1, 2, 3, 4)), [0, 1, 2, 3], 1, 2, 3),
    (dict(seed=8, n=700, nan_rate=0.01), [0, 1, 2, 3], 9, 4, 3),
    (dict(seed=9, n=6000, m=24), [0, 1, 2, 3], 7, 5, 5),
    (dict(seed=10, n=200, nan_rate=0.05), [0, 1, 2, 3], 40, 2, 3),
]


@pytest.mark.parametrize("shape, ops, max_thr, msl, top", RAW_PAIR_CASES,
                         ids=["plain", "nan-inf", "binarised", "invalid-op", "side-test-all-midpoints",
                              "top-above-pool", "repeated-op-top-0", "one-threshold-one-child", "long-rows",
                              "rows-past-a-term-table", "nan-inf-many-thresholds"])
def test_raw_pair_rows_match_brute_force(shape, ops, max_thr, msl, top):
    table = pair_table(**shape)
    got, want = run_both(table, ops, max_thr, msl, top=top)
    assert got, "the case should accept some roots"
    assert_rows_match(got, want)
    K = max(1, top)
    assert all(len(r[6]) <= min(K, table["Cg_pool"].shape[1]) for r in got)
    if 7 in ops:
        assert all(r[2] != 7 for r in got)
    if shape.get("binary_cols"):
        binar = [r for r in got if r[4]]
        assert binar and all(len({r[3] for r in binar if r[:3] == key[:3]}) <= 2 for key in binar if key[2] == 2)


@pytest.mark.parametrize("max_thr", [1, 40], ids=["few-thresholds", "many-thresholds"])
def test_raw_pair_counts_past_16_bit_counters(max_thr):
    # 140,000 rows, nearly all above the lowest threshold and of one class: one count cell of a
    # child column passes 65,535 rows, so the narrow counters must be folded, and exactly.
    n = 140_000
    r = np.arange(n)
    v = np.where(r < 300, 0, 1 + r % 50).astype(np.float64)  # 51 distinct values, 300 rows at the lowest
    X = np.stack([np.zeros(n), v, np.zeros(n)], axis=1)
    y = (r % 50 != 0).astype(np.int8)
    pool = np.stack([r % 3 != 0, r % 2 == 0, (r % 50 != 0) & (r % 7 != 0)], axis=1).astype(np.uint8)
    table = dict(Xg=X, yg=y, raw_col_positions=np.array([1, 2], np.int32), raw_thresholds=np.zeros(2),
                 raw_is_binary=np.zeros(2, np.uint8), Cg_pool=pool)
    got, want = run_both(table, [2], max_thr, 5)
    assert got
    assert_rows_match(got, want)


def test_raw_pair_children_are_shared_child_scores_of_their_root():
    table = pair_table(11, nan_rate=0.05)
    d = core.drex_raw_pair_root_search(**table, ops=[0, 1, 2, 3], max_root_thresholds=6, min_samples_leaf=2,
                                       max_pairs=0, top_children_per_candidate=6)
    X, ops_fn = table["Xg"], {0: lambda a, b: np.abs(a - b), 1: np.subtract, 2: np.add, 3: np.multiply}
    for g in range(len(d["a_idx"])):
        with np.errstate(all="ignore"):
            v = ops_fn[int(d["op"][g])](X[:, d["a_idx"][g]], X[:, d["b_idx"][g]])
        root = (v > d["threshold"][g]).astype(np.uint8)
        scores = core.drex_shared_child_scores(root, table["Cg_pool"], table["yg"], 2)
        pos = d["child_positions"][g]
        assert np.array_equal(d["child_scores"][g][pos >= 0], scores[pos[pos >= 0]])


def test_raw_pair_side_and_cell_tests():
    # 20 rows, values 0..19 in both raw columns, so op 2 (a + b = 2v) has 19 midpoints; with msl 5 only
    # thresholds leaving at least 10 rows on each side survive: exactly one (the middle one).
    n = 20
    v = np.arange(n, dtype=np.float64)
    X = np.stack([v, v], axis=1)
    y = (v >= 10).astype(np.int8)
    pool = np.stack([(v % 2 == 0), (v >= 10), np.ones(n, bool)], axis=1).astype(np.uint8)
    d = core.drex_raw_pair_root_search(X, y, np.array([0, 1], np.int32), np.zeros(2), np.zeros(2, np.uint8), pool,
                                       [2], 2**31, 5, 0, 3)
    assert d["threshold"].tolist() == [19.0]
    # Column 1 equals the root bit (two empty cells) and column 2 is constant: only column 0 is listed.
    assert d["child_positions"].tolist() == [[0, -1, -1]]
    assert d["child_scores"][0, 1:].tolist() == [-INF, -INF]


@pytest.mark.parametrize("kwargs, shape", [
    (dict(raw_col_positions=np.array([1], np.int32)), (0, 3)),
    (dict(raw_col_positions=np.array([], np.int32)), (0, 3)),
    (dict(Cg_pool=np.zeros((80, 0), np.uint8)), (0, 3)),
    (dict(max_root_thresholds=0), (0, 3)),
    (dict(max_root_thresholds=-2**31 - 1), (0, 3)),
    (dict(raw_col_positions=np.array([1], np.int32), top_children_per_candidate=0), (0, 1)),
], ids=["one-raw-column", "no-raw-column", "empty-pool", "no-thresholds", "below-int32", "top-0"])
def test_raw_pair_empty_results(kwargs, shape):
    base = dict(pair_table(0), ops=[0, 1, 2, 3], max_root_thresholds=7, min_samples_leaf=2, max_pairs=0)
    d = core.drex_raw_pair_root_search(**{**base, **kwargs})
    assert all(d[k].shape == (0,) for k in ["a_idx", "b_idx", "op", "threshold", "is_binarized", "grow_gain"])
    assert d["child_positions"].shape == shape and d["child_scores"].shape == shape


@pytest.mark.parametrize("big", [2**31, 2**32 + 3, sys.maxsize], ids=["2^31", "2^32+3", "maxsize"])
def test_raw_pair_max_root_thresholds_clamped_to_int32(big):
    table = pair_table(21, n=40, k_raw=3)
    got, want = run_both(table, [1], big, 1)
    _, every = run_both(table, [1], 10**6, 1)
    assert_rows_match(got, want)
    assert len(got) == len(every) > 3 * 3


def test_raw_pair_seeded_subset():
    table = pair_table(30, k_raw=5)
    everything = [(i, j) for i in range(5) for j in range(i + 1, 5)]
    kept = seeded_shuffle(everything, MT19937_64(2024))[:2]
    got, want = run_both(table, [0, 1], 4, 2, max_pairs=2, seed=2024, pairs=kept)
    assert_rows_match(got, want)
    positions = table["raw_col_positions"]
    assert {(r[0], r[1]) for r in got} == {(int(positions[i]), int(positions[j])) for i, j in kept}
    other, _ = run_both(table, [0, 1], 4, 2, max_pairs=2, seed=7, pairs=kept)
    assert {(r[0], r[1]) for r in other} != {(r[0], r[1]) for r in got}


@pytest.mark.parametrize("max_pairs", [0, -1, 10, 11], ids=["zero", "negative", "all", "more"])
def test_raw_pair_limit_off_searches_every_pair(max_pairs):
    table = pair_table(31, k_raw=5)
    got, want = run_both(table, [0], 3, 2, max_pairs=max_pairs, seed=99)
    assert_rows_match(got, want)


def test_raw_pair_subset_follows_the_pinned_shuffle(restore_threads):
    # Five raw columns give ten pairs; the seeded shuffle of 0 .. 9 under seed 123 is pinned. On one
    # thread the search takes the kept pairs in the shuffled order, so its roots list them that way.
    restore_threads(1)
    order = [1, 8, 3, 0, 5, 6, 4, 9, 7, 2]
    assert seeded_shuffle(list(range(10)), MT19937_64(123)) == order
    table = pair_table(30, k_raw=5)
    d = core.drex_raw_pair_root_search(**table, ops=[0], max_root_thresholds=3, min_samples_leaf=1, max_pairs=9,
                                       seed=123)
    listed = []
    for pair in zip(d["a_idx"].tolist(), d["b_idx"].tolist()):
        if not listed or listed[-1] != pair:
            listed.append(pair)
    positions = table["raw_col_positions"].tolist()
    pairs = [(positions[i], positions[j]) for i in range(5) for j in range(i + 1, 5)]
    assert listed == [pairs[k] for k in order[:9]]


def test_raw_pair_rows_in_search_order_on_any_team(restore_threads):
    # The rows come pair by pair in the searched order, then op, then threshold ascending, on one
    # thread or many: the brute force's own order, unsorted.
    table = pair_table(41, n=300, k_raw=7, m=12, nan_rate=0.02, binary_cols=(2,))
    want = raw_pair_search(table["Xg"], table["yg"], table["raw_col_positions"], table["raw_thresholds"],
                           table["raw_is_binary"], table["Cg_pool"], [0, 1, 2, 3], 7, 3, 3)
    for threads in (1, 2, 4):
        restore_threads(threads)
        d = core.drex_raw_pair_root_search(**table, ops=[0, 1, 2, 3], max_root_thresholds=7, min_samples_leaf=3,
                                           max_pairs=0)
        got = [(int(a), int(b), int(op), float(t)) for a, b, op, t in zip(d["a_idx"], d["b_idx"], d["op"],
                                                                          d["threshold"])]
        assert got == [r[:4] for r in want]


def test_raw_pair_independent_of_thread_count(restore_threads):
    table = pair_table(40, n=300, k_raw=7, m=12, nan_rate=0.02, binary_cols=(2,))
    runs = []
    for threads in (1, 2, 4):
        restore_threads(threads)
        runs.append(search_rows(core.drex_raw_pair_root_search(**table, ops=[0, 1, 2, 3], max_root_thresholds=7,
                                                               min_samples_leaf=3, max_pairs=15, seed=5)))
    assert runs[0] == runs[1] == runs[2]
    assert len({(r[0], r[1]) for r in runs[0]}) == 15


# ---------------------------------------------------------------- Newton values and deviance

def test_newton_values_hand_case():
    d = core.drex_newton_leaf_values(np.array([5, 2, 5]), np.ones(3), np.ones(3))
    assert list(d.items()) == [(2, 0.5), (5, 0.6666666666666666)]
    assert all(type(k) is int and type(v) is float for k, v in d.items())
    assert core.drex_newton_leaf_values(np.zeros(0, np.int64), np.zeros(0), np.zeros(0)) == {}


@pytest.mark.parametrize("spread, ridge", [(1, 1.0), (2**41, 0.5), (-3, 0.0)], ids=["small", "wide-ids", "ridge-0"])
def test_newton_values_match_bincount(spread, ridge):
    rng = np.random.default_rng(8)
    leaf = rng.integers(0, 30, 2000)
    r, w = rng.normal(size=2000), rng.random(2000)
    ids, inv = np.unique(leaf * spread, return_inverse=True)
    want = np.bincount(inv, weights=r) / (ridge + np.bincount(inv, weights=w))
    got = core.drex_newton_leaf_values(leaf * spread, r, w, ridge)
    assert list(got) == ids.tolist()
    assert list(got.values()) == want.tolist()


def test_newton_zero_denominator():
    got = core.drex_newton_leaf_values(np.array([1, 2]), np.array([1.0, 0.0]), np.zeros(2), ridge=0.0)
    assert got[1] == INF and math.isnan(got[2])


def test_deviance_hand_values():
    assert core.drex_binomial_deviance(np.array([1.0]), np.array([1.0])) == -2 * math.log(1 - 1e-12)
    assert core.drex_binomial_deviance(np.zeros(0), np.zeros(0)) == 0.0
    assert math.isnan(core.drex_binomial_deviance(np.array([1.0, 0.0]), np.array([0.3, np.nan])))


def test_deviance_matches_numpy():
    rng = np.random.default_rng(9)
    y = (rng.random(5000) < 0.4).astype(np.float64)
    y[:10] = 0.25  # not 0/1: both terms
    p = rng.random(5000)
    p[10:20] = [0, 1, 0, 1, 1e-15, 1 - 1e-15, 0.5, 0, 1, 0]
    q = np.clip(p, 1e-6, 1 - 1e-6)
    want = -2 * np.mean(y * np.log(q) + (1 - y) * np.log(1 - q))
    assert core.drex_binomial_deviance(y, p, 1e-6) == pytest.approx(want, rel=1e-12)


def test_deviance_tiny_eps_evaluates_only_the_observed_class():
    # 1 - 1e-17 rounds to 1: the unobserved class's 0 x ln(0) is never formed.
    got = core.drex_binomial_deviance(np.array([1.0, 0.0, 1.0]), np.array([1.0, 0.0, 0.0]), 1e-17)
    assert got == -2 * math.log(1e-17) / 3


@pytest.mark.parametrize("eps", [0.0, 0.5, -1e-3, 0.7, float("nan"), INF])
def test_deviance_rejects_eps_outside_open_interval(eps):
    with pytest.raises(ValueError) as e:
        core.drex_binomial_deviance(np.array([1.0]), np.array([0.5]), eps)
    assert str(e.value) == "eps must be in (0, 0.5)."


# ---------------------------------------------------------------- checks, in their order

N = 20
U1, U2, I1, I2 = np.zeros(N, np.uint8), np.zeros((N, 3), np.uint8), np.zeros(N, np.int8), np.zeros((4, 5), np.int8)
CHILD = dict(root_bit=U1, child_bits=U2, y=I1, min_samples_leaf=1)
EXT = dict(base_codes=np.zeros(N, np.int64), n_base_cells=2, child_bits=U2, y=I1, min_samples_leaf=1)
PAIR = dict(Xg=np.zeros((N, 3)), yg=I1, raw_col_positions=np.array([0, 2], np.int32), raw_thresholds=np.zeros(2),
            raw_is_binary=np.zeros(2, np.uint8), Cg_pool=U2, ops=[0], max_root_thresholds=3, min_samples_leaf=1,
            max_pairs=0)
PART = dict(codes=np.zeros(N, np.int64), y=I1)
NEWTON = dict(leaf_ids=np.zeros(N, np.int64), r=np.zeros(N), w=np.zeros(N))
DEV = dict(y=np.zeros(N), p=np.zeros(N))

CHECKS = [
    ("drex_shared_child_scores", CHILD, dict(root_bit=U2, child_bits=U1, y=I2), "root_bit must be 1D."),
    ("drex_shared_child_scores", CHILD, dict(child_bits=U1, y=I2), "child_bits must be 2D (n, p)."),
    ("drex_shared_child_scores", CHILD, dict(y=I2, child_bits=U2[:5]), "y must be 1D."),
    ("drex_shared_child_scores", CHILD, dict(child_bits=U2[:5], y=I1[:5]), "child_bits row count must match root_bit."),
    ("drex_shared_child_scores", CHILD, dict(y=I1[:5]), "y row count must match root_bit."),
    ("drex_shared_extension_scores", EXT, dict(base_codes=np.zeros((4, 5), np.int64), child_bits=U1, n_base_cells=0),
     "base_codes must be 1D."),
    ("drex_shared_extension_scores", EXT, dict(child_bits=U1, y=I2, n_base_cells=0), "child_bits must be 2D (n, p)."),
    ("drex_shared_extension_scores", EXT, dict(y=I2, n_base_cells=0), "y must be 1D."),
    ("drex_shared_extension_scores", EXT, dict(child_bits=U2[:5], y=I1[:5], n_base_cells=0),
     "child_bits row count must match base_codes."),
    ("drex_shared_extension_scores", EXT, dict(y=I1[:5], n_base_cells=0), "y row count must match base_codes."),
    ("drex_shared_extension_scores", EXT, dict(n_base_cells=0, base_codes=np.full(N, 9, np.int64)),
     "n_base_cells must be positive."),
    ("drex_shared_extension_scores", EXT, dict(n_base_cells=-3), "n_base_cells must be positive."),
    ("drex_shared_extension_scores", EXT, dict(base_codes=np.full(N, 2, np.int64)),
     "base_codes must lie in 0 .. n_base_cells - 1."),
    ("drex_shared_extension_scores", EXT, dict(base_codes=np.r_[np.zeros(N - 1, np.int64), -1]),
     "base_codes must lie in 0 .. n_base_cells - 1."),
    ("drex_raw_pair_root_search", PAIR, dict(Xg=np.zeros(N), yg=I2, Cg_pool=U1), "Xg must be 2D (n, p_full)."),
    ("drex_raw_pair_root_search", PAIR, dict(yg=I2, raw_col_positions=np.zeros((2, 1), np.int32), Cg_pool=U1),
     "yg must be 1D."),
    ("drex_raw_pair_root_search", PAIR, dict(raw_col_positions=np.zeros((2, 1), np.int32), Cg_pool=U1),
     "raw_col_positions must be 1D."),
    ("drex_raw_pair_root_search", PAIR, dict(Cg_pool=U1, yg=I1[:5]), "Cg_pool must be 2D (n, m)."),
    ("drex_raw_pair_root_search", PAIR, dict(yg=I1[:5], Cg_pool=U2[:5]), "yg row count must match Xg."),
    ("drex_raw_pair_root_search", PAIR, dict(Cg_pool=U2[:5], raw_col_positions=np.array([0, 3], np.int32)),
     "Cg_pool row count must match Xg."),
    ("drex_raw_pair_root_search", PAIR, dict(raw_col_positions=np.array([0, 3], np.int32), raw_thresholds=np.zeros(1)),
     "raw_col_positions must be columns of Xg."),
    ("drex_raw_pair_root_search", PAIR, dict(raw_col_positions=np.array([-1, 0], np.int32)),
     "raw_col_positions must be columns of Xg."),
    ("drex_raw_pair_root_search", PAIR, dict(raw_thresholds=np.zeros(1), raw_is_binary=np.zeros(1, np.uint8)),
     "raw_thresholds must be 1D with one entry per raw column."),
    ("drex_raw_pair_root_search", PAIR, dict(raw_thresholds=np.zeros((2, 2))),
     "raw_thresholds must be 1D with one entry per raw column."),
    ("drex_raw_pair_root_search", PAIR, dict(raw_is_binary=np.zeros(1, np.uint8)),
     "raw_is_binary must be 1D with one entry per raw column."),
    ("drex_raw_pair_root_search", PAIR, dict(raw_is_binary=np.zeros((2, 2), np.uint8)),
     "raw_is_binary must be 1D with one entry per raw column."),
    ("drex_partition_ig_bits", PART, dict(codes=np.zeros((4, 5), np.int64), y=I2), "codes must be 1D."),
    ("drex_partition_ig_bits", PART, dict(y=I2), "y must be 1D."),
    ("drex_partition_ig_bits", PART, dict(y=I1[:5]), "y must match codes in length."),
    ("drex_newton_leaf_values", NEWTON, dict(leaf_ids=np.zeros((4, 5), np.int64), r=np.zeros((4, 5))),
     "leaf_ids must be 1D."),
    ("drex_newton_leaf_values", NEWTON, dict(r=np.zeros((4, 5)), w=np.zeros((4, 5))), "r must be 1D."),
    ("drex_newton_leaf_values", NEWTON, dict(w=np.zeros((4, 5)), r=np.zeros(5)), "w must be 1D."),
    ("drex_newton_leaf_values", NEWTON, dict(r=np.zeros(5)), "r and w must match leaf_ids in length."),
    ("drex_newton_leaf_values", NEWTON, dict(w=np.zeros(N + 1)), "r and w must match leaf_ids in length."),
    ("drex_binomial_deviance", DEV, dict(y=np.zeros((4, 5)), p=np.zeros((4, 5)), eps=0.0), "y must be 1D."),
    ("drex_binomial_deviance", DEV, dict(p=np.zeros((4, 5)), eps=0.0), "p must be 1D."),
    ("drex_binomial_deviance", DEV, dict(p=np.zeros(5), eps=0.0), "p must match y in length."),
]


@pytest.mark.parametrize("name, base, bad, msg", CHECKS, ids=[f"{c[0][5:]}-{i}" for i, c in enumerate(CHECKS)])
def test_checks_in_order(name, base, bad, msg):
    with pytest.raises(ValueError) as e:
        getattr(core, name)(**{**base, **bad})
    assert type(e.value) is ValueError and str(e.value) == msg


@pytest.mark.parametrize("name, base", [("drex_shared_child_scores", CHILD), ("drex_shared_extension_scores", EXT),
                                        ("drex_raw_pair_root_search", PAIR), ("drex_partition_ig_bits", PART),
                                        ("drex_newton_leaf_values", NEWTON), ("drex_binomial_deviance", DEV)])
def test_valid_base_arguments_pass(name, base):
    getattr(core, name)(**base)


def test_conversion_failures_are_type_errors():
    with pytest.raises(TypeError):
        core.drex_raw_pair_root_search(**{**PAIR, "ops": ["a"]})
    with pytest.raises(TypeError):
        core.drex_partition_ig_bits(np.array(["x"] * N), I1)


def test_oversized_count_and_result_buffers_are_refused():
    with pytest.raises((ValueError, MemoryError)):
        core.drex_shared_extension_scores(np.zeros(N, np.int64), 2**62, U2, I1, 1)
    table = pair_table(0)
    with pytest.raises((ValueError, MemoryError)):
        core.drex_raw_pair_root_search(**table, ops=[0], max_root_thresholds=3, min_samples_leaf=1, max_pairs=0,
                                       top_children_per_candidate=2**62)

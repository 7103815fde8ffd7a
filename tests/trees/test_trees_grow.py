"""Greedy growth of drex_grow_tree: trees worked by hand, the acceptance rules, limits and the
brute-force greedy reference."""
import math

import numpy as np
import pytest
from scipy.stats import chi2

import _tarsel_core as core
from drex_ref import greedy_tree, partition_gain
from tree_util import LOG_KEYS, TREE_KEYS, grow, nodes_of

LN2 = math.log(2.0)


def staircase():
    """Ten rows, labels 0 for x <= 4 and 1 above: one perfect split at 4.5."""
    x = np.arange(10, dtype=np.float64)
    return x[:, None], (x > 4).astype(np.int8)


def test_one_split_tree_exact_dict():
    X, y = staircase()
    d = grow(X, y, min_samples_leaf=1, min_probe_leaf=1)
    assert list(d) == TREE_KEYS + ["train_leaf_ids"]
    assert nodes_of(d) == [(0, 0, 4.5, 1, 2), (1, -1, 0.0, -1, -1), (1, -1, 0.0, -1, -1)]
    assert d["synthetic_specs"] == [] and d["used_columns"] == [0] and d["used_raw_features"] == [0]
    assert d["train_leaf_ids"] == [1] * 5 + [2] * 5
    (entry,) = d["growth_log"]
    assert list(entry) == LOG_KEYS
    s = 2 * 10 * 1.0 * LN2
    assert entry == {"step": 1, "leaf_id": 0, "leaf_depth": 0, "kind": "greedy", "root_index": 0, "operation": -1,
                     "source_features": [], "left_child_index": None, "right_child_index": None,
                     "grandchild_index": None, "grow_gain": 1.0, "probe_gain": 1.0, "root_probe_gain": 0.0,
                     "weighted_probe_gain": 1.0, "statistically_significant": True,
                     "significance_p_value": pytest.approx(chi2.sf(s, 1), rel=1e-10),
                     "leaf_count_before": 1, "leaf_count_after": 2}
    assert type(d["node_is_leaf"][0]) is int and type(d["node_threshold"][1]) is float


def test_owner_lists_give_used_raw_features():
    X, y = staircase()
    X = np.hstack([X, X])
    d = grow(X, y, eligible=[1], owners=[[9], [7, 3, 7]], min_samples_leaf=1, min_probe_leaf=1)
    assert d["used_columns"] == [1] and d["used_raw_features"] == [3, 7]


@pytest.mark.parametrize("eligible, chosen", [([0, 1], 0), ([1, 0], 1), ([2, 1, 0], 1)],
                         ids=["first-listed", "order-of-list", "weaker-column-first"])
def test_equal_columns_tie_to_the_first_in_eligible_order(eligible, chosen):
    X, y = staircase()
    noisy = X[:, 0].copy()
    noisy[[4, 5]] = noisy[[5, 4]]  # a weaker split
    d = grow(np.column_stack([X[:, 0], X[:, 0], noisy]), y, eligible=eligible, min_samples_leaf=1,
             min_probe_leaf=1)
    assert d["node_feature_index"][0] == chosen


def test_lowest_threshold_wins_a_tie_within_a_column():
    # Labels 0 1 1 0 on x = 0..3: thresholds 0.5 and 2.5 give the same gain.
    d = grow(np.arange(4.0)[:, None], [0, 1, 1, 0], min_samples_leaf=1, min_probe_leaf=1,
             use_statistical_acceptance=False, greedy_stall_probe_ig=0.0, min_weighted_probe_gain=0.0,
             max_depth=1)
    assert d["node_threshold"][0] == 0.5


@pytest.mark.parametrize("eligible, significant", [([0], True), ([0, 0, 0], False)], ids=["one-test", "three-tests"])
def test_repeated_eligible_columns_count_as_tests(eligible, significant):
    # Four probe rows, gain 1: G = 8 ln 2 = 5.55 passes chi2(1) at 0.05 (3.84) but not at 0.05 / 3 (5.73).
    X, y = staircase()
    d = grow(X, y, probe_rows=[0, 1, 9, 8], eligible=eligible, min_samples_leaf=1, min_probe_leaf=1)
    assert d["is_fitted"] is significant
    if significant:
        assert d["growth_log"][0]["significance_p_value"] == pytest.approx(chi2.sf(8 * LN2, 1), rel=1e-10)


@pytest.mark.parametrize("factor, accepted", [(1.001, True), (0.999, False)], ids=["above-critical", "below-critical"])
def test_statistical_gate_on_both_sides_of_its_critical_gain(factor, accepted):
    rng = np.random.default_rng(4)
    x = rng.normal(size=200)
    y = ((x > 0) ^ (rng.random(200) < 0.3)).astype(np.int8)
    grow_rows, probe_rows = np.arange(100), np.arange(100, 200)
    first = grow(x[:, None], y, grow_rows, probe_rows, use_statistical_acceptance=False, max_depth=1)
    pg = first["growth_log"][0]["probe_gain"]
    # The level at which this probe gain is exactly critical, with two tests (two eligible columns).
    alpha = 2 * chi2.sf(2 * 100 * pg * LN2, 1)
    d = grow(np.column_stack([x, x]), y, grow_rows, probe_rows, significance_alpha=alpha * factor, max_depth=1)
    assert d["is_fitted"] is accepted


def test_statistics_off_accepts_on_weighted_gain_alone():
    X, y = staircase()
    on = grow(X, y, probe_rows=[0, 1, 9, 8], eligible=[0, 0, 0], min_samples_leaf=1, min_probe_leaf=1)
    off = grow(X, y, probe_rows=[0, 1, 9, 8], eligible=[0, 0, 0], min_samples_leaf=1, min_probe_leaf=1,
               use_statistical_acceptance=False)
    assert not on["is_fitted"] and off["is_fitted"]
    entry = off["growth_log"][0]
    assert entry["significance_p_value"] is None and entry["statistically_significant"] is True
    # Weighted probe gain: 4 of 4 probe rows, gain 1.
    assert entry["weighted_probe_gain"] == 1.0


def test_weighted_probe_gain_uses_the_node_share_of_probe_rows():
    # Column 0 splits off rows 0..9 (all negative); column 1 then splits the rest perfectly.
    x0 = np.r_[np.zeros(10), np.ones(30)]
    x1 = np.r_[np.zeros(10), np.zeros(15), np.ones(15)]
    y = np.r_[np.zeros(10), np.zeros(15), np.ones(15)].astype(np.int8)
    y[:5] = 1  # the first split has some gain
    d = grow(np.column_stack([x0, x1]), y, min_samples_leaf=2, min_probe_leaf=2, use_statistical_acceptance=False)
    second = [e for e in d["growth_log"] if e["leaf_id"] != 0]
    for e in second:
        rows = sum(1 for leaf in d["train_leaf_ids"] if leaf in (d["node_left"][e["leaf_id"]],
                                                                   d["node_right"][e["leaf_id"]]))
        assert e["weighted_probe_gain"] == pytest.approx(rows / 40 * e["probe_gain"], rel=1e-15)


def test_nan_rows_go_left_and_all_nan_columns_are_skipped():
    X, y = staircase()
    x = X[:, 0].copy()
    x[[7, 8]] = np.nan  # positives with NaN: they go left
    d = grow(np.column_stack([np.full(10, np.nan), x]), y, min_samples_leaf=1, min_probe_leaf=1,
             use_statistical_acceptance=False, max_depth=1)
    assert d["node_feature_index"][0] == 1 and d["node_threshold"][0] == 4.5
    assert d["train_leaf_ids"] == [1] * 5 + [2, 2, 1, 1, 2]
    assert core.drex_apply_tree(np.column_stack([np.full(10, np.nan), x]), d).tolist() == d["train_leaf_ids"]


@pytest.mark.parametrize("case", ["one-class-grow", "one-class-probe", "no-grow-rows", "no-probe-rows",
                                  "leaf-budget-1", "leaf-budget-0", "too-few-grow-rows", "depth-0", "all-nan"])
def test_unfitted_trees(case):
    X, y = staircase()
    kwargs = dict(min_samples_leaf=1, min_probe_leaf=1)
    if case == "one-class-grow":
        kwargs["grow_rows"] = [5, 6, 7, 8, 9]
    elif case == "one-class-probe":
        kwargs["probe_rows"] = [0, 1, 2]
    elif case == "no-grow-rows":
        kwargs["grow_rows"] = []
    elif case == "no-probe-rows":
        kwargs["probe_rows"] = []
    elif case == "leaf-budget-1":
        kwargs["max_leaf_nodes"] = 1
    elif case == "leaf-budget-0":
        kwargs["max_leaf_nodes"] = 0
    elif case == "too-few-grow-rows":
        kwargs["min_samples_leaf"] = 6
    elif case == "depth-0":
        kwargs["max_depth"] = 0
    else:
        X = np.full_like(X, np.nan)
    assert grow(X, y, **kwargs) == {"is_fitted": False}


def test_min_sample_tests_apply_to_the_winner_only():
    # The best split leaves 2 grow rows on one side; with msl 3 there is no greedy split, and the
    # next-best threshold is not tried.
    x = np.arange(12.0)
    y = (x >= 10).astype(np.int8)
    assert grow(x[:, None], y, min_samples_leaf=3, min_probe_leaf=1) == {"is_fitted": False}
    assert grow(x[:, None], y, min_samples_leaf=2, min_probe_leaf=1)["node_threshold"][0] == 9.5


def quadrants():
    """Two binary columns; labels need both splits. 80 rows."""
    a = np.repeat([0.0, 1.0], 40)
    b = np.tile(np.repeat([0.0, 1.0], 20), 2)
    y = np.r_[np.zeros(20), np.r_[np.zeros(15), np.ones(5)], np.r_[np.zeros(5), np.ones(15)], np.ones(20)]
    return np.column_stack([a, b]), y.astype(np.int8)


def test_equal_queue_keys_commit_in_push_order():
    X, y = quadrants()
    d = grow(X, y, use_statistical_acceptance=False)
    assert [(e["step"], e["leaf_id"]) for e in d["growth_log"]] == [(1, 0), (2, 1), (3, 2)]
    assert [e["leaf_count_before"] for e in d["growth_log"]] == [1, 2, 3]
    assert d["growth_log"][1]["weighted_probe_gain"] == d["growth_log"][2]["weighted_probe_gain"]


@pytest.mark.parametrize("budget, leaves", [(2, 2), (3, 3), (4, 4), (12, 4)])
def test_leaf_budget(budget, leaves):
    X, y = quadrants()
    d = grow(X, y, use_statistical_acceptance=False, max_leaf_nodes=budget)
    assert sum(d["node_is_leaf"]) == leaves


def test_max_depth_one_allows_only_the_root():
    X, y = quadrants()
    d = grow(X, y, use_statistical_acceptance=False, max_depth=1)
    assert len(d["node_is_leaf"]) == 3


def random_problem(seed, n=800, p=6, binary=2):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    X[:, :binary] = rng.random((n, binary)) < 0.5
    X[rng.random(X.shape) < 0.03] = np.nan
    z = np.nan_to_num(X[:, 2]) + 0.8 * X[:, 0] - 0.6 * np.nan_to_num(X[:, 3] > 0.5)
    y = ((z + rng.normal(scale=0.3, size=n)) > 0.2).astype(np.int8)
    perm = rng.permutation(n)
    return X, y, perm[: 3 * n // 4], perm[3 * n // 4:]


def pattern_problem(seed, n=1500):
    """Mostly two-valued columns (pattern bits, other value pairs), constant ones, and columns whose
    NaN or third value lies only in the probe rows; grow rows unsorted, some of them repeated."""
    rng = np.random.default_rng(seed)
    X = (rng.random((n, 24)) < rng.uniform(0.05, 0.6, 24)).astype(np.float64)
    X[:, 3] = np.where(X[:, 3] > 0, 3.0, -2.0)
    X[:, 4] = np.where(X[:, 4] > 0, 0.0, -0.0)  # one value: constant
    X[:, 5] = 7.5
    X[:, 6] = rng.normal(size=n)
    X[:, 7] = np.where(X[:, 7] > 0, 1.0, np.where(rng.random(n) < 0.5, -0.0, 0.0))
    perm = rng.permutation(n)
    grow_rows, probe = perm[: 4 * n // 5], perm[4 * n // 5:]
    X[probe[:30], 8] = np.nan
    X[probe[30:60], 9] = 5.0
    z = X[:, 0] + 0.8 * X[:, 3] - X[:, 8] * X[:, 9] + 0.5 * X[:, 6] + X[:, 10] * X[:, 11]
    y = ((z + rng.normal(scale=0.6, size=n)) > np.nanmedian(z)).astype(np.int8)
    return X, y, np.concatenate([grow_rows, grow_rows[:200]]), probe


@pytest.mark.parametrize("problem, seed, over", [
    (random_problem, 0, {}),
    (random_problem, 1, dict(min_samples_leaf=2, max_leaf_nodes=20)),
    (random_problem, 2, dict(use_statistical_acceptance=False, max_depth=3)),
    (random_problem, 3, dict(significance_alpha=0.001, eligible=[5, 2, 2, 0, 3])),
    (random_problem, 4, dict(min_probe_leaf=10, max_leaf_nodes=6)),
    (pattern_problem, 0, {}),
    (pattern_problem, 1, dict(min_samples_leaf=1, max_leaf_nodes=25, use_statistical_acceptance=False)),
    (pattern_problem, 2, dict(eligible=[9, 8, 8, 3, 0, 5, 4, 11, 10, 2, 6])),
])
def test_greedy_trees_match_brute_force_reference(problem, seed, over):
    X, y, g, pr = problem(seed)
    eligible = over.pop("eligible", list(range(X.shape[1])))
    d = grow(X, y, g, pr, eligible=eligible, **over)
    nodes, log = greedy_tree(X, y, g, pr, eligible, None, **{**dict(max_depth=8, max_leaf_nodes=12, min_samples_leaf=5,
                                                                     min_probe_leaf=2), **over})
    assert d["is_fitted"] and len(log) >= 2
    assert nodes_of(d) == nodes
    assert [(e["leaf_id"], e["root_index"], d["node_threshold"][e["leaf_id"]]) for e in d["growth_log"]] == log
    assert core.drex_apply_tree(X, d).tolist() == d["train_leaf_ids"]
    # Each split's grow gain from the class counts of its node's grow rows, counted here.
    rows_at = {0: g}
    for e in d["growth_log"]:
        node, f = e["leaf_id"], e["root_index"]
        r, t = rows_at[node], d["node_threshold"][node]
        assert e["grow_gain"] == pytest.approx(partition_gain(X[r, f] > t, y[r]), rel=1e-12, abs=1e-15)
        rows_at[d["node_left"][node]], rows_at[d["node_right"][node]] = r[~(X[r, f] > t)], r[X[r, f] > t]


def test_long_continuous_columns_match_reference():
    X, y, g, pr = random_problem(9, n=3000, p=4, binary=0)
    d = grow(X, y, g, pr)
    nodes, _ = greedy_tree(X, y, g, pr, list(range(4)), None)
    assert nodes_of(d) == nodes


@pytest.mark.parametrize("kind, n", [("binary", 300), ("few", 300), ("many", 100), ("many", 2000), ("with-inf", 500)])
def test_greedy_gain_is_the_partition_kernel_bits(kind, n):
    rng = np.random.default_rng(len(kind) + n)
    if kind == "binary":
        x = (rng.random(n) < 0.4).astype(np.float64)
    elif kind == "few":
        x = rng.integers(-3, 4, n).astype(np.float64)
    else:
        x = rng.normal(size=n)
    if kind == "with-inf":
        x[:20] = np.inf
        x[20:40] = -np.inf
    x[rng.random(n) < 0.05] = np.nan
    y = ((np.nan_to_num(x, posinf=3, neginf=-3) + rng.normal(size=n)) > 0.3).astype(np.int8)
    d = grow(x[:, None], y, max_depth=1, use_statistical_acceptance=False)
    e = d["growth_log"][0]
    codes = (x > d["node_threshold"][0]).astype(np.int64)
    assert e["grow_gain"] == core.drex_partition_ig_bits(codes, y)
    assert e["probe_gain"] == e["grow_gain"]  # probe rows are the grow rows here


@pytest.mark.parametrize("alpha, rows, accepted", [(0.0, 990, False), (0.0, 992, True), (1e-200, 658, False),
                                                   (1e-200, 660, True)])
def test_tiny_levels_need_many_probe_rows_for_a_one_bit_split(alpha, rows, accepted):
    # A perfect, balanced split gains 1 bit; at the level 1e-300 (alpha 0) that is significant from
    # 2 N ln 2 >= 1373.87, at 1e-200 from 2 N ln 2 >= 913.76.
    x = np.arange(rows, dtype=np.float64)
    d = grow(x[:, None], (x >= rows // 2).astype(np.int8), significance_alpha=alpha, max_depth=1)
    assert d["is_fitted"] is accepted

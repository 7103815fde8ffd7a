"""Interaction-information selection: the XOR case, ranking, the seeded partner subset, degenerate
labels, argument errors and a NumPy brute force on random tables with NaN, three classes and
rows without a label."""
import numpy as np
import pytest

import _tarsel_core as core

import pairs_ref as ref

KEYS = ["name", "score", "interaction_score", "marginal_ig", "best_partner", "mode", "rank"]
# The seeded shuffle of 0 .. 9 (32-bit Mersenne twister, seed 0).
SHUFFLE_10 = [0, 2, 1, 5, 9, 8, 4, 7, 6, 3]


def as_tuples(entries):
    return [(d["name"], d["score"], d["marginal_ig"], d["best_partner"]) for d in entries]


def xor_table():
    # a and b are four well-separated levels each; y = (a >= 2) xor (b >= 2): each alone says
    # nothing, together they determine y. c is noise.
    rng = np.random.default_rng(0)
    a = np.repeat(np.arange(4), 40)
    b = np.tile(np.arange(4), 40)
    y = ((a >= 2) ^ (b >= 2)).astype(np.int64)
    X = np.column_stack([a + 0.01 * rng.random(160), b + 0.01 * rng.random(160), rng.random(160)])
    return X, y, ["zeta", "alpha", "noise"]


def random_table(seed, n=150, p=6):
    # Columns 1, 2 and 3 are complete (3 has NaN only on rows without a label), the others are not.
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    X[:, 1] = rng.integers(0, 3, size=n)  # three distinct values: rank codes
    X[:, 2] = 5.0  # constant
    holes = rng.random((n, p)) < 0.03
    holes[:, 1:4] = False
    X[holes] = np.nan
    X[7, p - 1] = np.inf
    y = (np.nan_to_num(X[:, 0]) * X[:, 3] > 0.2).astype(np.int64) + (rng.random(n) < 0.3)
    y[rng.random(n) < 0.1] = -1
    X[(y < 0) & (rng.random(n) < 0.5), 3] = np.nan
    return X, y, [f"c{j}" for j in range(p)]


def test_xor_pair_names_each_other():
    X, y, names = xor_table()
    got = core.select_interaction_information_features(X, y, names, 3)
    assert [list(d) for d in got] == [KEYS] * 3
    assert [d["name"] for d in got] == ["alpha", "zeta", "noise"]  # equal scores and marginals: by name
    assert [d["rank"] for d in got] == [1, 2, 3]
    assert all(d["mode"] == "interaction_information" for d in got)
    assert all(d["score"] == d["interaction_score"] for d in got)
    alpha, zeta, _ = got
    assert alpha["best_partner"] == "zeta" and zeta["best_partner"] == "alpha"
    assert alpha["score"] == zeta["score"] > 0.99
    assert alpha["marginal_ig"] == 0.0 and zeta["marginal_ig"] == 0.0
    assert as_tuples(got) == ref.selection(X, y, names, 3)


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_matches_brute_force(seed):
    X, y, names = random_table(seed)
    for aug in (1, 4, 6, 50):
        assert as_tuples(core.select_interaction_information_features(X, y, names, aug)) == \
            ref.selection(X, y, names, aug)


@pytest.mark.parametrize("seed, n, p", [(0, 3000, 6), (1, 3000, 6), (2, 1101, 35)])
def test_long_columns_match_brute_force(seed, n, p):
    # Columns this long are coded by selecting their cut positions; column 5 piles ties on the cuts.
    # 35 columns span two blocks of the row-major table, 1101 rows end in a partial run of rows.
    X, y, names = random_table(seed, n=n, p=p)
    X[:, 5] = np.round(X[:, 5] * 2) / 2
    assert as_tuples(core.select_interaction_information_features(X, y, names, p)) == ref.selection(X, y, names, p)


@pytest.mark.parametrize("s", [1, 3, 5])
def test_partner_subset_follows_the_seeded_shuffle(s):
    X, y, names = random_table(5, p=10)
    eligible = [j in SHUFFLE_10[:s] for j in range(10)]
    got = core.select_interaction_information_features(X, y, names, 10, s)
    assert as_tuples(got) == ref.selection(X, y, names, 10, eligible)


@pytest.mark.parametrize("s", [None, 0, -3, 10, 11])
def test_partner_subset_off(s):
    X, y, names = random_table(5, p=10)
    assert as_tuples(core.select_interaction_information_features(X, y, names, 10, s)) == \
        ref.selection(X, y, names, 10)


@pytest.mark.parametrize("y", [np.zeros(150, np.int64), np.full(150, 7), np.r_[[-1] * 148, [3, 3]]],
                         ids=["all-0", "all-7", "two-labelled"])
def test_no_information_ranks_by_name(y):
    X, _, names = random_table(3)
    got = core.select_interaction_information_features(X, y, names[::-1], 6)
    assert [d["name"] for d in got] == sorted(names)
    assert all(d["score"] == 0.0 and d["marginal_ig"] == 0.0 and d["best_partner"] is None for d in got)


def test_large_label_values_select_like_their_ranks():
    X, y, names = random_table(4)
    big = np.where(y < 0, -9, np.array([0, 10**12, 2**63 - 1])[np.maximum(y, 0)])
    assert core.select_interaction_information_features(X, big, names, 6) == \
        core.select_interaction_information_features(X, y, names, 6)


@pytest.mark.parametrize("X, y, names, aug", [
    (np.zeros((0, 3)), np.zeros(0, np.int64), ["a", "b", "c"], 2),
    (np.zeros((4, 0)), np.zeros(4, np.int64), [], 2),
    (np.zeros((4, 2)), np.zeros(4, np.int64), ["a", "b"], 0),
], ids=["no-rows", "no-columns", "aug-0"])
def test_empty_before_partner_size(X, y, names, aug):
    assert core.select_interaction_information_features(X, y, names, aug, "not an int") == []


BAD = [
    ({"X": np.zeros(4)}, ValueError, "array has incorrect number of dimensions: 1; expected 2"),
    ({"X": np.zeros(4), "y": np.zeros((4, 1), np.int64)}, ValueError,
     "array has incorrect number of dimensions: 1; expected 2"),
    ({"y": np.zeros((4, 1), np.int64)}, ValueError, "array has incorrect number of dimensions: 2; expected 1"),
    ({"y": np.zeros(3, np.int64)}, ValueError, "X and y row counts do not match."),
    ({"col_names": ["a"], "y": np.zeros(3, np.int64)}, ValueError, "X and y row counts do not match."),
    ({"col_names": ["a"]}, ValueError, "col_names length does not match X columns."),
    ({"y": [0, 1, 0.5, 1]}, ValueError, "y values must convert to int64 without change."),
    ({"ii_partner_size": "two"}, RuntimeError, None),
    ({"ii_partner_size": 1.5}, RuntimeError, None),
]


@pytest.mark.parametrize("kwargs, exc, msg", BAD, ids=[
    "X-1d", "X-before-y", "y-2d", "rows", "rows-before-names", "names", "y-lossy", "partner-str", "partner-float"])
def test_argument_errors(kwargs, exc, msg):
    args = {"X": np.ones((4, 2)), "y": np.array([0, 1, 0, 1]), "col_names": ["a", "b"], "aug_feature_size": 2,
            **kwargs}
    with pytest.raises(exc) as e:
        core.select_interaction_information_features(**args)
    assert type(e.value) is exc
    if msg is not None:
        assert str(e.value) == msg

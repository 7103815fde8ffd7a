"""Pair-aware bin counts: marginal and pair-aware modes, the partner cap, partner_bins as a code
count, repeated and ignored pairs, empty results, argument errors, bin counts beyond the row count,
and the whole dict against a NumPy brute force on random tables with NaN, three classes and rows
without a label."""
import numpy as np
import pytest

import _tarsel_core as core

import pairs_ref as ref

EVIDENCE_KEYS = ["mode", "feature", "chosen_b", "score", "best_score", "best_partner", "partner_bins",
                 "marginal_scores"]


def random_table(seed, n=240, p=5):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    X[:, 2] = np.round(X[:, 2])  # few distinct values: collapsing cuts
    X[rng.random((n, p)) < 0.04] = np.nan
    X[3, p - 1] = -np.inf
    y = (np.nan_to_num(X[:, 0]) * np.nan_to_num(X[:, 1]) > 0).astype(np.int64) + (rng.random(n) < 0.25)
    y[rng.random(n) < 0.08] = -1
    return X, y, [f"c{j}" for j in range(p)]


def choose(X, y, names, bins=(2, 3, 4, 6, 8), pairs=(), mmgr=0.1, ratio=0.9, cap=4):
    return core.select_pair_aware_adaptive_bins(X, y, names, list(bins), list(pairs), mmgr, ratio, cap)


CASES = [
    {"pairs": []},
    {"pairs": [(0, 1), (1, 2), (0, 1), (3, 0)]},
    {"pairs": [(0, 1), (4, 4), (-1, 2), (2, 9), (2, 4)], "cap": 1},
    {"pairs": [(0, 1)], "bins": (5, 6, 8), "cap": 3},
    {"pairs": [(1, 3)], "bins": (3, 3, 2, 12), "mmgr": 2.0, "ratio": 0.5},
    {"pairs": [(0, 2), (2, 1)], "mmgr": 0.0, "ratio": float("nan")},
]


@pytest.mark.parametrize("seed", [0, 1])
@pytest.mark.parametrize("case", CASES, ids=["marginal", "repeats", "cap-1-ignored", "cap-below-all",
                                             "duplicates-ratio-0", "nan-ratio"])
def test_matches_brute_force(seed, case):
    X, y, names = random_table(seed)
    kw = {"bins": (2, 3, 4, 6, 8), "pairs": (), "mmgr": 0.1, "ratio": 0.9, "cap": 4, **case}
    got = choose(X, y, names, **kw)
    assert list(got) == ["chosen_b", "scores", "evidence"]
    assert all(list(e) == EVIDENCE_KEYS for e in got["evidence"].values())
    assert got == ref.bin_choice(X, y, names, list(kw["bins"]), list(kw["pairs"]), kw["mmgr"], kw["ratio"],
                                 kw["cap"])


@pytest.mark.parametrize("seed", [0, 1])
def test_long_columns_match_brute_force(seed):
    X, y, names = random_table(seed, n=3000)
    pairs = [(0, 1), (1, 2), (3, 0), (4, 2)]
    got = choose(X, y, names, bins=(2, 3, 4, 6, 8, 12, 20), pairs=pairs, cap=8)
    assert got == ref.bin_choice(X, y, names, [2, 3, 4, 6, 8, 12, 20], pairs, 0.1, 0.9, 8)


def test_counts_that_split_the_values_finely():
    # Four counts near 64 cut the values into about 250 cells; with five classes the joint table of
    # two such columns is counted per pair of counts.
    rng = np.random.default_rng(11)
    X = rng.normal(size=(3000, 3))
    X[rng.random((3000, 3)) < 0.02] = np.nan
    y = (X[:, 0] > 0).astype(np.int64) * 2 + rng.integers(0, 3, 3000)
    names = ["a", "b", "c"]
    bins, pairs = [61, 62, 63, 64], [(0, 1), (2, 1)]
    got = choose(X, y, names, bins=bins, pairs=pairs, cap=64)
    assert got == ref.bin_choice(X, y, names, bins, pairs, 0.1, 0.9, 64)


def test_more_partnered_columns_than_views_held():
    # A count above 64 keeps every column as a sorted view, of which 16 are held: twenty columns
    # wait for their partners 22 and 23, so some are given up and sorted again.
    X, y, _ = random_table(12, n=200, p=24)
    names = [f"c{j}" for j in range(24)]
    pairs = [(j, 22) for j in range(20)] + [(j, 23) for j in range(0, 20, 3)] + [(21, 20)]
    got = choose(X, y, names, bins=(2, 3, 70), pairs=pairs, cap=70)
    assert got == ref.bin_choice(X, y, names, [2, 3, 70], pairs, 0.1, 0.9, 70)


def test_marginal_mode_takes_the_smallest_count_near_the_best():
    X, y, names = random_table(2)
    got = choose(X, y, names, mmgr=0.1)
    for name, ev in got["evidence"].items():
        scores = got["scores"][name]
        assert ev["mode"] == "marginal" and ev["best_partner"] is None and ev["partner_bins"] is None
        assert scores == ev["marginal_scores"]
        best = max(scores.values())
        assert ev["best_score"] == best
        assert ev["chosen_b"] == min(b for b, s in scores.items() if s >= best * 0.9)
    # A ratio of 0 (mmgr >= 1) takes the smallest count for every column with any gain.
    assert set(choose(X, y, names, mmgr=1.5)["chosen_b"].values()) == {2}


def threshold_table(seed=7, n=60):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 2))
    y = (X[:, 0] + 0.5 * X[:, 1] + 0.5 * rng.normal(size=n) > 0).astype(np.int64)
    return X, y, ["a", "b"]


@pytest.mark.parametrize("case", ["marginal-zero", "pair-zero", "pair-exact"])
def test_a_score_at_the_threshold_is_chosen(case):
    # The chosen count is the smallest whose score reaches t * ratio, equality included. A count
    # below 2 codes every value to 0 and scores exactly 0, the threshold at ratio 0 (marginal mode:
    # min_marginal_gain_ratio 1; pair-aware mode: the ratio itself), with a positive score at 2. The
    # third case takes the ratio that puts the threshold exactly on the score at 3 (checked exact).
    X, y, names = threshold_table()
    if case == "marginal-zero":
        got = choose(X, y, names, bins=(1, 2), mmgr=1.0)
        column, at, scores = "a", 1, None
    elif case == "pair-zero":
        X[:, 0] = 1.5  # constant: its score at a count is its partner's gain there
        got = choose(X, y, names, bins=(1, 2), pairs=[(0, 1)], ratio=0.0, cap=8)
        column, at, scores = "a", 1, None
    else:
        scores = ref.bin_choice(X, y, names, [2, 3, 4], [(0, 1)], 0.1, 0.5, 8)["scores"]["a"]
        t = max(scores.values())
        ratio = scores[3] / t
        assert scores[2] < scores[3] < scores[4] == t and t * ratio == scores[3]
        got = choose(X, y, names, bins=(2, 3, 4), pairs=[(0, 1)], ratio=ratio, cap=8)
        column, at = "a", 3
    assert got["scores"][column][at] == (0.0 if scores is None else scores[at])
    assert max(got["scores"][column].values()) > got["scores"][column][at]
    assert got["chosen_b"][column] == at


def test_constant_column_scores_its_partners_gain():
    X, y, names = random_table(3)
    X[:, 1] = 2.5
    got = choose(X, y, names, pairs=[(1, 0)], bins=(2, 3, 4, 8), cap=3)
    ev = got["evidence"]["c1"]
    assert ev["mode"] == "pair_aware" and list(got["scores"]["c1"]) == [2, 3]
    assert set(ev["marginal_scores"].values()) == {0.0}
    partner = got["evidence"]["c0"]["marginal_scores"]  # c0 tries 2 and 3, as it has a partner too
    assert got["scores"]["c1"] == {2: partner[2], 3: partner[3]}
    assert ev["best_partner"] == "c0" and ev["partner_bins"] == 3


def test_cap_below_every_candidate_codes_partners_with_the_cap():
    X, y, names = random_table(4)
    got = choose(X, y, names, pairs=[(0, 1)], bins=(6, 8, 12), cap=2)
    assert list(got["scores"]["c0"]) == [6, 8, 12]
    assert got["evidence"]["c0"]["partner_bins"] == 2
    assert list(got["scores"]["c2"]) == [6, 8, 12]  # no partner: every candidate


def test_partner_bins_is_the_code_count():
    X, y, names = random_table(5)
    X[:, 1] = np.round(X[:, 1])  # about 7 distinct values: 8 bins give fewer codes
    got = choose(X, y, names, pairs=[(0, 1)], bins=(8,), cap=8)
    ev = got["evidence"]["c0"]
    assert ev["best_partner"] == "c1"
    assert ev["partner_bins"] == ref.code_count(ref.quantile_codes(X[:, 1], 8)) < 8


@pytest.mark.parametrize("y", [np.zeros(240, np.int64), np.full(240, 4)], ids=["all-0", "all-4"])
def test_one_class_takes_the_smallest_count(y):
    X, _, names = random_table(6)
    got = choose(X, y, names, pairs=[(0, 1)])
    assert set(got["chosen_b"].values()) == {2}
    for ev in got["evidence"].values():
        assert ev["best_score"] == 0.0 and ev["best_partner"] is None and ev["partner_bins"] is None


def test_counts_beyond_the_rows():
    # Two columns of distinct values at a count above the row count: every value its own code, a
    # joint grouping of 20,000 x 20,000 cells of which only the occupied ones are held.
    rng = np.random.default_rng(7)
    X = rng.normal(size=(20_000, 2))
    y = (X[:, 0] > 0).astype(np.int64)
    big = 2**31 - 1
    got = core.select_pair_aware_adaptive_bins(X, y, ["a", "b"], [big], [(0, 1)], 0.1, 0.9, 2**40)
    assert got == ref.bin_choice(X, y, ["a", "b"], [big], [(0, 1)], 0.1, 0.9, 2**40)
    assert got["chosen_b"] == {"a": big, "b": big}
    assert got["evidence"]["a"]["partner_bins"] == 20_000


def test_large_label_values_choose_like_their_ranks():
    X, y, names = random_table(8)
    big = np.where(y < 0, -1, np.array([0, 10**12, 2**63 - 1])[np.maximum(y, 0)])
    assert choose(X, big, names, pairs=[(0, 1)]) == choose(X, y, names, pairs=[(0, 1)])


def test_repeated_names_keep_the_later_column():
    X, y, _ = random_table(9, p=3)
    got = choose(X, y, ["a", "b", "a"], pairs=[(0, 1)])
    assert list(got["chosen_b"]) == ["a", "b"]
    assert got["evidence"]["a"]["mode"] == "marginal"  # column 2 has no partner


@pytest.mark.parametrize("X, bins", [(np.zeros((0, 3)), [2]), (np.zeros((4, 0)), [2]), (np.zeros((4, 2)), [])],
                         ids=["no-rows", "no-columns", "no-candidates"])
def test_empty_result_before_other_checks(X, bins):
    # The names, the labels and the candidate values are not looked at.
    assert core.select_pair_aware_adaptive_bins(X, [0], ["x"], bins, [], 0.1, 0.9, 0) == {}


def test_y_is_checked_by_element_count():
    X, y, names = random_table(10)
    assert choose(X, y.reshape(-1, 1), names) == choose(X, y, names)


BAD = [
    ({"X": np.zeros(4)}, ValueError, "array has incorrect number of dimensions: 1; expected 2"),
    ({"col_names": ["a"]}, ValueError, "col_names length does not match X columns."),
    ({"y": [0, 1, 0]}, ValueError, "X and y row counts do not match."),
    ({"col_names": ["a"], "candidate_bins": [0]}, ValueError, "col_names length does not match X columns."),
    ({"candidate_bins": [2, 0]}, ValueError, "candidate_bins entries must be in [1, 2147483647], got 0"),
    ({"candidate_bins": [-1]}, ValueError, "candidate_bins entries must be in [1, 2147483647], got -1"),
    ({"candidate_bins": [4294967298]}, ValueError,
     "candidate_bins entries must be in [1, 2147483647], got 4294967298"),
    ({"pair_aware_max_bins": 0}, ValueError, "pair_aware_max_bins must be >= 1, got 0"),
    ({"pair_aware_max_bins": -5, "candidate_bins": [0]}, ValueError,
     "candidate_bins entries must be in [1, 2147483647], got 0"),
    ({"y": [0, 1, 0.5, 1]}, ValueError, "y values must convert to int64 without change."),
    ({"pair_indices": [(0, 1, 2)]}, TypeError, None),
    ({"candidate_bins": [2**64]}, TypeError, None),
]


@pytest.mark.parametrize("kwargs, exc, msg", BAD, ids=[
    "X-1d", "names", "y-count", "names-first", "bins-0", "bins-negative", "bins-2^32+2", "cap-0",
    "bins-before-cap", "y-lossy", "pair-of-3", "bins-2^64"])
def test_argument_errors(kwargs, exc, msg):
    args = {"X": np.ones((4, 2)), "y": [0, 1, 0, 1], "col_names": ["a", "b"], "candidate_bins": [2],
            "pair_indices": [], "min_marginal_gain_ratio": 0.1, "pair_aware_threshold_ratio": 0.9,
            "pair_aware_max_bins": 4, **kwargs}
    with pytest.raises(exc) as e:
        core.select_pair_aware_adaptive_bins(**args)
    assert type(e.value) is exc
    if msg is not None:
        assert str(e.value) == msg

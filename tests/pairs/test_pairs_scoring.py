"""Pair candidate scoring: the candidate dicts on hand-worked tables, the bounded form's order and
top_k, availability, degenerate labels, argument errors, and every field against a NumPy brute force
of the binning rule on random tables with NaN, infinities, three classes and skipped labels."""
import math

import numpy as np
import pytest

import _tarsel_core as core

import pairs_ref as ref

KEYS = ["name", "operation", "inputs", "formula", "transform_ig", "transform_bin_edges", "eligible_count",
        "eligible_rate", "missing_pair_rate", "reference_raw_value", "pair_missing_policy"]


def random_table(seed, n=80, p=5, k=3, spread="normal"):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    if spread == "wide":  # magnitudes 1e-150 .. 1e150 of both signs: over a thousand sign-and-exponent patterns
        X = np.where(rng.random((n, p)) < 0.5, -1.0, 1.0) * 10.0 ** rng.uniform(-150, 150, (n, p))
    if spread == "narrow":  # values that share their leading 30 bits, told apart by the low ones
        X = 1.0 + 1e-9 * X
    X[:, 1] = rng.integers(0, 4, size=n)  # many ties
    X[:, 2] = np.round(X[:, 2], 1)
    X[rng.random((n, p)) < 0.06] = np.nan
    X[rng.random((n, p)) < 0.02] = np.inf
    X[3, p - 1] = -np.inf
    y = rng.integers(0, k, size=n)
    y[rng.random(n) < 0.1] = -1  # skipped rows
    y[(X[:, 0] > 0.3) & (y >= 0)] = k - 1  # some signal
    return X, y, [f"c{j}" for j in range(p)]


# a = 1 .. 4, b = 0: sum, absdiff and diff are 1 .. 4 against labels 0, 0, 1, 1; prod is constant.
A14 = np.array([[1.0, 0.0], [2.0, 0.0], [3.0, 0.0], [4.0, 0.0]])
Y14 = np.array([0, 0, 1, 1])


def gain_of_perfect_halves():
    # H(y) over 4 rows of two classes minus the cells' weighted (negative) entropies, term by term.
    h = 0.0
    for _ in range(2):
        p = 2 * (1.0 / 4)
        h -= p * math.log2(p + 1e-15)
    cell = -(1.0 * math.log2(1.0 + 1e-15))
    return h - (0.0 + 0.5 * cell + 0.5 * cell)


def test_hand_worked_candidates():
    got = core.score_pair_candidates(A14, Y14, ["a", "b"])
    assert [list(d) for d in got] == [KEYS] * 4
    assert [d["name"] for d in got] == ["augmented_pair_prod__a__b", "augmented_pair_absdiff__a__b",
                                        "augmented_pair_sum__a__b", "augmented_pair_diff__a__b"]
    assert [d["formula"] for d in got] == ["a * b", "abs(a - b)", "a + b", "a - b"]
    assert [d["operation"] for d in got] == ["product", "absolute_difference", "sum", "signed_difference"]
    prod, absdiff, total, diff = got
    assert prod["transform_ig"] == 0.0 and prod["transform_bin_edges"] is None
    assert prod["reference_raw_value"] == 0.0
    # B = 2, 3 and 4 separate the classes equally well to the bit; the smallest B is kept.
    for d in (absdiff, total, diff):
        assert d["transform_ig"] == gain_of_perfect_halves()
        assert d["transform_bin_edges"] == [1.0, 2.5, 4.0]
        assert d["inputs"] == ("a", "b")
        assert (d["eligible_count"], d["eligible_rate"], d["missing_pair_rate"]) == (4, 1.0, 0.0)
        assert d["reference_raw_value"] == 2.5
        assert d["pair_missing_policy"] == "reference_value_for_unavailable_pair"


@pytest.mark.parametrize("a, edges", [
    ([-5, -5, 1, 1, 2, 2], [1.0, 2.0, 5.0]),  # |a| in 1, 2, 5: the middle one from the positive side
    ([5, 5, -1, -1, -2, -2], [1.0, 2.0, 5.0]),  # and from the negative side
    ([-2, -2, 1, 1, 2, 2], [1.0, 1.5, 2.0]),  # -2 and 2 are one absolute value: 1, 2
])
def test_absolute_difference_merges_both_signs(a, edges):
    # a - 0 = a; the classes split |a| = 1 from the rest, which two bins over the distinct
    # absolute values find exactly when they are listed in full and in order.
    X = np.column_stack([np.array(a, float), np.zeros(6)])
    y = np.array([1, 1, 0, 0, 0, 0]) if abs(a[0]) == 1 else np.array([0, 0, 1, 1, 0, 0])
    absdiff = core.score_pair_candidates(X, y, ["a", "b"])[1]
    assert absdiff["name"] == "augmented_pair_absdiff__a__b"
    q = 1.0 / 6
    h = -(2 * q * math.log2(2 * q + 1e-15) + 4 * q * math.log2(4 * q + 1e-15))
    pure = -(1.0 * math.log2(1.0 + 1e-15))  # a cell of one class
    assert absdiff["transform_bin_edges"] == edges
    assert absdiff["transform_ig"] == h - (2 * q * pure + 4 * q * pure)


def test_bounded_orders_ties_by_name():
    got, total = core.score_pair_candidates_bounded(A14, Y14, ["a", "b"])
    assert total == 4
    assert [d["name"] for d in got] == ["augmented_pair_absdiff__a__b", "augmented_pair_diff__a__b",
                                        "augmented_pair_sum__a__b", "augmented_pair_prod__a__b"]


def test_availability_and_rates():
    # Rows 0-5: a = b = 1e308, so the product and the sum overflow while the differences are 0.
    a = np.array([1e308] * 6 + [1.0, 2.0, 3.0, 4.0])
    b = np.array([1e308] * 6 + [4.0, 3.0, 2.0, 1.0])
    X = np.column_stack([a, b])
    got = {d["operation"]: d for d in core.score_pair_candidates(X, np.arange(10) % 2, ["a", "b"])}
    for op in ("product", "sum"):
        assert got[op]["eligible_count"] == 4
        assert got[op]["eligible_rate"] == 0.4 and got[op]["missing_pair_rate"] == 0.6
    assert got["sum"]["reference_raw_value"] == 5.0
    assert got["signed_difference"]["eligible_count"] == 10
    assert got["signed_difference"]["reference_raw_value"] == (0.0 * 6 + (-3.0 - 1.0 + 1.0 + 3.0)) / 10
    assert got["absolute_difference"]["reference_raw_value"] == 0.8


def test_too_few_rows_are_no_candidate():
    # Column b has two finite values: no operation reaches 3 rows, and nothing is counted.
    X = np.array([[1.0, 2.0, 5.0], [2.0, np.nan, 6.0], [3.0, 1.0, 7.0], [4.0, np.inf, 9.0]])
    got, total = core.score_pair_candidates_bounded(X, [0, 1, 0, 1], ["a", "b", "c"])
    assert total == 4
    assert {d["inputs"] for d in got} == {("a", "c")}


@pytest.mark.parametrize("X, y, names", [
    (np.zeros((5, 1)), np.zeros(5, np.int64), ["a"]),
    (np.zeros((0, 3)), np.zeros(0, np.int64), ["a", "b", "c"]),
    (np.zeros((2, 3)), np.array([0, 1]), ["a", "b", "c"]),
    (np.zeros((0, 0)), np.zeros(0, np.int64), []),
], ids=["one-column", "no-rows", "two-rows", "empty"])
def test_empty_results(X, y, names):
    assert core.score_pair_candidates(X, y, names) == []
    assert core.score_pair_candidates_bounded(X, y, names, 5) == ([], 0)


@pytest.mark.parametrize("labels", [[3] * 8, [0] * 8, [2**62] * 8], ids=["all-3", "all-0", "all-huge"])
def test_one_class_reports_no_gain(labels):
    X, _, names = random_table(1, n=8, p=4)
    X = np.nan_to_num(X, nan=0.5, posinf=2.0, neginf=-2.0)
    got, total = core.score_pair_candidates_bounded(X, labels, names)
    assert total == 24 and len(got) == 24
    assert all(d["transform_ig"] == 0.0 and d["transform_bin_edges"] is None for d in got)
    assert [d["name"] for d in got] == sorted(d["name"] for d in got)


def test_large_label_values_score_like_their_ranks():
    X, y, names = random_table(2, n=60, p=4)
    y = np.where(y < 0, 0, y)
    big = np.array([0, 10**12, 2**63 - 1])[y]
    assert core.score_pair_candidates(X, big, names) == core.score_pair_candidates(X, y, names)
    assert core.score_pair_candidates(X, y * 7 + 2, names) == core.score_pair_candidates(X, y, names)


# Long value lists are sorted by radix passes on their leading bits: with up to 3 classes as packed
# words, which values spread over too many sign-and-exponent patterns and 4 or more classes do not
# fit; values alike in their leading bits are put in order after the passes.
@pytest.mark.parametrize("seed, n, k, spread", [
    (0, 80, 3, "normal"), (1, 80, 3, "normal"), (2, 80, 3, "normal"), (3, 80, 3, "normal"),
    (4, 700, 2, "normal"), (5, 700, 3, "normal"), (6, 3000, 3, "wide"), (7, 700, 5, "normal"),
    (8, 700, 2, "narrow"), (9, 700, 5, "narrow")])
def test_matches_brute_force(seed, n, k, spread):
    X, y, names = random_table(seed, n=n, k=k, spread=spread)
    want = ref.candidates(X, y, names)
    assert core.score_pair_candidates(X, y, names) == want
    for top_k in (-1, 0, 2, 7, 1000):
        got, total = core.score_pair_candidates_bounded(X, y, names, top_k)
        assert total == len(want)
        keep = ref.ranked(want) if top_k < 0 else ref.ranked(want)[:top_k]
        assert got == keep


def test_bounded_default_keeps_all():
    X, y, names = random_table(4, n=30, p=3)
    got, total = core.score_pair_candidates_bounded(X, y, names)
    assert len(got) == total == 12
    assert got == ref.ranked(core.score_pair_candidates(X, y, names))


def test_names_compare_bytewise():
    # "Z" (0x5a) < "a" (0x61) < "\u00e9" (0xc3 0xa9 in UTF-8): with equal gains the names decide.
    X = np.tile(np.array([[1.0], [2.0], [3.0], [4.0]]), (1, 3))
    got, _ = core.score_pair_candidates_bounded(X, [0, 0, 0, 0], ["\u00e9", "a", "Z"])
    names = [d["name"] for d in got]
    assert names == sorted(names, key=lambda s: s.encode())
    assert names[0] == "augmented_pair_absdiff__a__Z" and names[-1] == "augmented_pair_sum__\u00e9__a"


BAD = [
    ({"X": np.zeros(4)}, ValueError, "X must be a 2D array."),
    ({"y": np.zeros((4, 1), np.int64)}, ValueError, "y must be a 1D array."),
    ({"y": np.zeros(3, np.int64)}, ValueError, "X and y row counts do not match."),
    ({"col_names": ["a"]}, ValueError, "col_names length does not match X columns."),
    ({"y": [0, 1, 0.5, 1]}, ValueError, "y values must convert to int64 without change."),
    ({"X": np.zeros(4), "y": [0, 1, 0.5, 1]}, ValueError, "y values must convert to int64 without change."),
    ({"y": "abcd"}, TypeError, None),
    ({"col_names": "ab"}, TypeError, None),
    ({"col_names": [1, 2]}, TypeError, None),
]


@pytest.mark.parametrize("fn", ["score_pair_candidates", "score_pair_candidates_bounded"])
@pytest.mark.parametrize("kwargs, exc, msg", BAD, ids=[
    "X-1d", "y-2d", "rows", "names", "y-lossy", "lossy-before-shape", "y-string", "names-str", "names-int"])
def test_argument_errors(fn, kwargs, exc, msg):
    args = {"X": A14, "y": Y14, "col_names": ["a", "b"], **kwargs}
    with pytest.raises(exc) as e:
        getattr(core, fn)(**args)
    assert type(e.value) is exc
    if msg is not None:
        assert str(e.value) == msg
    else:
        assert "incompatible function arguments" in str(e.value)

"""The pair transform: values against a column-at-a-time NumPy expression, fallbacks, the scale
rule, the checks in their order, empty shapes and the exact conversion of indices and op codes."""
import numpy as np
import pytest

import _tarsel_core as core

import pairs_ref as ref

NAN, INF = np.nan, np.inf


def random_spec(seed, n=200, p=6, width=14):
    rng = np.random.default_rng(seed)
    X = rng.normal(scale=3.0, size=(n, p))
    X[rng.random((n, p)) < 0.05] = NAN
    X[rng.random((n, p)) < 0.02] = INF
    X[:5, 0] = 1e308  # products and sums overflow on these rows
    X[:5, 1] = 1e308
    left = rng.integers(0, p - 1, size=width)
    right = np.minimum(left + rng.integers(1, 3, size=width), p - 1)
    left[:3], right[:3] = 0, 1  # one pair shared by several columns
    ops = rng.integers(0, 4, size=width).astype(np.int8)
    ops[:3] = [0, 2, 0]  # the same (left, right, op) twice, each with its own statistics
    refs = rng.normal(size=width)
    refs[3] = NAN
    means = rng.normal(size=width)
    means[4] = INF  # a non-finite mean makes its column non-finite
    scales = rng.uniform(0.5, 2.0, size=width)
    scales[5:8] = [0.0, NAN, -INF]
    return X, left, right, ops, refs, means, scales


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_matches_numpy_expression(seed):
    args = random_spec(seed)
    got = core.transform_pair_features(*args)
    assert got.dtype == np.float32 and got.flags.c_contiguous and got.shape == (200, 14)
    np.testing.assert_array_equal(got, ref.transform(*args))


def test_hand_worked_fallbacks_and_scales():
    X = np.array([[2.0, 3.0], [NAN, 1.0], [1e308, 1e308], [4.0, -INF]])
    left, right = [0, 0, 0, 0, 0], [1, 1, 1, 1, 1]
    ops = [0, 2, 3, 1, 0]
    refs = [10.0, NAN, 7.0, NAN, NAN]
    means = [1.0, 2.0, 0.0, 1.0, NAN]
    scales = [2.0, 0.0, NAN, INF, 1.0]
    got = core.transform_pair_features(X, left, right, ops, refs, means, scales)
    want = np.array([
        [(6 - 1) / 2, 5 - 2, -1.0, 1 - 1, NAN],
        [(10 - 1) / 2, 2 - 2, 7.0, 1 - 1, NAN],  # NaN input: every column of the pair falls back
        [(10 - 1) / 2, 2 - 2, 0.0, 0 - 1, NAN],  # product and sum overflow, the differences are 0
        [(10 - 1) / 2, 2 - 2, 7.0, 1 - 1, NAN],
    ], dtype=np.float32)
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("n_rows, width", [(3, 0), (0, 2), (0, 0)])
def test_empty_shapes(n_rows, width):
    X = np.ones((n_rows, 2))
    z = np.zeros(width)
    got = core.transform_pair_features(X, z.astype(np.int64), np.ones(width, np.int64), z.astype(np.int8), z, z, z)
    assert got.shape == (n_rows, width) and got.dtype == np.float32


def base_args():
    return {"X": np.ones((2, 3)), "left_indices": [0, 1], "right_indices": [1, 2], "op_codes": [0, 3],
            "reference_values": [0.0, 0.0], "means": [0.0, 0.0], "scales": [1.0, 1.0]}


BAD = [
    ({"X": np.ones(3)}, ValueError, "X must be a 2D array."),
    ({"X": np.ones(3), "means": np.ones((2, 1))}, ValueError, "X must be a 2D array."),
    ({"means": np.ones((2, 1))}, ValueError, "Pair transform metadata arrays must be 1D."),
    ({"op_codes": np.zeros((1, 2))}, ValueError, "Pair transform metadata arrays must be 1D."),
    ({"scales": [1.0], "op_codes": np.zeros((1, 2))}, ValueError, "Pair transform metadata arrays must be 1D."),
    ({"scales": [1.0]}, ValueError, "Array lengths do not match."),
    ({"left_indices": [0]}, ValueError, "Array lengths do not match."),
    ({"right_indices": [1, 3], "scales": [1.0]}, ValueError, "Array lengths do not match."),
    ({"right_indices": [1, 3]}, IndexError, "Pair index out of bounds."),
    ({"left_indices": [-1, 1]}, IndexError, "Pair index out of bounds."),
    ({"op_codes": [-1, 0]}, ValueError, "Unknown augmented pair op code."),
    ({"op_codes": [0, 4]}, ValueError, "Unknown augmented pair op code."),
    ({"op_codes": [4, 0], "right_indices": [1, 3]}, ValueError, "Unknown augmented pair op code."),
    ({"op_codes": [0, 4], "right_indices": [3, 2]}, IndexError, "Pair index out of bounds."),
    ({"X": np.ones((0, 3)), "op_codes": [0, 9]}, ValueError, "Unknown augmented pair op code."),
    ({"left_indices": [0.9, 1]}, ValueError, "left_indices values must convert to int64 without change."),
    ({"right_indices": [1, 2**63]}, ValueError, "right_indices values must convert to int64 without change."),
    ({"op_codes": [256, 0]}, ValueError, "op_codes values must convert to int8 without change."),
    ({"op_codes": np.array([0, 259], np.int64)}, ValueError, "op_codes values must convert to int8 without change."),
    ({"op_codes": [0, 200], "X": np.ones(3)}, ValueError, "op_codes values must convert to int8 without change."),
    ({"op_codes": ["a", "b"]}, TypeError, None),
    ({"left_indices": None}, TypeError, None),
]


@pytest.mark.parametrize("kwargs, exc, msg", BAD, ids=[
    "X-1d", "X-first", "means-2d", "ops-2d", "1d-before-lengths", "scales-short", "left-short",
    "lengths-before-index", "right-index", "negative-index", "op-minus-1", "op-4", "first-k-decides-op",
    "first-k-decides-index", "no-rows-still-checked", "left-fraction", "right-2^63", "op-256", "op-259",
    "lossy-first", "op-strings", "left-none"])
def test_checks_in_order(kwargs, exc, msg):
    with pytest.raises(exc) as e:
        core.transform_pair_features(**{**base_args(), **kwargs})
    assert type(e.value) is exc
    if msg is None:
        assert "incompatible function arguments" in str(e.value)
    else:
        assert str(e.value) == msg


@pytest.mark.parametrize("kwargs, same_as", [
    ({"left_indices": [0.0, 1.0]}, {}),
    ({"op_codes": np.array([0, 3], np.uint8)}, {}),
    ({"right_indices": np.array([1, 2], np.uint64), "op_codes": [False, True]}, {"op_codes": [0, 1]}),
    ({"left_indices": np.array([[0, 9], [1, 9]])[:, 0]}, {}),
], ids=["float-indices", "uint8-ops", "uint64-and-bool", "strided"])
def test_values_that_convert_unchanged_pass(kwargs, same_as):
    got = core.transform_pair_features(**{**base_args(), **kwargs})
    np.testing.assert_array_equal(got, core.transform_pair_features(**{**base_args(), **same_as}))


def test_empty_lists_convert():
    got = core.transform_pair_features(np.ones((4, 2)), [], [], [], [], [], [])
    assert got.shape == (4, 0)

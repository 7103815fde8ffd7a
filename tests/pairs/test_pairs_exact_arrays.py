"""The exact conversion of integer array arguments: any dtype whose values convert unchanged is
taken, a value that would change is refused with the argument's name, non-numbers fail conversion."""
import numpy as np
import pytest

import _tarsel_core as core

X = np.array([[1.0, 4.0], [2.0, 3.0], [3.0, 2.0], [4.0, 1.0], [5.0, 0.0]])
NAMES = ["a", "b"]
Y = [0, 1, 0, 1, 1]
Y_MSG = "y values must convert to int64 without change."

PASS = [
    np.array(Y, np.float64), np.array(Y, np.float32), np.array(Y, np.float16), np.array(Y, np.longdouble),
    np.array(Y, np.uint8), np.array(Y, np.int8), np.array(Y, np.uint64), np.array(Y, bool),
    np.repeat(np.array(Y, np.int64), 2)[::2], np.array([0, True, 0.0, 1.0, np.int32(1)], dtype=object),
]
REFUSE = [
    [0, 1, 0, 1, 0.5], [0, 1, 0, 1, np.nan], [0, 1, 0, 1, np.inf], [0, 1, 0, 1, 2.0**63],
    np.array([0, 1, 0, 1, 2**63], np.uint64), [0, 1, 0, 1, 2**70], [0, 1, 0, 1, -(2**63) - 1],
    np.array([0, 1, 0, 1, 2**63], np.longdouble), np.array([0, 1, 0, 1, 1.5], dtype=object),
]
NOT_NUMERIC = ["abcde", None, [0, 1, 0, 1, None], ["0", "1", "0", "1", "1"], np.array(Y, np.complex128)]


@pytest.mark.parametrize("y", PASS, ids=["f64", "f32", "f16", "f128", "u8", "i8", "u64", "bool", "strided", "objects"])
def test_unchanged_values_pass(y):
    assert core.score_pair_candidates(X, y, NAMES) == core.score_pair_candidates(X, Y, NAMES)


def test_int64_extremes_pass():
    y = np.array([0, 2**63 - 1, -(2**63), 2**63 - 1, 0], dtype=object)
    assert core.score_pair_candidates(X, y, NAMES) == core.score_pair_candidates(X, [0, 1, -1, 1, 0], NAMES)


@pytest.mark.parametrize("y", REFUSE, ids=[
    "fraction", "nan", "inf", "2^63-float", "2^63-uint64", "2^70", "below-int64", "2^63-longdouble", "object-1.5"])
def test_changed_values_refused(y):
    with pytest.raises(ValueError) as e:
        core.score_pair_candidates(X, y, NAMES)
    assert type(e.value) is ValueError and str(e.value) == Y_MSG


@pytest.mark.parametrize("y", NOT_NUMERIC, ids=["str", "none", "none-entry", "digit-strings", "complex"])
def test_non_numbers_fail_conversion(y):
    with pytest.raises(TypeError) as e:
        core.score_pair_candidates(X, y, NAMES)
    assert "incompatible function arguments" in str(e.value)


@pytest.mark.parametrize("ops, ok", [
    (np.array([3, -128], np.int16), True), (np.array([3, 127], np.int64), True), ([3.0, -128.0], True),
    (np.array([3, 128], np.int16), False), ([3, -129], False), ([3, -128.5], False),
    (np.array([3, 255], np.uint8), False),
], ids=["i16-min", "i64-max", "float-min", "i16-128", "minus-129", "minus-128.5", "u8-255"])
def test_int8_range(ops, ok):
    args = (np.ones((1, 2)), [0, 0], [1, 1], ops, [0.0, 0.0], [0.0, 0.0], [1.0, 1.0])
    if ok:
        # Past the conversion, -128 and 127 are op codes above 3 as an unsigned byte.
        with pytest.raises(ValueError, match="^Unknown augmented pair op code\\.$"):
            core.transform_pair_features(*args)
    else:
        with pytest.raises(ValueError, match="^op_codes values must convert to int8 without change\\.$"):
            core.transform_pair_features(*args)

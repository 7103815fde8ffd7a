import numpy as np
import pytest

import _tarsel_core as core


class NoFloat:
    def __str__(self):
        return "nf"


class FloatNaN:
    def __float__(self):
        return float("nan")


def read(column, n=None, extra=None):
    """Vocabulary and per-row category (None = missing) of one categorical column."""
    n = len(column) if n is None else n
    y = np.arange(n) % 2
    X = np.zeros((n, 2))
    raw = [extra, column]
    td = core.prepare_transactions(X, y, 2, ["z", "c"], np.array([0, 1], np.uint8), np.zeros(2, np.uint8), raw)
    vocab = td.cat_categories[1]
    assert td.nb_col[1] == len(vocab)
    return vocab


CELLS = [
    (["b", None, "a", "b"], ["a", "b"]),
    (np.array([1.0, np.nan, 2.0]), ["1.0", "2.0"]),
    (np.array([1, 2, 3]), ["1", "2", "3"]),
    ([3, "3", 3.0], ["3", "3.0"]),
    (np.array([True, False, True]), ["False", "True"]),
    (np.array([np.inf, -np.inf, 0.5]), ["-inf", "0.5", "inf"]),
    (np.array(["x", None, NoFloat(), FloatNaN()], dtype=object), ["nf", "x"]),
    (("é", "e", "ü"), ["e", "é", "ü"]),  # byte-wise order of the UTF-8 text
]


@pytest.mark.parametrize("column, vocab", CELLS,
                         ids=["str-none", "float-nan", "ints", "int-vs-str", "bools", "infs", "objects", "utf8"])
def test_cell_rule(column, vocab):
    assert read(column) == vocab


def test_column_longer_than_rows_is_cut():
    assert read(["a", "b", "c", "zz"], n=3) == ["a", "b", "c"]


def test_none_argument_and_none_entry():
    y = np.array([0, 1, 0])
    X = np.zeros((3, 2))
    for raw in (None, [None, None], (None, None)):
        td = core.prepare_transactions(X, y, 2, None, np.array([0, 1], np.uint8), np.zeros(2, np.uint8), raw)
        assert td.cat_categories == [[], []] and td.nb_col[1] == 0
        assert 1 not in td.item_col


def test_tuple_and_iterables_of_columns():
    X = np.zeros((3, 2))
    y = np.array([0, 1, 1])
    mask = np.array([0, 1], np.uint8)
    lists = core.prepare_transactions(X, y, 2, None, mask, np.zeros(2, np.uint8), [None, ["a", "b", "b"]])
    tup = core.prepare_transactions(X, y, 2, None, mask, np.zeros(2, np.uint8), (None, ("a", "b", "b")))
    gen = core.prepare_transactions(X, y, 2, None, mask, np.zeros(2, np.uint8), (c for c in [5, ["a", "b", "b"]]))
    assert lists.cat_categories == tup.cat_categories == gen.cat_categories == [[], ["a", "b"]]
    assert lists.transactions == tup.transactions == gen.transactions


def test_non_categorical_entries_are_never_read():
    # Entry 0 is not a column at all; it is never looked at.
    assert read(["a", "b"], extra=object()) == ["a", "b"]


@pytest.mark.parametrize("entry", ["abc", 5, 2.5], ids=["str", "int", "float"])
def test_scalar_entry_is_refused(entry):
    X = np.zeros((3, 2))
    with pytest.raises(TypeError) as e:
        core.prepare_transactions(X, np.array([0, 1, 0]), 2, None, np.array([0, 1], np.uint8), np.zeros(2, np.uint8),
                                  [None, entry])
    assert type(e.value) is TypeError
    assert str(e.value) == ("X_cat_raw entry of column 1 must be a sequence of values, one per row, got "
                            + type(entry).__name__)


def test_unicode_error_propagates():
    with pytest.raises(UnicodeEncodeError):
        read(["a", "\ud800", "b"])

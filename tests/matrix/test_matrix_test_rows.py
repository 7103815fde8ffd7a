"""Test-row coding with stores fitted by prepare_transactions: every column kind is coded as at fit time."""
import math

import numpy as np
import pytest

import _tarsel_core as core

# Columns: 0 continuous, 1 integer, 2 pre-coded, 3 categorical text, 4 categorical numbers.
KINDS = dict(is_cat=np.array([0, 0, 0, 1, 1], np.uint8), is_int=np.array([0, 1, 0, 0, 0], np.uint8),
             is_precoded=np.array([0, 0, 1, 0, 0], np.uint8))
WORDS = np.array(["red", "green", "blue", "3"], dtype=object)


def pat(*items):
    e = core.PatternEntry.__new__(core.PatternEntry)
    e.__setstate__((1.0, list(items), 0.0))
    return e


def make_table(n, seed):
    rng = np.random.default_rng(seed)
    X = np.zeros((n, 5))
    X[:, 0] = rng.normal(50.0, 10.0, n)
    X[:, 1] = rng.integers(0, 20, n)
    X[:, 2] = rng.integers(0, 4, n)
    X[rng.random(n) < 0.05, 0] = np.nan
    words = WORDS[rng.integers(0, len(WORDS), n)].copy()
    words[rng.random(n) < 0.05] = None
    nums = rng.integers(1, 4, n).astype(float)
    nums[rng.random(n) < 0.05] = np.nan
    score = (X[:, 0] > 50).astype(int) + (X[:, 1] > 10) + (X[:, 2] >= 2) + (words == "red") + (nums == 2.0)
    y = (score + rng.random(n) * 1.5 > 2.5).astype(np.int64)
    return X, y, [None, None, None, words, nums]


@pytest.fixture(scope="module")
def fitted():
    X, y, cats = make_table(2000, 0)
    td = core.prepare_transactions(X, y, 4, ["x", "k", "pre", "colour", "num"], KINDS["is_cat"], KINDS["is_int"],
                                   cats, is_precoded=KINDS["is_precoded"])
    return X, y, cats, td


def cell_text(v):
    """The categorical cell rule, written out: None/NaN missing, str itself, anything else str(v)."""
    if v is None:
        return None
    if isinstance(v, str):
        return v
    try:
        if math.isnan(float(v)):
            return None
    except (TypeError, ValueError):
        pass
    return str(v)


def reference_ids(X, td, cats):
    """Independent per-cell coding from the store's public fields (0 = no item)."""
    n, p = X.shape
    ids = np.zeros((n, p), dtype=np.int64)
    for c in range(p):
        nb = td.nb_col[c]
        vocab = td.cat_categories[c]
        for r in range(n):
            if td.is_cat_v[c]:
                col = None if cats is None else cats[c]
                text = None if col is None else cell_text(np.asarray(col).tolist()[r])
                if text is None or text not in vocab:
                    continue
                b = vocab.index(text) + 1
            else:
                x = X[r, c]
                if not np.isfinite(x) or nb <= 0:
                    continue
                if td.is_precoded_v[c]:
                    b = int(min(max(math.trunc(x), 0), nb - 1)) + 1
                else:
                    if not td.is_int_v[c]:
                        x = (x - td.col_min[c]) / td.col_range[c]
                    edges = td.all_edges[c]
                    b = 1 if len(edges) < 3 else min(max(1 + sum(e <= x for e in edges[1:-1]), 1), nb)
            ids[r, c] = td.bn2id.get(b * td.bkey_stride + c, 0)
    return ids


def single_item_cells(ids, n_items):
    """Dense matrix of the patterns [1], [2], .., [n_items] over rows coded as ids."""
    out = np.zeros((ids.shape[0], n_items), dtype=bool)
    for r, c in zip(*np.nonzero(ids)):
        out[r, ids[r, c] - 1] = True
    return out


def dense(coo, shape):
    out = np.zeros(shape, dtype=bool)
    out[coo[0], coo[1]] = True
    assert len(coo[0]) == int(out.sum())
    return out


def csr_dense(csr, shape):
    indptr, indices = csr
    assert len(indptr) == shape[0] + 1
    out = np.zeros(shape, dtype=bool)
    for r in range(shape[0]):
        seg = indices[indptr[r]:indptr[r + 1]]
        assert np.all(np.diff(seg) > 0)
        out[r, seg] = True
    return out


def test_every_kind_has_items(fitted):
    _, _, _, td = fitted
    assert set(td.item_col) == {0, 1, 2, 3, 4}


def test_test_matrix_of_training_rows_equals_training_matrix(fitted, omp_threads):
    X, _, cats, td = fitted
    n_items = len(td.item_col)
    # Every single item, pairs across the kinds, and the item-free pattern: 2000 x 70 cells runs in parallel.
    pairs = [(a, b) for a in range(1, n_items + 1) for b in range(a + 1, n_items + 1)
             if td.item_col[a - 1] != td.item_col[b - 1]][::3]
    pats = [pat(i) for i in range(1, n_items + 1)] + [pat(a, b) for a, b in pairs][:50] + [pat()]
    shape = (X.shape[0], len(pats))
    train = dense(core.build_train_matrix(td, pats), shape)
    assert np.array_equal(dense(core.build_test_matrix(X, td, cats, pats), shape), train)
    assert np.array_equal(csr_dense(core.build_test_matrix_csr(X, td, cats, pats), shape), train)
    assert np.array_equal(csr_dense(core.build_train_matrix_csr(td, pats), shape), train)


def test_new_rows_coded_like_reference(fitted):
    _, _, _, td = fitted
    X, _, cats = make_table(300, 7)
    # Values on the integer column's interior edges (raw units), far outside every range, and
    # pre-coded values that must be truncated and clamped in floating point.
    int_edges = td.all_edges[1][1:-1]
    X[:len(int_edges), 1] = int_edges
    X[10:16, 2] = [-5.0, 0.9, 2.7, 1e12, 1e300, -np.inf]
    X[16:19, 0] = [-1e9, 1e9, np.inf]
    cats[3][20:24] = ["purple", "", "RED", "red"]
    cats[4] = cats[4].astype(object)
    cats[4][20:24] = [3, "3", 3.0, 2.0]
    n_items = len(td.item_col)
    ids = reference_ids(X, td, cats)
    got = dense(core.build_test_matrix(X, td, cats, [pat(i) for i in range(1, n_items + 1)]), (300, n_items))
    assert np.array_equal(got, single_item_cells(ids, n_items))
    # Spelled out: an unknown category gives no item; the int 3 and the str "3" are the same
    # category "3" of the number column (fitted from floats, so "3.0" is its label and 3 is not).
    assert ids[20, 3] == 0 and ids[21, 3] == 0 and ids[22, 3] == 0 and ids[23, 3] > 0
    assert "3.0" in td.cat_categories[4] and "3" not in td.cat_categories[4]
    assert ids[20, 4] == 0 and ids[21, 4] == 0 and ids[22, 4] > 0


def test_text_three_and_int_three_are_one_category(fitted):
    _, _, _, td = fitted
    item = td.bn2id[(td.cat_categories[3].index("3") + 1) * td.bkey_stride + 3]
    X = np.array([[50.0, 5.0, 0.0, 0.0, 0.0]] * 4)
    cats = [None, None, None, ["3", 3, 3.0, None], None]
    indptr, indices = core.build_test_matrix_csr(X, td, cats, [pat(item)])
    assert indptr.tolist() == [0, 1, 2, 2, 2] and indices.tolist() == [0, 0]


def test_missing_categorical_data_gives_no_item(fitted):
    X, _, cats, td = fitted
    n_items = len(td.item_col)
    pats = [pat(i) for i in range(1, n_items + 1)]
    cat_items = [i for i in range(1, n_items + 1) if td.item_col[i - 1] in (3, 4)]
    expect = single_item_cells(reference_ids(X, td, None), n_items)
    for X_cat_raw in (None, [None] * 5, (None, None, None, None, None)):
        got = dense(core.build_test_matrix(X, td, X_cat_raw, pats), expect.shape)
        assert np.array_equal(got, expect)
        assert not got[:, [i - 1 for i in cat_items]].any() and got.any()


BAD_CAT = [
    (5, TypeError, None),
    ([None, None, None], IndexError, None),
    ([None, None, None, ["red"] * 5, None], IndexError, None),
    ([None, None, None, "red", None], TypeError,
     "X_cat_raw entry of column 3 must be a sequence of values, one per row, got str"),
    ([None, None, None, None, 7], TypeError,
     "X_cat_raw entry of column 4 must be a sequence of values, one per row, got int"),
]


@pytest.mark.parametrize("fn", [core.build_test_matrix, core.build_test_matrix_csr])
@pytest.mark.parametrize("X_cat_raw, exc, msg", BAD_CAT, ids=["not-iterable", "short-list", "short-column",
                                                              "str-entry", "scalar-entry"])
def test_categorical_reader_errors(fitted, fn, X_cat_raw, exc, msg):
    _, _, _, td = fitted
    with pytest.raises(exc) as e:
        fn(np.zeros((10, 5)), td, X_cat_raw, [pat(1)])
    assert type(e.value) is exc
    if msg is not None:
        assert str(e.value) == msg


@pytest.mark.parametrize("fn", [core.build_test_matrix, core.build_test_matrix_csr])
@pytest.mark.parametrize("p", [4, 6, 0])
def test_column_count_must_match_store(fitted, fn, p):
    _, _, _, td = fitted
    # Refused before the categorical argument is read (5 would be a TypeError there).
    with pytest.raises(ValueError) as e:
        fn(np.zeros((3, p)), td, 5, [pat(1)])
    assert type(e.value) is ValueError and str(e.value) == f"X_raw has {p} columns but td was fitted on 5"


def test_dimension_checks_come_first(fitted):
    _, _, _, td = fitted
    with pytest.raises(ValueError) as e:
        core.build_test_matrix(np.zeros(5), td, 5, [])
    assert str(e.value) == "X_raw must be 2-D, got 1-D"


def test_x_raw_any_layout_and_dtype(fitted):
    X, _, cats, td = fitted
    pats = [pat(i) for i in range(1, len(td.item_col) + 1)]
    want = core.build_test_matrix_csr(X, td, cats, pats)
    for variant in (np.asfortranarray(X), X.tolist()):
        got = core.build_test_matrix_csr(variant, td, cats, pats)
        assert np.array_equal(got[0], want[0]) and np.array_equal(got[1], want[1])
    Xi = np.nan_to_num(X).astype(np.int64)
    got = core.build_test_matrix_csr(Xi, td, cats, pats)
    ref = core.build_test_matrix_csr(Xi.astype(np.float64), td, cats, pats)
    assert np.array_equal(got[0], ref[0]) and np.array_equal(got[1], ref[1])

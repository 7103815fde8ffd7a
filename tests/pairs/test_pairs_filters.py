"""Strict top-K filters: scores against a NumPy reference, indicator and coded columns, the keep
mask and its ties, degenerate labels, empty shapes, dense and CSC (both index widths) agreeing bit
for bit, and every CSC check with its message in order."""
import numpy as np
import pytest
import scipy.sparse as sp

import _tarsel_core as core

import pairs_ref as ref

CSC_FORMS = [core.strict_topk_filter_csc, core.strict_topk_filter_csc64]
CSC_IDS = ["int32", "int64"]


def random_sparse(seed, n=300, p=12, density=0.15):
    """A CSC matrix with unsorted rows, duplicate entries, explicit zeros, NaN and infinities."""
    rng = np.random.default_rng(seed)
    M = sp.random(n, p, density=density, format="coo", random_state=seed, dtype=np.float32)
    rows, cols, vals = M.row, M.col, M.data * 2
    vals[rng.random(len(vals)) < 0.05] = np.nan
    vals[rng.random(len(vals)) < 0.03] = np.inf
    vals[rng.random(len(vals)) < 0.05] = 0.0
    dup = rng.random(len(vals)) < 0.1  # stored twice: the values add up
    rows = np.r_[rows, rows[dup]]
    cols = np.r_[cols, cols[dup]]
    vals = np.r_[vals, rng.normal(size=dup.sum()).astype(np.float32)]
    order = rng.permutation(len(rows))
    rows, cols, vals = rows[order], cols[order], vals[order]
    by_col = np.argsort(cols, kind="stable")
    indptr = np.r_[0, np.cumsum(np.bincount(cols, minlength=p))]
    data, indices = vals[by_col].astype(np.float32), rows[by_col]
    dense = np.zeros((n, p), np.float32)
    for r, c, v in zip(indices, np.repeat(np.arange(p), np.diff(indptr)), data):
        dense[r, c] += v  # float32 sums in storage order
    y = rng.integers(0, 3, size=n)
    y[rng.random(n) < 0.1] = -1
    discrete = (rng.random(p) < 0.5).astype(np.uint8)
    return data, indices, indptr, dense, y, discrete


@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.parametrize("max_bins", [1, 3, 10])
def test_dense_and_csc_match_the_reference(seed, max_bins):
    data, indices, indptr, dense, y, discrete = random_sparse(seed)
    n, p = dense.shape
    want = ref.filter_scores(dense, y, discrete, max_bins)
    got_dense = core.strict_topk_filter_dense(dense, y, discrete, 5, max_bins)
    assert got_dense[0].dtype == np.float64 and got_dense[1].dtype == np.uint8
    np.testing.assert_array_equal(got_dense[0], want)
    np.testing.assert_array_equal(got_dense[1], ref.keep_mask(want, 5))
    for form, dtype in zip(CSC_FORMS, (np.int32, np.int64)):
        got = form(data, indices.astype(dtype), indptr.astype(dtype), n, p, y, discrete, 5, max_bins)
        np.testing.assert_array_equal(got[0], got_dense[0])
        np.testing.assert_array_equal(got[1], got_dense[1])


@pytest.mark.parametrize("max_bins", [4, 10, 64, 65])
def test_long_dense_columns_match_the_reference(max_bins):
    # Columns this long are coded by selecting their cut positions (up to 64 bins); ties, NaN and
    # both infinities among the values, rows without a label.
    rng = np.random.default_rng(12)
    n = 2500
    X = rng.normal(size=(n, 6)).astype(np.float32)
    X[:, 1] = np.round(X[:, 1] * 2)
    X[:, 2] = 0.0
    X[:, 3] = rng.random(n) < 0.3
    X[rng.random((n, 6)) < 0.03] = np.nan
    X[5, 0], X[6, 1], X[7, 3] = np.inf, -np.inf, np.inf
    y = rng.integers(0, 3, size=n)
    y[rng.random(n) < 0.1] = -1
    discrete = np.array([0, 0, 0, 1, 0, 1], np.uint8)
    want = ref.filter_scores(X, y, discrete, max_bins)
    assert (want[[0, 1, 4]] > 0).all()
    np.testing.assert_array_equal(core.strict_topk_filter_dense(X, y, discrete, 2, max_bins)[0], want)


def test_many_classes_count_indicators_column_by_column():
    # 800 columns x up to 12 classes of counters exceed what 30 rows may hold at once.
    rng = np.random.default_rng(13)
    X = (rng.random((30, 800)) < 0.4).astype(np.float32)
    X[rng.random((30, 800)) < 0.05] = np.inf
    y = rng.integers(0, 12, size=30)
    y[:2] = -1
    discrete = (np.arange(800) % 3 != 0).astype(np.uint8)
    want = ref.filter_scores(X, y, discrete, 4)
    got = core.strict_topk_filter_dense(X, y, discrete, 7, 4)
    np.testing.assert_array_equal(got[0], want)
    np.testing.assert_array_equal(got[1], ref.keep_mask(want, 7))


def test_indicator_rule_is_the_same_in_every_form():
    # +inf, NaN and 0.5 are 0; 0.51 is 1. Stored +inf used to count as 1 in the sparse forms.
    col = np.array([np.inf, 1.0, np.nan, 0.5, 0.51, 0.0, 2.0, 1.0], np.float32)
    y = np.array([0, 1, 0, 0, 1, 0, 1, 1])
    dense = core.strict_topk_filter_dense(col[:, None], y, [1], -1, 2)[0]
    want = ref.filter_scores(col[:, None], y, [1], 2)
    assert dense[0] == want[0] and want[0] > 0.9  # the indicator separates y exactly
    nz = np.flatnonzero(col)
    for form in CSC_FORMS:
        got = form(col[nz], nz, [0, len(nz)], 8, 1, y, [1], -1, 2)[0]
        assert got[0] == dense[0]


@pytest.mark.parametrize("top_k, keep", [
    (-1, [1, 1, 1, 1, 1]), (0, [0, 0, 0, 0, 0]), (1, [0, 0, 1, 0, 0]), (2, [1, 0, 1, 0, 0]),
    (3, [1, 0, 1, 0, 1]), (5, [1, 1, 1, 1, 1]), (9, [1, 1, 1, 1, 1]),
])
def test_keep_mask_table(top_k, keep):
    # Columns 0 and 4 are copies (equal scores): the lower index wins the last place.
    rng = np.random.default_rng(3)
    y = rng.integers(0, 2, 200)
    X = np.column_stack([y + rng.normal(0, 1.0, 200), rng.normal(size=200), y + rng.normal(0, 0.3, 200),
                         np.zeros(200), y + rng.normal(0, 1.0, 200)]).astype(np.float32)
    X[:, 4] = X[:, 0]
    scores, got = core.strict_topk_filter_dense(X, y, [0, 0, 0, 0, 0], top_k, 4)
    assert scores[0] == scores[4] and scores[2] > scores[0] > scores[1] > scores[3] == 0.0
    assert got.tolist() == keep


@pytest.mark.parametrize("y", [[0] * 6, [1] * 6, [7] * 6, [-1] * 6, [-2, 3, 3, -1, 3, 3]],
                         ids=["all-0", "all-1", "all-7", "none-labelled", "one-class-and-unlabelled"])
def test_one_class_keeps_the_first_top_k(y):
    X = np.arange(30, dtype=np.float32).reshape(6, 5)
    for top_k, keep in ((2, [1, 1, 0, 0, 0]), (-1, [1] * 5), (5, [1] * 5)):
        scores, got = core.strict_topk_filter_dense(X, y, [0, 1, 0, 1, 0], top_k, 3)
        assert scores.tolist() == [0.0] * 5 and got.tolist() == keep
        for form in CSC_FORMS:
            M = sp.csc_matrix(X)
            scores, got = form(M.data, M.indices, M.indptr, 6, 5, y, [0, 1, 0, 1, 0], top_k, 3)
            assert scores.tolist() == [0.0] * 5 and got.tolist() == keep


def test_large_label_values_filter_like_their_ranks():
    data, indices, indptr, dense, y, discrete = random_sparse(4)
    big = np.where(y < 0, -5, np.array([0, 10**12, 2**63 - 1])[np.maximum(y, 0)])
    for a, b in zip(core.strict_topk_filter_dense(dense, big, discrete, 3, 4),
                    core.strict_topk_filter_dense(dense, y, discrete, 3, 4)):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("n_rows, n_cols", [(0, 4), (5, 0), (0, 0)])
def test_empty_shapes_keep_everything(n_rows, n_cols):
    scores, keep = core.strict_topk_filter_dense(np.zeros((n_rows, n_cols), np.float32), np.zeros(n_rows, np.int64),
                                                 np.zeros(n_cols, np.uint8), 1, 4)
    assert scores.tolist() == [0.0] * n_cols and keep.tolist() == [1] * n_cols
    for form in CSC_FORMS:
        scores, keep = form([], [], [0] * (n_cols + 1), n_rows, n_cols, np.zeros(n_rows, np.int64),
                            np.zeros(n_cols, np.uint8), 1, 4)
        assert scores.tolist() == [0.0] * n_cols and keep.tolist() == [1] * n_cols


def test_lists_and_float64_are_accepted():
    X = [[0.0, 1.0], [1.0, 0.2], [0.0, 3.0], [1.0, 0.1]]
    y = [0, 1, 0, 1]
    a = core.strict_topk_filter_dense(X, y, [1, 0], -1, 2)
    b = core.strict_topk_filter_dense(np.array(X, np.float64), np.array(y), np.array([1, 0], np.uint8), -1, 2)
    np.testing.assert_array_equal(a[0], b[0])
    np.testing.assert_array_equal(a[0], ref.filter_scores(X, y, [1, 0], 2))


def csc_args(**kw):
    # 4 rows x 2 columns; column 0 stores rows 0 and 2, column 1 stores row 3.
    args = {"data": [1.0, 2.0, 3.0], "indices": [0, 2, 3], "indptr": [0, 2, 3], "n_rows": 4, "n_cols": 2,
            "y": [0, 1, 0, 1], "discrete_mask": [1, 0], "top_k": 1, "max_bins": 4}
    args.update(kw)
    return args


CSC_BAD = [
    ({"n_rows": -1}, ValueError, "n_rows and n_cols must be non-negative."),
    ({"n_cols": -1, "n_rows": 2**40}, ValueError, "n_rows and n_cols must be non-negative."),
    ({"n_rows": 2147483647}, OverflowError, "CSC dimensions exceed native scoring index limits."),
    ({"n_cols": 2147483647, "data": [[1.0]]}, OverflowError, "CSC dimensions exceed native scoring index limits."),
    ({"data": [[1.0, 2.0, 3.0]]}, ValueError, "array has incorrect number of dimensions: 2; expected 1"),
    ({"indices": [[0, 2, 3]]}, ValueError, "array has incorrect number of dimensions: 2; expected 1"),
    ({"indptr": [[0, 2, 3]], "data": [1.0]}, ValueError, "array has incorrect number of dimensions: 2; expected 1"),
    ({"data": [1.0, 2.0]}, ValueError, "CSC data and indices lengths differ."),
    ({"data": [1.0, 2.0], "y": [[0, 1, 0, 1]]}, ValueError, "CSC data and indices lengths differ."),
    ({"y": [[0, 1, 0, 1]]}, ValueError, "array has incorrect number of dimensions: 2; expected 1"),
    ({"discrete_mask": [[1, 0]]}, ValueError, "array has incorrect number of dimensions: 2; expected 1"),
    ({"y": [0, 1, 0]}, ValueError, "y length does not match n_rows."),
    ({"y": [0, 1, 0], "discrete_mask": [1]}, ValueError, "y length does not match n_rows."),
    ({"discrete_mask": [1]}, ValueError, "discrete_mask length does not match n_cols."),
    ({"discrete_mask": [1], "indptr": [0, 3]}, ValueError, "discrete_mask length does not match n_cols."),
    ({"indptr": [0, 3]}, ValueError, "indptr length does not match n_cols + 1."),
    ({"indptr": [1, 2, 3]}, ValueError, "CSC offsets do not cover the data array."),
    ({"indptr": [0, 2, 2]}, ValueError, "CSC offsets do not cover the data array."),
    ({"indptr": [0, 4, 3]}, ValueError, "Invalid CSC indptr."),
    ({"indptr": [0, -1, 3]}, ValueError, "Invalid CSC indptr."),
    ({"indptr": [0, 4, 3], "y": [0, 0, 0, 0]}, ValueError, "Invalid CSC indptr."),
    ({"indptr": [0, 4, 3], "y": [1, 1, 1, 1]}, ValueError, "Invalid CSC indptr."),
    ({"indices": [0, 4, 3]}, ValueError, "Invalid CSC row index."),
    ({"indices": [-1, 2, 3]}, ValueError, "Invalid CSC row index."),
    ({"indices": [0, 2, 9], "y": [0, 0, 0, 0]}, ValueError, "Invalid CSC row index."),
    ({"indices": [0, 7, 3], "indptr": [0, 2, 1, 3], "n_cols": 3, "discrete_mask": [1, 0, 0]}, ValueError,
     "Invalid CSC row index."),
    ({"n_rows": 0, "y": []}, ValueError, "Invalid CSC row index."),
    ({"indices": [0, 2.5, 3]}, ValueError, "indices values must convert to {} without change."),
    ({"indptr": [0, 2, 3.0000001]}, ValueError, "indptr values must convert to {} without change."),
    ({"discrete_mask": [1, 256]}, ValueError, "discrete_mask values must convert to uint8 without change."),
    ({"y": [0, 1, 0, 0.5]}, ValueError, "y values must convert to int64 without change."),
    ({"indices": ["a", "b", "c"]}, TypeError, None),
]


@pytest.mark.parametrize("form, width", list(zip(CSC_FORMS, ["int32", "int64"])), ids=CSC_IDS)
@pytest.mark.parametrize("kwargs, exc, msg", CSC_BAD, ids=[
    "rows-negative", "negative-before-large", "rows-large", "large-before-shapes", "data-2d", "indices-2d",
    "indptr-2d", "lengths", "lengths-before-y", "y-2d", "mask-2d", "y-length", "y-before-mask", "mask-length",
    "mask-before-indptr", "indptr-length", "indptr-start", "indptr-end", "indptr-decreases", "indptr-negative",
    "indptr-checked-with-one-class", "indptr-checked-with-all-1", "row-too-large", "row-negative",
    "row-checked-with-one-class", "columns-in-order", "rows-checked-without-rows", "indices-fraction",
    "indptr-fraction", "mask-256", "y-fraction", "indices-strings"])
def test_csc_checks_in_order(form, width, kwargs, exc, msg):
    with pytest.raises(exc) as e:
        form(**csc_args(**kwargs))
    assert type(e.value) is exc
    if msg is None:
        assert "incompatible function arguments" in str(e.value)
    else:
        assert str(e.value) == msg.format(width)


def test_index_width_limits():
    big = 2**32  # would be row 0 after a plain cast to int32
    with pytest.raises(ValueError, match="^indices values must convert to int32 without change\\.$"):
        core.strict_topk_filter_csc(**csc_args(indices=np.array([0, 2, big + 3], np.int64)))
    with pytest.raises(ValueError, match="^Invalid CSC row index\\.$"):
        core.strict_topk_filter_csc64(**csc_args(indices=np.array([0, 2, big + 3], np.int64)))
    # int64 arrays whose values fit work in the 32-bit form.
    a = core.strict_topk_filter_csc(**csc_args(indices=np.array([0, 2, 3], np.int64), indptr=np.array([0, 2, 3])))
    b = core.strict_topk_filter_csc64(**csc_args())
    np.testing.assert_array_equal(a[0], b[0])


DENSE_BAD = [
    ({"X": np.zeros(4, np.float32)}, ValueError, "array has incorrect number of dimensions: 1; expected 2"),
    ({"X": np.zeros(4, np.float32), "y": [[0]]}, ValueError, "array has incorrect number of dimensions: 1; expected 2"),
    ({"y": [[0, 1, 0, 1]]}, ValueError, "array has incorrect number of dimensions: 2; expected 1"),
    ({"y": [[0, 1, 0, 1]], "discrete_mask": [[1, 0]]}, ValueError,
     "array has incorrect number of dimensions: 2; expected 1"),
    ({"discrete_mask": [[1, 0]], "y": [0]}, ValueError, "array has incorrect number of dimensions: 2; expected 1"),
    ({"y": [0, 1, 0]}, ValueError, "y length does not match n_rows."),
    ({"discrete_mask": [1, 0, 1]}, ValueError, "discrete_mask length does not match n_cols."),
    ({"discrete_mask": [1, -1]}, ValueError, "discrete_mask values must convert to uint8 without change."),
]


@pytest.mark.parametrize("kwargs, exc, msg", DENSE_BAD, ids=[
    "X-1d", "X-first", "y-2d", "y-before-mask", "mask-view-before-lengths", "y-length", "mask-length",
    "mask-negative"])
def test_dense_checks_in_order(kwargs, exc, msg):
    args = {"X": np.ones((4, 2), np.float32), "y": [0, 1, 0, 1], "discrete_mask": [1, 0], "top_k": 1, "max_bins": 4,
            **kwargs}
    with pytest.raises(exc) as e:
        core.strict_topk_filter_dense(**args)
    assert type(e.value) is exc and str(e.value) == msg


def test_sparse_coded_columns_with_odd_zero_runs():
    # Coded columns whose stored values are all below zero, all NaN, all zero, empty, or everywhere:
    # the unstored rows join the sorted values as one run of zeros wherever it falls.
    rng = np.random.default_rng(9)
    n = 60
    cols = [-rng.random(20) - 0.1, np.full(15, np.nan, np.float32), np.zeros(10), np.array([]),
            rng.normal(size=n), rng.random(25) + 0.5]
    rows = [rng.choice(n, len(c), replace=False) for c in cols]
    rows[4] = np.arange(n)
    data = np.concatenate(cols).astype(np.float32)
    indices = np.concatenate(rows).astype(np.int64)
    indptr = np.r_[0, np.cumsum([len(c) for c in cols])]
    dense = np.zeros((n, len(cols)), np.float32)
    for j, (r, c) in enumerate(zip(rows, cols)):
        dense[r, j] = c
    y = rng.integers(0, 3, n)
    mask = np.zeros(len(cols), np.uint8)
    for bins in (2, 5, 80):
        want = core.strict_topk_filter_dense(dense, y, mask, -1, bins)[0]
        np.testing.assert_array_equal(want, ref.filter_scores(dense, y, mask, bins))
        for form in CSC_FORMS:
            np.testing.assert_array_equal(form(data, indices, indptr, n, len(cols), y, mask, -1, bins)[0], want)

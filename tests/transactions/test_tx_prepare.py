import math
import os

import numpy as np
import pytest

import _tarsel_core as core

import tx_prepare_ref as ref


def call(X, y, B=3, names=None, is_cat=None, is_int=None, cat_raw=None, **kw):
    X = np.asarray(X, dtype=np.float64)
    p = X.shape[1] if X.ndim == 2 else 1
    is_cat = np.zeros(p, np.uint8) if is_cat is None else np.asarray(is_cat, np.uint8)
    is_int = np.zeros(p, np.uint8) if is_int is None else np.asarray(is_int, np.uint8)
    return core.prepare_transactions(X, np.asarray(y), B, names, is_cat, is_int, cat_raw, **kw)


def mixed_table(seed, n=120):
    """Continuous, integer, pre-coded and categorical columns with missing values and some signal."""
    rng = np.random.default_rng(seed)
    y = rng.integers(0, 3, n)
    X = np.empty((n, 6))
    X[:, 0] = rng.normal(size=n) + 0.8 * y
    X[:, 1] = rng.integers(-3, 6, n) + (y == 2)
    X[:, 2] = rng.integers(0, 4, n)
    X[:, 3] = 0.0
    X[:, 4] = -rng.normal(size=n) * 5 - y
    X[:, 5] = rng.normal(size=n)
    X[rng.random(n) < 0.1, 0] = np.nan
    X[rng.random(n) < 0.05, 4] = np.inf
    X[rng.random(n) < 0.1, 2] = np.nan
    cats = rng.choice(["red", "green", "blue", "Ünï"], n).astype(object)
    cats[y == 1] = "green"
    cats[rng.random(n) < 0.1] = None
    cat_raw = [None, None, None, list(cats), None, None]
    kw = dict(names=["a", "b", "c", "d", "e", "f"], is_cat=[0, 0, 0, 1, 0, 0], is_int=[0, 1, 0, 0, 0, 0],
              cat_raw=cat_raw)
    pre = np.array([0, 0, 1, 0, 0, 0], np.uint8)
    return X, y, kw, pre


@pytest.mark.parametrize("B", [-1, 2, 3, 10])
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_matches_reference(seed, B):
    X, y, kw, pre = mixed_table(seed)
    td = call(X, y, B, is_precoded=pre, **kw)
    expect = ref.prepare(X, y, B, kw["names"], kw["is_cat"], kw["is_int"], kw["cat_raw"], pre)
    got = ref.store_fields(td)
    for f in ref.FIELDS:
        assert got[f] == expect[f], f


def test_matches_reference_wide_table():
    # More columns than one gathering block, kinds interleaved across the block boundary.
    rng = np.random.default_rng(11)
    n, p = 90, 19
    y = rng.integers(0, 2, n)
    X = rng.normal(size=(n, p)) + 0.3 * y[:, None]
    X[rng.random((n, p)) < 0.05] = np.nan
    is_int = np.zeros(p, np.uint8)
    is_int[[3, 8, 9]] = 1
    X[:, [3, 8, 9]] = np.round(X[:, [3, 8, 9]] * 3)
    is_cat = np.zeros(p, np.uint8)
    is_cat[[7, 16]] = 1
    pre = np.zeros(p, np.uint8)
    pre[[5, 12]] = 1
    X[:, [5, 12]] = rng.integers(0, 4, (n, 2))
    raw = [None] * p
    raw[7] = list(rng.choice(["a", "b", "c"], n))
    raw[16] = rng.integers(0, 3, n)
    td = call(X, y, -1, is_cat=is_cat, is_int=is_int, cat_raw=raw, is_precoded=pre)
    expect = ref.prepare(X, y, -1, None, is_cat, is_int, raw, pre)
    got = ref.store_fields(td)
    for f in ref.FIELDS:
        assert got[f] == expect[f], f


def test_matches_reference_with_pair_floors():
    X, y, kw, pre = mixed_table(7, n=80)
    X[:, 5] = np.where(y == 1, 1.0, -1.0) * np.sign(X[:, 0] + 0.1)  # purely interactive with column 0
    left, right = np.array([0, 5, 5, 2]), np.array([5, 5, 9, 1])
    td = call(X, y, 3, is_precoded=pre, eu_pair_left=left, eu_pair_right=right, **kw)
    expect = ref.prepare(X, y, 3, kw["names"], kw["is_cat"], kw["is_int"], kw["cat_raw"], pre, list(left),
                         list(right))
    got = ref.store_fields(td)
    for f in ref.FIELDS:
        assert got[f] == expect[f], f


def test_small_table_by_hand():
    # Column x: scaled 0, 1/3, 2/3, 1; two bins split at 0.5 (1.5 raw); codes 0, 0, 1, 1 correlate
    # perfectly with y, so the bins weigh 0.5 and 1. Category a has NMI 1 but a mean label below
    # the overall mean (0.05 x 1); b keeps 1.
    X = np.array([[0.0, 0], [1.0, 0], [2.0, 0], [3.0, 0]])
    y = np.array([0, 0, 1, 1])
    td = call(X, y, 2, names=["x", "k"], is_cat=[0, 1], cat_raw=[None, ["a", "a", "b", "b"]])
    assert td.item_iu == [0.5, 1.0, 0.05, 1.0]
    assert td.item_map == {1: "x=[0.000,1.500]", 2: "x=[1.500,3.000]", 3: "k=a", 4: "k=b"}
    assert td.bn2id == {10000: 1, 20000: 2, 10001: 3, 20001: 4}
    assert td.item_col == [0, 0, 1, 1]
    assert td.transactions == [[(1, 0.5), (3, 0.05)]] * 2 + [[(2, 1.0), (4, 1.0)]] * 2
    tu_low, tu_high = 0.5 + 0.05, 1.0 + 1.0
    assert td.item_twu == [2 * tu_low, 2 * tu_high, 2 * tu_low, 2 * tu_high]
    assert td.RIU == [1.0, 2.0, 0.1, 2.0]
    assert td.all_edges == [[0.0, 0.5, 1.0], [0.0, 1.0]]
    assert td.nb_col == [2, 2] and td.cat_categories == [[], ["a", "b"]]
    assert td.col_min == [0.0, 0.0] and td.col_range == [3.0, 1.0]
    assert td.bkey_stride == 10000


@pytest.mark.parametrize(
    "values, is_int, pre, expect",
    [
        # edges -0.4, 1.575, 4.0, 6.55, 9.0: truncated, and -0.4 prints as "0", never "-0"
        ([-0.4, 0.6, 1.9, 3.2, 4.8, 6.1, 7.9, 9.0], 1, 0, ["v=[0,1]", "v=[1,4]", "v=[4,6]", "v=[6,9]"]),
        ([-0.4, 0.6, 1.9, 3.2, 4.8, 6.1, 7.9, 9.0], 0, 0,
         ["v=[-0.400,1.575]", "v=[1.575,4.000]", "v=[4.000,6.550]", "v=[6.550,9.000]"]),
        ([0, 1, 2, 0, 1, 2, 2, 1], 0, 1, ["v=[0.000,1.000]", "v=[1.000,2.000]", "v=[2.000,3.000]"]),
        # bounds 0.0625, 0.1875, 0.3125 lie exactly halfway: printed to the even last digit
        ([0.0625] * 4 + [0.3125] * 4, 0, 0, ["v=[0.062,0.188]", "v=[0.188,0.312]"]),
        # a small negative bound keeps its sign; the upper bound 0.1875 rounds to even
        ([-0.0004] * 4 + [0.1875] * 4, 0, 0, ["v=[-0.000,0.094]", "v=[0.094,0.188]"]),
        # integer bounds beyond the 64-bit range are printed in full
        ([-1e19] * 4 + [3e19] * 4, 1, 0, ["v=[-10000000000000000000,10000000000000000000]",
                                          "v=[10000000000000000000,30000000000000000000]"]),
    ],
    ids=["integer-bounds", "continuous-bounds", "precoded-bounds", "ties-to-even", "negative-zero", "huge-integers"],
)
def test_item_labels(values, is_int, pre, expect):
    X = np.array(values, dtype=float)[:, None]
    y = np.array([0, 0, 0, 1, 0, 1, 1, 1])
    td = call(X, y, 4, names=["v"], is_int=[is_int], is_precoded=np.array([pre], np.uint8))
    assert [td.item_map[k] for k in sorted(td.item_map)] == expect


def test_names_fallback_and_kind_precedence():
    X = np.array([[0.0, 0, 0], [1, 1, 1], [2, 0, 2], [3, 1, 0]])
    y = np.array([0, 0, 1, 1])
    td = call(X, y, 2, names=["only", "two"], is_cat=[0, 1, 1], is_int=[0, 1, 0],
              cat_raw=[None, ["p", "p", "q", "q"], ["u", "u", "v", "v"]], is_precoded=np.array([0, 0, 1], np.uint8))
    assert td.is_cat_v == [False, True, False]
    assert td.is_int_v == [False, True, False]  # the bit is kept; categorical wins
    assert td.is_precoded_v == [False, False, True]
    labels = set(td.item_map.values())
    assert {"col1=q"} <= labels and all(l.startswith(("col0=", "col1=", "col2=")) for l in labels)
    assert td.cat_categories == [[], ["p", "q"], []]


def test_labels_low_32_bits_and_sparse_values():
    X, y, kw, pre = mixed_table(4, n=60)
    base = call(X, y, 3, **kw)
    shifted = call(X, np.where(y == 1, 2**32 + 1, y), 3, **kw)  # 2**32 + 1 is taken as 1
    assert ref.store_fields(base) == ref.store_fields(shifted)
    for big in (1000000000, 2147483647):
        yb = np.where(y == 2, big, y)
        td = call(X, yb, 3, **kw)
        expect = ref.prepare(X, yb, 3, kw["names"], kw["is_cat"], kw["is_int"], kw["cat_raw"])
        assert ref.store_fields(td) == {f: expect[f] for f in ref.FIELDS}


def test_labels_zero_and_two_only():
    X = np.array([[0.0], [1.0], [2.0], [3.0]])
    td = call(X, [0, 0, 2, 2], 2)
    assert td.transactions == [[(1, 0.5)], [(1, 0.5)], [(2, 1.0)], [(2, 1.0)]]


def test_missing_values_leave_edges_and_give_no_item():
    rng = np.random.default_rng(5)
    x = rng.normal(size=200)
    y = (x + rng.normal(size=200) > 0).astype(int)
    miss = rng.random(200) < 0.2
    x_nan = np.where(miss, np.nan, x)
    for B in (-1, 5):
        full = call(x_nan[:, None], y, B)
        kept = call(x[~miss][:, None], y[~miss], B)
        assert full.all_edges == kept.all_edges
        assert full.nb_col == kept.nb_col
        assert all(math.isfinite(e) for e in full.all_edges[0])
        assert all(math.isfinite(u) for u in full.item_iu)
        rows = full.transactions
        assert all(rows[i] == [(-1, 0.0)] for i in np.flatnonzero(miss))


def test_all_missing_column_gets_unit_edges_and_no_item():
    X = np.column_stack([np.full(6, np.nan), np.arange(6.0)])
    td = call(X, [0, 1, 0, 1, 1, 1], -1)
    assert td.all_edges[0] == [0.0, 1.0] and td.nb_col[0] == 1
    assert all(c == 1 for c in td.item_col)


def test_constant_column():
    X = np.column_stack([np.full(5, 4.0), np.arange(5.0)])
    td = call(X, [0, 0, 1, 1, 1], 3)
    assert td.col_min[0] == 4.0 and td.col_range[0] == 1.0
    assert td.all_edges[0] == [0.0, 1e-9] and td.nb_col[0] == 1
    assert 0 not in td.item_col


def test_integer_column_all_negative_makes_no_item():
    X = np.column_stack([-np.arange(1.0, 9.0), np.arange(8.0)])
    td = call(X, [0, 0, 0, 0, 1, 1, 1, 1], 3, is_int=[1, 0])
    assert 0 not in td.item_col


def test_rows_without_items_and_zero_utilities():
    X = np.array([[np.nan], [0.0], [1.0], [2.0], [3.0]])
    td = call(X, [1, 0, 0, 1, 1], 2)
    assert td.transactions[0] == [(-1, 0.0)]


def test_no_column_makes_an_item():
    X = np.ones((4, 2))
    td = call(X, [0, 1, 0, 1], 2)
    assert td.transactions == [[(-1, 0.0)]] * 4
    assert td.item_iu == [] and td.item_twu == [] and td.RIU == [] and td.item_map == {}


def test_precoded_values_are_clamped():
    X = np.array([[0.0, 0], [1, 1], [2, 2], [7, 3], [-1.5, 4], [np.nan, 5], [2.0, 6], [1e300, 7]])
    y = np.array([0, 0, 1, 1, 0, 1, 1, 1])
    with pytest.raises(OverflowError) as e:
        call(X, y, 3, is_precoded=np.array([1, 0], np.uint8))
    assert type(e.value) is OverflowError
    assert str(e.value).startswith("column col0 (index 0) has ")
    X[7, 0] = 2.0
    td = call(X, y, 3, is_precoded=np.array([1, 0], np.uint8))
    assert td.nb_col[0] == 8  # largest value 7
    X[3, 0] = 2.0
    td = call(X, y, 3, is_precoded=np.array([1, 0], np.uint8))
    assert td.nb_col[0] == 3 and td.all_edges[0] == [0.0, 1.0, 2.0, 3.0]


def test_precoded_row_codes():
    # Three bins (largest value 2); -1.5 is coded 0 and NaN gives no item.
    X = np.array([[0.0], [1.0], [2.0], [2.0], [-1.5], [np.nan], [2.9], [0.0]])
    y = np.array([0, 0, 1, 1, 0, 1, 1, 0])
    td = call(X, y, 3, is_precoded=np.array([1], np.uint8))
    assert td.nb_col == [3] and len(td.item_map) == 3
    first = [r[0][0] for r in td.transactions]
    bin_item = [td.bn2id[(b + 1) * 10000] for b in range(3)]
    assert first == [bin_item[0], bin_item[1], bin_item[2], bin_item[2], bin_item[0], -1, bin_item[2], bin_item[0]]


def test_category_key_range_refused():
    n = 214749
    cats = [f"c{i}" for i in range(n)]
    y = np.arange(n) % 2
    with pytest.raises(OverflowError) as e:
        call(np.zeros((n, 1)), y, 2, names=["big"], is_cat=[1], cat_raw=[cats])
    assert type(e.value) is OverflowError
    assert str(e.value) == "column big (index 0) has 214749 bins or categories, too many for the 32-bit bin key range"


@pytest.mark.parametrize("budget", [None, "cache-off"], ids=["cache-on", "cache-off"])
def test_category_cache_decision_gives_same_store(monkeypatch, budget):
    X, y, kw, pre = mixed_table(9, n=150)
    if budget is None:
        monkeypatch.delenv("TARSEL_MAX_NATIVE_BYTES", raising=False)
    else:
        # Half of 1.5 x the resident size is below it: no cache, while every guard still passes.
        with open("/proc/self/statm") as f:
            rss = int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
        monkeypatch.setenv("TARSEL_MAX_NATIVE_BYTES", str(int(rss * 1.5)))
    td = call(X, y, 3, is_precoded=pre, **kw)
    expect = ref.prepare(X, y, 3, kw["names"], kw["is_cat"], kw["is_int"], kw["cat_raw"], pre)
    assert ref.store_fields(td) == {f: expect[f] for f in ref.FIELDS}


def test_memory_guard_refusal(monkeypatch):
    monkeypatch.setenv("TARSEL_MAX_NATIVE_BYTES", "1000")
    with pytest.raises(MemoryError) as e:
        call(np.zeros((5, 3)), [0, 1, 0, 1, 0], 2)
    assert type(e.value) is MemoryError
    msg = str(e.value)
    assert msg.startswith("TARSEL native OOM guard: refusing allocation/request of 0 MiB for "
                          "prepare_transactions_cpp(n=5, p=3) because current RSS is ")


def test_stripes_match_vectorised_coding():
    # Two and a half stripes; the row codes are checked against searchsorted on the store's edges.
    rng = np.random.default_rng(3)
    n = 250000
    X = np.column_stack([rng.normal(size=n), rng.integers(0, 9, n).astype(float)])
    X[rng.random(n) < 0.01, 0] = np.nan
    y = ((X[:, 0] > 0.3) ^ (rng.random(n) < 0.2)).astype(np.int64)
    td = call(X, y, 6, is_int=[0, 1])
    codes = []
    for j in range(2):
        e = np.asarray(td.all_edges[j])
        v = X[:, j] if j == 1 else (X[:, j] - td.col_min[j]) / td.col_range[j]
        c = np.clip(np.searchsorted(e[1:-1], v, side="right"), 0, len(e) - 2)
        bin_item = np.array([td.bn2id.get((b + 1) * td.bkey_stride + j, 0) for b in range(len(e) - 1)])
        codes.append(np.where(np.isfinite(v), bin_item[c], 0))
    iu = np.array([0.0] + td.item_iu)
    rows = td.transactions
    assert len(rows) == n
    expect_tu = iu[codes[0]] + iu[codes[1]]
    sample = np.r_[0:50, 99990:100010, 199990:200010, n - 50:n]
    for i in sample:
        items = [int(c[i]) for c in codes if c[i] > 0]
        assert rows[i] == ([(k, td.item_iu[k - 1]) for k in items] if expect_tu[i] > 0 else [(-1, 0.0)])
    twu = np.zeros(len(td.item_iu) + 1)
    for c in codes:
        np.add.at(twu, c, np.where(expect_tu > 0, expect_tu, 0.0))
    assert np.allclose(twu[1:], td.item_twu, rtol=1e-12)


# ---- argument checks, in their order ----

X3 = np.arange(15.0).reshape(5, 3)
Y3 = np.array([0, 1, 0, 1, 1])


def args(**over):
    a = dict(X_num=X3, y=Y3, B=3, col_names=None, is_cat=np.zeros(3, np.uint8), is_int=np.zeros(3, np.uint8),
             X_cat_raw=None)
    a.update(over)
    return a


BAD = [
    (dict(X_num=np.arange(5.0)), ValueError, "X_num must be 2-D, got 1-D"),
    (dict(X_num=np.zeros((0, 3))), ValueError, "X_num has 0 rows"),
    (dict(y=Y3[:4]), ValueError, "y length 4 does not match expected 5"),
    (dict(y=Y3[:4], B=1), ValueError, "y length 4 does not match expected 5"),
    (dict(y=Y3[:, None]), ValueError, "y must be 1-D, got 2-D"),
    (dict(is_cat=np.zeros(2, np.uint8)), ValueError, "is_cat length 2 does not match expected 3"),
    (dict(is_int=np.zeros(4, np.uint8), B=0), ValueError, "is_int length 4 does not match expected 3"),
    (dict(B=1), ValueError, "B must be -1 (auto) or >= 2, got 1"),
    (dict(B=-2, col_names=5), ValueError, "B must be -1 (auto) or >= 2, got -2"),
    (dict(B=101), ValueError, "B must be -1 (auto) or in range [2, 100], got 101"),
    (dict(col_names=5, X_cat_raw=5), TypeError, "'int' object is not iterable"),
    (dict(X_cat_raw=5), TypeError, "'int' object is not iterable"),
    (dict(is_cat=np.array([0, 1, 0], np.uint8), X_cat_raw=[None]), IndexError, "list index out of range"),
    (dict(is_cat=np.array([0, 1, 0], np.uint8), X_cat_raw=[None, ["a", "b"]]), IndexError,
     "list index out of range"),
    (dict(is_cat=np.array([0, 1, 0], np.uint8), X_cat_raw=[None, "abcde", None]), TypeError,
     "X_cat_raw entry of column 1 must be a sequence of values, one per row, got str"),
    (dict(is_precoded=np.zeros(4, np.uint8), X_cat_raw=5), TypeError, "'int' object is not iterable"),
    (dict(is_precoded=np.zeros(4, np.uint8), eu_pair_left=[1], eu_pair_right=[1, 2]), ValueError,
     "is_precoded length must equal number of columns"),
    (dict(eu_pair_left=[1], eu_pair_right=[1, 2]), ValueError,
     "eu_pair_left and eu_pair_right must have equal length"),
    (dict(X_num=np.zeros((5, 0)), is_cat=np.zeros(0, np.uint8), is_int=np.zeros(0, np.uint8)), ValueError,
     "X must have at least one column"),
    (dict(y=np.array([0, 1, 0, 1, -3])), ValueError, "y contains negative label at index 4"),
    (dict(y=np.array([0, 1, 0, 1, -3]), B=200), ValueError, "B must be -1 (auto) or in range [2, 100], got 200"),
    (dict(y=np.full(5, 7)), ValueError, "y must contain at least 2 distinct classes, got 1"),
]


@pytest.mark.parametrize("over, exc, msg", BAD, ids=[f"{i}-{m[:30]}" for i, (_, _, m) in enumerate(BAD)])
def test_rejects(over, exc, msg):
    with pytest.raises(exc) as e:
        core.prepare_transactions(**args(**over))
    assert type(e.value) is exc and str(e.value) == msg


def test_negative_label_row_seven():
    y = np.array([0, 1, 0, 1, 0, 1, 0, -1, 1, 0])
    with pytest.raises(ValueError) as e:
        call(np.zeros((10, 1)), y, 2)
    assert str(e.value) == "y contains negative label at index 7"


def test_col_names_bad_element_is_runtime_error():
    with pytest.raises(RuntimeError):
        core.prepare_transactions(**args(col_names=["a", 2, "c"]))


def test_conversions_accepted():
    base = ref.store_fields(core.prepare_transactions(**args()))
    as_int = core.prepare_transactions(**args(X_num=X3.astype(np.int64)))
    fortran = core.prepare_transactions(**args(X_num=np.asfortranarray(X3)))
    strided_mask = core.prepare_transactions(**args(is_cat=np.zeros(6, np.uint8)[::2]))
    assert ref.store_fields(as_int) == base == ref.store_fields(fortran) == ref.store_fields(strided_mask)
    with pytest.raises(TypeError):
        core.prepare_transactions(**args(X_num=np.array([["a", "b", "c"]] * 5)))


def test_optional_arguments():
    base = ref.store_fields(core.prepare_transactions(**args()))
    for kw in (dict(is_precoded=None), dict(eu_pair_left=[0], eu_pair_right=None),
               dict(eu_pair_left=np.array([], np.int32), eu_pair_right=np.array([], np.int32))):
        assert ref.store_fields(core.prepare_transactions(**args(**kw))) == base
    # Arrays of any shape are read in C order.
    pre2d = core.prepare_transactions(**args(is_precoded=np.array([[0, 0, 1]], np.uint8)))
    assert pre2d.is_precoded_v == [False, False, True]


def floor_table(n=12):
    y = np.array([0, 1, 0, 1] * (n // 4))
    x1 = np.array([0.0, 0, 1, 1] * (n // 4))  # correlation with y exactly 0
    x0 = np.where(y == x1, 1.0, -1.0)  # the product x0 * x1 carries the signal
    return np.column_stack([x0, x1]), y


@pytest.mark.parametrize(
    "left, right, floored",
    [(None, None, False), ([0], [1], True), ([[0]], [[1]], True), ([1, 1], [1, 5], False), ([-1], [1], False)],
    ids=["no-pairs", "pair", "pair-2d", "self-and-out-of-range", "negative"],
)
def test_pair_floor_admits_interaction_column(left, right, floored):
    X, y = floor_table()
    kw = {} if left is None else dict(eu_pair_left=np.array(left), eu_pair_right=np.array(right))
    td = call(X, y, 2, **kw)
    assert (1 in td.item_col) is floored


def test_pair_floor_needs_ten_finite_rows():
    X, y = floor_table(12)
    X[:3, 0] = np.nan  # 9 rows with both values finite
    td = call(X, y, 2, eu_pair_left=np.array([0]), eu_pair_right=np.array([1]))
    assert 1 not in td.item_col


def test_category_with_mean_label_equal_to_overall_is_damped():
    # Both categories have the mean label 1, the overall mean: neither is above it, so both keep
    # 5 % of their NMI, while the numeric column sets the scale.
    y = np.array([0, 2, 1, 1] * 5)
    X = np.column_stack([y + 0.01 * np.arange(20), np.zeros(20)])
    raw = [None, ["a", "a", "b", "b"] * 5]
    td = call(X, y, 3, is_cat=[0, 1], cat_raw=raw)
    expect = ref.prepare(X, y, 3, None, [0, 1], [0, 0], raw)
    assert ref.store_fields(td) == {f: expect[f] for f in ref.FIELDS}
    cat_iu = [td.item_iu[k] for k in range(len(td.item_iu)) if td.item_col[k] == 1]
    assert len(cat_iu) == 2 and max(cat_iu) < 0.06


def test_integer_column_spanning_the_double_range_has_finite_edges():
    # Neighbouring order statistics whose difference overflows still interpolate to a finite edge
    # (halfway between -1e308 and 1e308).
    X = np.array([[-1e308]] * 3 + [[1e308]] * 3)
    td = call(X, [0, 0, 0, 1, 1, 1], 3, names=["v"], is_int=[1])
    assert td.all_edges == [[-1e308, 0.0, 1e308]]
    assert td.item_iu == [1.0]  # the lower bin has factor 0
    big = f"{1e308:.0f}"
    assert list(td.item_map.values()) == [f"v=[0,{big}]"]

"""prepare_and_mine_l1_fixed_numeric: store, items, patterns and the row-major training matrix of the
fixed-bin single-item fit, against hand-worked tables and NumPy references from the store."""
import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _tarsel_core as core

from fixed_ref import cell_items, item_gain, row_major_coo, select

LN2 = math.log(2)
NAN = float("nan")
INF = float("inf")
DBL_MAX = np.finfo(np.float64).max


def fit(X, y, B=2, names=None, is_int=None, **kw):
    X = np.asarray(X) if isinstance(X, (list, tuple)) else X
    p = X.shape[1] if X.ndim == 2 else 0
    if is_int is None:
        is_int = np.zeros(p, np.uint8)
    return core.prepare_and_mine_l1_fixed_numeric(X, y, B, names, np.asarray(is_int, np.uint8), **kw)


def coo(r):
    rows, cols = r.get_coo()
    return rows.tolist(), cols.tolist()


def pats(r):
    return [(pe.items, pe.utility, pe.ig) for pe in r.patterns]


# Six rows, two classes. Column a is continuous (min 0, range 4: scaled values are quarters) with one
# missing row and codes that fall with the label; column b is integer, cut at 5, and follows it.
SMALL_X = np.array([[4, 0], [3, 2], [4, 4], [1, 6], [NAN, 8], [0, 10]], dtype=np.float64)
SMALL_Y = np.array([0, 0, 0, 1, 1, 1])
R2 = 1 / math.sqrt(2)  # |corr| of a's codes [1, 1, 1, 0, 1, 0] (the missing row takes the top code)


def small_fit(**kw):
    return fit(SMALL_X, SMALL_Y, 2, ["a", "b"], [0, 1], **kw)


def test_small_fit_store():
    td = small_fit().td
    assert td.nb_col == [2, 2]
    assert td.all_edges == [[0.0, 0.75, 1.0], [0.0, 5.0, 10.0]]
    assert td.col_min == [0.0, 0.0] and td.col_range == [4.0, 1.0]
    assert td.is_int_v == [False, True] and td.is_cat_v == [False, False] and td.is_precoded_v == [False, False]
    assert td.cat_categories == [[], []] and td.bkey_stride == 10000
    assert td.item_map == {1: "a=[0.000,3.000]", 2: "a=[3.000,4.000]", 3: "b=[0.000,5.000]", 4: "b=[5.000,10.000]"}
    assert td.bn2id == {10000: 1, 20000: 2, 10001: 3, 20001: 4}
    assert td.item_col == [0, 0, 1, 1]
    # a's utilities run against its factors (negative corr); b's best bin is the largest, exactly 1.
    assert td.item_iu == pytest.approx([R2, 0.75 * R2, 0.5, 1.0]) and td.item_iu[3] == 1.0
    assert td.RIU == pytest.approx([2 * R2, 3 * 0.75 * R2, 1.5, 3.0]) and td.item_twu == td.RIU
    assert td.transactions == [] and td.riu_thresh(1) == 3.0


@pytest.mark.parametrize("K, items", [(1, [[4]]), (2, [[4], [2]]), (3, [[4], [2], [3]]), (10, [[4], [2], [3], [1]])])
def test_small_fit_patterns_and_row_major_matrix(K, items):
    r = small_fit(K=K)
    assert [pe.items for pe in r.patterns] == items
    gains = {1: LN2 - 4 / 6 * (-(0.75 * math.log(0.75) + 0.25 * math.log(0.25))), 2: LN2, 3: LN2, 4: LN2}
    assert [pe.ig for pe in r.patterns] == pytest.approx([gains[i[0]] for i in items])
    assert [pe.utility for pe in r.patterns] == [r.td.RIU[i[0] - 1] for i in items]
    rows, cols = coo(r)
    exp = row_major_coo(r.td, SMALL_X, r.patterns)
    assert (rows, cols) == (exp[0].tolist(), exp[1].tolist())
    if K == 2:  # by row, then column: a's pattern (position 1) before b's (position 0)
        assert (rows, cols) == ([0, 1, 2, 3, 4, 5], [1, 1, 1, 0, 0, 0])


def test_original_scores_for_every_column_with_bins():
    # c is constant: one bin, no item, still scored; d has no finite value: no bins, not scored.
    X = np.c_[SMALL_X, np.full(6, 7.0), np.full(6, NAN)]
    r = fit(X, SMALL_Y, 2, ["a", "b", "c", "d"], [0, 1, 0, 0], compute_original_scores=True)
    assert r.original_feature_names == ["a", "b", "c"]
    assert r.original_feature_scores == pytest.approx([LN2, LN2, 0.0])
    assert small_fit().original_feature_names == [] and small_fit().original_feature_scores == []
    assert r.adaptive_cols == [] and r.adaptive_num_col_indices == []


# Columns without bins or items, each beside a working column 0.
DEGENERATE = {
    "all-nan": (np.full(6, NAN), 0, [0.0, 1.0], 0.0, 1.0),
    "all-inf": (np.array([INF, -INF] * 3), 0, [0.0, 1.0], 0.0, 1.0),
    "constant": (np.full(6, 2.5), 1, [0.0, 1e-9], 2.5, 1.0),
    "dbl-max": (np.array([DBL_MAX, NAN] * 3), 1, [0.0, 1e-9], DBL_MAX, 1.0),
}


@pytest.mark.parametrize("kind", DEGENERATE, ids=list(DEGENERATE))
def test_degenerate_columns(kind):
    col, nb, edges, cmin, crange = DEGENERATE[kind]
    X = np.c_[SMALL_X[:, 1], col]
    r = fit(X, SMALL_Y, 3, ["b", "x"], [1, 0], compute_original_scores=True)
    td = r.td
    assert td.nb_col[1] == nb and td.all_edges[1] == edges
    assert td.col_min[1] == cmin and td.col_range[1] == crange
    assert set(td.item_col) == {0} and r.original_feature_names == (["b", "x"] if nb else ["b"])
    # Whatever the test value, such a column gives no item at prediction.
    probe = np.array([[0.0, v] for v in (-1e300, -1.0, 0.0, 1e-10, 2.5, 1e300, DBL_MAX)])
    rows, cols = core.build_test_matrix(probe, td, None, r.patterns)
    exp_rows, exp_cols = row_major_coo(td, probe, r.patterns)
    assert sorted(zip(rows.tolist(), cols.tolist())) == sorted(zip(exp_rows.tolist(), exp_cols.tolist()))


def test_edges_from_finite_values_equal_prepare_transactions():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(300, 4))
    X[rng.random(X.shape) < 0.2] = NAN
    X[:5, 1] = INF
    X[:, 3] = np.round(X[:, 3] * 3)  # an integer column with missing values
    y = rng.integers(0, 3, 300)
    is_int = np.array([0, 0, 0, 1], np.uint8)
    td = fit(X, y, 6, None, is_int).td
    ref = core.prepare_transactions(X, y, 6, ["c0", "c1", "c2", "c3"], np.zeros(4, np.uint8), is_int, None)
    assert td.all_edges == ref.all_edges
    assert td.col_min == ref.col_min and td.col_range == ref.col_range
    assert all(not math.isnan(e) for edges in td.all_edges for e in edges)
    assert all("nan" not in label for label in td.item_map.values())


@pytest.mark.parametrize("names, expected", [
    (["a", "", "c"], ["a", "", "c"]),  # exactly p: kept, empty included
    (["a", ""], ["a", "col1", "col2"]),  # short: padded, every empty name numbered
    (["a", "b", "c", "d"], ["a", "b", "c"]),
    (None, ["col0", "col1", "col2"]),
    (("u", "v", "w"), ["u", "v", "w"]),
], ids=["exact", "short", "long", "none", "tuple"])
def test_column_names(names, expected):
    X = np.c_[SMALL_X[:, 1], SMALL_X[:, 1] + 1, SMALL_X[:, 1] + 2]
    td = fit(X, SMALL_Y, 2, names, [1, 1, 1]).td
    assert [td.item_map[td.bn2id[10000 + j]].split("=[")[0] for j in range(3)] == expected


@pytest.mark.parametrize("B", [2, 3, 500])
def test_bin_count_bounded_by_distinct_values(B):
    X = np.arange(12, dtype=np.float64)[:, None] % 4  # four distinct values
    td = fit(X, np.arange(12) % 2, B).td
    assert td.nb_col == [min(B, 3)]


def test_equal_sums_keep_the_later_item_and_gain_gate():
    # Two identical columns make identical items: with K = 1 the later column's item wins.
    X = np.c_[SMALL_X[:, 1], SMALL_X[:, 1]]
    r = fit(X, SMALL_Y, 2, None, [1, 1], K=1)
    assert [pe.items for pe in r.patterns] == [[4]]
    r = fit(X, SMALL_Y, 2, None, [1, 1], K=2)
    assert [pe.items for pe in r.patterns] == [[2], [4]]  # equal utility: item id ascending
    # G at the gain refuses (strict); below it admits; no item is filled in from below.
    assert fit(X, SMALL_Y, 2, None, [1, 1], K=2, G=LN2).patterns == []
    assert len(fit(X, SMALL_Y, 2, None, [1, 1], K=2, G=LN2 - 1e-9).patterns) == 2


def test_item_in_every_row_is_never_a_pattern():
    # One bin holding every row: gain NaN.
    X = np.r_[np.zeros(5), 1.0][:, None]
    r = fit(X, np.array([0, 1, 0, 1, 0, 1]), 2, None, [1])
    assert r.patterns == [] and coo(r) == ([], [])


def test_no_active_column():
    r = fit(np.full((5000, 2), NAN), np.arange(5000) % 2, 4)
    assert r.patterns == [] and coo(r) == ([], []) and r.td.RIU == [] and r.td.item_twu == []
    assert r.td.nb_col == [0, 0] and r.td.item_map == {} and r.td.bn2id == {}


def test_negative_labels_count_in_support_not_in_classes():
    y = np.array([0, 0, -1, 1, 1, 1])
    r = fit(SMALL_X, y, 2, ["a", "b"], [0, 1], K=10)
    ids = cell_items(r.td, SMALL_X)
    assert len(r.patterns) == 4
    for pe in r.patterns:
        mask = (ids == pe.items[0]).any(axis=1)
        assert pe.utility == pytest.approx(mask.sum() * r.td.item_iu[pe.items[0] - 1])  # row 2 counts
        assert pe.ig == pytest.approx(item_gain(y, mask))  # row 2 is in no class, only in the totals


# (timeout_s, times out): a deadline already passed times out before the first column; 0, negative,
# NaN, +inf and values beyond the nanosecond range never do.
TIMEOUTS = [(1e-300, True), (0.0, False), (-1.0, False), (NAN, False), (INF, False), (1e300, False), (60.0, False)]


@pytest.mark.parametrize("timeout_s, times_out", TIMEOUTS, ids=lambda v: str(v))
def test_timeout(timeout_s, times_out):
    X = np.c_[SMALL_X, SMALL_X]
    if times_out:
        with pytest.raises(RuntimeError) as e:
            fit(X, SMALL_Y, 2, timeout_s=timeout_s)
        assert type(e.value) is RuntimeError
        assert str(e.value) == "tarsel_timeout: fixed-B L1 column preparation exceeded timeout_s"
    else:
        assert pats(fit(X, SMALL_Y, 2, timeout_s=timeout_s)) == pats(fit(X, SMALL_Y, 2))


def random_table(n, p, seed, int_cols=(), missing=0.05):
    rng = np.random.default_rng(seed)
    y = rng.integers(0, 3, n)
    w = rng.normal(size=p)
    X = rng.normal(size=(n, p)) + y[:, None] * w[None, :]
    X[:, ::3] = np.exp(X[:, ::3])
    for j in int_cols:
        X[:, j] = np.round(X[:, j] * 2)
    X[rng.random(X.shape) < missing] = NAN
    X[rng.random(X.shape) < missing / 5] = INF
    is_int = np.zeros(p, np.uint8)
    is_int[list(int_cols)] = 1
    return X, y, is_int


@pytest.mark.parametrize("seed, B, K, G", [(0, 5, 12, 0.0), (1, 10, 200, 0.0), (2, 3, 4, 0.01), (3, 7, 30, 0.002),
                                        (4, 300, 900, 0.0)])  # above 255 bins: the matrix pass codes again
def test_random_tables_against_reconstruction(seed, B, K, G):
    X, y, is_int = random_table(700, 7, seed, int_cols=(1, 4))
    r = fit(X, y, B, None, is_int, K=K, G=G)
    td = r.td
    ids = cell_items(td, X)
    n_items = len(td.item_iu)
    support = [int((ids == a + 1).sum()) for a in range(n_items)]
    gains = [item_gain(y, (ids == a + 1).any(axis=1)) for a in range(n_items)]
    assert td.RIU == pytest.approx([s * u for s, u in zip(support, td.item_iu)])
    assert max(td.item_iu) == 1.0
    assert [pe.items[0] for pe in r.patterns] == select(td.RIU, support, gains, K, G)
    for pe in r.patterns:
        assert pe.ig == pytest.approx(gains[pe.items[0] - 1], abs=1e-12)
        assert pe.utility == td.RIU[pe.items[0] - 1]
    rows, cols = coo(r)
    exp_rows, exp_cols = row_major_coo(td, X, r.patterns)
    assert rows == exp_rows.tolist() and cols == exp_cols.tolist()
    # The training matrix is the test matrix of the training rows.
    t_rows, t_cols = core.build_test_matrix(X, td, None, r.patterns)
    assert sorted(zip(t_rows.tolist(), t_cols.tolist())) == sorted(zip(rows, cols))


def test_tiny_range_scaled_alike_in_fit_and_prediction():
    # A range far below 1e-15: the fit, the scan and test coding all divide by the same range.
    rng = np.random.default_rng(5)
    k = rng.integers(0, 50, 400)
    y = (k > 20).astype(np.int64)
    X = (k * 1e-20)[:, None]
    r = fit(X, y, 8, K=50)
    assert r.td.col_range[0] == pytest.approx(49e-20) and len(r.patterns) > 1
    rows, cols = coo(r)
    t_rows, t_cols = core.build_test_matrix(X, r.td, None, r.patterns)
    assert sorted(zip(t_rows.tolist(), t_cols.tolist())) == sorted(zip(rows, cols))


@pytest.mark.parametrize("n", [4096, 4097, 20000])
def test_thread_count_independence(n, restore_threads):
    X, y, is_int = random_table(n, 9, 11, int_cols=(2,))
    results = []
    for t in (1, 2, 4):
        restore_threads(t)
        results.append(fit(X, y, 6, None, is_int, K=25, compute_original_scores=True))
    base = results[0]
    for r in results[1:]:
        assert [pe.items for pe in r.patterns] == [pe.items for pe in base.patterns]
        assert [pe.ig for pe in r.patterns] == [pe.ig for pe in base.patterns]
        assert coo(r) == coo(base)
        assert r.td.all_edges == base.td.all_edges and r.td.item_iu == base.td.item_iu
        assert r.td.item_map == base.td.item_map and r.td.bn2id == base.td.bn2id
        assert r.original_feature_scores == base.original_feature_scores
        assert np.allclose(r.td.RIU, base.td.RIU, rtol=1e-12, atol=0)


def test_utility_sums_add_block_by_block_of_the_team(restore_threads):
    # From 4097 rows the rows are counted in one block per thread of the team (thread t's block starts
    # at t x q + min(t, r)): an item's utility sum is, block after block, its utility added once per
    # row of the block, each block's sum begun at 0.
    X, y, is_int = random_table(9000, 4, 31)
    n = len(y)
    for t in (1, 3, 4):
        restore_threads(t)
        r = fit(X, y, 7, None, is_int, K=1000)
        assert len(r.patterns) == len(r.td.item_iu) > 10  # every item a pattern: its rows are its COO rows
        rows, cols = r.get_coo()
        q, rem = divmod(n, t)
        starts = [b * q + min(b, rem) for b in range(t + 1)]
        for m, pe in enumerate(r.patterns):
            u = r.td.item_iu[pe.items[0] - 1]
            mine = rows[cols == m]
            want = 0.0
            for b in range(t):
                block = 0.0
                for _ in range(int(((mine >= starts[b]) & (mine < starts[b + 1])).sum())):
                    block += u
                want += block
            assert pe.utility == want == r.td.RIU[pe.items[0] - 1]


# The same values in every dtype and layout give the float64 fit; float32 is read as float32.
def _dtypes():
    X, y, is_int = random_table(500, 5, 21, int_cols=(3,))
    X32 = X.astype(np.float32)
    return X32, y, is_int


DTYPES = {
    "float32-C": lambda X: X,
    "float32-F": lambda X: np.asfortranarray(X),
    "float32-strided": lambda X: np.repeat(X, 2, axis=1)[:, ::2],
    "float32-big-endian": lambda X: X.astype(">f4"),
    "float64-C": lambda X: X.astype(np.float64),
    "float64-F": lambda X: np.asfortranarray(X.astype(np.float64)),
}


@pytest.mark.parametrize("layout", DTYPES, ids=list(DTYPES))
def test_dtypes_and_layouts(layout):
    X32, y, is_int = _dtypes()
    ref = fit(X32.astype(np.float64), y, 6, None, is_int, K=20, compute_original_scores=True)
    r = fit(DTYPES[layout](X32), y, 6, None, is_int, K=20, compute_original_scores=True)
    assert pats(r) == pats(ref) and coo(r) == coo(ref)
    assert r.td.all_edges == ref.td.all_edges and r.td.RIU == ref.td.RIU and r.td.item_map == ref.td.item_map
    assert r.original_feature_scores == ref.original_feature_scores


def test_integer_dtype_and_strided_mask():
    X = (SMALL_X[:, 1:] * 1).astype(np.int64)
    mask = np.array([1, 9, 1, 9], np.uint8)[::2]  # strided view, nonzero means integer
    r = core.prepare_and_mine_l1_fixed_numeric(X, SMALL_Y, 2, ["b"], mask)
    assert r.td.is_int_v == [True] and r.td.item_map[2] == "b=[5.000,10.000]"
    # A mask shorter than the table leaves the rest continuous.
    r = core.prepare_and_mine_l1_fixed_numeric(np.c_[X, X], SMALL_Y, 2, None, np.array([1], np.uint8))
    assert r.td.is_int_v == [True, False] and r.td.col_range == [1.0, 10.0]


def test_longer_y_reads_first_n_and_dense_labels():
    y_long = np.r_[SMALL_Y, 5, 7]
    assert pats(fit(SMALL_X, y_long, 2)) == pats(fit(SMALL_X, SMALL_Y, 2))
    # Labels 0 and 2147483646 cost what 0 and 1 cost and give the same items and gains.
    big = fit(np.tile(SMALL_X, (1000, 1)), np.tile(SMALL_Y, 1000) * 2147483646, 2, K=10)
    small = fit(np.tile(SMALL_X, (1000, 1)), np.tile(SMALL_Y, 1000), 2, K=10)
    assert [pe.items for pe in big.patterns] == [pe.items for pe in small.patterns]
    assert [pe.ig for pe in big.patterns] == [pe.ig for pe in small.patterns]
    assert coo(big) == coo(small)


def test_bin_keys_beyond_the_32_bit_range():
    n = 300_000
    X = np.arange(n, dtype=np.float64)[:, None]
    with pytest.raises(OverflowError) as e:
        fit(X, np.arange(n) % 2, 214749, ["x"])
    assert type(e.value) is OverflowError
    assert str(e.value) == "column x (index 0) has 214749 bins or categories, too many for the 32-bit bin key range"
    assert fit(X, np.arange(n) % 2, 214748, ["x"]).td.nb_col == [214748]


def test_huge_K_returns_every_passing_item():
    X, y, is_int = random_table(400, 4, 8)
    r = fit(X, y, 5, None, is_int, K=2147483647)
    full = fit(X, y, 5, None, is_int, K=len(fit(X, y, 5).td.item_iu))
    assert pats(r) == pats(full) and len(r.patterns) > 5


def test_result_feeds_csr_and_prediction():
    X, y, is_int = random_table(600, 5, 9)
    r = fit(X, y, 4, None, is_int, K=15)
    indptr, indices = r.get_csr(len(y), len(r.patterns))
    t_indptr, t_indices = core.build_test_matrix_csr(X, r.td, None, r.patterns)
    assert indptr.tolist() == t_indptr.tolist() and indices.tolist() == t_indices.tolist()


Y6 = SMALL_Y
BAD = [
    (dict(X_num=np.zeros(6)), ValueError, "X_num must be 2-D, got 1-D"),
    (dict(X_num=np.zeros((0, 2))), ValueError, "X_num has 0 rows"),
    (dict(K=0), ValueError, "K (topK) must be > 0, got 0"),
    (dict(G=-0.5), ValueError, "G must be >= 0, got -0.500000"),
    (dict(B=1), ValueError, "B must be >= 2 for fixed-B L1 hotpath"),
    (dict(B=-1), ValueError, "B must be >= 2 for fixed-B L1 hotpath"),
    (dict(y=Y6[:5]), ValueError, "y has 5 labels, fewer than the 6 rows of X_num"),
    (dict(y=np.r_[Y6[:5], 2147483647]), ValueError, "y labels must be below 2147483647"),
    (dict(y=np.r_[Y6[:5], (1 << 32) + 2147483647]), ValueError, "y labels must be below 2147483647"),
    (dict(y=np.zeros((6, 1), np.int64)), ValueError, "y must be 1-D, got 2-D"),
    (dict(X_num=SMALL_X.tolist()), TypeError, None),
    (dict(col_names=[1, object()]), RuntimeError, None),
]


@pytest.mark.parametrize("kwargs, exc, msg", BAD, ids=lambda v: str(v)[:40])
def test_rejects(kwargs, exc, msg):
    args = dict(X_num=SMALL_X, y=Y6, B=2, col_names=None, is_int=np.zeros(2, np.uint8))
    args.update(kwargs)
    with pytest.raises(exc) as e:
        core.prepare_and_mine_l1_fixed_numeric(**args)
    assert type(e.value) is exc
    if msg is not None:
        assert str(e.value) == msg


def test_y_longer_label_past_n_is_not_checked():
    r = core.prepare_and_mine_l1_fixed_numeric(SMALL_X, np.r_[Y6, 2147483647], 2, None, np.zeros(2, np.uint8))
    assert len(r.patterns) > 0


CHILD = textwrap.dedent("""
    import os, resource, sys
    import numpy as np
    import _tarsel_core as core

    n, B, K, cap_mb = (int(a) for a in sys.argv[1:5])
    X = (np.arange(n, dtype=np.float32) % 100003)[:, None]
    y = (np.arange(n) % 100003 > 50000).astype(np.int64)
    mask = np.zeros(1, np.uint8)
    with open("/proc/self/statm") as f:
        mapped = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    resource.setrlimit(resource.RLIMIT_AS, (mapped + (cap_mb << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
    try:
        r = core.prepare_and_mine_l1_fixed_numeric(X, y, B, ["x"], mask, K=K)
    except MemoryError as e:
        print("MemoryError: " + str(e))
    else:
        rows, cols = r.get_coo()
        print(len(r.patterns), len(rows))
""")


def run_capped(n, B, K, cap_mb):
    env = dict(os.environ, OMP_NUM_THREADS="2")
    out = subprocess.run([sys.executable, "-c", CHILD, str(n), str(B), str(K), str(cap_mb)], env=env,
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


@pytest.mark.no_sanitizer("needs an address-space cap; ASan reserves far more than the cap")
def test_matrix_reserves_only_its_entries():
    # One column, 1,000,000 rows, B = 1000, K = 2000: every row holds one pattern, an 8 MB matrix;
    # room for half of rows x patterns would be 4 GB.
    n_patterns, nnz = (int(v) for v in run_capped(1_000_000, 1000, 2000, 400).split())
    assert n_patterns > 900 and nnz > 900_000


@pytest.mark.no_sanitizer("needs a real allocation failure; ASan ends the process on one instead")
def test_allocation_failure_text():
    assert run_capped(4_000_000, 10, 200, 60) == "MemoryError: TARSEL native OOM during fixed numeric prepare_and_mine_l1"

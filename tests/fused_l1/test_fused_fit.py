"""prepare_and_mine_l1 and prepare_and_mine_l1_adaptive: the store, items, utilities and patterns of
hand-worked tables, the selection rules, the training matrix against the test coding of the same
rows, and on random mixed tables every pattern against a NumPy reconstruction from the store."""
import gc
import math
import re

import numpy as np
import pytest

import _tarsel_core as core

from fit_ref import column_codes, expected_fit, gain, item_rows
from tx_prepare_ref import nmi, pearson

LN2 = math.log(2.0)
NAN = float("nan")


def u8(*v):
    return np.array(v, dtype=np.uint8)


def fit(X, y, B=2, names=None, is_cat=None, is_int=None, cats=None, **kw):
    X = np.asarray(X, dtype=kw.pop("dtype", np.float64))
    p = X.shape[1]
    is_cat = np.zeros(p, np.uint8) if is_cat is None else is_cat
    is_int = np.zeros(p, np.uint8) if is_int is None else is_int
    return core.prepare_and_mine_l1(X, np.asarray(y), B, names, is_cat, is_int, cats, **kw)


def coo_pairs(r):
    rows, cols = r.get_coo()
    return rows.tolist(), cols.tolist()


# --- a hand-worked table of every column kind ------------------------------------------------

# Labels 0 x 4 then 1 x 4. c: continuous 0..8 without 4 (range 8, so the scaled values are exact);
# i: integer, falling with the label; q: pre-coded 0, 1, 2 with a missing cell; k: categorical.
HAND_Y = np.array([0, 0, 0, 0, 1, 1, 1, 1])
HAND_X = np.array([[0, 4, 0, 0], [1, 4, 0, 0], [2, 3, 1, 0], [3, 3, 1, 0],
                   [5, 2, 2, 0], [6, 2, 2, 0], [7, 1, NAN, 0], [8, 1, 2, 0]], dtype=float)
HAND_CATS = [None, None, None, ["a", "a", "a", "b", "b", "b", "a", None]]


@pytest.fixture(scope="module")
def hand():
    return fit(HAND_X, HAND_Y, 2, ["c", "i", "q", "k"], u8(0, 0, 0, 1), u8(0, 1, 0, 0), HAND_CATS,
               is_precoded=u8(0, 0, 1, 0), K=20, compute_original_scores=True)


def test_hand_table_store(hand):
    td = hand.td
    # c: scaled edges 0, 0.5, 1 (the interpolation between 3/8 and 5/8); i: raw edges 1, 2.5, 4;
    # q: bin indices; k: the categorical pair.
    assert td.all_edges == [[0.0, 0.5, 1.0], [1.0, 2.5, 4.0], [0.0, 1.0, 2.0, 3.0], [0.0, 1.0]]
    assert td.nb_col == [2, 2, 3, 2]
    assert (td.col_min, td.col_range) == ([0.0] * 4, [8.0, 1.0, 1.0, 1.0])
    assert (td.is_cat_v, td.is_int_v, td.is_precoded_v) == ([0, 0, 0, 1], [0, 1, 0, 0], [0, 0, 1, 0])
    assert td.cat_categories == [[], [], [], ["a", "b"]]
    assert td.bkey_stride == 10000 and td.transactions == []
    assert td.item_map == {1: "c=[0.000,4.000]", 2: "c=[4.000,8.000]", 3: "i=[1.000,2.500]", 4: "i=[2.500,4.000]",
                           5: "q=[0.000,1.000]", 6: "q=[1.000,2.000]", 7: "q=[2.000,3.000]", 8: "k=a", 9: "k=b"}
    assert td.bn2id == {10000: 1, 20000: 2, 10001: 3, 20001: 4, 10002: 5, 20002: 6, 30002: 7, 10003: 8, 20003: 9}
    assert td.item_col == [0, 0, 1, 1, 2, 2, 2, 3, 3]


def test_hand_table_utilities(hand):
    td = hand.td
    # Codes correlate fully with the labels in c and i (i negatively: its factors 2.5/4, 4/4 run in
    # reverse); q correlates over its raw values with the missing cell as 0; a's mean label is not
    # above the overall one, so it keeps 5 % of its NMI.
    r_q = pearson([0, 0, 1, 1, 2, 2, 0, 2], [float(v) for v in HAND_Y])
    ind = lambda c: [1 if v == c else 0 for v in HAND_CATS[3]]  # noqa: E731
    u_a, u_b = 0.05 * nmi(ind("a"), list(HAND_Y)), nmi(ind("b"), list(HAND_Y))
    want = [0.5, 1.0, 1.0, 0.625, r_q / 3, r_q / 3, r_q / 3, u_a, u_b]
    assert td.item_iu == pytest.approx(want, rel=1e-15)
    assert max(td.item_iu) == 1.0
    # RIU row by row: supports 4, 4, 4, 4, 2, 2, 3, 4, 3.
    support = [4, 4, 4, 4, 2, 2, 3, 4, 3]
    assert td.RIU == pytest.approx([s * u for s, u in zip(support, want)], rel=1e-15)
    assert td.item_twu == td.RIU


def test_hand_table_patterns_and_matrix(hand):
    got = [(p.items, p.utility) for p in hand.patterns]
    # Utilities 4 (items 2, 3) first by id, ..., then 5 and 6 tied at 2 x r_q / 3.
    assert [i for i, _ in got] == [[2], [3], [4], [1], [7], [5], [6], [9], [8]]
    assert hand.patterns[0].ig == LN2
    rows, cols = coo_pairs(hand)
    assert cols == sorted(cols)  # pattern-major
    assert rows[:8] == [4, 5, 6, 7, 4, 5, 6, 7]  # item 2 (c high), then item 3 (i low)
    assert hand.original_feature_names == ["c", "i", "q", "k_a", "k_b", "k_<NA>"]
    assert hand.original_feature_scores[:3] == pytest.approx([LN2] * 3, rel=1e-15)


def test_hand_table_training_matrix_is_the_test_matrix(hand):
    rows, cols = core.build_test_matrix(HAND_X, hand.td, HAND_CATS, hand.patterns)
    assert sorted(zip(rows.tolist(), cols.tolist())) == sorted(zip(*coo_pairs(hand)))


# --- names and kinds ------------------------------------------------------------------------


@pytest.mark.parametrize("names, want", [
    (["", "b"], ["", "b"]),                 # exactly p: kept, empty ones too
    (["", "b", "z"], ["col0", "b"]),        # cut, then empty names numbered
    (["a"], ["a", "col1"]),                 # padded
    (None, ["col0", "col1"]),
], ids=["kept", "cut", "padded", "none"])
def test_column_names(names, want):
    y = np.array([0, 0, 1, 1])
    r = fit(np.array([[0, 0], [1, 1], [2, 2], [3, 3]]), y, 2, names)
    assert (r.td.item_map[1], r.td.item_map[3]) == (want[0] + "=[0.000,1.500]", want[1] + "=[0.000,1.500]")


def test_kind_precedence():
    X = np.array([[0, 0, 0], [1, 1, 1], [2, 2, 2], [3, 3, 3]], dtype=float)
    y = np.array([0, 0, 1, 1])
    cats = [["a", "a", "b", "b"]] * 3
    # Column 0 categorical, integer and pre-coded: pre-coded, its other flags cleared. Column 1
    # categorical and integer: both flags kept, categorical wins.
    r = fit(X, y, 2, ["p", "c", "n"], u8(1, 1, 0), u8(1, 1, 0), cats, is_precoded=u8(1, 0, 0))
    td = r.td
    assert (td.is_cat_v, td.is_int_v, td.is_precoded_v) == ([0, 1, 0], [0, 1, 0], [1, 0, 0])
    assert td.cat_categories == [[], ["a", "b"], []]
    assert td.nb_col[:2] == [4, 2] and td.all_edges[0] == [0.0, 1.0, 2.0, 3.0, 4.0]


# --- the selection rules ----------------------------------------------------------------------


def test_item_in_every_row_is_never_a_pattern():
    # Pre-coded values below 1 all have code 0, yet their raw values correlate with the labels: an
    # item of positive utility in every row, whose gain is NaN, whatever G.
    x = np.array([0.1, 0.2, 0.1, 0.8, 0.9, 0.7])
    y = np.array([0, 0, 0, 1, 1, 1])
    r = fit(np.column_stack([x, np.arange(6.0)]), y, 2, is_precoded=u8(1, 0), K=10)
    assert r.td.item_map[1] == "col0=[0.000,1.000]" and r.td.RIU[0] == pytest.approx(6.0 * r.td.item_iu[0])
    assert [p.items[0] for p in r.patterns] == [3, 2]  # the column 1 bins only


# --- random mixed tables against the reconstruction from the store ------------------------------


def mixed_table(n, seed):
    r = np.random.default_rng(seed)
    y = r.integers(0, 3, n)
    y[r.random(n) < 0.03] = -1  # no class: counted in supports only
    cont = y + r.normal(0, 1.2, n)
    cont[r.random(n) < 0.1] = np.nan
    cont[r.random(n) < 0.02] = np.inf
    integer = np.where(r.random(n) < 0.05, np.nan, (y * 2 + r.integers(0, 4, n)).astype(float))
    pre = np.where(r.random(n) < 0.1, np.nan, np.clip(y + r.integers(-1, 2, n), -1, 9).astype(float) + 0.5)
    pre[r.random(n) < 0.02] = -3.5  # below the bins: bin 0
    neg = -np.abs(y + r.normal(0, 1, n)) - 1  # integer column of negative values: no item
    const = np.full(n, 2.5)
    none = np.full(n, np.nan)
    X = np.column_stack([cont, integer, pre, np.zeros(n), neg, const, none, np.zeros(n), -cont])
    vocab = np.array(["red", "green", "blue", "Blue", "é"], dtype=object)
    cat1 = vocab[(y + r.integers(0, 3, n)) % 5].astype(object)
    cat1[r.random(n) < 0.1] = None
    cat2 = r.integers(0, 4, n).astype(float)
    cat2[r.random(n) < 0.1] = np.nan  # numbers read as text, NaN missing
    cats = [None, None, None, cat1, None, None, None, cat2, None]
    is_cat = u8(0, 0, 0, 1, 0, 0, 0, 1, 0)
    is_int = u8(0, 1, 0, 0, 1, 0, 0, 0, 0)
    is_pre = u8(0, 0, 1, 0, 0, 0, 0, 0, 0)
    return X, y, is_cat, is_int, is_pre, cats


@pytest.mark.parametrize("B, K, G", [(2, 5, 0.0), (5, 12, 0.001), (-1, 1000, 0.0), (9, 2147483647, 0.02)],
                         ids=["B2-K5", "B5-K12-G", "auto-K1000", "B9-Kmax-G"])
def test_patterns_match_the_reconstruction(B, K, G):
    X, y, is_cat, is_int, is_pre, cats = mixed_table(900, 3)
    r = fit(X, y, B, None, is_cat, is_int, cats, is_precoded=is_pre, K=K, G=G)
    td = r.td
    want, want_rows, riu = expected_fit(td, X, y, K, G, cats)
    assert td.RIU == riu  # row-by-row sums, bit for bit
    assert [(p.items, p.utility) for p in r.patterns] == [([a], u) for a, u, _ in want]
    for p, (_, _, g) in zip(r.patterns, want):
        assert p.ig == pytest.approx(g, rel=1e-12, abs=1e-15)
    rows, cols = r.get_coo()
    expect_rows = np.concatenate(want_rows) if want_rows else np.zeros(0, int)
    expect_cols = np.repeat(np.arange(len(want_rows)), [len(w) for w in want_rows])
    assert np.array_equal(rows, expect_rows) and np.array_equal(cols, expect_cols)
    t_rows, t_cols = core.build_test_matrix(X, td, cats, r.patterns)
    assert sorted(zip(t_rows.tolist(), t_cols.tolist())) == sorted(zip(rows.tolist(), cols.tolist()))


def test_store_agrees_with_transaction_preparation():
    # Same binning rules: the per-column fields, the keys and the labels (integer columns print
    # raw edges with 3 decimals here, truncated there); utilities unrounded here.
    X, y, is_cat, is_int, is_pre, cats = mixed_table(700, 5)
    y = np.abs(y)
    for B in (-1, 4):
        f = fit(X, y, B, None, is_cat, is_int, cats, is_precoded=is_pre).td
        t = core.prepare_transactions(X, y, B, None, is_cat, is_int, cats, is_precoded=is_pre)
        for field in ("nb_col", "all_edges", "col_min", "col_range", "cat_categories", "bn2id", "item_col",
                      "is_cat_v", "is_int_v", "is_precoded_v", "bkey_stride"):
            assert getattr(f, field) == getattr(t, field), field
        assert np.allclose(f.item_iu, t.item_iu, atol=5e-7, rtol=0)
        for iid, label in f.item_map.items():
            if not f.is_int_v[f.item_col[iid - 1]]:
                assert t.item_map[iid] == label


def test_float32_table_equals_its_float64_widening():
    X, y, is_cat, is_int, is_pre, cats = mixed_table(500, 8)
    X32 = X.astype(np.float32)
    a = fit(X32, y, 4, None, is_cat, is_int, cats, is_precoded=is_pre, dtype=np.float32)
    b = fit(X32.astype(np.float64), y, 4, None, is_cat, is_int, cats, is_precoded=is_pre)
    assert [(p.items, p.utility, p.ig) for p in a.patterns] == [(p.items, p.utility, p.ig) for p in b.patterns]
    assert a.td.all_edges == b.td.all_edges and a.td.item_iu == b.td.item_iu
    assert coo_pairs(a) == coo_pairs(b)


# --- labels ----------------------------------------------------------------------------------


def test_labels_are_classes_not_sizes():
    X, y, is_cat, is_int, is_pre, cats = mixed_table(600, 9)
    y = np.abs(y) % 2
    a = fit(X, y, 3, None, is_cat, is_int, cats, is_precoded=is_pre, compute_original_scores=True)
    b = fit(X, y * 10**9, 3, None, is_cat, is_int, cats, is_precoded=is_pre, compute_original_scores=True)
    c = fit(X, y + (5 << 32), 3, None, is_cat, is_int, cats, is_precoded=is_pre)  # low 32 bits: the same
    # Gains and scores are counts only; correlations and damping read the label values, which a
    # scale leaves alone up to rounding.
    assert [p.items for p in a.patterns] == [p.items for p in b.patterns] == [p.items for p in c.patterns]
    assert [p.ig for p in a.patterns] == [p.ig for p in b.patterns]
    assert a.original_feature_scores == b.original_feature_scores
    assert np.allclose(a.td.item_iu, b.td.item_iu, rtol=1e-12)
    assert [(p.utility, p.ig) for p in a.patterns] == [(p.utility, p.ig) for p in c.patterns]


def test_negative_labels_count_in_support_not_in_classes():
    x = np.array([0, 0, 0, 1, 1, 1], dtype=float)
    y = np.array([0, 0, -1, 1, 1, -7])
    r = fit(x[:, None], y, 2, is_precoded=u8(1))
    sup = {p.items[0]: p for p in r.patterns}
    # Each bin holds 3 rows, one without a class: H(all) over counts 2, 2 of 6 rows; each side
    # holds 2 of its class and one outside.
    h = lambda c, t: -sum(v / t * math.log(v / t) for v in c if v)  # noqa: E731
    want = h([2, 2], 6) - (0.5 * h([2], 3) + 0.5 * h([2], 3))
    assert all(p.ig == pytest.approx(want, rel=1e-12) for p in sup.values()) and len(sup) == 2


def test_label_range_refused():
    with pytest.raises(ValueError) as e:
        fit(np.ones((3, 1)), np.array([0, 2147483647, 1]))
    assert str(e.value) == "y labels must be below 2147483647"
    fit(np.ones((3, 1)), np.array([0, 1, 1, 2147483647]))  # beyond the rows: not read


# --- fixes -------------------------------------------------------------------------------------


def test_missing_values_take_no_part_in_the_edges():
    r = np.random.default_rng(1)
    x = r.normal(size=300)
    y = (x > 0).astype(int)
    holes = x.copy()
    holes[::7] = np.nan
    holes[3::11] = -np.inf
    a = fit(holes[:, None], y, 4).td
    keep = np.isfinite(holes)
    b = fit(holes[keep][:, None], y[keep], 4).td
    assert a.all_edges[0][1:-1] == b.all_edges[0][1:-1] and a.nb_col == b.nb_col
    assert a.col_min == b.col_min and a.col_range == b.col_range
    assert all(not math.isnan(v) for v in a.item_iu + a.all_edges[0])
    none = fit(np.full((5, 1), np.nan), np.array([0, 1, 0, 1, 0]), 4).td
    assert (none.all_edges, none.item_map) == ([[0.0, 1.0]], {})


def test_one_scaling_for_tiny_ranges():
    x = np.array([0, 1, 2, 3, 4, 5, 6, 7], dtype=float) * 1e-20 + 3.0e-19
    y = np.array([0, 0, 0, 0, 1, 1, 1, 1])
    r = fit(x[:, None], y, 4)
    assert 0 < r.td.col_range[0] < 1e-15
    rows, cols = core.build_test_matrix(x[:, None], r.td, None, r.patterns)
    assert sorted(zip(rows.tolist(), cols.tolist())) == sorted(zip(*coo_pairs(r))) and len(rows) > 0


@pytest.mark.parametrize("value, bins", [(3e9, 3000000001), (1e300, 4294967297), (214748.0, 214749)],
                         ids=["3e9", "1e300", "first-past"])
def test_precoded_key_range(value, bins):
    x = np.array([0.0, 1.0, value])
    with pytest.raises(OverflowError) as e:
        fit(x[:, None], np.array([0, 1, 1]), 2, ["big"], is_precoded=u8(1))
    assert str(e.value) == f"column big (index 0) has {bins} bins or categories, too many for the 32-bit bin key range"
    fit(np.array([[0.0], [1.0], [214747.0]]), np.array([0, 1, 1]), 2, is_precoded=u8(1))  # the largest that fits


def test_categorical_key_range():
    n = 214749
    cats = [np.array([f"v{i}" for i in range(n)], dtype=object)]
    with pytest.raises(OverflowError) as e:
        fit(np.zeros((n, 1)), np.arange(n) % 2, 2, ["many"], u8(1), None, cats)
    assert str(e.value) == "column many (index 0) has 214749 bins or categories, too many for the 32-bit bin key range"


# --- memory guard, cache, time limits ----------------------------------------------------------


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def test_memory_guard_text(clean_env):
    clean_env.setenv("TARSEL_MAX_NATIVE_BYTES", "1")
    with pytest.raises(MemoryError) as e:
        fit(np.ones((8, 2)), np.zeros(8, int))
    assert type(e.value) is MemoryError
    assert re.fullmatch(
        r"TARSEL native OOM guard: refusing allocation/request of 0 MiB for "
        + re.escape("prepare_and_mine_l1_cpp(n=8, p=2)")
        + r" because current RSS is \d+ MiB and the configured address-space budget is 0 MiB\. Reduce n/p/topK/B, "
        r"use adaptive binning/hotpath, or raise TARSEL_MAX_NATIVE_BYTES / the process memory limit\.",
        str(e.value))


@pytest.mark.parametrize("entry", ["general", "adaptive"])
def test_cache_on_and_off_give_the_same_fit(clean_env, entry):
    X, y, is_cat, is_int, is_pre, cats = mixed_table(800, 4)
    if entry == "general":
        run = lambda: fit(X, y, 3, None, is_cat, is_int, cats, is_precoded=is_pre, K=50)  # noqa: E731
    else:  # every numeric column adaptive: its raw values coded by its raw edges in every row pass
        run = lambda: adaptive(X, y, None, is_cat, is_int, cats, K=50)  # noqa: E731
    on = run()
    # A budget whose half lies below the resident size: no numeric bin is kept, every row pass codes
    # those columns anew; the guards (0.9 of it, 0.71 of the resident size above it) still pass.
    clean_env.setenv("TARSEL_MAX_NATIVE_BYTES", str(int(rss_bytes() * 1.9)))
    off = run()
    assert len(on.patterns) > 10
    assert [(p.items, p.utility, p.ig) for p in on.patterns] == [(p.items, p.utility, p.ig) for p in off.patterns]
    assert coo_pairs(on) == coo_pairs(off) and on.td.RIU == off.td.RIU


@pytest.mark.parametrize("timeout_s", [0.0, -1.0, NAN, math.inf, 1e300, 1e9], ids=str)
def test_no_limit_values(timeout_s):
    r = fit(HAND_X, HAND_Y, 2, timeout_s=timeout_s)
    assert len(r.patterns) > 0


@pytest.mark.parametrize("entry", ["general", "adaptive"])
def test_setup_time_out(entry):
    X = np.ones((4, 2))
    y = np.array([0, 1, 0, 1])
    with pytest.raises(RuntimeError) as e:
        if entry == "general":
            fit(X, y, 2, timeout_s=1e-12)
        else:
            core.prepare_and_mine_l1_adaptive(X, y, None, u8(0, 0), u8(0, 0), None, [2, 3], 0.01, timeout_s=1e-12)
    assert type(e.value) is RuntimeError
    assert str(e.value) == "tarsel_timeout: prepare_and_mine_l1 setup exceeded timeout_s"


# --- adaptive entry ------------------------------------------------------------------------------

CANDS = [2, 3, 4, 6, 8]


def adaptive(X, y, names=None, is_cat=None, is_int=None, cats=None, **kw):
    X = np.asarray(X)
    p = X.shape[1]
    is_cat = np.zeros(p, np.uint8) if is_cat is None else is_cat
    is_int = np.zeros(p, np.uint8) if is_int is None else is_int
    return core.prepare_and_mine_l1_adaptive(X, np.asarray(y), names, is_cat, is_int, cats,
                                             kw.pop("candidates", CANDS), kw.pop("ratio", 0.01), **kw)


def adaptive_codes(r, X):
    """The test table of an adaptive fit: every adaptive column replaced by its codes."""
    T = np.array(X, dtype=np.float64, copy=True)
    for j, col in zip(r.adaptive_num_col_indices, r.adaptive_cols):
        e = np.asarray(col.edges)
        x = T[:, j]
        fin = np.isfinite(x)
        codes = np.clip(np.searchsorted(e[1:-1], x[fin], side="right"), 0, len(e) - 2)
        T[fin, j] = codes
    return T


def test_adaptive_fit_matches_its_selection_and_reconstruction():
    X, y, is_cat, is_int, _, cats = mixed_table(1200, 6)
    r = adaptive(X, y, None, is_cat, is_int, cats, K=30, adaptive_binning_sample_frac=0.5,
                 adaptive_binning_sample_random_state=7)
    sel = core.select_adaptive_bins(X, y, int(y.max()) + 1, None, is_cat, CANDS, 0.01, 0.5, 7)
    assert r.adaptive_num_col_indices == sel.num_col_indices == [0, 1, 2, 4, 5, 6, 8]
    assert [(c.chosen_b, c.edges, c.ig_scores) for c in r.adaptive_cols] == [
        (c.chosen_b, c.edges, c.ig_scores) for c in sel.cols]
    td = r.td
    for j, col in zip(r.adaptive_num_col_indices, r.adaptive_cols):
        nb = len(col.edges) - 1
        assert td.is_precoded_v[j] and not td.is_int_v[j]
        assert td.nb_col[j] == max(nb, 0)
        assert td.all_edges[j] == ([float(b) for b in range(nb + 1)] if nb > 0 else [0.0])
    edges = dict(zip(r.adaptive_num_col_indices, [c.edges for c in r.adaptive_cols]))
    want, want_rows, riu = expected_fit(td, X, y, 30, 0.0, cats, edges)
    assert td.RIU == riu
    assert [(p.items, p.utility) for p in r.patterns] == [([a], u) for a, u, _ in want]
    rows, cols = r.get_coo()
    assert np.array_equal(rows, np.concatenate(want_rows))
    # Test rows carry the adaptive columns as codes.
    t_rows, t_cols = core.build_test_matrix(adaptive_codes(r, X), td, cats, r.patterns)
    assert sorted(zip(t_rows.tolist(), t_cols.tolist())) == sorted(zip(rows.tolist(), cols.tolist()))
    labels = [v for k, v in td.item_map.items() if td.item_col[k - 1] == 0]
    assert labels and all(re.fullmatch(r"col0=\[\d+\.000,\d+\.000\]", v) for v in labels)


def test_adaptive_columns_of_more_bins_than_a_byte_keeps():
    # 300 chosen bins: no code of these columns is kept, so the scan and the matrix code every raw
    # value again by the column's raw edges; the store's own reconstruction gives the same fit.
    r_ = np.random.default_rng(21)
    n = 3000
    y = r_.integers(0, 2, n)
    X = np.column_stack([y + r_.normal(0, 1, n), -y + r_.normal(0, 2, n), r_.normal(0, 1, n)])
    X[r_.random((n, 3)) < 0.05] = np.nan
    r = adaptive(X, y, candidates=[300], K=60)
    assert [c.chosen_b for c in r.adaptive_cols] == [300] * 3 and r.td.nb_col == [300] * 3
    edges = dict(zip(r.adaptive_num_col_indices, [c.edges for c in r.adaptive_cols]))
    want, want_rows, riu = expected_fit(r.td, X, y, 60, 0.0, None, edges)
    assert len(want) == 60 and r.td.RIU == riu
    assert [(p.items, p.utility) for p in r.patterns] == [([a], u) for a, u, _ in want]
    assert [p.ig for p in r.patterns] == pytest.approx([g for _, _, g in want], rel=1e-12)
    rows, _ = r.get_coo()
    assert np.array_equal(rows, np.concatenate(want_rows))


def test_adaptive_categorical_only_equals_the_general_fit():
    X, y, is_cat, is_int, _, cats = mixed_table(400, 2)
    cols = [3, 7]
    Xc, cc = X[:, cols], [cats[j] for j in cols]
    a = adaptive(Xc, y, ["a", "b"], u8(1, 1), None, cc, compute_original_scores=True)
    g = fit(Xc, y, 2, ["a", "b"], u8(1, 1), None, cc, compute_original_scores=True)
    assert (a.adaptive_cols, a.adaptive_num_col_indices) == ([], [])
    assert [(p.items, p.utility, p.ig) for p in a.patterns] == [(p.items, p.utility, p.ig) for p in g.patterns]
    assert a.td.item_map == g.td.item_map and coo_pairs(a) == coo_pairs(g)
    assert a.original_feature_names == g.original_feature_names


def test_adaptive_single_value_column_makes_no_item():
    X = np.column_stack([np.full(40, 3.0), np.arange(40.0)])
    y = (np.arange(40) >= 20).astype(int)
    r = adaptive(X, y)
    assert r.adaptive_cols[0].edges == [3.0, 3.0 + 1e-9] and r.td.nb_col[0] == 1
    assert all(r.td.item_col[i] == 1 for i in range(len(r.td.item_iu)))


def test_adaptive_results_do_not_depend_on_threads(restore_threads):
    X, y, is_cat, is_int, _, cats = mixed_table(5000, 11)
    got = []
    for t in (1, 2, 4):
        restore_threads(t)
        r = adaptive(X, y, None, is_cat, is_int, cats, K=40, adaptive_binning_sample_frac=0.3)
        got.append(([(p.items, p.utility, p.ig) for p in r.patterns], coo_pairs(r),
                    [c.edges for c in r.adaptive_cols]))
    assert got[0] == got[1] == got[2]


@pytest.mark.parametrize("entry", ["general", "adaptive"])
def test_fit_is_the_same_for_every_team(entry, restore_threads):
    # 70,000 rows (several chunks of the scan and of the matrix pass) of every column kind: every
    # result, each utility sum included, is the same bit for bit whatever the team.
    X, y, is_cat, is_int, is_pre, cats = mixed_table(70000, 14)
    got = []
    for t in (1, 3, 4):
        restore_threads(t)
        if entry == "general":
            r = fit(X, y, 5, None, is_cat, is_int, cats, is_precoded=is_pre, K=60, compute_original_scores=True)
        else:
            r = adaptive(X, y, None, is_cat, is_int, cats, K=60, compute_original_scores=True)
        got.append(([(p.items, p.utility, p.ig) for p in r.patterns], coo_pairs(r), r.td.RIU, r.td.item_iu,
                    r.td.all_edges, r.td.item_map, r.original_feature_scores, r.get_csr(70000, len(r.patterns))))
    assert len(got[0][0]) > 20
    for g in got[1:]:
        assert g[:7] == got[0][:7]
        assert all(np.array_equal(a, b) for a, b in zip(g[7], got[0][7]))


def test_adaptive_reads_only_the_first_n_labels():
    X, y, is_cat, is_int, _, cats = mixed_table(300, 12)
    a = adaptive(X, y, None, is_cat, is_int, cats, adaptive_binning_sample_frac=0.5)
    b = adaptive(X, np.r_[y, [10**6, 7]], None, is_cat, is_int, cats, adaptive_binning_sample_frac=0.5)
    assert [c.edges for c in a.adaptive_cols] == [c.edges for c in b.adaptive_cols]
    assert [(p.items, p.ig) for p in a.patterns] == [(p.items, p.ig) for p in b.patterns]


def test_adaptive_seed_and_frac():
    X, y, is_cat, is_int, _, cats = mixed_table(2000, 13)
    run = lambda **kw: [c.edges for c in adaptive(X, y, None, is_cat, is_int, cats, **kw).adaptive_cols]  # noqa: E731
    assert run(adaptive_binning_sample_frac=1.0) == run(adaptive_binning_sample_frac=NAN, adaptive_binning_sample_random_state=1)
    assert run(adaptive_binning_sample_frac=0.2) == run(adaptive_binning_sample_frac=0.2)
    assert run(adaptive_binning_sample_frac=0.2) != run(adaptive_binning_sample_frac=0.2, adaptive_binning_sample_random_state=5)


# --- result class: views, matrices, lifetime ----------------------------------------------------


def test_td_and_patterns_are_views_that_keep_the_result():
    r = fit(HAND_X, HAND_Y, 2, K=3)
    td, p0 = r.td, r.patterns[0]
    items, map_ = p0.items, td.item_map
    assert r.td.item_map == map_
    del r
    gc.collect()
    assert td.item_map == map_ and p0.items == items
    with pytest.raises(AttributeError):
        p0.utility = 1.0


def test_coo_and_csr():
    X, y, is_cat, is_int, is_pre, cats = mixed_table(300, 14)
    r = fit(X, y, 3, None, is_cat, is_int, cats, is_precoded=is_pre, K=25)
    rows, cols = r.get_coo()
    assert rows.dtype == cols.dtype == np.int32
    dense = np.zeros((300, len(r.patterns)), bool)
    dense[rows, cols] = True
    indptr, indices = r.get_csr(300, len(r.patterns))
    assert indptr.dtype == np.int32 and len(indptr) == 301
    for i in range(300):
        seg = indices[indptr[i]:indptr[i + 1]]
        assert seg.tolist() == np.flatnonzero(dense[i]).tolist()
    a, b = r.get_coo()
    a[:] = -1  # a copy: the result keeps its own
    assert np.array_equal(r.get_coo()[0], rows)


@pytest.mark.parametrize("n_rows, n_cols, exc, msg", [
    (-1, 3, ValueError, "row count must be nonnegative"),
    (10, -1, ValueError, "feature count must be nonnegative"),
    (2147483647, 3, OverflowError, "row count exceeds the native mining index range"),
    (10, 2, IndexError, "COO column out of CSR bounds"),
    (3, 9, IndexError, "COO row out of CSR bounds"),
], ids=["rows-negative", "cols-negative", "rows-overflow", "col-outside", "row-outside"])
def test_get_csr_refuses(n_rows, n_cols, exc, msg):
    r = fit(HAND_X, HAND_Y, 2, K=3)
    with pytest.raises(exc) as e:
        r.get_csr(n_rows, n_cols)
    assert type(e.value) is exc and str(e.value) == msg


def test_original_scores_only_when_asked():
    r = fit(HAND_X, HAND_Y, 2, ["c", "i", "q", "k"], u8(0, 0, 0, 1), u8(0, 1, 0, 0), HAND_CATS)
    assert (r.original_feature_names, r.original_feature_scores, r.adaptive_cols) == ([], [], [])


class Odd:
    """float() fails, str() gives a fixed text."""

    def __float__(self):
        raise ValueError("no number")

    def __str__(self):
        return "odd"


def test_categorical_cells_read_as_transaction_preparation_reads_them():
    # Equal texts in distinct str objects, numbers, NaN, bools, bytes, an object without a number,
    # the empty string: the fused reader interns cells as it reads them, and must find the same
    # categories and missing cells as the row-by-row reader.
    ab1, ab2 = "".join(["a", "b"]), "".join(["a", "b"])
    assert ab1 is not ab2
    cells = [None, ab1, 3, 2.5, True, float("nan"), ab2, b"x", float("inf"), "é", "", np.nan, 3, Odd(), ab1, "ab"]
    n = len(cells)
    y = np.arange(n) % 2
    X = np.column_stack([np.zeros(n), np.arange(n, dtype=float)])
    cats = [np.array(cells, dtype=object), None]
    f = fit(X, y, 2, ["k", "x"], u8(1, 0), None, cats, compute_original_scores=True)
    t = core.prepare_transactions(X, y, 2, ["k", "x"], u8(1, 0), u8(0, 0), cats)
    assert f.td.cat_categories == t.cat_categories
    assert f.td.cat_categories[0] == ["", "2.5", "3", "True", "ab", "b'x'", "inf", "odd", "é"]
    assert {k: v for k, v in f.td.item_map.items() if v.startswith("k=")} == {
        k: v for k, v in t.item_map.items() if v.startswith("k=")}
    assert "k_<NA>" in f.original_feature_names

import math

import numpy as np
import pytest

import _tarsel_core as core

import generic_model as model
import generic_ref as ref


def as_tuples(patterns):
    return [(list(p.items), p.utility, p.ig) for p in patterns]


def same_gain(a, b):
    return (math.isnan(a) and math.isnan(b)) or math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-12)


def force_eucs(env, on=True):
    """EUCS used for every store with at least two seeded items, or never."""
    env.setenv("TARSEL_EUCS_ENABLE", "1" if on else "0")
    env.setenv("TARSEL_EUCS_MIN_ITEMS", "0")
    env.setenv("TARSEL_EUCS_MAX_DENSITY", "1.0")


@pytest.fixture
def eucs_forced(clean_env):
    force_eucs(clean_env)


@pytest.fixture
def eucs_off(clean_env):
    clean_env.setenv("TARSEL_EUCS_ENABLE", "off")


# ------------------------------------------------------------------------------------------------
# Random stores against the brute-force enumeration
# ------------------------------------------------------------------------------------------------

def clean_cases(random_store, L, K, G, relaxed_cols=(), want=6, n_cls=2):
    """Random stores on which the reference's top-K is unambiguous: small tables with many missing
    cells, uniform bins and labels, each row's items in random order."""
    rng = np.random.default_rng(1000 * (L + 2) + 10 * K + int(G * 100) + 7 * len(relaxed_cols))
    out = []
    while len(out) < want:
        n_rows, n_cols, bins = int(rng.integers(12, 40)), int(rng.integers(3, 6)), int(rng.integers(1, 3))
        p_missing = float(rng.uniform(0.1, 0.6))
        tx, _, item_col, y = random_store(rng, n_rows, n_cols, bins, n_cls=n_cls, p_missing=p_missing, skew=None,
                                          lean=False, shuffle=True)
        st = ref.make_store(tx, item_col=item_col)
        res = ref.enumerate_search(st, y, n_cls, K, L, G, relaxed_cols)
        if res.sibling_duplicates or res.borderline:
            continue
        main, tie = ref.top_by_utility(res.main, K)
        if tie:
            continue
        if relaxed_cols:
            rel, rtie = ref.top_by_gain(res.relaxed, K)
            merged, mtie = ref.top_by_gain(main + rel, K)
            if rtie or mtie:
                continue
            out.append((tx, item_col, y, merged))
        else:
            out.append((tx, item_col, y, main))
    return out


def check_same_set(got, expected):
    g = sorted(as_tuples(got), key=lambda e: e[0])
    e = sorted(([list(i), u, ig] for i, u, ig in expected), key=lambda e: e[0])
    assert [x[0] for x in g] == [x[0] for x in e]
    for (gi, gu, gg), (_, eu, eg) in zip(g, e):
        assert math.isclose(gu, eu, rel_tol=1e-9), gi
        assert same_gain(gg, eg), gi


@pytest.mark.parametrize("eucs", ["eucs_forced", "eucs_off"])
@pytest.mark.parametrize("L, K, G", [(1, 4, 0.0), (2, 3, 0.0), (2, 8, 0.02), (3, 5, 0.0), (3, 10, 0.01),
                                     (4, 6, 0.0), (5, 12, 0.0)])
def test_random_stores_match_enumeration(request, random_store, eucs, L, K, G):
    request.getfixturevalue(eucs)
    for tx, item_col, y, expected in clean_cases(random_store, L, K, G):
        td = core.TransactionDataCpp(tx, 0, item_col)
        check_same_set(core.mine_patterns_generic(td, y, 2, K, L, G), expected)
        if L >= 4:
            check_same_set(core.mine_patterns(td, y, 2, K, L, G), expected)


@pytest.mark.parametrize("K", [4, 9])
def test_random_stores_unlimited_is_a_top_prefix(random_store, eucs_forced, K):
    # Unlimited L may raise its threshold past patterns that exist; what it returns is still the
    # best of the enumerated set.
    for tx, item_col, y, expected in clean_cases(random_store, -1, K, 0.0):
        td = core.TransactionDataCpp(tx, 0, item_col)
        got = core.mine_patterns_generic(td, y, 2, K, -1, 0.0)
        st = ref.make_store(tx, item_col=item_col)
        everything = sorted(ref.enumerate_search(st, y, 2, K, -1, 0.0).main, key=lambda e: -e[1])
        check_same_set(got, everything[:len(got)])


@pytest.mark.parametrize("L, K, G", [(1, 4, 0.0), (3, 4, 0.0), (4, 6, 0.01), (5, 8, 0.0)])
def test_random_stores_relaxed_match_enumeration(random_store, eucs_forced, L, K, G):
    for tx, item_col, y, expected in clean_cases(random_store, L, K, G, relaxed_cols=(1,)):
        td = core.TransactionDataCpp(tx, 0, item_col)
        got = core.mine_patterns_relaxed(td, y, 2, K, L, G, [1])
        check_same_set(got, expected)
        gains = [p.ig for p in got]
        assert gains == sorted(gains, key=lambda g: (math.isnan(g), -g if not math.isnan(g) else 0))


# ------------------------------------------------------------------------------------------------
# Hand-worked stores: heap arrays, raising, duplicates, NaN gates
# ------------------------------------------------------------------------------------------------

# Items 1..4 in own columns. twu: 4 -> 14, 1 -> 25, 2 -> 26, 3 -> 38 (rank order 4, 1, 2, 3);
# utilities: 4 -> 6, 1 -> 10, 2 -> 8, 3 -> 17. {1,2} and {2,3} share rows {1,2,4} (15 each), {1,3}
# has the same rows (18) and is dropped as a duplicate of {1,2}; {4,3} holds rows {0,6} (14).
REGRESSION_TX = [[(3, 5), (4, 1)], [(1, 2), (2, 1), (3, 4)], [(1, 3), (2, 4), (3, 2)], [(1, 1)],
                 [(1, 4), (2, 1), (3, 3)], [(2, 2)], [(3, 3), (4, 5)]]
REGRESSION_Y = np.array([0, 1, 0, 0, 1, 0, 1])


def np_gain(rows, y, parent=None, n_cls=2):
    y = np.asarray(y)
    child = np.zeros(len(y), dtype=bool)
    child[list(rows)] = True
    par = np.ones(len(y), dtype=bool) if parent is None else np.isin(np.arange(len(y)), list(parent))
    return ref.gain(child, par, y, n_cls)


@pytest.mark.parametrize("L", [3, 2, 4])
def test_bounded_lengths_do_not_raise_on_long_leaf_runs(L):
    # The run {1,2,3} (utility 24) is held by rows 1, 2, 4 but never saved: with L >= 3 it must not
    # lift the threshold above 17, the utility of [3].
    td = core.TransactionDataCpp(REGRESSION_TX)
    got = core.mine_patterns_generic(td, REGRESSION_Y, 2, 1, L, 0.01)
    assert [(list(p.items), p.utility) for p in got] == [([3], 17.0)]
    assert math.isclose(got[0].ig, np_gain([0, 1, 2, 4, 6], REGRESSION_Y))
    if L >= 4:
        assert as_tuples(core.mine_patterns(td, REGRESSION_Y, 2, 1, L, 0.01)) == as_tuples(got)


@pytest.mark.parametrize("L, name", [(2, "mine_patterns_l2"), (3, "mine_patterns_l3")])
def test_regression_case_agrees_with_the_hot_paths(L, name):
    if not hasattr(core, name):
        pytest.skip(f"{name} is not part of this build")
    td = core.TransactionDataCpp(REGRESSION_TX)
    hot = core.mine_patterns(td, REGRESSION_Y, 2, 1, L, 0.01)
    assert [(list(p.items), p.utility) for p in hot] == [([3], 17.0)]


def test_unlimited_length_raises_past_existing_patterns():
    # Unlimited L offers the run {1,2,3} (24) without its gates: the threshold ends above [3] (17),
    # which passes every gate, and nothing is returned.
    td = core.TransactionDataCpp(REGRESSION_TX)
    assert core.mine_patterns_generic(td, REGRESSION_Y, 2, 1, -1, 0.01) == []
    assert core.mine_patterns(td, REGRESSION_Y, 2, 1, -1, 0.01) == []


# K = 5, G = 0, starting threshold 6 (5th largest RIU, i.e. the smallest). Saving at depth 0 from the
# last rank: [3] 17, [2] 8, [1] 10, [4] 6 -> heap [6, 8, 10, 17]. Then X = 2 gives [2,3] (15; heap
# full, min_util 6), X = 1 gives [1,2] (15, replacing [4]) and X = 4 gives [4,3] (14, replacing [2]).
HEAP_L2 = [([1], 10.0), ([4, 3], 14.0), ([1, 2], 15.0), ([3], 17.0), ([2, 3], 15.0)]
# Unlimited L offers the singles too: the 5th largest of 24, 17, 15, 15, 10, 8, 6 is 10, so [2] and
# [4] are never saved and the pairs enter a heap of [10, 17] in the order [2,3], [1,2], [4,3].
HEAP_UNLIMITED = [([1], 10.0), ([4, 3], 14.0), ([2, 3], 15.0), ([3], 17.0), ([1, 2], 15.0)]


@pytest.mark.parametrize("L, expected", [(2, HEAP_L2), (4, HEAP_L2), (-1, HEAP_UNLIMITED)])
def test_heap_array_is_the_output(L, expected):
    td = core.TransactionDataCpp(REGRESSION_TX)
    got = core.mine_patterns_generic(td, REGRESSION_Y, 2, 5, L, 0.0)
    assert [(list(p.items), p.utility) for p in got] == expected
    rows = {(1,): [1, 2, 3, 4], (2,): [1, 2, 4, 5], (3,): [0, 1, 2, 4, 6], (4,): [0, 6],
            (1, 2): [1, 2, 4], (2, 3): [1, 2, 4], (4, 3): [0, 6]}
    for p in got:
        assert math.isclose(p.ig, np_gain(rows[tuple(p.items)], REGRESSION_Y))
    if L != 2:
        assert as_tuples(core.mine_patterns(td, REGRESSION_Y, 2, 5, L, 0.0)) == as_tuples(got)


def test_duplicate_row_list_keeps_the_first_sibling():
    # [1,3] (18, the best pair) has the rows of its earlier sibling [1,2] and is never saved.
    td = core.TransactionDataCpp(REGRESSION_TX)
    got = {tuple(p.items) for p in core.mine_patterns_generic(td, REGRESSION_Y, 2, 20, 2, 0.0)}
    assert got == {(4,), (1,), (2,), (3,), (1, 2), (2, 3), (4, 3)}


def test_full_heap_refuses_an_equal_utility():
    # Items 1 and 2 tie on twu (rank by id) and utility; [2] is saved first and [1] only equals it.
    td = core.TransactionDataCpp([[(1, 5.0)], [(2, 5.0)], [], []])
    got = core.mine_patterns_generic(td, np.array([1, 1, 0, 0]), 2, 1, 2, 0.0)
    assert [(list(p.items), p.utility) for p in got] == [([2], 5.0)]


def test_items_of_one_column_never_meet():
    # Items 1, 2 share column 0, item 3 has column 1; every row holds all of them.
    tx = [[(1, 1.0), (2, 2.0), (3, 3.0)], [(1, 1.0), (2, 2.0), (3, 3.0)], [(1, 1.0), (3, 1.0)], [(2, 1.0)]]
    y = np.array([1, 1, 0, 0])
    td = core.TransactionDataCpp(tx, 0, [0, 0, 1])
    for L in (3, -1):
        got = [sorted(p.items) for p in core.mine_patterns_generic(td, y, 2, 10, L, 0.0)]
        assert [1, 2] not in got and not any(len(i) == 3 for i in got)
        assert [1, 3] in got and [2, 3] in got


# Items 1, 2 in every row (item 1 a relaxed root), item 3 in rows 0-2; row 3 holds 1 and 2 with
# utility 0, so all three tie on twu 9 and rank by id. [2] has a NaN gain: never saved, never
# extended, but joined as a partner: the relaxed X = 1 builds [1,2] (all rows, NaN) and [1,3].
# [1,2] is saved to the relaxed pool, yet as a NaN child it is not extended, so no [1,2,3].
NAN_TX = [[(1, 1.0), (2, 1.0), (3, 1.0)], [(1, 1.0), (2, 1.0), (3, 1.0)], [(1, 1.0), (2, 1.0), (3, 1.0)],
          [(1, 0.0), (2, 0.0)]]
NAN_Y = np.array([0, 1, 1, 0])


@pytest.mark.parametrize("L", [3, -1])
def test_nan_gain_children_are_partners_only(L):
    td = core.TransactionDataCpp(NAN_TX)
    got = core.mine_patterns_relaxed(td, NAN_Y, 2, 5, L, 0.0, [0])
    g3 = np_gain([0, 1, 2], NAN_Y)
    head = {(tuple(p.items), p.utility) for p in got[:2]}
    assert head == {((3,), 3.0), ((1, 3), 6.0)} and all(math.isclose(p.ig, g3) for p in got[:2])
    tail = {(tuple(p.items), p.utility) for p in got[2:]}
    assert tail == {((1,), 3.0), ((1, 2), 6.0)} and all(math.isnan(p.ig) for p in got[2:])
    # Without the relaxed root nothing starts at item 1 (NaN gain), and [2] never appears alone.
    plain = {tuple(p.items) for p in core.mine_patterns_generic(td, NAN_Y, 2, 5, L, 0.0)}
    assert plain == {(3,)}


# ------------------------------------------------------------------------------------------------
# Relaxed pools
# ------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("L", [3, 5, -1])
def test_relaxed_without_columns_is_the_generic_result(random_store, L):
    for tx, item_col, y, _ in clean_cases(random_store, 3, 6, 0.0, want=3):
        td = core.TransactionDataCpp(tx, 0, item_col)
        base = as_tuples(core.mine_patterns_generic(td, y, 2, 6, L, 0.0))
        assert as_tuples(core.mine_patterns_relaxed(td, y, 2, 6, L, 0.0, [])) == base
        # A column no item has: the same patterns, ranked by gain.
        resorted = as_tuples(core.mine_patterns_relaxed(td, y, 2, 6, L, 0.0, [99]))
        assert resorted == sorted(base, key=lambda e: -e[2])


# ------------------------------------------------------------------------------------------------
# Deadlines
# ------------------------------------------------------------------------------------------------

def deadline_store(n_rows):
    # Item i alone in i rows of utility 1 (twu and rank by id), labelled 1; the other rows are empty
    # and labelled 0. One step per row, then one per saving step from the last rank.
    tx, y = [], []
    for i in range(1, 11):
        tx += [[(i, 1.0)]] * i
        y += [1] * i
    tx += [[]] * (n_rows - len(tx))
    y += [0] * (n_rows - len(y))
    return core.TransactionDataCpp(tx), np.array(y)


def test_deadline_in_the_seeding_scan_returns_nothing():
    td, y = deadline_store(300)
    assert core.mine_patterns_generic(td, y, 2, 10, 2, 0.0, timeout_s=1e-9) == []
    assert core.mine_patterns_relaxed(td, y, 2, 10, 3, 0.0, [9], timeout_s=1e-9) == []
    assert len(core.mine_patterns_generic(td, y, 2, 10, 2, 0.0)) == 10


def test_deadline_in_the_search_keeps_what_was_saved():
    # 250 rows: steps 251-255 save [10], [9], [8], [7], [6]; the clock is read at step 256.
    td, y = deadline_store(250)
    got = core.mine_patterns_generic(td, y, 2, 10, 2, 0.0, timeout_s=1e-9)
    assert [(list(p.items), p.utility) for p in got] == [([6], 6.0), ([7], 7.0), ([9], 9.0), ([10], 10.0),
                                                         ([8], 8.0)]
    assert len(core.mine_patterns_generic(td, y, 2, 10, 2, 0.0, timeout_s=float("inf"))) == 10
    # The relaxed miner still merges and sorts: [10] (relaxed) and [9] .. [6], largest gain first.
    rel = core.mine_patterns_relaxed(td, y, 2, 3, 3, 0.0, [9], timeout_s=1e-9)
    gains = {i: np_gain(np.nonzero(np.repeat(np.arange(1, 11), np.arange(1, 11)) == i)[0], y) for i in range(6, 11)}
    expected = sorted(gains, key=lambda i: -gains[i])[:3]
    assert [p.items for p in rel] == [[i] for i in expected]
    for p in rel:
        assert math.isclose(p.ig, gains[p.items[0]])


# ------------------------------------------------------------------------------------------------
# Module functions
# ------------------------------------------------------------------------------------------------

def test_store_without_items():
    td = core.TransactionDataCpp([[], []])
    assert core.mine_patterns_generic(td, np.array([0, 1]), 2, 3, -1, 0.0) == []
    assert core.mine_patterns_relaxed(td, np.array([0, 1]), 2, 3, 4, 0.0, [0]) == []


BAD = [
    (dict(K=0), ValueError, "K (topK) must be > 0, got 0"),
    (dict(L=0), ValueError, "L must be -1 or >= 1, got 0"),
    (dict(G=-1.0), ValueError, "G must be >= 0, got -1.000000"),
    (dict(n_cls=1), ValueError, "n_cls must be >= 2, got 1"),
    (dict(ytrain=np.zeros((7, 1))), ValueError, "ytrain must be 1-D, got 2-D"),
]


@pytest.mark.parametrize("fn", ["mine_patterns_generic", "mine_patterns_relaxed"])
@pytest.mark.parametrize("kwargs, exc, msg", BAD, ids=["K", "L", "G", "n_cls", "ytrain-2d"])
def test_module_functions_refuse(fn, kwargs, exc, msg):
    args = dict(td=core.TransactionDataCpp(REGRESSION_TX), ytrain=REGRESSION_Y, n_cls=2, K=3, L=3, G=0.0)
    if fn == "mine_patterns_relaxed":
        args["relaxed_cols"] = [0]
    with pytest.raises(exc) as e:
        getattr(core, fn)(**{**args, **kwargs})
    assert type(e.value) is exc and str(e.value) == msg


def test_nan_G_fails_every_gate():
    td = core.TransactionDataCpp(REGRESSION_TX)
    assert core.mine_patterns_generic(td, REGRESSION_Y, 2, 3, -1, float("nan")) == []
    assert core.mine_patterns(td, REGRESSION_Y, 2, 3, 5, float("nan")) == []


# ------------------------------------------------------------------------------------------------
# Random stores against the step-by-step model: exact heap arrays
# ------------------------------------------------------------------------------------------------

def same_heap_array(got, expected):
    """Same entries in the same order, utilities and gains bit for bit (NaN matches NaN)."""
    assert [(list(p.items), p.utility) for p in got] == [(list(i), u) for u, i, _ in expected]
    for p, (_, _, g) in zip(got, expected):
        assert (math.isnan(p.ig) and math.isnan(g)) or p.ig == g, p.items


def model_stores(random_rows, n_stores, seed):
    """Stores with empty rows, repeated ids, a few negative utilities, shared columns and labels
    outside the classes."""
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(n_stores):
        n_items = int(rng.integers(3, 12))
        rows = random_rows(rng, int(rng.integers(5, 40)), n_items, max_len=6)
        item_col = [int(c) for c in rng.integers(0, int(rng.integers(2, n_items + 1)), size=n_items)]
        n_cls = int(rng.integers(2, 4))
        y = rng.integers(-1, n_cls + 1, size=len(rows))
        out.append((core.TransactionDataCpp(rows, n_items, item_col), y, n_cls))
    return out


@pytest.mark.parametrize("eucs", [True, False])
@pytest.mark.parametrize("L", [1, 2, 3, 4, -1])
def test_random_stores_match_the_model_heap_arrays(clean_env, make_random_rows, eucs, L):
    force_eucs(clean_env, eucs)
    env = model.EucsEnv(enabled=eucs, min_items=0, max_density=1.0)
    for td, y, n_cls in model_stores(make_random_rows, 30, 17 + L):
        for K, G in ((1, 0.0), (3, 0.02), (8, 0.0)):
            same_heap_array(core.mine_patterns_generic(td, y, n_cls, K, L, G),
                            model.model_result(td, y, n_cls, K, L, G, None, env))
            if L == 2:
                continue  # L = 2 relaxed mining is the L=2 hot path's
            for cols in ([0], [0, 1]):
                same_heap_array(core.mine_patterns_relaxed(td, y, n_cls, K, L, G, cols),
                                model.model_result(td, y, n_cls, K, L, G, cols, env))

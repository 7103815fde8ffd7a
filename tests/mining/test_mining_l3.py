import math

import numpy as np
import pytest

import _tarsel_core as core

from l3_model import serial_model
from l3_ref import brute_force, gain

LN2 = math.log(2.0)


def H(*counts):
    n = sum(counts)
    return -sum(c / n * math.log(c / n) for c in counts if c > 0)


def mine(rows, n_items, item_col, labels, K, G, n_cls=2, timeout_s=0.0):
    td = core.TransactionDataCpp(rows, n_items, item_col)
    return core.mine_patterns_l3(td, np.asarray(labels, dtype=np.int64), n_cls, K, G, timeout_s)


def as_array(patterns):
    return [(p.utility, tuple(p.items), p.ig) for p in patterns]


def same_array(got, want):
    assert [(u, items) for u, items, _ in got] == [(u, items) for u, items, _ in want]
    for (_, _, g1), (_, _, g2) in zip(got, want):
        assert (math.isnan(g1) and math.isnan(g2)) or g1 == pytest.approx(g2, rel=1e-12, abs=1e-15)


@pytest.fixture(scope="session")
def int_store(random_store):
    """Stores for exact heap arrays: every column present in every row, uniform bins, integer
    utilities and uniform labels; one rare item keeps the starting threshold low so pairs and
    triples can qualify."""
    def make(seed, n_rows, n_cols, n_bins, n_cls=2):
        return random_store(np.random.default_rng(seed), n_rows, n_cols, n_bins, n_cls=n_cls, p_missing=0.0,
                            skew=None, lean=False, int_utilities=True, rare_item=True)
    return make


# ---- hand-worked stores --------------------------------------------------------------------------

# Items 1, 2, 3 in columns 0, 1, 2; TWU 14, 15, 13 gives the rank order 3, 1, 2.
HAND_ROWS = [[(1, 2.0), (2, 3.0), (3, 1.0)], [(1, 2.0), (3, 1.0)], [(2, 3.0), (3, 1.0)], [(1, 2.0), (2, 3.0)]]
HAND_LABELS = [0, 1, 0, 1]


def test_hand_store_heap_array(clean_env):
    # Starting threshold: the smallest RIU (3). Singles are offered from the top rank down (2, 1, 3),
    # the pairs of item 3 from the last to the first, the thread heap is merged in stored order,
    # and the one triple (3, 1, 2) shares row 0 only, judged against the rows of item 3.
    g_single = LN2 - 0.75 * H(2, 1)
    want = [(3.0, (3,), g_single), (6.0, (3, 1), 0.0), (6.0, (1,), g_single), (9.0, (2,), g_single),
            (10.0, (1, 2), 0.0), (8.0, (3, 2), LN2), (6.0, (3, 1, 2), H(2, 1) - (2 / 3) * LN2)]
    got = as_array(mine(HAND_ROWS, 3, [0, 1, 2], HAND_LABELS, K=10, G=-1.0))
    same_array(got, want)


def test_hand_store_full_heap_evicts(clean_env):
    # K = 2: the starting threshold is the 2nd RIU (6), so single 3 never enters. The pairs (3, 2)
    # and (1, 2) evict single 1, then pair (3, 2); item 3's bound (6 + 3 = 9) equals the threshold,
    # so the triple phase runs, and its triple (6) stays below it.
    got = as_array(mine(HAND_ROWS, 3, [0, 1, 2], HAND_LABELS, K=2, G=-1.0))
    same_array(got, [(9.0, (2,), LN2 - 0.75 * H(2, 1)), (10.0, (1, 2), 0.0)])


def test_hand_store_gain_gate(clean_env):
    # G = 0.2: the zero-gain pairs are dropped as candidates, so item 3 keeps one pair and no triple.
    g_single = LN2 - 0.75 * H(2, 1)
    got = as_array(mine(HAND_ROWS, 3, [0, 1, 2], HAND_LABELS, K=10, G=0.2))
    same_array(got, [(3.0, (3,), g_single), (8.0, (3, 2), LN2), (6.0, (1,), g_single), (9.0, (2,), g_single)])


# Item 1 and item 2 are in every row: the pair (1, 2) covers all rows and has a NaN gain. Ranks 1, 2, 3
# (TWU 20.5, 20.5, 21; the tie goes to the lower id).
NAN_ROWS = [[(1, 1.0), (2, 1.0), (3, 5.0)]] * 3 + [[(1, 1.0), (2, -1.25)]] * 2
NAN_LABELS = [0, 0, 1, 1, 1]


def test_nan_gain_pair_starts_a_triple(clean_env):
    # The NaN pair is never saved but counts in item 1's triple bound (5.5 + 15 = 20.5), so the triple
    # phase runs for item 1 and finds (1, 2, 3), judged against item 1's rows (all five).
    g = H(2, 3) - 0.6 * H(2, 1)
    got = as_array(mine(NAN_ROWS, 3, [0, 1, 2], NAN_LABELS, K=10, G=0.0))
    same_array(got, [(15.0, (3,), g), (18.0, (2, 3), g), (18.0, (1, 3), g), (21.0, (1, 2, 3), g)])


def test_nan_gain_bound_differs_from_strict_gate(clean_env):
    # The reference with the strict gain test in the bound loses the triple that the miner finds:
    # the test above tells the two rules apart.
    strict = serial_model(NAN_ROWS, 3, [0, 1, 2], NAN_LABELS, 2, 10, 0.0, mend=False)
    assert [items for _, items, _ in strict] == [(3,), (2, 3), (1, 3)]
    got = [items for _, items, _ in as_array(mine(NAN_ROWS, 3, [0, 1, 2], NAN_LABELS, K=10, G=0.0))]
    assert (1, 2, 3) in got and got[:3] == [items for _, items, _ in strict]


# Ranks 1, 3, 2 (TWU 15, 16, 18). Triple (1, 3, 2) holds rows 0-3, one of them unlabelled; item 1's
# rows are 0-4 and 7.
SIZE_ROWS = ([[(1, 1.0), (2, 1.0), (3, 1.0)]] * 4 + [[(1, 1.0)]] + [[(2, 1.0), (3, 1.0)]] * 2
             + [[(1, 1.0), (2, 1.0)]])
SIZE_LABELS = [0, 1, 1, -1, 0, 0, 1, 1]


@pytest.mark.parametrize("bad_label", [-1, 7], ids=["negative", "beyond-n_cls"])
def test_triple_size_counts_unlabelled_rows(clean_env, bad_label):
    labels = [bad_label if y == -1 else y for y in SIZE_LABELS]
    got = {tuple(p.items): p for p in mine(SIZE_ROWS, 3, [0, 1, 2], labels, K=20, G=-1.0)}
    # Parent: item 1's six rows, classes (2, 3); child: four rows, classes (1, 2).
    want = gain([2, 3], 6, [1, 2], 4)
    assert got[(1, 3, 2)].utility == 12.0
    assert got[(1, 3, 2)].ig == pytest.approx(want, rel=1e-12)
    assert want != pytest.approx(gain([2, 3], 6, [1, 2], 3))


# Ranks 1, 2, 3, 4. Pairs (2, 3) and (2, 4) share rows 0, 1, 5, 6; triples (1, 2, 3) and (1, 2, 4)
# share rows 0, 1; (1, 3, 4) has the same rows but another first pair.
DUP_ROWS = ([[(1, 1.0), (2, 1.0), (3, 1.0), (4, 1.0)]] * 2 + [[(1, 1.0), (3, 1.0)], [(1, 1.0), (4, 1.0)],
            [(1, 1.0), (2, 1.0)]] + [[(2, 5.0), (3, 5.0), (4, 5.0)]] * 2)
DUP_LABELS = [0, 1, 1, 0, 1, 0, 1]


def test_duplicate_row_lists_keep_the_lower_ranked_partner(clean_env):
    got = mine(DUP_ROWS, 4, [0, 1, 2, 3], DUP_LABELS, K=50, G=-1.0)
    items = [tuple(p.items) for p in got]
    assert (2, 3) in items and (2, 4) not in items
    assert (1, 2, 3) in items and (1, 2, 4) not in items and (1, 3, 4) in items
    same_array(as_array(got), serial_model(DUP_ROWS, 4, [0, 1, 2, 3], DUP_LABELS, 2, 50, -1.0))


# Rows {1, 5, 6} and {2, 3, 7} have the same length, sum and sum of squares: a filter that took equal
# summaries for equal rows would drop (1, 4) and (1, 2, 4). Ranks 5, 1, 2, 3, 4.
KEY_ROWS = ([[(5, 1.0)]] + [[(5, 1.0)] if t == 4 else [(1, 1.0), (2, 1.0), (3 if t in (1, 5, 6) else 4, 1.0)]
                            for t in range(1, 8)] + [[(3, 1000.0)], [(4, 1000.0)]])
KEY_LABELS = [0, 1, 0, 1, 1, 0, 0, 1, 1, 0]


def test_different_rows_with_alike_summaries_are_both_kept(clean_env):
    got = mine(KEY_ROWS, 5, [0, 1, 2, 3, 4], KEY_LABELS, K=100, G=-1.0)
    items = {tuple(p.items) for p in got}
    assert {(1, 3), (1, 4), (1, 2, 3), (1, 2, 4)} <= items
    same_array(as_array(got), serial_model(KEY_ROWS, 5, [0, 1, 2, 3, 4], KEY_LABELS, 2, 100, -1.0))


# ---- serial path against the step-by-step reference ----------------------------------------------

# (seed, rows, columns, bins, K, G, triples among the result)
SERIAL_CASES = [
    (1, 400, 5, 4, 10, -1.0, False), (2, 400, 5, 4, 150, 0.0, True), (3, 300, 6, 5, 400, 0.001, True),
    (4, 250, 4, 3, 1000, -1.0, True), (14, 500, 7, 4, 30, 0.0005, True), (6, 120, 3, 3, 5, -1.0, False),
    (7, 200, 7, 4, 2000, 0.0, True),
]


@pytest.mark.parametrize("seed, n_rows, n_cols, n_bins, K, G, triples", SERIAL_CASES)
def test_serial_heap_array_matches_reference(int_store, clean_env, seed, n_rows, n_cols, n_bins, K, G, triples):
    rows, n_items, item_col, labels = int_store(seed, n_rows, n_cols, n_bins)
    assert n_items < 33
    got = as_array(mine(rows, n_items, item_col, labels, K, G))
    want = serial_model(rows, n_items, item_col, labels, 2, K, G)
    assert any(len(items) == 3 for _, items, _ in want) == triples
    same_array(got, want)


@pytest.mark.parametrize("seed", [11, 12])
def test_eucs_on_and_off_serial(int_store, clean_env, seed):
    rows, n_items, item_col, labels = int_store(seed, 300, 6, 4, n_cls=3)
    want_off = serial_model(rows, n_items, item_col, labels, 3, 40, 0.0, eucs=False)
    clean_env.setenv("TARSEL_EUCS_ENABLE", "off")
    same_array(as_array(mine(rows, n_items, item_col, labels, 40, 0.0, n_cls=3)), want_off)
    clean_env.setenv("TARSEL_EUCS_ENABLE", "1")
    clean_env.setenv("TARSEL_EUCS_MIN_ITEMS", "0")
    clean_env.setenv("TARSEL_EUCS_MAX_DENSITY", "1")
    want_on = serial_model(rows, n_items, item_col, labels, 3, 40, 0.0, eucs=True)
    same_array(as_array(mine(rows, n_items, item_col, labels, 40, 0.0, n_cls=3)), want_on)
    # With utilities of one sign the triangle prunes nothing that could be saved.
    assert [x[:2] for x in want_on] == [x[:2] for x in want_off]


def eucs_visible_store():
    # Twenty items in columns of their own, three per row: density 3 / 21 (the rare item counts)
    # about 0.14. Negative utilities make the triangle (row sums) smaller than some pair utilities,
    # so pruning by it shows in the result.
    rng = np.random.default_rng(5)
    rows = []
    for _ in range(200):
        items = rng.choice(20, 3, replace=False) + 1
        utils = rng.integers(1, 50, 3) * np.where(rng.random(3) < 0.4, -1, 1)
        rows.append([(int(i), float(u)) for i, u in zip(items, utils)])
    rows[0].append((21, 1.0))
    labels = [int(v) for v in rng.integers(0, 2, 200)]
    return rows, 21, list(range(21)), labels


@pytest.mark.parametrize("density, on", [(None, False), ("0.1", False), ("0.2", True), ("nan", True)],
                         ids=["default", "0.1", "0.2", "nan"])
def test_eucs_default_density_is_one_tenth(clean_env, density, on):
    rows, n_items, item_col, labels = eucs_visible_store()
    clean_env.setenv("TARSEL_EUCS_MIN_ITEMS", "0")
    if density is not None:
        clean_env.setenv("TARSEL_EUCS_MAX_DENSITY", density)
    want_on = serial_model(rows, n_items, item_col, labels, 2, 100, -1.0, eucs=True)
    want_off = serial_model(rows, n_items, item_col, labels, 2, 100, -1.0, eucs=False)
    assert [x[:2] for x in want_on] != [x[:2] for x in want_off]
    same_array(as_array(mine(rows, n_items, item_col, labels, 100, -1.0)), want_on if on else want_off)


@pytest.mark.parametrize("env", [
    {"TARSEL_L3_PAIR_CACHE_ENABLE": "OFF"}, {"TARSEL_L3_PAIR_CACHE_ENABLE": "Disabled"},
    {"TARSEL_L3_PAIR_CACHE_MAX_TIDS": "0"}, {"TARSEL_L3_PAIR_CACHE_MAX_TIDS": "9223372036854775808"},
    {"TARSEL_L3_PAIR_CACHE_MAX_TIDS": "1500"}, {"TARSEL_L3_PAIR_CACHE_ENABLE": "2"},
], ids=["off", "disabled", "budget-0", "budget-2^63", "budget-small", "on-2"])
def test_pair_cache_serial_same_patterns(int_store, clean_env, env):
    rows, n_items, item_col, labels = int_store(21, 400, 6, 4)
    base = as_array(mine(rows, n_items, item_col, labels, 80, 0.0))
    for k, v in env.items():
        clean_env.setenv(k, v)
    same_array(as_array(mine(rows, n_items, item_col, labels, 80, 0.0)), base)


# ---- pattern sets against brute force ------------------------------------------------------------

BRUTE_CASES = [
    (32, 400, 6, 3, 100, 0.002, 3), (34, 300, 10, 3, 500, -1.0, 2), (36, 500, 7, 3, 300, 0.0, 2),
    (37, 400, 6, 4, 400, 0.001, 3), (38, 300, 9, 3, 800, 0.0, 2), (43, 600, 12, 3, 1200, 0.0005, 3),
]


def pattern_set(patterns):
    return {tuple(p.items): (p.utility, p.ig) for p in patterns}


def check_against_brute(got, ref):
    assert set(got) == set(ref)
    for items, (u, g) in ref.items():
        assert got[items][0] == pytest.approx(u, rel=1e-12)
        assert (math.isnan(g) and math.isnan(got[items][1])) or got[items][1] == pytest.approx(g, rel=1e-9, abs=1e-12)


@pytest.mark.parametrize("seed, n_rows, n_cols, n_bins, K, G, n_cls", BRUTE_CASES)
def test_pattern_set_matches_brute_force(int_store, clean_env, seed, n_rows, n_cols, n_bins, K, G, n_cls):
    rows, n_items, item_col, labels = int_store(seed, n_rows, n_cols, n_bins, n_cls=n_cls)
    ref, gap = brute_force(rows, n_items, item_col, labels, n_cls, K, G)
    assert gap > 0  # away from ties at the K-th place
    assert any(len(k) == 3 for k in ref)
    check_against_brute(pattern_set(mine(rows, n_items, item_col, labels, K, G, n_cls=n_cls)), ref)


# ---- above the parallel threshold ----------------------------------------------------------------

@pytest.fixture(scope="module")
def wide_store(int_store):
    rows, n_items, item_col, labels = int_store(41, 700, 10, 5)   # 51 items
    ref, gap = brute_force(rows, n_items, item_col, labels, 2, 1500, 0.0)
    assert gap > 0 and any(len(k) == 3 for k in ref)
    return rows, n_items, item_col, labels, ref


@pytest.mark.parametrize("n_threads", [1, 2, 4, 7])
def test_thread_count_independence(clean_env, restore_threads, wide_store, n_threads):
    rows, n_items, item_col, labels, ref = wide_store
    restore_threads(n_threads)
    check_against_brute(pattern_set(mine(rows, n_items, item_col, labels, 1500, 0.0)), ref)


@pytest.mark.parametrize("K", [300, 1100])   # pairs only; a few dozen triples among them
def test_small_k_in_a_team_against_brute_force(clean_env, restore_threads, wide_store, K):
    # The main heap is full when the triple phase starts: every thread prunes by its K-th entry
    # from its first rank on, and by what the others find.
    rows, n_items, item_col, labels, _ = wide_store
    ref, gap = brute_force(rows, n_items, item_col, labels, 2, K, 0.0)
    assert gap > 0
    restore_threads(4)
    check_against_brute(pattern_set(mine(rows, n_items, item_col, labels, K, 0.0)), ref)


@pytest.mark.parametrize("env", [
    {}, {"TARSEL_L3_PAIR_CACHE_ENABLE": "off"}, {"TARSEL_L3_PAIR_CACHE_MAX_TIDS": "0"},
    {"TARSEL_L3_PAIR_CACHE_MAX_TIDS": "3000"}, {"TARSEL_L3_PAIR_CACHE_MAX_TIDS": "-1"},
    {"TARSEL_EUCS_MAX_DENSITY": "1", "TARSEL_EUCS_MIN_ITEMS": "10"}, {"TARSEL_EUCS_ENABLE": "off"},
], ids=["default", "cache-off", "budget-0", "budget-small", "budget-wraps", "eucs-on", "eucs-off"])
def test_cache_and_eucs_parallel_same_patterns(clean_env, restore_threads, wide_store, env):
    rows, n_items, item_col, labels, ref = wide_store
    restore_threads(4)
    for k, v in env.items():
        clean_env.setenv(k, v)
    check_against_brute(pattern_set(mine(rows, n_items, item_col, labels, 1500, 0.0)), ref)


@pytest.fixture(scope="module")
def long_store(int_store):
    # Lists of about 5000 rows: the pair lists of many first items are long enough to be kept in
    # the cache's arena.
    return int_store(61, 20000, 9, 4)


def all_patterns_sorted(rows, n_items, item_col, labels):
    # A K no heap fills: every qualifying pattern, the same for every team and cache.
    return sorted(as_array(mine(rows, n_items, item_col, labels, 10 ** 6, 0.0)), key=lambda e: e[1])


@pytest.mark.parametrize("repeats, n_threads, env", [
    (False, 1, {}), (False, 4, {}), (False, 4, {"TARSEL_L3_PAIR_CACHE_ENABLE": "off"}),
    (False, 4, {"TARSEL_L3_PAIR_CACHE_MAX_TIDS": "150000"}), (False, 3, {"TARSEL_L3_PAIR_CACHE_MAX_TIDS": "1000000"}),
    # Rows that hold an item twice: joins merge, keys sum row ids; computed ahead all the same.
    (True, 4, {}),
], ids=["1-thread", "4-threads", "4-threads-cache-off", "small-budget", "3-threads-budget", "repeated-ids"])
def test_long_lists_same_patterns_every_way(clean_env, restore_threads, long_store, repeats, n_threads, env):
    rows, n_items, item_col, labels = long_store
    if repeats:
        rows = with_repeated_ids(rows)
    clean_env.setenv("TARSEL_L3_PAIR_CACHE_ENABLE", "off")
    restore_threads(1)
    want = all_patterns_sorted(rows, n_items, item_col, labels)
    assert sum(len(e[1]) == 3 for e in want) > 100
    clean_env.delenv("TARSEL_L3_PAIR_CACHE_ENABLE")
    for k, v in env.items():
        clean_env.setenv(k, v)
    restore_threads(n_threads)
    same_array(all_patterns_sorted(rows, n_items, item_col, labels), want)


@pytest.mark.parametrize("n_threads", [2, 5])
def test_long_lists_top_k_against_brute_force(clean_env, restore_threads, long_store, n_threads):
    # A K the heaps do fill: thresholds rise while ranks are worked, joins computed ahead included.
    rows, n_items, item_col, labels = long_store
    ref, gap = brute_force(rows, n_items, item_col, labels, 2, 1500, 0.0)
    assert gap > 0 and sum(len(k) == 3 for k in ref) > 500
    restore_threads(n_threads)
    check_against_brute(pattern_set(mine(rows, n_items, item_col, labels, 1500, 0.0)), ref)


# ---- module function -----------------------------------------------------------------------------

def test_mine_patterns_dispatches_l3(int_store, clean_env):
    rows, n_items, item_col, labels = int_store(51, 300, 5, 4)
    td = core.TransactionDataCpp(rows, n_items, item_col)
    y = np.asarray(labels, dtype=np.int64)
    a = as_array(core.mine_patterns(td, y, 2, 40, 3, 0.0))
    b = as_array(core.mine_patterns_l3(td=td, ytrain=y, n_cls=2, K=40, G=0.0))
    same_array(a, b)


@pytest.mark.parametrize("kwargs, exc, msg", [
    ({"K": 0, "n_cls": 1}, ValueError, "K must be > 0, got 0"),
    ({"n_cls": 1}, ValueError, "n_cls must be >= 2, got 1"),
], ids=["K-before-n_cls", "n_cls"])
def test_mine_patterns_l3_checks(kwargs, exc, msg):
    td = core.TransactionDataCpp(HAND_ROWS, 3, [0, 1, 2])
    args = {"td": td, "ytrain": np.asarray(HAND_LABELS), "n_cls": 2, "K": 5, "G": 0.0, **kwargs}
    with pytest.raises(exc) as e:
        core.mine_patterns_l3(**args)
    assert type(e.value) is exc and str(e.value) == msg


def test_nan_G_reaches_the_miner_and_saves_nothing(clean_env):
    assert core.mine_patterns_l3(core.TransactionDataCpp(HAND_ROWS, 3, [0, 1, 2]), np.asarray(HAND_LABELS),
                                 2, 5, float("nan")) == []


@pytest.mark.parametrize("timeout_s, empty", [(1e-9, True), (0.0, False), (-1.0, False), (1e300, False),
                                              (float("inf"), False), (float("nan"), False)])
def test_timeout_in_scan_or_no_limit(int_store, clean_env, timeout_s, empty):
    # With 300 rows the clock is first read at row 256, long after a nanosecond has passed.
    rows, n_items, item_col, labels = int_store(61, 300, 4, 3)
    got = mine(rows, n_items, item_col, labels, 30, 0.0, timeout_s=timeout_s)
    assert (got == []) == empty


# ---- rows that hold an item twice ----------------------------------------------------------------

def with_repeated_ids(rows, every=5):
    """Every `every`-th row holds its first item once more (another utility), every 2*`every`-th its
    second item twice more: the item's list then holds that row more than once."""
    out = []
    for t, row in enumerate(rows):
        row = list(row)
        if t % every == 0:
            row.append((row[0][0], row[0][1] + 7.0))
        if t % (2 * every) == 0:
            row += [(row[1][0], 3.0), (row[1][0], 5.0)]
        out.append(row)
    return out


def test_repeated_ids_serial_heap_array(int_store, clean_env):
    # Joins pair the occurrences of a row in order, as merging two sorted lists does.
    rows, n_items, item_col, labels = int_store(71, 120, 5, 3)
    rows = with_repeated_ids(rows, every=3)
    got = as_array(mine(rows, n_items, item_col, labels, 200, -1.0))
    want = serial_model(rows, n_items, item_col, labels, 2, 200, -1.0)
    assert any(len(items) == 3 for _, items, _ in want)
    same_array(got, want)


@pytest.mark.parametrize("n_threads", [1, 4])
def test_repeated_ids_parallel_pattern_set(int_store, clean_env, restore_threads, n_threads):
    # 37 items, a heap that never fills: the pattern set does not depend on the schedule.
    rows, n_items, item_col, labels = int_store(72, 60, 9, 4)
    rows = with_repeated_ids(rows)
    restore_threads(n_threads)
    got = {items: (u, g) for u, items, g in as_array(mine(rows, n_items, item_col, labels, 100000, -1.0))}
    want = {items: (u, g) for u, items, g in serial_model(rows, n_items, item_col, labels, 2, 100000, -1.0)}
    assert n_items >= 33 and any(len(k) == 3 for k in want)
    check_against_brute(got, want)

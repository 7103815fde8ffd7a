"""The L=2 miners: exact heap arrays on hand-worked stores, their gates and edge rules, EUCS, thread
counts, deadlines, the relaxed pools, and the pattern sets against a brute-force SciPy reference."""
import math
import sys

import numpy as np
import pytest

import _tarsel_core as core

import l2_model as model
import l2_ref as ref

LN2 = math.log(2.0)
H13 = -(1 / 3 * math.log(1 / 3) + 2 / 3 * math.log(2 / 3))
H14 = -(0.25 * math.log(0.25) + 0.75 * math.log(0.75))
ON = {"TARSEL_EUCS_MIN_ITEMS": "0", "TARSEL_EUCS_MAX_DENSITY": "1"}  # EUCS on for any store
OFF = {"TARSEL_EUCS_ENABLE": "0"}

# Every test starts without any TARSEL_* switch.
pytestmark = pytest.mark.usefixtures("clean_env")


def use_env(monkeypatch, env):
    for k, v in env.items():
        monkeypatch.setenv(k, v)


def arr(patterns):
    return [(p.utility, p.items) for p in patterns]


def as_set(patterns):
    return {tuple(p.items) for p in patterns}


def full(patterns):
    return sorted((tuple(p.items), p.utility, p.ig) for p in patterns)


# Six rows, items 1 and 2 of one column. Ranks (weighted utility ascending): 1, 2, 4, 3.
# Pairs with a gain: (2, 4) utility 8 and (1, 3) utility 6; (1, 4), (2, 3), (4, 3) split the classes evenly.
HAND_ROWS = [[(1, 1.0), (3, 2.0), (4, 1.0)], [(1, 1.0), (3, 2.0)], [(2, 3.0), (3, 2.0), (4, 1.0)],
             [(2, 3.0), (4, 1.0)], [(1, 1.0), (4, 1.0)], [(2, 3.0), (3, 2.0)]]
HAND_COLS = [0, 0, 1, 2]
HAND_Y = np.array([0, 0, 1, 1, 1, 0])
G_HAND = 0.01
IG_A = LN2 - H13        # items 1 and 2
IG_B = LN2 - 4 / 6 * H14  # items 3, 4 and the pairs (2, 4), (1, 3)


@pytest.fixture
def hand():
    return core.TransactionDataCpp(HAND_ROWS, 4, HAND_COLS)


@pytest.mark.parametrize("K, expected, igs", [
    # all four singles fill the heap below K; the thread heap [(1,3), (2,4)] is merged in stored order
    (10, [(3.0, [1]), (4.0, [4]), (8.0, [2, 4]), (8.0, [3]), (6.0, [1, 3]), (9.0, [2])],
     [IG_A, IG_B, IG_B, IG_B, IG_B, IG_A]),
    # threshold 4: item 1 misses it; both pairs then replace the top of a full heap
    (3, [(8.0, [3]), (9.0, [2]), (8.0, [2, 4])], [IG_B, IG_A, IG_B]),
], ids=["K=10", "K=3"])
def test_heap_array_hand_store(hand, K, expected, igs):
    got = core.mine_patterns_l2(hand, HAND_Y, 2, K, G_HAND)
    assert arr(got) == expected
    assert [p.ig for p in got] == pytest.approx(igs, rel=1e-12)
    assert arr(core.mine_patterns(hand, HAND_Y, 2, K, 2, G_HAND)) == expected


def test_pair_children_offered_from_last_kept():
    # item 1 (lowest rank) pairs with 2, 3, 4, 5 at utilities 5, 7, 6, 8; they reach the thread heap
    # as 8, 6, 7, 5, which is then merged in its stored order
    rows = [[(1, 1.0), (2, 4.0)], [(1, 1.0), (3, 6.0)], [(1, 1.0), (4, 5.0)], [(1, 1.0), (5, 7.0)], [(2, 30.0)],
            [(3, 30.0)], [(4, 33.0)], [(5, 34.0)], []]
    td = core.TransactionDataCpp(rows, 5, [0, 1, 2, 3, 4])
    got = core.mine_patterns_l2(td, np.array([0] * 8 + [1]), 2, 10, 0.001)
    assert arr(got) == [(4.0, [1]), (7.0, [1, 3]), (5.0, [1, 2]), (8.0, [1, 5]), (36.0, [3]), (38.0, [4]),
                        (6.0, [1, 4]), (41.0, [5]), (34.0, [2])]


def test_gain_gate_drops_weak_items_everywhere(hand):
    # items 1 and 2 have gain 0.0566: as singles, as outer items and as partners they are gone
    got = core.mine_patterns_l2(hand, HAND_Y, 2, 10, 0.1)
    assert arr(got) == [(4.0, [4]), (8.0, [3])]


SAME_COL_ROWS = [[(1, 2.0), (2, 1.0)], [(1, 2.0), (2, 1.0)], [(1, 2.0)], [(3, 1.0)]]


@pytest.mark.parametrize("item_col, expected", [
    ([0, 1, 2], [(1.0, [3]), (6.0, [1]), (2.0, [2]), (6.0, [2, 1])]),
    ([0, 0, 1], [(1.0, [3]), (6.0, [1]), (2.0, [2])]),
    ([7], [(1.0, [3]), (6.0, [1]), (2.0, [2]), (6.0, [2, 1])]),  # shorter than the items: built as ids
], ids=["distinct-columns", "same-column", "default-columns"])
def test_same_column_never_pairs(item_col, expected):
    if item_col == [7]:
        td = core.TransactionDataCpp(SAME_COL_ROWS, 3)
    else:
        td = core.TransactionDataCpp(SAME_COL_ROWS, 3, item_col)
    got = core.mine_patterns_l2(td, np.array([0, 0, 1, 1]), 2, 10, G_HAND)
    assert arr(got) == expected


@pytest.mark.parametrize("eucs", [False, True], ids=["eucs-off", "eucs-on"])
def test_duplicate_row_lists_per_first_item(monkeypatch, eucs):
    # every pair holds rows 0 and 1; ranks 1, 2, 3, 4. Per first item only the smallest second rank
    # survives, pairs of different first items are all kept (with EUCS, also when the pair figures
    # come from the triangle cells)
    use_env(monkeypatch, ON if eucs else {})
    rows = [[(1, 1.0), (2, 1.0), (3, 1.0), (4, 1.0)]] * 2 + [[(2, 1.0)], [(3, 2.0)], [(4, 4.0)]]
    td = core.TransactionDataCpp(rows, 4, [0, 1, 2, 3])
    got = core.mine_patterns_l2(td, np.array([0, 0, 1, 1, 1]), 2, 10, G_HAND)
    assert as_set(got) == {(1,), (2,), (3,), (4,), (1, 2), (2, 3), (3, 4)}
    assert all(p.utility == 4.0 for p in got if len(p.items) == 2)


@pytest.mark.parametrize("rows, y, n_items, cols, expected", [
    # item 1 is in every row (gain NaN) but ranks second: a negative row sinks its weighted utility
    ([[(1, 1.0), (2, 2.0)], [(1, 1.0), (2, 2.0)], [(1, 1.0), (3, 2.0)], [(1, 1.0), (3, 2.0)],
      [(1, 1.0), (4, -20.0)]], [0, 0, 1, 1, 0], 4, [0, 1, 1, 2], {(2,), (3,), (1, 2), (1, 3)}),
    # items 1 and 5 in every row rank last: they are accepted as second items, their pair covers every
    # row (gain NaN) and is never saved; (2, 5) repeats the rows of (2, 1) and is dropped
    ([[(1, 1.0), (2, 2.0), (5, 0.5)], [(1, 1.0), (2, 2.0), (5, 0.5)], [(1, 1.0), (3, 2.0), (5, 0.5)],
      [(1, 1.0), (3, 2.0), (5, 0.5)]], [0, 0, 1, 1], 5, [0, 1, 1, 2, 3], {(2,), (3,), (2, 1), (3, 1)}),
], ids=["nan-item-first", "nan-item-second"])
def test_nan_gain_items_still_pair(rows, y, n_items, cols, expected):
    td = core.TransactionDataCpp(rows, n_items, cols)
    got = core.mine_patterns_l2(td, np.array(y), 2, 10, G_HAND)
    assert as_set(got) == expected
    assert all(not math.isnan(p.ig) for p in got)


@pytest.mark.parametrize("eucs", [False, True], ids=["eucs-off", "eucs-on"])
def test_equal_pair_figures_on_different_rows_both_kept(monkeypatch, eucs):
    # (1, 2) and (1, 3) have one row each, one label, utility 3 and row total 3, but not the same row
    use_env(monkeypatch, ON if eucs else {})
    rows = [[(1, 1.0), (2, 2.0)], [(1, 1.0), (3, 2.0)], [(2, 5.0)], [(3, 6.0)], [(4, 1.0)]]
    td = core.TransactionDataCpp(rows, 4, [0, 1, 2, 3])
    y = [0, 0, 1, 1, 1]
    got = core.mine_patterns_l2(td, np.array(y), 2, 10, G_HAND)
    assert {(1, 2), (1, 3)} <= as_set(got)
    assert [(p.utility, p.items, p.ig) for p in got] == [
        (u, i, g) for u, i, g in model.serial_model(rows, 4, [0, 1, 2, 3], y, 2, 10, G_HAND, eucs)]


@pytest.mark.parametrize("eucs", [False, True], ids=["eucs-off", "eucs-on"])
@pytest.mark.parametrize("copies", [1, 6000], ids=["serial-scan", "spread-scan"])
def test_row_holding_an_id_twice(monkeypatch, restore_threads, copies, eucs):
    # item 1 twice in row 0: it enters its list twice, the merge with item 2 meets that row once
    use_env(monkeypatch, ON if eucs else {})
    rows = [[(1, 1.0), (1, 2.0), (2, 3.0)], [(2, 3.0)], [(1, 1.0)]] * copies
    td = core.TransactionDataCpp(rows, 2, [0, 1])
    core.openmp_set_num_threads(4)
    got = core.mine_patterns_l2(td, np.tile([0, 1, 1], copies), 2, 10, G_HAND)
    assert arr(got) == [(5.0 * copies, [2, 1]), (6.0 * copies, [2])]  # item 1 holds every row: gain NaN


# Pair triangle: (1, 2) has utility 3 below the threshold 6 and the same rows as (1, 3) (utility 12).
# Without EUCS (1, 2) is kept, shadows (1, 3) and is then too small to save; with EUCS it is pruned
# before the duplicate filter sees it, so (1, 3) is saved.
PAIR_TRI = ([[(1, 1.0), (2, 0.5), (3, 5.0)], [(1, 1.0), (2, 0.5), (3, 5.0)], [(2, 0.5)], [(3, 3.0)],
             [(4, 6.0)]], [0, 0, 1, 1, 1], 4, [0, 1, 2, 3], 2, {(3,), (2, 3)}, {(3,), (1, 3)})
# Row triangle: a negative item makes the rows of (1, 2) worth 0.5 each although the pair itself has
# utility 12 above the threshold 6.2; only EUCS prunes it.
ROW_TRI = ([[(1, 3.0), (2, 3.0), (3, -5.5)], [(1, 3.0), (2, 3.0), (3, -5.5)], [(1, 0.1), (4, 50.0)],
            [(2, 0.2), (5, 51.0)], [(3, 10.0)]], [0, 0, 1, 1, 1], 5, [0, 1, 2, 0, 1], 3,
           {(5,), (4,), (1, 2)}, {(2,), (5,), (4,)})


@pytest.mark.parametrize("case", [PAIR_TRI, ROW_TRI], ids=["pair-triangle", "row-triangle"])
@pytest.mark.parametrize("env, on", [
    ({}, False),  # 32 items at least by default
    (ON, True),
    ({**ON, "TARSEL_EUCS_MAX_DENSITY": "nan"}, True),  # a NaN limit never turns EUCS off
    ({**ON, "TARSEL_EUCS_ENABLE": "Off"}, False),
    ({**ON, "TARSEL_EUCS_ENABLE": "", "TARSEL_EUCS_ENABLED": "off"}, True),
    ({"TARSEL_EUCS_MIN_ITEMS": "0"}, False),  # density above 0.2
    ({**ON, "TARSEL_EUCS_MAX_CELLS": "5"}, False),
], ids=["defaults", "on", "nan-density", "switch-off", "empty-switch", "dense", "cells"])
def test_eucs_triangles(monkeypatch, case, env, on):
    rows, y, n_items, cols, K, off_set, on_set = case
    use_env(monkeypatch, env)
    td = core.TransactionDataCpp(rows, n_items, cols)
    got = core.mine_patterns_l2(td, np.array(y), 2, K, G_HAND)
    assert as_set(got) == (on_set if on else off_set)


def big_store(random_store, seed, n_rows, n_cols=12, n_bins=8):
    rows, n_items, item_col, y = random_store(np.random.default_rng(seed), n_rows, n_cols, n_bins)
    return rows, n_items, item_col, y, core.TransactionDataCpp(rows, n_items, item_col)


@pytest.fixture(scope="module")
def store_96(random_store):
    return big_store(random_store, 11, 1500)


@pytest.mark.parametrize("eucs", [True, False], ids=["eucs-default", "eucs-off"])
@pytest.mark.parametrize("K", [15, 120])
def test_threads_and_reference(store_96, restore_threads, monkeypatch, eucs, K):
    rows, n_items, item_col, y, td = store_96
    if not eucs:
        monkeypatch.setenv("TARSEL_EUCS_ENABLE", "0")
    s = ref.Scores(rows, n_items, item_col, y, 2, K)
    assert np.sum(s.twu >= s.min_util) >= 65  # the pair loop runs in parallel
    want, margin = ref.top(ref.l2_candidates(s, 0.0), K, key=lambda e: e[1])
    assert margin > 1e-6 and len(want) == K
    results = []
    for threads in (1, 2, 4):
        core.openmp_set_num_threads(threads)
        results.append(full(core.mine_patterns_l2(td, y, 2, K, 0.0)))
    assert results[0] == results[1] == results[2]
    got = {e[0]: e for e in results[0]}
    assert set(got) == {e[0] for e in want}
    for items, u, g in want:
        assert got[items][1] == pytest.approx(u, rel=1e-10)
        assert got[items][2] == pytest.approx(g, rel=1e-9, abs=1e-12)


@pytest.fixture(scope="module")
def store_17k(random_store):
    return big_store(random_store, 12, 17000)


def test_spread_scan_matches_single_thread(store_17k, restore_threads):
    # enough rows for the row scan to run on all threads; the EUCS triangles are on by default
    rows, n_items, item_col, y, td = store_17k
    K = 150
    s = ref.Scores(rows, n_items, item_col, y, 2, K)
    want, margin = ref.top(ref.l2_candidates(s, 0.0), K, key=lambda e: e[1])
    assert margin > 1e-6 and sum(len(e[0]) == 2 for e in want) > 20
    results = []
    for threads in (1, 3, 4):
        core.openmp_set_num_threads(threads)
        results.append(full(core.mine_patterns_l2(td, y, 2, K, 0.0)))
    assert results[0] == results[1] == results[2]
    assert {e[0] for e in results[0]} == {e[0] for e in want}


@pytest.mark.parametrize("seed, G", [(3, 0.0), (4, 0.004), (5, 0.02)])
def test_small_random_stores_against_reference(random_store, seed, G):
    rows, n_items, item_col, y = random_store(np.random.default_rng(seed), 400, 5, 4)
    td = core.TransactionDataCpp(rows, n_items, item_col)
    for K in (5, 25):
        s = ref.Scores(rows, n_items, item_col, y, 2, K)
        want, margin = ref.top(ref.l2_candidates(s, G), K, key=lambda e: e[1])
        assert margin > 1e-6
        assert as_set(core.mine_patterns_l2(td, y, 2, K, G)) == {e[0] for e in want}


@pytest.mark.parametrize("timeout", [0.0, -1.0, float("nan"), 1e300, float("inf")])
def test_no_limit_timeouts(hand, timeout):
    assert arr(core.mine_patterns_l2(hand, HAND_Y, 2, 10, G_HAND, timeout)) == arr(
        core.mine_patterns_l2(hand, HAND_Y, 2, 10, G_HAND))


def test_deadline_in_scan_gives_nothing(random_store):
    rows, n_items, item_col, y, td = big_store(random_store, 5, 300, 4, 4)
    assert core.mine_patterns_l2(td, y, 2, 10, 0.0, timeout_s=1e-9) == []
    res = core.mine_patterns_l2_augmented_patterns(td, y, 2, 10, 0.0, [1], 3, timeout_s=1e-9)
    assert res.patterns == [] and res.relaxed_patterns == []
    assert core.mine_patterns_l2_augmented_patterns_v2(td, y, 2, 10, 0.0, [1], timeout_s=1e-9) == []


def test_deadline_in_spread_scan_gives_nothing(store_17k, restore_threads):
    rows, n_items, item_col, y, td = store_17k
    core.openmp_set_num_threads(4)
    assert core.mine_patterns_l2(td, y, 2, 10, 0.0, timeout_s=1e-9) == []


def test_deadline_in_pair_loop_keeps_singles(hand):
    # fewer than 256 rows: the scan never reads the clock, the first outer rank does
    got = core.mine_patterns_l2(hand, HAND_Y, 2, 10, G_HAND, timeout_s=1e-9)
    assert arr(got) == [(3.0, [1]), (4.0, [4]), (9.0, [2]), (8.0, [3])]


def test_deadline_in_parallel_pair_loop_drops_thread_heaps(random_store, restore_threads):
    rows, n_items, item_col, y, td = big_store(random_store, 8, 200)
    core.openmp_set_num_threads(4)
    s = ref.Scores(rows, n_items, item_col, y, 2, n_items)
    assert np.sum(s.twu >= s.min_util) >= 65
    singles = {e[0] for e in ref.l2_candidates(s, 0.0) if len(e[0]) == 1}
    assert any(len(e[0]) == 2 for e in ref.l2_candidates(s, 0.0))
    got = core.mine_patterns_l2(td, y, 2, n_items, 0.0, timeout_s=1e-9)
    assert as_set(got) == singles


def test_relaxed_step_counter_spans_scan_and_pairs(hand):
    # 42 copies of the hand store: 252 scan steps, then outer rank 2 (253), its partner (254), outer
    # rank 1 (255) and its first partner (256): the call ends there, keeping what rank 2 saved.
    rows, y = HAND_ROWS * 42, np.tile(HAND_Y, 42)
    td = core.TransactionDataCpp(rows, 4, HAND_COLS)
    full_run = core.mine_patterns_l2_augmented_patterns(td, y, 2, 10, G_HAND, [2], 3)
    assert as_set(full_run.patterns) == {(1,), (2,), (3,), (1, 3)}
    assert as_set(full_run.relaxed_patterns) == {(4,), (4, 3), (2, 4)}
    cut = core.mine_patterns_l2_augmented_patterns(td, y, 2, 10, G_HAND, [2], 3, timeout_s=1e-9)
    assert as_set(cut.patterns) == {(1,), (2,), (3,)}
    assert as_set(cut.relaxed_patterns) == {(4,), (4, 3)}
    # 41 copies: 246 + 9 steps, the clock is never read
    td41 = core.TransactionDataCpp(HAND_ROWS * 41, 4, HAND_COLS)
    y41 = np.tile(HAND_Y, 41)
    done = core.mine_patterns_l2_augmented_patterns(td41, y41, 2, 10, G_HAND, [2], 3, timeout_s=1e-9)
    assert as_set(done.relaxed_patterns) == {(4,), (4, 3), (2, 4)}


def test_quota_miner_hand_store(hand):
    res = core.mine_patterns_l2_augmented_patterns(hand, HAND_Y, 2, 10, G_HAND, [2], 3)
    assert arr(res.patterns) == [(3.0, [1]), (6.0, [1, 3]), (8.0, [3]), (9.0, [2])]
    # item 4 is relaxed: its pairs skip the gain gate; (1, 4) ties the full pool's threshold 0
    assert arr(res.relaxed_patterns) == [(6.0, [4, 3]), (4.0, [4]), (8.0, [2, 4])]
    assert [p.ig for p in res.relaxed_patterns] == pytest.approx([0.0, IG_B, IG_B], abs=1e-12)


def test_merging_miner_hand_store(hand):
    got = core.mine_patterns_l2_augmented_patterns_v2(hand, HAND_Y, 2, 10, G_HAND, [2])
    assert arr(got) == [(6.0, [1, 3]), (8.0, [3]), (8.0, [2, 4]), (4.0, [4]), (3.0, [1]), (9.0, [2]),
                        (6.0, [4, 3]), (4.0, [1, 4])]
    # K = 3: pools of three, threshold 4; (2, 4) loses the gain tie to the earlier relaxed single
    assert arr(core.mine_patterns_l2_augmented_patterns_v2(hand, HAND_Y, 2, 3, G_HAND, [2])) == [
        (6.0, [1, 3]), (8.0, [3]), (4.0, [4])]


@pytest.mark.parametrize("K, quota, n_ord, n_rel", [
    (5, 9, 1, 4), (5, 2, 3, 2), (5, 0, 5, 0), (1, 1, 0, 1), (1, 0, 1, 0), (2, 2, 1, 1),
])
def test_quota_split(store_96, K, quota, n_ord, n_rel):
    rows, n_items, item_col, y, td = store_96
    res = core.mine_patterns_l2_augmented_patterns(td, y, 2, K, 0.0, [3], quota)
    assert (len(res.patterns), len(res.relaxed_patterns)) == (n_ord, n_rel)
    relaxed_items = {i + 1 for i in range(n_items) if item_col[i] == 3}
    assert all(relaxed_items & set(p.items) for p in res.relaxed_patterns)
    assert not any(relaxed_items & set(p.items) for p in res.patterns)


def test_relaxed_pool_needs_no_gain(store_96):
    rows, n_items, item_col, y, td = store_96
    relaxed_items = {i + 1 for i in range(n_items) if item_col[i] == 5}
    # no gain reaches G: every ordinary pattern fails, every relaxed single stays; pairs would need a
    # partner above G
    res = core.mine_patterns_l2_augmented_patterns(td, y, 2, 60, 10.0, [5], 30)
    assert res.patterns == []
    assert as_set(res.relaxed_patterns) == {(i,) for i in relaxed_items}
    G = 0.02
    res = core.mine_patterns_l2_augmented_patterns(td, y, 2, 1000, G, [5], 999)
    assert all(p.ig > G for p in res.patterns)
    assert any(len(p.items) == 2 and p.ig <= G for p in res.relaxed_patterns)


@pytest.mark.parametrize("relaxed, expected", [
    ([], {(2,), (3,)}),  # the ordinary item of NaN gain starts no pair
    ([0], {(2,), (3,), (1,), (1, 2), (1, 3)}),  # relaxed, it does; its single goes to the gain pool
])
def test_relaxed_miners_refuse_ordinary_nan_item(relaxed, expected):
    rows = [[(1, 1.0), (2, 2.0)], [(1, 1.0), (2, 2.0)], [(1, 1.0), (3, 2.0)], [(1, 1.0), (3, 2.0)],
            [(1, 1.0), (4, -20.0)]]
    td = core.TransactionDataCpp(rows, 4, [0, 1, 1, 2])
    y = np.array([0, 0, 1, 1, 0])
    res = core.mine_patterns_l2_augmented_patterns(td, y, 2, 10, G_HAND, relaxed, 5)
    assert as_set(res.patterns) | as_set(res.relaxed_patterns) == expected
    assert as_set(core.mine_patterns_l2_augmented_patterns_v2(td, y, 2, 10, G_HAND, relaxed)) == expected


@pytest.mark.parametrize("relaxed, expected", [
    ([], {(2,), (3,)}),  # the hot path also returns (2, 1) and (3, 1); here item 1 (gain NaN) joins nothing
    ([0], {(2,), (3,), (1,), (2, 1), (3, 1)}),
])
def test_relaxed_miners_refuse_ordinary_nan_second_item(relaxed, expected):
    rows = [[(1, 1.0), (2, 2.0), (5, 0.5)], [(1, 1.0), (2, 2.0), (5, 0.5)], [(1, 1.0), (3, 2.0), (5, 0.5)],
            [(1, 1.0), (3, 2.0), (5, 0.5)]]
    td = core.TransactionDataCpp(rows, 5, [0, 1, 1, 2, 3])
    y = np.array([0, 0, 1, 1])
    assert {(2, 1), (3, 1)} <= as_set(core.mine_patterns_l2(td, y, 2, 10, G_HAND))
    res = core.mine_patterns_l2_augmented_patterns(td, y, 2, 10, G_HAND, relaxed, 5)
    assert as_set(res.patterns) | as_set(res.relaxed_patterns) == expected
    assert as_set(core.mine_patterns_l2_augmented_patterns_v2(td, y, 2, 10, G_HAND, relaxed)) == expected


def test_merging_miner_sorts_nan_last():
    # items 1 and 5 in every row: as relaxed items their single and their pair have gain NaN
    rows = [[(1, 1.0), (2, 2.0), (5, 0.5)], [(1, 1.0), (2, 2.0), (5, 0.5)], [(1, 1.0), (3, 2.0), (5, 0.5)],
            [(1, 1.0), (3, 2.0), (5, 0.5)]]
    td = core.TransactionDataCpp(rows, 5, [0, 1, 1, 2, 3])
    got = core.mine_patterns_l2_augmented_patterns_v2(td, np.array([0, 0, 1, 1]), 2, 10, G_HAND, [0, 3])
    igs = [p.ig for p in got]
    n_nan = sum(math.isnan(g) for g in igs)
    assert n_nan == 3 and all(math.isnan(g) for g in igs[-n_nan:])  # [1], [5], [1, 5]
    assert igs[:-n_nan] == sorted(igs[:-n_nan], reverse=True)
    assert (1, 5) in as_set(got)


def test_empty_relaxed_cols(store_96):
    rows, n_items, item_col, y, td = store_96
    K = 20
    res = core.mine_patterns_l2_augmented_patterns(td, y, 2, K, 0.0, [], 4)
    assert res.relaxed_patterns == [] and len(res.patterns) == K - 4
    plain = core.mine_patterns_l2_augmented_patterns(td, y, 2, K, 0.0, [], 0)
    assert as_set(plain.patterns) == as_set(core.mine_patterns_l2(td, y, 2, K, 0.0))
    v2 = core.mine_patterns_l2_augmented_patterns_v2(td, y, 2, K, 0.0, [])
    assert full(v2) == full(plain.patterns)
    assert [p.ig for p in v2] == sorted((p.ig for p in v2), reverse=True)


@pytest.mark.parametrize("seed, G, relaxed_cols", [(21, 0.01, [2]), (22, 0.003, [0, 4])])
def test_relaxed_miners_against_reference(random_store, seed, G, relaxed_cols):
    rows, n_items, item_col, y = random_store(np.random.default_rng(seed), 1500, 6, 5)
    td = core.TransactionDataCpp(rows, n_items, item_col)
    K, quota = 30, 8
    s = ref.Scores(rows, n_items, item_col, y, 2, K)
    ordinary, pool = ref.relaxed_candidates(s, G, relaxed_cols)
    want_o, m_o = ref.top(ordinary, K - quota, key=lambda e: e[1])
    want_r, m_r = ref.top(pool, quota, key=lambda e: e[2])
    assert m_o > 1e-6 and m_r > 1e-9
    res = core.mine_patterns_l2_augmented_patterns(td, y, 2, K, G, relaxed_cols, quota)
    assert as_set(res.patterns) == {e[0] for e in want_o}
    assert as_set(res.relaxed_patterns) == {e[0] for e in want_r}
    # merging miner: both pools at K, then the best K by gain
    full_o, _ = ref.top(ordinary, K, key=lambda e: e[1])
    full_r, _ = ref.top(pool, K, key=lambda e: e[2])
    want, margin = ref.top(full_o + full_r, K, key=lambda e: e[2])
    assert margin > 1e-9
    got = core.mine_patterns_l2_augmented_patterns_v2(td, y, 2, K, G, relaxed_cols)
    assert as_set(got) == {e[0] for e in want}


BAD = [
    (lambda td, y: core.mine_patterns_l2(td, y, 1, 0, 0.0), "K must be > 0, got 0"),
    (lambda td, y: core.mine_patterns_l2(td, y, 1, 3, 0.0), "n_cls must be >= 2, got 1"),
    (lambda td, y: core.mine_patterns_l2_augmented_patterns(td, y, 2, 3, 0.0, [], -1),
     "relaxed_quota must be >= 0, got -1"),
    (lambda td, y: core.mine_patterns_l2_augmented_patterns(td, y, 1, 3, 0.0, [], -1), "n_cls must be >= 2, got 1"),
    (lambda td, y: core.mine_patterns_l2_augmented_patterns_v2(td, y, 2, -2, 0.0, []), "K must be > 0, got -2"),
]


@pytest.mark.parametrize("call, msg", BAD, ids=["K", "n_cls", "quota", "n_cls-before-quota", "v2-K"])
def test_argument_checks(hand, call, msg):
    with pytest.raises(ValueError) as e:
        call(hand, HAND_Y)
    assert type(e.value) is ValueError and str(e.value) == msg


def test_negative_gain_threshold_accepted(hand):
    got = core.mine_patterns_l2(hand, HAND_Y, 2, 20, -1.0)
    assert {(1, 4), (2, 3), (4, 3), (1, 3), (2, 4)} <= as_set(got)
    assert len(core.mine_patterns_l2_augmented_patterns(hand, HAND_Y, 2, 20, float("nan"), [], 0).patterns) == 0


# EUCS bounds are compared with thresholds that can equal them exactly, so every cell must be summed
# as the rows come: each row's total in rank order, the rows one after the other.
TIE = (0.1 + 0.2) + (-0.3)  # the row total of items 1, 2, 3 in rank order; in row order it is smaller


def test_eucs_row_total_summed_in_rank_order(monkeypatch):
    use_env(monkeypatch, ON)
    # ranks 4, 1, 2, 3; row 0 lists item 3 before item 2. Item 4's utility is the threshold and
    # equals the row triangle of (1, 2), so (1, 2) is not pruned and replaces item 4.
    rows = [[(1, 0.1), (3, -0.3), (2, 0.2)], [(1, 100.0)], [(2, 200.0)], [(3, 300.0)], [(4, TIE)]]
    y = [1, 0, 0, 0, 0]
    td = core.TransactionDataCpp(rows, 4, [0, 1, 2, 3])
    want = [(0.30000000000000004, [1, 2]), (100.1, [1]), (200.2, [2]), (299.7, [3])]
    assert arr(core.mine_patterns_l2(td, np.array(y), 2, 4, G_HAND)) == want
    assert arr(core.mine_patterns_l2_augmented_patterns(td, np.array(y), 2, 4, G_HAND, [], 0).patterns) == want
    assert want == [(u, i) for u, i, _ in model.serial_model(rows, 4, [0, 1, 2, 3], y, 2, 4, G_HAND, True)]


@pytest.mark.parametrize("m, threads", [(4100, 1), (8300, 4)], ids=["serial-scan", "spread-scan"])
def test_eucs_cells_summed_row_by_row(monkeypatch, restore_threads, m, threads):
    use_env(monkeypatch, ON)
    core.openmp_set_num_threads(threads)
    # m rows of (1, 2, 3) with the row total s; item 4 has utility s in m rows of its own, so the
    # threshold equals the row triangle of (1, 2) summed row by row, and the pair must survive.
    s = (0.3 + 0.7) + (-0.1)
    rows = [[(1, 0.3), (2, 0.7), (3, -0.1)]] * m + [[(4, s)]] * m + [[(1, 1e4)], [(2, 2e4)], [(3, 3e4)]]
    y = [1] * m + [0] * (m + 3)
    td = core.TransactionDataCpp(rows, 4, [0, 1, 2, 3])
    got = core.mine_patterns_l2(td, np.array(y), 2, 4, 0.001)
    assert [1, 2] in [p.items for p in got]
    assert [(p.utility, p.items, p.ig) for p in got] == [
        (u, i, g) for u, i, g in model.serial_model(rows, 4, [0, 1, 2, 3], y, 2, 4, 0.001, True)]


@pytest.mark.parametrize("eucs", [False, True], ids=["eucs-off", "eucs-on"])
@pytest.mark.parametrize("seed", range(6))
def test_exact_heap_arrays_against_serial_model(random_store, monkeypatch, eucs, seed):
    # small random stores (fewer than 65 promising items), utilities rounded to tenths so that sums
    # round and thresholds tie; every K and G gives the model's heap array, entry by entry
    use_env(monkeypatch, ON if eucs else OFF)
    rng = np.random.default_rng(100 + seed)
    n_cls = 2 + seed % 2
    rows, n_items, item_col, y = random_store(rng, 60 + 40 * seed, 3 + seed % 4, 2 + seed % 3, n_cls=n_cls)
    rows = [[(it, round(u, 1)) for it, u in r] for r in rows]
    if seed % 2:
        # labels outside 0 .. n_cls - 1 count in no class; labels beyond the rows still count at the root
        y = np.concatenate([np.where(rng.random(len(y)) < 0.1, rng.choice([-1, n_cls]), y), [0, 1, 1]])
    td = core.TransactionDataCpp(rows, n_items, item_col)
    for K in (1, 4, 17, 60):
        for G in (0.0, 0.005):
            got = [(p.utility, p.items, p.ig) for p in core.mine_patterns_l2(td, y, n_cls, K, G)]
            want = [(u, list(i), g) for u, i, g in model.serial_model(rows, n_items, item_col, y, n_cls, K, G, eucs)]
            assert got == want


def entries(patterns):
    return [(p.utility, p.items, p.ig) for p in patterns]


@pytest.mark.parametrize("eucs", [False, True], ids=["eucs-off", "eucs-on"])
@pytest.mark.parametrize("seed", range(4))
def test_relaxed_heap_arrays_against_serial_model(random_store, monkeypatch, eucs, seed):
    use_env(monkeypatch, ON if eucs else OFF)
    rng = np.random.default_rng(200 + seed)
    n_cols = 3 + seed % 3
    rows, n_items, item_col, y = random_store(rng, 80 + 50 * seed, n_cols, 2 + seed % 3)
    rows = [[(it, round(u, 1)) for it, u in r] for r in rows]
    td = core.TransactionDataCpp(rows, n_items, item_col)
    for relaxed_cols in ([], [seed % n_cols], [0, n_cols - 1]):
        for K, quota in ((1, 1), (4, 2), (12, 5), (40, 60)):
            for G in (0.0, 0.01):
                res = core.mine_patterns_l2_augmented_patterns(td, y, 2, K, G, relaxed_cols, quota)
                want_o, want_r = model.relaxed_model(rows, n_items, item_col, y, 2, K, G, relaxed_cols, quota, eucs)
                assert entries(res.patterns) == [(u, list(i), g) for u, i, g in want_o]
                assert entries(res.relaxed_patterns) == [(u, list(i), g) for u, i, g in want_r]
                got = core.mine_patterns_l2_augmented_patterns_v2(td, y, 2, K, G, relaxed_cols)
                want = model.relaxed_model(rows, n_items, item_col, y, 2, K, G, relaxed_cols, None, eucs)
                assert entries(got) == [(u, list(i), g) for u, i, g in want]


# Four rows whose items are 1, 2, 3 and `last`, every id its own column, the ids in between unused.
SPARSE_ROWS = [[(1, 1.0), (2, 2.0)], [(1, 0.5), (None, 1.0)], [(2, 1.0), (3, 1.0)], [(1, 1.0), (3, 2.0)]]
SPARSE_Y = [0, 1, 0, 1]
SPARSE_CHILD = """
import json, sys
import numpy as np
import _tarsel_core as core
last, threads = int(sys.argv[1]), int(sys.argv[2])
core.openmp_set_num_threads(threads)
rows = [[(last if it is None else it, u) for it, u in r] for r in %r]
td = core.TransactionDataCpp(rows, last, list(range(last)))
y = np.array(%r)
def e(ps):
    return [[p.utility, p.items, p.ig] for p in ps]
aug = core.mine_patterns_l2_augmented_patterns(td, y, 2, 20, 0.0, [0], 2)
print(json.dumps({"mp2": e(core.mine_patterns(td, y, 2, 20, 2, 0.0)), "l2": e(core.mine_patterns_l2(td, y, 2, 20, 0.0)),
                  "v2": e(core.mine_patterns_l2_augmented_patterns_v2(td, y, 2, 20, 0.0, [0])),
                  "rel2": e(core.mine_patterns_relaxed(td, y, 2, 20, 2, 0.0, [0])),
                  "aug": [e(aug.patterns), e(aug.relaxed_patterns)]}))
""" % (SPARSE_ROWS, SPARSE_Y)


@pytest.mark.parametrize("threads", [1, 4])
def test_unused_ids_cost_nothing(threads):
    # 250,000 ids of which four occur: the L=2 miners give the patterns of the same rows with 24 ids
    # (the exact heap arrays of the serial models; the team's list is its own order of the same
    # set), at the cost of four rows. Joined as if every two ids had a cell, these calls take
    # minutes. K = 20 keeps the starting threshold at 0 in both stores.
    import json
    import os
    import subprocess

    last = 250_000
    out = subprocess.run([sys.executable, "-c", SPARSE_CHILD, str(last), str(threads)], capture_output=True,
                         text=True, env=dict(os.environ), timeout=60)
    assert out.returncode == 0, out.stderr[-3000:]
    got = json.loads(out.stdout)
    rows = [[(4 if it is None else it, u) for it, u in r] for r in SPARSE_ROWS]
    cols = list(range(24))

    def named(model):
        return [[u, [last if i == 4 else i for i in items], g] for u, items, g in model]

    hot = named(model.serial_model(rows, 24, cols, SPARSE_Y, 2, 20, 0.0, False))
    assert len(hot) == 5 and any(len(e[1]) == 2 for e in hot)
    for name in ("mp2", "l2"):
        assert (got[name] if threads == 1 else sorted(got[name])) == (hot if threads == 1 else sorted(hot)), name
    merged = named(model.relaxed_model(rows, 24, cols, SPARSE_Y, 2, 20, 0.0, [0], None, False))
    assert got["v2"] == merged and got["rel2"] == merged
    ordinary, pool = model.relaxed_model(rows, 24, cols, SPARSE_Y, 2, 20, 0.0, [0], 2, False)
    assert got["aug"] == [named(ordinary), named(pool)] and pool

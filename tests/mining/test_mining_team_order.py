"""The list a team of threads returns from the L=2 and L=3 hot paths: the same on every run and for
every team size, ties at the K-th utility going to the shorter item list and then to the list one
thread offers first, laid out from the lowest rank to the best (a heap array of ascending utility)."""
import math

import numpy as np
import pytest

import _tarsel_core as core

import l3_ref

pytestmark = pytest.mark.usefixtures("clean_env")
K = 1000


@pytest.fixture(scope="module")
def tied_store(random_store):
    """3000 rows of 14 columns of 8 bins (112 items, all promising for K = 1000) with utilities 1, 2
    or 3 by item, so that many patterns share their utility; with every pattern the brute force
    finds (items in rank order -> (utility, gain))."""
    rows, n_items, item_col, y = random_store(np.random.default_rng(5), 3000, 14, 8)
    rows = [[(it, float(it % 3 + 1)) for it, _ in r] for r in rows]
    every, _ = l3_ref.brute_force(rows, n_items, item_col, y, 2, 10**9, 0.0)
    return core.TransactionDataCpp(rows, n_items, item_col), y, every


def listing(patterns):
    return [(tuple(p.items), p.utility, p.ig) for p in patterns]


@pytest.mark.parametrize("L", [2, 3])
def test_a_team_returns_one_list(tied_store, restore_threads, L):
    td, y, every = tied_store
    assert len(td.item_twu) >= 65  # both parallel phases run on the team
    restore_threads(4)
    got = listing(core.mine_patterns(td, y, 2, K, L, 0.0))
    for _ in range(19):
        assert listing(core.mine_patterns(td, y, 2, K, L, 0.0)) == got
    for threads in (2, 3):
        restore_threads(threads)
        assert listing(core.mine_patterns(td, y, 2, K, L, 0.0)) == got

    # The best K by utility; among equal utilities the shorter item list first, then the one a single
    # thread offers first: it works from the top of the item order (item_twu, then id) down, item by
    # item. The store has ties across the K-th place, so the tie rule decides which patterns come back.
    twu = td.item_twu
    position = {it: p for p, it in enumerate(sorted(range(1, len(twu) + 1), key=lambda it: (twu[it - 1], it)))}

    def rank_key(kv):
        items, (u, _) = kv
        return (-u, len(items), tuple(-position[it] for it in items))

    ranked = sorted(((k, v) for k, v in every.items() if len(k) <= L), key=rank_key)
    assert ranked[K - 1][1][0] == ranked[K][1][0]
    want = ranked[:K]
    best_first = got[::-1]
    assert [(items, u) for items, u, _ in best_first] == [(items, u) for items, (u, _) in want]
    for (_, _, g), (_, (_, g_ref)) in zip(best_first, want):
        assert (math.isnan(g) and math.isnan(g_ref)) or g == pytest.approx(g_ref, rel=1e-12, abs=1e-15)


# Stores with two patterns tied at the first place for K = 1, padded with a row of 0.2-utility fillers
# so that the pair loops run on the team (65 promising items for L=2, 33 for L=3). Expected: what one
# thread returns, since it saves the singles first, the pairs next and the triples last, each from
# the top of the item order (item_twu ascending, then id) down, and a tied candidate never displaces
# what it finds. Labels: 1 on the tied patterns' rows, 0 elsewhere, so every pattern below has a
# positive gain.
def filler(lo, hi):
    return [[(i, 0.2) for i in range(lo, hi)]]


TIE_STORES = {
    # [70] (ten rows of 1.0) and [1, 2] (two rows of 2.5 + 2.5) both have utility 10; the single is
    # saved before any pair, so the pair is refused.
    "single-pair": ([[(70, 1.0)]] * 10 + [[(1, 2.5), (2, 2.5)]] * 2 + filler(3, 66), 70, [0] * 10 + [1] * 3,
                    (70,), 10.0),
    # [1, 2] and [3, 4] have utility 10 and items 1-4 item_twu 10, so 3 and 4 rank above 1 and 2 (ids
    # break the tie): one thread offers [3, 4] first and refuses [1, 2]. The best single ([4], 5.0, the
    # first of four tied singles) is replaced by [3, 4].
    "pair-pair": ([[(1, 2.5), (2, 2.5)]] * 2 + [[(3, 2.5), (4, 2.5)]] * 2 + filler(5, 68) + [[(70, 0.5)]] * 4,
                  70, [1] * 4 + [0] * 5, (3, 4), 10.0),
    # The triple [1, 3, 2] (item_twu 6.2, 6.2, 6.5: its rank order; two rows of 1.0 each) and the pair
    # [4, 5] (two rows of 1.0 + 2.0) have utility 6. Item 1's extra row with 3 gives the pairs (1, 3)
    # and (1, 2) different rows, so the triple is formed; the pairs are merged before the triple phase
    # starts, so the triple is refused.
    "pair-triple": ([[(1, 1.0), (2, 1.0), (3, 1.0)]] * 2 + [[(1, 0.1), (3, 0.1)], [(2, 0.5)]]
                    + [[(4, 1.0), (5, 2.0)]] * 2 + filler(6, 41), 40, [1, 1, 0, 0, 1, 1, 0], (4, 5), 6.0),
}

TIE_MINERS = {
    "mine_patterns L=2": (2, lambda td, y, G: core.mine_patterns(td, y, 2, 1, 2, G)),
    "mine_patterns_l2": (2, lambda td, y, G: core.mine_patterns_l2(td, y, 2, 1, G)),
    "l2 augmented": (2, lambda td, y, G: core.mine_patterns_l2_augmented_patterns(td, y, 2, 1, G, [], 0).patterns),
    "l2 augmented v2": (2, lambda td, y, G: core.mine_patterns_l2_augmented_patterns_v2(td, y, 2, 1, G, [])),
    "mine_patterns_relaxed L=2": (2, lambda td, y, G: core.mine_patterns_relaxed(td, y, 2, 1, 2, G, [])),
    "mine_patterns L=3": (3, lambda td, y, G: core.mine_patterns(td, y, 2, 1, 3, G)),
    "mine_patterns_l3": (3, lambda td, y, G: core.mine_patterns_l3(td, y, 2, 1, G)),
}
REFUSE_NEGATIVE_G = {"mine_patterns L=2", "mine_patterns L=3", "mine_patterns_relaxed L=2"}
TIE_CASES = [(store, miner, G) for store, case in TIE_STORES.items() for miner, (L, _) in TIE_MINERS.items()
             for G in (0.0, -0.5)
             if len(case[3]) <= L and (store != "pair-triple" or L == 3)
             and not (G < 0 and miner in REFUSE_NEGATIVE_G)]


@pytest.mark.parametrize("omp_threads", [1, 2, 4, 8], indirect=True)
@pytest.mark.parametrize("store, miner, G", TIE_CASES)
def test_a_tie_at_the_kth_place_goes_as_on_one_thread(store, miner, G, omp_threads):
    rows, n_items, labels, want_items, want_utility = TIE_STORES[store]
    got = TIE_MINERS[miner][1](core.TransactionDataCpp(rows, n_items, []), np.array(labels), G)
    assert [(tuple(p.items), p.utility) for p in got] == [(want_items, want_utility)]

"""The list a team of threads returns from the L=2 and L=3 hot paths: the same on every run and for
every team size, ties at the K-th utility going to the smaller item list, laid out from the lowest
rank to the best (a heap array of ascending utility)."""
import math
import sys
from pathlib import Path

import numpy as np
import pytest

import _tarsel_core as core

sys.path.insert(0, str(Path(__file__).parent))
import l3_ref  # noqa: E402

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

    # The best K by utility, the smaller item list first among equal utilities; the store has ties
    # across the K-th place, so the tie rule decides which patterns come back.
    ranked = sorted(((k, v) for k, v in every.items() if len(k) <= L), key=lambda kv: (-kv[1][0], kv[0]))
    assert ranked[K - 1][1][0] == ranked[K][1][0]
    want = ranked[:K]
    best_first = got[::-1]
    assert [(items, u) for items, u, _ in best_first] == [(items, u) for items, (u, _) in want]
    for (_, _, g), (_, (_, g_ref)) in zip(best_first, want):
        assert (math.isnan(g) and math.isnan(g_ref)) or g == pytest.approx(g_ref, rel=1e-12, abs=1e-15)

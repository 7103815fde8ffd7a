"""The L=2 hot path on stores large enough for the spread row scan and the parallel pair loop, on
each way its cells can be summed: the pattern set with its utilities and gains bit for bit those of
the serial model, and one returned list whatever the thread count."""
import numpy as np
import pytest

import _tarsel_core as core

import l2_model as model
import l2_ref as ref

pytestmark = pytest.mark.usefixtures("clean_env")

N_ROWS = 16500  # above the row count from which the scan is spread over the threads


def negative(rows, rng):
    # a few negative utilities make the row totals a bound of their own
    for r in rng.choice(len(rows), 300, replace=False):
        if rows[r]:
            it, u = rows[r][0]
            rows[r][0] = (it, -u)


def id_twice(rows, rng):
    # rows holding an id twice: their cells follow the positions, the pair figures come from merges
    for r in rng.choice(len(rows), 40, replace=False):
        if rows[r]:
            rows[r].append((rows[r][0][0], 0.25))


CASES = {
    # (EUCS switch, store edit, classes, K): each a way of summing the cells
    "eucs-cells": (True, None, 2, 40),          # pair utilities and counts from the cells
    "eucs-off": (False, None, 2, 300),          # counts alone
    "three-classes": (True, None, 3, 300),
    "negative-utilities": (True, negative, 2, 40),  # the row totals as well
    "id-twice": (True, id_twice, 2, 300),       # pair bounds in position order, figures by merges
    "id-twice-eucs-off": (False, id_twice, 2, 40),  # remaining utilities alone, figures by merges
}


@pytest.fixture(params=list(CASES), ids=list(CASES))
def case(request, random_store):
    eucs, edit, n_cls, K = CASES[request.param]
    rng = np.random.default_rng(31)
    rows, n_items, item_col, y = random_store(rng, N_ROWS, 9, 10, n_cls=n_cls)
    if edit is not None:
        edit(rows, rng)
    return eucs, rows, n_items, item_col, y, n_cls, K, core.TransactionDataCpp(rows, n_items, item_col)


def test_paths_match_serial_model_at_every_thread_count(case, restore_threads, monkeypatch):
    eucs, rows, n_items, item_col, y, n_cls, K, td = case
    if not eucs:
        monkeypatch.setenv("TARSEL_EUCS_ENABLE", "0")
    s = ref.Scores(rows, n_items, item_col, y, n_cls, K)
    assert np.sum(s.twu >= s.min_util) >= 65  # the pair loop runs on the team
    want = sorted((tuple(i), u, g) for u, i, g in model.serial_model(rows, n_items, item_col, y, n_cls, K, 0.0, eucs))
    assert sum(len(e[0]) == 2 for e in want) > K // 4
    for threads in (1, 2, 8):
        core.openmp_set_num_threads(threads)
        runs = [[(tuple(p.items), p.utility, p.ig) for p in core.mine_patterns_l2(td, y, n_cls, K, 0.0)]
                for _ in range(2)]
        assert runs[0] == runs[1]  # one list on every run
        assert sorted(runs[0]) == want

"""Shared fixtures of the mining tests: stores from explicit rows and random stores."""
import numpy as np
import pytest

import _tarsel_core as core


def store_from_rows(rows, n_items=0, item_col=None):
    """A store from explicit rows [[(item, utility), ...], ...]."""
    return core.TransactionDataCpp(rows, n_items, [] if item_col is None else item_col)


def random_rows(rng, n_rows, n_items, *, p_empty=0.05, p_dup=0.05, p_neg=0.03, max_len=8):
    """Random rows of distinct-utility items; some rows are [-1], some hold an id twice, a few
    utilities are negative."""
    rows = []
    for _ in range(n_rows):
        if rng.random() < p_empty:
            rows.append([(-1, 0.0)])
            continue
        k = int(rng.integers(1, max_len + 1))
        items = rng.choice(np.arange(1, n_items + 1), size=min(k, n_items), replace=False).tolist()
        if rng.random() < p_dup:
            items.append(items[0])
        row = []
        for it in items:
            u = float(rng.uniform(0.1, 5.0))
            if rng.random() < p_neg:
                u = -u
            row.append((int(it), u))
        rows.append(row)
    return rows


@pytest.fixture
def small_store():
    """Four rows, three items: RIU [4, 3, 1], item_twu [6, 4, 1]; labels [0, 1, 0, 1]."""
    td = store_from_rows([[(1, 1.0), (2, 2.0)], [(2, 1.0)], [(1, 3.0)], [(3, 1.0)]])
    return td, np.array([0, 1, 0, 1], dtype=np.int64)


@pytest.fixture
def make_store():
    """store_from_rows as a fixture (test modules cannot import conftest under importlib mode)."""
    return store_from_rows


@pytest.fixture
def make_random_rows():
    return random_rows

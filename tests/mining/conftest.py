"""Shared fixtures of the mining tests: stores from explicit rows, random rows and random table-shaped stores."""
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


def random_store(rng, n_rows, n_cols, n_bins, *, n_cls=2, p_missing=0.15, skew=0.7, lean=True, int_utilities=False,
                 rare_item=False, shuffle=False):
    """Rows of (item, utility) shaped like a prepared table: item = col * n_bins + bin + 1, at most one
    bin of each column per row, a cell missing with probability p_missing. Bin frequencies are skewed
    (Dirichlet(skew) per column) or, with skew None, uniform. Labels lean on the first two columns
    (quantiles of their bins plus noise) or, with lean False, are uniform over n_cls classes.
    Utilities are continuous (a per-item scale times a per-cell factor, so no two sums tie) or, with
    int_utilities, integers 1 .. 999 (sums exact in any order). rare_item adds an item of a column of
    its own to row 0, which keeps the starting threshold low; shuffle puts each row's items in random
    order. Returns rows, n_items, item_col and the int64 labels."""
    n_items = n_cols * n_bins
    item_col = [i // n_bins for i in range(n_items)]
    if skew is None:
        bins = rng.integers(0, n_bins, (n_rows, n_cols))
    else:
        weights = rng.dirichlet(np.full(n_bins, skew), size=n_cols)
        bins = np.stack([rng.choice(n_bins, size=n_rows, p=weights[c]) for c in range(n_cols)], axis=1)
    present = rng.random((n_rows, n_cols)) >= p_missing
    scale = rng.uniform(0.5, 3.0, size=n_items)
    if lean:
        score = bins[:, 0] + (bins[:, 1] if n_cols > 1 else 0) + rng.normal(0, 1.5, n_rows)
        labels = np.digitize(score, np.quantile(score, np.linspace(0, 1, n_cls + 1)[1:-1])).astype(np.int64)
    else:
        labels = rng.integers(0, n_cls, n_rows).astype(np.int64)
    rows = []
    for r in range(n_rows):
        row = []
        for c in range(n_cols):
            if present[r, c]:
                item = c * n_bins + int(bins[r, c]) + 1
                u = float(rng.integers(1, 1000)) if int_utilities else float(scale[item - 1] * rng.uniform(0.5, 1.5))
                row.append((item, u))
        if shuffle:
            rng.shuffle(row)
        rows.append(row)
    if rare_item:
        rows[0].append((n_items + 1, 1.0))
        item_col.append(n_cols)
        n_items += 1
    return rows, n_items, item_col, labels


@pytest.fixture(name="random_store", scope="session")
def random_store_fixture():
    """random_store as a fixture, for module-scoped stores too."""
    return random_store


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

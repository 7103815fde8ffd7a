import math
import pathlib
import sys

import numpy as np
import pytest

import _tarsel_core as core

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import generic_ref as ref  # noqa: E402


def as_tuples(patterns):
    return [(list(p.items), p.utility, p.ig) for p in patterns]


def same_gain(a, b):
    return (math.isnan(a) and math.isnan(b)) or math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-12)


@pytest.fixture
def eucs_forced(monkeypatch):
    """EUCS used for every store with at least two seeded items."""
    monkeypatch.delenv("TARSEL_EUCS_ENABLED", raising=False)
    monkeypatch.setenv("TARSEL_EUCS_ENABLE", "1")
    monkeypatch.setenv("TARSEL_EUCS_MIN_ITEMS", "0")
    monkeypatch.setenv("TARSEL_EUCS_MAX_DENSITY", "1.0")
    monkeypatch.setenv("TARSEL_EUCS_MAX_CELLS", "6000000")


@pytest.fixture
def eucs_off(monkeypatch):
    monkeypatch.delenv("TARSEL_EUCS_ENABLED", raising=False)
    monkeypatch.setenv("TARSEL_EUCS_ENABLE", "off")


# ------------------------------------------------------------------------------------------------
# Random stores against the brute-force enumeration
# ------------------------------------------------------------------------------------------------

def random_store(rng, n_rows, n_cols, bins, p, n_cls):
    tx = []
    for _ in range(n_rows):
        row = []
        for c in range(n_cols):
            if rng.random() < p:
                row.append((c * bins + int(rng.integers(bins)) + 1, float(rng.uniform(0.1, 1.0))))
        rng.shuffle(row)
        tx.append(row)
    item_col = [c for c in range(n_cols) for _ in range(bins)]
    y = rng.integers(0, n_cls, size=n_rows)
    return tx, item_col, y


def clean_cases(L, K, G, relaxed_cols=(), want=6, n_cls=2):
    """Random stores on which the reference's top-K is unambiguous."""
    rng = np.random.default_rng(1000 * (L + 2) + 10 * K + int(G * 100) + 7 * len(relaxed_cols))
    out = []
    while len(out) < want:
        tx, item_col, y = random_store(rng, int(rng.integers(12, 40)), int(rng.integers(3, 6)),
                                       int(rng.integers(1, 3)), float(rng.uniform(0.4, 0.9)), n_cls)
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
def test_random_stores_match_enumeration(request, eucs, L, K, G):
    request.getfixturevalue(eucs)
    for tx, item_col, y, expected in clean_cases(L, K, G):
        td = core.TransactionDataCpp(tx, 0, item_col)
        check_same_set(core.mine_patterns_generic(td, y, 2, K, L, G), expected)
        if L >= 4:
            check_same_set(core.mine_patterns(td, y, 2, K, L, G), expected)


@pytest.mark.parametrize("K", [4, 9])
def test_random_stores_unlimited_is_a_top_prefix(eucs_forced, K):
    # Unlimited L may raise its threshold past patterns that exist; what it returns is still the
    # best of the enumerated set.
    for tx, item_col, y, expected in clean_cases(-1, K, 0.0):
        td = core.TransactionDataCpp(tx, 0, item_col)
        got = core.mine_patterns_generic(td, y, 2, K, -1, 0.0)
        st = ref.make_store(tx, item_col=item_col)
        everything = sorted(ref.enumerate_search(st, y, 2, K, -1, 0.0).main, key=lambda e: -e[1])
        check_same_set(got, everything[:len(got)])


@pytest.mark.parametrize("L, K, G", [(1, 4, 0.0), (3, 4, 0.0), (4, 6, 0.01), (5, 8, 0.0)])
def test_random_stores_relaxed_match_enumeration(eucs_forced, L, K, G):
    for tx, item_col, y, expected in clean_cases(L, K, G, relaxed_cols=(1,)):
        td = core.TransactionDataCpp(tx, 0, item_col)
        got = core.mine_patterns_relaxed(td, y, 2, K, L, G, [1])
        check_same_set(got, expected)
        gains = [p.ig for p in got]
        assert gains == sorted(gains, key=lambda g: (math.isnan(g), -g if not math.isnan(g) else 0))

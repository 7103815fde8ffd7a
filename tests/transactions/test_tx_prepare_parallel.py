"""Preparation in parallel: columns binned side by side, rows coded in stripes across threads, and
still the store of one serial pass (the reference restates that pass), whatever the thread count."""
import os

import numpy as np
import pytest

import _tarsel_core as core

import tx_prepare_ref as ref

THREADS = pytest.mark.parametrize("omp_threads", [1, 2, 8], indirect=True, ids=lambda n: f"threads={n}")


def wide_table(seed, n):
    """Eleven columns of every kind: continuous ones with missing values, infinities, signed zeros and
    a heavy tail, integer ones (one all negative), pre-coded and categorical ones."""
    rng = np.random.default_rng(seed)
    y = rng.integers(0, 3, n)
    X = np.empty((n, 11))
    X[:, 0] = rng.normal(size=n) + 0.7 * y
    X[:, 1] = rng.standard_cauchy(n)
    X[:, 2] = np.where(rng.random(n) < 0.5, 0.0, -0.0) + (y == 1) * rng.random(n)
    X[:, 3] = rng.integers(-40, 40, n) + 3 * y
    X[:, 4] = -rng.integers(1, 9, n).astype(float)
    X[:, 5] = rng.integers(0, 5, n) + (y == 2)
    X[:, 6] = 0.0
    X[:, 7] = rng.exponential(size=n) * (1 + y)
    X[:, 8] = 0.0
    X[:, 9] = rng.normal(size=n)
    X[:, 10] = rng.integers(0, 3, n).astype(float)
    X[rng.random(n) < 0.05, 0] = np.nan
    X[rng.random(n) < 0.02, 7] = np.inf
    X[rng.random(n) < 0.02, 3] = -np.inf
    X[rng.random(n) < 0.03, 5] = np.nan
    colours = rng.choice(["red", "green", "blue", "teal"], n).astype(object)
    colours[y == 2] = "teal"
    colours[rng.random(n) < 0.05] = None
    raw = [None] * 11
    raw[6] = list(colours)
    raw[8] = rng.integers(0, 6, n) + y
    names = [f"c{j}" for j in range(11)]
    is_cat = np.zeros(11, np.uint8)
    is_cat[[6, 8]] = 1
    is_int = np.zeros(11, np.uint8)
    is_int[[3, 4]] = 1
    pre = np.zeros(11, np.uint8)
    pre[[5, 10]] = 1
    return X, y, names, is_cat, is_int, raw, pre


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


PAIRS = (np.array([0, 9, 3, 9]), np.array([9, 2, 7, 0]))
EXPECTED = {}


def expected(B):
    """The reference store of the 6000-row table for B (one per B: it depends on nothing else)."""
    if B not in EXPECTED:
        X, y, names, is_cat, is_int, raw, pre = wide_table(B + 2, 6000)
        EXPECTED[B] = ref.prepare(X, y, B, names, is_cat, is_int, raw, pre, list(PAIRS[0]), list(PAIRS[1]))
    return EXPECTED[B]


# 6000 rows: the columns are binned in parallel and the one stripe coded in parallel. B = 40 leaves
# more interior edges than are counted (they are searched); B = -1 chooses per column. The small
# budget keeps no codes from the binning, so the rows are coded from the table.
@THREADS
@pytest.mark.parametrize("B", [-1, 5, 40])
@pytest.mark.parametrize("keep_codes", [True, False], ids=["codes-kept", "codes-recoded"])
def test_parallel_store_matches_reference(omp_threads, clean_env, B, keep_codes):
    X, y, names, is_cat, is_int, raw, pre = wide_table(B + 2, 6000)
    if not keep_codes:
        clean_env.setenv("TARSEL_MAX_NATIVE_BYTES", str(int(rss_bytes() * 1.5)))
    td = core.prepare_transactions(X, y, B, names, is_cat, is_int, raw, is_precoded=pre, eu_pair_left=PAIRS[0],
                                   eu_pair_right=PAIRS[1])
    expect = expected(B)
    got = ref.store_fields(td)
    for f in ref.FIELDS:
        assert got[f] == expect[f], f


@pytest.fixture(scope="module")
def striped():
    """230000 rows (three stripes, the last one short) and the store one thread makes of them."""
    rng = np.random.default_rng(8)
    n = 230000
    y = rng.integers(0, 2, n)
    X = np.column_stack([rng.normal(size=n) + y, rng.integers(0, 30, n) * (1 + y), rng.exponential(size=n),
                         rng.normal(size=n) - y])
    X[rng.random(n) < 0.01, 0] = np.nan
    args = (X, y.astype(np.int64), 12, None, np.zeros(4, np.uint8), np.array([0, 1, 0, 0], np.uint8), None)
    old = core.openmp_get_max_threads()
    core.openmp_set_num_threads(1)
    one = core.prepare_transactions(*args)
    core.openmp_set_num_threads(old)
    return args, {f: getattr(one, f) for f in ("item_twu", "RIU", "item_iu", "all_edges", "transactions")}


@THREADS
def test_stripes_in_parallel_match_one_thread(omp_threads, striped):
    # The sums over rows (TWU, RIU) are bit for bit the serial ones: each item's in row order.
    args, one = striped
    td = core.prepare_transactions(*args)
    for f, want in one.items():
        assert getattr(td, f) == want, f


@THREADS
def test_first_column_error_is_raised(omp_threads):
    # Columns 1 and 3 both have too many bins for the key range (pre-coded values up to 214748);
    # column 1's error comes first, as in a pass column by column.
    n = 5000
    X = np.zeros((n, 4))
    X[:, 0] = np.arange(n) % 7
    X[:, 1] = np.arange(n) % 3
    X[7, 1] = 214748.0
    X[:, 3] = np.arange(n) % 5
    X[9, 3] = 300000.0
    y = (np.arange(n) % 2).astype(np.int64)
    with pytest.raises(OverflowError) as e:
        core.prepare_transactions(X, y, 3, None, np.zeros(4, np.uint8), np.zeros(4, np.uint8), None,
                                  is_precoded=np.array([0, 1, 0, 1], np.uint8))
    assert type(e.value) is OverflowError
    assert str(e.value) == "column col1 (index 1) has 214749 bins or categories, too many for the 32-bit bin key range"


def misleading_sample(seed):
    """3 x 4096 rows whose every third row (the rows a sample spread evenly over the table picks)
    misrepresents its column: a narrow range among wide values with missing ones and infinities, a
    constant among integers, ties, and two columns whose smallest value is zero with both signs
    present, -0.0 first in one and +0.0 first in the other (rows in different blocks of 8192)."""
    rng = np.random.default_rng(seed)
    n = 3 * 4096
    y = rng.integers(0, 2, n)
    sampled = np.arange(n) % 3 == 0
    X = np.empty((n, 5))
    X[:, 0] = np.where(sampled, rng.random(n), rng.normal(size=n) * 50 + 20 * y)
    X[rng.random(n) < 0.02, 0] = np.nan
    X[rng.random(n) < 0.005, 0] = np.inf
    X[rng.random(n) < 0.005, 0] = -np.inf
    X[:, 1] = np.where(sampled, 7.0, rng.integers(0, 40, n) + 5 * y)
    X[:, 2] = np.where(sampled, 1.0 + rng.random(n), rng.exponential(size=n) + y)
    X[:, 3] = np.round(rng.normal(size=n) * 2 + y) / 2
    X[:, 4] = X[:, 2]
    X[5, 2], X[9001, 2] = -0.0, 0.0
    X[5, 4], X[9001, 4] = 0.0, -0.0
    is_int = np.array([0, 1, 0, 0, 0], np.uint8)
    return X, y.astype(np.int64), is_int


# Bins placed from buckets over a sample of the rows and cells coded by those buckets give the
# reference store for any column the sample misrepresents, and a continuous column keeps the sign
# of the zero a pass in row order meets first.
@THREADS
@pytest.mark.parametrize("B", [5, 37])
def test_misleading_sample_matches_reference(omp_threads, B):
    X, y, is_int = misleading_sample(B)
    names = [f"c{j}" for j in range(5)]
    key = ("misleading", B)
    if key not in EXPECTED:
        EXPECTED[key] = ref.prepare(X, y, B, names, np.zeros(5, np.uint8), is_int, None)
    td = core.prepare_transactions(X, y, B, names, np.zeros(5, np.uint8), is_int, None)
    got = ref.store_fields(td)
    for f in ref.FIELDS:
        assert got[f] == EXPECTED[key][f], f
    signs = [np.copysign(1.0, v) for v in td.col_min]
    assert signs[2] == -1.0 and signs[4] == 1.0
    assert [np.copysign(1.0, v) for v in EXPECTED[key]["col_min"]] == signs

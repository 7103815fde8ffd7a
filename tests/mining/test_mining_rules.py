"""The shared mining rules as they show through mine_patterns with L = 1."""
import math

import numpy as np
import pytest

import _tarsel_core as core


@pytest.fixture
def neg_store(make_store):
    # Item 1: RIU 5 but item_twu 0.5 (its row also holds item 2 at -4.5); item 3: RIU 1, item_twu 1.
    td = make_store([[(1, 5.0), (2, -4.5)], [(3, 1.0)], [(-1, 0.0)], [(-1, 0.0)]])
    return td, np.array([0, 1, 0, 1])


def test_threshold_start_is_kth_largest_riu_also_beyond_item_count(neg_store):
    td, y = neg_store
    # K = 10 > 3 items: the start is the smallest RIU (-4.5), so items 1 and 3 are promising.
    assert sorted(p.items[0] for p in core.mine_patterns(td, y, 2, 10, 1, 0.0)) == [1, 3]
    # K = 2: the start is 1.0 and item 1 (item_twu 0.5) is not promising, whatever its RIU.
    assert [p.items for p in core.mine_patterns(td, y, 2, 2, 1, 0.0)] == [[3]]


def test_huge_K_returns_every_passing_item(make_store):
    rows = [[(i, float(i))] for i in range(1, 8)] + [[(-1, 0.0)]]
    td = make_store(rows)
    y = np.array([0, 1] * 4)
    pats = core.mine_patterns(td, y, 2, 2147483647, 1, 0.0)
    assert sorted(p.items[0] for p in pats) == list(range(1, 8))


def test_gain_edges(make_store, small_store):
    td, y = small_store
    # Item 2 splits [2, 2] into [1, 1] and [1, 1]: gain exactly 0 fails G = 0.
    assert sorted(p.items[0] for p in core.mine_patterns(td, y, 2, 5, 1, 0.0)) == [1, 3]
    # An item in every row of a fully labelled store (gain NaN) is never returned.
    full = make_store([[(1, 9.0), (2, 1.0)], [(1, 9.0)], [(1, 9.0), (2, 1.0)], [(1, 9.0)]])
    assert [p.items for p in core.mine_patterns(full, np.array([0, 1, 1, 1]), 2, 5, 1, 0.0)] == [[2]]
    # A NaN G passes the checks and fails every gate.
    assert core.mine_patterns(td, y, 2, 5, 1, float("nan")) == []
    # Gains are in nats.
    by_item = {p.items[0]: p.ig for p in core.mine_patterns(td, y, 2, 5, 1, 0.0)}
    assert by_item[1] == pytest.approx(math.log(2), rel=1e-15)
    assert by_item[3] == pytest.approx(math.log(2) - 0.75 * (math.log(3) - 2 / 3 * math.log(2)), rel=1e-14)


def test_labels_low_bits_negative_and_extra(small_store):
    td, y = small_store
    base = {p.items[0]: p.ig for p in core.mine_patterns(td, y, 2, 5, 1, 0.0)}
    wide = np.array([0, 2**32 + 1, 2**33, 1 - 2**32], dtype=np.int64)  # low 32 bits: 0, 1, 0, 1
    assert {p.items[0]: p.ig for p in core.mine_patterns(td, wide, 2, 5, 1, 0.0)} == base
    # A negative label counts in no class but in every row count: root [2, 1] of N = 4; item 1
    # (rows 0, 2) holds child counts [1, 0] over 2 rows, the rest [1, 1] over 2 rows.
    neg = {p.items[0]: p.ig for p in core.mine_patterns(td, np.array([0, 1, -1, 0]), 2, 5, 1, 0.0)}
    h_root = -(0.5 * math.log(0.5) + 0.25 * math.log(0.25))
    h_child = -(0.5 * math.log(0.5))
    assert neg[1] == pytest.approx(h_root - (0.5 * h_child + 0.5 * math.log(2)), rel=1e-14)
    # Labels beyond the rows count in the root: item 3 no longer holds every labelled row.
    one_row = core.TransactionDataCpp([[(1, 2.0)]])
    assert core.mine_patterns(one_row, np.array([1]), 2, 1, 1, 0.0) == []
    (p,) = core.mine_patterns(one_row, np.array([1, 0]), 2, 1, 1, 0.0)
    assert p.items == [1] and p.ig == pytest.approx(math.log(2), rel=1e-15)


@pytest.mark.parametrize("timeout_s", [0.0, -1.0, float("nan"), float("inf"), 1e300, 9.3e9, 3600.0])
def test_timeouts_that_do_not_stop_the_scan(make_store, timeout_s):
    rows = [[(1 + i % 5, 1.0 + i % 7)] for i in range(600)]
    td = make_store(rows)
    y = np.array([int(i % 5 < 2) for i in range(600)])
    want = [(p.items, p.utility, p.ig) for p in core.mine_patterns(td, y, 2, 3, 1, 0.0)]
    got = [(p.items, p.utility, p.ig) for p in core.mine_patterns(td, y, 2, 3, 1, 0.0, timeout_s=timeout_s)]
    assert want and got == want


def test_deadline_in_the_scan_gives_empty_list(make_store):
    rows = [[(1 + i % 5, 1.0 + i % 7)] for i in range(600)]
    td = make_store(rows)
    y = np.array([int(i % 5 < 2) for i in range(600)])
    assert core.mine_patterns(td, y, 2, 3, 1, 0.0, timeout_s=1e-12) == []
    # Below 256 rows the clock is never read, so even a deadline long gone does not stop the scan.
    short = make_store(rows[:255])
    assert len(core.mine_patterns(short, y[:255], 2, 3, 1, 0.0, timeout_s=1e-12)) > 0

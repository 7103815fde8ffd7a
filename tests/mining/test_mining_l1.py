import numpy as np
import pytest

import _tarsel_core as core

from heap_model import TopKHeap


def _entropy(counts, n):
    if n <= 0:
        return 0.0
    c = np.asarray(counts, dtype=np.float64)
    p = c[c > 0] / n
    return max(float(-(p * np.log(p)).sum()), 0.0)


def l1_reference(td, y, n_cls, K, G):
    """Brute force: supports and class counts by np.bincount over the flattened rows, then the
    visit from the largest item_twu down into a utility min-heap driven by the standard heap
    moves. Returns [(item, utility, ig)] in heap order."""
    riu = np.asarray(td.RIU)
    twu = np.asarray(td.item_twu)
    n_items = len(twu)
    if n_items == 0:
        return []
    thr = float(np.sort(riu)[::-1][min(K - 1, n_items - 1)])
    promising = [i for i in range(1, n_items + 1) if twu[i - 1] >= thr]
    order = sorted(promising, key=lambda i: (twu[i - 1], i))
    ids, rows = [], []
    for r, row in enumerate(td.transactions):
        if [it for it, _ in row] == [-1]:
            continue
        for it, _ in row:
            ids.append(it)
            rows.append(r)
    ids = np.asarray(ids, dtype=np.int64)
    rows = np.asarray(rows, dtype=np.int64)
    keep = (ids > 0) & (ids <= n_items)
    ids, rows = ids[keep], rows[keep]
    lab = np.where(rows < len(y), y[np.minimum(rows, len(y) - 1)], -1)
    counted = (lab >= 0) & (lab < n_cls)
    support = np.bincount(ids, minlength=n_items + 1)
    cc = np.bincount(ids[counted] * n_cls + lab[counted], minlength=(n_items + 1) * n_cls).reshape(-1, n_cls)
    root = np.bincount(y[(y >= 0) & (y < n_cls)], minlength=n_cls)[:n_cls]
    N = len(y)
    h_root = _entropy(root, N)

    heap = TopKHeap(K, thr, key=1)  # entries (item, utility, ig)
    for it in reversed(order):
        u = float(riu[it - 1])
        if heap.threshold > u or u <= 0:
            continue
        c = int(support[it])
        if c == 0 or c == N:
            continue
        ig = h_root - ((c / N) * _entropy(cc[it], c) + ((N - c) / N) * _entropy(root - cc[it], N - c))
        if not ig > G:
            continue
        heap.offer((it, u, ig))
    return heap.a


@pytest.mark.parametrize("seed, n_rows, n_items, n_cls, K, G, ties", [
    (1, 300, 25, 2, 5, 0.0, False),
    (2, 400, 40, 3, 12, 0.001, False),
    (3, 250, 10, 4, 50, 0.0, False),
    (4, 500, 60, 2, 1, 0.0, False),
    (5, 200, 30, 2, 30, 0.003, False),
    (6, 300, 40, 2, 9, 0.0, True),
    (7, 120, 60, 3, 20, 0.0, True),
])
def test_l1_matches_bruteforce(make_store, make_random_rows, seed, n_rows, n_items, n_cls, K, G, ties):
    rng = np.random.default_rng(seed)
    rows = make_random_rows(rng, n_rows, n_items)
    if ties:  # few distinct utilities, so that equal RIU values meet in the heap
        rows = [[(it, float(np.sign(u) * np.ceil(abs(u)))) for it, u in row] for row in rows]
    td = make_store(rows)
    y = rng.integers(-1, n_cls + 1, size=n_rows + int(rng.integers(0, 5))).astype(np.int64)  # a few out of range
    pats = core.mine_patterns(td, y, n_cls, K, 1, G)
    want = l1_reference(td, y, n_cls, K, G)
    assert len(want) > 0
    assert [(p.items, p.utility) for p in pats] == [([it], u) for it, u, _ in want]
    for p, (_, _, ig) in zip(pats, want):
        assert p.ig == pytest.approx(ig, rel=1e-12, abs=1e-15)
    if ties:
        assert len({p.utility for p in pats}) < len(pats)


def test_heap_order_with_ties_and_threshold_equality(make_store):
    # Four equal items (RIU 1, twu 1) visited by id descending; K = 2 keeps the first two offered,
    # a later item at the threshold is not taken; equal keys do not move.
    td = make_store([[(1, 1.0)], [(2, 1.0)], [(3, 1.0)], [(4, 1.0)]])
    y = np.array([0, 1, 0, 1])
    pats = core.mine_patterns(td, y, 2, 2, 1, 0.0)
    assert [p.items for p in pats] == [[4], [3]]


def test_replacement_on_tied_top(make_store):
    # RIU: 1 -> 8, 2 -> 3, 3 -> 8, 4 -> 2, 5 -> 9; item_twu 11, 11, 10, 10, 9; K = 2 starts at 8.
    # Visit 2 (skip), 1 (push), 4 (skip), 3 (push, full, top 8), 5 (9 > 8 replaces the top).
    td = make_store([[(1, 8.0), (2, 3.0)], [(3, 8.0), (4, 2.0)], [(5, 9.0)], [(-1, 0.0)]])
    y = np.array([0, 1, 1, 0])
    pats = core.mine_patterns(td, y, 2, 2, 1, 0.0)
    assert [(p.items, p.utility) for p in pats] == [([3], 8.0), ([5], 9.0)]


def test_duplicate_id_counts_twice(make_store):
    # Item 1 twice in row 0 (label 0): support 3 of N = 4 with class counts [2, 1].
    td = make_store([[(1, 1.0), (1, 1.0)], [(1, 1.0)], [(2, 1.0)], [(2, 0.5)]])
    y = np.array([0, 1, 0, 1])
    (p1,) = [p for p in core.mine_patterns(td, y, 2, 5, 1, 0.0) if p.items == [1]]
    h = np.log(2)
    rest = 0.0  # root - counts = [0, 1] over N - c = 1 row
    child = -(2 / 3 * np.log(2 / 3) + 1 / 3 * np.log(1 / 3))
    assert p1.ig == pytest.approx(h - (3 / 4 * child + 1 / 4 * rest), rel=1e-14)


def test_empty_results(make_store):
    y = np.array([0, 1])
    assert core.mine_patterns(core.TransactionDataCpp(), np.array([], dtype=np.int64), 2, 3, 1, 0.0) == []
    # Only non-positive utilities: nothing is returned.
    td = make_store([[(1, -1.0)], [(2, 0.0)]])
    assert core.mine_patterns(td, y, 2, 3, 1, 0.0) == []

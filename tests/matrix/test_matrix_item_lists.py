"""Pattern matrices from the items' rows: rare items (row lists) and frequent ones (bitsets), few
patterns over many rows, long patterns, explicit rows in any order with duplicates, and test rows of
every column kind; each checked against an independent reference at 1, 2 and 8 threads, the COO
entries in pattern-major order, rows ascending."""
import numpy as np
import pytest

import _tarsel_core as core

THREADS = pytest.mark.parametrize("omp_threads", [1, 2, 8], indirect=True, ids=lambda n: f"threads={n}")


def pat(*items):
    e = core.PatternEntry.__new__(core.PatternEntry)
    e.__setstate__((1.0, list(items), 0.0))
    return e


def reference_columns(rows, pats, n_rows):
    """Per pattern the ascending rows that hold every id >= 0 of it (ids >= 1 of a row are items)."""
    item_rows = {}
    for r, row in enumerate(rows[:n_rows]):
        for i in set(row):
            if i >= 1:
                item_rows.setdefault(i, []).append(r)
    out = []
    for p in pats:
        ids = {i for i in p if i >= 0}
        if not ids:
            out.append(np.arange(n_rows, dtype=np.int32))
        elif 0 in ids or any(i not in item_rows for i in ids):
            out.append(np.zeros(0, np.int32))
        else:
            hit = None
            for i in ids:
                rs = np.asarray(item_rows[i], np.int32)
                hit = rs if hit is None else np.intersect1d(hit, rs)
            out.append(hit.astype(np.int32))
    return out


def check_results(columns, n_rows, coo, csr):
    rows = np.concatenate(columns) if columns else np.zeros(0, np.int32)
    cols = np.repeat(np.arange(len(columns), dtype=np.int32), [len(c) for c in columns])
    assert coo[0].dtype == coo[1].dtype == np.int32
    assert np.array_equal(coo[0], rows) and np.array_equal(coo[1], cols)
    order = np.lexsort((cols, rows))
    indptr = np.zeros(n_rows + 1, np.int64)
    np.cumsum(np.bincount(rows, minlength=n_rows), out=indptr[1:])
    assert csr[0].dtype == csr[1].dtype == np.int32
    assert np.array_equal(csr[0], indptr) and np.array_equal(csr[1], cols[order])


def explicit_rows(rng, n_rows, probs):
    """Rows holding item i + 1 with probability probs[i], shuffled, some ids twice, some rows empty."""
    held = rng.random((n_rows, len(probs))) < probs
    rows = []
    for r in range(n_rows):
        row = (np.flatnonzero(held[r]) + 1).tolist()
        rng.shuffle(row)
        if row and r % 7 == 0:
            row.append(row[0])
        rows.append(row if row or r % 3 else [-1])
    return rows


def random_patterns(rng, n_pats, n_items, rare, dense):
    pats = []
    for k in range(n_pats):
        kind = k % 8
        if kind == 0:
            pats.append([int(rng.choice(rare))])
        elif kind == 1:
            pats.append([int(rng.choice(rare)), int(rng.choice(dense)), int(rng.choice(dense))])
        elif kind == 2:
            pats.append([int(x) for x in rng.choice(dense, 2, replace=False)])
        elif kind == 3:
            pats.append([int(x) for x in rng.choice(dense, 4, replace=False)] + [-2])
        elif kind == 4:
            a = int(rng.choice(dense))
            pats.append([a, a, int(rng.integers(1, n_items + 1))])
        elif kind == 5:
            pats.append([int(rng.choice(dense))])
        elif kind == 6:
            pats.append([int(rng.choice(dense)), 0] if k % 16 == 6 else [int(rng.choice(dense)), n_items + 50])
        else:
            pats.append([] if k % 16 == 7 else [-1, -4])
    return pats


# Rare items hold fewer than one row in 128 (row lists), dense ones many (bitsets); one item never
# occurs. Cells: 30000 x 60 and 30000 x 4 run in parallel (the few patterns split into row segments),
# 2000 x 40 serially.
@THREADS
@pytest.mark.parametrize("n_rows, n_pats, seed", [(30000, 60, 1), (30000, 4, 2), (2000, 40, 3)],
                         ids=["many-patterns", "few-patterns", "serial"])
def test_train_matrix_by_item_rows(omp_threads, n_rows, n_pats, seed):
    rng = np.random.default_rng(seed)
    n_items = 40
    probs = np.where(np.arange(n_items) < 12, 0.003, rng.uniform(0.2, 0.7, n_items))
    probs[12] = 0.0
    rows = explicit_rows(rng, n_rows, probs)
    pats = random_patterns(rng, n_pats, n_items, rare=np.arange(1, 14), dense=np.arange(14, n_items + 1))
    td = core.TransactionDataCpp([[(i, 1.0) for i in row] for row in rows], n_items)
    entries = [pat(*p) for p in pats]
    columns = reference_columns(rows, pats, n_rows)
    assert sum(len(c) for c in columns) > 0
    check_results(columns, n_rows, core.build_train_matrix(td, entries), core.build_train_matrix_csr(td, entries))


# ---- test rows of a prepared store ----

def prepared_case(n, B, seed):
    """Continuous (with NaN and infinities), integer, pre-coded and categorical columns."""
    rng = np.random.default_rng(seed)
    y = rng.integers(0, 2, n)
    X = np.empty((n, 5))
    X[:, 0] = rng.normal(size=n) + y
    X[:, 1] = rng.integers(-20, 60, n) + 5 * y
    X[:, 2] = rng.integers(0, 6, n) * (1 + y)
    X[:, 3] = 0.0
    X[:, 4] = rng.exponential(size=n) * (1 + y)
    X[rng.random(n) < 0.03, 0] = np.nan
    X[rng.random(n) < 0.01, 4] = np.inf
    cats = rng.choice(["a", "b", "c", "d"], n).astype(object)
    cats[y == 1] = rng.choice(["a", "b"], int(y.sum()))
    cats[rng.random(n) < 0.05] = None
    raw = [None, None, None, list(cats), None]
    td = core.prepare_transactions(X, y.astype(np.int64), B, None, np.array([0, 0, 0, 1, 0], np.uint8),
                                   np.array([0, 1, 0, 0, 0], np.uint8), raw,
                                   is_precoded=np.array([0, 0, 1, 0, 0], np.uint8))
    return X, raw, td


def reference_test_ids(X, raw, td):
    """Item id of every cell by NumPy from the store's public fields (0 = no item)."""
    n, p = X.shape
    ids = np.zeros((n, p), np.int64)
    for c in range(p):
        nb = td.nb_col[c]
        table = np.array([td.bn2id.get(b * td.bkey_stride + c, 0) for b in range(nb + 1)], np.int64)
        if td.is_cat_v[c]:
            index = {s: k + 1 for k, s in enumerate(td.cat_categories[c])}
            b = np.array([index.get(s, 0) if s is not None else 0 for s in raw[c]], np.int64)
            ids[:, c] = table[b]
            continue
        x = X[:, c]
        ok = np.isfinite(x)
        if td.is_precoded_v[c]:
            b = np.clip(np.trunc(np.where(ok, x, 0)), 0, nb - 1).astype(np.int64) + 1
        else:
            v = x if td.is_int_v[c] else (x - td.col_min[c]) / td.col_range[c]
            ok &= ~np.isnan(v)
            edges = np.asarray(td.all_edges[c])
            b = np.clip(np.searchsorted(edges[1:-1], v, side="right") + 1, 1, nb)
        ids[:, c] = np.where(ok, table[b], 0)
    return ids


# B = 5 leaves few interior edges (counted) and B = 40 many (searched) on the numeric columns;
# 24000 rows x 5 columns are coded in parallel and 24000 x 30 patterns matched in parallel.
@THREADS
@pytest.mark.parametrize("B", [5, 40])
def test_test_matrix_by_item_rows(omp_threads, B):
    X_fit, raw_fit, td = prepared_case(6000, B, 4)
    X, raw, _ = prepared_case(24000, B, 5)
    X[:40, 1] = np.asarray(td.all_edges[1])[np.arange(40) % len(td.all_edges[1])]  # on the integer edges
    X[40:46, 2] = [-3.0, 0.99, 1e300, -np.inf, 2.5, 99.0]
    assert max(len(e) for e in td.all_edges) - 2 > (16 if B == 40 else 0)
    rng = np.random.default_rng(6)
    n_items = len(td.item_col)
    pats = [[int(i)] for i in rng.choice(np.arange(1, n_items + 1), 10, replace=False)]
    pats += [[int(a), int(b)] for a, b in rng.integers(1, n_items + 1, (15, 2))]
    pats += [[int(x) for x in rng.integers(1, n_items + 1, 3)] for _ in range(3)] + [[], [0]]
    ids = reference_test_ids(X, raw, td)
    rows = [[int(i) for i in r if i > 0] for r in ids]
    columns = reference_columns(rows, pats, len(rows))
    entries = [pat(*p) for p in pats]
    check_results(columns, len(rows), core.build_test_matrix(X, td, raw, entries),
                  core.build_test_matrix_csr(X, td, raw, entries))


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * __import__("os").sysconf("SC_PAGE_SIZE")


def test_test_rows_size_the_request_by_the_items_they_hold(monkeypatch):
    # A pre-coded column of 70 codes has items up to 70, but the test rows only reach item 11: the
    # matcher's request counts words for ids up to 11 (one word), not 70 (two). With 2**20 rows and
    # 20 patterns it is 8 x 1 x (2**20 + 20) + 2 x 20 x 2**20 bytes = 48 MiB (56 MiB with two
    # words), above the 36 MiB of the coding request, so a budget between them names it.
    codes = np.arange(700) % 70
    td = core.prepare_transactions(codes[:, None].astype(float), (codes > 30).astype(np.int64), 2, None,
                                   np.zeros(1, np.uint8), np.zeros(1, np.uint8), None,
                                   is_precoded=np.ones(1, np.uint8))
    assert max(td.bn2id.values()) == 70
    X = (np.arange(2**20) % 11)[:, None].astype(float)
    pats = [pat(i) for i in range(1, 21)]
    monkeypatch.setenv("TARSEL_MAX_NATIVE_BYTES", str(int((rss_bytes() + (42 << 20)) / 0.9)))
    with pytest.raises(MemoryError) as e:
        core.build_test_matrix_csr(X, td, None, pats)
    assert str(e.value).startswith("TARSEL native OOM guard: refusing allocation/request of 48 MiB for "
                                   "build_matrix bitmap/COO buffers because current RSS is ")

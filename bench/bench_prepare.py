"""prepare_transactions on an n x 20 float64 table with B = 10 (n = 250,000; 1,000,000 with --full).

Baselines, at the same thread count as ours (outputs checked before anything is timed):
- NumPy road, columns over a thread pool of the same thread count: per column its finite values'
  min-max scaling, the equal-frequency edges by linear interpolation between order statistics (placed
  by np.sort or by np.partition at the 2 x B positions the formula reads, whichever is faster in this
  run), codes by np.searchsorted and the codes' correlation with y (which sets the bin utilities);
  then the item ids of every cell (an n x 20 matrix: the store's transactions in dense form), each
  row's transaction utility summed in column order, and the items' TWU by np.bincount over the rows
  that keep a utility. Edges, ids, utilities and TWU must equal ours. It does not build the item
  labels, RIU or one list per row.
- scikit-learn's exact KBinsDiscretizer(strategy="quantile", quantile_method="linear", subsample=None)
  fit_transform on one thread: the same equal-frequency bins on the raw scale; its codes must equal ours.

Each timing row is the median of alternate runs of ours and the baseline (the best of each in the
note), with our multiple of the memory floor: reading X and y and writing the store's item ids and
row headers, at the bandwidth of a NumPy copy with the same thread count measured in this run. Then
our peak resident size above what was resident before the call, in a fresh process at one thread per
core, against the size of the store, and the load average while the rows were timed (other jobs on
the machine slow the timings, the threaded ones most).
"""
import time
import os
import pathlib
import sys
import warnings

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from common import (copy_bandwidth, floor_note, make_pool, median_pair, peak_and_report,  # noqa: E402
                    pool_map, row, threads, timed_pair)

import _tarsel_core as core  # noqa: E402

FULL = "--full" in sys.argv
N = 1_000_000 if FULL else 250_000
P, B = 20, 10
CORES = os.cpu_count() or 1


def make_table(n=N, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, P))
    y = (X[:, 0] + 0.5 * X[:, 1] + rng.normal(size=n) > 0).astype(np.int64)
    return X, y


def run_ours(X, y):
    return core.prepare_transactions(X, y, B, None, np.zeros(P, np.uint8), np.zeros(P, np.uint8), None)


# ---- the NumPy road ----

def order_statistics_by_sort(fv, lo, hi):
    part = np.sort(fv)
    return part[lo], part[hi]


def order_statistics_by_partition(fv, lo, hi):
    part = np.partition(fv, np.unique(np.concatenate([lo, hi])))
    return part[lo], part[hi]


ORDER_STATISTICS = order_statistics_by_sort


def pick_order_statistics(X):
    """The faster of np.sort and np.partition for one column's order statistics, timed here."""
    global ORDER_STATISTICS
    fv = np.ascontiguousarray(X[:, 0])
    n = len(fv)
    q = (np.arange(B + 1) * (100.0 / B)) / 100.0 * (n - 1)
    lo = np.minimum(q.astype(np.int64), n - 1)
    hi = np.minimum(lo + 1, n - 1)
    best = {}
    for fn in (order_statistics_by_sort, order_statistics_by_partition):
        times = []
        for _ in range(5):
            t0 = time.perf_counter()
            fn(fv, lo, hi)
            times.append(time.perf_counter() - t0)
        best[fn] = min(times)
    ORDER_STATISTICS = min(best, key=best.get)
    return {fn.__name__.split("_by_")[1]: t for fn, t in best.items()}


def np_column(x, y_centred, y_ss):
    """Scaled edges, codes (the highest for a missing value) and the codes' correlation with y."""
    x = np.ascontiguousarray(x)  # one strided read of the column
    finite = np.isfinite(x)
    all_finite = bool(finite.all())
    xf = x if all_finite else x[finite]
    mn, mx = xf.min(), xf.max()
    rg = mx - mn if mx > mn else 1.0
    v = x - mn
    v /= rg
    if not all_finite:
        v[~finite] = np.nan
    fv = v if all_finite else v[np.isfinite(v)]
    n_fin = len(fv)
    distinct = len(np.unique(fv[:4096]))
    if distinct <= B:
        distinct = len(np.unique(fv))
    nb = max(min(distinct - 1, B), 2)
    q = (np.arange(nb + 1) * (100.0 / nb)) / 100.0 * (n_fin - 1)
    lo = np.minimum(q.astype(np.int64), n_fin - 1)
    hi = np.minimum(lo + 1, n_fin - 1)
    at_lo, at_hi = ORDER_STATISTICS(fv, lo, hi)
    edges = np.unique(at_lo + (q - lo) * (at_hi - at_lo))
    if len(edges) <= 1:
        edges = np.array([fv.min(), fv.min() + 1e-9])
    codes = np.searchsorted(edges[1:-1], v, side="right").astype(np.int32)
    c = codes - codes.mean()
    corr = float(c @ y_centred) / np.sqrt(float(c @ c) * y_ss) if c.any() else 0.0
    return edges, codes, finite, corr, (mn, rg)


def np_items(columns):
    """Per column the item id of each bin (0 for none) and the items' normalised utilities."""
    util = []
    for edges, _, _, corr, _ in columns:
        nb = len(edges) - 1
        top = edges[-1] if edges[-1] > 0 else 1.0
        f = edges[1:] / top
        util.append(abs(corr) * (f if corr >= 0 else f[::-1]))
    u_max = max(max(u.max() for u in util), 0.0)
    tables, iu, next_id = [], [0.0], 1
    for u in util:
        has = u > 0
        t = np.zeros(len(u), np.int32)
        t[has] = np.arange(next_id, next_id + has.sum())
        next_id += int(has.sum())
        iu.extend(np.round(1e6 * (u[has] / u_max)) / 1e6)
        tables.append(t)
    return tables, np.array(iu)


def numpy_road(X, y, pool):
    yc = y - y.mean()
    y_ss = float(yc @ yc)
    columns = pool_map(pool, lambda j: np_column(X[:, j], yc, y_ss), range(P))
    tables, iu = np_items(columns)
    n = len(y)
    ids = np.empty((n, P), np.int32, order="F")

    def id_column(j):
        _, codes, finite, _, _ = columns[j]
        ids[:, j] = np.where(finite, tables[j][codes], 0)

    pool_map(pool, id_column, range(P))
    blocks = [slice(int(b[0]), int(b[-1]) + 1) for b in np.array_split(np.arange(n), max(1, CORES * 4))]
    tu = np.zeros(n)

    def row_utility(s):
        for j in range(P):  # column order, as the store sums them
            tu[s] += iu[ids[s, j]]

    pool_map(pool, row_utility, blocks)
    tu_kept = np.where(tu > 0, tu, 0.0)
    twu = np.zeros(len(iu))
    parts = pool_map(pool, lambda j: np.bincount(ids[:, j], weights=tu_kept, minlength=len(iu)), range(P))
    for part in parts:
        twu += part  # every item is in one column only, so each slot gets one part
    return [c[0] for c in columns], ids, twu[1:], iu[1:]


# ---- checks ----

def our_ids(td, n):
    """Item id of every cell of our store (0 for none), decoded through the single-item matrix."""
    n_items = len(td.item_col)
    singles = []
    for i in range(1, n_items + 1):
        e = core.PatternEntry.__new__(core.PatternEntry)
        e.__setstate__((1.0, [i], 0.0))
        singles.append(e)
    indptr, indices = core.build_train_matrix_csr(td, singles)
    ids = np.zeros((n, P), np.int32)
    item_col = np.asarray(td.item_col)
    r = np.repeat(np.arange(n), np.diff(indptr))
    ids[r, item_col[indices]] = indices + 1
    return ids


def check_equal(td, X, y, pool):
    edges, ids, twu, iu = numpy_road(X, y, pool)
    assert [list(e) for e in edges] == td.all_edges, "edges differ from the NumPy road"
    got = our_ids(td, len(y))
    assert np.array_equal(got, ids), "item ids differ from the NumPy road"
    assert np.allclose(iu, td.item_iu, rtol=0, atol=1.5e-6), "item utilities differ from the NumPy road"
    assert np.allclose(twu, td.item_twu, rtol=1e-9), "TWU differs from the NumPy road"
    return got


def kbins(X):
    from sklearn.preprocessing import KBinsDiscretizer
    kb = KBinsDiscretizer(n_bins=B, encode="ordinal", strategy="quantile", quantile_method="linear",
                          subsample=None)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return kb.fit_transform(X)


def check_kbins(td, ids, X):
    codes = np.zeros_like(ids)
    bin_of = np.zeros(len(td.item_col) + 1, np.int32)
    for key, item in td.bn2id.items():
        bin_of[item] = key // td.bkey_stride - 1
    codes = bin_of[ids]
    theirs = kbins(X).astype(np.int32)
    differ = int((codes != theirs).sum())
    # Our edges are on the min-max scaled column: a value within a rounding step of an edge may land
    # on the other side of it.
    assert differ <= codes.size * 1e-6, f"{differ} codes differ from KBinsDiscretizer"
    return differ


def main():
    X, y = make_table()
    n = len(y)
    pool_all = make_pool(CORES)
    with threads(1):
        placed = pick_order_statistics(X)
    print(f"  NumPy order statistics of one column: np.sort {placed['sort'] * 1e3:.1f} ms, np.partition "
          f"{placed['partition'] * 1e3:.1f} ms; the road uses the faster", flush=True)
    td = run_ours(X, y)
    ids = check_equal(td, X, y, pool_all)
    differ = check_kbins(td, ids, X)
    n_item_cols = len(set(td.item_col))
    moved = X.nbytes + y.nbytes + n * (4 * n_item_cols + 24)

    label = f"prepare_transactions {n:,}x{P} B={B}"
    loads = []
    for t in sorted({1, CORES}):
        pool = None if t == 1 else pool_all
        with threads(t, blas=1):
            (ours, ours_best), (base, base_best) = timed_pair(lambda: run_ours(X, y), lambda: numpy_road(X, y, pool),
                                                             repeat=7)
            loads.append(os.getloadavg()[0])
            bw = copy_bandwidth(t)
        row(f"{label}, {t} thr vs NumPy road", ours, base,
            f"best {ours_best:.4f} vs {base_best:.4f} ({base_best / ours_best:.2f}x); " + floor_note(ours, moved, bw))
    with threads(1):
        ours1, base = median_pair(lambda: run_ours(X, y), lambda: kbins(X), repeat=3)
    row(f"{label}, 1 thr vs exact KBinsDiscretizer", ours1, base, f"{differ} of {ids.size} codes differ")

    setup = (f"import bench_prepare as b\nX, y = b.make_table({n})\n"
             f"b.core.openmp_set_num_threads({CORES})")
    above, store = peak_and_report(str(HERE), setup, "b.run_ours(X, y)", "_result.memory_usage_bytes()")
    store = int(store)
    print(f"  {CORES} threads: peak {above / 2**20:.0f} MiB above the resident size before the call; the store "
          f"holds {store / 2**20:.0f} MiB ({above / store:.2f}x); the input is {X.nbytes / 2**20:.0f} MiB",
          flush=True)
    print(f"  load average (1 min) after the timed rows: {', '.join(f'{v:.1f}' for v in loads)} on {CORES} cores",
          flush=True)
    if pool_all is not None:
        pool_all.shutdown()


if __name__ == "__main__":
    main()

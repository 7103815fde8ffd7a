"""prepare_and_mine_l1_adaptive + get_csr on the table of bench_fused_adaptive (500,000 x 50 float64, every
third column exponential), candidates 2 .. 32, ratio 0.01, every row sampled, K = 200, at 1 thread and at
one thread per core, against
- the NumPy road (fused_numpy_road.adaptive_road): per column one pool task choosing the bin count by the
  elbow stop (the column sorted once with its classes, each class's values sorted, candidate edges by
  index, class tables by np.searchsorted) and then the fixed NumPy road on those edges; columns over a
  pool of as many threads;
- this module's two-step road: select_adaptive_bins + get_X_codes + prepare_and_mine_l1 on the codes as
  pre-coded columns (the same patterns).
Outputs are checked first: the NumPy road's chosen counts, edges, patterns, supports, gains and CSR are
ours; the two-step road's patterns are ours. Ours and each baseline are timed alternately. The selection
is shared with select_adaptive_bins (another part of this module); its time on its own, and the NumPy
road's selection on its own, are printed beside the rows. Then the load average and our peak resident
size above the input against the two-step road's, each in a fresh process."""
import os
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import bench_fused_adaptive as adaptive  # noqa: E402
import fused_numpy_road as road  # noqa: E402
from common import make_pool, median_pair, median_time, peak_above_resident, pool_map, row, threads  # noqa: E402

import _tarsel_core as core  # noqa: E402

K = 200
CANDS, RATIO = adaptive.CANDS, adaptive.RATIO
CORES = os.cpu_count() or 1


def make_table():
    X, y = adaptive.make_table()
    return np.ascontiguousarray(X), y


def ours(X, y):
    m = np.zeros(X.shape[1], np.uint8)
    r = core.prepare_and_mine_l1_adaptive(X, y, None, m, m, None, CANDS, RATIO, K=K)
    return r, r.get_csr(X.shape[0], len(r.patterns))


def two_step(X, y):
    m = np.zeros(X.shape[1], np.uint8)
    sel = core.select_adaptive_bins(X, y, 2, None, m, CANDS, RATIO)
    codes = sel.get_X_codes().astype(np.float32)
    codes[codes < 0] = np.nan
    r = core.prepare_and_mine_l1(codes, y, 2, None, m, m, None, is_precoded=np.ones(X.shape[1], np.uint8), K=K)
    return r, r.get_csr(X.shape[0], len(r.patterns))


def numpy_road(X, y, pool):
    return road.adaptive_road(X, y, CANDS, RATIO, K, pool)


def numpy_selection(X, y, pool):
    n_cls = int(y.max()) + 1
    return pool_map(pool, lambda j: road.elbow_column(np.ascontiguousarray(X[:, j]), y, n_cls, CANDS, RATIO),
                    range(X.shape[1]))


def check(r, csr, numpy_out, two):
    columns, patterns, road_csr = numpy_out
    assert [c.chosen_b for c in r.adaptive_cols] == [c["chosen"] for c in columns], "chosen counts differ"
    for c, col in zip(r.adaptive_cols, columns):
        assert np.array_equal(np.asarray(c.edges), col["edges"]), "edges differ from the NumPy road"
    road.check_fit(r, columns, patterns, road_csr, csr, road.bins_of_items(r.td))
    r2, csr2 = two
    assert [(p.items, p.utility) for p in r.patterns] == [(p.items, p.utility) for p in r2.patterns]
    assert all(np.array_equal(a, b) for a, b in zip(csr, csr2)), "CSR differs from the two-step road"


def main():
    print(f"  load average at the start: {' '.join(f'{v:.2f}' for v in os.getloadavg())}", flush=True)
    X, y = make_table()
    pool_all = make_pool(CORES)
    r, csr = ours(X, y)
    check(r, csr, numpy_road(X, y, pool_all), two_step(X, y))
    label = f"prepare_and_mine_l1_adaptive {X.shape[0]:,}x{X.shape[1]} f64 K={K} + get_csr"
    m = np.zeros(X.shape[1], np.uint8)
    for t in sorted({1, CORES}):
        pool = None if t == 1 else pool_all
        with threads(t, blas=1):
            a, b = median_pair(lambda: ours(X, y), lambda: numpy_road(X, y, pool), repeat=3)
            row(f"{label}, {t} thr vs NumPy road", a, b)
            a2, b2 = median_pair(lambda: ours(X, y), lambda: two_step(X, y), repeat=3)
            row(f"{label}, {t} thr vs select_adaptive_bins + codes + fit", a2, b2)
            sel = median_time(lambda: core.select_adaptive_bins(X, y, 2, None, m, CANDS, RATIO), repeat=3)
            sel_np = median_time(lambda: numpy_selection(X, y, pool), repeat=1, warmup=0)
            print(f"  {t} thr: the selection alone: select_adaptive_bins {sel:.3f} s (which also pre-codes every row), "
                  f"the NumPy road's {sel_np:.3f} s", flush=True)
    if pool_all is not None:
        pool_all.shutdown()
    print(f"  load average at the end: {' '.join(f'{v:.2f}' for v in os.getloadavg())}", flush=True)
    here = str(pathlib.Path(__file__).resolve().parent)
    setup = ("import _tarsel_core as core\nimport bench_fused_adaptive_fit as b\nX, y = b.make_table()\n"
             f"core.openmp_set_num_threads({CORES})")
    p_ours = peak_above_resident(here, setup, "b.ours(X, y)")
    p_two = peak_above_resident(here, setup, "b.two_step(X, y)")
    print(f"  peak RSS above the input: ours {p_ours / 2**20:.0f} MiB, two-step road {p_two / 2**20:.0f} MiB; "
          f"lower by {(p_two - p_ours) / 2**20:.0f} MiB (the code matrix is {4 * X.size / 2**20:.0f} MiB)", flush=True)


if __name__ == "__main__":
    main()

"""Three-item miner: with and without the pair cache, one thread and one per core, next to a NumPy
brute force that restricts the one-hot matrix to each first item's rows (on a smaller store)."""
import os
import pathlib
import statistics
import sys

import numpy as np

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here))
import _tarsel_core as core  # noqa: E402
from common import median_time, row  # noqa: E402
from l3_ref import brute_force  # noqa: E402


# Bins of unequal size, as real columns have: the rarest bin sets the starting threshold low enough
# for pairs and triples of the common bins to compete with single items. With one dominant bin the
# triples that count are those of the dominant bins, whose pair lists are quick to rebuild; with
# milder bins the triple phase works many more first items.
SKEWED = (0.6, 0.2, 0.1, 0.09, 0.01)
MILDER = (0.4, 0.3, 0.15, 0.1, 0.05)


def store(n_rows, n_cols, n_bins, seed=0, bins_p=SKEWED):
    rng = np.random.default_rng(seed)
    p = np.array(bins_p)[:n_bins]
    bins = rng.choice(n_bins, size=(n_rows, n_cols), p=p / p.sum())
    utils = rng.integers(1, 1000, (n_rows, n_cols)).astype(float)
    ids = bins + np.arange(n_cols) * n_bins + 1
    rows = [list(zip(ids[t].tolist(), utils[t].tolist())) for t in range(n_rows)]
    labels = rng.integers(0, 2, n_rows)
    # The label depends a little on two columns, so gains are not all near zero.
    labels = np.where(rng.random(n_rows) < 0.3, (bins[:, 0] + bins[:, 1]) % 2, labels).astype(np.int64)
    item_col = [i // n_bins for i in range(n_cols * n_bins)]
    return rows, n_cols * n_bins, item_col, labels


def run(td, y, K, G, cache, threads):
    os.environ["TARSEL_L3_PAIR_CACHE_ENABLE"] = "1" if cache else "0"
    core.openmp_set_num_threads(threads)
    return core.mine_patterns_l3(td, y, 2, K, G)


def compare_configs(name, data, K, G, cores):
    rows, n_items, item_col, y = data
    td = core.TransactionDataCpp(rows, n_items, item_col)
    # Configurations take turns, round by round, so a change in the machine's load (other jobs
    # share the cores) falls on all of them alike; each gets the median of its rounds. Within a
    # turn a configuration runs a few untimed calls first: after one-thread calls the other threads
    # of the team sleep, and on a virtual machine their cores take several calls to come back up to
    # speed (about 15 % on the first call here), which is the machine's cost, not the miner's.
    configs = [(cache, threads) for cache in (False, True) for threads in (1, cores)]
    samples = {c: [] for c in configs}
    for _ in range(5):
        for c in configs:
            samples[c].append(median_time(lambda: run(td, y, K, G, *c), repeat=3, warmup=2))
    times = {c: statistics.median(v) for c, v in samples.items()}
    tag = f"L=3 50000x20x5 {name} K={K}"
    for threads in (1, cores):
        row(f"{tag} {threads} thr: cache on vs off", times[True, threads], times[False, threads])
    for cache in (False, True):
        row(f"{tag} cache {'on' if cache else 'off'}: {cores} thr vs 1", times[cache, cores], times[cache, 1])
    # Other jobs on the machine come and go within a run; the quietest round shows what the miner
    # does without them.
    best = {c: min(v) for c, v in samples.items()}
    print(f"  (quietest rounds: {cores} thr vs 1 {best[False, 1] / best[False, cores]:.2f}x with the cache off, "
          f"{best[True, 1] / best[True, cores]:.2f}x on; cache on vs off {best[False, 1] / best[True, 1]:.2f}x "
          f"with 1 thr, {best[False, cores] / best[True, cores]:.2f}x with {cores})")
    n_tri = sum(len(p.items) == 3 for p in run(td, y, K, G, True, cores))
    print(f"  (triples among the {K} patterns: {n_tri}; 1-minute load average of the machine: "
          f"{os.getloadavg()[0]:.1f}, other jobs slow the {cores}-thread runs)")


def main():
    cores = os.cpu_count() or 1
    old = core.openmp_get_max_threads()
    saved = os.environ.get("TARSEL_L3_PAIR_CACHE_ENABLE")
    try:
        K, G = 500, 0.0
        for name, bins_p in (("skewed bins", SKEWED), ("milder bins", MILDER)):
            compare_configs(name, store(50000, 20, 5, bins_p=bins_p), K, G, cores)

        # Brute force: the same store shape with 12 columns (60 items), fewer rows.
        rows, n_items, item_col, y = store(20000, 12, 5, seed=1)
        td = core.TransactionDataCpp(rows, n_items, item_col)
        ours = median_time(lambda: run(td, y, K, G, True, cores), repeat=3)
        base = median_time(lambda: brute_force(rows, n_items, item_col, y.tolist(), 2, K, G), repeat=1, warmup=0)
        row(f"L=3 20000x12x5 K=500 {cores} thr vs NumPy brute force", ours, base)
        got = {tuple(p.items) for p in run(td, y, K, G, True, cores)}
        ref, _ = brute_force(rows, n_items, item_col, y.tolist(), 2, K, G)
        print(f"  (same pattern set as the brute force: {got == set(ref)})")
    finally:
        core.openmp_set_num_threads(old)
        if saved is None:
            os.environ.pop("TARSEL_L3_PAIR_CACHE_ENABLE", None)
        else:
            os.environ["TARSEL_L3_PAIR_CACHE_ENABLE"] = saved


if __name__ == "__main__":
    main()

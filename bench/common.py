"""Shared timing and reporting for the benchmarks: median of several runs, one table row per workload,
thread counts set on both sides, the NumPy copy bandwidth that a workload's memory floor is measured
at, and the peak resident size of one call measured in a fresh process."""
import contextlib
import pathlib
import statistics
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

# The test references the benchmarks compare with: importable by name once this module is imported,
# in a benchmark's own process and in the fresh processes that import a benchmark module.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "refs"))


def median_time(fn, repeat=5, warmup=1):
    """Median wall time of fn(); each result is kept until the clock has stopped, so freeing it is not
    part of the time."""
    for _ in range(warmup):
        fn()
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
        del result
    return statistics.median(times)


def timed_pair(ours, base, repeat=5, warmup=1):
    """(median, best) wall times of ours() and of base(), measured alternately so that both see the
    same load on a shared machine; results are kept until the clock has stopped."""
    for _ in range(warmup):
        ours()
        base()
    times = ([], [])
    for _ in range(repeat):
        for fn, out in ((ours, times[0]), (base, times[1])):
            t0 = time.perf_counter()
            result = fn()
            out.append(time.perf_counter() - t0)
            del result
    return tuple((statistics.median(t), min(t)) for t in times)


def median_pair(ours, base, repeat=5, warmup=1):
    """Median wall times of ours() and base(), measured alternately (see timed_pair)."""
    (ours_median, _), (base_median, _) = timed_pair(ours, base, repeat, warmup)
    return ours_median, base_median


def best_pair(ours, base, repeat=5):
    """Best wall times of ours() and base(), measured alternately (see timed_pair), without a warm-up."""
    (_, ours_best), (_, base_best) = timed_pair(ours, base, repeat, warmup=0)
    return ours_best, base_best


def header():
    print(f"{'workload':<58} {'ours [s]':>10} {'baseline [s]':>13} {'ratio':>7}")


def row(name, ours, baseline, note=""):
    ratio = baseline / ours if ours > 0 else float("inf")
    tail = f"  {note}" if note else ""
    print(f"{name:<58} {ours:>10.4f} {baseline:>13.4f} {ratio:>6.2f}x{tail}", flush=True)


@contextlib.contextmanager
def threads(n, blas=None):
    """Our OpenMP team at n threads, and the BLAS pools NumPy and SciPy use at `blas` threads (default n;
    a baseline that runs its own pool of n threads wants 1 there)."""
    from threadpoolctl import threadpool_limits

    import _tarsel_core as core
    old = core.openmp_get_max_threads()
    try:
        with threadpool_limits(n if blas is None else blas, user_api="blas"):
            core.openmp_set_num_threads(n)
            yield
    finally:
        core.openmp_set_num_threads(old)


def pool_map(pool, fn, items):
    """fn over items on the pool, or in the calling thread when there is no pool (one thread)."""
    if pool is None:
        return [fn(i) for i in items]
    return list(pool.map(fn, items))


def make_pool(n_threads):
    return None if n_threads <= 1 else ThreadPoolExecutor(n_threads)


def copy_bandwidth(n_threads, nbytes=512 * 2**20, repeat=5):
    """Bytes read plus bytes written per second by a NumPy copy of a large array split into row blocks
    over n_threads threads; a workload's memory floor is its own bytes read and written at this rate."""
    rows = nbytes // (8 * 512)
    src = np.random.default_rng(0).random((rows, 512))
    dst = np.empty_like(src)
    blocks = np.array_split(np.arange(rows), n_threads)
    spans = [slice(int(b[0]), int(b[-1]) + 1) for b in blocks if len(b)]
    pool = make_pool(n_threads)

    def copy_block(s):
        np.copyto(dst[s], src[s])

    def copy_all():
        pool_map(pool, copy_block, spans)

    seconds = median_time(copy_all, repeat=repeat)
    if pool is not None:
        pool.shutdown()
    return 2 * src.nbytes / seconds


def floor_note(seconds, nbytes, bandwidth):
    """The multiple of the memory floor: seconds against nbytes moved at the given bandwidth."""
    floor = nbytes / bandwidth
    return f"{seconds / floor:5.1f}x floor ({nbytes / 2**20:.0f} MiB at {bandwidth / 1e9:.0f} GB/s)"


# The child's high-water mark (VmHWM) is reset (clear_refs 5) after the setup, so that the peak of
# building the inputs does not hide the call's own.
PEAK_CHILD = """
import sys
sys.path.insert(0, {here!r})
{setup}
def _status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) * 1024
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
_before = _status("VmRSS:")
_result = {call}
_peak = _status("VmHWM:")
_report = {report}
print(_before, _peak, _report)
"""


def peak_and_report(here, setup, call, report):
    """(bytes by which the peak resident size of `call` exceeds the resident size before it, the value
    of `report`): in a fresh Python that first runs `setup` with `here` on its path; `report` is an
    expression evaluated after the call, which can read the call's result as `_result`."""
    out = subprocess.run(
        [sys.executable, "-c", PEAK_CHILD.format(here=here, setup=setup, call=call, report=report)],
        capture_output=True, text=True, check=True).stdout.split()
    return int(out[1]) - int(out[0]), out[2]


def peak_above_resident(here, setup, call):
    """Bytes by which the peak resident size of `call` (an expression) exceeds the resident size before
    it, in a fresh Python that first runs `setup` with `here` on its path."""
    return peak_and_report(here, setup, call, "0")[0]

"""Shared timing and reporting for the benchmarks: median of several runs, one table row per workload."""
import statistics
import time


def median_time(fn, repeat=5, warmup=1):
    for _ in range(warmup):
        fn()
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def header():
    print(f"{'workload':<58} {'ours [s]':>10} {'baseline [s]':>13} {'ratio':>7}")


def row(name, ours, baseline):
    ratio = baseline / ours if ours > 0 else float("inf")
    print(f"{name:<58} {ours:>10.4f} {baseline:>13.4f} {ratio:>6.2f}x", flush=True)

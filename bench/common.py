"""Shared timing and reporting for the benchmarks: median of several runs, one table row per workload,
and the peak resident size of one call measured in a fresh process."""
import statistics
import subprocess
import sys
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
print(_before, _status("VmHWM:"))
"""


def peak_above_resident(here, setup, call):
    """Bytes by which the peak resident size of `call` (an expression) exceeds the resident size before
    it, in a fresh Python that first runs `setup` with `here` on its path."""
    out = subprocess.run([sys.executable, "-c", PEAK_CHILD.format(here=here, setup=setup, call=call)],
                         capture_output=True, text=True, check=True).stdout.split()
    return int(out[1]) - int(out[0])

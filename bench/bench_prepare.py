"""prepare_transactions on a 1,000,000 x 20 float64 table with B = 10, against scikit-learn's quantile
KBinsDiscretizer (ordinal) fit_transform of the same table; then our peak resident size, measured
in a fresh process, against the size of the input table."""
import pathlib
import subprocess
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from common import median_time, row  # noqa: E402

N, P, B = 1_000_000, 20, 10


def make_table(seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(N, P))
    y = (X[:, 0] + 0.5 * X[:, 1] + rng.normal(size=N) > 0).astype(np.int64)
    return X, y


def run_ours(X, y):
    import _tarsel_core as core
    return core.prepare_transactions(X, y, B, None, np.zeros(P, np.uint8), np.zeros(P, np.uint8), None)


# The high-water mark of the child's own address space (VmHWM; ru_maxrss would carry the parent's
# peak over the fork).
PEAK_CHILD = """
import sys
sys.path.insert(0, {here!r})
import bench_prepare as b
def hwm():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
X, y = b.make_table()
before = hwm()
td = b.run_ours(X, y)
print(before, hwm())
"""


def main():
    from sklearn.preprocessing import KBinsDiscretizer

    X, y = make_table()
    ours = median_time(lambda: run_ours(X, y), repeat=3)
    kb = KBinsDiscretizer(n_bins=B, encode="ordinal", strategy="quantile")
    base = median_time(lambda: kb.fit_transform(X), repeat=3)
    row(f"prepare_transactions {N}x{P} B={B} vs KBinsDiscretizer", ours, base)

    here = str(pathlib.Path(__file__).resolve().parent)
    out = subprocess.run([sys.executable, "-c", PEAK_CHILD.format(here=here)], capture_output=True, text=True,
                         check=True).stdout.split()
    before, peak = int(out[0]), int(out[1])
    size = X.nbytes
    print(f"  peak RSS {peak / 2**20:.0f} MiB = {peak / size:.2f}x the input table ({size / 2**20:.0f} MiB); "
          f"{(peak - before) / 2**20:.0f} MiB above the peak before the call", flush=True)


if __name__ == "__main__":
    main()

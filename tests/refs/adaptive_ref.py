"""Plain-Python references for the adaptive bin selection: the 64-bit Mersenne twister with its
published parameters and seeding, the seeded shuffle built on it, the class-stratified row sample,
and a NumPy elbow stop (nearest-rank scoring edges, linear returned edges, entropies in bits)."""
import math

import numpy as np

from tx_prepare_ref import linear_edges as tx_linear_edges

M64 = (1 << 64) - 1


class MT19937_64:
    NN, MM = 312, 156
    MATRIX_A = 0xB5026F5AA96619E9
    UM, LM = 0xFFFFFFFF80000000, 0x7FFFFFFF

    def __init__(self, seed):
        mt = [seed & M64]
        for i in range(1, self.NN):
            mt.append((6364136223846793005 * (mt[-1] ^ (mt[-1] >> 62)) + i) & M64)
        self.mt, self.i = mt, self.NN

    def _twist(self):
        mt, NN, MM = self.mt, self.NN, self.MM
        for i in range(NN):
            x = (mt[i] & self.UM) | (mt[(i + 1) % NN] & self.LM)
            mt[i] = mt[(i + MM) % NN] ^ (x >> 1) ^ (self.MATRIX_A if x & 1 else 0)
        self.i = 0

    def __call__(self):
        if self.i >= self.NN:
            self._twist()
        x = self.mt[self.i]
        self.i += 1
        x ^= (x >> 29) & 0x5555555555555555
        x ^= (x << 17) & 0x71D67FFFEDA60000
        x ^= (x << 37) & 0xFFF7EEE000000000
        x ^= x >> 43
        return x & M64


def draw(g, k):
    """An integer in 0 .. k from the 128-bit product of one output and k + 1, with rejection."""
    r = k + 1
    p = g() * r
    if (p & M64) < r:
        t = ((1 << 64) - r) % r
        while (p & M64) < t:
            p = g() * r
    return p >> 64


def shuffle(a, g):
    m = len(a)
    if m < 2:
        return
    if M64 // m < m:
        for i in range(1, m):
            j = draw(g, i)
            a[i], a[j] = a[j], a[i]
        return
    i = 1
    if m % 2 == 0:
        j = draw(g, 1)
        a[1], a[j] = a[j], a[1]
        i = 2
    while i < m:
        x = draw(g, (i + 1) * (i + 2) - 1)
        j = x // (i + 2)
        a[i], a[j] = a[j], a[i]
        j = x % (i + 2)
        a[i + 1], a[j] = a[j], a[i + 1]
        i += 2


def sample_rows(y32, n_cls, frac, seed):
    """The stratified sample, ascending; every row when frac is outside (0, 1) or NaN."""
    n = len(y32)
    if not (0.0 < frac < 1.0):
        return list(range(n))
    a = max(n_cls, 1)
    buckets = {}
    for i, y in enumerate(y32):
        buckets.setdefault(int(y) if 0 <= y < a else a, []).append(i)
    out = []
    for j in sorted(buckets):
        rows = buckets[j]
        take = min(max(math.ceil(len(rows) * frac), 1), len(rows))
        shuffle(rows, MT19937_64((seed + 0x9E3779B97F4A7C15 + j * 0xBF58476D1CE4E5B9) & M64))
        out.extend(rows[:take])
    return sorted(out) or list(range(n))


def entropy_bits(counts, total):
    if total <= 0 or len(counts) == 0:
        return 0.0
    r = 1.0 / total
    h = 0.0
    for c in counts:
        if c > 0:
            p = float(c) * r
            h -= p * math.log2(p + 1e-12)
    return h if h > 0.0 else 0.0


def linear_edges(v, nb):
    """Equal-frequency edges of ascending v by linear interpolation between order statistics."""
    return np.array(tx_linear_edges(list(v), nb))


# A count above both the sample's N - 1 gaps and this many bins returns the edges of the larger.
EXACT_EDGE_BINS = 1 << 16


def returned_edges(v, nb):
    """The linear edges the elbow stop returns for nb bins over the ascending finite values v."""
    return linear_edges(v, min(max(nb, 1), max(len(v) - 1, EXACT_EDGE_BINS)))


def nearest_ranks(N, nb):
    """Ranks of the nearest-rank edges of nb bins; past 64 bins per row every rank is one of them."""
    if nb > 64 * N:
        return np.arange(N)
    return np.minimum(N - 1, np.round(np.arange(nb + 1) / nb * (N - 1)).astype(np.int64))


def elbow_ref(values, labels, n_cls, candidates, ratio):
    """(chosen count, edges, gains in bits) of the elbow stop over the finite values."""
    fin = np.isfinite(values)
    v, lab = values[fin], labels[fin]
    N = len(v)
    if N < 10:
        chosen = candidates[len(candidates) // 2]
        return chosen, returned_edges(np.sort(v), chosen), [0.0] * len(candidates)
    order = np.argsort(v, kind="stable")
    v, lab = v[order], lab[order]
    inr = (lab >= 0) & (lab < n_cls)
    h0 = entropy_bits(np.bincount(lab[inr], minlength=n_cls), N)
    gains, prev, chosen = [], 0.0, candidates[0]
    for ci, nb in enumerate(candidates):
        ce = np.unique(v[nearest_ranks(N, nb)])
        if len(ce) <= 1:
            ce = np.array([v[0], v[0] + 1e-9])
        b = np.searchsorted(ce[1:-1], v, side="right")
        cond = 0.0
        for k in range(len(ce) - 1):
            cls = lab[(b == k) & inr]
            if len(cls):
                cond += (len(cls) / N) * entropy_bits(np.bincount(cls, minlength=n_cls), len(cls))
        g = h0 - cond
        g = 0.0 if (math.isnan(g) or g < 0.0) else g
        gains.append(g)
        if prev > 0.0 and ratio > (g - prev) / (prev + 1e-9):
            chosen = candidates[ci - 1]
            break
        if ci + 1 == len(candidates):
            chosen = nb
            break
        prev = g
    return chosen, returned_edges(v, chosen), gains


def codes_ref(x, edges, chosen_b):
    """Interior edges <= x, clamped to chosen_b - 1; -1 where x is not finite."""
    c = np.minimum(np.searchsorted(edges[1:-1], x, side="right"), chosen_b - 1)
    return np.where(np.isfinite(x), np.maximum(c, 0), -1).astype(np.int32)

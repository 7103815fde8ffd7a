#!/usr/bin/env python3
"""Record every result of _tarsel_core on fixed, seeded inputs and compare two records bit for bit.

    PYTHONPATH=build/dev python scripts/record_results.py record OUT.pkl [--threads 1,4] [--quick] [-v]
    python scripts/record_results.py compare A.pkl B.pkl [--differ-only]
    python scripts/record_results.py show OUT.pkl [REGEX] [--errors-only]

`record` imports whichever `_tarsel_core` the Python path gives, so a build directory on PYTHONPATH
selects the build under test. At each thread count (`openmp_set_num_threads`) it calls every public
function and method of the module on the same generated inputs, argument errors included, and stores
each result in an exactly comparable form: floats by their bytes, arrays as dtype, shape and bytes,
patterns as (utility, items, gain) in returned order, stores by every field, dicts in key order,
exceptions as (type name, message). Where the module lets an order follow the thread schedule (COO
entries, the lists of the L=2 and L=3 miners, the raw-pair search rows) a sorted form is stored as
well, and on more than one thread only that one; trees grown with raw pairs, whose exact ties follow
the raw-pair search order, are recorded on one thread only. No call is given a time limit, and every
TARSEL_* switch is cleared before recording (a few cases set one around their own call), so a record
depends on the build alone. The full run adds long inputs (up to 270000 rows) past the row counts
where the code changes its road; --quick leaves them out and shrinks the rest. It warns about any
public name it did not call. `compare` prints each case as identical or differing with its first
difference, then "N cases, M identical, K differ", and exits with status 1 when any differ; `show`
lists a record's cases with a short account of each result.

A refactor or speed-up is checked by recording on the build before and after it and comparing: the
two records must agree case for case.
"""
import argparse
import contextlib
import gzip
import hashlib
import os
import pickle
import platform
import re
import struct
import sys
import time

import numpy as np

FORMAT = 1
NAN, INF = float("nan"), float("inf")
SINGLE = {"thread": True}  # whether the pass being recorded runs on one thread (keeps the raw orders)


# ================================================================ canonical forms

def fbits(v):
    return struct.pack("<d", v)


def exc_form(e):
    # Object addresses in pybind11's argument-mismatch texts change from run to run.
    return ("exc", type(e).__name__, re.sub(r" at 0x[0-9a-fA-F]+", " at 0x?", str(e)))


def _packed(seq):
    """A long list of one scalar type as a single array form, else None."""
    if len(seq) < 16:
        return None
    kinds = {type(v) for v in seq}
    if len(kinds) != 1:
        return None
    kind = kinds.pop()
    if kind is float:
        return "f8", np.array(seq, dtype="<f8").tobytes()
    if kind is bool:
        return "b1", np.array(seq, dtype="|b1").tobytes()
    if kind is int:
        try:
            return "i8", np.array(seq, dtype="<i8").tobytes()
        except OverflowError:
            return None
    return None


def canon(v):
    """The exactly comparable form of a result: nested tuples of tags, ints, strings and bytes."""
    if v is None:
        return ("none",)
    t = type(v)
    if t is bool:
        return ("bool", v)
    if t is int:
        return ("int", v)
    if t is float:
        return ("float", fbits(v))
    if t is str:
        return ("str", v)
    if t is bytes:
        return ("bytes", v)
    if isinstance(v, np.ndarray):
        if v.dtype == object:  # the bytes would be pointers
            return ("ndobject", v.shape, canon(v.tolist()))
        return ("nd", v.dtype.str, v.shape, np.ascontiguousarray(v).tobytes())
    if isinstance(v, np.generic):
        return ("npscalar", v.dtype.str, v.tobytes())
    if t in (list, tuple):
        packed = _packed(v)
        if packed is not None:
            return (t.__name__ + ":" + packed[0], len(v), packed[1])
        return (t.__name__, tuple(canon(x) for x in v))
    if t is dict:
        return ("dict", tuple((canon(k), canon(x)) for k, x in v.items()))
    if isinstance(v, BaseException):
        return exc_form(v)
    if isinstance(v, Canonical):
        return v.form()
    name = t.__name__
    if name == "PatternEntry":
        return pattern_form(v)
    if name in OBJECT_FIELDS:
        COVERED.add(name)
        return ("obj", name, tuple((f, field_form(getter, v)) for f, getter in OBJECT_FIELDS[name]))
    raise TypeError(f"no canonical form for {t!r}")


def field_form(getter, obj):
    try:
        return canon(getter(obj))
    except Exception as e:  # a failing accessor is a result of its own
        return exc_form(e)


def pattern_form(p):
    return ("PE", fbits(p.utility), tuple(p.items), fbits(p.ig))


def store_transactions(td):
    """A store's rows as three arrays (row lengths, item ids, utilities): compact and exact."""
    rows = td.transactions
    lengths = np.array([len(r) for r in rows], dtype=np.int64)
    items = np.array([it for r in rows for it, _ in r], dtype=np.int64)
    utils = np.array([u for r in rows for _, u in r], dtype=np.float64)
    return {"row_lengths": lengths, "items": items, "utilities": utils}


RIU_KS = (-1, 0, 1, 2, 5, 17, 100, 1000, 10**6)
STORE_FIELDS = ["RIU", "item_iu", "item_twu", "item_col", "nb_col", "all_edges", "col_min", "col_range", "is_cat_v",
                "is_int_v", "is_precoded_v", "cat_categories", "bn2id", "bkey_stride", "item_map"]


def _prop(name):
    def get(obj):
        COVERED.add(f"{type(obj).__name__}.{name}")
        return getattr(obj, name)
    return get


def _meth(name, *args):
    def get(obj):
        COVERED.add(f"{type(obj).__name__}.{name}")
        return getattr(obj, name)(*args)
    return get


def _x_codes_cols(r):
    COVERED.add("AdaptiveBinResult.get_X_codes_col")
    out = {}
    for ci in range(-1, r.n_num_cols + 1):  # one index beyond each end: the refusals
        try:
            out[ci] = r.get_X_codes_col(ci)
        except Exception as e:
            out[ci] = e
    return out


def _riu_thresholds(td):
    COVERED.add("TransactionDataCpp.riu_thresh")
    return [td.riu_thresh(k) for k in RIU_KS]


def _transactions(td):
    COVERED.add("TransactionDataCpp.transactions")
    return store_transactions(td)


OBJECT_FIELDS = {
    "TransactionDataCpp": [(f, _prop(f)) for f in STORE_FIELDS] + [
        ("transactions", _transactions), ("riu_thresh", _riu_thresholds),
        ("memory_usage_bytes", _meth("memory_usage_bytes"))],
    "AugmentedPatternsResult": [("patterns", _prop("patterns")), ("relaxed_patterns", _prop("relaxed_patterns"))],
    "ColAdaptResult": [(f, _prop(f)) for f in ("chosen_b", "edges", "ig_scores")],
    "AdaptiveBinResult": [(f, _prop(f)) for f in ("cols", "n_num_cols", "n_rows", "num_col_indices")] + [
        ("get_X_codes", _meth("get_X_codes")), ("get_X_codes_col", _x_codes_cols)],
}


class Canonical:
    """A result whose canonical form needs more than its value (orders that follow the schedule)."""

    def form(self):
        raise NotImplementedError


class Coo(Canonical):
    """COO (rows, cols): entries sorted by (row, col); the returned order too on one thread."""

    def __init__(self, pair):
        self.unwrapped = self.pair = pair

    def form(self):
        if not (isinstance(self.pair, tuple) and len(self.pair) == 2):
            return canon(self.pair)
        rows, cols = (np.asarray(a) for a in self.pair)
        order = np.lexsort((cols, rows))
        out = {"sorted": (rows[order], cols[order])}
        if SINGLE["thread"]:
            out["raw"] = self.pair
        return canon(out)


class Patterns(Canonical):
    """A pattern list whose order follows the schedule on a team: sorted by items as well."""

    def __init__(self, patterns):
        self.unwrapped = self.patterns = patterns

    def form(self):
        sorted_form = tuple(sorted((pattern_form(p) for p in self.patterns), key=lambda f: (f[2], f[1], f[3])))
        out = [("sorted", ("list", sorted_form))]
        if SINGLE["thread"]:
            out.append(("raw", canon(self.patterns)))
        return ("obj", "patterns", tuple(out))


class RawPairRows(Canonical):
    """The raw-pair search dict: its rows sorted by (a_idx, b_idx, op, threshold), with the layout."""

    def __init__(self, d):
        self.unwrapped = self.d = d

    def form(self):
        d = self.d
        rows = []
        for i in range(len(d["a_idx"])):
            key = (int(d["a_idx"][i]), int(d["b_idx"][i]), int(d["op"][i]), float(d["threshold"][i]))
            rows.append((key, ("tuple", tuple(canon(d[k][i]) for k in d))))
        rows.sort()
        parts = [("layout", canon({k: (v.dtype.str, v.shape) for k, v in d.items()})),
                 ("sorted_rows", ("list", tuple(row for _, row in rows)))]
        if SINGLE["thread"]:
            parts.append(("raw", canon(d)))
        return ("obj", "raw_pair_rows", tuple(parts))


def fit_view(r, n_rows):
    """Every field and method of an L1FitResult (COO sorted where the schedule orders it)."""
    COVERED.add(type(r).__name__)
    out = {}
    for name in ("td", "patterns", "adaptive_cols", "adaptive_num_col_indices", "original_feature_names",
                 "original_feature_scores"):
        out[name] = _guard(_prop(name), r)
    COVERED.add("L1FitResult.get_coo")
    out["get_coo"] = _guard(lambda x: Coo(x.get_coo()), r)
    COVERED.add("L1FitResult.get_csr")
    out["get_csr"] = _guard(lambda x: x.get_csr(n_rows, len(x.patterns)), r)
    out["get_csr_wider"] = _guard(lambda x: x.get_csr(n_rows, len(x.patterns) + 3), r)
    return out


def _guard(get, obj):
    try:
        return get(obj)
    except Exception as e:
        return e


# ================================================================ environment and coverage

COVERED = set()


class Tracked:
    """The module, noting every attribute read (for the coverage report)."""

    def __init__(self, mod):
        object.__setattr__(self, "_mod", mod)

    def __getattr__(self, name):
        COVERED.add(name)
        return getattr(self._mod, name)


def public_api(core):
    names = []
    for name in sorted(vars(core)):
        if name.startswith("_"):
            continue
        obj = getattr(core, name)
        names.append(name)
        if isinstance(obj, type):
            names += [f"{name}.{m}" for m in sorted(vars(obj)) if not m.startswith("_")]
    return names


@contextlib.contextmanager
def environ(settings):
    old = {k: os.environ.get(k) for k in (settings or {})}
    os.environ.update(settings or {})
    try:
        yield
    finally:
        for k, v in old.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


EUCS_OFF = {"TARSEL_EUCS_ENABLE": "0"}


# ================================================================ inputs (NumPy only, seeded)
# Shaped like some test fixtures but kept here, so that what a record holds follows from this file.

class Inputs:
    """Every generated input, built once per record and reused at each thread count; a digest of
    them goes into the record so that compare can tell inputs that differ (another NumPy)."""

    def __init__(self, quick):
        self.quick = quick
        self._cache = {}
        self.digest = hashlib.sha256()

    def get(self, name, make):
        if name not in self._cache:
            value = make()
            self._feed(name)
            self._feed(value)
            self._cache[name] = value
        return self._cache[name]

    def _feed(self, v):
        if isinstance(v, np.ndarray):
            self.digest.update(v.dtype.str.encode() + str(v.shape).encode())
            self.digest.update(np.ascontiguousarray(v).tobytes() if v.dtype != object else repr(v.tolist()).encode())
        elif isinstance(v, (list, tuple)):
            for x in v:
                self._feed(x)
        elif isinstance(v, dict):
            for k, x in v.items():
                self._feed(k)
                self._feed(x)
        else:
            self.digest.update(repr(v).encode())


def u8(v):
    return np.asarray(v, dtype=np.uint8)


def mixed_table(seed, n, n_cls):
    """Ten columns of every kind: continuous with NaN, infinities, ties, a heavy tail and signed zeros,
    integer, pre-coded (0 .. 3 with NaN), constant, categorical text and categorical numbers."""
    r = np.random.default_rng(seed)
    y = r.integers(0, n_cls, n)
    X = np.empty((n, 10))
    X[:, 0] = r.normal(size=n) + 0.8 * y
    X[:, 1] = r.integers(-3, 6, n) + (y == n_cls - 1)
    X[:, 2] = np.minimum(r.integers(0, 4, n) + (y == 1), 3)
    X[:, 3] = 0.0
    X[:, 4] = -r.normal(size=n) * 5 - y
    X[:, 5] = np.round(r.normal(size=n) + 0.5 * y, 1)
    X[:, 6] = 0.0
    X[:, 7] = r.standard_cauchy(n) * (1 + y)
    X[:, 8] = np.where(r.random(n) < 0.5, 0.0, -0.0) + (y == 1) * r.random(n)
    X[:, 9] = 0.0
    X[r.random(n) < 0.1, 0] = NAN
    X[r.random(n) < 0.05, 4] = INF
    X[r.random(n) < 0.03, 5] = -INF
    X[r.random(n) < 0.08, 2] = NAN
    words = r.choice(["red", "green", "blue", "Ünï"], n).astype(object)
    words[y == 1] = "green"
    words[r.random(n) < 0.1] = None
    nums = (r.integers(1, 4, n) + (y == 0)).astype(np.float64)
    nums[r.random(n) < 0.05] = NAN
    cat_raw = [None] * 10
    cat_raw[3] = list(words)
    cat_raw[9] = nums
    kinds = dict(col_names=[f"m{j}" for j in range(10)], is_cat=u8([0, 0, 0, 1, 0, 0, 0, 0, 0, 1]),
                 is_int=u8([0, 1, 0, 0, 0, 0, 0, 0, 0, 0]))
    return X, y.astype(np.int64), cat_raw, kinds, u8([0, 0, 1, 0, 0, 0, 0, 0, 0, 0])


def test_rows_of(table, seed):
    """Held-out rows of a mixed table: other values, an unseen category, codes beyond the bins."""
    X, _, cat_raw, _, _ = table
    n = X.shape[0]
    r = np.random.default_rng(seed)
    Xt = X[r.permutation(n)].copy()
    Xt[: n // 20, 0] = r.normal(size=n // 20) * 10
    Xt[: n // 50, 2] = 7
    words = list(np.array(cat_raw[3], dtype=object)[r.permutation(n)])
    for i in range(0, n, 37):
        words[i] = "purple"
    nums = np.asarray(cat_raw[9])[r.permutation(n)].copy()
    nums[::41] = 9.0
    cats = [None] * 10
    cats[3], cats[9] = words, nums
    return Xt, cats


def numeric_table(seed, n, p, n_cls, nan_rate=0.02):
    """Continuous columns that all carry some signal, a few integer ones and missing cells."""
    r = np.random.default_rng(seed)
    X = r.normal(size=(n, p))
    X[:, 1] = np.round(X[:, 1] * 3)
    X[:, 3] = r.integers(0, 12, n)
    score = X[:, 0] + 0.6 * X[:, 1] / 3 + 0.3 * (X[:, 3] > 6) + 0.2 * X[:, 2:].sum(axis=1) / np.sqrt(p)
    score += (X[:, 4] * X[:, 5] > 0) * 0.8 + r.normal(0, 0.7, n)
    y = np.digitize(score, np.quantile(score, np.linspace(0, 1, n_cls + 1)[1:-1])).astype(np.int64)
    X[r.random((n, p)) < nan_rate] = NAN
    is_int = np.zeros(p, np.uint8)
    is_int[[1, 3]] = 1
    return X, y, is_int


def random_store_rows(seed, n_rows, n_cols, n_bins, n_cls=2, p_missing=0.15, negatives=0, dup_rows=0):
    """Rows shaped like a prepared table (item = col * n_bins + bin + 1), skewed bins, labels leaning
    on the first two columns; optionally a few negative utilities and rows holding an id twice."""
    r = np.random.default_rng(seed)
    n_items = n_cols * n_bins
    item_col = [i // n_bins for i in range(n_items)]
    weights = r.dirichlet(np.full(n_bins, 0.7), size=n_cols)
    bins = np.stack([r.choice(n_bins, size=n_rows, p=weights[c]) for c in range(n_cols)], axis=1)
    present = r.random((n_rows, n_cols)) >= p_missing
    scale = r.uniform(0.5, 3.0, size=n_items)
    score = bins[:, 0] + bins[:, 1] + r.normal(0, 1.5, n_rows)
    y = np.digitize(score, np.quantile(score, np.linspace(0, 1, n_cls + 1)[1:-1])).astype(np.int64)
    factors = r.uniform(0.5, 1.5, size=(n_rows, n_cols))
    rows = []
    for i in range(n_rows):
        row = [(c * n_bins + int(bins[i, c]) + 1, float(scale[c * n_bins + bins[i, c]] * factors[i, c]))
               for c in range(n_cols) if present[i, c]]
        rows.append(row)
    for i in r.choice(n_rows, negatives, replace=False) if negatives else ():
        if rows[i]:
            rows[i][0] = (rows[i][0][0], -rows[i][0][1])
    for i in r.choice(n_rows, dup_rows, replace=False) if dup_rows else ():
        if rows[i]:
            rows[i].append((rows[i][0][0], 0.25))
    return rows, n_items, item_col, y


def free_rows(seed, n_rows, n_items):
    """Rows of random items: some [-1] rows, ids given twice, negative utilities, an empty row."""
    r = np.random.default_rng(seed)
    rows = []
    for i in range(n_rows):
        if r.random() < 0.05:
            rows.append([(-1, 0.0)])
            continue
        k = int(r.integers(1, 9))
        items = r.choice(np.arange(1, n_items + 1), size=k, replace=False).tolist()
        if r.random() < 0.05:
            items.append(items[0])
        rows.append([(int(it), float(r.uniform(0.1, 5.0)) * (-1 if r.random() < 0.03 else 1)) for it in items])
    rows[3] = []
    return rows


def pair_scoring_table(seed, n, p, k):
    """Columns with ties, NaN, infinities, three classes and rows without a label."""
    r = np.random.default_rng(seed)
    X = r.normal(size=(n, p))
    X[:, 1] = r.integers(0, 4, size=n)
    X[:, 2] = np.round(X[:, 2], 1)
    X[r.random((n, p)) < 0.06] = NAN
    X[r.random((n, p)) < 0.02] = INF
    X[3, p - 1] = -INF
    y = r.integers(0, k, size=n)
    y[r.random(n) < 0.1] = -1
    y[(X[:, 0] * np.nan_to_num(X[:, 3]) > 0.3) & (y >= 0)] = k - 1
    return X, y.astype(np.int64), [f"c{j}" for j in range(p)]


def xor_table(n_rep):
    r = np.random.default_rng(0)
    a = np.repeat(np.arange(4), n_rep)
    b = np.tile(np.arange(4), n_rep)
    y = ((a >= 2) ^ (b >= 2)).astype(np.int64)
    X = np.column_stack([a + 0.01 * r.random(4 * n_rep), b + 0.01 * r.random(4 * n_rep), r.random(4 * n_rep)])
    return X, y, ["zeta", "alpha", "noise"]


def transform_spec(seed, n, p, width):
    r = np.random.default_rng(seed)
    X = r.normal(scale=3.0, size=(n, p))
    X[r.random((n, p)) < 0.05] = NAN
    X[r.random((n, p)) < 0.02] = INF
    X[:5, 0] = 1e308
    X[:5, 1] = 1e308
    left = r.integers(0, p - 1, size=width)
    right = np.minimum(left + r.integers(1, 3, size=width), p - 1)
    left[:3], right[:3] = 0, 1
    ops = r.integers(0, 4, size=width).astype(np.int8)
    ops[:3] = [0, 2, 0]
    refs = r.normal(size=width)
    refs[3] = NAN
    means = r.normal(size=width)
    means[4] = INF
    scales = r.uniform(0.5, 2.0, size=width)
    scales[5:8] = [0.0, NAN, -INF]
    return X, left.astype(np.int64), right.astype(np.int64), ops, refs, means, scales


def sparse_table(seed, n, p, density):
    """A CSC matrix with unsorted rows, duplicate entries, explicit zeros, NaN and infinities, and the
    dense float32 table it sums to."""
    r = np.random.default_rng(seed)
    nnz = int(n * p * density)
    rows = r.integers(0, n, nnz)
    cols = r.integers(0, p, nnz)
    vals = (r.random(nnz) * 2).astype(np.float32)
    vals[r.random(nnz) < 0.05] = NAN
    vals[r.random(nnz) < 0.03] = INF
    vals[r.random(nnz) < 0.05] = 0.0
    dup = r.random(nnz) < 0.1
    rows, cols = np.r_[rows, rows[dup]], np.r_[cols, cols[dup]]
    vals = np.r_[vals, r.normal(size=int(dup.sum())).astype(np.float32)]
    order = r.permutation(len(rows))
    rows, cols, vals = rows[order], cols[order], vals[order]
    by_col = np.argsort(cols, kind="stable")
    indptr = np.r_[0, np.cumsum(np.bincount(cols, minlength=p))]
    data, indices = vals[by_col].astype(np.float32), rows[by_col]
    dense = np.zeros((n, p), np.float32)
    np.add.at(dense, (indices, np.repeat(np.arange(p), np.diff(indptr))), data)
    y = r.integers(0, 3, size=n)
    y[r.random(n) < 0.1] = -1
    discrete = (r.random(p) < 0.5).astype(np.uint8)
    return data, indices, indptr, dense, y.astype(np.int64), discrete


def tree_table(seed, n, p=8):
    """An interaction signal (x0 > 0 xor x1 > 0.3) with noise, a binary column, rounded values, NaN."""
    r = np.random.default_rng(seed)
    X = r.normal(size=(n, p))
    X[:, 5] = (r.random(n) < 0.5).astype(np.float64)
    X[:, 6] = np.round(X[:, 6] * 2)
    signal = ((X[:, 0] > 0) ^ (X[:, 1] > 0.3) ^ (X[:, 2] + X[:, 5] > 1.2)) | (X[:, 3] > 1.0)
    y = (signal ^ (r.random(n) < 0.1)).astype(np.int8)
    holes = r.random((n, p)) < 0.02
    holes[:, 5] = False
    X[holes] = NAN
    return X, y


def parity(bits, copies=10):
    combos = np.array(np.meshgrid(*[[0.0, 1.0]] * bits, indexing="ij")).reshape(bits, -1).T
    X = np.repeat(combos, copies, axis=0)
    return X, (X.sum(axis=1) % 2).astype(np.int8)


def pair_pool_table(seed, n=80, k_raw=4, m=6, nan_rate=0.0, binary_cols=(), one=1):
    r = np.random.default_rng(seed)
    X = r.normal(size=(n, k_raw + 1))
    for c in binary_cols:
        X[:, c] = (r.random(n) < 0.5).astype(np.float64)
    if nan_rate:
        X[r.random(X.shape) < nan_rate] = NAN
        X[0, 0], X[1, 1] = INF, -INF
    signal = np.nan_to_num(X[:, 0] * X[:, 1]) > 0
    y = (signal ^ (r.random(n) < 0.15)).astype(np.int8)
    pool = (r.random((n, m)) < 0.5).astype(np.uint8)
    pool[:, 0] = signal
    pool *= np.uint8(one)
    positions = np.arange(1, k_raw + 1, dtype=np.int32)[::-1].copy()
    thresholds = np.array([0.5 if c in binary_cols else 0.0 for c in positions], dtype=np.float64)
    is_binary = np.array([c in binary_cols for c in positions], dtype=np.uint8)
    return dict(Xg=X, yg=y, raw_col_positions=positions, raw_thresholds=thresholds, raw_is_binary=is_binary,
                Cg_pool=pool)


# ================================================================ the recorder

class MissingInput(Exception):
    """An earlier case that makes an input of this one failed."""


class Recorder:
    def __init__(self, core, inputs, threads):
        self.core = core
        self.inputs = inputs
        self.threads = threads
        self.results = []
        self.times = {}
        self.kept = {}

    def case(self, func, name, thunk, keep=None, env=None, one_thread=False):
        """Runs thunk and records its canonical form (or its exception); one_thread cases, whose
        result the module lets follow the schedule as a whole, are recorded on one thread only."""
        if one_thread and self.threads > 1:
            return
        t0 = time.perf_counter()
        try:
            with environ(env):
                value = thunk()
                form = canon(value)
            if keep is not None:
                self.kept[keep] = getattr(value, "unwrapped", value)
        except Exception as e:
            form = exc_form(e)
        self.times[(func, name)] = time.perf_counter() - t0
        self.results.append(((self.threads, func, name), form))

    def kept_value(self, name):
        if name not in self.kept:
            raise MissingInput(f"input {name} was not made")
        return self.kept[name]


def pe(core, utility, items, ig):
    e = core.PatternEntry.__new__(core.PatternEntry)
    e.__setstate__((utility, list(items), ig))
    return e


def by_items(patterns):
    return sorted(patterns, key=lambda p: (tuple(p.items), p.utility, p.ig))


# ---------------------------------------------------------------- module and preparation

def record_module(rec):
    c = rec.core
    rec.case("module", "constants", lambda: {"csr_index_bits_max": c.csr_index_bits_max,
                                             "mining_row_count_max": c.mining_row_count_max})
    rec.case("openmp_available", "-", c.openmp_available)
    rec.case("openmp_get_max_threads", "after set", c.openmp_get_max_threads)
    rec.case("openmp_set_num_threads", "err-zero", lambda: c.openmp_set_num_threads(0))
    rec.case("openmp_set_num_threads", "err-huge", lambda: c.openmp_set_num_threads(10**6))
    c.openmp_set_num_threads(rec.threads)

    def pickled():
        p = pe(c, 2.5, [3, 1, 7], -0.125)
        COVERED.update({"PatternEntry.__getstate__", "PatternEntry.__setstate__", "PatternEntry.utility",
                        "PatternEntry.items", "PatternEntry.ig"})
        q = pickle.loads(pickle.dumps(p))
        return [p.__getstate__(), q, pe(c, NAN, [], INF)]
    rec.case("PatternEntry", "state round trip", pickled)
    rec.case("PatternEntry", "err-bad-state", lambda: pe(c, "x", [1], 0.0))


def record_prepare(rec):
    c, inp, q = rec.core, rec.inputs, rec.inputs.quick
    n = 1200 if q else 5000
    for n_cls in (2, 3):
        table = inp.get(f"mixed{n_cls}", lambda n_cls=n_cls: mixed_table(10 + n_cls, n, n_cls))
        X, y, cat_raw, kinds, pre = table
        for B in (-1, 2, 5, 10):
            keep = f"td_mixed{n_cls}_B{B}"
            rec.case("prepare_transactions", f"mixed{n_cls}-B{B}-precoded",
                     lambda X=X, y=y, B=B: c.prepare_transactions(X, y, B, kinds["col_names"], kinds["is_cat"],
                                                                  kinds["is_int"], cat_raw, is_precoded=pre),
                     keep=keep)
        rec.case("prepare_transactions", f"mixed{n_cls}-B4-no-precoded-no-names",
                 lambda X=X, y=y: c.prepare_transactions(X, y, 4, None, kinds["is_cat"], kinds["is_int"], cat_raw))
        left, right = np.array([0, 5, 5, 2, 7], np.int32), np.array([5, 5, 8, 1, 4], np.int32)
        rec.case("prepare_transactions", f"mixed{n_cls}-B3-eu-pairs",
                 lambda X=X, y=y: c.prepare_transactions(X, y, 3, kinds["col_names"], kinds["is_cat"], kinds["is_int"],
                                                         cat_raw, is_precoded=pre, eu_pair_left=left,
                                                         eu_pair_right=right), keep=f"td_mixed{n_cls}_eu")
    X, y, cat_raw, kinds, pre = inp.get("mixed2", None)
    # Above one stripe of rows: the coding runs in stripes.
    big = 20000 if q else 110000
    Xb, yb, catb, kindsb, preb = inp.get("mixed2_big", lambda: mixed_table(31, big, 2))
    rec.case("prepare_transactions", f"mixed2-{big}-rows-B8",
             lambda: c.prepare_transactions(Xb, yb, 8, None, kindsb["is_cat"], kindsb["is_int"], catb,
                                            is_precoded=preb))
    Xn, yn, is_int = inp.get("num2", lambda: numeric_table(5, 2500 if q else 6000, 12, 2))
    rec.case("prepare_transactions", "numeric2-B8", lambda: c.prepare_transactions(
        Xn, yn, 8, None, np.zeros(12, np.uint8), is_int, None), keep="td_num2")
    Xn3, yn3, is_int3 = inp.get("num3", lambda: numeric_table(6, 2000 if q else 5000, 12, 3))
    rec.case("prepare_transactions", "numeric3-B6", lambda: c.prepare_transactions(
        Xn3, yn3, 6, None, np.zeros(12, np.uint8), is_int3, None), keep="td_num3")
    Xm, ym, is_intm = inp.get("num_many", lambda: numeric_table(7, 1500 if q else 3000, 15, 2))
    rec.case("prepare_transactions", "numeric2-B10-150-items", lambda: c.prepare_transactions(
        Xm, ym, 10, None, np.zeros(15, np.uint8), is_intm, None), keep="td_num_many")
    kw = dict(col_names=kinds["col_names"], is_cat=kinds["is_cat"], is_int=kinds["is_int"], X_cat_raw=cat_raw)
    bad = [
        ("err-X-1d", dict(X_num=X[:, 0])),
        ("err-y-short", dict(y=y[:10])),
        ("err-B-1", dict(B=1)),
        ("err-B-101", dict(B=101)),
        ("err-cats-short", dict(X_cat_raw=cat_raw[:5])),
        ("err-cat-column-short", dict(X_cat_raw=[None, None, None, ["a"] * 5] + [None] * 6)),
        ("err-precoded-short", dict(is_precoded=u8([0, 1]))),
        ("err-eu-lengths", dict(eu_pair_left=np.array([0, 1], np.int32), eu_pair_right=np.array([2], np.int32))),
        ("names-short", dict(col_names=["a"])),
    ]
    for name, change in bad:
        args = dict(X_num=X, y=y, B=3, **kw)
        args.update(change)
        rec.case("prepare_transactions", name, lambda args=args: c.prepare_transactions(**args))


def record_store_constructor(rec):
    c, inp = rec.core, rec.inputs
    rows = inp.get("free_rows", lambda: free_rows(3, 400, 30))
    rec.case("TransactionDataCpp", "default", c.TransactionDataCpp)
    rec.case("TransactionDataCpp", "free-rows", lambda: c.TransactionDataCpp(rows))
    rec.case("TransactionDataCpp", "free-rows-n_items-40", lambda: c.TransactionDataCpp(rows, 40))
    rec.case("TransactionDataCpp", "free-rows-item_col",
             lambda: c.TransactionDataCpp(rows, 30, [i % 7 for i in range(30)]))
    rec.case("TransactionDataCpp", "edge-rows", lambda: c.TransactionDataCpp(
        [[(1, 0.0), (2, 1.0)], [(1, 3.0), (1, 2.0)], [(0, 1.0), (-2, 1.0)], [(5, NAN)], [], [(3, -1.5)]], 6))
    rec.case("TransactionDataCpp", "err-item_col-long", lambda: c.TransactionDataCpp([[(1, 1.0), (3, 2.0)]], 5,
                                                                                     [0, 1, 2, 3]))
    rec.case("TransactionDataCpp", "err-not-pairs", lambda: c.TransactionDataCpp([[1, 2]]))
    rec.case("TransactionDataCpp", "err-id-overflow", lambda: c.TransactionDataCpp([[(2**40, 1.0)]]))
    for name, (seed, n_rows, n_cols, n_bins, n_cls, neg, dup) in STORE_SPECS(inp.quick).items():
        spec = inp.get("rows_" + name, lambda a=(seed, n_rows, n_cols, n_bins, n_cls, neg, dup): random_store_rows(
            a[0], a[1], a[2], a[3], a[4], negatives=a[5], dup_rows=a[6]))
        r, n_items, item_col, _ = spec
        rec.case("TransactionDataCpp", "store-" + name, lambda r=r, n_items=n_items, item_col=item_col:
                 c.TransactionDataCpp(r, n_items, item_col), keep="td_" + name)


def STORE_SPECS(quick):
    """Explicit stores: (seed, rows, columns, bins, classes, negative cells, rows with an id twice)."""
    return {
        "rows90": (21, 1500 if quick else 4000, 9, 10, 2, 0, 0),      # 90 items: the L=2 team
        "rows90neg": (22, 1200 if quick else 3000, 9, 10, 2, 150, 40),
        "rows40c3": (23, 1200 if quick else 3000, 8, 5, 3, 0, 0),     # 40 items: the L=3 team, L=2 serial
        "rows20": (24, 300, 5, 4, 2, 0, 0),                            # below every team threshold
    }


# ---------------------------------------------------------------- miners

def record_mining(rec):
    c, inp = rec.core, rec.inputs

    def labels(store):
        if store.startswith("num") or store.startswith("mixed"):
            key = {"num2": "num2", "num3": "num3", "num_many": "num_many", "mixed2_B5": "mixed2",
                   "mixed3_B5": "mixed3"}[store]
            return inp.get(key, None)[1]
        return inp.get("rows_" + store, None)[3]

    def n_cls(store):
        return int(labels(store).max()) + 1

    def miner(func, store, name, call, schedule=False, env=None, keep=None):
        def thunk():
            td = rec.kept_value("td_" + store)
            out = call(td, labels(store), n_cls(store))
            return Patterns(out) if schedule else out
        rec.case(func, f"{store}-{name}", thunk, env=env, keep=keep)

    # Hot paths on stores from both producers, above and below the team thresholds.
    for store in ("num2", "num3", "rows90", "rows90neg", "rows40c3", "rows20", "mixed3_B5", "num_many"):
        for K, G in ((50, 0.0), (500, 0.0), (500, 0.002)):
            miner("mine_patterns", store, f"L1-K{K}-G{G}", lambda td, y, k: c.mine_patterns(td, y, k, K, 1, G))
        for L, hot, settings in ((2, c.mine_patterns_l2, ((60, 0.0), (1000, 0.0), (400, 0.003))),
                                 (3, c.mine_patterns_l3, ((80, 0.0), (1000, 0.0), (300, 0.003)))):
            for (K, G), eucs in ((kg, e) for kg in settings for e in (True, False)):
                tag = f"K{K}-G{G}" + ("" if eucs else "-eucs-off")
                env = None if eucs else EUCS_OFF
                miner("mine_patterns", store, f"L{L}-{tag}", lambda td, y, k: c.mine_patterns(td, y, k, K, L, G),
                      schedule=True, env=env, keep=f"pats_{store}_L{L}_{tag}")
                miner(hot.__name__, store, tag, lambda td, y, k: hot(td, y, k, K, G), schedule=True, env=env)
        for tag, env in (("pair-cache-off", {"TARSEL_L3_PAIR_CACHE_ENABLE": "0"}),
                         ("pair-cache-small", {"TARSEL_L3_PAIR_CACHE_MAX_TIDS": "5000"})):
            miner("mine_patterns_l3", store, "K1000-" + tag, lambda td, y, k: c.mine_patterns_l3(td, y, k, 1000, 0.0),
                  schedule=True, env=env)
        # Augmented and relaxed miners (one thread by design).
        for cols, quota in (([], 0), ([0, 3], 0), ([0, 3], 25), ([1], 200)):
            miner("mine_patterns_l2_augmented_patterns", store, f"K300-cols{cols}-quota{quota}",
                  lambda td, y, k, cols=cols, quota=quota: c.mine_patterns_l2_augmented_patterns(
                      td, y, k, 300, 0.0, cols, quota))
        miner("mine_patterns_l2_augmented_patterns", store, "K300-G0.003-cols[2]-quota40-eucs-off",
              lambda td, y, k: c.mine_patterns_l2_augmented_patterns(td, y, k, 300, 0.003, [2], 40), env=EUCS_OFF)
        for cols in ([], [0, 3]):
            miner("mine_patterns_l2_augmented_patterns_v2", store, f"K300-cols{cols}",
                  lambda td, y, k, cols=cols: c.mine_patterns_l2_augmented_patterns_v2(td, y, k, 300, 0.0, cols))
            miner("mine_patterns_l2_augmented_patterns_v2", store, f"K300-G0.003-cols{cols}-eucs-off",
                  lambda td, y, k, cols=cols: c.mine_patterns_l2_augmented_patterns_v2(td, y, k, 300, 0.003, cols),
                  env=EUCS_OFF)
            miner("mine_patterns_relaxed", store, f"L2-K300-cols{cols}",
                  lambda td, y, k, cols=cols: c.mine_patterns_relaxed(td, y, k, 300, 2, 0.0, cols))
    # The generic miner: stores small enough for its depth-first search.
    for store in ("rows20", "rows40c3", "mixed3_B5"):
        for L in (-1, 4):
            for K, G in ((40, 0.0), (300, 0.002)):
                for eucs in (True, False):
                    tag = f"L{L}-K{K}-G{G}" + ("" if eucs else "-eucs-off")
                    miner("mine_patterns", store, tag, lambda td, y, k: c.mine_patterns(td, y, k, K, L, G),
                          env=None if eucs else EUCS_OFF)
        for L in (1, 2, 3, -1):
            miner("mine_patterns_generic", store, f"L{L}-K200", lambda td, y, k, L=L: c.mine_patterns_generic(
                td, y, k, 200, L, 0.0))
        miner("mine_patterns_generic", store, "L3-K200-eucs-off", lambda td, y, k: c.mine_patterns_generic(
            td, y, k, 200, 3, 0.0), env=EUCS_OFF)
        for L, cols in ((3, [0]), (-1, [0, 2]), (4, [])):
            miner("mine_patterns_relaxed", store, f"L{L}-K200-cols{cols}",
                  lambda td, y, k, L=L, cols=cols: c.mine_patterns_relaxed(td, y, k, 200, L, 0.0, cols))
    # Argument errors, on a small store.
    small = "rows20"
    bad = [
        ("mine_patterns", "err-K0", lambda td, y, k: c.mine_patterns(td, y, k, 0, 2, 0.0)),
        ("mine_patterns", "err-L0", lambda td, y, k: c.mine_patterns(td, y, k, 5, 0, 0.0)),
        ("mine_patterns", "err-G-negative", lambda td, y, k: c.mine_patterns(td, y, k, 5, 2, -0.5)),
        ("mine_patterns", "err-n_cls-1", lambda td, y, k: c.mine_patterns(td, y, 1, 5, 2, 0.0)),
        ("mine_patterns", "err-y-short", lambda td, y, k: c.mine_patterns(td, y[:-1], k, 5, 2, 0.0)),
        ("mine_patterns", "err-y-2d", lambda td, y, k: c.mine_patterns(td, y[:, None], k, 5, 2, 0.0)),
        ("mine_patterns", "explicit-zero-timeout",
         lambda td, y, k: c.mine_patterns(td, y, k, 5, 2, 0.0, timeout_s=0.0)),
        ("mine_patterns_generic", "err-L-2", lambda td, y, k: c.mine_patterns_generic(td, y, k, 5, -2, 0.0)),
        ("mine_patterns_l2", "err-K-negative", lambda td, y, k: c.mine_patterns_l2(td, y, k, -3, 0.0)),
        ("mine_patterns_l2", "G-nan", lambda td, y, k: c.mine_patterns_l2(td, y, k, 20, NAN)),
        ("mine_patterns_l3", "err-n_cls-0", lambda td, y, k: c.mine_patterns_l3(td, y, 0, 5, 0.0)),
        ("mine_patterns_l3", "G-negative", lambda td, y, k: c.mine_patterns_l3(td, y, k, 20, -1.0)),
        ("mine_patterns_l2_augmented_patterns", "err-quota-negative",
         lambda td, y, k: c.mine_patterns_l2_augmented_patterns(td, y, k, 5, 0.0, [0], -1)),
        ("mine_patterns_l2_augmented_patterns_v2", "err-y-short",
         lambda td, y, k: c.mine_patterns_l2_augmented_patterns_v2(td, y[:3], k, 5, 0.0, [0])),
        ("mine_patterns_relaxed", "err-L0", lambda td, y, k: c.mine_patterns_relaxed(td, y, k, 5, 0, 0.0, [0])),
    ]
    for func, name, call in bad:
        miner(func, small, name, call)


# ---------------------------------------------------------------- matrices

def record_matrices(rec):
    c, inp = rec.core, rec.inputs

    def pats(key):
        return by_items(rec.kept_value(key))

    # Training matrices: serial (at most 100000 cells) and parallel sizes.
    for store, key in (("num2", "pats_num2_L2_K1000-G0.0"), ("num2", "pats_num2_L3_K300-G0.003"),
                       ("rows90neg", "pats_rows90neg_L3_K1000-G0.0"), ("rows20", "pats_rows20_L3_K1000-G0.0"),
                       ("rows40c3", "pats_rows40c3_L2_K60-G0.0")):
        name = f"{store}-{key.split('_', 2)[2]}"
        rec.case("build_train_matrix", name, lambda store=store, key=key: Coo(c.build_train_matrix(
            rec.kept_value("td_" + store), pats(key))))
        rec.case("build_train_matrix_csr", name, lambda store=store, key=key: c.build_train_matrix_csr(
            rec.kept_value("td_" + store), pats(key)))
    # Hand-made pattern lists: repeated items, an empty pattern, items beyond the store.
    odd = lambda: [pe(c, 1.0, [3, 3], 0.0), pe(c, 1.0, [], 0.0), pe(c, 1.0, [5, 1], 0.0), pe(c, 1.0, [2], 0.0)]
    rec.case("build_train_matrix", "rows20-odd-patterns", lambda: Coo(c.build_train_matrix(
        rec.kept_value("td_rows20"), odd())))
    rec.case("build_train_matrix_csr", "rows20-odd-patterns", lambda: c.build_train_matrix_csr(
        rec.kept_value("td_rows20"), odd()))
    rec.case("build_train_matrix", "item-beyond-store", lambda: Coo(c.build_train_matrix(
        rec.kept_value("td_rows20"), [pe(c, 1.0, [10**6], 0.0), pe(c, 1.0, [2], 0.0)])))
    rec.case("build_train_matrix", "empty-patterns", lambda: Coo(c.build_train_matrix(rec.kept_value("td_rows20"), [])))
    rec.case("build_train_matrix_csr", "err-not-patterns", lambda: c.build_train_matrix_csr(
        rec.kept_value("td_rows20"), [1, 2]))
    # Test matrices: the mixed stores (every column kind) and a long numeric one.
    for n_cls in (2, 3):
        table = inp.get(f"mixed{n_cls}", None)
        Xt, cats = inp.get(f"mixed{n_cls}_test", lambda table=table, n_cls=n_cls: test_rows_of(table, 40 + n_cls))
        for B in (-1, 5):
            td_key = f"td_mixed{n_cls}_B{B}"
            store = f"mixed{n_cls}_B{B}"

            def patterns(store=store, td_key=td_key, n_cls=n_cls):
                td = rec.kept_value(td_key)
                return by_items(c.mine_patterns(td, inp.get(f"mixed{n_cls}", None)[1], n_cls, 400, 2, 0.0))
            rec.case("build_test_matrix", f"{store}-L2-K400", lambda td_key=td_key, Xt=Xt, cats=cats, patterns=patterns:
                     Coo(c.build_test_matrix(Xt, rec.kept_value(td_key), cats, patterns())))
            rec.case("build_test_matrix_csr", f"{store}-L2-K400", lambda td_key=td_key, Xt=Xt, cats=cats,
                     patterns=patterns: c.build_test_matrix_csr(Xt, rec.kept_value(td_key), cats, patterns()))
    Xn, yn, _ = inp.get("num2", None)
    Xnt = inp.get("num2_test", lambda: numeric_table(55, Xn.shape[0], 12, 2)[0])
    rec.case("build_test_matrix", "num2-L2-K1000", lambda: Coo(c.build_test_matrix(
        Xnt, rec.kept_value("td_num2"), None, pats("pats_num2_L2_K1000-G0.0"))))
    rec.case("build_test_matrix_csr", "num2-L2-K1000", lambda: c.build_test_matrix_csr(
        Xnt, rec.kept_value("td_num2"), None, pats("pats_num2_L2_K1000-G0.0")))
    rec.case("build_test_matrix", "err-columns", lambda: c.build_test_matrix(
        Xnt[:, :5], rec.kept_value("td_num2"), None, pats("pats_num2_L2_K1000-G0.0")))
    rec.case("build_test_matrix", "err-1d", lambda: c.build_test_matrix(
        Xnt[:, 0], rec.kept_value("td_num2"), None, pats("pats_num2_L2_K1000-G0.0")))
    rec.case("build_test_matrix_csr", "err-cats-short", lambda: c.build_test_matrix_csr(
        inp.get("mixed2_test", None)[0], rec.kept_value("td_mixed2_B5"), [None] * 3, [pe(c, 1.0, [1], 0.0)]))
    rec.case("build_test_matrix", "err-constructor-store", lambda: Coo(c.build_test_matrix(
        np.zeros((4, 9)), rec.kept_value("td_rows90"), None, [pe(c, 1.0, [1], 0.0)])))


# ---------------------------------------------------------------- fused fits and adaptive bins

CANDS = [2, 3, 4, 6, 8, 12, 16]


def record_fused(rec):
    c, inp, q = rec.core, rec.inputs, rec.inputs.quick
    n = 2500 if q else 6000  # above 4096 rows in the full run: the parallel row loops
    for n_cls in (2, 3):
        X, y, cat_raw, kinds, pre = inp.get(f"fused_mixed{n_cls}", lambda: mixed_table(60 + n_cls, n, n_cls))
        X32 = inp.get(f"fused_mixed{n_cls}_f32", lambda X=X: X.astype(np.float32))
        base = dict(col_names=kinds["col_names"], is_cat=kinds["is_cat"], is_int=kinds["is_int"], X_cat_raw=cat_raw)
        for dtype, T in (("f64", X), ("f32", X32)):
            for B, K, G, scores, precoded in ((5, 200, 0.0, True, True), (-1, 50, 0.0, False, True),
                                              (10, 500, 0.002, True, False)):
                name = f"mixed{n_cls}-{dtype}-B{B}-K{K}-G{G}" + ("-scores" if scores else "") + (
                    "-precoded" if precoded else "")
                rec.case("prepare_and_mine_l1", name, lambda T=T, B=B, K=K, G=G, scores=scores, precoded=precoded, X=X:
                         fit_view(c.prepare_and_mine_l1(T, y, B, is_precoded=pre if precoded else None, K=K, G=G,
                                                        compute_original_scores=scores, **base), X.shape[0]))
            for cands, ratio, frac, seed, K, scores in ((CANDS, 0.01, 1.0, 42, 200, True), ([2, 3, 4], 0.05, 0.4, 7, 60,
                                                                                          False)):
                name = f"mixed{n_cls}-{dtype}-cands{len(cands)}-ratio{ratio}-frac{frac}-seed{seed}-K{K}"
                rec.case("prepare_and_mine_l1_adaptive", name,
                         lambda T=T, cands=cands, ratio=ratio, frac=frac, seed=seed, K=K, scores=scores, X=X: fit_view(
                             c.prepare_and_mine_l1_adaptive(T, y, candidates=cands, ratio=ratio, K=K,
                                                            compute_original_scores=scores,
                                                            adaptive_binning_sample_frac=frac,
                                                            adaptive_binning_sample_random_state=seed, **base),
                             X.shape[0]))
        rec.case("prepare_and_mine_l1_adaptive", f"mixed{n_cls}-G0.003", lambda X=X: fit_view(
            c.prepare_and_mine_l1_adaptive(X, y, candidates=CANDS, ratio=0.0, K=300, G=0.003, **base), X.shape[0]))
    # Fixed-bin numeric fit.
    for n_cls in (2, 3):
        Xn, yn, is_int = inp.get(f"fixed{n_cls}", lambda n_cls=n_cls: numeric_table(70 + n_cls, n, 10, n_cls))
        Xn32 = inp.get(f"fixed{n_cls}_f32", lambda Xn=Xn: Xn.astype(np.float32))
        for dtype, T in (("f64", Xn), ("f32", Xn32)):
            for B, K, G, scores in ((4, 50, 0.0, False), (10, 500, 0.0, True), (2, 200, 0.001, True)):
                rec.case("prepare_and_mine_l1_fixed_numeric", f"num{n_cls}-{dtype}-B{B}-K{K}-G{G}",
                         lambda T=T, B=B, K=K, G=G, scores=scores, yn=yn, is_int=is_int: fit_view(
                             c.prepare_and_mine_l1_fixed_numeric(T, yn, B, None, is_int, K=K, G=G,
                                                                 compute_original_scores=scores), T.shape[0]))
        rec.case("prepare_and_mine_l1_fixed_numeric", f"num{n_cls}-names-B3", lambda: fit_view(
            c.prepare_and_mine_l1_fixed_numeric(Xn, yn, 3, [f"f{j}" for j in range(10)], is_int, K=100), Xn.shape[0]))
    # Adaptive bin selection on its own.
    for n_cls, frac, seed in ((2, 1.0, 42), (3, 0.5, 123), (3, 0.05, 0)):
        X, y, cat_raw, kinds, _ = inp.get(f"fused_mixed{n_cls}", None)
        rec.case("select_adaptive_bins", f"mixed{n_cls}-frac{frac}-seed{seed}", lambda X=X, y=y, n_cls=n_cls, frac=frac,
                 seed=seed, kinds=kinds: c.select_adaptive_bins(X, y, n_cls, kinds["col_names"], kinds["is_cat"], CANDS,
                                                                0.01, frac, seed))
    Xn, yn, _ = inp.get("fixed3", None)
    rec.case("select_adaptive_bins", "num3-ratio0-few-cands", lambda: c.select_adaptive_bins(
        Xn, yn, 3, None, np.zeros(10, np.uint8), [3, 5], 0.0))
    # Argument errors.
    X, y, cat_raw, kinds, pre = inp.get("fused_mixed2", None)
    base = dict(col_names=kinds["col_names"], is_cat=kinds["is_cat"], is_int=kinds["is_int"], X_cat_raw=cat_raw)
    general_bad = [("err-X-1d", dict(X_num=X[:, 0])), ("err-K0", dict(K=0)), ("err-G-negative", dict(G=-0.5)),
                   ("err-y-short", dict(y=y[:39])), ("err-label-range", dict(y=np.r_[y[:-1], 2147483647])),
                   ("err-precoded-short", dict(is_precoded=np.zeros(3))),
                   ("err-object-table", dict(X_num=np.array([["a"] * 10] * 40, dtype=object)))]
    for name, change in general_bad:
        args = dict(X_num=X, y=y, B=3, **base)
        args.update(change)
        rec.case("prepare_and_mine_l1", name, lambda args=args: c.prepare_and_mine_l1(**args))
    for name, change in [("err-candidates-empty", dict(candidates=[])), ("err-candidate-0", dict(candidates=[2, 0])),
                         ("err-0-rows", dict(X_num=np.ones((0, 10)))), ("err-K0", dict(K=0))]:
        args = dict(X_num=X, y=y, candidates=CANDS, ratio=0.01, **base)
        args.update(change)
        rec.case("prepare_and_mine_l1_adaptive", name, lambda args=args: c.prepare_and_mine_l1_adaptive(**args))
    Xn, yn, is_int = inp.get("fixed2", None)
    for name, args in [("err-B-1", (Xn, yn, 1, None, is_int)), ("is_int-short", (Xn, yn, 4, None, is_int[:3])),
                       ("err-X-1d", (Xn[:, 0], yn, 4, None, is_int)), ("err-y-short", (Xn, yn[:5], 4, None, is_int)),
                       ("err-K0", (Xn, yn, 4, None, is_int, 0))]:
        rec.case("prepare_and_mine_l1_fixed_numeric", name, lambda args=args: fit_view(
            c.prepare_and_mine_l1_fixed_numeric(*args), Xn.shape[0]))
    for name, args in [("err-candidates-empty", (Xn, yn, 2, None, np.zeros(10, np.uint8), [], 0.01)),
                       ("frac-0", (Xn, yn, 2, None, np.zeros(10, np.uint8), CANDS, 0.01, 0.0)),
                       ("is_cat-short", (Xn, yn, 2, None, np.zeros(2, np.uint8), CANDS, 0.01)),
                       ("err-X-1d", (Xn[:, 0], yn, 2, None, np.zeros(10, np.uint8), CANDS, 0.01))]:
        rec.case("select_adaptive_bins", name, lambda args=args: c.select_adaptive_bins(*args))


# ---------------------------------------------------------------- pair features

def record_pairs(rec):
    c, inp, q = rec.core, rec.inputs, rec.inputs.quick
    tables = {
        "t400x6c3": inp.get("pairs_a", lambda: pair_scoring_table(1, 400, 6, 3)),
        "t3000x5c2": inp.get("pairs_b", lambda: pair_scoring_table(2, 1500 if q else 3000, 5, 2)),
        "xor": inp.get("pairs_xor", lambda: xor_table(40)),
    }
    for tname, (X, y, names) in tables.items():
        rec.case("score_pair_candidates", tname, lambda X=X, y=y, names=names: c.score_pair_candidates(X, y, names))
        for top_k in (-1, 0, 5):
            rec.case("score_pair_candidates_bounded", f"{tname}-top{top_k}",
                     lambda X=X, y=y, names=names, top_k=top_k: c.score_pair_candidates_bounded(X, y, names, top_k))
        for aug, partners in ((1, None), (4, None), (50, None), (3, 2), (3, 0)):
            rec.case("select_interaction_information_features", f"{tname}-aug{aug}-partners{partners}",
                     lambda X=X, y=y, names=names, aug=aug, partners=partners:
                     c.select_interaction_information_features(X, y, names, aug, partners))
    X, y, names = tables["t400x6c3"]
    rec.case("score_pair_candidates", "err-X-1d", lambda: c.score_pair_candidates(X[:, 0], y, names))
    rec.case("score_pair_candidates", "err-rows", lambda: c.score_pair_candidates(X, y[:-1], names))
    rec.case("score_pair_candidates_bounded", "err-names", lambda: c.score_pair_candidates_bounded(X, y, names[:2], 3))
    rec.case("select_interaction_information_features", "err-y-lossy",
             lambda: c.select_interaction_information_features(X, np.r_[y[:-1], 0.5], names, 2))
    rec.case("select_interaction_information_features", "err-names",
             lambda: c.select_interaction_information_features(X, y, names[:2], 2))
    # Pair-aware bin counts.
    Xb, yb, nb = inp.get("pairs_bins", lambda: pair_scoring_table(3, 240, 5, 2))
    Xl, yl, nl = inp.get("pairs_bins_long", lambda: pair_scoring_table(4, 1500 if q else 3000, 5, 3))
    for tname, (T, Y, N) in (("t240", (Xb, yb, nb)), ("t3000", (Xl, yl, nl))):
        for cname, (bins, pairs, mmgr, ratio, cap) in {
                "marginal": ((2, 3, 4, 6, 8), [], 0.1, 0.9, 4),
                "repeats": ((2, 3, 4, 6, 8), [(0, 1), (1, 2), (0, 1), (3, 0)], 0.1, 0.9, 4),
                "cap1-ignored": ((2, 3, 4, 6, 8), [(0, 1), (4, 4), (-1, 2), (2, 9), (2, 4)], 0.1, 0.9, 1),
                "dup-bins-ratio0.5": ((3, 3, 2, 12), [(1, 3)], 2.0, 0.5, 4),
                "nan-ratio": ((2, 3, 4, 6, 8), [(0, 2), (2, 1)], 0.0, NAN, 4),
                "fine": ((2, 3, 4, 6, 8, 12, 20, 64), [(0, 1), (1, 2), (3, 0), (4, 2)], 0.1, 0.9, 64)}.items():
            rec.case("select_pair_aware_adaptive_bins", f"{tname}-{cname}",
                     lambda T=T, Y=Y, N=N, bins=bins, pairs=pairs, mmgr=mmgr, ratio=ratio, cap=cap:
                     c.select_pair_aware_adaptive_bins(T, Y, N, list(bins), list(pairs), mmgr, ratio, cap))
    rec.case("select_pair_aware_adaptive_bins", "empty-bins", lambda: c.select_pair_aware_adaptive_bins(
        Xb, yb, nb, [], [], 0.1, 0.9, 4))
    rec.case("select_pair_aware_adaptive_bins", "err-names", lambda: c.select_pair_aware_adaptive_bins(
        Xb, yb, nb[:2], [2, 3], [], 0.1, 0.9, 4))
    # The transform.
    for seed, n, width in ((0, 200, 14), (1, 5000 if not q else 2000, 30)):
        spec = inp.get(f"transform{seed}", lambda: transform_spec(seed, n, 6, width))
        rec.case("transform_pair_features", f"seed{seed}-n{n}-w{width}", lambda: c.transform_pair_features(*spec))
    spec = inp.get("transform0", None)
    X, left, right, ops, refs, means, scales = spec
    rec.case("transform_pair_features", "err-lengths", lambda: c.transform_pair_features(
        X, left[:3], right, ops, refs, means, scales))
    rec.case("transform_pair_features", "err-column", lambda: c.transform_pair_features(
        X, np.r_[left[:-1], 99], right, ops, refs, means, scales))
    rec.case("transform_pair_features", "err-op", lambda: c.transform_pair_features(
        X, left, right, np.r_[ops[:-1], 9].astype(np.int8), refs, means, scales))
    # Strict top-K filters: dense and both CSC index widths.
    for seed, n, p, dens in ((0, 300, 12, 0.15), (1, 3000 if q else 8000, 40, 0.1)):
        data, indices, indptr, dense, ys, discrete = inp.get(f"sparse{seed}", lambda seed=seed, n=n, p=p, dens=dens:
                                                             sparse_table(seed, n, p, dens))
        for top_k, max_bins in ((5, 1), (5, 10), (0, 3), (100, 64), (3, 65)):
            tag = f"s{seed}-top{top_k}-bins{max_bins}"
            rec.case("strict_topk_filter_dense", tag, lambda dense=dense, ys=ys, discrete=discrete, top_k=top_k,
                     max_bins=max_bins: c.strict_topk_filter_dense(dense, ys, discrete, top_k, max_bins))
            rec.case("strict_topk_filter_csc", tag, lambda data=data, indices=indices, indptr=indptr, n=n, p=p, ys=ys,
                     discrete=discrete, top_k=top_k, max_bins=max_bins: c.strict_topk_filter_csc(
                         data, indices.astype(np.int32), indptr.astype(np.int32), n, p, ys, discrete, top_k, max_bins))
            rec.case("strict_topk_filter_csc64", tag, lambda data=data, indices=indices, indptr=indptr, n=n, p=p, ys=ys,
                     discrete=discrete, top_k=top_k, max_bins=max_bins: c.strict_topk_filter_csc64(
                         data, indices.astype(np.int64), indptr.astype(np.int64), n, p, ys, discrete, top_k, max_bins))
    data, indices, indptr, dense, ys, discrete = inp.get("sparse0", None)
    rec.case("strict_topk_filter_dense", "err-y-short",
             lambda: c.strict_topk_filter_dense(dense, ys[:5], discrete, 5, 3))
    rec.case("strict_topk_filter_csc", "err-indptr", lambda: c.strict_topk_filter_csc(
        data, indices.astype(np.int32), indptr[:-1].astype(np.int32), 300, 12, ys, discrete, 5, 3))
    rec.case("strict_topk_filter_csc64", "err-row-index", lambda: c.strict_topk_filter_csc64(
        data, np.r_[indices[:-1], 10**6].astype(np.int64), indptr.astype(np.int64), 300, 12, ys, discrete, 5, 3))
    rec.case("strict_topk_filter_dense", "err-mask-short",
             lambda: c.strict_topk_filter_dense(dense, ys, discrete[:3], 5, 3))
    # The cache: hits return the stored object; statistics after each step.
    X, y, names = tables["t400x6c3"]

    def cache_run():
        COVERED.update("AugmentedPairCache." + m for m in ("score_pair_candidates", "stats", "clear",
                                                           "select_interaction_information_features"))
        cache = c.AugmentedPairCache()
        log = []
        first = cache.score_pair_candidates(X, y, names)
        log += [first, cache.stats()]
        again = cache.score_pair_candidates(X, y, names, top_k=-1)
        log += [again is first, cache.stats()]
        top3 = cache.score_pair_candidates(X, y, names, 3)
        log += [top3, cache.stats()]
        chosen = cache.select_interaction_information_features(X, y, names, 2)
        log += [chosen, cache.stats()]
        log += [cache.select_interaction_information_features(X, y, names, 2, ii_partner_size=None) is chosen]
        log += [cache.select_interaction_information_features(X.astype(np.float32), y, names, 2, None) is chosen]
        log += [cache.select_interaction_information_features(X, y, names, 2, 1), cache.stats()]
        neg = X.copy()
        neg[0, 0] = -0.0 if X[0, 0] == 0 else -X[0, 0]
        log += [cache.score_pair_candidates(neg, y, names) is first, cache.stats()]
        for bad in (lambda: cache.score_pair_candidates(X[:, 0], y, names),
                    lambda: cache.score_pair_candidates(X, y[:-1], names),
                    lambda: cache.select_interaction_information_features(X, y, names[:2], 2),
                    lambda: cache.select_interaction_information_features(X, y, names, 0, "two")):
            try:
                bad()
                log.append("no error")
            except Exception as e:
                log.append(e)
            log.append(cache.stats())
        log += [cache.clear(), cache.stats()]
        log += [cache.score_pair_candidates(X, y, names) is first, cache.stats()]
        return log
    rec.case("AugmentedPairCache", "session", cache_run)


# ---------------------------------------------------------------- trees

TREE_DEFAULTS = dict(max_depth=8, max_leaf_nodes=12, min_samples_leaf=5, min_probe_leaf=2, random_state=0,
                     greedy_stall_probe_ig=0.02, lookahead_min_probe_ig=0.05, lookahead_min_increment=0.03,
                     lookahead_beam_width=64, lookahead_child_mode_shared=True, lookahead_ops=np.zeros(0, np.int32),
                     max_root_thresholds=7, min_weighted_probe_gain=0.01, raw_pair_fallback=True,
                     raw_pair_max_candidates=400, aug_child_enabled=True, aug_child_max_candidates=100,
                     use_statistical_acceptance=True, significance_alpha=0.05)

TREE_SETS = {
    "greedy": dict(raw=(), roots=()),
    "lookahead": dict(),
    "lookahead-no-raw-pairs": dict(raw_pair_fallback=False),
    "lookahead-no-aug-children": dict(aug_child_enabled=False),
    "branch-mode-ops03-beam8": dict(lookahead_child_mode_shared=False, lookahead_ops=np.array([0, 3], np.int32),
                                    lookahead_beam_width=8),
    "stats-off-20-leaves": dict(use_statistical_acceptance=False, max_leaf_nodes=20, min_samples_leaf=10,
                                random_state=7, raw_pair_max_candidates=5, aug_child_max_candidates=3),
    "shallow-coarse": dict(max_depth=3, max_leaf_nodes=6, min_samples_leaf=20, max_root_thresholds=3,
                           significance_alpha=0.2, lookahead_min_probe_ig=0.0, lookahead_min_increment=0.0),
    "one-leaf": dict(max_leaf_nodes=1),
}


def record_trees(rec):
    c, inp, q = rec.core, rec.inputs, rec.inputs.quick
    n = 800 if q else 2400
    X, y = inp.get("tree", lambda: tree_table(1, n))
    Xt, _ = inp.get("tree_test", lambda: tree_table(2, n // 2))
    p = X.shape[1]
    owners = [[j] for j in range(p)]
    owners[7] = [0, 7]

    def grow(over, X=X, y=y, grow_rows=None, probe_rows=None, raw=tuple(range(6)), roots=tuple(range(p)),
             owners=owners):
        n_, p_ = len(X), len(owners)
        args = dict(X=X, labels=y, grow_rows=np.arange(0, n_, 2) if grow_rows is None else grow_rows,
                    probe_rows=np.arange(1, n_, 2) if probe_rows is None else probe_rows,
                    eligible_columns=np.arange(p_, dtype=np.int32), raw_indices=np.asarray(raw, np.int32),
                    roots=np.asarray(roots, np.int32), owner_by_column=owners)
        over = dict(over)
        for key in ("raw", "roots"):
            if key in over:
                args["raw_indices" if key == "raw" else "roots"] = np.asarray(over.pop(key), np.int32)
        return c.drex_grow_tree(**{**args, **TREE_DEFAULTS, **over})

    # With raw-pair roots or children the grower keeps pair items of exactly equal score in the order
    # of the parallel raw-pair search, which follows the schedule; such trees are recorded on one
    # thread only (any split gain tied by counts can bring that order into play).
    for name, over in TREE_SETS.items():
        one = over.get("raw_pair_fallback", True) and len(over.get("raw", range(6))) > 0
        rec.case("drex_grow_tree", name, lambda over=over: grow(over), keep="tree_" + name, one_thread=one)
        rec.case("drex_apply_tree", name, lambda name=name: [c.drex_apply_tree(Xt, rec.kept_value("tree_" + name)),
                                                             c.drex_apply_tree(X, rec.kept_value("tree_" + name))],
                 one_thread=one)
    # Three-bit parity: every raw-pair root ties with the others.
    P3, y3 = inp.get("parity3", lambda: parity(3))
    for name, over, one in (("parity3-raw-pair-root", {}, True),
                            ("parity3-grandchild", dict(raw_pair_fallback=False), False)):
        rows = np.arange(80)
        rec.case("drex_grow_tree", name, lambda: grow(over, X=P3, y=y3, grow_rows=rows, probe_rows=rows, raw=(0, 1, 2),
                                                      roots=(0, 1, 2), owners=[[0], [1], [2]]),
                 keep="tree_" + name, one_thread=one)
        rec.case("drex_apply_tree", name, lambda name=name: c.drex_apply_tree(P3, rec.kept_value("tree_" + name)),
                 one_thread=one)
    rec.case("drex_grow_tree", "float32-fortran-X", lambda: grow({}, X=np.asfortranarray(X.astype(np.float32))),
             one_thread=True)
    rec.case("drex_grow_tree", "float32-fortran-X-no-raw-pairs", lambda: grow(
        dict(raw_pair_fallback=False), X=np.asfortranarray(X.astype(np.float32))))
    rec.case("drex_grow_tree", "err-X-1d", lambda: grow({}, X=X[:, 0]))
    rec.case("drex_grow_tree", "err-owners-short", lambda: grow({}, owners=owners[:-1]))
    rec.case("drex_grow_tree", "err-row-out-of-range", lambda: grow({}, grow_rows=np.array([0, 1, 10**7])))
    rec.case("drex_grow_tree", "err-column-out-of-range", lambda: grow({}, roots=(0, 99)))
    rec.case("drex_grow_tree", "err-label-not-exact", lambda: grow({}, y=y.astype(np.float64) + 0.5))
    rec.case("drex_grow_tree", "err-aug-negative", lambda: grow(dict(aug_child_max_candidates=-1)))
    rec.case("drex_apply_tree", "err-unfitted", lambda: c.drex_apply_tree(X, {"is_fitted": False}))
    rec.case("drex_apply_tree", "err-X-1d", lambda: c.drex_apply_tree(X[:, 0], rec.kept_value("tree_lookahead")))
    rec.case("drex_apply_tree", "err-short-node-list", lambda: c.drex_apply_tree(
        X, {**rec.kept_value("tree_lookahead"), "node_left": [1]}))
    rec.case("drex_apply_tree", "err-not-dict", lambda: c.drex_apply_tree(X, [("is_fitted", True)]))
    # Scoring kernels.
    r = np.random.default_rng(8)
    nk = 3000 if q else 20000
    yk = inp.get("kern_y", lambda: (r.random(nk) < 0.35).astype(np.int8))
    base = inp.get("kern_base", lambda: np.random.default_rng(9).integers(0, 40, nk))
    for tag, codes in (("40-codes", base), ("wide-ids", base * 2**40), ("negative-ids", base * -7),
                       ("one-code", np.zeros(nk, np.int64))):
        rec.case("drex_partition_ig_bits", tag, lambda codes=codes: c.drex_partition_ig_bits(codes, yk))
    rec.case("drex_partition_ig_bits", "empty",
             lambda: c.drex_partition_ig_bits(np.zeros(0, np.int64), np.zeros(0, np.int8)))
    rec.case("drex_partition_ig_bits", "err-length", lambda: c.drex_partition_ig_bits(base[:5], yk))
    rec.case("drex_partition_ig_bits", "err-label-not-exact", lambda: c.drex_partition_ig_bits(base, yk + 0.5))
    bits = inp.get("kern_bits", lambda: (np.random.default_rng(10).random((nk, 48)) < 0.4).astype(np.uint8))
    root = inp.get("kern_root", lambda: (np.random.default_rng(11).random(nk) < 0.45).astype(np.uint8))
    for msl in (0, 1, 5, 200):
        rec.case("drex_shared_child_scores", f"msl{msl}", lambda: c.drex_shared_child_scores(root, bits, yk, msl))
        for n_base in (1, 3, 6):
            rec.case("drex_shared_extension_scores", f"base{n_base}-msl{msl}", lambda msl=msl, n_base=n_base:
                     c.drex_shared_extension_scores(base % n_base, n_base, bits, yk, msl))
    rec.case("drex_shared_extension_scores", "code-unused", lambda: c.drex_shared_extension_scores(
        base % 2, 3, bits, yk, 1))
    rec.case("drex_shared_child_scores", "err-rows", lambda: c.drex_shared_child_scores(root[:5], bits, yk, 1))
    rec.case("drex_shared_extension_scores", "err-codes-range", lambda: c.drex_shared_extension_scores(
        base, 3, bits, yk, 1))
    rec.case("drex_shared_extension_scores", "err-n-base-0",
             lambda: c.drex_shared_extension_scores(base, 0, bits, yk, 1))
    # Raw-pair search.
    for tag, kwargs, ops, max_thr, msl, max_pairs, top, seed in (
            ("plain", dict(seed=0), [0, 1, 2, 3], 7, 2, 0, 3, 0),
            ("nan-one200", dict(seed=1, nan_rate=0.1, one=200), [0, 1, 2, 3], 5, 1, 0, 4, 0),
            ("binary-cols", dict(seed=2, binary_cols=(1, 2, 3)), [0, 1, 2, 3], 7, 2, 0, 3, 0),
            ("ops71", dict(seed=3), [7, 1], 4, 2, 0, 2, 0),
            ("sampled-pairs", dict(seed=40, n=300 if q else 1500, k_raw=7, m=12, nan_rate=0.02, binary_cols=(2,)),
             [0, 1, 2, 3], 7, 3, 15, 3, 5),
            ("big", dict(seed=41, n=600 if q else 3000, k_raw=10, m=24, nan_rate=0.01), [0, 1, 2, 3], 9, 5, 0, 5, 0)):
        table = inp.get("pairpool_" + tag, lambda kwargs=kwargs: pair_pool_table(**kwargs))
        rec.case("drex_raw_pair_root_search", tag, lambda table=table, ops=ops, max_thr=max_thr, msl=msl,
                 max_pairs=max_pairs, top=top, seed=seed: RawPairRows(c.drex_raw_pair_root_search(
                     **table, ops=ops, max_root_thresholds=max_thr, min_samples_leaf=msl, max_pairs=max_pairs,
                     top_children_per_candidate=top, seed=seed)))
    table = inp.get("pairpool_plain", None)
    rec.case("drex_raw_pair_root_search", "err-positions", lambda: c.drex_raw_pair_root_search(
        **{**table, "raw_col_positions": np.array([0, 9], np.int32), "raw_thresholds": np.zeros(2),
           "raw_is_binary": np.zeros(2, np.uint8)}, ops=[0], max_root_thresholds=3, min_samples_leaf=1, max_pairs=0))
    rec.case("drex_raw_pair_root_search", "err-pool-rows", lambda: c.drex_raw_pair_root_search(
        **{**table, "Cg_pool": table["Cg_pool"][:5]}, ops=[0], max_root_thresholds=3, min_samples_leaf=1, max_pairs=0))
    # Newton values and deviance.
    leaf = inp.get("newton_leaf", lambda: np.random.default_rng(12).integers(0, 30, nk))
    rw = inp.get("newton_rw", lambda: (np.random.default_rng(13).normal(size=nk), np.random.default_rng(14).random(nk)))
    for tag, ids, ridge in (("small", leaf, 1.0), ("wide-ids", leaf * 2**41, 0.5), ("ridge0-neg", leaf * -3, 0.0)):
        rec.case("drex_newton_leaf_values", tag, lambda ids=ids, ridge=ridge: c.drex_newton_leaf_values(
            ids, rw[0], rw[1], ridge))
    rec.case("drex_newton_leaf_values", "zero-denominator", lambda: c.drex_newton_leaf_values(
        np.array([1, 2, 1]), np.array([1.0, 0.0, -1.0]), np.zeros(3), ridge=0.0))
    rec.case("drex_newton_leaf_values", "default-ridge", lambda: c.drex_newton_leaf_values(leaf, rw[0], rw[1]))
    rec.case("drex_newton_leaf_values", "err-lengths", lambda: c.drex_newton_leaf_values(leaf, rw[0][:5], rw[1]))
    yd = inp.get("dev_y", lambda: np.r_[np.full(10, 0.25), (np.random.default_rng(15).random(nk - 10) < 0.4)])
    pd = inp.get("dev_p", lambda: np.r_[np.random.default_rng(16).random(nk - 10),
                                        [0, 1, 0, 1, 1e-15, 1 - 1e-15, 0.5, 0, 1, 0]])
    for tag, eps in (("default", None), ("eps1e-6", 1e-6), ("eps1e-17", 1e-17), ("err-eps0", 0.0),
                     ("err-eps-nan", NAN)):
        rec.case("drex_binomial_deviance", tag, lambda eps=eps: c.drex_binomial_deviance(yd, pd) if eps is None
                 else c.drex_binomial_deviance(yd, pd, eps))
    rec.case("drex_binomial_deviance", "nan-p",
             lambda: c.drex_binomial_deviance(np.array([1.0, 0.0]), np.array([0.3, NAN])))
    rec.case("drex_binomial_deviance", "err-lengths", lambda: c.drex_binomial_deviance(yd, pd[:5]))


# ---------------------------------------------------------------- long inputs (full run only)

def record_large(rec):
    """Inputs past the row counts where the implementation changes its road: the spread L=2 row scan,
    the L=3 pair tasks, the CSR transpose, the bucketed elbow stop, the released fixed-fit buffers
    and the 16-bit root sweep counters."""
    c, inp = rec.core, rec.inputs
    if inp.quick:
        return
    X, y, is_int = inp.get("large_num", lambda: numeric_table(80, 270000, 6, 2))
    rec.case("prepare_transactions", "large-270000x6-B8", lambda: c.prepare_transactions(
        X, y, 8, None, np.zeros(6, np.uint8), is_int, None), keep="td_large")
    for K in (60, 400):
        rec.case("mine_patterns", f"large-L2-K{K}", lambda K=K: Patterns(c.mine_patterns(
            rec.kept_value("td_large"), y, 2, K, 2, 0.0)), keep=f"pats_large_L2_K{K}")
        rec.case("mine_patterns_l3", f"large-K{K}", lambda K=K: Patterns(c.mine_patterns_l3(
            rec.kept_value("td_large"), y, 2, K, 0.0)))
    rec.case("mine_patterns_l3", "large-K400-eucs-off", lambda: Patterns(c.mine_patterns_l3(
        rec.kept_value("td_large"), y, 2, 400, 0.0)), env=EUCS_OFF)
    rec.case("mine_patterns_l2_augmented_patterns_v2", "large-K200-cols[1]",
             lambda: c.mine_patterns_l2_augmented_patterns_v2(rec.kept_value("td_large"), y, 2, 200, 0.0, [1]))
    rec.case("build_train_matrix_csr", "large-L2-K60", lambda: c.build_train_matrix_csr(
        rec.kept_value("td_large"), by_items(rec.kept_value("pats_large_L2_K60"))))
    rec.case("build_train_matrix", "large-L2-K60", lambda: Coo(c.build_train_matrix(
        rec.kept_value("td_large"), by_items(rec.kept_value("pats_large_L2_K60")))))
    Xt = inp.get("large_num_test", lambda: numeric_table(81, 40000, 6, 2)[0])
    rec.case("build_test_matrix_csr", "large-L2-K400", lambda: c.build_test_matrix_csr(
        Xt, rec.kept_value("td_large"), None, by_items(rec.kept_value("pats_large_L2_K400"))))
    Xs, ys, _ = inp.get("large_num_sel", lambda: numeric_table(82, 40000, 6, 3))
    rec.case("select_adaptive_bins", "large-40000x6-frac1.0", lambda: c.select_adaptive_bins(
        Xs, ys, 3, None, np.zeros(6, np.uint8), CANDS, 0.01, 1.0, 42))
    rec.case("prepare_and_mine_l1_adaptive", "large-40000x6", lambda: fit_view(c.prepare_and_mine_l1_adaptive(
        Xs, ys, None, np.zeros(6, np.uint8), np.zeros(6, np.uint8), None, CANDS, 0.01, K=100), Xs.shape[0]))
    rec.case("prepare_and_mine_l1_fixed_numeric", "large-270000x6-B6", lambda: fit_view(
        c.prepare_and_mine_l1_fixed_numeric(X, y, 6, None, is_int, K=30), X.shape[0]))
    Xg, yg = inp.get("large_tree", lambda: tree_table(83, 140000))
    base = dict(labels=yg, grow_rows=np.arange(0, len(Xg), 2), probe_rows=np.arange(1, len(Xg), 2),
                eligible_columns=np.arange(8, dtype=np.int32), raw_indices=np.arange(6, dtype=np.int32),
                roots=np.arange(8, dtype=np.int32), owner_by_column=[[j] for j in range(8)])
    over = {**TREE_DEFAULTS, "raw_pair_fallback": False, "max_leaf_nodes": 8, "min_samples_leaf": 50}
    rec.case("drex_grow_tree", "large-140000x8-no-raw-pairs", lambda: c.drex_grow_tree(X=Xg, **base, **over))


SECTIONS = [record_module, record_prepare, record_store_constructor, record_mining, record_matrices, record_fused,
            record_pairs, record_trees, record_large]


# ================================================================ record and compare

def record(args):
    import _tarsel_core as real_core
    core = Tracked(real_core)
    threads = [int(t) for t in args.threads.split(",") if t.strip()]
    cleared = {k: os.environ.pop(k) for k in list(os.environ) if k.startswith("TARSEL_")}
    if cleared:
        print(f"note: cleared {', '.join(sorted(cleared))} for the record")
    inputs = Inputs(args.quick)
    old_threads = real_core.openmp_get_max_threads()
    results, times = [], {}
    t_all = time.perf_counter()
    try:
        for n in threads:
            real_core.openmp_set_num_threads(n)
            SINGLE["thread"] = n == 1
            rec = Recorder(core, inputs, n)
            t0 = time.perf_counter()
            for section in SECTIONS:
                section(rec)
            print(f"threads {n}: {len(rec.results)} cases in {time.perf_counter() - t0:.1f} s")
            results += rec.results
            times.update({(n,) + k: v for k, v in rec.times.items()})
    finally:
        real_core.openmp_set_num_threads(old_threads)
        SINGLE["thread"] = True
    total = time.perf_counter() - t_all
    missing = [name for name in public_api(real_core) if name not in COVERED]
    if missing:
        print("warning: not called: " + ", ".join(missing))
    meta = {"module_file": getattr(real_core, "__file__", "?"), "threads": threads, "quick": args.quick,
            "numpy": np.__version__, "python": sys.version.split()[0], "machine": platform.machine(),
            "inputs_sha256": inputs.digest.hexdigest(), "seconds": total, "not_called": missing,
            "cleared_env": sorted(cleared)}
    with gzip.open(args.out, "wb", compresslevel=1) as f:
        pickle.dump({"format": FORMAT, "meta": meta, "results": results, "times": times}, f,
                    protocol=pickle.HIGHEST_PROTOCOL)
    print(f"{len(results)} cases recorded in {total:.1f} s -> {args.out}")
    if args.verbose:
        print_counts(results)
        slow = sorted(times.items(), key=lambda kv: -kv[1])[:15]
        for k, v in slow:
            print(f"  {v:7.3f} s  [t={k[0]}] {k[1]} / {k[2]}")


def print_counts(results):
    counts = {}
    for (t, func, _), _ in results:
        counts.setdefault(func, {}).setdefault(t, 0)
        counts[func][t] += 1
    threads = sorted({t for (t, _, _), _ in results})
    print(f"{'function':45s}" + "".join(f"{'t=' + str(t):>7s}" for t in threads))
    for func, by_t in counts.items():
        print(f"{func:45s}" + "".join(f"{by_t.get(t, 0):7d}" for t in threads))


# ---------------------------------------------------------------- showing differences

def show(form):
    tag = form[0]
    if tag == "float":
        v = struct.unpack("<d", form[1])[0]
        return f"{v!r} ({v.hex()})"
    if tag in ("int", "bool", "str", "bytes"):
        return repr(form[1])
    if tag == "none":
        return "None"
    if tag == "exc":
        return f"{form[1]}: {form[2]}"
    if tag == "PE":
        u, ig = struct.unpack("<d", form[1])[0], struct.unpack("<d", form[3])[0]
        return f"PatternEntry(utility={u!r}, items={list(form[2])}, ig={ig!r})"
    if tag in ("nd", "npscalar"):
        return f"array {form[1]} {form[2] if tag == 'nd' else ''}".rstrip()
    if ":" in tag:
        return f"{tag.split(':')[0]} of {form[1]}"
    if tag in ("list", "tuple"):
        return f"{tag} of {len(form[1])}"
    if tag == "obj" and form[1] == "patterns":
        return f"{len(form[2][0][1][1])} patterns"
    if tag in ("dict", "obj"):
        return f"{form[1] if tag == 'obj' else 'dict'} with {len(form[-1])} entries"
    return repr(form)[:120]


def as_array(form):
    if form[0] == "nd":
        return np.frombuffer(form[3], dtype=np.dtype(form[1])).reshape(form[2])
    if form[0] == "npscalar":
        return np.frombuffer(form[2], dtype=np.dtype(form[1]))
    kind = form[0].split(":")[1]
    return np.frombuffer(form[2], dtype={"f8": "<f8", "i8": "<i8", "b1": "|b1"}[kind])


def array_diff(path, a, b):
    x, y = as_array(a), as_array(b)
    if x.dtype != y.dtype or x.shape != y.shape:
        return path, f"{x.dtype} {x.shape}", f"{y.dtype} {y.shape}"
    size = max(x.dtype.itemsize, 1)
    ux = np.ascontiguousarray(x).view(np.uint8).reshape(x.size, size)
    uy = np.ascontiguousarray(y).view(np.uint8).reshape(y.size, size)
    neq = np.any(ux != uy, axis=1)
    i = int(np.argmax(neq))
    at = np.unravel_index(i, x.shape) if x.ndim else ()
    vx, vy = x.reshape(-1)[i], y.reshape(-1)[i]
    fmt = (lambda v: f"{float(v)!r} ({float(v).hex()})") if x.dtype.kind == "f" else repr
    where = f"{path}[{', '.join(map(str, at))}]" if at else path
    return where, f"{fmt(vx)} ({int(neq.sum())} of {x.size} elements differ)", fmt(vy)


def first_diff(a, b, path=""):
    """(path, A side, B side) of the first difference between two canonical forms, or None."""
    if a == b:
        return None
    if a[0] != b[0]:
        return path or "value", show(a), show(b)
    tag = a[0]
    if tag in ("nd", "npscalar") or ":" in tag:
        return array_diff(path or "value", a, b)
    if tag in ("list", "tuple"):
        for i, (x, y) in enumerate(zip(a[1], b[1])):
            d = first_diff(x, y, f"{path}[{i}]")
            if d:
                return d
        return (path or "value") + " length", str(len(a[1])), str(len(b[1]))
    if tag in ("dict", "obj"):
        ea, eb = a[-1], b[-1]
        ka, kb = [k for k, _ in ea], [k for k, _ in eb]
        if ka != kb:
            return (path or "value") + " keys", repr([show(k) if isinstance(k, tuple) else k for k in ka])[:300], \
                repr([show(k) if isinstance(k, tuple) else k for k in kb])[:300]
        for (k, x), (_, y) in zip(ea, eb):
            label = k if isinstance(k, str) else show(k)
            d = first_diff(x, y, f"{path}.{label}" if tag == "obj" else f"{path}[{label}]")
            if d:
                return d
    if tag == "PE":
        for i, field in ((1, "utility"), (2, "items"), (3, "ig")):
            if a[i] != b[i]:
                sa = show(("float", a[i])) if field != "items" else repr(list(a[i]))
                sb = show(("float", b[i])) if field != "items" else repr(list(b[i]))
                return f"{path}.{field}", sa, sb
    return path or "value", show(a), show(b)


def describe(form):
    """A one-line account of a recorded result, for `show`."""
    if form[0] == "exc":
        return "raises " + show(form)
    return show(form)


def show_record(args):
    rec = load(args.record)
    for (t, func, case), form in rec["results"]:
        if args.match and not re.search(args.match, f"{func} / {case}"):
            continue
        if args.errors_only and form[0] != "exc":
            continue
        print(f"[t={t}] {func} / {case}: {describe(form)}")
    return 0


def load(path):
    with open(path, "rb") as f:
        packed = f.read(2) == b"\x1f\x8b"
    with (gzip.open if packed else open)(path, "rb") as f:
        rec = pickle.load(f)
    if rec.get("format") != FORMAT:
        raise SystemExit(f"{path}: record format {rec.get('format')}, this script reads {FORMAT}")
    return rec


def compare(args):
    A, B = load(args.a), load(args.b)
    ma, mb = A["meta"], B["meta"]
    print(f"A: {args.a} ({ma['module_file']}, threads {ma['threads']}, quick {ma['quick']})")
    print(f"B: {args.b} ({mb['module_file']}, threads {mb['threads']}, quick {mb['quick']})")
    if ma["inputs_sha256"] != mb["inputs_sha256"]:
        print(f"warning: the generated inputs differ (NumPy {ma['numpy']} / {mb['numpy']}, quick {ma['quick']} / "
              f"{mb['quick']}): differences may come from the inputs")
    ra, rb = dict(A["results"]), dict(B["results"])
    keys = [k for k, _ in A["results"]] + [k for k, _ in B["results"] if k not in ra]
    same = differ = 0
    for key in keys:
        t, func, case = key
        label = f"[t={t}] {func} / {case}"
        if key not in ra or key not in rb:
            differ += 1
            print(f"DIFFER     {label}: only in {'B' if key not in ra else 'A'}")
            continue
        d = first_diff(ra[key], rb[key])
        if d is None:
            same += 1
            if not args.differ_only:
                print(f"identical  {label}")
        else:
            differ += 1
            where, va, vb = d
            print(f"DIFFER     {label}: at {where}: A {va} | B {vb}")
    print(f"{same + differ} cases, {same} identical, {differ} differ")
    return 1 if differ else 0


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    r = sub.add_parser("record", help="record every result of the importable _tarsel_core")
    r.add_argument("out")
    r.add_argument("--threads", default="1,4", help="comma-separated thread counts (default 1,4)")
    r.add_argument("--quick", action="store_true", help="smaller inputs (under half a minute)")
    r.add_argument("-v", "--verbose", action="store_true", help="case counts per function and the slowest cases")
    c = sub.add_parser("compare", help="compare two records case by case")
    c.add_argument("a")
    c.add_argument("b")
    c.add_argument("--differ-only", action="store_true", help="print only the cases that differ")
    s = sub.add_parser("show", help="list the cases of a record with a short account of each result")
    s.add_argument("record")
    s.add_argument("match", nargs="?", help="regular expression on 'function / case'")
    s.add_argument("--errors-only", action="store_true", help="only the cases that raised")
    args = ap.parse_args(argv)
    if args.cmd == "record":
        record(args)
        return 0
    if args.cmd == "show":
        return show_record(args)
    return compare(args)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BrokenPipeError:  # output cut short by a pager or head
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        sys.exit(1)

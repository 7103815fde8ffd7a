"""Argument handling of the mining module functions: conversion, checks in order, label copy,
dispatch and MemoryError texts."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _tarsel_core as core


@pytest.fixture
def args(small_store):
    td, y = small_store
    return {"td": td, "ytrain": y, "n_cls": 2, "K": 5, "L": 1, "G": 0.0}


# Each row breaks one check, together with every later check, so that the first failing check wins.
BAD = [
    ({"ytrain": np.zeros((4, 1), dtype=np.int64), "K": 0, "n_cls": 1}, "ytrain must be 1-D, got 2-D"),
    ({"ytrain": np.zeros((2, 2, 1), dtype=np.int64)}, "ytrain must be 1-D, got 3-D"),
    ({"K": 0, "L": 0, "G": -1.0, "n_cls": 1}, "K (topK) must be > 0, got 0"),
    ({"K": -3}, "K (topK) must be > 0, got -3"),
    ({"L": 0, "G": -1.0, "n_cls": 1, "ytrain": np.array([0])}, "L must be -1 or >= 1, got 0"),
    ({"L": -2}, "L must be -1 or >= 1, got -2"),
    ({"G": -0.5, "n_cls": 1, "ytrain": np.array([0])}, "G must be >= 0, got -0.500000"),
    ({"n_cls": 1, "ytrain": np.array([0])}, "n_cls must be >= 2, got 1"),
    ({"n_cls": -2147483648}, "n_cls must be >= 2, got -2147483648"),
    ({"ytrain": np.array([0, 1, 0])}, "ytrain length 3 does not match expected 4"),
    ({"ytrain": np.array([], dtype=np.int64)}, "ytrain length 0 does not match expected 4"),
]


@pytest.mark.parametrize("change, msg", BAD, ids=[m for _, m in BAD])
def test_checks_in_order(args, change, msg):
    with pytest.raises(ValueError) as e:
        core.mine_patterns(**{**args, **change})
    assert type(e.value) is ValueError and str(e.value) == msg


@pytest.mark.parametrize("change", [
    {"td": None}, {"ytrain": "abc"}, {"ytrain": None}, {"n_cls": 2.0}, {"K": 2**31}, {"L": 1.5},
    {"G": "0"}, {"timeout_s": None},
], ids=["td-None", "ytrain-str", "ytrain-None", "n_cls-float", "K-overflow", "L-float", "G-str", "timeout-None"])
def test_conversion_failures_are_type_errors(args, change):
    # Conversion happens before any check: the K check below would fail as well.
    with pytest.raises(TypeError):
        core.mine_patterns(**{**args, "K": 0, **change})


def test_accepted_forms(args):
    want = [(p.items, p.utility, p.ig) for p in core.mine_patterns(**args)]
    assert want
    for y in (args["ytrain"].astype(np.float64), args["ytrain"].astype(np.int32), list(args["ytrain"]),
              np.ascontiguousarray(np.stack([args["ytrain"]] * 2, axis=1))[:, 0]):
        got = core.mine_patterns(args["td"], y, 2, 5, 1, 0.0)
        assert [(p.items, p.utility, p.ig) for p in got] == want
    # Ints for the doubles, keyword arguments in any order, a longer ytrain.
    got = core.mine_patterns(G=0, timeout_s=0, L=1, K=5, n_cls=2, ytrain=args["ytrain"], td=args["td"])
    assert [(p.items, p.utility, p.ig) for p in got] == want
    assert core.mine_patterns(**{**args, "ytrain": np.append(args["ytrain"], 1)}) != []


# Argument names of the seven functions beyond (td, ytrain, n_cls, K, ...), and which checks they run.
FUNCS = {
    "mine_patterns": ("L", "G"),
    "mine_patterns_generic": ("L", "G"),
    "mine_patterns_l2": ("G",),
    "mine_patterns_l3": ("G",),
    "mine_patterns_l2_augmented_patterns": ("G", "relaxed_cols", "relaxed_quota"),
    "mine_patterns_l2_augmented_patterns_v2": ("G", "relaxed_cols"),
    "mine_patterns_relaxed": ("L", "G", "relaxed_cols"),
}
BASE = {"n_cls": 2, "K": 5, "L": 1, "G": 0.0, "relaxed_cols": [0], "relaxed_quota": 1}


def _call(name, td, **kw):
    extra = FUNCS[name]
    args = {k: v for k, v in {**BASE, **kw}.items() if k in ("ytrain", "n_cls", "K") + extra}
    return getattr(core, name)(td=td, **args)


def _checks(name, y_short, y2d):
    """(change, message) in check order; each change also breaks every later check."""
    extra = FUNCS[name]
    out = [({"ytrain": y2d, "K": 0, "n_cls": 1, "relaxed_quota": -1}, "ytrain must be 1-D, got 2-D")]
    if "L" in extra:
        out += [({"K": 0, "L": 0, "G": -1.0, "n_cls": 1, "ytrain": y_short}, "K (topK) must be > 0, got 0"),
                ({"L": 0, "G": -1.0, "n_cls": 1, "ytrain": y_short}, "L must be -1 or >= 1, got 0"),
                ({"G": -1.0, "n_cls": 1, "ytrain": y_short}, "G must be >= 0, got -1.000000")]
    else:
        out += [({"K": 0, "n_cls": 1, "relaxed_quota": -1, "ytrain": y_short}, "K must be > 0, got 0")]
    out += [({"n_cls": 1, "relaxed_quota": -1, "ytrain": y_short}, "n_cls must be >= 2, got 1")]
    if "relaxed_quota" in extra:
        out += [({"relaxed_quota": -1, "ytrain": y_short}, "relaxed_quota must be >= 0, got -1")]
    out += [({"ytrain": y_short}, "ytrain length 3 does not match expected 4")]
    return out


@pytest.mark.parametrize("name", FUNCS)
def test_every_function_checks_in_order(small_store, name):
    td, y = small_store
    for change, msg in _checks(name, y[:3], np.zeros((4, 2), dtype=np.int64)):
        with pytest.raises(ValueError) as e:
            _call(name, td, **{"ytrain": y, **change})
        assert type(e.value) is ValueError and str(e.value) == msg, change
    # Functions without the mining-parameter check take any G (NaN and negative included).
    if "L" not in FUNCS[name]:
        for G in (-1.0, float("nan")):
            assert isinstance(_call(name, td, ytrain=y, G=G), (list, core.AugmentedPatternsResult))


# Item 1 lies in every row (gain NaN) and has the largest item_twu; items 2 and 3 come from other columns.
DISPATCH_ROWS = [[(1, 0.1), (2, 3.0)], [(1, 0.1), (3, 2.0)], [(1, 0.1), (2, 3.0), (3, 2.0)], [(1, 0.1)],
                 [(1, 0.1), (2, 1.0)], [(1, 0.1), (3, 1.0)]]
DISPATCH_Y = np.array([0, 1, 0, 1, 0, 1])


def _t(patterns):
    return [(p.items, p.utility, p.ig) for p in patterns]


def test_dispatch_by_length(make_store):
    td = make_store(DISPATCH_ROWS, 3, [0, 1, 2])
    y, K = DISPATCH_Y, 10
    for L, hot in ((2, core.mine_patterns_l2), (3, core.mine_patterns_l3)):
        got = _t(core.mine_patterns(td, y, 2, K, L, 0.0))
        assert got == _t(hot(td, y, 2, K, 0.0))
        # The hot paths offer in another order than the generic miner: the heap arrays differ.
        assert got != _t(core.mine_patterns_generic(td, y, 2, K, L, 0.0))
    for L in (-1, 4):
        assert _t(core.mine_patterns(td, y, 2, K, L, 0.0)) == _t(core.mine_patterns_generic(td, y, 2, K, L, 0.0))
    # L = 1 returns single items only, each offered once.
    singles = _t(core.mine_patterns(td, y, 2, K, 1, 0.0))
    assert sorted(s[0] for s in singles) == [[2], [3]]


@pytest.mark.parametrize("cols", [[1], [2], []])
def test_relaxed_with_L2_is_the_merging_l2_miner(make_store, cols):
    td = make_store(DISPATCH_ROWS, 3, [0, 1, 2])
    got = _t(core.mine_patterns_relaxed(td, DISPATCH_Y, 2, 3, 2, 0.0, cols))
    assert got and got == _t(core.mine_patterns_l2_augmented_patterns_v2(td, DISPATCH_Y, 2, 3, 0.0, cols))
    igs = [g for _, _, g in got]
    assert igs == sorted(igs, reverse=True)


@pytest.mark.no_sanitizer("needs a real allocation failure; ASan ends the process on one instead")
def test_allocation_failure_texts():
    # Under a small address-space limit, class counts for a million classes (one label is 999999)
    # cannot be allocated; the guard's budget lies far above the limit, so the allocation itself fails.
    code = textwrap.dedent("""
        import resource, numpy as np, _tarsel_core as core
        td = core.TransactionDataCpp([[(i, 1.0), (i % 1999 + 1, 0.5)] for i in range(1, 2001)], 0,
                                     list(range(2000)))
        N = 1000000
        y = np.arange(2000, dtype=np.int64) % 2
        y[0] = N - 1
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        with open("/proc/self/statm") as f:
            vm = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (vm + (256 << 20), hard))
        calls = [lambda: core.mine_patterns(td, y, N, 5, 1, 0.0),
                 lambda: core.mine_patterns(td, y, N, 5, -1, 0.0),
                 lambda: core.mine_patterns_generic(td, y, N, 5, 2, 0.0),
                 lambda: core.mine_patterns_l2(td, y, N, 5, 0.0),
                 lambda: core.mine_patterns_l3(td, y, N, 5, 0.0),
                 lambda: core.mine_patterns_l2_augmented_patterns(td, y, N, 5, 0.0, [1], 1),
                 lambda: core.mine_patterns_l2_augmented_patterns_v2(td, y, N, 5, 0.0, [1]),
                 lambda: core.mine_patterns_relaxed(td, y, N, 5, 2, 0.0, [1]),
                 lambda: core.mine_patterns_relaxed(td, y, N, 5, -1, 0.0, [1])]
        for f in calls:
            try:
                f()
                print("no error")
            except MemoryError as e:
                print(type(e).__name__ + ":" + str(e))
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env=dict(os.environ, TARSEL_MAX_NATIVE_BYTES=str(10**15)), timeout=60)
    texts = ["pattern mining", "pattern mining", "generic pattern mining", "L=2 pattern mining hotpath",
             "L=3 pattern mining hotpath", "L=2 augmented_patterns hot path", "L=2 augmented_patterns_v2 hot path",
             "relaxed pattern mining", "relaxed pattern mining"]
    assert out.stdout.split("\n")[:-1] == ["MemoryError:TARSEL native OOM during " + t for t in texts], out.stderr

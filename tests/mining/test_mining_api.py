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


def test_docstring():
    doc = core.mine_patterns.__doc__
    assert doc.split("\n", 1)[0].startswith("mine_patterns(td: ")
    assert doc.endswith(
        "Run top-K HUI mining; returns list of PatternEntry.\n\n"
        "timeout_s: wall-clock seconds before mining is aborted gracefully\n"
        "(0 = no limit; partial results are returned on timeout, an empty list when it falls in the row scan).\n")



def test_registration_order():
    names = [n for n in vars(core) if n in ("PatternEntry", "mine_patterns", "AugmentedPatternsResult")]
    assert names == ["PatternEntry", "mine_patterns", "AugmentedPatternsResult"]


def test_allocation_failure_text():
    # Under a small address-space limit, class counts for a million classes cannot be allocated.
    code = textwrap.dedent("""
        import resource, numpy as np, _tarsel_core as core
        td = core.TransactionDataCpp([[(i, 1.0)] for i in range(1, 2001)])
        y = np.arange(2000, dtype=np.int64) % 2
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        with open("/proc/self/statm") as f:
            vm = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (vm + (256 << 20), hard))
        try:
            core.mine_patterns(td, y, 1000000, 5, 1, 0.0)
        except MemoryError as e:
            print(type(e).__name__ + ":" + str(e))
    """)
    env = dict(os.environ)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)
    assert out.stdout.strip() == "MemoryError:TARSEL native OOM during pattern mining", out.stderr

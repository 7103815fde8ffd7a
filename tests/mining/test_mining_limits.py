"""Hostile sizes: an n_cls far above the labels in use, and K = 2**31 - 1 ("all"), in every mining
function. The large cases run in a child process whose address space is capped (except under the
sanitizers), so that a table sized by n_cls or a heap sized by K fails there, or is a kill of the
child, never of the test run."""
import json
import math
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _tarsel_core as core

import generic_model
import l2_model
import l3_model

pytestmark = pytest.mark.usefixtures("clean_env")

# Every mining function, called as call(td, y, n_cls, K) with item column 1 relaxed where it applies.
CALLS = textwrap.dedent("""
    def entries(r):
        if isinstance(r, core.AugmentedPatternsResult):
            return entries(r.patterns) + ["|"] + entries(r.relaxed_patterns)
        return [(p.items, repr(p.utility), repr(p.ig)) for p in r]

    CALLS = {
        "mine_patterns L=1": lambda td, y, c, K: core.mine_patterns(td, y, c, K, 1, 0.0),
        "mine_patterns L=2": lambda td, y, c, K: core.mine_patterns(td, y, c, K, 2, 0.0),
        "mine_patterns L=3": lambda td, y, c, K: core.mine_patterns(td, y, c, K, 3, 0.0),
        "mine_patterns L=-1": lambda td, y, c, K: core.mine_patterns(td, y, c, K, -1, 0.0),
        "mine_patterns_generic": lambda td, y, c, K: core.mine_patterns_generic(td, y, c, K, 3, 0.0),
        "mine_patterns_l2": lambda td, y, c, K: core.mine_patterns_l2(td, y, c, K, 0.0),
        "mine_patterns_l3": lambda td, y, c, K: core.mine_patterns_l3(td, y, c, K, 0.0),
        "mine_patterns_l2_augmented_patterns":
            lambda td, y, c, K: core.mine_patterns_l2_augmented_patterns(td, y, c, K, 0.0, [1], 3),
        "mine_patterns_l2_augmented_patterns_v2":
            lambda td, y, c, K: core.mine_patterns_l2_augmented_patterns_v2(td, y, c, K, 0.0, [1]),
        "mine_patterns_relaxed L=2": lambda td, y, c, K: core.mine_patterns_relaxed(td, y, c, K, 2, 0.0, [1]),
        "mine_patterns_relaxed L=-1": lambda td, y, c, K: core.mine_patterns_relaxed(td, y, c, K, -1, 0.0, [1]),
    }

    def cap_address_space(room):
        if os.environ.get("TARSEL_UNDER_SANITIZERS") == "1":
            return  # the sanitizers' shadow memory needs the address space
        with open("/proc/self/statm") as f:
            mapped = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        resource.setrlimit(resource.RLIMIT_AS, (mapped + room, resource.getrlimit(resource.RLIMIT_AS)[1]))

    def budget_above_rss(room):
        with open("/proc/self/statm") as f:
            rss = int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
        os.environ["TARSEL_MAX_NATIVE_BYTES"] = str(int((rss + room) / 0.9))
""")

CLASS_CHILD = textwrap.dedent("""
    import json, os, resource
    import numpy as np
    import _tarsel_core as core
""") + CALLS + textwrap.dedent("""
    # A 2000 x 8 table with labels 0, 1 and 2 (every 97th row unlabelled).
    rng = np.random.default_rng(0)
    X = rng.normal(size=(2000, 8))
    y = (X[:, 0] + rng.normal(size=2000) > 0).astype(np.int64) + (X[:, 1] > 1)
    td = core.prepare_transactions(X, y, 10, [f"c{i}" for i in range(8)], np.zeros(8, bool), np.zeros(8, bool),
                                   None)
    y[::97] = -1
    wide = y.copy()
    wide[5] = 10**6  # a class a million wide tables would need
    cap_address_space(1 << 30)
    out = {}
    for name, call in CALLS.items():
        for n_cls in (3, 10**7, 10**8, 2**31 - 1):
            budget_above_rss(50_000_000)  # 50 MB of room for each call
            out[f"{name} {n_cls}"] = entries(call(td, y, n_cls, 10))
        try:
            budget_above_rss(50_000_000)
            call(td, wide, 10**7, 10)
            out[f"{name} wide"] = "no error"
        except MemoryError as e:
            out[f"{name} wide"] = str(e)
    # The child's own high-water mark: ru_maxrss would carry the parent's size over the exec.
    with open("/proc/self/status") as f:
        out["maxrss"] = next(int(l.split()[1]) for l in f if l.startswith("VmHWM:")) * 1024
    print(json.dumps(out))
""")

GUARD_TEXT = re.compile(
    r"TARSEL native OOM guard: refusing allocation/request of \d+ MiB for pattern mining class tables because "
    r"current RSS is \d+ MiB and the configured address-space budget is \d+ MiB\. Reduce n/p/topK/B, use adaptive "
    r"binning/hotpath, or raise TARSEL_MAX_NATIVE_BYTES / the process memory limit\.")


def run_child(code):
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=dict(os.environ),
                         timeout=300)
    assert out.returncode == 0, out.stderr[-3000:]
    return json.loads(out.stdout)


def test_class_tables_follow_the_labels_not_n_cls():
    # With 50 MB of room, n_cls up to 2**31 - 1 gives the results of n_cls = 3, bit for bit; a label
    # of a million that counts asks the guard for tables it refuses.
    got = run_child(CLASS_CHILD)
    names = {k.rsplit(" ", 1)[0] for k in got if k != "maxrss"}
    assert len(names) == 11
    for name in names:
        want = got[f"{name} 3"]
        assert any(e != "|" for e in want), name
        for n_cls in (10**7, 10**8, 2**31 - 1):
            assert got[f"{name} {n_cls}"] == want, (name, n_cls)
        assert GUARD_TEXT.fullmatch(got[f"{name} wide"]), (name, got[f"{name} wide"])
    if os.environ.get("TARSEL_UNDER_SANITIZERS") != "1":
        assert got["maxrss"] < 300 << 20


K_CHILD = textwrap.dedent("""
    import json, os, resource
    import numpy as np
    import _tarsel_core as core
""") + CALLS + textwrap.dedent("""
    # 20,000 rows, an ID-like categorical column of 10,000 values and one numeric column: about
    # 8,600 promising items and 37 million pairs (with the triples far more than 2**31 - 1).
    rng = np.random.default_rng(1)
    n = 20000
    ids = rng.integers(0, 10000, n)
    num = rng.normal(size=n)
    y = ((ids % 3 == 0) ^ (num > 0.3)).astype(np.int64)
    X = np.zeros((n, 2))
    X[:, 1] = num
    td = core.prepare_transactions(X, y, 10, ["id", "num"], np.array([True, False]), np.array([False, False]),
                                   [[f"id{v}" for v in ids], None])
    budget_above_rss(1 << 30)
    cap_address_space(1 << 30)
    out = {"items": len(td.item_twu)}
    # The miners whose heaps are sized by K and their candidates (the others run the same code).
    for name in ("mine_patterns L=2", "mine_patterns L=3", "mine_patterns_l2_augmented_patterns",
                 "mine_patterns_l2_augmented_patterns_v2"):
        out[name] = [entries(CALLS[name](td, y, 2, K)) for K in (10**6, 2**31 - 1)]
    print(json.dumps(out))
""")


def test_K_all_returns_every_pattern_a_large_K_returns():
    got = run_child(K_CHILD)
    assert got.pop("items") > 8000
    assert len(got) == 4
    for name, (large, everything) in got.items():
        assert 1000 < len(large) < 10**6, name
        assert everything == large, name


# (miner, call(td, y, n_cls, K, G), model(rows, n_items, item_col, y, n_cls, K, G))
def _relaxed_model(rows, n_items, item_col, y, n_cls, K, G):
    o, r = l2_model.relaxed_model(rows, n_items, item_col, y, n_cls, K, G, [1], 2, False)
    return o + r


def _generic_model(rows, n_items, item_col, y, n_cls, K, G):
    td = core.TransactionDataCpp(rows, n_items, item_col)
    return generic_model.model_result(td, y, n_cls, K, 3, G, None, generic_model.EucsEnv(enabled=False))


def _l2_model(rows, n_items, item_col, y, n_cls, K, G):
    return l2_model.serial_model(rows, n_items, item_col, y, n_cls, K, G, False)


def _l3_model(rows, n_items, item_col, y, n_cls, K, G):
    return l3_model.serial_model(rows, n_items, item_col, y, n_cls, K, G)


def _quota(td, y, n_cls, K, G):
    r = core.mine_patterns_l2_augmented_patterns(td, y, n_cls, K, G, [1], 2)
    return list(r.patterns) + list(r.relaxed_patterns)


MODELS = [
    ("l2", lambda td, y, c, K, G: core.mine_patterns_l2(td, y, c, K, G), _l2_model),
    ("l3", lambda td, y, c, K, G: core.mine_patterns_l3(td, y, c, K, G), _l3_model),
    ("quota", _quota, _relaxed_model),
    ("generic", lambda td, y, c, K, G: core.mine_patterns_generic(td, y, c, K, 3, G), _generic_model),
]


def _full(patterns):
    return [(p.utility, list(p.items), repr(p.ig)) for p in patterns]


def _same_as_model(got, want):
    assert [(p.utility, list(p.items)) for p in got] == [(float(u), list(i)) for u, i, _ in want]
    for p, (_, _, g) in zip(got, want):
        assert (math.isnan(p.ig) and math.isnan(g)) or p.ig == pytest.approx(g, rel=1e-12, abs=1e-15)


@pytest.mark.parametrize("name, call, model", MODELS, ids=[m[0] for m in MODELS])
def test_narrow_tables_give_the_full_width_heap_arrays(monkeypatch, random_store, name, call, model):
    # Labels 0 .. 2 and some outside every class (-1, 11); n_cls = 9: the miners count over three
    # classes, the models over nine, and the heap arrays agree entry by entry.
    monkeypatch.setenv("TARSEL_EUCS_ENABLE", "0")
    rng = np.random.default_rng(42)
    rows, n_items, item_col, y = random_store(rng, 160, 4, 3, n_cls=3, int_utilities=True)
    y = np.where(rng.random(len(y)) < 0.1, rng.choice([-1, 11], size=len(y)), y)
    td = core.TransactionDataCpp(rows, n_items, item_col)
    for K, G in ((3, 0.0), (25, 0.001)):
        got = call(td, y, 9, K, G)
        assert len(got) >= min(K, 10)
        _same_as_model(got, model(rows, n_items, item_col, y, 9, K, G))
        assert _full(call(td, y, 3, K, G)) == _full(got)

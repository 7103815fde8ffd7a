"""The two-level lookahead: XOR-type trees worked by hand, its switches and limits, thread counts."""
import math
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest
from scipy.stats import chi2

import _tarsel_core as core
from drex_ref import MT19937_64, seeded_shuffle
import tree_util
from tree_util import grow, nodes_of

LN2 = math.log(2.0)
LEAF = (1, -1, 0.0, -1, -1)


def parity(bits, copies=10):
    """Every combination of `bits` binary columns, `copies` rows each; labels their parity."""
    combos = np.array(np.meshgrid(*[[0.0, 1.0]] * bits, indexing="ij")).reshape(bits, -1).T
    X = np.repeat(combos, copies, axis=0)
    return X, (X.sum(axis=1) % 2).astype(np.int8)


def xor2(**over):
    X, y = parity(2)
    kwargs = dict(raw=[0, 1], roots=[0, 1])
    return grow(X, y, **{**kwargs, **over})


TWO_LEVEL = [(0, 0, 0.5, 1, 2), (0, 1, 0.5, 3, 4), (0, 1, 0.5, 5, 6)] + [LEAF] * 4


def test_two_bit_xor_by_hand():
    # Greedy gains are 0 (stalled); root items: column 0 with child 1 and column 1 with child 0,
    # both of grow score 1 and probe gain 1; the pair roots find no child free of their owners. The
    # tie goes to the first item: root 0, shared child column 1 (a raw column, kind 0).
    d = xor2()
    assert nodes_of(d) == TWO_LEVEL
    (e,) = d["growth_log"]
    assert e == {"step": 1, "leaf_id": 0, "leaf_depth": 0, "kind": "lookahead", "root_index": 0, "operation": -1,
                 "source_features": [0], "left_child_index": 1, "right_child_index": 1, "grandchild_index": None,
                 "grow_gain": 1.0, "probe_gain": 1.0, "root_probe_gain": 0.0, "weighted_probe_gain": 1.0,
                 "statistically_significant": True,
                 "significance_p_value": pytest.approx(chi2.sf(2 * 40 * LN2, 3), rel=1e-10, abs=0),
                 "leaf_count_before": 1, "leaf_count_after": 4}
    assert d["synthetic_specs"] == [] and d["used_columns"] == [0, 1] and d["used_raw_features"] == [0, 1]
    assert d["train_leaf_ids"] == [3] * 10 + [4] * 10 + [5] * 10 + [6] * 10


@pytest.mark.parametrize("over, fitted", [
    (dict(max_depth=1), False),
    (dict(max_depth=2), True),
    (dict(max_leaf_nodes=3), False),
    (dict(max_leaf_nodes=4), True),
    (dict(lookahead_child_mode_shared=False), True),
    (dict(lookahead_min_increment=1.01), False),
    (dict(lookahead_min_probe_ig=1.01), False),
    (dict(raw=[]), False),
    (dict(roots=[]), False),
    (dict(roots=[], raw_pair_fallback=False), False),
    (dict(max_root_thresholds=0), False),
    (dict(min_samples_leaf=11), False),
    (dict(min_probe_leaf=11), False),
    (dict(use_statistical_acceptance=False), True),
], ids=["depth-1", "depth-2", "budget-3", "budget-4", "branch-mode", "min-increment", "min-probe-ig",
        "no-raw-columns", "no-roots", "no-roots-no-pairs", "no-root-thresholds", "msl-above-cells", "mpl-above-cells",
        "statistics-off"])
def test_two_bit_xor_variants(over, fitted):
    d = xor2(**over)
    if not fitted:
        assert d == {"is_fitted": False}
        return
    assert nodes_of(d) == TWO_LEVEL
    e = d["growth_log"][0]
    assert e["kind"] == "lookahead" and e["left_child_index"] == e["right_child_index"] == 1
    if "use_statistical_acceptance" in over:
        assert e["significance_p_value"] is None and e["statistically_significant"] is True


def test_owners_that_block_every_child():
    # Both columns belong to one raw feature: no child is free of the root's owners.
    assert xor2(owners=[[7], [7]]) == {"is_fitted": False}
    # Owners shared with a third, unused column do not block.
    X, y = parity(2)
    X = np.hstack([X, np.zeros((40, 1))])
    d = grow(X, y, raw=[0, 1], roots=[0, 1], owners=[[0], [1], [0, 1]])
    assert nodes_of(d) == TWO_LEVEL


@pytest.mark.parametrize("threads", [1, 2, 4])
def test_three_bit_xor_raw_pair_root_wins_the_full_tie(threads, restore_threads):
    # Every item reaches grow score 1 and probe gain 1; raw-pair roots carry root index -1 and win.
    # The search lists pair (0, 1) first on any team: the root is the synthetic |a - b| of the two
    # binarised columns, materialised as column p = 3, with child column 2.
    restore_threads(threads)
    X, y = parity(3)
    d = grow(X, y, raw=[0, 1, 2], roots=[0, 1, 2])
    assert nodes_of(d) == [(0, 3, 0.5, 1, 2), (0, 2, 0.5, 3, 4), (0, 2, 0.5, 5, 6)] + [LEAF] * 4
    assert d["synthetic_specs"] == [{"a_idx": 0, "b_idx": 1, "op": 0, "a_threshold": 0.5, "b_threshold": 0.5,
                                     "is_binarized": True, "owners": [0, 1]}]
    e = d["growth_log"][0]
    assert (e["root_index"], e["operation"], e["source_features"], e["left_child_index"]) == (3, 0, [0, 1], 2)
    assert d["used_columns"] == [2, 3] and d["used_raw_features"] == [0, 1, 2]
    assert core.drex_apply_tree(X, d).tolist() == d["train_leaf_ids"]


def test_three_bit_xor_grandchild_split():
    # Without raw pairs no two columns tell anything (grow score 0, base test fails); the grandchild
    # on the third column completes the parity: probe gain 1 at 7 degrees of freedom, nodes 1..14.
    X, y = parity(3)
    d = grow(X, y, raw=[0, 1, 2], roots=[0, 1, 2], raw_pair_fallback=False)
    internal = [(0, 0, 0.5, 1, 2), (0, 1, 0.5, 3, 4), (0, 1, 0.5, 5, 6)] + [
        (0, 2, 0.5, 7 + 2 * k, 8 + 2 * k) for k in range(4)]
    assert nodes_of(d) == internal + [LEAF] * 8
    e = d["growth_log"][0]
    assert (e["grandchild_index"], e["grow_gain"], e["probe_gain"], e["leaf_count_after"]) == (2, 0.0, 1.0, 8)
    assert e["significance_p_value"] == pytest.approx(chi2.sf(2 * 80 * LN2, 7), rel=1e-10, abs=0)
    # d + 3 > max_depth: no grandchild is searched, and the two-level base alone fails.
    assert grow(X, y, raw=[0, 1, 2], roots=[0, 1, 2], raw_pair_fallback=False, max_depth=2) == {"is_fitted": False}
    # The grandchild pool excludes the item's owners: with column 2 owned like column 0, none is left.
    assert grow(X, y, raw=[0, 1, 2], roots=[0, 1, 2], raw_pair_fallback=False,
                owners=[[0], [1], [0]]) == {"is_fitted": False}


def test_grandchild_must_add_the_minimum_increment_to_a_passing_base():
    # Labels a XOR b, except the (a, b, c) = (0, 0, 1) rows, which are positive. Root a with child b
    # gains H(0.625) - 0.25 on the probe rows, 0.655 over the root alone; the grandchild on c makes
    # every cell pure, 0.25 more. (The greedy split on a gains 0.049: stalled below 0.1.)
    X, y = parity(3, copies=12)
    y = (X[:, 0] != X[:, 1]).astype(np.int8)
    y[(X[:, 0] == 0) & (X[:, 1] == 0) & (X[:, 2] == 1)] = 1
    common = dict(raw=[0, 1, 2], roots=[0], raw_pair_fallback=False, use_statistical_acceptance=False,
                  greedy_stall_probe_ig=0.1)
    h_y = -(0.625 * math.log2(0.625) + 0.375 * math.log2(0.375))
    e = grow(X, y, lookahead_min_increment=0.2, **common)["growth_log"][0]
    assert (e["root_index"], e["left_child_index"], e["grandchild_index"], e["leaf_count_after"]) == (0, 1, 2, 8)
    assert e["probe_gain"] == pytest.approx(h_y, rel=1e-12)
    e = grow(X, y, lookahead_min_increment=0.3, **common)["growth_log"][0]
    assert e["probe_gain"] == pytest.approx(h_y - 0.25, rel=1e-12)
    assert e["grandchild_index"] is None and e["leaf_count_after"] == 4


def noisy_xor(n=600, seed=0, raw=6):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, raw + 3))
    X[:, raw:] = rng.random((n, 3)) < 0.5  # pattern-like columns
    y = ((X[:, 0] > np.median(X[:, 0])) ^ (X[:, 1] > np.median(X[:, 1])) ^ (rng.random(n) < 0.1)).astype(np.int8)
    perm = rng.permutation(n)
    return X, y, perm[: 4 * n // 5], perm[4 * n // 5:]


def test_same_dict_with_one_and_four_threads(restore_threads):
    X, y, g, pr = noisy_xor()
    runs = []
    for threads in (1, 2, 4):
        restore_threads(threads)
        runs.append(grow(X, y, g, pr, raw=range(6), roots=range(6), random_state=3))
    assert runs[0]["is_fitted"] and any(e["kind"] == "lookahead" for e in runs[0]["growth_log"])
    assert runs[0] == runs[1] == runs[2]


@pytest.mark.parametrize("layout", ["float32", "fortran"])
def test_lookahead_tree_same_for_other_layouts(layout):
    X, y, g, pr = noisy_xor(seed=1)
    X = np.round(X * 16) / 16
    base = grow(X, y, g, pr, raw=range(6), roots=range(6))
    other = X.astype(np.float32) if layout == "float32" else np.asfortranarray(X)
    assert any(e["kind"] == "lookahead" for e in base["growth_log"])
    assert grow(other, y, g, pr, raw=range(6), roots=range(6)) == base


def test_shared_pair_child_is_materialised_once():
    # Labels a XOR b XOR c, plus a noise column d owned like a. The only root is a, whose best child
    # is the raw pair (b, c) under |b - c|; the raw-pair search may try one pair, and the seed is
    # chosen so that it holds d, whose owner then blocks the children that would complete the parity.
    # The child becomes column p = 4, once, on both sides.
    X, y = parity(3)
    X = np.hstack([X, np.random.default_rng(0).random((80, 1))])
    pairs = [(i, j) for i in range(4) for j in range(i + 1, 4)]
    seed = next(s for s in range(50) if 3 in seeded_shuffle(pairs, MT19937_64(s))[0])
    d = grow(X, y, eligible=[0, 1, 2], raw=[0, 1, 2, 3], roots=[0], owners=[[0], [1], [2], [0]],
             raw_pair_max_candidates=1, random_state=seed)
    assert nodes_of(d) == [(0, 0, 0.5, 1, 2), (0, 4, 0.5, 3, 4), (0, 4, 0.5, 5, 6)] + [LEAF] * 4
    assert d["synthetic_specs"] == [{"a_idx": 1, "b_idx": 2, "op": 0, "a_threshold": 0.5, "b_threshold": 0.5,
                                     "is_binarized": True, "owners": [1, 2]}]
    e = d["growth_log"][0]
    assert (e["root_index"], e["left_child_index"], e["right_child_index"]) == (0, 4, 4)
    assert d["used_columns"] == [0, 4] and d["used_raw_features"] == [0, 1, 2]
    assert core.drex_apply_tree(X, d).tolist() == d["train_leaf_ids"]


MEMORY_CHECK = textwrap.dedent("""
    import resource
    import numpy as np
    import _tarsel_core as core
    from tree_util import grow
    n, p = 40_000, 1_000
    rng = np.random.default_rng(0)
    X = (rng.random((n, p)) < 0.5).astype(np.float64)
    X[:, :4] = rng.normal(size=(n, 4))
    y = ((X[:, 0] > 0) ^ (X[:, 1] > 0)).astype(np.int8)
    grow(X[:2000], y[:2000], raw=range(4), roots=range(4))  # threads and their arenas exist now
    with open("/proc/self/statm") as f:
        in_use = int(f.read().split()[0]) * resource.getpagesize()
    limit = in_use + 120 * 2**20
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
    d = grow(X, y, raw=range(4), roots=range(4), max_leaf_nodes=4)
    assert d["growth_log"][0]["kind"] == "lookahead", d["growth_log"]
    print("ok")
""")


@pytest.mark.no_sanitizer("needs an address-space cap; ASan reserves far more than the cap")
def test_wide_table_lookahead_memory_stays_with_the_usable_columns():
    # The child finds the references where this module found them.
    path = [str(Path(tree_util.__file__).parent)] + [p for p in [os.environ.get("PYTHONPATH")] if p]
    out = subprocess.run([sys.executable, "-c", MEMORY_CHECK], capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(path)), timeout=600)
    assert out.returncode == 0 and out.stdout.strip() == "ok", out.stderr[-2000:]


def test_branch_mode_takes_a_child_per_branch():
    # y = b where a = 0 and c where a = 1: each branch of root a needs its own child.
    X, _ = parity(3)
    y = np.where(X[:, 0] == 0, X[:, 1], X[:, 2]).astype(np.int8)
    d = grow(X, y, eligible=[0], raw=[0, 1, 2], roots=[0], lookahead_child_mode_shared=False)
    assert nodes_of(d) == [(0, 0, 0.5, 1, 2), (0, 1, 0.5, 3, 4), (0, 2, 0.5, 5, 6)] + [LEAF] * 4
    e = d["growth_log"][0]
    assert (e["left_child_index"], e["right_child_index"], e["probe_gain"], e["grow_gain"]) == (1, 2, 1.0, 1.0)
    shared = grow(X, y, eligible=[0], raw=[0, 1, 2], roots=[0], raw_pair_fallback=False)
    assert shared["growth_log"][0]["left_child_index"] == shared["growth_log"][0]["right_child_index"]

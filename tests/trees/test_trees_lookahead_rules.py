"""The lookahead's rules one by one, each on a small table built so that the rule alone decides the
tree: the Bonferroni tests, the beam, the choice between candidates, the child pool, the switches
passed by the binding and the routing of NaN under a synthetic root. Every expectation is worked
from the rule with the counts of its table; the comment of a case shows the arithmetic."""
import math

import numpy as np
import pytest
from scipy.stats import chi2

from drex_ref import MT19937_64, seeded_shuffle
from tree_util import grow, nodes_of

LN2 = math.log(2.0)
LEAF = (1, -1, 0.0, -1, -1)


def h(*counts):
    """Entropy in bits of a cell with these class counts."""
    t = sum(counts)
    return -sum(c / t * math.log2(c / t) for c in counts if c)


def g_stat(n, gain):
    return 2 * n * gain * LN2


def block(*groups):
    """Rows from (count, column values..., label) groups: X and y."""
    rows = [(vals[:-1], vals[-1]) for count, *vals in groups for _ in range(count)]
    return np.array([r for r, _ in rows], dtype=np.float64), np.array([lab for _, lab in rows], dtype=np.int8)


def factorial(columns, copies, label):
    """Every 0/1 combination of `columns` bits, `copies` rows each; label(bits) per row."""
    combos = np.array(np.meshgrid(*[[0.0, 1.0]] * columns, indexing="ij")).reshape(columns, -1).T
    X = np.repeat(combos, copies, axis=0)
    return X, np.array([label(*r) for r in X.astype(int)], dtype=np.int8)


def two_level_nodes(root, t, left, right, lt=0.5, rt=0.5):
    return [(0, root, t, 1, 2), (0, left, lt, 3, 4), (0, right, rt, 5, 6)] + [LEAF] * 4


# ---------------------------------------------------------------- Bonferroni acceptance

# Root a, child b (the only raw column), no greedy columns and no grandchild: one item, so the
# tests run at I = 1 and the tree is fitted exactly when the two-level split is accepted.
ONE_ITEM = dict(eligible=[], raw=[1], roots=[0], aug_child_enabled=False)

# Cells (a, b) as (negatives, positives): (0, 0) 12/0, (0, 1) 12/0, (1, 0) 2/10, (1, 1) 0/12. Over 48
# rows: probe gain H(22/48) - 12/48 H(2/12) = 0.8325, root gain H(22/48) - 24/48 H(2/22) = 0.7881; the
# increment 0.0444 passes the 0.03 floor, but its G = 4.10 at 2 degrees of freedom has p = 0.13 > 0.05,
# while the probe gain (G = 55.4, 3 df, p = 6e-12) passes.
INCREMENT_SHORT = block((12, 0, 0, 0), (12, 0, 1, 0), (2, 1, 0, 0), (10, 1, 0, 1), (12, 1, 1, 1))
# Cells (0, 0) 6/2, (0, 1) 2/6, (1, 0) 2/6, (1, 1) 6/2 over 32 rows: root gain 0, probe gain and
# increment 1 - H(6/8) = 0.1887, G = 8.37: p = 0.015 at 2 df but 0.039 at 3 df.
PROBE_SHORT = block((6, 0, 0, 0), (2, 0, 0, 1), (2, 0, 1, 0), (6, 0, 1, 1), (2, 1, 0, 0), (6, 1, 0, 1),
                    (6, 1, 1, 0), (2, 1, 1, 1))


def test_the_fixtures_sit_inside_their_windows():
    n = 48
    probe = h(22, 26) - 12 / n * h(2, 10)
    inc = probe - (h(22, 26) - 24 / n * h(2, 22))
    assert inc >= 0.03 and chi2.sf(g_stat(n, probe), 3) < 0.05 < chi2.sf(g_stat(n, inc), 2)
    gain = 1 - h(6, 2)
    assert chi2.sf(g_stat(32, gain), 2) < 0.025 < chi2.sf(g_stat(32, gain), 3) < 0.05


@pytest.mark.parametrize("table, over, fitted", [
    (INCREMENT_SHORT, dict(), False),
    (INCREMENT_SHORT, dict(use_statistical_acceptance=False), True),
    (PROBE_SHORT, dict(significance_alpha=0.025), False),
    (PROBE_SHORT, dict(significance_alpha=0.05), True),
], ids=["increment-below-crit2", "same-without-statistics", "probe-gain-below-crit3", "probe-gain-above-crit3"])
def test_two_level_split_needs_both_bonferroni_tests(table, over, fitted):
    X, y = table
    d = grow(X, y, **ONE_ITEM, **over)
    if not fitted:
        assert d == {"is_fitted": False}
        return
    assert nodes_of(d) == two_level_nodes(0, 0.5, 1, 1)
    e = d["growth_log"][0]
    probe = h(22, 26) - 12 / 48 * h(2, 10) if table is INCREMENT_SHORT else 1 - h(6, 2)
    assert e["probe_gain"] == pytest.approx(probe, rel=1e-12)
    if over.get("use_statistical_acceptance", True):
        assert e["significance_p_value"] == pytest.approx(chi2.sf(g_stat(len(y), probe), 3), rel=1e-9, abs=0)


@pytest.mark.parametrize("roots, fitted", [([0], True), ([0, 2, 3], False)], ids=["one-item", "three-items"])
def test_bonferroni_counts_every_item_not_the_beam(roots, fitted):
    # The cells of PROBE_SHORT, with a copied into columns 2 and 3: each root copy makes one item of
    # the same score, and only the first is judged (beam 1). The probe gain's p = 0.039 at 3 df passes
    # the level 0.08 of one test, not 0.08 / 3 = 0.027 of three (the increment, p = 0.015, passes both).
    X, y = PROBE_SHORT
    X = np.column_stack([X, X[:, 0], X[:, 0]])
    d = grow(X, y, **{**ONE_ITEM, "roots": roots}, lookahead_beam_width=1, significance_alpha=0.08)
    assert d["is_fitted"] is fitted
    if fitted:
        assert d["growth_log"][0]["root_index"] == 0


# Parity of a, b, c (10 rows per combination, 80 rows), root a, raw columns b and c, no raw pairs: one
# item, root a with child b (every child scores 0, b is first), whose probe gain 0 fails the floor.
# The grandchild c (the only pool entry free of a's and b's owners, m = 1) gains 1 bit: G = 110.9, at
# 7 degrees of freedom p = 5.96e-21, at 4 it would be 4.67e-23.
PARITY3 = factorial(3, 10, lambda a, b, c: a ^ b ^ c)
PARITY3_ITEM = dict(eligible=[], raw=[1, 2], roots=[0], raw_pair_fallback=False)
# a XOR b, except the (a, b, c) = (0, 0, 1) rows, which are positive; 12 rows per combination, 96 rows.
# Root a, child b: probe gain H(60/96) - 1/4 = 0.7044 passes (root gain 0.0488); the grandchild c makes
# every cell pure, 0.25 bits more: G = 33.27, p = 1.05e-6 at 4 df and 2.36e-5 at 7.
NEAR_XOR = factorial(3, 12, lambda a, b, c: (a ^ b) | (1 - a) * (1 - b) * c)


@pytest.mark.parametrize("table, alpha, leaves", [
    (PARITY3, 1e-20, 8),
    (PARITY3, 1e-22, 0),  # passes at 4 df, not at 7
    (NEAR_XOR, 5e-6, 8),  # passes at 4 df, not at 7
    (NEAR_XOR, 1e-7, 4),
], ids=["failed-base-grandchild-at-7-df", "failed-base-grandchild-short-at-7-df",
        "passed-base-grandchild-at-4-df", "passed-base-grandchild-short-at-4-df"])
def test_grandchild_degrees_of_freedom(table, alpha, leaves):
    X, y = table
    n = len(y)
    assert chi2.sf(g_stat(80, 1.0), 4) < 1e-22 < chi2.sf(g_stat(80, 1.0), 7) < 1e-20
    assert chi2.sf(g_stat(96, 0.25), 4) < 5e-6 < chi2.sf(g_stat(96, 0.25), 7) and 1e-7 < chi2.sf(g_stat(96, 0.25), 4)
    d = grow(X, y, **PARITY3_ITEM, significance_alpha=alpha)
    if not leaves:
        assert d == {"is_fitted": False}
        return
    e = d["growth_log"][0]
    assert (e["root_index"], e["left_child_index"], e["leaf_count_after"]) == (0, 1, leaves)
    full = h(*np.bincount(y))
    if leaves == 8:
        assert e["grandchild_index"] == 2 and e["probe_gain"] == pytest.approx(full, rel=1e-12)
        assert e["significance_p_value"] == pytest.approx(chi2.sf(g_stat(n, e["probe_gain"]), 7), rel=1e-9, abs=0)
    else:
        assert e["grandchild_index"] is None and e["probe_gain"] == pytest.approx(full - 0.25, rel=1e-12)
        assert e["significance_p_value"] == pytest.approx(chi2.sf(g_stat(n, e["probe_gain"]), 3), rel=1e-9, abs=0)


@pytest.mark.parametrize("mpl, fitted", [(10, True), (11, False)], ids=["eight-cells-of-10", "one-short"])
def test_grandchild_needs_min_probe_rows_in_each_of_eight_cells(mpl, fitted):
    # PARITY3: the four probe cells hold 20 rows each and the eight cells of the grandchild 10 each.
    X, y = PARITY3
    d = grow(X, y, **PARITY3_ITEM, min_probe_leaf=mpl)
    assert d["is_fitted"] is fitted
    if fitted:
        assert d["growth_log"][0]["grandchild_index"] == 2


# ---------------------------------------------------------------- beam and choice

def grow_probe_blocks(grow_cols, probe_cols, copies=10):
    """Labels a XOR b over a grow block and a probe block of `copies` rows per (a, b); the columns of
    each block are functions of (a, b, row position within its combination)."""
    X, y = factorial(2, copies, lambda a, b: a ^ b)
    k = np.tile(np.arange(copies), 4)
    Xs = np.vstack([np.array([f(int(a), int(b), int(i)) for (a, b), i in zip(X, k)], dtype=np.float64)
                    for f in (grow_cols, probe_cols)])
    n = len(y)
    return Xs, np.r_[y, y], np.arange(n), np.arange(n, 2 * n)


def noisy(a, i):
    """a, flipped in 2 of each combination's 10 grow rows."""
    return 1 - a if i < 2 else a


# Columns 0: a with noise on the grow rows, exact on the probe rows; 1: a on the grow rows, on the probe
# rows mostly b (9 of the 10 rows of (a, b) = (1, 1) read 0, so the probe cell (1, 1) holds 1 row);
# 2: b. Items: root 1 with child 2 scores 1 on the grow rows (pure cells), root 0 with child 2 scores
# 1 - H(2/10) = 0.278 (each cell 8/2). Root 1 is skipped on the probe rows (a cell of 1 < 2 rows); root 0
# gains 1 bit there.
BEAM = grow_probe_blocks(lambda a, b, i: (noisy(a, i), a, b),
                         lambda a, b, i: (a, 0 if (a, b) == (1, 1) and i > 0 else a, b))


@pytest.mark.parametrize("over, root", [
    (dict(lookahead_beam_width=1), None),
    (dict(lookahead_beam_width=0), None),
    (dict(lookahead_beam_width=-3), None),
    (dict(lookahead_beam_width=2), 0),
    (dict(lookahead_beam_width=64), 0),
    (dict(lookahead_beam_width=1, min_probe_leaf=1), 1),  # the probe cell of 1 row is enough now
], ids=["beam-1", "beam-0", "beam-negative", "beam-2", "beam-64", "beam-1-min-probe-leaf-1"])
def test_beam_judges_only_the_best_grow_scores(over, root):
    X, y, g, pr = BEAM
    d = grow(X, y, g, pr, eligible=[], raw=[2], roots=[0, 1], aug_child_enabled=False, **over)
    if root is None:
        assert d == {"is_fitted": False}
        return
    e = d["growth_log"][0]
    assert (e["root_index"], e["left_child_index"], e["right_child_index"]) == (root, 2, 2)
    assert e["grow_gain"] == pytest.approx(1.0 if root == 1 else 1 - h(8, 2), rel=1e-12)
    if root == 0:
        assert e["probe_gain"] == 1.0


@pytest.mark.parametrize("roots, root, grow_gain", [
    ([0, 2], 2, 1.0),  # equal probe gain 1: the higher grow gain stays, though its root index is larger
    ([2, 0], 2, 1.0),
    ([2, 3], 2, 1.0),  # equal grow gains too: the smaller root index
    ([3, 2], 2, 1.0),
], ids=["grow-gain-first-created", "grow-gain-last-created", "root-index-first", "root-index-last"])
def test_equal_probe_gains_go_to_the_grow_gain_then_the_root_index(roots, root, grow_gain):
    # Columns 0: a with grow noise (grow score 0.278), 1: b, 2 and 3: a (grow score 1). Every root
    # reaches probe gain 1.
    X, y, g, pr = grow_probe_blocks(lambda a, b, i: (noisy(a, i), b, a, a), lambda a, b, i: (a, b, a, a))
    d = grow(X, y, g, pr, eligible=[], raw=[1], roots=roots, aug_child_enabled=False)
    e = d["growth_log"][0]
    assert (e["root_index"], e["grow_gain"], e["probe_gain"]) == (root, grow_gain, 1.0)


@pytest.mark.parametrize("eligible, kind", [([0], "greedy"), ([], "lookahead")], ids=["with-greedy", "without"])
def test_equal_weighted_probe_gains_keep_the_greedy_split(eligible, kind):
    # y = a; the greedy split on a gains 1 bit, stalled below 1.5. Root a with child b keeps pure cells:
    # the lookahead gains 1 bit too (increment 0, allowed by a zero floor), and the greedy split wins.
    X, y = factorial(2, 10, lambda a, b: a)
    d = grow(X, y, eligible=eligible, raw=[1], roots=[0], greedy_stall_probe_ig=1.5, lookahead_min_increment=0.0,
             use_statistical_acceptance=False)
    (e,) = d["growth_log"]
    assert (e["kind"], e["probe_gain"], e["weighted_probe_gain"]) == (kind, 1.0, 1.0)
    assert len(d["node_is_leaf"]) == (3 if kind == "greedy" else 7)


@pytest.mark.parametrize("floor, committed", [(0.05, True), (0.15, False)], ids=["floor-0.05", "floor-0.15"])
def test_deeper_lookahead_is_weighted_by_its_share_of_probe_rows(floor, committed):
    # 180 negative rows with a = 0; 20 rows with a = 1 labelled b XOR c (5 per combination). The greedy
    # root split on a gains H(10/200) - 20/200 = 0.186 and is committed; below it, root b with child c
    # gains 1 bit over 20 of the 200 probe rows: weighted 0.1, which passes a floor of 0.05 only.
    X, y = block((180, 0, 0, 0, 0), *[(5, 1, b, c, b ^ c) for b in (0, 1) for c in (0, 1)])
    d = grow(X, y, eligible=[0, 1, 2], raw=[2], roots=[1], min_weighted_probe_gain=floor,
             use_statistical_acceptance=False)
    first = d["growth_log"][0]
    assert (first["kind"], first["root_index"]) == ("greedy", 0)
    assert first["weighted_probe_gain"] == pytest.approx(h(10, 190) - 0.1, rel=1e-12)
    if not committed:
        assert len(d["growth_log"]) == 1 and len(d["node_is_leaf"]) == 3
        return
    e = d["growth_log"][1]
    assert (e["kind"], e["leaf_id"], e["leaf_depth"]) == ("lookahead", 2, 1)
    assert (e["root_index"], e["left_child_index"]) == (1, 2)
    assert (e["probe_gain"], e["weighted_probe_gain"]) == (1.0, 0.1)


def test_equal_thresholds_of_a_root_go_to_the_lowest():
    # Root r in {0, 1, 2}, child b: 16 rows r = 0 (negative), 16 rows r = 1 with b = 0 (negative), 32
    # rows r = 2 labelled b. Thresholds 0.5 and 1.5 both leave four pure cells: grow and probe gain
    # H(16/64), equal to the bit, root index equal; the item made first, threshold 0.5, is kept.
    X, y = block((8, 0, 0, 0), (8, 0, 1, 0), (16, 1, 0, 0), (16, 2, 0, 0), (16, 2, 1, 1))
    d = grow(X, y, eligible=[], raw=[1], roots=[0], aug_child_enabled=False)
    e = d["growth_log"][0]
    assert d["node_threshold"][0] == 0.5 and (e["root_index"], e["left_child_index"]) == (0, 1)
    assert e["grow_gain"] == e["probe_gain"] == h(16, 48)
    assert e["root_probe_gain"] == pytest.approx(h(16, 48) - 48 / 64 * h(16, 32), rel=1e-12)


@pytest.mark.parametrize("budget, nodes, kinds", [
    (4, [(0, 0, 0.5, 1, 2), LEAF, (0, 3, 0.5, 3, 4), LEAF, LEAF], ["greedy", "greedy"]),
    (5, [(0, 0, 0.5, 1, 2), (0, 1, 0.5, 3, 4), LEAF, (0, 2, 0.5, 5, 6), (0, 2, 0.5, 7, 8)] + [LEAF] * 4,
     ["greedy", "lookahead"]),
], ids=["lookahead-over-budget", "lookahead-within-budget"])
def test_a_split_over_the_leaf_budget_is_dropped_and_the_next_one_taken(budget, nodes, kinds):
    # g splits the root (gain 0.147): on g = 0, 40 rows labelled a XOR b (c balanced), a lookahead of
    # weighted gain 40/80 x 1 = 0.5 and 3 more leaves; on g = 1, 40 rows labelled c (36 of them with
    # c = 1), a greedy split of weighted gain 40/80 x H(4/40) = 0.23. The lookahead comes first; with a
    # budget of 4 leaves it does not fit, and the greedy split of the other leaf is committed instead.
    X, y = block(*[(5, 0, a, b, c, a ^ b) for a in (0, 1) for b in (0, 1) for c in (0, 1)],
                 (9, 1, 0, 0, 1, 1), (9, 1, 0, 1, 1, 1), (9, 1, 1, 0, 1, 1), (9, 1, 1, 1, 1, 1), (4, 1, 0, 0, 0, 0))
    d = grow(X, y, eligible=[0, 3], raw=[2], roots=[1], min_samples_leaf=2, max_leaf_nodes=budget)
    assert nodes_of(d) == nodes
    assert [e["kind"] for e in d["growth_log"]] == kinds


# ---------------------------------------------------------------- the child pool

def path_table():
    """r in {0, 1, 2} (32 rows each): r = 0 negative, r = 1 labelled s, r = 2 labelled 1 - s; z is
    balanced in every (r, s) cell; column 3 is a copy of r."""
    X, y = block(*[(8, r, s, z, r, int(r > 0 and s != (r == 2))) for r in (0, 1, 2) for s in (0, 1) for z in (0, 1)])
    return X, y


@pytest.mark.parametrize("eligible, nodes", [
    ([0, 1], [(0, 0, 0.5, 1, 2), LEAF, LEAF]),
    ([3, 1], [(0, 3, 0.5, 1, 2), LEAF, (0, 0, 1.5, 3, 4), (0, 1, 0.5, 5, 6), (0, 1, 0.5, 7, 8)] + [LEAF] * 4),
], ids=["root-column-on-the-path", "its-copy-on-the-path"])
def test_root_columns_on_the_path_are_not_children(eligible, nodes):
    # The greedy root splits r at 0.5 (gain H(1/3) - 2/3 = 0.25); below it (r in {1, 2}) the labels are
    # s XOR (r = 2). When r itself was split on, it is neither a root nor a child there: root s has
    # only child z (gain 0) and the leaf stays. When the copy was split on, r is free again: root r at
    # 1.5 with child s (created first, pure cells) beats root s with child r (equal gains, larger index).
    X, y = path_table()
    d = grow(X, y, eligible=eligible, raw=[2], roots=[0, 1], owners=[[0], [1], [2], [3]])
    assert nodes_of(d) == nodes


def owner_table(d_owner):
    """a = 0: labels b XOR d; a = 1: labels c. Every (a, b, c, d) combination 4 times."""
    X, y = factorial(4, 4, lambda a, b, c, d: c if a else b ^ d)
    return X, y, [[0], [1], [2], [d_owner]]


@pytest.mark.parametrize("d_owner, grandchild", [(2, None), (3, 3)], ids=["owned-like-the-right-child", "own-owner"])
def test_grandchild_avoids_the_owners_of_both_children(d_owner, grandchild):
    # Branch mode, root a: on a = 0 every child gains 0 and the first, b, is taken; on a = 1 child c is
    # perfect. Probe gain 1 - 1/2 = 0.5. The grandchild d would make every cell pure, but when d is owned
    # like the right child c it is barred, and nothing else is free of the owners of a, b and c.
    X, y, owners = owner_table(d_owner)
    d = grow(X, y, eligible=[], raw=[1, 2, 3], roots=[0], owners=owners, lookahead_child_mode_shared=False,
             raw_pair_fallback=False, max_depth=3)
    e = d["growth_log"][0]
    assert (e["left_child_index"], e["right_child_index"], e["grandchild_index"]) == (1, 2, grandchild)
    assert e["probe_gain"] == (0.5 if grandchild is None else 1.0)


@pytest.mark.parametrize("msl, right", [(5, 3), (4, 2)], ids=["cell-below-min", "cell-at-min"])
def test_branch_child_needs_min_samples_in_both_cells(msl, right):
    # a = 0 (20 rows): labels b. a = 1 (20 rows): c marks the 4 positives, so c would split the branch
    # perfectly but leaves 4 rows in its cell c = 1; d holds those 4 and 4 negatives.
    X, y = block((10, 0, 0, 0, 0, 0), (10, 0, 1, 0, 0, 1), (4, 1, 0, 1, 1, 1), (4, 1, 1, 0, 1, 0),
                 (6, 1, 0, 0, 0, 0), (6, 1, 1, 0, 0, 0))
    d = grow(X, y, eligible=[], raw=[1, 2, 3], roots=[0], lookahead_child_mode_shared=False, raw_pair_fallback=False,
             aug_child_enabled=False, min_samples_leaf=msl, min_probe_leaf=1, use_statistical_acceptance=False)
    e = d["growth_log"][0]
    assert (e["root_index"], e["left_child_index"], e["right_child_index"]) == (0, 1, right)


# ---------------------------------------------------------------- switches passed by the binding

OR_XOR = factorial(3, 10, lambda a, b, c: (a | b) ^ c)


@pytest.mark.parametrize("ops, fitted", [([], True), ([2, 2], True), ([7], False)],
                         ids=["all-four", "sum-twice", "invalid-code"])
def test_lookahead_ops_choose_the_raw_pair_roots(ops, fitted):
    # Labels (a OR b) XOR c, roots only from raw pairs: a + b > 0.5 is a OR b, and with child c it
    # leaves pure cells, as no other pair, operation and threshold does; an invalid code leaves no
    # values to cut, so no root at all.
    X, y = OR_XOR
    d = grow(X, y, eligible=[], raw=[0, 1, 2], roots=[], lookahead_ops=np.array(ops, np.int32), max_depth=2)
    if not fitted:
        assert d == {"is_fitted": False}
        return
    assert nodes_of(d) == two_level_nodes(3, 0.5, 2, 2)
    assert d["synthetic_specs"] == [{"a_idx": 0, "b_idx": 1, "op": 2, "a_threshold": 0.5, "b_threshold": 0.5,
                                     "is_binarized": True, "owners": [0, 1]}]


def test_aug_children_off_drops_the_grandchild():
    # The three-bit parity needs the grandchild split (see the degrees-of-freedom table); without
    # augmented children there is none, and the two-level base gains nothing.
    X, y = PARITY3
    assert grow(X, y, **PARITY3_ITEM)["growth_log"][0]["grandchild_index"] == 2
    assert grow(X, y, **PARITY3_ITEM, aug_child_enabled=False) == {"is_fitted": False}
    # The two-bit XOR needs no more than the raw columns as children: the same tree either way.
    X, y = factorial(2, 10, lambda a, b: a ^ b)
    on, off = (grow(X, y, raw=[0, 1], roots=[0, 1], aug_child_enabled=aug) for aug in (True, False))
    assert nodes_of(off) == nodes_of(on) == two_level_nodes(0, 0.5, 1, 1)


def first_pair_not(pairs, unwanted):
    return next(s for s in range(100) if seeded_shuffle(pairs, MT19937_64(s))[0] != unwanted)


@pytest.mark.parametrize("cap, fitted", [(100, True), (3, True), (1, False), (0, False)],
                         ids=["cap-above", "cap-equal", "cap-1", "cap-0"])
def test_pair_children_are_capped(cap, fitted):
    # Parity of a, b, c with a fourth bit d; every combination 5 times. Root a only; the one perfect
    # child is |b - c|. The raw-pair search may try one pair, and the seed makes it (b, d) or (c, d); the
    # child pool shuffles the same pairs with the same seed, so a cap of 1 keeps that same pair.
    # Without the pair (b, c) every item leaves a parity bit balanced in its cells: no gain.
    X, y = factorial(4, 5, lambda a, b, c, d: a ^ b ^ c)
    usable = [(0, 1), (0, 2), (1, 2)]  # positions among the raw columns b, c, d
    seed = first_pair_not(usable, (0, 1))
    d = grow(X, y, eligible=[], raw=[1, 2, 3], roots=[0], raw_pair_max_candidates=1, aug_child_max_candidates=cap,
             random_state=seed, max_depth=2)
    if not fitted:
        assert d == {"is_fitted": False}
        return
    assert nodes_of(d) == two_level_nodes(0, 0.5, 4, 4)
    assert d["synthetic_specs"] == [{"a_idx": 1, "b_idx": 2, "op": 0, "a_threshold": 0.5, "b_threshold": 0.5,
                                     "is_binarized": True, "owners": [1, 2]}]


def test_pair_children_keep_their_order_up_to_the_cap():
    # Parity of a, b, c; d is a copy of b with its own owner, so |b - c| and |c - d| are both perfect
    # children of root a. A cap equal to the number of pairs keeps them in (i, j) order, unshuffled:
    # the first perfect one, |b - c|, is the child. (Under seed 12 a shuffle would put (c, d) first;
    # the search, held to one pair, gets (b, d), whose roots cannot split the parity.)
    X, y = factorial(3, 10, lambda a, b, c: a ^ b ^ c)
    X = np.column_stack([X, X[:, 1]])
    assert seeded_shuffle([(0, 1), (0, 2), (1, 2)], MT19937_64(12)) == [(0, 2), (1, 2), (0, 1)]
    d = grow(X, y, eligible=[], raw=[1, 2, 3], roots=[0], raw_pair_max_candidates=1, aug_child_max_candidates=3,
             random_state=12, max_depth=2)
    assert nodes_of(d) == two_level_nodes(0, 0.5, 4, 4)
    assert [(s["a_idx"], s["b_idx"], s["op"]) for s in d["synthetic_specs"]] == [(1, 2, 0)]


@pytest.mark.parametrize("random_state", [9, 6], ids=["pool-seed", "search-seed"])
def test_a_deeper_leaf_seeds_its_pair_samples_with_its_node_index(random_state):
    # Column g splits off 32 negative rows (every combination of a, b, c, d twice); the other 80 rows
    # (five of each) are labelled a XOR b XOR c. Leaf 2 holds them: root a, raw columns b, c, d; the
    # child pool keeps two pairs and the search one, both drawn with seed 2 + random_state. Under
    # 11 and 8 the shuffle puts (b, c) second: the pool holds the perfect child |b - c| and the search
    # a pair that cannot split the parity. Under the bare random state (9: (b, c) not among the first
    # two; 6: (b, c) first) the pool would lack the child, or the search would find the root |b - c|.
    pairs = [(0, 1), (0, 2), (1, 2)]
    assert seeded_shuffle(pairs, MT19937_64(2 + random_state))[1] == (0, 1)
    kept = seeded_shuffle(pairs, MT19937_64(random_state))
    assert (0, 1) not in kept[:2] if random_state == 9 else kept[0] == (0, 1)
    negatives, _ = factorial(4, 2, lambda *bits: 0)
    parity, labels = factorial(4, 5, lambda a, b, c, d: a ^ b ^ c)
    X = np.vstack([np.column_stack([negatives, np.zeros(32)]), np.column_stack([parity, np.ones(80)])])
    y = np.r_[np.zeros(32, np.int8), labels]
    d = grow(X, y, eligible=[4], raw=[1, 2, 3], roots=[0], raw_pair_max_candidates=1, aug_child_max_candidates=2,
             random_state=random_state, max_depth=3)
    assert nodes_of(d) == [(0, 4, 0.5, 1, 2), LEAF, (0, 0, 0.5, 3, 4), (0, 5, 0.5, 5, 6), (0, 5, 0.5, 7, 8)] + [
        LEAF] * 4
    assert [(s["a_idx"], s["b_idx"], s["op"]) for s in d["synthetic_specs"]] == [(1, 2, 0)]


# ---------------------------------------------------------------- NaN under a synthetic root

def test_nan_of_a_synthetic_root_goes_left_while_growing():
    # a, b in {0, 1, 2} (not binary, so a + b keeps its NaN), c a bit; 72 rows (a, b, c) x 4 labelled
    # (a + b > 1.5) XOR c, and 12 rows with a = NaN labelled c, marked by column e. The pair root a + b at
    # 1.5 with child c leaves pure cells when the NaN rows count as left (root bit 0): probe gain 1 bit,
    # root gain 0. Committed, they stay left, every leaf is pure and nothing grows below; had they gone
    # right, the two right leaves would mix and e would split them.
    groups = [(4, a, b, c, 0, int((a + b > 1.5) != c)) for a in (0, 1, 2) for b in (0, 1, 2) for c in (0, 1)]
    groups += [(2, np.nan, b, c, 1, c) for b in (0, 1, 2) for c in (0, 1)]
    X, y = block(*groups)
    d = grow(X, y, eligible=[3], raw=[0, 1, 2], roots=[], max_depth=3)
    assert nodes_of(d) == two_level_nodes(4, 1.5, 2, 2)
    assert d["synthetic_specs"] == [{"a_idx": 0, "b_idx": 1, "op": 2, "a_threshold": 1.0, "b_threshold": 1.0,
                                     "is_binarized": False, "owners": [0, 1]}]
    e = d["growth_log"][0]
    assert e["probe_gain"] == 1.0 and e["root_probe_gain"] == pytest.approx(0.0, abs=1e-15)
    nan_rows = np.isnan(X[:, 0])
    assert set(np.array(d["train_leaf_ids"])[nan_rows]) == {3, 4}

"""drex_grow_tree and drex_apply_tree at the module boundary: argument checks and messages, the
fitted-tree dict and its reader, routing of hand-built trees, array layouts."""
import copy
import pickle

import numpy as np
import pytest

import _tarsel_core as core
from tree_util import DEFAULTS, SPEC_KEYS, grow

X4 = np.random.default_rng(0).normal(size=(60, 4))
Y4 = (X4[:, 0] + 0.3 * X4[:, 1] > 0).astype(np.int8)


def fitted():
    d = grow(X4, Y4, min_samples_leaf=2, min_probe_leaf=1, use_statistical_acceptance=False)
    assert d["is_fitted"] and len(d["growth_log"]) >= 2
    return d


def spec(a, b, op, at=0.0, bt=0.0, binar=False, owners=()):
    return {"a_idx": a, "b_idx": b, "op": op, "a_threshold": at, "b_threshold": bt, "is_binarized": binar,
            "owners": list(owners)}


def stump(feature, threshold, specs=()):
    """Root split on feature, two leaves."""
    return {"is_fitted": True, "node_is_leaf": [0, 1, 1], "node_feature_index": [feature, -1, -1],
            "node_threshold": [threshold, 0.0, 0.0], "node_left": [1, -1, -1], "node_right": [2, -1, -1],
            "synthetic_specs": list(specs), "used_columns": [feature], "used_raw_features": []}


# ---------------------------------------------------------------- the dict

def test_fitted_dict_round_trip_and_pickle():
    d = fitted()
    again = core.drex_apply_tree(X4, d)
    assert again.dtype == np.int64 and again.tolist() == d["train_leaf_ids"]
    assert all(d["node_is_leaf"][leaf] == 1 for leaf in d["train_leaf_ids"])
    restored = pickle.loads(pickle.dumps(d))
    assert restored == d and list(restored) == list(d)
    assert core.drex_apply_tree(X4, restored).tolist() == d["train_leaf_ids"]
    for k, v in d.items():
        assert type(v) in (bool, list), k


def test_reader_ignores_log_leaf_ids_and_extra_keys_and_longer_lists():
    d = fitted()
    trimmed = {k: d[k] for k in ["is_fitted", "node_is_leaf", "node_feature_index", "node_threshold", "node_left",
                                 "node_right", "synthetic_specs", "used_columns", "used_raw_features"]}
    trimmed["extra"] = object()
    for key in ["node_feature_index", "node_threshold", "node_left", "node_right"]:
        trimmed[key] = trimmed[key] + [0]
    trimmed["node_is_leaf"] = [bool(v) for v in d["node_is_leaf"]]  # bools are read as 0 / 1
    assert core.drex_apply_tree(X4, trimmed).tolist() == d["train_leaf_ids"]


def test_unfitted_dicts():
    assert grow(X4, Y4, max_leaf_nodes=1) == {"is_fitted": False}
    for tree in [{"is_fitted": False}, {"is_fitted": False, "node_is_leaf": "junk", "whatever": 1}]:
        with pytest.raises(ValueError) as e:
            core.drex_apply_tree(X4, tree)
        assert str(e.value) == "apply_tree: tree has no accepted split."


def broken(**changes):
    d = stump(0, 0.0)
    for k, v in changes.items():
        if v is KeyError:
            del d[k]
        else:
            d[k] = v
    return d


READER_FAILURES = [
    (dict(is_fitted=KeyError), KeyError),
    (dict(node_left=KeyError), KeyError),
    (dict(synthetic_specs=KeyError), KeyError),
    (dict(used_raw_features=KeyError), KeyError),
    (dict(node_threshold=["a", 1.0, 2.0]), RuntimeError),
    (dict(node_is_leaf=1.5), RuntimeError),
    (dict(node_feature_index=[0.5, -1, -1]), RuntimeError),
    (dict(synthetic_specs=()), RuntimeError),
    (dict(synthetic_specs=[[("a_idx", 0)]]), RuntimeError),
    (dict(synthetic_specs=[{k: v for k, v in spec(0, 1, 0).items() if k != "owners"}]), KeyError),
    (dict(synthetic_specs=[{**spec(0, 1, 0), "owners": 3}]), RuntimeError),
    (dict(synthetic_specs=[{**spec(0, 1, 0), "a_threshold": "x"}]), RuntimeError),
    (dict(used_columns=None), RuntimeError),
]


@pytest.mark.parametrize("changes, exc", READER_FAILURES, ids=[
    "no-is_fitted", "no-node_left", "no-specs", "no-used_raw_features", "threshold-str", "leaf-float",
    "feature-float", "specs-tuple", "spec-not-dict", "spec-no-owners", "owners-int", "spec-threshold-str",
    "used-columns-none"])
def test_reader_failures(changes, exc):
    with pytest.raises(exc) as e:
        core.drex_apply_tree(X4, broken(**changes))
    assert type(e.value) is exc


SHORT = "node_feature_index, node_threshold, node_left and node_right need an entry per entry of node_is_leaf."


@pytest.mark.parametrize("key", ["node_feature_index", "node_threshold", "node_left", "node_right"])
def test_short_node_list(key):
    d = stump(0, 0.0)
    d[key] = d[key][:2]
    with pytest.raises(ValueError) as e:
        core.drex_apply_tree(X4, d)
    assert str(e.value) == SHORT


def test_tree_must_be_a_dict():
    with pytest.raises(TypeError):
        core.drex_apply_tree(X4, [("is_fitted", True)])


FEATURE = "node_feature_index of an internal node must lie in 0 .. p + number of specs - 1."
SOURCES = "synthetic_specs sources a_idx and b_idx must lie in 0 .. p - 1."
LINKS = "node_left and node_right of an internal node must point forward to an existing node."
LIMITS = [
    (dict(node_is_leaf=[], node_feature_index=[], node_threshold=[], node_left=[], node_right=[]),
     "node_is_leaf must not be empty in a fitted tree."),
    (dict(node_feature_index=[-1, -1, -1]), FEATURE),
    (dict(node_feature_index=[4, -1, -1]), FEATURE),
    (dict(node_feature_index=[5, -1, -1], synthetic_specs=[spec(0, 1, 0)]), FEATURE),
    (dict(synthetic_specs=[spec(-1, 1, 0)]), SOURCES),
    (dict(synthetic_specs=[spec(0, 1, 0), spec(0, 4, 0)]), SOURCES),
    (dict(node_left=[0, -1, -1]), LINKS),
    (dict(node_right=[3, -1, -1]), LINKS),
    (dict(node_left=[-1, -1, -1]), LINKS),
    (dict(node_is_leaf=[0, 0, 1], node_feature_index=[0, 1, -1], node_left=[1, 2, -1], node_right=[2, 1, -1]), LINKS),
]


@pytest.mark.parametrize("rows", [60, 0], ids=["rows", "no-rows"])
@pytest.mark.parametrize("changes, msg", LIMITS, ids=[
    "no-nodes", "negative-feature", "feature-past-p", "feature-past-specs", "negative-source", "source-past-p",
    "self-link", "link-past-end", "no-link", "backward-link"])
def test_apply_limits(changes, msg, rows):
    with pytest.raises(ValueError) as e:
        core.drex_apply_tree(np.zeros((rows, 4)), broken(**changes))
    assert type(e.value) is ValueError and str(e.value) == msg


def test_leaf_entries_are_not_checked():
    d = stump(0, 0.0)
    d["node_feature_index"] = [0, 99, -7]
    d["node_left"] = [1, -5, 12]
    assert core.drex_apply_tree(X4, d).tolist() == np.where(X4[:, 0] > 0, 2, 1).tolist()


# ---------------------------------------------------------------- routing hand-built trees

def spec_ref(X, s):
    a, b = X[:, s["a_idx"]].copy(), X[:, s["b_idx"]].copy()
    if s["is_binarized"]:
        a, b = (a > s["a_threshold"]).astype(float), (b > s["b_threshold"]).astype(float)
    with np.errstate(all="ignore"):
        return {0: lambda: np.abs(a - b), 1: lambda: a - b, 2: lambda: a + b, 3: lambda: a * b}.get(
            s["op"], lambda: np.full(len(a), np.nan))()


@pytest.mark.parametrize("s, t", [
    (spec(0, 1, 0), 0.7), (spec(0, 1, 1), 0.1), (spec(2, 3, 2), -0.2), (spec(1, 0, 3), 0.05),
    (spec(0, 1, 1, 0.0, 0.5, True), -0.5), (spec(2, 1, 2, -0.3, 0.2, True), 1.5), (spec(0, 1, 7), -1e300),
], ids=["absdiff", "diff", "sum", "product", "binarised-diff", "binarised-sum", "op-7-nan"])
def test_apply_routes_on_synthetic_columns(s, t):
    X = X4.copy()
    X[::7, 1] = np.nan
    unused = spec(3, 3, 2)
    d = stump(5, t, [unused, s])
    want = np.where(spec_ref(X, s) > t, 2, 1)
    assert core.drex_apply_tree(X, d).tolist() == want.tolist()
    if s["op"] == 7:
        assert set(want) == {1}


def test_binarised_nan_source_is_zero():
    X = np.array([[np.nan, 5.0], [9.0, 5.0], [np.nan, 3.0]])
    d = stump(2, -0.5, [spec(0, 1, 1, 0.0, 4.0, True)])  # 0 - 1 = -1 for row 0
    assert core.drex_apply_tree(X, d).tolist() == [1, 2, 2]


def test_apply_deeper_tree_and_nan_goes_left():
    # Node 0 on column 0 at 0; node 1 (left) on column 1 at 0; node 2 (right) is a leaf.
    d = {"is_fitted": True, "node_is_leaf": [0, 0, 1, 1, 1], "node_feature_index": [0, 1, -1, -1, -1],
         "node_threshold": [0.0, 0.0, 0.0, 0.0, 0.0], "node_left": [1, 3, -1, -1, -1],
         "node_right": [2, 4, -1, -1, -1], "synthetic_specs": [], "used_columns": [0, 1], "used_raw_features": []}
    X = np.array([[1.0, 1.0], [-1.0, 1.0], [-1.0, -1.0], [np.nan, 2.0], [np.nan, np.nan]])
    assert core.drex_apply_tree(X, d).tolist() == [2, 4, 3, 4, 3]


def test_apply_no_rows():
    out = core.drex_apply_tree(np.zeros((0, 4)), fitted())
    assert out.dtype == np.int64 and out.shape == (0,)


@pytest.mark.parametrize("layout", ["float32", "fortran", "int"])
def test_array_layouts_give_the_same_tree(layout):
    X = np.round(X4 * 8) / 8  # exact in float32
    base = grow(X, Y4, min_samples_leaf=2, min_probe_leaf=1, use_statistical_acceptance=False)
    other = {"float32": X.astype(np.float32), "fortran": np.asfortranarray(X), "int": np.round(X * 8).astype(int)}[layout]
    d = grow(other, Y4, min_samples_leaf=2, min_probe_leaf=1, use_statistical_acceptance=False)
    if layout == "int":
        assert d["node_feature_index"] == base["node_feature_index"]
    else:
        assert d == base
        assert core.drex_apply_tree(other, base).tolist() == base["train_leaf_ids"]


# ---------------------------------------------------------------- argument checks

def grow_args(**over):
    n, p = X4.shape
    args = dict(X=X4, labels=Y4, grow_rows=np.arange(n), probe_rows=np.arange(n),
                eligible_columns=np.arange(p, dtype=np.int32), raw_indices=np.arange(p, dtype=np.int32),
                roots=np.arange(p, dtype=np.int32), owner_by_column=[[c] for c in range(p)], **DEFAULTS)
    return {**args, **over}


GROW_CHECKS = [
    (dict(X=X4[:, 0], owner_by_column=[]), "X must be 2D."),
    (dict(X=X4[None], labels=Y4[:3]), "X must be 2D."),
    (dict(owner_by_column=[[0]] * 3, labels=Y4[None]), "owner_by_column must have one entry per base column."),
    (dict(owner_by_column=[[0]] * 5), "owner_by_column must have one entry per base column."),
    (dict(labels=Y4[None], grow_rows=[99]), "labels must be 1D."),
    (dict(grow_rows=np.zeros((2, 2), np.int64)), "grow_rows must be 1D."),
    (dict(probe_rows=np.int64(3)), "probe_rows must be 1D."),
    (dict(eligible_columns=np.zeros((1, 1), np.int32)), "eligible_columns must be 1D."),
    (dict(raw_indices=np.zeros((1, 1), np.int32)), "raw_indices must be 1D."),
    (dict(roots=np.zeros((1, 1), np.int32)), "roots must be 1D."),
    (dict(lookahead_ops=np.zeros((1, 1), np.int32), grow_rows=[60]), "lookahead_ops must be 1D."),
    (dict(grow_rows=[0, 60]), "grow_rows must be row ids of X with a label."),
    (dict(grow_rows=[-1]), "grow_rows must be row ids of X with a label."),
    (dict(labels=Y4[:30], grow_rows=[30]), "grow_rows must be row ids of X with a label."),
    (dict(probe_rows=[60], eligible_columns=[4]), "probe_rows must be row ids of X with a label."),
    (dict(eligible_columns=[4], raw_indices=[-1]), "eligible_columns must be base columns of X."),
    (dict(raw_indices=[-1], roots=[9]), "raw_indices must be base columns of X."),
    (dict(roots=[9], aug_child_max_candidates=-1), "roots must be base columns of X."),
    (dict(aug_child_max_candidates=-1, significance_alpha=np.nan), "aug_child_max_candidates must not be negative."),
    (dict(greedy_stall_probe_ig=np.nan, significance_alpha=np.nan), "greedy_stall_probe_ig must not be NaN."),
    (dict(lookahead_min_probe_ig=np.nan), "lookahead_min_probe_ig must not be NaN."),
    (dict(lookahead_min_increment=np.nan), "lookahead_min_increment must not be NaN."),
    (dict(min_weighted_probe_gain=np.nan), "min_weighted_probe_gain must not be NaN."),
    (dict(significance_alpha=np.nan), "significance_alpha must not be NaN."),
]


@pytest.mark.parametrize("over, msg", GROW_CHECKS, ids=[f"{i}-{m.split(' ')[0]}" for i, (_, m) in enumerate(GROW_CHECKS)])
def test_grow_checks_in_order(over, msg):
    with pytest.raises(ValueError) as e:
        core.drex_grow_tree(**grow_args(**over))
    assert type(e.value) is ValueError and str(e.value) == msg


def test_labels_only_need_to_cover_the_rows_used():
    d = core.drex_grow_tree(**grow_args(labels=Y4[:50], grow_rows=np.arange(50), probe_rows=np.arange(50)))
    assert d["is_fitted"] and len(d["train_leaf_ids"]) == 60


@pytest.mark.parametrize("name, like_plus, like_minus", [
    ("greedy_stall_probe_ig", 1.5, 0.0),  # every greedy split is stalled / none is (gains lie in 0 .. 1 bit)
    ("lookahead_min_probe_ig", 2.0, 0.0),  # no lookahead split passes / the floor bars none
    ("lookahead_min_increment", 2.0, -2.0),  # only a grandchild over a failed base passes / the floor bars none
    ("min_weighted_probe_gain", 2.0, 0.0),  # nothing is accepted / the floor bars nothing
    ("significance_alpha", 1e300, 0.0),  # every test runs at the level 0.999999 / at 1e-300
])
def test_infinite_hyperparameters_act_as_their_extremes(name, like_plus, like_minus):
    # Every leaf tries the lookahead unless the stall threshold itself is the parameter.
    base = {} if name == "greedy_stall_probe_ig" else dict(greedy_stall_probe_ig=1.5)
    def tree(value):
        return core.drex_grow_tree(**grow_args(**base, **{name: value}))
    plus, minus = tree(np.inf), tree(-np.inf)
    assert plus == tree(like_plus) and minus == tree(like_minus)
    assert plus != minus
    if name == "min_weighted_probe_gain":
        assert plus == {"is_fitted": False}


def test_unconvertible_arguments_are_type_errors():
    for over in [dict(owner_by_column=[["a"]] * 4), dict(max_depth=2**40), dict(X="text"),
                 dict(random_state=-1)]:
        with pytest.raises(TypeError):
            core.drex_grow_tree(**grow_args(**over))
    with pytest.raises(ValueError) as e:
        core.drex_apply_tree(X4[0], stump(0, 0.0))
    assert str(e.value) == "X must be 2D."


def test_spec_dict_keys_from_a_fitted_tree_shape():
    # Only lookahead commits write specs; a hand-written spec dict routes with the same keys.
    assert list(spec(0, 1, 0)) == SPEC_KEYS
    d = copy.deepcopy(stump(4, 0.0, [spec(0, 1, 2)]))
    assert core.drex_apply_tree(X4, d).tolist() == np.where(X4[:, 0] + X4[:, 1] > 0, 2, 1).tolist()

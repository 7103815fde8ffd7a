"""The index, label, bit and code arrays of the tree functions are taken only when every value
converts unchanged: a value a plain cast would change (a wrapped int64, a negative byte, a fraction)
is refused with the argument's name before any check of the function runs, and every value that
converts unchanged behaves as its canonical dtype does. Also: the extension kernel's counts follow
the base codes that occur, not the nominal cell count."""
import json
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _tarsel_core as core
from drex_ref import column_scores, partition_gain
from tree_util import DEFAULTS

N = 8
X = np.random.default_rng(4).normal(size=(N, 3))
Y = np.array([0, 1] * 4, np.int8)
GN = 24
GX = np.random.default_rng(4).normal(size=(GN, 3))
GY = ((GX[:, 0] - GX[:, 1] > 0) ^ (GX[:, 2] > 0.8)).astype(np.int8)
BITS = np.array([[1, 0], [0, 1], [1, 1], [0, 0], [1, 0], [1, 1], [0, 1], [0, 0]], np.uint8)

BASES = {
    "drex_shared_child_scores": dict(root_bit=np.array([0, 0, 1, 1] * 2, np.uint8), child_bits=BITS, y=Y,
                                     min_samples_leaf=1),
    "drex_shared_extension_scores": dict(base_codes=np.array([0, 1, 2, 0, 1, 2, 0, 1], np.int64), n_base_cells=3,
                                         child_bits=BITS, y=Y, min_samples_leaf=0),
    "drex_raw_pair_root_search": dict(Xg=X, yg=Y, raw_col_positions=np.array([0, 2], np.int32),
                                      raw_thresholds=np.zeros(2), raw_is_binary=np.array([0, 1], np.uint8),
                                      Cg_pool=BITS, ops=[1], max_root_thresholds=3, min_samples_leaf=1, max_pairs=0),
    "drex_partition_ig_bits": dict(codes=np.array([0, 1, 0, 1, 2, 2, 0, 1], np.int64), y=Y),
    "drex_newton_leaf_values": dict(leaf_ids=np.array([5, 70000, 5, 2**40, 70000, 70000, 2**40, 5], np.int64),
                                    r=X[:, 0], w=X[:, 1] ** 2),
    # Column 2 alone stalls; under root 2 the raw pair (0, 1) with op 1 makes the child.
    "drex_grow_tree": dict(DEFAULTS, X=GX, labels=GY, grow_rows=np.arange(GN, dtype=np.int64),
                           probe_rows=np.arange(GN, dtype=np.int64), eligible_columns=np.array([2], np.int32),
                           raw_indices=np.array([0, 1], np.int32), roots=np.array([2], np.int32),
                           owner_by_column=[[0], [1], [2]], lookahead_ops=np.array([1], np.int32),
                           min_samples_leaf=1, min_probe_leaf=1, use_statistical_acceptance=False,
                           greedy_stall_probe_ig=1.0, max_leaf_nodes=4),
}

# The converted arguments of each function and the type each is taken as.
CONVERTED = {
    "drex_shared_child_scores": dict(root_bit="uint8", child_bits="uint8", y="int8"),
    "drex_shared_extension_scores": dict(base_codes="int64", child_bits="uint8", y="int8"),
    "drex_raw_pair_root_search": dict(yg="int8", raw_col_positions="int32", raw_is_binary="uint8", Cg_pool="uint8"),
    "drex_partition_ig_bits": dict(codes="int64", y="int8"),
    "drex_newton_leaf_values": dict(leaf_ids="int64"),
    "drex_grow_tree": dict(labels="int8", grow_rows="int64", probe_rows="int64", eligible_columns="int32",
                           raw_indices="int32", roots="int32", lookahead_ops="int32"),
}


def call(fn, **over):
    return getattr(core, fn)(**{**BASES[fn], **over})


def first_set(fn, arg, value, dtype):
    """The base array of arg as dtype, its first entry replaced by value."""
    a = np.array(BASES[fn][arg], dtype=dtype)
    a.flat[0] = value
    return a


def message(arg, type_name):
    return f"{arg} values must convert to {type_name} without change."


# (function, argument, bad value, dtype that carries it): every converted argument, and for each
# target type a wrapping integer, a negative where unsigned, a fraction and a non-finite value.
BAD = [
    ("drex_shared_child_scores", "root_bit", 256, np.int64),
    ("drex_shared_child_scores", "root_bit", -1, np.int64),
    ("drex_shared_child_scores", "child_bits", 256, np.int64),
    ("drex_shared_child_scores", "child_bits", 0.5, np.float64),
    ("drex_shared_child_scores", "y", 256, np.int64),
    ("drex_shared_child_scores", "y", 0.5, np.float64),
    ("drex_shared_extension_scores", "base_codes", 2**63, np.uint64),
    ("drex_shared_extension_scores", "base_codes", 0.5, np.float64),
    ("drex_shared_extension_scores", "child_bits", -1, np.int64),
    ("drex_shared_extension_scores", "y", 128, np.uint8),
    ("drex_raw_pair_root_search", "yg", 256, np.int64),
    ("drex_raw_pair_root_search", "raw_col_positions", 2**32 + 2, np.int64),
    ("drex_raw_pair_root_search", "raw_col_positions", 1.5, np.float64),
    ("drex_raw_pair_root_search", "raw_is_binary", 256, np.int64),
    ("drex_raw_pair_root_search", "raw_is_binary", -1, np.int64),
    ("drex_raw_pair_root_search", "Cg_pool", 256, np.int64),
    ("drex_raw_pair_root_search", "Cg_pool", 0.5, np.float32),
    ("drex_partition_ig_bits", "codes", 2**63, np.uint64),
    ("drex_partition_ig_bits", "codes", np.nan, np.float64),
    ("drex_partition_ig_bits", "y", 256, np.int64),
    ("drex_newton_leaf_values", "leaf_ids", 2**64 - 1, np.uint64),
    ("drex_newton_leaf_values", "leaf_ids", 2.5, np.float64),
    ("drex_grow_tree", "labels", 256, np.int64),
    ("drex_grow_tree", "labels", 0.5, np.float64),
    ("drex_grow_tree", "grow_rows", 2**63, np.uint64),
    ("drex_grow_tree", "grow_rows", 0.5, np.float64),
    ("drex_grow_tree", "probe_rows", 2**64 - 1, np.uint64),
    ("drex_grow_tree", "eligible_columns", 2**32, np.int64),
    ("drex_grow_tree", "raw_indices", 2**32 + 1, np.int64),
    ("drex_grow_tree", "raw_indices", -0.5, np.float64),
    ("drex_grow_tree", "roots", 2**32, np.int64),
    ("drex_grow_tree", "lookahead_ops", 2**32 + 1, np.int64),
    ("drex_grow_tree", "lookahead_ops", np.inf, np.float64),
]


@pytest.mark.parametrize("fn, arg, value, dtype", BAD,
                         ids=[f"{b[0][5:]}-{b[1]}-{b[2]}" for b in BAD])
def test_changed_values_are_refused(fn, arg, value, dtype):
    with pytest.raises(ValueError) as e:
        call(fn, **{arg: first_set(fn, arg, value, dtype)})
    assert type(e.value) is ValueError and str(e.value) == message(arg, CONVERTED[fn][arg])


TWO_32 = np.array([2**32, 2**32 + 1], np.int64)
REPRODUCERS = [
    # Searched columns (2, 1).
    ("drex_raw_pair_root_search", dict(raw_col_positions=np.array([2**32 + 2, 1], np.int64)),
     message("raw_col_positions", "int32")),
    # Grew on columns 0 and 1.
    ("drex_grow_tree", dict(eligible_columns=TWO_32, roots=TWO_32, raw_indices=TWO_32),
     message("eligible_columns", "int32")),
    # Labels of 256 read as 0: a gain of 0.0.
    ("drex_partition_ig_bits", dict(codes=np.array([0, 1, 0, 1]), y=np.array([0, 256, 0, 256])), message("y", "int8")),
    # A child bit of 256 read as 0.
    ("drex_shared_child_scores", dict(child_bits=np.where(BITS == 1, 256, 0)), message("child_bits", "uint8")),
    # The conversion comes before the function's own checks (here: root_bit must be 1D).
    ("drex_shared_child_scores", dict(root_bit=np.zeros((N, 2), np.uint8), y=Y.astype(np.int64) * 256),
     message("y", "int8")),
    ("drex_grow_tree", dict(X=GX[:, 0], grow_rows=np.arange(GN) + 0.5), message("grow_rows", "int64")),
]


@pytest.mark.parametrize("fn, over, msg", REPRODUCERS, ids=["pair-columns", "grow-columns", "labels-256", "bit-256",
                                                            "before-shape-check", "before-X-check"])
def test_wrapping_reproducers_are_refused(fn, over, msg):
    with pytest.raises(ValueError) as e:
        call(fn, **over)
    assert type(e.value) is ValueError and str(e.value) == msg


def same(a, b):
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, np.ndarray):
        return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()
    return type(a) is type(b) and repr(a) == repr(b)


FORMS = {
    "float64": lambda a: a.astype(np.float64),
    "int16": lambda a: a.astype(np.int16),
    "uint32": lambda a: a.astype(np.uint32),
    "uint64": lambda a: a.astype(np.uint64),
    "bool": lambda a: a.astype(bool),
    "strided": lambda a: np.repeat(a, 2, axis=0)[::2],
    "fortran": np.asfortranarray,
    "list": lambda a: a.tolist(),
}


def forms_of(a):
    """The forms that hold the same values as a."""
    for name, form in FORMS.items():
        if name == "fortran" and a.ndim < 2:
            continue
        with np.errstate(all="ignore"):
            if np.array_equal(np.asarray(form(a)), a):
                yield name


ACCEPTED = [(fn, arg, form) for fn, args in CONVERTED.items() for arg in args for form in forms_of(BASES[fn][arg])]


@pytest.mark.parametrize("fn, arg, form", ACCEPTED, ids=[f"{a[0][5:]}-{a[1]}-{a[2]}" for a in ACCEPTED])
def test_unchanged_values_behave_as_the_canonical_dtype(fn, arg, form):
    want = call(fn)
    got = call(fn, **{arg: FORMS[form](BASES[fn][arg])})
    assert same(got, want)


def test_base_fixtures_reach_the_kernels():
    # The comparisons above mean something only if the fixtures give non-trivial results.
    assert np.isfinite(call("drex_shared_child_scores")).any()
    assert np.isfinite(call("drex_shared_extension_scores")).any()
    assert len(call("drex_raw_pair_root_search")["a_idx"]) > 0
    assert call("drex_partition_ig_bits") > 0
    tree = call("drex_grow_tree")
    assert tree["growth_log"][0]["kind"] == "lookahead" and tree["synthetic_specs"][0]["op"] == 1


# ---------------------------------------------------------------- extension counts follow the rows

def sparse_case(seed, n, n_base, n_used, p=4):
    rng = np.random.default_rng(seed)
    used = rng.choice(n_base, size=n_used, replace=False)
    codes = rng.choice(used, size=n).astype(np.int64)
    bits = (rng.random((n, p)) < 0.5).astype(np.uint8)
    y = (rng.random(n) < 0.4).astype(np.int8)
    return codes, bits, y


@pytest.mark.parametrize("msl", [-1, 0, 1, 2])
@pytest.mark.parametrize("n, n_base, n_used", [(60, 40, 40), (60, 40, 7), (30, 5000, 6), (12, 20000, 12)],
                         ids=["every-code", "fewer-codes-than-rows", "more-cells-than-rows", "one-row-per-code"])
def test_extension_scores_with_absent_codes_match_reference(n, n_base, n_used, msl):
    codes, bits, y = sparse_case(n + n_base + n_used, n, n_base, n_used)
    got = core.drex_shared_extension_scores(codes, n_base, bits, y, msl)
    want = column_scores(codes, n_base, bits, y, msl)
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=0)
    assert np.array_equal(np.isinf(got), np.isinf(want))
    if n_used < n_base and msl >= 1:
        assert np.all(got == -np.inf)
    elif msl <= 0:
        assert np.isfinite(got).all()
    # The cells that hold rows are summed in code order, as the partition gain sums its codes.
    for j in np.flatnonzero(np.isfinite(got)):
        assert got[j] == core.drex_partition_ig_bits(2 * codes + bits[:, j], y)


HUGE_CELLS = textwrap.dedent("""
    import json, resource, sys
    import numpy as np
    import _tarsel_core as core
    cases = json.loads(sys.argv[1])
    with open("/proc/self/statm") as f:
        mapped = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (mapped + (256 << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
    out = []
    for codes, n_base, bits, y, msl in cases:
        s = core.drex_shared_extension_scores(np.array(codes, np.int64), n_base, np.array(bits, np.uint8),
                                              np.array(y, np.int8), msl)
        out.append([repr(float(v)) for v in s])
    print(json.dumps(out))
""")


@pytest.mark.no_sanitizer("needs an address-space cap; ASan reserves far more than the cap")
def test_extension_counts_follow_the_codes_present_not_the_cell_count():
    # 10**8 base cells over 10 rows once zero-filled 3.2 GB of counts; 256 MB of address space is
    # ample for the cells the rows occupy.
    y = [0, 1] * 5
    bits = [[1], [1], [0], [0], [1], [0], [1], [1], [0], [1]]
    codes = [3, 3, 3, 99_999_999, 99_999_999, 3, 99_999_999, 3, 99_999_999, 3]
    cases = [([0] * 10, 10**8, [[1]] * 10, y, 1), (codes, 10**8, bits, y, 0), (codes, 10**8, bits, y, -5),
             (codes, 10**8, bits, y, 1)]
    out = subprocess.run([sys.executable, "-c", HUGE_CELLS, json.dumps(cases)], capture_output=True, text=True,
                         timeout=300)
    assert out.returncode == 0, out.stderr[-2000:]
    got = [[float(v) for v in row] for row in json.loads(out.stdout)]
    # With msl <= 0 the empty cells weigh nothing: the gain of the partition by (code, bit).
    gain = partition_gain(2 * np.array(codes) + np.array(bits)[:, 0], y)
    assert gain > 0
    assert got[0] == [-np.inf] and got[3] == [-np.inf]
    np.testing.assert_allclose([got[1][0], got[2][0]], [gain, gain], rtol=1e-12, atol=0)


def test_nominal_cell_table_beyond_any_vector_is_still_refused():
    # Sized by the codes present, but a cell count whose table no vector could hold stays an error.
    with pytest.raises(ValueError):
        core.drex_shared_extension_scores(np.zeros(N, np.int64), 2**62, BITS, Y, 0)

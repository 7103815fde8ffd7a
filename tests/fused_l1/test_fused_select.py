"""select_adaptive_bins: the stratified sample, the per-column choice, the pre-coding, the result
class and the argument checks, against plain-Python and NumPy references."""
import gc
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _tarsel_core as core

from adaptive_ref import MT19937_64, codes_ref, elbow_ref, sample_rows, shuffle

CANDS = [2, 3, 4, 6, 8, 12, 16]


def select(X, y, n_cls=2, is_cat=None, candidates=CANDS, ratio=0.01, frac=1.0, seed=42, col_names=None):
    X = np.asarray(X)
    if is_cat is None:
        is_cat = np.zeros(X.shape[1] if X.ndim == 2 else 0, np.uint8)
    return core.select_adaptive_bins(X, y, n_cls, col_names, is_cat, candidates, ratio, frac, seed)


def module_bucket_order(m, engine_seed):
    """The order in which the module's sample takes the m rows of a single bucket whose generator is
    seeded with engine_seed: the sample of t rows is the first t rows of the shuffled bucket."""
    seed = (engine_seed - 0x9E3779B97F4A7C15) % (1 << 64)  # bucket 0 adds the offset back
    X = np.arange(m, dtype=np.float64)[:, None]
    y = np.zeros(m, np.int64)
    order, seen = [], set()
    for t in range(1, m):
        # t < 10 rows: the returned linear edges of t - 1 bins are the sampled values themselves.
        r = select(X, y, n_cls=1, candidates=[max(t - 1, 1)], frac=(t - 0.5) / m, seed=seed)
        taken = set(np.rint(r.cols[0].edges).astype(int).tolist())
        assert len(taken - seen) == 1 and seen <= taken
        order += sorted(taken - seen)
        seen = taken
    return order + sorted(set(range(m)) - seen)


# Shuffles of 0 .. 9 by the 64-bit generator with the seeds 0 and 123.
PINNED_SHUFFLES = [(0, [4, 7, 2, 3, 8, 0, 1, 5, 9, 6]), (123, [1, 8, 3, 0, 5, 6, 4, 9, 7, 2])]


def test_mt19937_64_model_matches_the_published_generator():
    g = MT19937_64(5489)
    for _ in range(9999):
        g()
    assert g() == 9981545732273789042
    # The module's sample follows the same generator and shuffle: its pinned vectors.
    for s, pinned in PINNED_SHUFFLES:
        a = list(range(10))
        shuffle(a, MT19937_64(s))
        assert a == pinned
        assert module_bucket_order(10, s) == pinned


@pytest.mark.parametrize("m", [4, 5])
def test_shuffle_model_two_swaps_per_draw(m):
    # m = 4 (even): one draw for position 1, then one draw serving positions 2 and 3; m = 5 (odd):
    # draws serving positions 1 and 2, then 3 and 4. The module takes its rows in the same order.
    a = list(range(4))
    shuffle(a, MT19937_64(1))
    assert sorted(a) == [0, 1, 2, 3]
    for s in range(12):
        a = list(range(m))
        shuffle(a, MT19937_64(s))
        assert module_bucket_order(m, s) == a


# (labels, n_cls, frac, seed): outside labels, n_cls <= 0, seeds that wrap, frac outside (0, 1).
def _labels(kind, n=600):
    r = np.random.default_rng(len(kind))
    return {
        "three-classes": r.integers(0, 3, n),
        "outside": r.choice([-1, 0, 1, 2, 7], n),
        "skewed": np.where(r.random(n) < 0.05, 1, 0),
        "single-rows": np.r_[np.zeros(n - 2, int), 1, 2],
    }[kind]


SAMPLES = [
    ("three-classes", 3, 0.3, 42),
    ("three-classes", 3, 0.3, 43),
    ("outside", 3, 0.5, 7),  # -1 and 7 pool in bucket 3
    ("outside", 0, 0.25, 7),  # one class bucket (label 0), everything else in bucket 1
    ("outside", -5, 0.25, 7),
    ("skewed", 2, 0.1, (1 << 64) - 1),  # the seed sum wraps mod 2^64
    ("single-rows", 3, 0.01, 3),  # buckets of one row keep their row
    ("three-classes", 3, 1.0, 42),
    ("three-classes", 3, 0.0, 42),
    ("three-classes", 3, -1.0, 42),
    ("three-classes", 3, float("nan"), 42),
    ("three-classes", 3, float("inf"), 42),
]


@pytest.mark.parametrize("kind, n_cls, frac, seed", SAMPLES, ids=lambda v: str(v))
def test_sample_matches_model(kind, n_cls, frac, seed):
    y = _labels(kind)
    expected = sample_rows(list(y), n_cls, frac, seed)
    # A column holding the row index, one candidate of len(sample) - 1 bins: the returned linear
    # edges are the sampled values themselves.
    X = np.arange(len(y), dtype=np.float64)[:, None]
    r = select(X, y, n_cls=n_cls, candidates=[len(expected) - 1], frac=frac, seed=seed)
    assert np.rint(r.cols[0].edges).astype(int).tolist() == expected


def test_sample_depends_on_seed_only_through_the_draw():
    y = _labels("three-classes")
    X = np.arange(len(y), dtype=np.float64)[:, None]
    n = len(sample_rows(list(y), 3, 0.3, 1))
    a, b, c = (select(X, y, 3, candidates=[n - 1], frac=0.3, seed=s).cols[0].edges for s in (1, 1, 2))
    assert a == b and a != c


def _table(n):
    r = np.random.default_rng(n)
    y = r.integers(0, 3, n)
    X = np.column_stack([
        y + r.normal(0, 1.0, n),                       # informative
        r.exponential(1.0, n),                          # noise
        np.where(r.random(n) < 0.1, np.nan, y * 2.0 + r.normal(0, 0.5, n)),
        np.where(r.random(n) < 0.05, np.inf, r.integers(0, 4, n).astype(float)),  # few distinct
        np.full(n, 3.5),                                # constant
        np.full(n, np.nan),                             # nothing finite
        np.where(r.random(n) < 0.02, -np.inf, r.normal(0, 1, n)),
        r.normal(0, 1, n),                              # categorical (skipped)
        np.exp(2 * r.normal(0, 1, n) + y),              # skewed
    ])
    is_cat = np.array([0, 0, 0, 0, 0, 0, 0, 1, 0], np.uint8)
    return X, y, is_cat


_REF = {}


def _reference(n, frac):
    if (n, frac) not in _REF:
        X, y, is_cat = _table(n)
        rows = sample_rows(list(y), 3, frac, 11)
        num = [j for j in range(X.shape[1]) if not is_cat[j]]
        cols = [elbow_ref(X[rows, j], y[rows], 3, CANDS, 0.01) for j in num]
        codes = np.column_stack([codes_ref(X[:, j], e, b) for j, (b, e, _) in zip(num, cols)])
        _REF[(n, frac)] = (num, cols, codes)
    return _REF[(n, frac)]


# 40,000 rows: a column of few classes is narrowed down by buckets of its values rather than sorted.
@pytest.mark.parametrize("n", [4096, 4097, 40000])
@pytest.mark.parametrize("frac", [1.0, 0.3])
def test_choices_and_codes_match_numpy(n, frac, omp_threads):
    X, y, is_cat = _table(n)
    num, cols, codes = _reference(n, frac)
    r = select(X, y, 3, is_cat, frac=frac, seed=11)
    assert (r.n_rows, r.n_num_cols, r.num_col_indices) == (n, len(num), num)
    for got, (b, e, g) in zip(r.cols, cols):
        assert got.chosen_b == b
        assert np.array_equal(got.edges, e)
        assert np.allclose(got.ig_scores, g, rtol=1e-12, atol=0)
    assert np.array_equal(r.get_X_codes(), codes)


def test_results_do_not_depend_on_thread_count(restore_threads):
    X, y, is_cat = _table(9000)
    runs = []
    for t in (1, 2, 4):
        restore_threads(t)
        r = select(X, y, 3, is_cat, frac=0.4, seed=5)
        runs.append(([(c.chosen_b, c.edges, c.ig_scores) for c in r.cols], r.get_X_codes()))
    for cols, codes in runs[1:]:
        assert cols == runs[0][0] and np.array_equal(codes, runs[0][1])


def test_float_inputs_are_coded_raw_and_mask_shorter_than_table():
    X = np.array([[0.0, 10.0], [1.0, 20.0], [2.0, 30.0], [3.0, 40.0]] * 5)
    y = np.array([0, 0, 1, 1] * 5)
    r = select(X, y, is_cat=np.array([], np.uint8), candidates=[2])
    assert r.num_col_indices == [0, 1]
    assert r.cols[1].edges == [10.0, 25.0, 40.0]
    assert r.get_X_codes()[:4].tolist() == [[0, 0], [0, 0], [1, 1], [1, 1]]


def test_strided_mask_and_array_like_input():
    X = np.random.default_rng(0).normal(size=(40, 3))
    y = np.arange(40) % 2
    mask = np.array([1, 9, 0, 9, 1, 9], np.uint8)[::2]  # 1, 0, 1
    a = select(X.tolist(), y, is_cat=mask)
    b = select(np.asfortranarray(X), y, is_cat=np.array([1, 0, 1], np.uint8))
    assert a.num_col_indices == b.num_col_indices == [1]
    assert np.array_equal(a.get_X_codes(), b.get_X_codes())


def test_all_categorical_gives_empty_result(clean_env):
    clean_env.setenv("TARSEL_MAX_NATIVE_BYTES", "1")  # the guard is asked for 0 bytes and passes
    r = select(np.ones((5, 2)), np.zeros(5, int), is_cat=np.ones(2, np.uint8))
    assert (r.n_rows, r.n_num_cols, r.cols, r.num_col_indices) == (5, 0, [], [])
    assert r.get_X_codes().shape == (5, 0)


def test_zero_columns_pass():
    r = select(np.ones((3, 0)), np.zeros(3, int))
    assert (r.n_rows, r.n_num_cols) == (3, 0)


def test_memory_guard_refuses_code_matrix(clean_env):
    clean_env.setenv("TARSEL_MAX_NATIVE_BYTES", "1")
    with pytest.raises(MemoryError) as e:
        select(np.ones((50, 3)), np.zeros(50, int))
    assert type(e.value) is MemoryError
    assert re.fullmatch(
        r"TARSEL native OOM guard: refusing allocation/request of 0 MiB for "
        + re.escape("select_adaptive_bins_cpp X_codes_flat_int32(n=50, n_num_cols=3)")
        + r" because current RSS is \d+ MiB and the configured address-space budget is 0 MiB\. .*",
        str(e.value),
    )


def test_huge_class_count_with_binary_labels_equals_two_classes():
    X, y, _ = _table(3000)
    y = y % 2
    a = select(X, y, 1_000_000_000, frac=0.5)
    b = select(X, y, 2, frac=0.5)
    assert [(c.chosen_b, c.edges, c.ig_scores) for c in a.cols] == [(c.chosen_b, c.edges, c.ig_scores) for c in b.cols]
    assert np.array_equal(a.get_X_codes(), b.get_X_codes())


def test_longer_y_reads_first_n_labels():
    X, y, is_cat = _table(500)
    a = select(X, y, 3, is_cat, frac=0.5)
    b = select(X, np.r_[y, [2, 2, 2]], 3, is_cat, frac=0.5)
    assert [c.edges for c in a.cols] == [c.edges for c in b.cols]


# Around the counts from which the nearest-rank edges take every rank of the sample: the same
# gains as a reference that forms every rank (ratio -1 never stops the walk).
@pytest.mark.parametrize("N", [10, 37, 300])
@pytest.mark.parametrize("ties", [False, True], ids=["distinct", "ties"])
def test_counts_near_the_sample_size_score_like_explicit_ranks(N, ties):
    r = np.random.default_rng(N)
    x = r.normal(size=N)
    if ties:
        x = np.round(x * 2) / 2
    y = r.integers(0, 2, N)
    for nb in sorted({N // 2, N - 2, N - 1, N, 2 * N - 3, 2 * N - 2, 2 * N - 1, 5 * N}):
        got = select(x[:, None], y, candidates=[2, nb], ratio=-1.0).cols[0]
        b, e, g = elbow_ref(x, y, 2, [2, nb], -1.0)
        assert got.chosen_b == b == nb
        assert np.array_equal(got.edges, e)
        assert np.allclose(got.ig_scores, g, rtol=1e-12, atol=0), nb


def test_many_classes_match_numpy():
    # More classes than the running counts keep: each bin's labels are counted on their own.
    r = np.random.default_rng(8)
    n, n_cls = 3000, 120
    y = r.integers(0, n_cls, n)
    X = np.column_stack([y + r.normal(0, 20, n), r.normal(size=n), r.integers(0, 5, n).astype(float)])
    got = select(X, y, n_cls)
    for j, col in enumerate(got.cols):
        b, e, g = elbow_ref(X[:, j], y, n_cls, CANDS, 0.01)
        assert col.chosen_b == b and np.array_equal(col.edges, e)
        assert np.allclose(col.ig_scores, g, rtol=1e-12, atol=0)


HUGE_CHILD = textwrap.dedent("""
    import os, resource, sys
    import numpy as np
    import _tarsel_core as core

    d = np.load(sys.argv[1])
    X, y = d["X"], d["y"]
    m = np.zeros(X.shape[1], np.uint8)
    with open("/proc/self/statm") as f:
        mapped = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    resource.setrlimit(resource.RLIMIT_AS, (mapped + (512 << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
    out = {}
    for big in (2**28, 2**31 - 1):
        r = core.select_adaptive_bins(X, y, 2, None, m, [2, big], 0.01)
        fit = core.prepare_and_mine_l1_adaptive(X, y, None, m, m, None, [2, big], 0.01)
        out[f"{big}_codes"] = r.get_X_codes()
        for name, cols in (("sel", r.cols), ("fit", fit.adaptive_cols)):
            for c, col in enumerate(cols):
                out[f"{big}_{name}_{c}_b"] = col.chosen_b
                out[f"{big}_{name}_{c}_edges"] = np.array(col.edges)
                out[f"{big}_{name}_{c}_gains"] = np.array(col.ig_scores)
    np.savez(sys.argv[2], **out)
""")


@pytest.mark.no_sanitizer("runs under an address-space limit, which the sanitizers' shadow memory exceeds")
def test_candidate_far_beyond_the_sample_sizes_nothing(tmp_path):
    # 300 rows: column 0 is noise (the large count wins), column 1 splits the classes at its median
    # (2 bins already give every bit, so the walk stops there). The old scoring formed one edge per
    # bin of the candidate: gigabytes, which the address-space limit of the child refuses.
    r = np.random.default_rng(0)
    n = 300
    X = r.normal(size=(n, 2))
    y = (X[:, 1] > np.median(X[:, 1])).astype(np.int64)
    np.savez(tmp_path / "in.npz", X=X, y=y)
    env = dict(os.environ, OMP_NUM_THREADS="2")
    out = subprocess.run([sys.executable, "-c", HUGE_CHILD, str(tmp_path / "in.npz"), str(tmp_path / "out.npz")],
                         env=env, capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    got = np.load(tmp_path / "out.npz")
    for big in (2**28, 2**31 - 1):
        refs = [elbow_ref(X[:, c], y, 2, [2, big], 0.01) for c in range(2)]
        assert [b for b, _, _ in refs] == [big, 2]
        for c, (b, e, g) in enumerate(refs):
            for name in ("sel", "fit"):
                assert got[f"{big}_{name}_{c}_b"] == b
                assert np.array_equal(got[f"{big}_{name}_{c}_edges"], e)
                assert np.allclose(got[f"{big}_{name}_{c}_gains"], g, rtol=1e-12, atol=0)
        want = np.column_stack([codes_ref(X[:, c], e, b) for c, (b, e, _) in enumerate(refs)])
        assert np.array_equal(got[f"{big}_codes"], want)
    # The large count scores as the count of one bin per gap of the sample does.
    assert np.array_equal(got[f"{2**31 - 1}_sel_0_gains"], select(X, y, candidates=[2, n - 1]).cols[0].ig_scores)


def test_candidate_one_is_valid():
    r = select(np.arange(20.0)[:, None], np.arange(20) % 2, candidates=[1])
    assert r.cols[0].chosen_b == 1 and r.cols[0].edges == [0.0, 19.0]
    assert set(r.get_X_codes_col(0).tolist()) == {0}


# --- the result class -------------------------------------------------------------------------


@pytest.fixture
def result():
    X = np.array([[0.0, 5.0], [1.0, np.nan], [2.0, 7.0], [3.0, 8.0]] * 4)
    return select(X, np.array([0, 1, 0, 1] * 4), candidates=[2])


def test_codes_accessors(result):
    codes = result.get_X_codes()
    assert codes.dtype == np.int32 and codes.flags.c_contiguous and codes.shape == (16, 2)
    assert codes[:4, 1].tolist() == [0, -1, 1, 1]
    codes[:] = 99  # a copy: the result is unchanged
    assert np.array_equal(result.get_X_codes_col(0), result.get_X_codes()[:, 0])
    col = result.get_X_codes_col(1)
    assert col.dtype == np.int32 and col.shape == (16,)


@pytest.mark.parametrize("ci", [-1, 2])
def test_codes_col_out_of_range(result, ci):
    with pytest.raises(IndexError) as e:
        result.get_X_codes_col(ci)
    assert type(e.value) is IndexError and str(e.value) == "ci out of range in get_X_codes_col"


def test_views_lists_and_lifetime(result):
    assert result.cols is not result.cols and result.num_col_indices is not result.num_col_indices
    c = result.cols[0]
    assert c.edges is not c.edges and c.edges == c.edges
    edges, b = c.edges, c.chosen_b
    del result
    gc.collect()
    assert c.edges == edges and c.chosen_b == b  # the view keeps its result alive


# --- argument checks, in order ----------------------------------------------------------------

X8 = np.ones((8, 2))
Y8 = np.zeros(8, int)
M2 = np.zeros(2, np.uint8)
BAD = [
    ("1-D", dict(X_num=np.ones(8)), ValueError, "X_num must be 2-D, got 1-D"),
    ("0-rows", dict(X_num=np.ones((0, 2))), ValueError, "X_num has 0 rows"),
    ("2-D-before-candidates", dict(X_num=np.ones(8), candidates=[]), ValueError, "X_num must be 2-D, got 1-D"),
    ("names-before-candidates", dict(col_names=["a", 3], candidates=[]), RuntimeError, None),
    ("names-not-iterable", dict(col_names=5), TypeError, None),
    ("candidates-tuple", dict(candidates=(2, 3)), TypeError, None),
    ("candidate-not-int", dict(candidates=[2, "x"]), RuntimeError, None),
    ("candidate-too-wide", dict(candidates=[2, 1 << 40]), RuntimeError, None),
    ("candidates-empty", dict(candidates=[]), ValueError, "candidates must be non-empty"),
    ("candidate-zero", dict(candidates=[2, 0, 4]), ValueError, "candidates must be >= 1, got 0"),
    ("first-below-one", dict(candidates=[2, -3, 0]), ValueError, "candidates must be >= 1, got -3"),
    ("candidates-before-y", dict(candidates=[], y=Y8[:3]), ValueError, "candidates must be non-empty"),
    ("y-short", dict(y=Y8[:7]), ValueError, "y has 7 labels, fewer than the 8 rows of X_num"),
    ("y-2-D", dict(y=Y8[:, None]), ValueError, "y must be 1-D, got 2-D"),
    ("seed-negative", dict(adaptive_binning_sample_random_state=-1), TypeError, None),
]


@pytest.mark.parametrize("kwargs, exc, msg", [b[1:] for b in BAD], ids=[b[0] for b in BAD])
def test_rejects(kwargs, exc, msg):
    args = dict(X_num=X8, y=Y8, n_cls=2, col_names=None, is_cat=M2, candidates=[2, 4], ratio=0.01)
    args.update(kwargs)
    with pytest.raises(exc) as e:
        core.select_adaptive_bins(**args)
    assert type(e.value) is exc
    if msg is not None:
        assert str(e.value) == msg

"""The two general fused fits at the Python boundary: argument checks in their order and with their
texts, the dtype, layout and mask forms they accept, and the allocation-failure texts."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _tarsel_core as core
from fit_tables import CATS, IS_CAT, IS_INT, X, Y


def general(**kw):
    args = dict(X_num=X, y=Y, B=3, col_names=None, is_cat=IS_CAT, is_int=IS_INT, X_cat_raw=CATS, K=50)
    args.update(kw)
    return core.prepare_and_mine_l1(**args)


def adaptive(**kw):
    args = dict(X_num=X, y=Y, col_names=None, is_cat=IS_CAT, is_int=IS_INT, X_cat_raw=CATS, candidates=[2, 3, 4],
                ratio=0.01, K=50)
    args.update(kw)
    return core.prepare_and_mine_l1_adaptive(**args)


def summary(r):
    rows, cols = r.get_coo()
    return ([(p.items, p.utility, p.ig) for p in r.patterns], rows.tolist(), cols.tolist(), r.td.item_map,
            r.td.all_edges)


SHARED_BAD = [
    ("1-D", dict(X_num=np.ones(40)), ValueError, "X_num must be 2-D, got 1-D"),
    ("3-D", dict(X_num=np.ones((40, 4, 1))), ValueError, "X_num must be 2-D, got 3-D"),
    ("0-rows", dict(X_num=np.ones((0, 4))), ValueError, "X_num has 0 rows"),
    ("list", dict(X_num=X.tolist()), TypeError, None),
    ("2-D-before-K", dict(X_num=np.ones(40), K=0), ValueError, "X_num must be 2-D, got 1-D"),
    ("K-zero", dict(K=0), ValueError, "K (topK) must be > 0, got 0"),
    ("G-negative", dict(G=-0.5), ValueError, "G must be >= 0, got -0.500000"),
    ("K-before-y", dict(K=-3, y=Y[:5]), ValueError, "K (topK) must be > 0, got -3"),
    ("y-short", dict(y=Y[:39]), ValueError, "y has 39 labels, fewer than the 40 rows of X_num"),
    ("y-2-D", dict(y=Y[:, None]), ValueError, "y must be 1-D, got 2-D"),
    ("label-range", dict(y=np.r_[Y[:-1], 2147483647]), ValueError, "y labels must be below 2147483647"),
    ("y-before-names", dict(y=Y[:3], col_names=5), ValueError, "y has 3 labels, fewer than the 40 rows of X_num"),
    ("names-not-iterable", dict(col_names=5), TypeError, None),
    ("name-not-text", dict(col_names=["a", 3, "c", "d"]), RuntimeError, None),
    ("cats-not-iterable", dict(X_cat_raw=5), TypeError, None),
    ("is-cat-short-with-cats", dict(is_cat=IS_CAT[:3]), ValueError,
     "is_cat must be 1-D with at least one entry per column"),
    ("cats-too-short", dict(X_cat_raw=[None, None, ["a"] * 39, None]), IndexError, "list index out of range"),
    ("cats-object-array-too-short", dict(X_cat_raw=[None, None, np.array(["a"] * 39, dtype=object), None]), IndexError,
     "list index out of range"),
    ("object-table", dict(X_num=np.array([["a"] * 4] * 40, dtype=object)), ValueError,
     "X_num must be convertible to a C-contiguous float64 array"),
]
GENERAL_BAD = SHARED_BAD + [
    ("precoded-short", dict(is_precoded=np.zeros(3)), ValueError, "is_precoded has 3 entries, fewer than the 4 columns of X_num"),
    ("precoded-not-numbers", dict(is_precoded=["x", "y", "z", "w"]), TypeError,
     "is_precoded must be convertible to a uint8 array"),
    ("cats-before-precoded", dict(X_cat_raw=5, is_precoded=np.zeros(1)), TypeError, None),
]
ADAPTIVE_BAD = SHARED_BAD + [
    ("candidates-empty", dict(candidates=[]), ValueError, "candidates must be non-empty"),
    ("candidate-zero", dict(candidates=[2, 0]), ValueError, "candidates must be >= 1, got 0"),
    ("candidates-tuple", dict(candidates=(2, 3)), TypeError, None),
    ("candidate-not-int", dict(candidates=[2, "x"]), RuntimeError, None),
    ("cats-before-candidates", dict(X_cat_raw=5, candidates=[]), TypeError, None),
    ("candidates-before-dtype", dict(candidates=[], X_num=np.array([["a"] * 4] * 40, dtype=object)), ValueError,
     "candidates must be non-empty"),
    ("seed-negative", dict(adaptive_binning_sample_random_state=-1), TypeError, None),
]


REJECTS = [(general,) + b[1:] for b in GENERAL_BAD] + [(adaptive,) + b[1:] for b in ADAPTIVE_BAD]


@pytest.mark.parametrize("fitter, kwargs, exc, msg", REJECTS,
                         ids=["general-" + b[0] for b in GENERAL_BAD] + ["adaptive-" + b[0] for b in ADAPTIVE_BAD])
def test_rejects(fitter, kwargs, exc, msg):
    with pytest.raises(exc) as e:
        fitter(**kwargs)
    assert type(e.value) is exc
    if msg is not None:
        assert str(e.value) == msg


def test_short_is_cat_without_cats_means_not_categorical():
    a = general(is_cat=IS_CAT[:2], X_cat_raw=None)
    b = general(is_cat=np.zeros(4, np.uint8), X_cat_raw=None)
    assert summary(a) == summary(b) and a.td.is_cat_v == [0, 0, 0, 0]


# Every accepted form of the table holds the same values as X.
TABLES = [
    ("f64-F", lambda: np.asfortranarray(X)),
    ("f64-big-endian", lambda: X.astype(">f8")),
    ("f64-strided", lambda: np.repeat(X, 2, axis=1)[:, ::2]),
    ("int64", lambda: np.rint(X * 4).astype(np.int64)),
    ("f32-C", lambda: X.astype(np.float32)),
    ("f32-F", lambda: np.asfortranarray(X.astype(np.float32))),
    ("f32-big-endian", lambda: X.astype(np.float32).astype(">f4")),
]


@pytest.mark.parametrize("make", [t[1] for t in TABLES], ids=[t[0] for t in TABLES])
@pytest.mark.parametrize("fitter", [general, adaptive], ids=["general", "adaptive"])
def test_table_forms(make, fitter):
    T = make()
    ref = np.ascontiguousarray(T, dtype=np.float64)
    assert summary(fitter(X_num=T)) == summary(fitter(X_num=ref))


# Every accepted form of a categorical column holds the same cells (an object array is read in
# place, the others through their list of values).
CAT_CELLS = CATS[2].copy()
CAT_CELLS[[3, 11]] = None
CAT_CELLS[7] = np.nan
CAT_FORMS = [
    ("list", lambda c: c.tolist()),
    ("object-array", lambda c: c),
    ("object-array-strided", lambda c: np.repeat(c, 2)[::2]),
    ("object-array-longer", lambda c: np.r_[c, np.array(["z"], dtype=object)]),
    ("tuple", lambda c: tuple(c.tolist())),
]


@pytest.mark.parametrize("form", [f[1] for f in CAT_FORMS], ids=[f[0] for f in CAT_FORMS])
@pytest.mark.parametrize("fitter", [general, adaptive], ids=["general", "adaptive"])
def test_categorical_column_forms(form, fitter):
    ref = fitter(X_cat_raw=[None, None, CAT_CELLS.tolist(), None])
    assert summary(fitter(X_cat_raw=[None, None, form(CAT_CELLS), None])) == summary(ref)
    assert ref.td.cat_categories[2] == ["a", "b", "c"]


MASKS = [
    ("bool", lambda m: m.astype(bool)),
    ("list", lambda m: m.tolist()),
    ("int64-twos", lambda m: m.astype(np.int64) * 2),
    ("strided", lambda m: np.repeat(m, 2)[::2]),
    ("longer", lambda m: np.r_[m, 1, 1]),
]


@pytest.mark.parametrize("form", [m[1] for m in MASKS], ids=[m[0] for m in MASKS])
def test_mask_forms(form):
    pre = np.array([0, 0, 0, 1], np.uint8)
    want = summary(general(is_precoded=pre))
    assert summary(general(is_cat=form(IS_CAT), is_int=form(IS_INT), is_precoded=form(pre))) == want


def test_precoded_reads_its_first_p_entries():
    assert summary(general(is_precoded=np.array([[0, 0], [0, 1], [1, 1]]))) == summary(
        general(is_precoded=np.array([0, 0, 0, 1])))
    assert general(is_precoded=None).td.is_precoded_v == [0, 0, 0, 0]


CHILD = textwrap.dedent("""
    import os, resource, sys
    import numpy as np
    import _tarsel_core as core

    # 4 million rows: the labels alone take more than the room left under the cap.
    X = np.zeros((4_000_000, 1))
    y = np.zeros(4_000_000, np.int64)
    m = np.zeros(1, np.uint8)
    with open("/proc/self/statm") as f:
        mapped = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    resource.setrlimit(resource.RLIMIT_AS, (mapped + (24 << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
    try:
        if sys.argv[1] == "general":
            core.prepare_and_mine_l1(X, y, 2, None, m, m, None)
        else:
            core.prepare_and_mine_l1_adaptive(X, y, None, m, m, None, [2, 3], 0.01)
    except MemoryError as e:
        print(type(e).__name__ + ": " + str(e))
    else:
        print("no error")
""")


@pytest.mark.parametrize("which, text", [
    ("general", "TARSEL native OOM during fused prepare_and_mine_l1"),
    ("adaptive", "TARSEL native OOM during fused adaptive prepare_and_mine_l1"),
])
@pytest.mark.no_sanitizer("needs a real allocation failure; ASan ends the process on one instead")
def test_allocation_failure_text(which, text):
    env = dict(os.environ, TARSEL_MAX_NATIVE_BYTES=str(10**15), OMP_NUM_THREADS="1")
    out = subprocess.run([sys.executable, "-c", CHILD, which], env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "MemoryError: " + text

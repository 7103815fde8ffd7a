"""The general and adaptive fused single-item fits at the sizes of their goals.

1. 500,000 x (40 numeric + 10 categorical columns of 50 categories), B = 10, K = 200, the training
   matrix as CSR: ours is prepare_and_mine_l1 + get_csr. Against
   - scikit-learn: KBinsDiscretizer(encode="onehot", strategy="quantile") on the numeric columns,
     OneHotEncoder on the categorical ones, mutual_info_classif(discrete_features=True) with
     SelectKBest(k=200) on the stacked one-hot CSR (n_jobs = our thread count). It selects by mutual
     information, not by utility, so its 200 columns are not ours: the check is that both give a
     CSR of 200 columns with at most one entry per source column in each row;
   - the classic road: prepare_transactions + mine_patterns(L=1) + build_train_matrix_csr; how many
     of its patterns are ours (its utilities are rounded to 6 decimals) and with equal columns is
     printed;
   and the peak resident size above the input of ours and of the classic road, each in a fresh
   process. Goals: 3x scikit-learn, 1.5x the classic road, at most half its peak. By default
   scikit-learn is timed on the first fifth of the rows and scaled (its steps grow linearly with the
   rows); `--full` times it on every row.
2. The same table with B = -1 (automatic count per column): at most 3x the time of B = 10.
3. 200,000 rows of 10 categorical columns of 20,000 categories against the same rows with 50:
   within 2x.
4. The adaptive fit on 500,000 x 50 numeric columns against select_adaptive_bins + get_X_codes +
   prepare_and_mine_l1 on the codes as pre-coded columns (same patterns): faster, and a peak
   lower by at least the code matrix.
"""
import functools
import pathlib
import sys

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from common import median_time, peak_above_resident, row  # noqa: E402

import _tarsel_core as core  # noqa: E402

N, P_NUM, P_CAT, K = 500_000, 40, 10, 200
CANDS = [2, 3, 4, 6, 8, 12, 16]


def make_table(n=N, p_num=P_NUM, p_cat=P_CAT, n_categories=50, seed=0):
    rng = np.random.default_rng(seed)
    y = rng.integers(0, 2, n).astype(np.int64)
    X = np.zeros((n, p_num + p_cat))
    X[:, :p_num] = rng.normal(size=(n, p_num)) + y[:, None] * np.linspace(0.0, 1.0, p_num)[None, :]
    vocab = np.array([f"c{v}" for v in range(n_categories)], dtype=object)
    cats = [None] * p_num + [vocab[(rng.integers(0, n_categories, n) + y * rng.integers(0, 3, n)) % n_categories]
                             for _ in range(p_cat)]
    is_cat = np.r_[np.zeros(p_num, np.uint8), np.ones(p_cat, np.uint8)]
    return np.ascontiguousarray(X), y, cats, is_cat


def ours(X, y, cats, is_cat, B=10):
    r = core.prepare_and_mine_l1(X, y, B, None, is_cat, np.zeros(len(is_cat), np.uint8), cats, K=K)
    return r, r.get_csr(X.shape[0], len(r.patterns))


def classic(X, y, cats, is_cat, B=10):
    td = core.prepare_transactions(X, y, B, None, is_cat, np.zeros(len(is_cat), np.uint8), cats)
    patterns = core.mine_patterns(td, y, 2, K, 1, 0.0)
    return td, patterns, core.build_train_matrix_csr(td, patterns)


def sklearn_road(X, y, cats, is_cat, threads, B=10):
    from sklearn.feature_selection import SelectKBest, mutual_info_classif
    from sklearn.preprocessing import KBinsDiscretizer, OneHotEncoder
    num = X[:, is_cat == 0]
    kb = KBinsDiscretizer(n_bins=B, encode="onehot", strategy="quantile", quantile_method="linear", subsample=None)
    A = kb.fit_transform(num)
    C = OneHotEncoder().fit_transform(np.column_stack([c for c in cats if c is not None]))
    M = sp.hstack([A, C], format="csr")
    score = functools.partial(mutual_info_classif, discrete_features=True, n_jobs=threads)
    return SelectKBest(score, k=K).fit_transform(M, y).tocsr()


def check_classic(r, indptr, indices, classic_out):
    """Same items (by label) in the same order and the same rows per pattern as the classic road."""
    td, patterns, (c_indptr, c_indices) = classic_out
    ours_items = [r.td.item_map[p.items[0]] for p in r.patterns]
    classic_items = sorted(((-p.utility, td.item_map[p.items[0]]) for p in patterns))
    same = len(set(ours_items) & {s for _, s in classic_items})
    mine = sp.csr_matrix((np.ones(len(indices)), indices, indptr), shape=(len(indptr) - 1, len(r.patterns)))
    theirs = sp.csr_matrix((np.ones(len(c_indices)), c_indices, c_indptr), shape=(len(c_indptr) - 1, len(patterns)))
    col_of = {td.item_map[p.items[0]]: j for j, p in enumerate(patterns)}
    equal_cols = sum(1 for j, s in enumerate(ours_items)
                     if s in col_of and (mine[:, j] != theirs[:, col_of[s]]).nnz == 0)
    return same, equal_cols


def peak(call):
    here = str(pathlib.Path(__file__).resolve().parent)
    setup = "import bench_fused_l1 as b\nX, y, cats, is_cat = b.make_table()"
    return peak_above_resident(here, setup, call)


def adaptive_two_step(X, y, p):
    m = np.zeros(p, np.uint8)
    sel = core.select_adaptive_bins(X, y, 2, None, m, CANDS, 0.01)
    codes = sel.get_X_codes().astype(np.float32)
    codes[codes < 0] = np.nan
    return core.prepare_and_mine_l1(codes, y, 2, None, m, m, None, is_precoded=np.ones(p, np.uint8), K=K)


def adaptive_fused(X, y, p):
    m = np.zeros(p, np.uint8)
    return core.prepare_and_mine_l1_adaptive(X, y, None, m, m, None, CANDS, 0.01, K=K)


def main(full=False):
    threads = core.openmp_get_max_threads()
    X, y, cats, is_cat = make_table()
    got = []
    t_ours = median_time(lambda: got.append(ours(X, y, cats, is_cat)), repeat=2, warmup=0)
    r, (indptr, indices) = got[-1]
    out = []
    t_classic = median_time(lambda: out.append(classic(X, y, cats, is_cat)), repeat=1, warmup=0)
    same, equal = check_classic(r, indptr, indices, out[-1])
    row(f"fused L=1 {N}x({P_NUM}+{P_CAT}) B=10 K={K} vs classic road (goal 1.5x)", t_ours, t_classic)
    print(f"  {same}/{len(r.patterns)} patterns also chosen by the classic road (its utilities are rounded to "
          f"6 decimals), {equal} of them with equal matrix columns", flush=True)
    sk = []
    m = N if full else N // 5
    t_sk = median_time(lambda: sk.append(sklearn_road(X[:m], y[:m], [None if c is None else c[:m] for c in cats],
                                                      is_cat, threads)), repeat=1, warmup=0) * (N / m)
    M = sk[-1]
    assert M.shape == (m, K) and len(indptr) == N + 1 and len(r.patterns) == K
    assert np.diff(indptr).max() <= X.shape[1] and np.diff(M.indptr).max() <= X.shape[1]
    row(f"fused L=1 {N}x({P_NUM}+{P_CAT}) B=10 K={K} vs scikit-learn (goal 3x)", t_ours, t_sk)
    if not full:
        print(f"  scikit-learn timed on the first {m} rows and scaled to {N} (--full: every row)", flush=True)
    del out, sk, M

    t_auto = median_time(lambda: ours(X, y, cats, is_cat, B=-1), repeat=1, warmup=0)
    print(f"  B=-1: {t_auto:.3f} s, {t_auto / t_ours:.2f}x the time of B=10 (goal at most 3x)", flush=True)

    p_ours = peak("b.ours(X, y, cats, is_cat)")
    p_classic = peak("b.classic(X, y, cats, is_cat)")
    print(f"  peak RSS above the input: ours {p_ours / 2**20:.0f} MiB, classic road {p_classic / 2**20:.0f} MiB "
          f"({p_ours / p_classic:.2f}x; goal at most 0.5x)", flush=True)
    del X, cats, got, r

    Xs, ys, cs, ms = make_table(200_000, 0, 10, 50, seed=1)
    Xl, yl, cl, ml = make_table(200_000, 0, 10, 20_000, seed=1)
    t50 = median_time(lambda: ours(Xs, ys, cs, ms), repeat=3)
    t20k = median_time(lambda: ours(Xl, yl, cl, ml), repeat=3)
    print(f"  200000 rows x 10 categorical: 20000 categories {t20k:.3f} s, 50 categories {t50:.3f} s "
          f"({t20k / t50:.2f}x; goal at most 2x)", flush=True)
    del Xs, cs, Xl, cl

    rng = np.random.default_rng(2)
    ya = rng.integers(0, 2, N).astype(np.int64)
    Xa = np.ascontiguousarray(rng.normal(size=(N, 50)) + ya[:, None] * np.linspace(0.0, 1.5, 50)[None, :])
    fa, ta = [], []
    t_fused = median_time(lambda: fa.append(adaptive_fused(Xa, ya, 50)), repeat=1, warmup=0)
    t_two = median_time(lambda: ta.append(adaptive_two_step(Xa, ya, 50)), repeat=1, warmup=0)
    assert [(p.items, p.utility) for p in fa[-1].patterns] == [(p.items, p.utility) for p in ta[-1].patterns]
    row(f"adaptive fused L=1 {N}x50 vs select_adaptive_bins + codes + prepare_and_mine_l1", t_fused, t_two)
    here = str(pathlib.Path(__file__).resolve().parent)
    setup = ("import numpy as np\nimport bench_fused_l1 as b\nrng = np.random.default_rng(2)\n"
             f"y = rng.integers(0, 2, {N}).astype(np.int64)\n"
             f"X = np.ascontiguousarray(rng.normal(size=({N}, 50)) + y[:, None] * np.linspace(0.0, 1.5, 50)[None, :])")
    p_fused = peak_above_resident(here, setup, "b.adaptive_fused(X, y, 50)")
    p_two = peak_above_resident(here, setup, "b.adaptive_two_step(X, y, 50)")
    print(f"  peak RSS above the input: fused {p_fused / 2**20:.0f} MiB, two steps {p_two / 2**20:.0f} MiB; "
          f"lower by {(p_two - p_fused) / 2**20:.0f} MiB (goal at least the code matrix, "
          f"{4 * N * 50 / 2**20:.0f} MiB)", flush=True)


if __name__ == "__main__":
    main(full="--full" in sys.argv)

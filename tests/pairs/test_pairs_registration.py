"""Registration of the pair-feature functions: order, keyword names, defaults, docstrings, and the
cache class's shape (no docstring, no constructor arguments, no pickling)."""
import pickle

import numpy as np
import pytest

import _tarsel_core as core

CSC_DOC = "Score final downstream CSC columns by IG and return scores plus a topK mask."
DOCS = {
    "score_pair_candidates": "Score product/absolute-difference/sum/signed-difference pair candidates on observed "
                             "source pairs with adaptive-binned IG.",
    "score_pair_candidates_bounded": "Score pair candidates natively and return (candidates, total_candidate_count). "
                                     "When top_k >= 0, every candidate is still scored exactly, but only the same "
                                     "sorted top-k candidates are materialized as Python dictionaries.",
    "transform_pair_features": "Generate standardized augmented pair features natively; unavailable pairs use "
                               "per-pair reference values.",
    "select_interaction_information_features": "Select source features for augmented pair generation using native "
                                               "interaction-information scoring.",
    "select_pair_aware_adaptive_bins": "Native pair-aware adaptive bin-count selection for "
                                       "interaction_relaxed_mining: scores candidate bin counts per column by joint "
                                       "information against its known best-partner column(s) instead of purely "
                                       "marginal information against the target.",
    "AugmentedPairCache": None,
    "strict_topk_filter_dense": "Score dense downstream columns by IG and return scores plus a topK mask.",
    "strict_topk_filter_csc": CSC_DOC,
    "strict_topk_filter_csc64": CSC_DOC,
}
METHOD_DOCS = {
    "select_interaction_information_features": "Dataset/fold-scoped native cache for interaction-information "
                                               "source selection.",
    "score_pair_candidates": "Dataset/fold-scoped native cache for exact bounded pair-candidate scoring.",
}


def docstring(fn):
    """The docstring pybind11 puts after the signature line."""
    parts = fn.__doc__.split("\n\n", 1)
    return parts[1].strip() if len(parts) > 1 else ""


def test_registration_order_after_the_openmp_controls():
    names = list(core.__dict__)
    assert [n for n in names if n in DOCS] == list(DOCS)
    assert names.index("openmp_set_num_threads") < names.index("score_pair_candidates")


@pytest.mark.parametrize("name", [n for n in DOCS if n != "AugmentedPairCache"])
def test_docstrings(name):
    assert docstring(getattr(core, name)) == DOCS[name]


def test_cache_class_shape():
    assert core.AugmentedPairCache.__doc__ is None
    for name, doc in METHOD_DOCS.items():
        assert docstring(getattr(core.AugmentedPairCache, name)) == doc
    for name in ("clear", "stats"):
        assert docstring(getattr(core.AugmentedPairCache, name)) == ""
    with pytest.raises(TypeError):
        core.AugmentedPairCache(1)
    with pytest.raises(TypeError):
        pickle.dumps(core.AugmentedPairCache())


def test_keywords_and_defaults():
    X = np.array([[1.0, 4.0], [2.0, 3.0], [3.0, 1.0], [4.0, 2.0]])
    y = [0, 1, 0, 1]
    kw = {"X": X, "y": y, "col_names": ["a", "b"]}
    assert core.score_pair_candidates(**kw) == core.score_pair_candidates(X, y, ["a", "b"])
    assert core.score_pair_candidates_bounded(**kw) == core.score_pair_candidates_bounded(**kw, top_k=-1)
    assert core.select_interaction_information_features(**kw, aug_feature_size=5) == \
        core.select_interaction_information_features(**kw, aug_feature_size=5, ii_partner_size=None)
    cache = core.AugmentedPairCache()
    assert cache.score_pair_candidates(**kw) == core.score_pair_candidates_bounded(**kw, top_k=-1)
    assert cache.select_interaction_information_features(**kw, aug_feature_size=5) == \
        core.select_interaction_information_features(**kw, aug_feature_size=5)
    assert cache.stats()["score_entries"] == cache.stats()["select_entries"] == 1
    out = core.transform_pair_features(X=X, left_indices=[0], right_indices=[1], op_codes=[2], reference_values=[0.0],
                                       means=[0.0], scales=[1.0])
    assert out[:, 0].tolist() == [5.0, 5.0, 4.0, 6.0]
    got = core.select_pair_aware_adaptive_bins(**kw, candidate_bins=[2], pair_indices=[[0, 1]],
                                               min_marginal_gain_ratio=0.1, pair_aware_threshold_ratio=0.9,
                                               pair_aware_max_bins=4)
    assert got["chosen_b"] == {"a": 2, "b": 2}
    dense = core.strict_topk_filter_dense(X=X, y=y, discrete_mask=[0, 0], top_k=1, max_bins=2)
    for name in ("strict_topk_filter_csc", "strict_topk_filter_csc64"):
        csc = getattr(core, name)(data=X.T.ravel(), indices=[0, 1, 2, 3] * 2, indptr=[0, 4, 8], n_rows=4, n_cols=2,
                                  y=y, discrete_mask=[0, 0], top_k=1, max_bins=2)
        np.testing.assert_array_equal(csc[0], dense[0])
        np.testing.assert_array_equal(csc[1], dense[1])

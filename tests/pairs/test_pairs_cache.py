"""AugmentedPairCache: identity on hits, the statistics, clear, what the dataset key sees, and what
failures count."""
import numpy as np
import pytest

import _tarsel_core as core

STAT_KEYS = ["select_requests", "select_hits", "select_misses", "select_entries", "score_requests", "score_hits",
             "score_misses", "score_entries"]


@pytest.fixture
def data():
    rng = np.random.default_rng(0)
    X = np.round(rng.normal(size=(40, 3)) * 8) / 8  # exact in float32 too
    y = (X[:, 0] > 0).astype(np.int64)
    return X, y, ["a", "b", "c"]


def stats(cache):
    s = cache.stats()
    assert list(s) == STAT_KEYS
    return [s[k] for k in STAT_KEYS]


def test_hits_return_the_stored_object(data):
    X, y, names = data
    cache = core.AugmentedPairCache()
    first = cache.score_pair_candidates(X, y, names)
    assert first == core.score_pair_candidates_bounded(X, y, names, -1)
    assert cache.score_pair_candidates(X, y, names, top_k=-1) is first
    assert stats(cache) == [0, 0, 0, 0, 2, 1, 1, 1]
    chosen = cache.select_interaction_information_features(X, y, names, 2)
    assert chosen == core.select_interaction_information_features(X, y, names, 2, None)
    assert cache.select_interaction_information_features(X, y, names, 2, ii_partner_size=None) is chosen
    assert stats(cache) == [2, 1, 1, 1, 2, 1, 1, 1]
    chosen.append("changed")  # shared with the cache
    assert cache.select_interaction_information_features(X, y, names, 2)[-1] == "changed"


def test_clear(data):
    X, y, names = data
    cache = core.AugmentedPairCache()
    first = cache.score_pair_candidates(X, y, names, 3)
    cache.select_interaction_information_features(X, y, names, 1)
    assert cache.clear() is None
    assert stats(cache) == [0] * 8
    again = cache.score_pair_candidates(X, y, names, 3)
    assert again is not first and again == first
    assert stats(cache) == [0, 0, 0, 0, 1, 0, 1, 1]


def variants(X, y, names):
    """(description, score arguments, select arguments, (score hit, select hit)) against the originals."""
    neg_zero = X.copy()
    neg_zero[0, 0] = 0.0
    flipped = neg_zero.copy()
    flipped[0, 0] = -0.0
    return [
        ("float32 of equal values", (X.astype(np.float32), y, names, -1), (X.astype(np.float32), y, names, 2, None),
         (True, True)),
        ("Fortran order", (np.asfortranarray(X), y, names, -1), (np.asfortranarray(X), y, names, 2, None),
         (True, True)),
        ("list of lists", (X.tolist(), y.tolist(), names, -1), (X.tolist(), y.tolist(), names, 2, None),
         (True, True)),
        ("int32 labels", (X, y.astype(np.int32), names, -1), (X, y.astype(np.int32), names, 2, None), (True, True)),
        ("other names", (X, y, ["a", "b", "d"], -1), (X, y, ["a", "b", "d"], 2, None), (False, False)),
        ("names joined differently", (X, y, ["ab", "", "c"], -1), (X, y, ["ab", "", "c"], 2, None), (False, False)),
        ("other top_k / aug", (X, y, names, 5), (X, y, names, 3, None), (False, False)),
        ("partner 0 is not None", (X, y, names, -1), (X, y, names, 2, 0), (True, False)),
        ("other labels", (X, 1 - y, names, -1), (X, 1 - y, names, 2, None), (False, False)),
    ], (neg_zero, flipped)


def test_what_the_key_sees(data):
    X, y, names = data
    rows, (zero, neg_zero) = variants(X, y, names)
    for what, score_args, select_args, hit in rows:
        cache = core.AugmentedPairCache()
        cache.score_pair_candidates(X, y, names, -1)
        cache.select_interaction_information_features(X, y, names, 2, None)
        cache.score_pair_candidates(*score_args)
        cache.select_interaction_information_features(*select_args)
        s = cache.stats()
        assert (s["score_hits"], s["select_hits"]) == tuple(int(h) for h in hit), what
        assert (s["score_entries"], s["select_entries"]) == tuple(1 if h else 2 for h in hit), what
    cache = core.AugmentedPairCache()
    cache.score_pair_candidates(zero, y, names)
    cache.score_pair_candidates(neg_zero, y, names)  # -0.0 has other bytes than 0.0
    assert stats(cache)[4:] == [2, 0, 2, 2]


def test_partner_size_keys(data):
    X, y, names = data
    cache = core.AugmentedPairCache()
    for s in (None, 0, 1, 1, 0, None):
        cache.select_interaction_information_features(X, y, names, 3, s)
    assert stats(cache)[:4] == [6, 3, 3, 3]


FAILURES = [
    # (call, exception, message, stats after)
    (lambda c, X, y, n: c.score_pair_candidates(X[:, 0], y, n), ValueError, "X must be a 2D array.", [0] * 8),
    (lambda c, X, y, n: c.score_pair_candidates(X, y[:, None], n), ValueError, "y must be a 1D array.", [0] * 8),
    (lambda c, X, y, n: c.select_interaction_information_features(X[:, 0], y, n, 2), ValueError,
     "X must be a 2D array.", [0] * 8),
    (lambda c, X, y, n: c.select_interaction_information_features(X, y, n, 0, "two"), RuntimeError, None, [0] * 8),
    (lambda c, X, y, n: c.score_pair_candidates(X, np.r_[y[:-1], 0.5], n), ValueError,
     "y values must convert to int64 without change.", [0] * 8),
    (lambda c, X, y, n: c.score_pair_candidates(X, y[:-1], n), ValueError, "X and y row counts do not match.",
     [0, 0, 0, 0, 1, 0, 1, 0]),
    (lambda c, X, y, n: c.select_interaction_information_features(X, y, n[:2], 2), ValueError,
     "col_names length does not match X columns.", [1, 0, 1, 0, 0, 0, 0, 0]),
]


@pytest.mark.parametrize("call, exc, msg, after", FAILURES, ids=[
    "score-X-1d", "score-y-2d", "select-X-1d", "partner-not-int", "y-lossy", "rows-after-key", "names-after-key"])
def test_what_failures_count(data, call, exc, msg, after):
    X, y, names = data
    cache = core.AugmentedPairCache()
    with pytest.raises(exc) as e:
        call(cache, X, y, names)
    assert type(e.value) is exc
    if msg is not None:
        assert str(e.value) == msg
    assert stats(cache) == after

import math
import pickle

import numpy as np
import pytest

import _tarsel_core as core


def test_pattern_entry_fields_and_fresh_items(small_store):
    td, y = small_store
    pats = core.mine_patterns(td, y, 2, 5, 1, 0.0)
    p = pats[1]
    assert (p.utility, p.items) == (4.0, [1]) and p.ig == pytest.approx(math.log(2), rel=1e-15)
    got = p.items
    got.append(99)
    assert p.items == [1]  # a new list at every access
    pats.clear()
    assert core.mine_patterns(td, y, 2, 5, 1, 0.0)[1].items == [1]


def _restore(state):
    p = core.PatternEntry.__new__(core.PatternEntry)
    p.__setstate__(state)
    return p


def test_pickled_form_and_round_trip(small_store):
    td, y = small_store
    p = core.mine_patterns(td, y, 2, 5, 1, 0.0)[0]
    state = p.__getstate__()
    assert type(state) is tuple and len(state) == 3
    assert type(state[0]) is float and type(state[1]) is list and type(state[2]) is float
    assert state == (p.utility, p.items, p.ig)
    q = pickle.loads(pickle.dumps(p))
    assert (q.utility, q.items, q.ig) == (p.utility, p.items, p.ig)

    nan_entry = _restore((2.5, (7, 3), float("nan")))
    back = pickle.loads(pickle.dumps(nan_entry, protocol=pickle.HIGHEST_PROTOCOL))
    assert back.utility == 2.5 and back.items == [7, 3] and math.isnan(back.ig)
    ints = _restore((1, [np.int64(4)], 0))  # ints are taken as floats, any integer sequence as items
    assert type(ints.utility) is float and ints.items == [4] and ints.ig == 0.0


@pytest.mark.parametrize("state, n", [((1.0, [1]), 2), ((1.0, [1], 0.0, 9), 4), ((), 0)], ids=["2", "4", "0"])
def test_setstate_wrong_length(state, n):
    with pytest.raises(RuntimeError) as e:
        _restore(state)
    assert type(e.value) is RuntimeError
    assert str(e.value) == f"PatternEntry.__setstate__: expected 3-tuple, got {n}"


def test_setstate_wrong_kinds():
    with pytest.raises(TypeError):
        _restore([1.0, [1], 0.0])
    with pytest.raises(RuntimeError):
        _restore((1.0, ["a"], 0.0))
    with pytest.raises(RuntimeError):
        _restore((1.0, [2**40], 0.0))


def test_augmented_result_views_keep_the_result_alive(make_store):
    import gc
    import weakref

    td = make_store([[(1, 3.0), (2, 1.0)], [(1, 3.0)], [(2, 2.0), (3, 1.0)], [(3, 1.0)]], 3, [0, 1, 2])
    y = np.array([0, 0, 1, 1])
    res = core.mine_patterns_l2_augmented_patterns(td, y, 2, 4, 0.0, [1], 2)
    pats, rel = res.patterns, res.relaxed_patterns
    assert pats and rel and res.patterns is not pats  # a new list at every access
    want = [(p.utility, p.items, p.ig) for p in pats + rel]
    ref = weakref.ref(res)
    del res
    gc.collect()
    assert ref() is not None  # held by its views
    assert [(p.utility, p.items, p.ig) for p in pats + rel] == want
    with pytest.raises(AttributeError):
        rel[0].ig = 0.0
    del pats, rel
    gc.collect()
    assert ref() is None
    empty = core.mine_patterns_l2_augmented_patterns(td, y, 2, 4, 100.0, [], 0)
    assert empty.patterns == [] and empty.relaxed_patterns == []

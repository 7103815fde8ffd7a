import numpy as np
import pytest

import _tarsel_core as core

FIELDS = ["RIU", "item_iu", "item_twu", "item_col", "nb_col", "all_edges", "col_min", "col_range", "is_cat_v",
          "is_int_v", "is_precoded_v", "cat_categories"]


def test_default_store():
    td = core.TransactionDataCpp()
    assert td.bkey_stride == 10000
    for f in FIELDS:
        assert getattr(td, f) == []
    assert td.bn2id == {} and td.item_map == {} and td.transactions == []
    assert td.riu_thresh(1) == 0.0
    assert td.memory_usage_bytes() == 584


def test_explicit_rows():
    td = core.TransactionDataCpp([[(1, 0.5), (2, 1.5)], [(2, 2.0)]])
    assert td.item_col == [0, 1]
    assert td.item_iu == [0.5, 1.5]
    assert td.RIU == [0.5, 3.5]
    assert td.item_twu == [2.0, 4.0]
    assert td.item_map == {1: "1", 2: "2"}
    assert td.transactions == [[(1, 0.5), (2, 1.5)], [(2, 2.0)]]
    assert td.bkey_stride == 10000 and td.nb_col == [] and td.bn2id == {}
    # 584 + rows (24 x 2 + 4 x 2 + 24 + 4 x 1 + 24) + three per-item tables (8 x 2 each)
    # + per-row utilities (24 x 2 + 8 x 2 + 24 + 8 x 1 + 24) + item_col (4 x 2)
    # + two labels in short-string storage (15 + 68 each)
    assert td.memory_usage_bytes() == 584 + 108 + 48 + 120 + 8 + 2 * (15 + 68)


ROWS = [
    ([[(-1, 7.0)]], 0, [[(-1, 0.0)]]),
    ([[(-1, 7.0), (1, 1.0)]], 0, [[(1, 1.0)]]),
    ([[(0, 1.0)]], 0, [[]]),
    ([[(1, 1.0), (-3, 2.0), (0, 5.0), (2, 2.0)]], 0, [[(1, 1.0), (2, 2.0)]]),
    ([[(1, 1.0), (1, 2.0)]], 0, [[(1, 1.0), (1, 2.0)]]),
    ([[(1, 0.0), (2, 1.0)], [(1, 3.0)]], 0, [[(1, 0.0), (2, 1.0)], [(1, 3.0)]]),
]


@pytest.mark.parametrize("rows, n_items, expect", ROWS,
                         ids=["lone-minus-one", "minus-one-with-item", "item-zero", "out-of-range-dropped",
                              "duplicates-kept", "zero-utility-first"])
def test_row_rules(rows, n_items, expect):
    assert core.TransactionDataCpp(rows, n_items).transactions == expect


def test_duplicates_and_first_nonzero_utility():
    td = core.TransactionDataCpp([[(1, 1.0), (1, 2.0)]])
    assert td.RIU == [3.0] and td.item_twu == [6.0] and td.item_iu == [1.0]
    td = core.TransactionDataCpp([[(1, 0.0), (2, 1.0)], [(1, 3.0)]])
    assert td.item_iu == [3.0, 1.0]
    assert td.RIU == [3.0, 1.0] and td.item_twu == [4.0, 1.0]


def test_n_items_beyond_the_ids_and_item_col():
    td = core.TransactionDataCpp([[(1, 1.0), (3, 2.0)]], 5)
    assert td.item_iu == [1.0, 0.0, 2.0, 0.0, 0.0]
    assert td.item_twu == [3.0, 0.0, 3.0, 0.0, 0.0]
    assert td.item_col == [0, 1, 2, 3, 4]
    assert td.item_map == {1: "1", 3: "3"}
    td = core.TransactionDataCpp([[(1, 1.0)]], 2, [7, 8, 9])
    assert td.item_col == [7, 8]
    with pytest.raises(ValueError) as e:
        core.TransactionDataCpp([[(1, 1.0), (3, 2.0)]], 5, [0, 1, 2, 3])
    assert type(e.value) is ValueError and str(e.value) == "item_col length must be >= number of items"


@pytest.mark.parametrize("k, expect", [(1, 3.0), (2, 2.0), (3, 1.0), (10, 1.0), (0, 0.0), (-4, 0.0)])
def test_riu_thresh(k, expect):
    td = core.TransactionDataCpp([[(1, 3.0)], [(2, 1.0)], [(3, 2.0)]])
    assert td.RIU == [3.0, 1.0, 2.0]
    assert td.riu_thresh(k) == expect


def test_item_tables_guarded(monkeypatch):
    monkeypatch.setenv("TARSEL_MAX_NATIVE_BYTES", "1073741824")
    with pytest.raises(MemoryError) as e:
        core.TransactionDataCpp([[(2000000000, 1.0)]])
    assert type(e.value) is MemoryError
    assert str(e.value).startswith("TARSEL native OOM guard: refusing allocation/request of 53405 MiB for "
                                   "TransactionDataCpp item tables because current RSS is ")


@pytest.mark.parametrize("rows, n_items", [([[(2147483647, 1.0)]], 0), ([[(1, 1.0)]], 2147483647)],
                         ids=["item-id", "n_items"])
def test_item_count_overflow(rows, n_items):
    with pytest.raises(OverflowError) as e:
        core.TransactionDataCpp(rows, n_items)
    assert type(e.value) is OverflowError
    assert str(e.value) == "item count exceeds the native mining index range"


@pytest.mark.parametrize("rows", [[[(1, "a")]], [[1.5]], [[(1,)]]], ids=["str-utility", "bare-number", "one-tuple"])
def test_bad_pairs_are_type_errors(rows):
    with pytest.raises(TypeError):
        core.TransactionDataCpp(rows)


def test_prepared_store_utilities_come_from_item_iu():
    X = np.array([[0.0], [1.0], [2.0], [3.0]])
    td = core.prepare_transactions(X, np.array([0, 0, 1, 1]), 2, None, np.zeros(1, np.uint8), np.zeros(1, np.uint8),
                                   None)
    assert td.transactions == [[(1, 0.5)], [(1, 0.5)], [(2, 1.0)], [(2, 1.0)]]
    assert not hasattr(td, "col_bin_items") and not hasattr(td, "tx_utilities")
    assert td.bn2id == {10000: 1, 20000: 2}

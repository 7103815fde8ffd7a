import pytest

import _tarsel_core as core


def test_docstring_names_the_classifier():
    doc = core.__doc__
    assert "\n" not in doc
    assert doc.startswith("TARSELClassifierNative \u2014 ")
    assert "native core" in doc


def test_attributes():
    assert type(core.csr_index_bits_max) is int and core.csr_index_bits_max == 64
    assert type(core.mining_row_count_max) is int and core.mining_row_count_max == 2147483646


@pytest.mark.parametrize("n", [0, -4, -2147483648])
def test_set_num_threads_rejects_below_one(restore_threads, n):
    before = core.openmp_get_max_threads()
    with pytest.raises(ValueError) as e:
        core.openmp_set_num_threads(n)
    assert type(e.value) is ValueError
    assert str(e.value) == f"Thread count must be >= 1, got {n}"
    assert core.openmp_get_max_threads() == before


@pytest.mark.parametrize("bad", [2**31, 1.5, "2"])
def test_set_num_threads_conversion(restore_threads, bad):
    with pytest.raises(TypeError):
        core.openmp_set_num_threads(bad)


def test_set_and_get_threads(restore_threads):
    core.openmp_set_num_threads(3)
    assert core.openmp_get_max_threads() == 3
    assert core.openmp_available() is True
    core.openmp_set_num_threads(1)
    assert core.openmp_available() is True
    assert core.openmp_get_max_threads() == 1

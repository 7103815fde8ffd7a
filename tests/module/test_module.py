import os
import subprocess
import sys
import textwrap

import pytest

import _tarsel_core as core

# The team-size bound without OMP_THREAD_LIMIT (the runtime then allows any count): the fixed cap.
THREAD_CAP = 4096


@pytest.mark.parametrize("n", [0, -4, -2147483648])
def test_set_num_threads_rejects_below_one(restore_threads, n):
    before = core.openmp_get_max_threads()
    with pytest.raises(ValueError) as e:
        core.openmp_set_num_threads(n)
    assert type(e.value) is ValueError
    assert str(e.value) == f"Thread count must be >= 1, got {n}"
    assert core.openmp_get_max_threads() == before


def default_bound():
    limit = os.environ.get("OMP_THREAD_LIMIT")
    return min(int(limit), THREAD_CAP) if limit else THREAD_CAP


@pytest.mark.parametrize("n", [THREAD_CAP + 1, 50_000, 100_000, 2**31 - 1])
def test_set_num_threads_rejects_above_bound(restore_threads, n):
    core.openmp_set_num_threads(3)
    with pytest.raises(ValueError) as e:
        core.openmp_set_num_threads(n)
    assert type(e.value) is ValueError
    assert str(e.value) == f"n must be <= {default_bound()}, got {n}"
    assert core.openmp_get_max_threads() == 3


def test_set_num_threads_at_bound(restore_threads):
    core.openmp_set_num_threads(default_bound())
    assert core.openmp_get_max_threads() == default_bound()


@pytest.mark.parametrize("limit, bound", [(6, 6), (10_000, THREAD_CAP)], ids=["runtime-limit", "cap"])
def test_thread_bound_is_the_smaller_of_runtime_limit_and_cap(limit, bound):
    code = textwrap.dedent(f"""
        import _tarsel_core as core
        core.openmp_set_num_threads({bound})
        print(core.openmp_get_max_threads())
        try:
            core.openmp_set_num_threads({bound + 1})
        except ValueError as e:
            print(e)
        print(core.openmp_get_max_threads())
    """)
    env = dict(os.environ, OMP_THREAD_LIMIT=str(limit))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:-1] == [str(bound), f"n must be <= {bound}, got {bound + 1}", str(bound)]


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

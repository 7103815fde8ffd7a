"""Fixtures shared by every test folder: the OpenMP team size and the module's environment switches."""
import os

import pytest

import _tarsel_core as core

# Every environment variable the module reads at call time.
TARSEL_ENV_VARS = [
    "TARSEL_MAX_NATIVE_BYTES", "TARSEL_EUCS_ENABLE", "TARSEL_EUCS_ENABLED", "TARSEL_EUCS_MIN_ITEMS",
    "TARSEL_EUCS_MAX_CELLS", "TARSEL_EUCS_MAX_DENSITY", "TARSEL_L3_PAIR_CACHE_ENABLE",
    "TARSEL_L3_PAIR_CACHE_MAX_TIDS",
]


def pytest_configure(config):
    config.addinivalue_line("markers", "no_sanitizer(reason): skipped in the sanitizer run (make sanitize), "
                            "which sets TARSEL_UNDER_SANITIZERS=1")


def pytest_collection_modifyitems(config, items):
    if os.environ.get("TARSEL_UNDER_SANITIZERS") != "1":
        return
    for item in items:
        marker = item.get_closest_marker("no_sanitizer")
        if marker is not None:
            item.add_marker(pytest.mark.skip(reason="under sanitizers: " + marker.args[0]))


@pytest.fixture
def restore_threads():
    """Gives openmp_set_num_threads and puts the team size back afterwards."""
    old = core.openmp_get_max_threads()
    yield core.openmp_set_num_threads
    core.openmp_set_num_threads(old)


@pytest.fixture(params=[1, 2, 4], ids=lambda n: f"threads={n}")
def omp_threads(request):
    """Runs a test at 1, 2 and 4 threads (override with indirect parametrisation)."""
    old = core.openmp_get_max_threads()
    core.openmp_set_num_threads(request.param)
    yield request.param
    core.openmp_set_num_threads(old)


@pytest.fixture
def clean_env(monkeypatch):
    """No TARSEL_* switch set: every call sees the defaults. Returns monkeypatch for setting some."""
    for name in TARSEL_ENV_VARS:
        monkeypatch.delenv(name, raising=False)
    return monkeypatch

"""The memory guard as module functions see it: budget sources, refusal text and MiB figures."""
import re
import subprocess
import sys
import textwrap

import pytest

import _tarsel_core as core

HUGE = [[(2000000000, 1.0)]]  # item tables of 2e9 entries: about 52 GiB
REFUSAL = re.compile(
    r"TARSEL native OOM guard: refusing allocation/request of (\d+) MiB for TransactionDataCpp item tables "
    r"because current RSS is (\d+) MiB and the configured address-space budget is (\d+) MiB\. "
    r"Reduce n/p/topK/B, use adaptive binning/hotpath, or raise TARSEL_MAX_NATIVE_BYTES / the process memory "
    r"limit\.\Z"
)


def refusal_figures(budget_env):
    with pytest.raises(MemoryError) as e:
        core.TransactionDataCpp(HUGE)
    m = REFUSAL.match(str(e.value))
    assert m, str(e.value)
    return tuple(int(g) for g in m.groups())


@pytest.mark.parametrize("value, budget_mib", [("1073741824", 1024), ("  2048xyz", 0), ("+3221225472", 3072)])
def test_refusal_reports_request_rss_and_budget(monkeypatch, value, budget_mib):
    monkeypatch.setenv("TARSEL_MAX_NATIVE_BYTES", value)
    request, rss, budget = refusal_figures(value)
    assert request == (2000000000 * 28) >> 20
    assert 0 < rss < 4096
    assert budget == budget_mib


def run_with_address_limit(env_value, limit_bytes):
    code = textwrap.dedent(f"""
        import os, resource
        if {env_value!r} is None:
            os.environ.pop("TARSEL_MAX_NATIVE_BYTES", None)
        else:
            os.environ["TARSEL_MAX_NATIVE_BYTES"] = {env_value!r}
        import _tarsel_core as core
        resource.setrlimit(resource.RLIMIT_AS, ({limit_bytes}, resource.getrlimit(resource.RLIMIT_AS)[1]))
        try:
            core.TransactionDataCpp({HUGE!r})
            print("passed")
        except MemoryError as e:
            print(e)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


@pytest.mark.parametrize("env_value", [None, "", "0", "abc", "-2048"],
                         ids=["unset", "empty", "zero", "letters", "negative"])
@pytest.mark.no_sanitizer("caps the address space below what ASan has already reserved for its shadow")
def test_unusable_budget_falls_back_to_address_space_limit(env_value):
    # 8 GiB of address space: the 52 GiB request is refused against that limit, not passed through.
    text = run_with_address_limit(env_value, 8 << 30)
    assert REFUSAL.match(text), text
    assert text.split("budget is ")[1].startswith("8192 MiB")


def test_request_within_budget_passes(monkeypatch):
    monkeypatch.setenv("TARSEL_MAX_NATIVE_BYTES", str(64 << 30))
    td = core.TransactionDataCpp([[(3, 1.0)]])
    assert td.RIU == [0.0, 0.0, 1.0]


@pytest.mark.parametrize("rows, exc, msg", [
    ([[(2147483647, 1.0)]], OverflowError, "item count exceeds the native mining index range"),
])
def test_item_count_range(rows, exc, msg):
    with pytest.raises(exc) as e:
        core.TransactionDataCpp(rows)
    assert type(e.value) is exc and str(e.value) == msg

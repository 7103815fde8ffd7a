"""Smoke test of examples/classic_fit.py: the classic fit runs end to end and predicts well."""
import importlib.util
import pathlib

DEMO = pathlib.Path(__file__).resolve().parents[2] / "examples" / "classic_fit.py"


def load_demo():
    found = importlib.util.spec_from_file_location("classic_fit_demo", DEMO)
    mod = importlib.util.module_from_spec(found)
    found.loader.exec_module(mod)
    return mod


def test_demo_runs_and_predicts(capsys):
    accuracy = load_demo().main()
    out = capsys.readouterr().out
    assert "held-out accuracy: " in out and "=[" in out
    # A logistic regression on the raw features reaches about 0.95 on this split; the pattern
    # matrix must carry comparable signal (an all-one-class guess scores 0.63).
    assert accuracy >= 0.9

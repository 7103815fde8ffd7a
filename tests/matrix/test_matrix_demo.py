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
    accuracies = load_demo().main()
    out = capsys.readouterr().out
    assert out.count("held-out accuracy: ") == len(accuracies) and "=[" in out and "island=" in out
    # A logistic regression on the raw features reaches about 0.95 on the breast-cancer split; the
    # pattern matrix must carry comparable signal (an all-one-class guess scores 0.63; on the
    # penguins, whose categories and missing values go through the categorical reader, 0.44).
    assert accuracies["breast cancer"] >= 0.9
    assert accuracies["penguins"] >= 0.85
    for table, floor in (("breast cancer", 0.9), ("penguins", 0.85)):
        for kind in ("general", "adaptive"):
            assert accuracies[f"{table}, {kind} single-item fit"] >= floor
    # Boosted lookahead trees: a short boosting loop over drex_grow_tree and drex_apply_tree.
    assert accuracies["boosted trees"] >= 0.9
    assert accuracies["breast cancer, fixed bins"] >= 0.9

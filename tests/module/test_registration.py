"""The module's registered surface, one row a name and in registration order: the module docstring and
attributes; each function's argument names, order and defaults, its docstring and the calls that show
its keywords and defaults at work; each class's docstring, public members, constructor, read-only
attributes and pickling."""
import functools
import pickle
from dataclasses import dataclass, field
from typing import Callable

import numpy as np
import pytest

import _tarsel_core as core
from fit_tables import CATS, IS_CAT, IS_INT, X as FX, Y as FY
from tree_util import DEFAULTS

INT = "typing.SupportsInt | typing.SupportsIndex"
FLOAT = "typing.SupportsFloat | typing.SupportsIndex"


@dataclass(frozen=True)
class Parts:
    """A docstring pinned by its parts where the wording around them is free."""
    start: str = ""
    holds: tuple = ()
    lacks: tuple = ()
    end: str = ""
    one_line: bool = False


@dataclass(frozen=True)
class Module:
    doc: Parts
    name: str = "module"


@dataclass(frozen=True)
class Attribute:
    name: str
    value: object


@dataclass(frozen=True)
class Function:
    name: str                  # a method as "Class.method"
    params: tuple              # argument names in signature order
    doc: object                # the text after the signature line ("" when there is none), or Parts
    defaults: dict = field(default_factory=dict)  # argument -> "annotation = default" as the signature shows it
    same: tuple = ()           # (label, call, expected): two calls that give the same result
    refused: tuple = ()        # (label, call): a call refused with TypeError


@dataclass(frozen=True)
class Class:
    name: str
    doc: object                # the class docstring (None for none), or Parts
    members: tuple             # public members in registration order
    make: Callable             # an instance
    read_only: tuple = ()
    picklable: bool = False
    refused: tuple = ((),)     # constructor arguments refused with TypeError


# ---- inputs of the calls and instances ----------------------------------------------------------

MINING_ROWS = [[(1, 1.0), (2, 2.0)], [(2, 1.0)], [(1, 3.0)], [(3, 1.0)]]
MINING_Y = np.array([0, 1, 0, 1], dtype=np.int64)
AUGMENTED_ROWS = [[(1, 3.0), (2, 1.0)], [(1, 3.0)], [(2, 2.0), (3, 1.0)], [(3, 1.0)]]


def mined_entry():
    return core.mine_patterns(core.TransactionDataCpp(MINING_ROWS), MINING_Y, 2, 5, 1, 0.0)[0]


def augmented_result():
    td = core.TransactionDataCpp(AUGMENTED_ROWS, 3, [0, 1, 2])
    return core.mine_patterns_l2_augmented_patterns(td, np.array([0, 0, 1, 1]), 2, 4, 0.0, [1], 2)


def entry(*items):
    e = core.PatternEntry.__new__(core.PatternEntry)
    e.__setstate__((1.0, list(items), 0.0))
    return e


def two_row_store():
    return core.TransactionDataCpp([[(1, 1.0)], [(2, 1.0)]])


def arrays(result):
    return [a.tolist() for a in result]


# The six-row table of the fixed-bin fit.
FIXED_X = np.array([[4, 0], [3, 2], [4, 4], [1, 6], [np.nan, 8], [0, 10]], dtype=np.float64)
FIXED_Y = np.array([0, 0, 0, 1, 1, 1])
NO_MASK = np.zeros(2, np.uint8)


def general(**kw):
    return core.prepare_and_mine_l1(X_num=FX, y=FY, B=3, col_names=None, is_cat=IS_CAT, is_int=IS_INT,
                                    X_cat_raw=CATS, **kw)


def adaptive(**kw):
    return core.prepare_and_mine_l1_adaptive(X_num=FX, y=FY, col_names=None, is_cat=IS_CAT, is_int=IS_INT,
                                             X_cat_raw=CATS, candidates=[2, 3, 4], ratio=0.01, **kw)


def fit_summary(r):
    rows, cols = r.get_coo()
    return ([(p.items, p.utility, p.ig) for p in r.patterns], rows.tolist(), cols.tolist(), r.td.item_map,
            r.td.all_edges)


def fixed_patterns(**kw):
    r = core.prepare_and_mine_l1_fixed_numeric(FIXED_X, FIXED_Y, 2, None, NO_MASK, **kw)
    return [(p.items, p.utility, p.ig) for p in r.patterns]


def adaptive_bins():
    X = np.array([[0.0, 5.0], [1.0, np.nan], [2.0, 7.0], [3.0, 8.0]] * 4)
    return core.select_adaptive_bins(X, np.array([0, 1, 0, 1] * 4), 2, None, NO_MASK, [2], 0.01, 1.0, 42)


PX = np.array([[1.0, 4.0], [2.0, 3.0], [3.0, 1.0], [4.0, 2.0]])
PY = [0, 1, 0, 1]
PAIR_KW = {"X": PX, "y": PY, "col_names": ["a", "b"]}


def cached(method, **kw):
    """A fresh cache's answer and its (score, select) entry counts after the one call."""
    cache = core.AugmentedPairCache()
    got = getattr(cache, method)(**kw)
    stats = cache.stats()
    return got, (stats["score_entries"], stats["select_entries"])


def filter_by_keyword(name):
    return arrays(getattr(core, name)(data=PX.T.ravel(), indices=[0, 1, 2, 3] * 2, indptr=[0, 4, 8], n_rows=4,
                                      n_cols=2, y=PY, discrete_mask=[0, 0], top_k=1, max_bins=2)[:2])


def dense_filter_by_keyword():
    return arrays(core.strict_topk_filter_dense(X=PX, y=PY, discrete_mask=[0, 0], top_k=1, max_bins=2)[:2])


TX = np.random.default_rng(0).normal(size=(60, 4))
GROW = dict(X=TX, labels=(TX[:, 0] + 0.3 * TX[:, 1] > 0).astype(np.int8), grow_rows=np.arange(60),
            probe_rows=np.arange(60), eligible_columns=np.arange(4, dtype=np.int32),
            raw_indices=np.arange(4, dtype=np.int32), roots=np.arange(4, dtype=np.int32),
            owner_by_column=[[c] for c in range(4)], **DEFAULTS)
GROW_PARAMS = ("X", "labels", "grow_rows", "probe_rows", "eligible_columns", "raw_indices", "roots",
               "owner_by_column", "max_depth", "max_leaf_nodes", "min_samples_leaf", "min_probe_leaf",
               "random_state", "greedy_stall_probe_ig", "lookahead_min_probe_ig", "lookahead_min_increment",
               "lookahead_beam_width", "lookahead_child_mode_shared", "lookahead_ops", "max_root_thresholds",
               "min_weighted_probe_gain", "raw_pair_fallback", "raw_pair_max_candidates", "aug_child_enabled",
               "aug_child_max_candidates", "use_statistical_acceptance", "significance_alpha")


def grow_without(name):
    return lambda: core.drex_grow_tree(**{k: v for k, v in GROW.items() if k != name})


# ---- the table -----------------------------------------------------------------------------------

MINING = ("td", "ytrain", "n_cls", "K")
TIMEOUT = {"timeout_s": f"{FLOAT} = 0.0"}
FIT_DEFAULTS = {"K": f"{INT} = 200", "G": f"{FLOAT} = 0.0", "timeout_s": f"{FLOAT} = 0.0",
                "compute_original_scores": "bool = False"}
SAMPLE_DEFAULTS = {"adaptive_binning_sample_frac": f"{FLOAT} = 1.0",
                   "adaptive_binning_sample_random_state": f"{INT} = 42"}
STORE_FIELDS = ("transactions", "RIU", "item_iu", "item_map", "item_twu", "item_col", "nb_col", "all_edges", "col_min",
                "col_range", "is_cat_v", "is_int_v", "is_precoded_v", "cat_categories", "bn2id", "bkey_stride")
FIT_FIELDS = ("td", "patterns", "adaptive_cols", "adaptive_num_col_indices", "original_feature_names",
              "original_feature_scores")
CSC_DOC = "Score final downstream CSC columns by IG and return scores plus a topK mask."
CSC_PARAMS = ("data", "indices", "indptr", "n_rows", "n_cols", "y", "discrete_mask", "top_k", "max_bins")

TABLE = [
    Module(Parts(start="TARSELClassifierNative \u2014 ", holds=("native core",), one_line=True)),
    Attribute("csr_index_bits_max", 64),
    Attribute("mining_row_count_max", 2147483646),
    Class("TransactionDataCpp", "Native counterpart of the Python-side _TransactionData, holding all training-time "
          "artefacts.", STORE_FIELDS + ("riu_thresh", "memory_usage_bytes"),
          lambda: core.TransactionDataCpp([[(1, 1.0)]]), read_only=STORE_FIELDS, refused=()),
    Function("prepare_transactions", ("X_num", "y", "B", "col_names", "is_cat", "is_int", "X_cat_raw", "is_precoded",
                                      "eu_pair_left", "eu_pair_right"),
             Parts(start="Build a utility-annotated TransactionDataCpp from training data.",
                   holds=("is_precoded", "eu_pair_left", "interaction-survivor")),
             {"is_precoded": "object = None", "eu_pair_left": "object = None", "eu_pair_right": "object = None"}),
    Class("PatternEntry", "One mined KOV pattern: utility, item IDs, and information gain.", ("utility", "items", "ig"),
          mined_entry, read_only=("utility", "items", "ig"), picklable=True),
    Function("mine_patterns", MINING + ("L", "G", "timeout_s"),
             "Run top-K HUI mining; returns list of PatternEntry.\n\n"
             "timeout_s: wall-clock seconds before mining is aborted gracefully\n"
             "(0 = no limit; partial results are returned on timeout).", TIMEOUT),
    Function("mine_patterns_generic", MINING + ("L", "G", "timeout_s"),
             "Run the generic recursive top-K HUI miner; intended for regression tests/benchmarks.", TIMEOUT),
    Function("mine_patterns_l2", MINING + ("G", "timeout_s"),
             "Run the exact L=2 top-K HUI hot path; intended for regression tests/benchmarks.", TIMEOUT),
    Function("mine_patterns_l3", MINING + ("G", "timeout_s"),
             "Run the L=3 top-K HUI hot path; intended for regression tests/benchmarks.", TIMEOUT),
    Class("AugmentedPatternsResult",
          "Result of mine_patterns_l2_augmented_patterns: ordinary (utility-ranked) patterns plus a separate IG-ranked "
          "list of patterns that touch at least one relaxed interaction-information survivor item. len(patterns) + "
          "len(relaxed_patterns) <= K always; relaxed_quota is carved out of K, not added to it.",
          ("patterns", "relaxed_patterns"), augmented_result, read_only=("patterns", "relaxed_patterns")),
    # The two relaxed miners' texts once promised an equivalence the miners do not give; the rest stays.
    Function("mine_patterns_l2_augmented_patterns", MINING + ("G", "relaxed_cols", "relaxed_quota", "timeout_s"),
             Parts(start="Extended: L=2 hot path where items whose source column is in relaxed_cols bypass G-based "
                         "and RIU/TWU-seed gates so interaction-information survivors are mined even below G, without "
                         "generating any augmented-pair operator features.\n\n"
                         "relaxed_quota is a CARVE-OUT of K, not an addition: ",
                   lacks=("output-equivalent",), end=".relaxed_patterns.\n"),
             {"relaxed_quota": f"{INT} = 0", **TIMEOUT}),
    Function("mine_patterns_l2_augmented_patterns_v2", MINING + ("G", "relaxed_cols", "timeout_s"),
             "Extended v2: like mine_patterns_l2_augmented_patterns but with no relaxed_quota parameter. The "
             "ordinary (utility-ranked) heap and the relaxed-survivor (IG-ranked) heap each run at full capacity K, "
             "producing up to 2K raw candidates; the union is then re-ranked globally by IG and truncated to the final "
             "top-K. Returns a plain list[PatternEntry] of length <= K (no .patterns/.relaxed_patterns split, since "
             "the final selection is a single IG-sorted list).", TIMEOUT),
    Function("mine_patterns_relaxed", MINING + ("L", "G", "relaxed_cols", "timeout_s"),
             Parts(start="interaction_relaxed_mining for supported L values (dispatches to the L2 hotpath's v2 relaxed "
                         "variant when L==2, otherwise to the generic recursive path).",
                   lacks=("output-equivalent",), end="<= K.\n"), TIMEOUT),
    Function("build_train_matrix", ("td", "patterns"),
             "Build COO (rows, cols) arrays for the training binary pattern matrix.",
             same=(("by-keyword", lambda: core.build_train_matrix(td=two_row_store(), patterns=[entry(1)])[0].tolist(),
                    lambda: [0]),)),
    Function("build_train_matrix_csr", ("td", "patterns"),
             "Build CSR (indptr, indices) arrays for the training binary pattern matrix."),
    Function("build_test_matrix", ("X_raw", "td", "X_cat_raw", "patterns"),
             "Apply training bins to test data and build pattern matrix in one pass."),
    Function("build_test_matrix_csr", ("X_raw", "td", "X_cat_raw", "patterns"),
             "Apply training bins to test data and build CSR (indptr, indices) arrays.",
             same=(("by-keyword", lambda: arrays(core.build_test_matrix_csr(X_raw=np.zeros((2, 0)), td=two_row_store(),
                                                                            X_cat_raw=None, patterns=[entry()])),
                    lambda: [[0, 1, 2], [0, 0]]),)),
    Class("ColAdaptResult", "Per-column result of the native adaptive bin-count selection.",
          ("chosen_b", "edges", "ig_scores"), lambda: adaptive_bins().cols[0],
          read_only=("chosen_b", "edges", "ig_scores")),
    Class("AdaptiveBinResult", "Result of select_adaptive_bins(): per-column metadata + pre-coded X.",
          ("cols", "n_rows", "n_num_cols", "num_col_indices", "get_X_codes", "get_X_codes_col"), adaptive_bins,
          read_only=("cols", "n_rows", "n_num_cols", "num_col_indices")),
    Class("L1FitResult", "Result of the fused L=1 hot path: td, patterns, and COO arrays.",
          FIT_FIELDS + ("get_coo", "get_csr"), general, read_only=FIT_FIELDS),
    Function("select_adaptive_bins", ("X_num", "y", "n_cls", "col_names", "is_cat", "candidates", "ratio",
                                      "adaptive_binning_sample_frac", "adaptive_binning_sample_random_state"),
             "Native adaptive bin-count selection per numeric column on a class-stratified row sample.\n"
             "Returns AdaptiveBinResult with per-column metadata (chosen_b, edges, ig_scores) and the pre-coded X "
             "matrix.", SAMPLE_DEFAULTS),
    Function("prepare_and_mine_l1", ("X_num", "y", "B", "col_names", "is_cat", "is_int", "X_cat_raw", "is_precoded",
                                     "K", "G", "timeout_s", "compute_original_scores"),
             "Fused L=1 hot path: Phase-1 column stats + single fused scan\n(no TransList) + IG + top-K heap + direct "
             "COO build.\n\nReturns L1FitResult with td (Phase-1 artefacts; td.transactions empty),\npatterns "
             "(PatternEntry list), and coo rows/cols accessible via get_coo().",
             {"is_precoded": "object = None", **FIT_DEFAULTS},
             same=(("defaults", lambda: fit_summary(core.prepare_and_mine_l1(FX, FY, 3, None, IS_CAT, IS_INT, CATS)),
                    lambda: fit_summary(general(K=200, G=0.0, timeout_s=0.0, compute_original_scores=False,
                                                is_precoded=None))),)),
    Function("prepare_and_mine_l1_adaptive", ("X_num", "y", "col_names", "is_cat", "is_int", "X_cat_raw", "candidates",
                                              "ratio", "K", "G", "timeout_s", "compute_original_scores",
                                              "adaptive_binning_sample_frac", "adaptive_binning_sample_random_state"),
             "Fused adaptive-B + L=1 hot path. Selects adaptive edges and mines L1\nwithout materialising "
             "X_codes_flat or a Python pre-binned DataFrame.", {**FIT_DEFAULTS, **SAMPLE_DEFAULTS},
             same=(("defaults", lambda: fit_summary(adaptive(K=200)),
                    lambda: fit_summary(adaptive(K=200, adaptive_binning_sample_frac=1.0,
                                                 adaptive_binning_sample_random_state=42))),)),
    Function("prepare_and_mine_l1_fixed_numeric", ("X_num", "y", "B", "col_names", "is_int", "K", "G", "timeout_s",
                                                   "compute_original_scores"),
             "Fast fixed-B dense numeric L=1 hot path.", FIT_DEFAULTS,
             same=(("defaults", fixed_patterns,
                    lambda: fixed_patterns(K=200, G=0.0, timeout_s=0.0, compute_original_scores=False)),)),
    Function("openmp_available", (), "Returns True if the extension was compiled with OpenMP support."),
    Function("openmp_get_max_threads", (), "Return the maximum number of OpenMP threads."),
    Function("openmp_set_num_threads", ("n",), "Set the number of OpenMP threads for matrix construction."),
    Function("score_pair_candidates", ("X", "y", "col_names"),
             "Score product/absolute-difference/sum/signed-difference pair candidates on observed source pairs with "
             "adaptive-binned IG.",
             same=(("by-keyword", lambda: core.score_pair_candidates(**PAIR_KW),
                    lambda: core.score_pair_candidates(PX, PY, ["a", "b"])),)),
    Function("score_pair_candidates_bounded", ("X", "y", "col_names", "top_k"),
             "Score pair candidates natively and return (candidates, total_candidate_count). When top_k >= 0, every "
             "candidate is still scored exactly, but only the same sorted top-k candidates are materialized as Python "
             "dictionaries.", {"top_k": f"{INT} = -1"},
             same=(("default-top_k", lambda: core.score_pair_candidates_bounded(**PAIR_KW),
                    lambda: core.score_pair_candidates_bounded(**PAIR_KW, top_k=-1)),)),
    Function("transform_pair_features", ("X", "left_indices", "right_indices", "op_codes", "reference_values", "means",
                                         "scales"),
             "Generate standardized augmented pair features natively; unavailable pairs use per-pair reference values.",
             same=(("by-keyword", lambda: core.transform_pair_features(
                 X=PX, left_indices=[0], right_indices=[1], op_codes=[2], reference_values=[0.0], means=[0.0],
                 scales=[1.0])[:, 0].tolist(), lambda: [5.0, 5.0, 4.0, 6.0]),)),
    Function("select_interaction_information_features", ("X", "y", "col_names", "aug_feature_size", "ii_partner_size"),
             "Select source features for augmented pair generation using native interaction-information scoring.",
             {"ii_partner_size": "object = None"},
             same=(("default-ii_partner_size",
                    lambda: core.select_interaction_information_features(**PAIR_KW, aug_feature_size=5),
                    lambda: core.select_interaction_information_features(**PAIR_KW, aug_feature_size=5,
                                                                         ii_partner_size=None)),)),
    Function("select_pair_aware_adaptive_bins", ("X", "y", "col_names", "candidate_bins", "pair_indices",
                                                 "min_marginal_gain_ratio", "pair_aware_threshold_ratio",
                                                 "pair_aware_max_bins"),
             "Native pair-aware adaptive bin-count selection for interaction_relaxed_mining: scores candidate bin "
             "counts per column by joint information against its known best-partner column(s) instead of purely "
             "marginal information against the target.",
             same=(("by-keyword", lambda: core.select_pair_aware_adaptive_bins(
                 **PAIR_KW, candidate_bins=[2], pair_indices=[[0, 1]], min_marginal_gain_ratio=0.1,
                 pair_aware_threshold_ratio=0.9, pair_aware_max_bins=4)["chosen_b"], lambda: {"a": 2, "b": 2}),)),
    Class("AugmentedPairCache", None, ("select_interaction_information_features", "score_pair_candidates", "clear",
                                       "stats"), core.AugmentedPairCache, refused=((1,),)),
    Function("AugmentedPairCache.select_interaction_information_features",
             ("self", "X", "y", "col_names", "aug_feature_size", "ii_partner_size"),
             "Dataset/fold-scoped native cache for interaction-information source selection.",
             {"ii_partner_size": "object = None"},
             same=(("by-keyword", lambda: cached("select_interaction_information_features", **PAIR_KW,
                                                 aug_feature_size=5),
                    lambda: (core.select_interaction_information_features(**PAIR_KW, aug_feature_size=5), (0, 1))),)),
    Function("AugmentedPairCache.score_pair_candidates", ("self", "X", "y", "col_names", "top_k"),
             "Dataset/fold-scoped native cache for exact bounded pair-candidate scoring.", {"top_k": f"{INT} = -1"},
             same=(("default-top_k", lambda: cached("score_pair_candidates", **PAIR_KW),
                    lambda: (core.score_pair_candidates_bounded(**PAIR_KW, top_k=-1), (1, 0))),)),
    Function("AugmentedPairCache.clear", ("self",), ""),
    Function("AugmentedPairCache.stats", ("self",), ""),
    Function("strict_topk_filter_dense", ("X", "y", "discrete_mask", "top_k", "max_bins"),
             "Score dense downstream columns by IG and return scores plus a topK mask."),
    Function("strict_topk_filter_csc", CSC_PARAMS, CSC_DOC,
             same=(("by-keyword", lambda: filter_by_keyword("strict_topk_filter_csc"), dense_filter_by_keyword),)),
    Function("strict_topk_filter_csc64", CSC_PARAMS, CSC_DOC,
             same=(("by-keyword", lambda: filter_by_keyword("strict_topk_filter_csc64"), dense_filter_by_keyword),)),
    Function("drex_shared_child_scores", ("root_bit", "child_bits", "y", "min_samples_leaf"),
             "Native 4-cell (root x child) partition-IG scoring for every candidate child column at once, given a "
             "fixed root split."),
    Function("drex_shared_extension_scores", ("base_codes", "n_base_cells", "child_bits", "y", "min_samples_leaf"),
             "Native extension-IG scoring: adds one more shared bit to an existing n_base_cells-cell partition for "
             "every candidate column at once."),
    Function("drex_raw_pair_root_search", ("Xg", "yg", "raw_col_positions", "raw_thresholds", "raw_is_binary",
                                           "Cg_pool", "ops", "max_root_thresholds", "min_samples_leaf", "max_pairs",
                                           "top_children_per_candidate", "seed"),
             "Native fused hot loop for the raw-pair lookahead root-candidate search: for many candidate raw-feature "
             "pairs x operations x thresholds, scores every combination against a precomputed child-candidate pool.",
             {"top_children_per_candidate": f"{INT} = 3", "seed": f"{INT} = 0"}),
    Function("drex_partition_ig_bits", ("codes", "y"),
             "Information gain in bits of a partition (arbitrary integer cell ids) against binary y."),
    Function("drex_newton_leaf_values", ("leaf_ids", "r", "w", "ridge"),
             "Exact per-leaf Newton step sum(r)/(sum(w)+ridge) for each distinct leaf id.",
             {"ridge": f"{FLOAT} = 1.0"}),
    Function("drex_binomial_deviance", ("y", "p", "eps"),
             "Mean binomial deviance for binary y and predicted probabilities p.", {"eps": f"{FLOAT} = 1e-12"}),
    # Every argument is required.
    Function("drex_grow_tree", GROW_PARAMS,
             "Grows one leaf-wise bounded-lookahead tree natively. Returns a plain dict describing the fitted tree "
             "structure (picklable as-is), including this round's leaf assignment over X.",
             same=(("by-position", lambda: core.drex_grow_tree(*[GROW[n] for n in GROW_PARAMS]),
                    lambda: core.drex_grow_tree(**GROW)),),
             refused=tuple((f"without-{name}", grow_without(name))
                           for name in ("significance_alpha", "lookahead_ops", "X"))),
    Function("drex_apply_tree", ("X", "tree"),
             "Assigns each row of X to a leaf of a previously fitted tree (as returned by drex_grow_tree), "
             "reconstructing any synthesized columns the tree committed to."),
]


def rows(kind):
    return [r for r in TABLE if isinstance(r, kind)]


def resolve(name):
    return functools.reduce(getattr, name.split("."), core)


def parameters(signature):
    """(name, "annotation = default" or "annotation") of each argument of a signature line; brackets
    in annotations hold commas of their own."""
    start = signature.index("(")
    depth, parts, piece = 0, [], ""
    for ch in signature[start + 1:]:
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            if depth == 0:
                break
            depth -= 1
        piece += ch
        if depth == 0 and piece.endswith(", "):
            parts.append(piece[:-2])
            piece = ""
    if piece:
        parts.append(piece)
    return [tuple(p.split(": ", 1)) if ": " in p else (p, "") for p in parts]


def check_doc(text, want):
    if not isinstance(want, Parts):
        assert text == want
        return
    assert text.startswith(want.start) and text.endswith(want.end)
    for phrase in want.holds:
        assert phrase in text
    for phrase in want.lacks:
        assert phrase not in text
    if want.one_line:
        assert "\n" not in text


def test_registration_order():
    names = [r.name for r in TABLE if not isinstance(r, Module) and "." not in r.name]
    assert [n for n in vars(core) if not n.startswith("__")] == names


def test_module_docstring():
    check_doc(core.__doc__, rows(Module)[0].doc)


@pytest.mark.parametrize("row", rows(Attribute), ids=lambda r: r.name)
def test_module_attributes(row):
    value = getattr(core, row.name)
    assert type(value) is type(row.value) and value == row.value


@pytest.mark.parametrize("row", rows(Function), ids=lambda r: r.name)
def test_signature(row):
    signature = resolve(row.name).__doc__.split("\n", 1)[0]
    assert signature.startswith(row.name.split(".")[-1] + "(")
    params = parameters(signature)
    assert tuple(name for name, _ in params) == row.params
    assert {name: text for name, text in params if " = " in text} == row.defaults
    assert ("=" in signature) == bool(row.defaults)


@pytest.mark.parametrize("row", rows(Function), ids=lambda r: r.name)
def test_function_docstring(row):
    parts = resolve(row.name).__doc__.split("\n\n", 1)
    body = parts[1] if len(parts) > 1 else ""
    check_doc(body, row.doc + "\n" if isinstance(row.doc, str) and row.doc else row.doc)


CALLS = [pytest.param(call, want, id=f"{r.name}-{label}") for r in rows(Function) for label, call, want in r.same]
REFUSED = [pytest.param(call, id=f"{r.name}-{label}") for r in rows(Function) for label, call in r.refused]


@pytest.mark.parametrize("call, want", CALLS)
def test_calls_agree(call, want):
    assert call() == want()


@pytest.mark.parametrize("call", REFUSED)
def test_calls_refused(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("row", rows(Class), ids=lambda r: r.name)
def test_class_surface(row):
    cls = getattr(core, row.name)
    check_doc(cls.__doc__, row.doc)
    assert [k for k in vars(cls) if not k.startswith("_")] == list(row.members)
    assert {k for k in dir(cls) if not k.startswith("_")} == set(row.members)
    for args in row.refused:
        with pytest.raises(TypeError):
            cls(*args)


@pytest.mark.parametrize("row", rows(Class), ids=lambda r: r.name)
def test_instances(row):
    obj = row.make()
    assert type(obj) is getattr(core, row.name)
    for name in row.read_only:
        with pytest.raises(AttributeError):
            setattr(obj, name, 1)
    if row.picklable:
        assert type(pickle.loads(pickle.dumps(obj))) is type(obj)
    else:
        with pytest.raises(TypeError):
            pickle.dumps(obj)

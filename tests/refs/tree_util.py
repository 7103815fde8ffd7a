"""Calling drex_grow_tree with the grower's default hyperparameters and overrides."""
import numpy as np

import _tarsel_core as core

DEFAULTS = dict(max_depth=8, max_leaf_nodes=12, min_samples_leaf=5, min_probe_leaf=2, random_state=0,
                greedy_stall_probe_ig=0.02, lookahead_min_probe_ig=0.05, lookahead_min_increment=0.03,
                lookahead_beam_width=64, lookahead_child_mode_shared=True, lookahead_ops=np.zeros(0, np.int32),
                max_root_thresholds=7, min_weighted_probe_gain=0.01, raw_pair_fallback=True,
                raw_pair_max_candidates=400, aug_child_enabled=True, aug_child_max_candidates=100,
                use_statistical_acceptance=True, significance_alpha=0.05)

TREE_KEYS = ["is_fitted", "node_is_leaf", "node_feature_index", "node_threshold", "node_left", "node_right",
             "synthetic_specs", "used_columns", "used_raw_features", "growth_log"]
LOG_KEYS = ["step", "leaf_id", "leaf_depth", "kind", "root_index", "operation", "source_features",
            "left_child_index", "right_child_index", "grandchild_index", "grow_gain", "probe_gain",
            "root_probe_gain", "weighted_probe_gain", "statistically_significant", "significance_p_value",
            "leaf_count_before", "leaf_count_after"]
SPEC_KEYS = ["a_idx", "b_idx", "op", "a_threshold", "b_threshold", "is_binarized", "owners"]


def grow(X, y, grow_rows=None, probe_rows=None, eligible=None, raw=(), roots=(), owners=None, **over):
    X = np.asarray(X, dtype=np.float64) if not isinstance(X, np.ndarray) else X
    n, p = X.shape
    args = dict(
        X=X, labels=np.asarray(y, dtype=np.int8),
        grow_rows=np.arange(n) if grow_rows is None else np.asarray(grow_rows, dtype=np.int64),
        probe_rows=np.arange(n) if probe_rows is None else np.asarray(probe_rows, dtype=np.int64),
        eligible_columns=np.arange(p, dtype=np.int32) if eligible is None else np.asarray(eligible, dtype=np.int32),
        raw_indices=np.asarray(raw, dtype=np.int32), roots=np.asarray(roots, dtype=np.int32),
        owner_by_column=[[c] for c in range(p)] if owners is None else owners)
    return core.drex_grow_tree(**{**args, **DEFAULTS, **over})


def nodes_of(d):
    return list(zip(d["node_is_leaf"], d["node_feature_index"], d["node_threshold"], d["node_left"],
                    d["node_right"]))

/*
 * Exposes pair scoring, the pair feature transform, interaction-information selection and
 * pair-aware bin choice to Python. Each entry point first checks array dimensions, row counts and
 * that there is one name per column. It then takes raw pointers and runs the native routine inside
 * released(...), on labels first mapped by dense_class_labels. Only after that returns are the
 * results turned into Python dicts and lists, named through col_names, which must stay
 * index-aligned with the columns of X.
 */
#include "module/py_common.hpp"
#include "module/registrars.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <stdexcept>
#include <string>
#include <vector>

#include "module/py_arrays.hpp"
#include "module/py_checks.hpp"
#include "module/py_exact_array.hpp"
#include "module/py_regimes.hpp"
#include "pairs/interaction.hpp"
#include "pairs/pair_bins.hpp"
#include "pairs/pair_candidates.hpp"
#include "pairs/pair_labels.hpp"
#include "pairs/pair_transform.hpp"
#include "pairs/py_pairs.hpp"

namespace tarsel_py {

namespace {

namespace ap = tarsel::augmented_pair;

// A float64 table with one label per row and one name per column, as the scoring reads it.
struct LabelledTable {
    // Points into the caller's X array; nothing here owns the memory, so a LabelledTable must not
    // outlive the arrays it was built from.
    const double* X;
    std::int64_t n_rows;
    std::int64_t n_cols;
    // Points into y, one 64-bit label per row; the scoring reads it only through
    // dense_class_labels.
    const std::int64_t* y;
};

// One name per column of X.
void check_names_cover_columns(const ColumnNames& col_names, std::int64_t n_cols) {
    // Only sizes are compared; duplicate or empty names pass.
    if (static_cast<std::int64_t>(col_names.size()) != n_cols) {
        throw std::invalid_argument("col_names length does not match X columns.");
    }
}

LabelledTable checked_scoring_table(const f64c& X, const ExactI64<"y">& y, const ColumnNames& col_names) {
    require_ndim(X, 2, "X must be a 2D array.");
    require_ndim(y.array, 1, "y must be a 1D array.");
    require_length(y.array, X.shape(0), "X and y row counts do not match.");
    check_names_cover_columns(col_names, X.shape(1));
    // The checks run in this order, so a wrong dimension is reported before a row-count or name
    // mismatch.
    return {X.data(), X.shape(0), X.shape(1), y.array.data()};
}

ap::PairCandidates scored_candidates(const LabelledTable& t, const ColumnNames& col_names, std::int64_t top_k,
                                     bool sort) {
    return released([&] {
        // Labels are remapped inside the released section. The class count passed on is at least
        // 1, even when the mapping reports none.
        const ap::DenseClassLabels labels = ap::dense_class_labels(t.y, t.n_rows);
        return ap::compute_pair_candidates_native(t.X, labels.y, t.n_rows, t.n_cols,
                                                  std::max<std::int64_t>(labels.n_classes, 1), col_names, top_k, sort);
    });
}

py::dict pair_candidate_to_dict(const ap::PairCandidateRecord& r, const ColumnNames& col_names) {
    // r.left and r.right index col_names, so records must come from a scoring run on the same
    // names.
    const std::string& left = col_names[static_cast<std::size_t>(r.left)];
    const std::string& right = col_names[static_cast<std::size_t>(r.right)];
    py::dict d;
    d["name"] = ap::pair_candidate_name(r, col_names);
    d["operation"] = ap::pair_op_word(r.op);
    d["inputs"] = py::make_tuple(left, right);
    d["formula"] = ap::pair_op_formula(r.op, left, right);
    d["transform_ig"] = r.ig;
    // An empty edge list becomes None rather than an empty list.
    d["transform_bin_edges"] = r.bin_edges.empty() ? py::object(py::none()) : py::cast(r.bin_edges);
    d["eligible_count"] = r.eligible_count;
    d["eligible_rate"] = r.eligible_rate;
    d["missing_pair_rate"] = r.missing_pair_rate;
    d["reference_raw_value"] = r.reference_raw_value;
    // Fixed text, the same for every record.
    d["pair_missing_policy"] = "reference_value_for_unavailable_pair";
    return d;
}

py::list candidate_dicts(const ap::PairCandidates& c, const ColumnNames& col_names) {
    py::list out;
    for (const auto& r : c.records) out.append(pair_candidate_to_dict(r, col_names));
    return out;
}

py::list score_pair_candidates(const f64c& X, const ExactI64<"y">& y, const ColumnNames& col_names) {
    const LabelledTable t = checked_scoring_table(X, y, col_names);
    // top_k -1 with sort false asks for every candidate, in the order the native routine gives
    // them, and drops the total.
    return candidate_dicts(scored_candidates(t, col_names, -1, false), col_names);
}

py::array_t<float> transform_pair_features(const f64c& X, const ExactI64<"left_indices">& left,
                                           const ExactI64<"right_indices">& right, const ExactI8<"op_codes">& op_codes,
                                           const f64c& reference_values, const f64c& means, const f64c& scales) {
    require_ndim(X, 2, "X must be a 2D array.");
    // Entry i of each of the six arrays describes output column i.
    const py::array meta[] = {left.array, right.array, op_codes.array, reference_values, means, scales};
    for (const auto& a : meta) require_ndim(a, 1, "Pair transform metadata arrays must be 1D.");
    const py::ssize_t n_pairs = left.array.shape(0);
    // left is also checked against its own length. Every other array must match it, so n_pairs
    // sets the output width.
    for (const auto& a : meta) require_length(a, n_pairs, "Array lengths do not match.");
    const auto width = static_cast<std::size_t>(n_pairs);
    const ap::PairFeatureSpec spec{{left.array.data(), width},       {right.array.data(), width},
                                   {op_codes.array.data(), width},   {reference_values.data(), width},
                                   {means.data(), width},            {scales.data(), width}};
    const std::int64_t n_rows = X.shape(0), n_cols = X.shape(1);
    // The spec is checked against the column count of X before the output array is allocated.
    ap::check_pair_feature_spec(spec, n_cols);
    // The float32 result has one row per input row and one column per pair, written in place by
    // the native transform.
    py::array_t<float> out({static_cast<py::ssize_t>(n_rows), n_pairs});
    float* o = out.mutable_data();
    const double* x = X.data();
    // The lambda touches only x, o and spec, all raw memory taken before it runs.
    released([&] { ap::transform_pair_features_native(x, n_rows, n_cols, spec, o); });
    return out;
}

// The selection's table: 2-D and 1-D views first (their own dimension texts), then the counts.
LabelledTable checked_selection_table(const f64c& X, const ExactI64<"y">& y, const ColumnNames& col_names) {
    require_ndim_standard<2>(X);
    require_ndim_standard<1>(y.array);
    require_length(y.array, X.shape(0), "X and y row counts do not match.");
    check_names_cover_columns(col_names, X.shape(1));
    return {X.data(), X.shape(0), X.shape(1), y.array.data()};
}

py::dict selection_entry(const ap::InteractionScore& s, const ColumnNames& col_names, std::int64_t rank) {
    py::dict d;
    d["name"] = col_names[static_cast<std::size_t>(s.column)];
    d["score"] = s.score;
    d["interaction_score"] = s.score;
    d["marginal_ig"] = s.marginal_ig;
    d["best_partner"] =
        s.best_partner < 0 ? py::object(py::none()) : py::str(col_names[static_cast<std::size_t>(s.best_partner)]);
    d["mode"] = "interaction_information";
    d["rank"] = rank;
    return d;
}

using IndexPairs = std::vector<std::pair<std::int64_t, std::int64_t>>;

// The distinct candidate counts ascending, each in [1, 2^31 - 1]; the partner lists of the in-range
// pairs of distinct columns, in pair order.
ap::BinChoiceRules bin_choice_rules(std::int64_t p, std::vector<std::int64_t> candidates, const IndexPairs& pairs,
                                    double min_marginal_gain_ratio, double pair_aware_threshold_ratio,
                                    std::int64_t max_bins) {
    // Candidate entries are checked before max_bins, so a bad entry is reported first. The upper
    // bound keeps every count representable as int32.
    for (const auto b : candidates) {
        if (b < 1 || b > std::numeric_limits<std::int32_t>::max()) {
            throw std::invalid_argument("candidate_bins entries must be in [1, 2147483647], got " + std::to_string(b));
        }
    }
    if (max_bins < 1) throw std::invalid_argument("pair_aware_max_bins must be >= 1, got " + std::to_string(max_bins));
    ap::BinChoiceRules rules;
    // candidates is a copy, so sorting and deduplicating leave the caller's list alone; {8, 4, 8}
    // becomes {4, 8}.
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    rules.candidates = std::move(candidates);
    // There is one partner list per column, and it stays empty for a column named in no pair.
    rules.partners.resize(static_cast<std::size_t>(p));
    for (const auto& [i, j] : pairs) {
        // A pair naming a column outside 0 .. p - 1, or a column with itself, is dropped without
        // error. Each kept pair is recorded on both sides, so a pair given twice in either order
        // lists the partner twice. With p = 3, (0, 2) and (2, 0) give partners[0] = {2, 2} and
        // partners[2] = {0, 0}.
        if (i < 0 || i >= p || j < 0 || j >= p || i == j) continue;
        rules.partners[static_cast<std::size_t>(i)].push_back(j);
        rules.partners[static_cast<std::size_t>(j)].push_back(i);
    }
    rules.min_marginal_gain_ratio = min_marginal_gain_ratio;
    rules.pair_aware_threshold_ratio = pair_aware_threshold_ratio;
    rules.max_bins = max_bins;
    return rules;
}

py::dict by_bin_count(const std::vector<std::pair<std::int64_t, double>>& values) {
    py::dict d;
    // Keys are Python ints; a bin count repeated in values keeps its last value.
    for (const auto& [b, v] : values) d[py::int_(b)] = v;
    return d;
}

py::dict bin_evidence(const ap::BinCountChoice& c, const ColumnNames& col_names, std::size_t column) {
    // A partner is named only in pair-aware mode with a non-negative partner index. Otherwise
    // best_partner and partner_bins are None.
    const bool named = c.has_partners && c.best_partner >= 0;
    py::dict e;
    e["mode"] = c.has_partners ? "pair_aware" : "marginal";
    e["feature"] = col_names[column];
    e["chosen_b"] = c.chosen_b;
    // Looks up the chosen count among the (count, score) pairs. The iterator is read directly, so
    // chosen_b must be one of the scored counts.
    const auto chosen =
        std::find_if(c.scores.begin(), c.scores.end(), [&](const auto& bs) { return bs.first == c.chosen_b; });
    e["score"] = chosen->second;
    e["best_score"] = c.best_score;
    e["best_partner"] = named ? py::object(py::str(col_names[static_cast<std::size_t>(c.best_partner)])) : py::none();
    e["partner_bins"] = named ? py::object(py::int_(c.partner_bins)) : py::none();
    e["marginal_scores"] = by_bin_count(c.marginals);
    return e;
}

py::dict select_pair_aware_adaptive_bins(const f64c& X, const ExactI64<"y">& y, const ColumnNames& col_names,
                                         const std::vector<std::int64_t>& candidate_bins,
                                         const IndexPairs& pair_indices, double min_marginal_gain_ratio,
                                         double pair_aware_threshold_ratio, std::int64_t pair_aware_max_bins) {
    require_ndim_standard<2>(X);
    const std::int64_t n = X.shape(0), p = X.shape(1);
    py::dict out;
    // Empty input returns an empty dict before the names and y are checked, so a mismatch there
    // raises nothing.
    if (n <= 0 || p <= 0 || candidate_bins.empty()) return out;
    check_names_cover_columns(col_names, p);
    // y is compared by total element count, not by dimension.
    if (y.array.size() != n) throw std::invalid_argument("X and y row counts do not match.");
    const ap::BinChoiceRules rules = bin_choice_rules(p, candidate_bins, pair_indices, min_marginal_gain_ratio,
                                                      pair_aware_threshold_ratio, pair_aware_max_bins);
    const double* x = X.data();
    const std::int64_t* labels_in = y.array.data();
    const std::vector<ap::BinCountChoice> choices = released([&] {
        const ap::DenseClassLabels labels = ap::dense_class_labels(labels_in, n);
        // The native pass gets the sorted distinct candidates and the two-sided partner lists
        // built by bin_choice_rules.
        return ap::select_pair_aware_bins_native(x, labels.y, n, p, std::max<std::int64_t>(labels.n_classes, 1), rules);
    });
    py::dict chosen, scores, evidence;
    // choices is indexed by column but the results are keyed by name. If two columns share a name,
    // only the later one remains in each dict.
    for (std::size_t j = 0; j < choices.size(); ++j) {
        const py::str name(col_names[j]);
        chosen[name] = choices[j].chosen_b;
        scores[name] = by_bin_count(choices[j].scores);
        evidence[name] = bin_evidence(choices[j], col_names, j);
    }
    out["chosen_b"] = chosen;
    out["scores"] = scores;
    out["evidence"] = evidence;
    return out;
}

}  // namespace

py::tuple score_pair_candidates_bounded(const f64c& X, const ExactI64<"y">& y, const ColumnNames& col_names,
                                        std::int64_t top_k) {
    const LabelledTable t = checked_scoring_table(X, y, col_names);
    // With sort true, the records are the sorted top-k when top_k >= 0. c.total counts every
    // scored candidate either way.
    const ap::PairCandidates c = scored_candidates(t, col_names, top_k, true);
    return py::make_tuple(candidate_dicts(c, col_names), c.total);
}

py::list select_interaction_information_features(const f64c& X, const ExactI64<"y">& y, const ColumnNames& col_names,
                                                 std::int64_t aug_feature_size, const py::object& ii_partner_size) {
    const LabelledTable t = checked_selection_table(X, y, col_names);
    py::list out;
    // The checks run first, so bad shapes raise even when the result would be empty.
    if (t.n_rows <= 0 || t.n_cols <= 0 || aug_feature_size <= 0) return out;
    // None becomes -1 for the native routine. Any other object must cast to int64, or pybind11
    // raises.
    const std::int64_t partner_size = ii_partner_size.is_none() ? -1 : ii_partner_size.cast<std::int64_t>();
    const std::vector<ap::InteractionScore> ranked = released([&] {
        const ap::DenseClassLabels labels = ap::dense_class_labels(t.y, t.n_rows);
        return ap::select_interaction_information_native(t.X, labels.y, t.n_rows, t.n_cols,
                                                         std::max<std::int64_t>(labels.n_classes, 1), col_names,
                                                         aug_feature_size, partner_size);
    });
    for (std::size_t i = 0; i < ranked.size(); ++i) {
        // Ranks start at 1 and follow the order of the native result.
        out.append(selection_entry(ranked[i], col_names, static_cast<std::int64_t>(i) + 1));
    }
    return out;
}

void bind_augmented_pair(py::module_& m) {
    m.def("score_pair_candidates", &score_pair_candidates, py::arg("X"), py::arg("y"), py::arg("col_names"),
          "Score product/absolute-difference/sum/signed-difference pair candidates on observed source pairs with "
          "adaptive-binned IG.");
    m.def("score_pair_candidates_bounded", &score_pair_candidates_bounded, py::arg("X"), py::arg("y"),
          py::arg("col_names"), py::arg("top_k") = -1,
          "Score pair candidates natively and return (candidates, total_candidate_count). When top_k >= 0, every "
          "candidate is still scored exactly, but only the same sorted top-k candidates are materialized as Python "
          "dictionaries.");
    m.def("transform_pair_features", &transform_pair_features, py::arg("X"), py::arg("left_indices"),
          py::arg("right_indices"), py::arg("op_codes"), py::arg("reference_values"), py::arg("means"),
          py::arg("scales"),
          "Generate standardized augmented pair features natively; unavailable pairs use per-pair reference values.");
    m.def("select_interaction_information_features", &select_interaction_information_features, py::arg("X"),
          py::arg("y"), py::arg("col_names"), py::arg("aug_feature_size"), py::arg("ii_partner_size") = py::none(),
          "Select source features for augmented pair generation using native interaction-information scoring.");
    m.def("select_pair_aware_adaptive_bins", &select_pair_aware_adaptive_bins, py::arg("X"), py::arg("y"),
          py::arg("col_names"), py::arg("candidate_bins"), py::arg("pair_indices"), py::arg("min_marginal_gain_ratio"),
          py::arg("pair_aware_threshold_ratio"), py::arg("pair_aware_max_bins"),
          "Native pair-aware adaptive bin-count selection for interaction_relaxed_mining: scores candidate bin counts "
          "per column by joint information against its known best-partner column(s) instead of purely marginal "
          "information against the target.");
    // The pair cache and filter bindings are registered on the same module after these five
    // functions.
    bind_pair_cache(m);
    bind_pair_filters(m);
}

}  // namespace tarsel_py

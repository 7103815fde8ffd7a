#include "module/py_common.hpp"
#include "module/registrars.hpp"
#include "pairs/py_exact_array.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "pairs/pair_candidates.hpp"
#include "pairs/pair_labels.hpp"
#include "pairs/pair_transform.hpp"

namespace tarsel_py {

namespace {

namespace ap = tarsel::augmented_pair;

using f64c = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Labels = ExactIntArray<std::int64_t, "y">;
using Names = std::vector<std::string>;

// A float64 table with one label per row and one name per column, as the scoring reads it.
struct LabelledTable {
    const double* X;
    std::int64_t n_rows;
    std::int64_t n_cols;
    const std::int64_t* y;
};

LabelledTable checked_scoring_table(const f64c& X, const Labels& y, const Names& col_names) {
    if (X.ndim() != 2) throw std::invalid_argument("X must be a 2D array.");
    if (y.array.ndim() != 1) throw std::invalid_argument("y must be a 1D array.");
    if (X.shape(0) != y.array.shape(0)) throw std::invalid_argument("X and y row counts do not match.");
    if (static_cast<py::ssize_t>(col_names.size()) != X.shape(1)) {
        throw std::invalid_argument("col_names length does not match X columns.");
    }
    return {X.data(), X.shape(0), X.shape(1), y.array.data()};
}

ap::PairCandidates scored_candidates(const LabelledTable& t, const Names& col_names, std::int64_t top_k, bool sort) {
    py::gil_scoped_release nogil;
    const ap::DenseClassLabels labels = ap::dense_class_labels(t.y, t.n_rows);
    return ap::compute_pair_candidates_native(t.X, labels.y.data(), t.n_rows, t.n_cols,
                                              std::max<std::int64_t>(labels.n_classes, 1), col_names, top_k, sort);
}

py::dict pair_candidate_to_dict(const ap::PairCandidateRecord& r, const Names& col_names) {
    const std::string& left = col_names[static_cast<std::size_t>(r.left)];
    const std::string& right = col_names[static_cast<std::size_t>(r.right)];
    py::dict d;
    d["name"] = ap::pair_candidate_name(r, col_names);
    d["operation"] = ap::pair_op_word(r.op);
    d["inputs"] = py::make_tuple(left, right);
    d["formula"] = ap::pair_op_formula(r.op, left, right);
    d["transform_ig"] = r.ig;
    d["transform_bin_edges"] = r.bin_edges.empty() ? py::object(py::none()) : py::cast(r.bin_edges);
    d["eligible_count"] = r.eligible_count;
    d["eligible_rate"] = r.eligible_rate;
    d["missing_pair_rate"] = r.missing_pair_rate;
    d["reference_raw_value"] = r.reference_raw_value;
    d["pair_missing_policy"] = "reference_value_for_unavailable_pair";
    return d;
}

py::list candidate_dicts(const ap::PairCandidates& c, const Names& col_names) {
    py::list out;
    for (const auto& r : c.records) out.append(pair_candidate_to_dict(r, col_names));
    return out;
}

py::list score_pair_candidates(const f64c& X, const Labels& y, const Names& col_names) {
    const LabelledTable t = checked_scoring_table(X, y, col_names);
    return candidate_dicts(scored_candidates(t, col_names, -1, false), col_names);
}

py::tuple score_pair_candidates_bounded(const f64c& X, const Labels& y, const Names& col_names, std::int64_t top_k) {
    const LabelledTable t = checked_scoring_table(X, y, col_names);
    const ap::PairCandidates c = scored_candidates(t, col_names, top_k, true);
    return py::make_tuple(candidate_dicts(c, col_names), c.total);
}

py::array_t<float> transform_pair_features(const f64c& X, const ExactIntArray<std::int64_t, "left_indices">& left,
                                           const ExactIntArray<std::int64_t, "right_indices">& right,
                                           const ExactIntArray<std::int8_t, "op_codes">& op_codes,
                                           const f64c& reference_values, const f64c& means, const f64c& scales) {
    if (X.ndim() != 2) throw std::invalid_argument("X must be a 2D array.");
    const py::array meta[] = {left.array, right.array, op_codes.array, reference_values, means, scales};
    for (const auto& a : meta) {
        if (a.ndim() != 1) throw std::invalid_argument("Pair transform metadata arrays must be 1D.");
    }
    const py::ssize_t n_pairs = left.array.shape(0);
    for (const auto& a : meta) {
        if (a.shape(0) != n_pairs) throw std::invalid_argument("Array lengths do not match.");
    }
    const auto width = static_cast<std::size_t>(n_pairs);
    const ap::PairFeatureSpec spec{{left.array.data(), width},       {right.array.data(), width},
                                   {op_codes.array.data(), width},   {reference_values.data(), width},
                                   {means.data(), width},            {scales.data(), width}};
    const std::int64_t n_rows = X.shape(0), n_cols = X.shape(1);
    ap::check_pair_feature_spec(spec, n_cols);
    py::array_t<float> out({static_cast<py::ssize_t>(n_rows), n_pairs});
    float* o = out.mutable_data();
    {
        py::gil_scoped_release nogil;
        ap::transform_pair_features_native(X.data(), n_rows, n_cols, spec, o);
    }
    return out;
}

}  // namespace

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
}

}  // namespace tarsel_py

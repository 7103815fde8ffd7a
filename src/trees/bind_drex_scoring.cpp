// The scoring kernels of the boosting loop: partition gain, shared child and extension scores, the
// raw-pair root search, Newton leaf values and the binomial deviance.
#include "module/py_common.hpp"
#include "module/registrars.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "module/py_arrays.hpp"
#include "module/py_checks.hpp"
#include "module/py_exact_array.hpp"
#include "module/py_readers.hpp"
#include "module/py_regimes.hpp"
#include "module/py_results.hpp"
#include "trees/drex_boosting.hpp"
#include "trees/drex_raw_pair.hpp"
#include "trees/drex_scoring.hpp"

namespace tarsel_py {

namespace {

namespace core = tarsel::drex_core;

// The texts that name the first array of a shared scorer (root_bit or base_codes).
struct FirstArrayTexts {
    // Error text raised when the first array is not 1-D.
    const char* not_1d;
    // Error text raised when child_bits' row count differs from the first array's length.
    const char* bits_rows;
    // Error text raised when y's length differs from the first array's length.
    const char* y_rows;
};

struct SharedShape {
    // Row count, taken from the first array's length.
    std::int64_t n;
    // Candidate child column count, taken from child_bits' second dimension.
    std::int64_t p;
};

// Both shared scorers, in their order: the first array 1-D, child_bits 2-D, y 1-D, then child_bits
// and y with one row per entry of the first array.
SharedShape check_shared_shape(const py::array& first, const py::array& child_bits, const py::array& y,
                               const FirstArrayTexts& texts) {
    // The dimension checks come first, so shape(1) of child_bits is read only once it is known to
    // be 2-D. The row counts of child_bits and y are then checked against n, which comes from the
    // first array.
    require_ndim(first, 1, texts.not_1d);
    require_ndim(child_bits, 2, "child_bits must be 2D (n, p).");
    require_ndim(y, 1, "y must be 1D.");
    const SharedShape shape{first.shape(0), child_bits.shape(1)};
    require_length(child_bits, shape.n, texts.bits_rows);
    require_length(y, shape.n, texts.y_rows);
    return shape;
}

py::array_t<double> shared_child_scores_py(const ExactU8<"root_bit">& root_bit, const ExactU8<"child_bits">& child_bits,
                                           const ExactI8<"y">& y, std::int64_t min_samples_leaf) {
    const SharedShape s = check_shared_shape(
        root_bit.array, child_bits.array, y.array,
        {"root_bit must be 1D.", "child_bits row count must match root_bit.", "y row count must match root_bit."});
    // root and labels go through copy_1d, while child_bits is read through its raw pointer. The
    // lambda captures all of them by reference, so they must stay alive until the scoring call
    // returns.
    const auto root = copy_1d(root_bit.array);
    const auto labels = copy_1d(y.array);
    const std::uint8_t* bits = child_bits.array.data();
    return array_copy(released(
        [&] { return core::shared_child_scores(root.data(), bits, s.n, s.p, labels.data(), min_samples_leaf); }));
}

py::array_t<double> shared_extension_scores_py(const ExactI64<"base_codes">& base_codes, std::int64_t n_base_cells,
                                               const ExactU8<"child_bits">& child_bits, const ExactI8<"y">& y,
                                               std::int64_t min_samples_leaf) {
    const SharedShape s = check_shared_shape(base_codes.array, child_bits.array, y.array,
                                             {"base_codes must be 1D.", "child_bits row count must match base_codes.",
                                              "y row count must match base_codes."});
    // Every base code is checked against 0 .. n_base_cells - 1 before the kernel is entered.
    // Example: n_base_cells 4 accepts codes 0 to 3 and rejects 4 and -1.
    if (n_base_cells <= 0) throw std::invalid_argument("n_base_cells must be positive.");
    const auto codes = copy_1d(base_codes.array);
    for (const std::int64_t c : codes) {
        if (c < 0 || c >= n_base_cells) throw std::invalid_argument("base_codes must lie in 0 .. n_base_cells - 1.");
    }
    const auto labels = copy_1d(y.array);
    const std::uint8_t* bits = child_bits.array.data();
    return array_copy(released([&] {
        return core::shared_extension_scores(codes.data(), n_base_cells, bits, s.n, s.p, labels.data(),
                                             min_samples_leaf);
    }));
}

double partition_ig_bits_py(const ExactI64<"codes">& codes_in, const ExactI8<"y">& y_in) {
    const auto& codes = codes_in.array;
    const auto& y = y_in.array;
    require_ndim(codes, 1, "codes must be 1D.");
    require_ndim(y, 1, "y must be 1D.");
    require_length(y, codes.shape(0), "y must match codes in length.");
    // codes is read in place through a span over its buffer, while y goes through copy_1d.
    const std::span<const std::int64_t> c(codes.data(), static_cast<std::size_t>(codes.shape(0)));
    const auto labels = copy_1d(y);
    return released([&] { return core::partition_ig_bits(c, labels); });
}

// rows x cols entries of T, refused before numpy is asked when the byte count overflows.
template <class T>
py::array_t<T> padded_matrix(std::int64_t rows, std::int64_t cols, T pad) {
    // __builtin_mul_overflow returns true when a product does not fit int64, and it checks both
    // the cell count and the byte count. Example: rows 10 and cols 2^62 already overflow cells.
    // The message names top_children_per_candidate because cols comes from it.
    std::int64_t cells = 0, bytes = 0;
    if (__builtin_mul_overflow(rows, cols, &cells) ||
        __builtin_mul_overflow(cells, static_cast<std::int64_t>(sizeof(T)), &bytes)) {
        throw std::invalid_argument("top_children_per_candidate is too large for the child arrays.");
    }
    py::array_t<T> out({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
    // Every cell is filled with pad first, so slots a candidate leaves unused stay -1 in positions
    // and -inf in scores.
    std::fill(out.mutable_data(), out.mutable_data() + cells, pad);
    return out;
}

py::dict pair_search_dict(const core::PairSearchResult& r, std::int64_t k) {
    // g is the number of candidates found, one output row each, and each row has k slots.
    const auto g = static_cast<std::int64_t>(r.a_idx.size());
    auto positions = padded_matrix<std::int32_t>(g, k, -1);
    auto scores = padded_matrix<double>(g, k, -std::numeric_limits<double>::infinity());
    std::int32_t* pos = positions.mutable_data();
    double* sc = scores.mutable_data();
    for (std::int64_t row = 0; row < g; ++row) {
        const auto& cp = r.child_positions[static_cast<std::size_t>(row)];
        const auto& cs = r.child_scores[static_cast<std::size_t>(row)];
        // Each candidate's children are written from offset row x k, the start of its row in the
        // row-major matrix.
        std::copy(cp.begin(), cp.end(), pos + row * k);
        std::copy(cs.begin(), cs.end(), sc + row * k);
    }
    py::dict out;
    out["a_idx"] = array_copy(r.a_idx);
    out["b_idx"] = array_copy(r.b_idx);
    // The ops go back to Python as codes through pair_op_codes, the reverse of the
    // pair_ops_from_codes step applied on input.
    out["op"] = array_copy(core::pair_op_codes(r.op));
    out["threshold"] = array_copy(r.threshold);
    out["is_binarized"] = array_copy(r.is_binarized);
    out["grow_gain"] = array_copy(r.grow_gain);
    out["child_positions"] = std::move(positions);
    out["child_scores"] = std::move(scores);
    return out;
}

py::dict raw_pair_root_search_py(const f64c& Xg, const ExactI8<"yg">& yg_in,
                                 const ExactI32<"raw_col_positions">& raw_col_positions_in, const f64c& raw_thresholds,
                                 const ExactU8<"raw_is_binary">& raw_is_binary_in, const ExactU8<"Cg_pool">& Cg_pool_in,
                                 const std::vector<std::int32_t>& ops, std::int64_t max_root_thresholds,
                                 std::int64_t min_samples_leaf, std::int64_t max_pairs,
                                 std::int64_t top_children_per_candidate, std::uint64_t seed) {
    const auto& yg = yg_in.array;
    const auto& raw_col_positions = raw_col_positions_in.array;
    const auto& raw_is_binary = raw_is_binary_in.array;
    const auto& Cg_pool = Cg_pool_in.array;
    require_ndim(Xg, 2, "Xg must be 2D (n, p_full).");
    require_ndim(yg, 1, "yg must be 1D.");
    require_ndim(raw_col_positions, 1, "raw_col_positions must be 1D.");
    require_ndim(Cg_pool, 2, "Cg_pool must be 2D (n, m).");
    const std::int64_t n = Xg.shape(0), p_full = Xg.shape(1), m = Cg_pool.shape(1);
    require_length(yg, n, "yg row count must match Xg.");
    require_length(Cg_pool, n, "Cg_pool row count must match Xg.");
    const auto positions = copy_1d(raw_col_positions);
    // Every raw column position must name a column of Xg, that is 0 <= c < p_full.
    for (const std::int32_t c : positions) {
        if (c < 0 || c >= p_full) throw std::invalid_argument("raw_col_positions must be columns of Xg.");
    }
    const auto k_raw = static_cast<py::ssize_t>(positions.size());
    // raw_thresholds and raw_is_binary are both checked against k_raw, the number of raw column
    // positions given.
    require_1d_covering(raw_thresholds, k_raw, "raw_thresholds must be 1D with one entry per raw column.");
    require_1d_covering(raw_is_binary, k_raw, "raw_is_binary must be 1D with one entry per raw column.");
    const auto labels = copy_1d(yg);
    const auto thresholds = copy_1d(raw_thresholds);
    const auto binary = copy_1d(raw_is_binary);
    const double* X = Xg.data();
    const std::uint8_t* pool = Cg_pool.data();
    const auto op_list = core::pair_ops_from_codes(ops);
    const core::PairSearchArgs args{X, n, p_full, 1, labels.data(), positions, thresholds, binary, op_list,
                                    max_root_thresholds, max_pairs, top_children_per_candidate, seed, nullptr};
    const core::PairSearchResult result =
        released([&] { return core::raw_pair_root_search_core(args, pool, m, min_samples_leaf); });
    // k is at least 1, so even a top_children_per_candidate of 0 or below gives matrices with one
    // column per row, filled with pads.
    return pair_search_dict(result, std::max<std::int64_t>(1, top_children_per_candidate));
}

py::dict newton_leaf_values_py(const ExactI64<"leaf_ids">& leaf_ids_in, const f64c& r, const f64c& w, double ridge) {
    const auto& leaf_ids = leaf_ids_in.array;
    require_ndim(leaf_ids, 1, "leaf_ids must be 1D.");
    require_ndim(r, 1, "r must be 1D.");
    require_ndim(w, 1, "w must be 1D.");
    // r and w are each checked against leaf_ids' length and share one message for either failure.
    require_length(r, leaf_ids.shape(0), "r and w must match leaf_ids in length.");
    require_length(w, leaf_ids.shape(0), "r and w must match leaf_ids in length.");
    const auto ids = copy_1d(leaf_ids);
    const auto rv = copy_1d(r);
    const auto wv = copy_1d(w);
    const auto values = released([&] { return core::newton_leaf_values(ids, rv, wv, ridge); });
    py::dict out;
    // The result becomes a dict keyed by leaf id as a Python int, with a float value per leaf, in
    // the iteration order of values.
    for (const auto& [id, v] : values) out[py::int_(id)] = py::float_(v);
    return out;
}

double binomial_deviance_py(const f64c& y, const f64c& p, double eps) {
    require_ndim(y, 1, "y must be 1D.");
    require_ndim(p, 1, "p must be 1D.");
    require_length(p, y.shape(0), "p must match y in length.");
    // eps is checked before either column is read.
    core::check_deviance_eps(eps);
    // Read in place: copies of two long columns would cost more than the sum itself.
    const std::span<const double> yv(y.data(), static_cast<std::size_t>(y.shape(0)));
    // p's span takes y's length, which p was checked against just above.
    const std::span<const double> pv(p.data(), yv.size());
    return released([&] { return core::binomial_deviance(yv, pv, eps); });
}

}  // namespace

// Registers each kernel under its drex_ name. top_children_per_candidate defaults to 3, seed to 0,
// ridge to 1.0 and eps to 1e-12.
void bind_drex_scoring(py::module_& m) {
    m.def("drex_shared_child_scores", &shared_child_scores_py, py::arg("root_bit"), py::arg("child_bits"), py::arg("y"),
          py::arg("min_samples_leaf"),
          "Native 4-cell (root x child) partition-IG scoring for every candidate child column at once, given a fixed "
          "root split.");
    m.def("drex_shared_extension_scores", &shared_extension_scores_py, py::arg("base_codes"), py::arg("n_base_cells"),
          py::arg("child_bits"), py::arg("y"), py::arg("min_samples_leaf"),
          "Native extension-IG scoring: adds one more shared bit to an existing n_base_cells-cell partition for every "
          "candidate column at once.");
    m.def("drex_raw_pair_root_search", &raw_pair_root_search_py, py::arg("Xg"), py::arg("yg"),
          py::arg("raw_col_positions"), py::arg("raw_thresholds"), py::arg("raw_is_binary"), py::arg("Cg_pool"),
          py::arg("ops"), py::arg("max_root_thresholds"), py::arg("min_samples_leaf"), py::arg("max_pairs"),
          py::arg("top_children_per_candidate") = 3, py::arg("seed") = 0,
          "Native fused hot loop for the raw-pair lookahead root-candidate search: for many candidate raw-feature "
          "pairs x operations x thresholds, scores every combination against a precomputed child-candidate pool.");
    m.def("drex_partition_ig_bits", &partition_ig_bits_py, py::arg("codes"), py::arg("y"),
          "Information gain in bits of a partition (arbitrary integer cell ids) against binary y.");
    m.def("drex_newton_leaf_values", &newton_leaf_values_py, py::arg("leaf_ids"), py::arg("r"), py::arg("w"),
          py::arg("ridge") = 1.0, "Exact per-leaf Newton step sum(r)/(sum(w)+ridge) for each distinct leaf id.");
    m.def("drex_binomial_deviance", &binomial_deviance_py, py::arg("y"), py::arg("p"), py::arg("eps") = 1e-12,
          "Mean binomial deviance for binary y and predicted probabilities p.");
}

}  // namespace tarsel_py

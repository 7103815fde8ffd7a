/*
 * Python bindings for the adaptive bin selection and the three fused L=1 fits. Each wrapper checks
 * and converts its Python arguments into native vectors, spans and a table view first, then runs
 * the native function inside call_native with its own out-of-memory tag. The two general fits
 * share that reading through FitInputs; the fixed-numeric fit reads only numeric inputs. Result
 * classes are exposed read-only, and their code and sparse arrays are produced on request by
 * copying getters.
 */
#include "module/py_common.hpp"
#include "module/registrars.hpp"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "fused_l1/adaptive_bins.hpp"
#include "fused_l1/fixed_numeric.hpp"
#include "fused_l1/l1_csr.hpp"
#include "fused_l1/l1_select.hpp"
#include "fused_l1/fused_types.hpp"
#include "fused_l1/prepare_mine_l1.hpp"
#include "fused_l1/py_cat_codes.hpp"
#include "fused_l1/py_fused.hpp"
#include "module/guards.hpp"
#include "module/py_arrays.hpp"
#include "module/py_checks.hpp"
#include "module/py_readers.hpp"
#include "module/py_regimes.hpp"
#include "module/py_results.hpp"

namespace tarsel_py {

namespace {

using tarsel::AdaptiveBinResult;
using tarsel::ColAdaptResult;
using tarsel::L1FitResult;

// Describes the full path: select_adaptive_bins_cpp both selects per column and fills
// X_codes_flat, which get_X_codes and get_X_codes_col read.
constexpr const char* kDocSelectAdaptive =
    "Native adaptive bin-count selection per numeric column on a class-stratified row sample.\n"
    "Returns AdaptiveBinResult with per-column metadata (chosen_b, edges, ig_scores) and the pre-coded X matrix.";

constexpr const char* kDocFusedL1 =
    "Fused L=1 hot path: Phase-1 column stats + single fused scan\n"
    "(no TransList) + IG + top-K heap + direct COO build.\n"
    "\n"
    "Returns L1FitResult with td (Phase-1 artefacts; td.transactions empty),\n"
    "patterns (PatternEntry list), and coo rows/cols accessible via get_coo().";

// Unlike select_adaptive_bins, this path returns no code matrix to read back.
constexpr const char* kDocFusedAdaptiveL1 =
    "Fused adaptive-B + L=1 hot path. Selects adaptive edges and mines L1\n"
    "without materialising X_codes_flat or a Python pre-binned DataFrame.";

// The memcpy takes the flat buffer as row-major, n_num_cols cells per row, which is how
// precode_rows writes it; an empty buffer is not copied from.
py::array_t<std::int32_t> x_codes(const AdaptiveBinResult& r) {
    py::array_t<std::int32_t> out({static_cast<py::ssize_t>(r.n_rows), static_cast<py::ssize_t>(r.n_num_cols)});
    if (!r.X_codes_flat.empty()) {
        std::memcpy(out.mutable_data(), r.X_codes_flat.data(), r.X_codes_flat.size() * sizeof(std::int32_t));
    }
    return out;
}

// Reads one column with stride k = n_num_cols: cell (i, ci) sits at i x k + ci, so k = 3 and ci =
// 1 read flat indices 1, 4, 7 and so on.
py::array_t<std::int32_t> x_codes_col(const AdaptiveBinResult& r, std::int32_t ci) {
    if (ci < 0 || ci >= r.n_num_cols) throw std::out_of_range("ci out of range in get_X_codes_col");
    py::array_t<std::int32_t> out(static_cast<py::ssize_t>(r.n_rows));
    std::int32_t* dst = out.mutable_data();
    const auto k = static_cast<std::size_t>(r.n_num_cols);
    for (std::size_t i = 0; i < static_cast<std::size_t>(r.n_rows); ++i) {
        dst[i] = r.X_codes_flat[i * k + static_cast<std::size_t>(ci)];
    }
    return out;
}

// Both dimensions are checked before the CSR build, which uses coo_order to walk the COO entries
// by row instead of sorting Python arrays.
py::tuple fit_csr(const L1FitResult& r, std::int64_t n_rows, std::int64_t n_cols) {
    tarsel::checked_native_dimension(n_rows, "row count");
    tarsel::checked_native_dimension(n_cols, "feature count");
    return csr_to_tuple(tarsel::l1_fit_csr(r.coo_rows, r.coo_cols, n_rows, n_cols, r.coo_order));
}

// Vector-of-struct fields go through views_property, while plain fields and vectors of numbers or
// strings use def_readonly; nothing here is writable from Python.
void bind_result_classes(py::module_& m) {
    py::class_<ColAdaptResult>(m, "ColAdaptResult", "Per-column result of the native adaptive bin-count selection.")
        .def_readonly("chosen_b", &ColAdaptResult::chosen_b)
        .def_readonly("edges", &ColAdaptResult::edges)
        .def_readonly("ig_scores", &ColAdaptResult::ig_scores);

    py::class_<AdaptiveBinResult>(m, "AdaptiveBinResult",
                                  "Result of select_adaptive_bins(): per-column metadata + pre-coded X.")
        .def_property_readonly("cols", views_property(&AdaptiveBinResult::cols))
        .def_readonly("n_rows", &AdaptiveBinResult::n_rows)
        .def_readonly("n_num_cols", &AdaptiveBinResult::n_num_cols)
        .def_readonly("num_col_indices", &AdaptiveBinResult::num_col_indices)
        .def("get_X_codes", &x_codes, "Return pre-coded X as a (n_rows, n_num_cols) int32 array; -1 means missing.")
        .def("get_X_codes_col", &x_codes_col, py::arg("ci"), "Return one pre-coded int32 column; -1 means missing.");

    py::class_<L1FitResult>(m, "L1FitResult", "Result of the fused L=1 hot path: td, patterns, and COO arrays.")
        .def_readonly("td", &L1FitResult::td)
        .def_property_readonly("patterns", views_property(&L1FitResult::patterns))
        .def_property_readonly("adaptive_cols", views_property(&L1FitResult::adaptive_cols))
        .def_readonly("adaptive_num_col_indices", &L1FitResult::adaptive_num_col_indices)
        .def_readonly("original_feature_names", &L1FitResult::original_feature_names)
        .def_readonly("original_feature_scores", &L1FitResult::original_feature_scores)
        .def(
            "get_coo",
            [](const L1FitResult& r) { return py::make_tuple(array_copy(r.coo_rows), array_copy(r.coo_cols)); },
            "Return (rows, cols) COO arrays for the sparse training matrix.")
        .def("get_csr", &fit_csr, py::arg("n_rows"), py::arg("n_cols"),
             "Return (indptr, indices) CSR structure directly, avoiding Python COO arrays.");
}

// Steps run in a fixed order: shape, names, candidates, then check_labels_cover so that y holds at
// least n labels before first_labels takes exactly the first n.
AdaptiveBinResult select_adaptive_bins_py(const f64c& X_num, const i64c& y, std::int32_t n_cls,
                                          const py::object& col_names, const u8a& is_cat, const py::list& candidates,
                                          double ratio, double frac, std::uint64_t random_state) {
    validate_2d_shape(X_num, "X_num");
    std::vector<std::string> names = read_names(col_names);
    const std::vector<std::int32_t> cands = read_candidates(candidates);
    const auto n = static_cast<std::int64_t>(X_num.shape(0));
    check_labels_cover(y, n);
    const std::vector<std::uint8_t> cat_mask = read_mask(is_cat);
    // The table views X_num's data pointer with n rows and shape(1) columns; no values are copied
    // here.
    const tarsel::TableRef<double> table{X_num.data(), n, static_cast<std::int64_t>(X_num.shape(1))};
    const std::span<const std::int64_t> labels = first_labels(y, n);
    // Conversion is finished before this call, so the native work receives only native vectors,
    // spans and the table view.
    return call_native(kOomAdaptiveSelect, [&] {
        return tarsel::select_adaptive_bins_cpp(table, labels, n_cls, names, cat_mask, cands, ratio, frac,
                                                random_state);
    });
}

// What both general fits read alike, converted with the interpreter lock held.
struct FitInputs {
    // Read by read_names; moved into the native call, so each FitInputs serves a single fit.
    std::vector<std::string> names;
    tarsel::CatCodeColumns cats;
    std::vector<std::uint8_t> cat_mask;
    // Integer-column flags, passed to the native fit alongside cat_mask.
    std::vector<std::uint8_t> int_mask;
    // A view into y's buffer, not a copy, so it stays valid only while y does.
    std::span<const std::int64_t> labels;
};

// Table, K, G and labels, then the names and the raw categorical columns (an is_cat shorter than
// the table is refused there when X_cat_raw is given), then the masks.
FitInputs read_fit_inputs(const py::array& X_num, const i64c& y, int K, double G, const py::object& col_names,
                          const u8a& is_cat, const u8a& is_int, const py::object& X_cat_raw) {
    // Validates the table, labels, K and G before shape(0) and shape(1) are narrowed to int32
    // below.
    check_fit_table(X_num, y, K, G);
    const auto n = static_cast<std::int32_t>(X_num.shape(0));
    const auto p = static_cast<std::int32_t>(X_num.shape(1));
    FitInputs in;
    in.names = read_names(col_names);
    // Receives n and p so the raw categorical columns can be matched against the table's size.
    in.cats = read_cat_codes(X_cat_raw, is_cat, n, p);
    in.cat_mask = read_mask(is_cat);
    in.int_mask = read_mask(is_int);
    in.labels = first_labels(y, n);
    return in;
}

// p flags, all unset for None; otherwise the first p entries (C order) of the uint8 conversion.
std::vector<bool> read_precoded(const py::object& is_precoded, std::int64_t p) {
    // None gives p unset flags, so no column is treated as pre-coded.
    if (is_precoded.is_none()) return std::vector<bool>(static_cast<std::size_t>(p), false);
    const auto arr = ensure_or_type_error<u8c>(is_precoded, "is_precoded must be convertible to a uint8 array");
    // Only a shorter array is refused: with p = 3 and five flags, first_flags keeps the first
    // three and ignores the rest.
    if (arr.size() < p) {
        throw std::invalid_argument("is_precoded has " + std::to_string(arr.size()) + " entries, fewer than the " +
                                    std::to_string(p) + " columns of X_num");
    }
    return first_flags(arr, p);
}

L1FitResult prepare_and_mine_l1_py(const py::array& X_num, const i64c& y, std::int32_t B, const py::object& col_names,
                                   const u8a& is_cat, const u8a& is_int, const py::object& X_cat_raw,
                                   const py::object& is_precoded, std::int32_t K, double G, double timeout_s,
                                   bool compute_original_scores) {
    FitInputs in = read_fit_inputs(X_num, y, K, G, col_names, is_cat, is_int, X_cat_raw);
    std::vector<bool> precoded = read_precoded(is_precoded, static_cast<std::int64_t>(X_num.shape(1)));
    // with_fused_table hands the generic lambda a typed table, so the native template is chosen by
    // the array's element type; names, precoded flags and categorical codes are moved into it.
    return with_fused_table(X_num, [&](const auto& table) {
        return call_native(kOomFusedL1, [&] {
            return tarsel::prepare_and_mine_l1_cpp(table, in.labels, B, std::move(in.names), in.cat_mask,
                                                   in.int_mask, std::move(precoded), std::move(in.cats), K, G,
                                                   timeout_s, compute_original_scores);
        });
    });
}

L1FitResult prepare_and_mine_l1_adaptive_py(const py::array& X_num, const i64c& y, const py::object& col_names,
                                            const u8a& is_cat, const u8a& is_int, const py::object& X_cat_raw,
                                            const py::list& candidates, double ratio, std::int32_t K, double G,
                                            double timeout_s, bool compute_original_scores, double frac,
                                            std::uint64_t random_state) {
    FitInputs in = read_fit_inputs(X_num, y, K, G, col_names, is_cat, is_int, X_cat_raw);
    // Candidates are read after the shared inputs, so a bad table or label array is reported
    // before a bad candidate list.
    std::vector<std::int32_t> cands = read_candidates(candidates);
    return with_fused_table(X_num, [&](const auto& table) {
        return call_native(kOomFusedAdaptiveL1, [&] {
            return tarsel::prepare_and_mine_l1_adaptive_cpp(
                table, in.labels, std::move(in.names), in.cat_mask, in.int_mask, std::move(in.cats), std::move(cands),
                ratio, K, G, timeout_s, compute_original_scores, frac, random_state);
        });
    });
}

// This path takes no categorical inputs and no pre-coded flags: every column is treated as
// numeric, with only is_int marking integer ones.
L1FitResult prepare_and_mine_l1_fixed_numeric_py(const py::array& X_num, const i64c& y, std::int32_t B,
                                                 const py::object& col_names, const u8a& is_int, std::int32_t K,
                                                 double G, double timeout_s, bool compute_original_scores) {
    validate_2d_shape(X_num, "X_num");
    // Checks K and G the same way as the general fits, with 1 passed as the middle argument.
    validate_mining_params(K, 1, G);
    std::vector<std::string> names = read_names(col_names);
    const auto n = static_cast<std::int64_t>(X_num.shape(0));
    check_labels_cover(y, n);
    const std::span<const std::int64_t> labels = first_labels(y, n);
    // The label range is checked on exactly the n labels the native fit will read, before the
    // integer mask is converted.
    tarsel::check_l1_label_range(labels, n);
    const std::vector<std::uint8_t> int_mask = read_mask(is_int);
    return with_fused_table(X_num, [&](const auto& table) {
        return call_native(kOomFixedNumericL1, [&] {
            return tarsel::prepare_and_mine_l1_fixed_numeric_cpp(table, labels, B, std::move(names), int_mask, K, G,
                                                                 timeout_s, compute_original_scores);
        });
    });
}

}  // namespace

void bind_prepare_mine_l1(py::module_& m) {
    // Classes are registered first so that the functions defined below can return these types to
    // Python.
    bind_result_classes(m);
    // With the default frac of 1.0, stratified_adaptive_rows returns every row without a draw, so
    // the seed of 42 only matters when a frac strictly between 0 and 1 is given.
    m.def("select_adaptive_bins", &select_adaptive_bins_py, py::arg("X_num"), py::arg("y"), py::arg("n_cls"),
          py::arg("col_names"), py::arg("is_cat"), py::arg("candidates"), py::arg("ratio"),
          py::arg("adaptive_binning_sample_frac") = 1.0, py::arg("adaptive_binning_sample_random_state") = 42,
          kDocSelectAdaptive);
    // is_precoded defaults to None, which read_precoded turns into one unset flag per column.
    m.def("prepare_and_mine_l1", &prepare_and_mine_l1_py, py::arg("X_num"), py::arg("y"), py::arg("B"),
          py::arg("col_names"), py::arg("is_cat"), py::arg("is_int"), py::arg("X_cat_raw"),
          py::arg("is_precoded") = py::none(), py::arg("K") = 200, py::arg("G") = 0.0, py::arg("timeout_s") = 0.0,
          py::arg("compute_original_scores") = false, kDocFusedL1);
    m.def("prepare_and_mine_l1_adaptive", &prepare_and_mine_l1_adaptive_py, py::arg("X_num"), py::arg("y"),
          py::arg("col_names"), py::arg("is_cat"), py::arg("is_int"), py::arg("X_cat_raw"), py::arg("candidates"),
          py::arg("ratio"), py::arg("K") = 200, py::arg("G") = 0.0, py::arg("timeout_s") = 0.0,
          py::arg("compute_original_scores") = false, py::arg("adaptive_binning_sample_frac") = 1.0,
          py::arg("adaptive_binning_sample_random_state") = 42, kDocFusedAdaptiveL1);
    // Documented inline rather than through a named constant like the other three functions.
    m.def("prepare_and_mine_l1_fixed_numeric", &prepare_and_mine_l1_fixed_numeric_py, py::arg("X_num"), py::arg("y"),
          py::arg("B"), py::arg("col_names"), py::arg("is_int"), py::arg("K") = 200, py::arg("G") = 0.0,
          py::arg("timeout_s") = 0.0, py::arg("compute_original_scores") = false,
          "Fast fixed-B dense numeric L=1 hot path.");
}

}  // namespace tarsel_py

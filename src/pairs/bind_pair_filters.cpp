/*
 * Exposes a strict top-k column filter to Python in a dense form and two CSC forms. Each entry
 * point checks the matrix shape and the lengths of y and discrete_mask, turns y into dense class
 * labels, and hands raw pointers to the native filter. The result comes back as a tuple of scores
 * and keep mask. The CSC form is one template over the index type, registered once for 32-bit and
 * once for 64-bit indices, and it checks the dimensions and the outer offsets before the labels
 * are built.
 */
#include "module/py_common.hpp"
#include "module/registrars.hpp"

#include <cstdint>
#include <stdexcept>

#include "module/guards.hpp"
#include "module/py_arrays.hpp"
#include "module/py_checks.hpp"
#include "module/py_exact_array.hpp"
#include "module/py_results.hpp"
#include "pairs/pair_labels.hpp"
#include "pairs/strict_topk.hpp"

namespace tarsel_py {

namespace {

namespace ap = tarsel::augmented_pair;

// One docstring, shared by both CSC registrations.
constexpr const char* kCscDoc = "Score final downstream CSC columns by IG and return scores plus a topK mask.";

// The tuple is (scores, keep), in that order, for every form.
py::tuple filter_result(const ap::ColumnFilter& f) {
    return py::make_tuple(array_copy(f.scores), array_copy(f.keep));
}

// The labels' lengths against the matrix, in the order both forms check them.
void check_labels_and_mask(const ExactI64<"y">& y, const ExactU8<"discrete_mask">& mask, std::int64_t n_rows,
                           std::int64_t n_cols) {
    require_ndim_standard<1>(y.array);
    require_ndim_standard<1>(mask.array);
    // y is checked before the mask, so a call with both lengths wrong reports the y mismatch.
    require_length(y.array, n_rows, "y length does not match n_rows.");
    require_length(mask.array, n_cols, "discrete_mask length does not match n_cols.");
}

py::tuple strict_topk_filter_dense(const f32c& X, const ExactI64<"y">& y, const ExactU8<"discrete_mask">& discrete_mask,
                                   std::int64_t top_k, std::int32_t max_bins) {
    require_ndim_standard<2>(X);
    const std::int64_t n_rows = X.shape(0), n_cols = X.shape(1);
    check_labels_and_mask(y, discrete_mask, n_rows, n_cols);
    const ap::DenseClassLabels labels = ap::dense_class_labels(y.array.data(), n_rows);
    return filter_result(ap::strict_topk_filter_dense_native(X.data(), n_rows, n_cols, labels.y, labels.n_classes,
                                                             discrete_mask.array.data(), top_k, max_bins));
}

// Both CSC forms: the structure checks in order (the native filter checks every column's offsets
// and rows), then the scores.
template <class Index>
py::tuple strict_topk_filter_csc(const f32c& data, const ExactIntArray<Index, "indices">& indices,
                                 const ExactIntArray<Index, "indptr">& indptr, std::int64_t n_rows, std::int64_t n_cols,
                                 const ExactI64<"y">& y, const ExactU8<"discrete_mask">& discrete_mask,
                                 std::int64_t top_k, std::int32_t max_bins) {
    // Negative sizes are refused first, so the native limit and the n_cols + 1 length below only
    // ever see non-negative values.
    if (n_rows < 0 || n_cols < 0) throw std::invalid_argument("n_rows and n_cols must be non-negative.");
    // Sizes past the native index limit raise overflow_error rather than invalid_argument, so
    // callers can tell the two apart.
    if (n_rows > tarsel::kNativeDimensionMax || n_cols > tarsel::kNativeDimensionMax) {
        throw std::overflow_error("CSC dimensions exceed native scoring index limits.");
    }
    // pybind11's unchecked<1>() throws when data is not one-dimensional, which makes this the
    // dimension check for data; the same holds for indptr below.
    const auto dv = data.unchecked<1>();
    require_ndim_standard<1>(indices.array);
    const auto pv = indptr.array.template unchecked<1>();
    // Every nonzero needs exactly one row index, so indices must match data in length.
    require_length(indices.array, dv.shape(0), "CSC data and indices lengths differ.");
    check_labels_and_mask(y, discrete_mask, n_rows, n_cols);
    require_length(indptr.array, n_cols + 1, "indptr length does not match n_cols + 1.");
    const std::int64_t nnz = dv.shape(0);
    // Only the first and last offsets are checked here. With n_cols = 2 and nnz = 5, indptr must
    // start at 0 and end at 5, as in [0, 3, 5].
    if (static_cast<std::int64_t>(pv(0)) != 0 || static_cast<std::int64_t>(pv(n_cols)) != nnz) {
        throw std::invalid_argument("CSC offsets do not cover the data array.");
    }
    // The matrix holds only pointers into the argument arrays, which stay alive for the whole
    // call.
    const ap::CscMatrix<Index> m{data.data(), indices.array.data(), indptr.array.data(), nnz, n_rows, n_cols};
    const ap::DenseClassLabels labels = ap::dense_class_labels(y.array.data(), n_rows);
    return filter_result(ap::strict_topk_filter_csc_native(m, labels.y, labels.n_classes,
                                                           discrete_mask.array.data(), top_k, max_bins));
}

// Registers one CSC index width under the given name, with the same argument names and docstring.
template <class Index>
void def_csc_filter(py::module_& m, const char* name) {
    m.def(name, &strict_topk_filter_csc<Index>, py::arg("data"), py::arg("indices"), py::arg("indptr"),
          py::arg("n_rows"), py::arg("n_cols"), py::arg("y"), py::arg("discrete_mask"), py::arg("top_k"),
          py::arg("max_bins"), kCscDoc);
}

}  // namespace

void bind_pair_filters(py::module_& m) {
    m.def("strict_topk_filter_dense", &strict_topk_filter_dense, py::arg("X"), py::arg("y"), py::arg("discrete_mask"),
          py::arg("top_k"), py::arg("max_bins"),
          "Score dense downstream columns by IG and return scores plus a topK mask.");
    // Plain name for 32-bit indices and indptr, the 64 suffix for 64-bit ones.
    def_csc_filter<std::int32_t>(m, "strict_topk_filter_csc");
    def_csc_filter<std::int64_t>(m, "strict_topk_filter_csc64");
}

}  // namespace tarsel_py

/*
 * Registers four module functions that build the binary pattern matrix, for training or test rows,
 * as COO (rows, cols) or CSR (indptr, indices) tuples. The training builders check the transaction
 * and pattern counts, then run the native builder through call_native with their OOM text. The
 * test builders first run test_input: X_raw must be 2-D, the pattern list valid, and X_raw must
 * have as many columns as td. It then reads the raw categorical cells under td's categorical mask.
 * Only after these checks do they move the cells into the native coder.
 */
#include "module/py_common.hpp"
#include "module/registrars.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "matrix/matrix.hpp"
#include "mining/pattern.hpp"
#include "module/guards.hpp"
#include "module/py_arrays.hpp"
#include "module/py_cat_reader.hpp"
#include "module/py_checks.hpp"
#include "module/py_readers.hpp"
#include "module/py_regimes.hpp"
#include "module/py_results.hpp"
#include "transactions/transaction.hpp"

namespace tarsel_py {

namespace {

using tarsel::PatternEntry;
using tarsel::PatternList;
using tarsel::TransactionDataCpp;

// The message call_native is given for a failed training or test build.
constexpr const char* kOomTrain = "TARSEL native OOM while building the training pattern matrix";
constexpr const char* kOomTest = "TARSEL native OOM while building the test pattern matrix";
constexpr const char* kEmptyPatterns = "patterns list is empty \u2014 nothing to build";

// The raw categorical test columns, read with the training reader's per-cell rule. Unlike the
// training reader it leaves both outputs empty (every categorical cell then gives no item) when
// there is nothing to read or the mask does not have one bit per column.
void extract_cat_data_for_test(const py::object& X_cat_raw, const std::vector<bool>& cat_mask, std::int32_t n_rows,
                               std::int32_t n_cols, tarsel::CatStrings& strings_out, tarsel::CatPresent& present_out) {
    // A None input or no columns leaves both outputs empty.
    if (X_cat_raw.is_none() || n_cols <= 0) return;
    if (cat_mask.size() != static_cast<std::size_t>(n_cols)) return;
    // Every column gets an entry, so the outputs are indexed by column; a non-categorical column
    // keeps an empty one.
    strings_out.assign(static_cast<std::size_t>(n_cols), {});
    present_out.assign(static_cast<std::size_t>(n_cols), {});
    const py::list cols = as_list(X_cat_raw);
    for (std::int32_t c = 0; c < n_cols; ++c) {
        const auto sc = static_cast<std::size_t>(c);
        if (!cat_mask[sc]) continue;
        read_cat_column(cols, c, n_rows, strings_out[sc], present_out[sc]);
    }
}

// The pattern list every builder reads: within the native range, then not empty.
void check_patterns(const PatternList& patterns) {
    // The range check runs first, so an oversized list fails with the range error rather than the
    // empty-list one.
    tarsel::checked_native_dimension(static_cast<std::int64_t>(patterns.size()), "pattern count");
    if (patterns.empty()) throw std::invalid_argument(kEmptyPatterns);
}

void check_train_args(const TransactionDataCpp& td, const PatternList& patterns) {
    // The transaction count must fit the native range before any pattern check.
    tarsel::checked_native_dimension(static_cast<std::int64_t>(td.transactions.size()), "transaction count");
    check_patterns(patterns);
}

py::tuple build_train_matrix_py(const TransactionDataCpp& td, const PatternList& patterns) {
    check_train_args(td, patterns);
    return coo_to_tuple(call_native(kOomTrain, [&] { return tarsel::build_train_matrix_cpp(td, patterns); }));
}

py::tuple build_train_matrix_csr_py(const TransactionDataCpp& td, const PatternList& patterns) {
    check_train_args(td, patterns);
    return csr_to_tuple(call_native(kOomTrain, [&] { return tarsel::build_train_matrix_csr_cpp(td, patterns); }));
}

// What the native test coder reads: the table in place and the categorical cells copied out.
struct TestInput {
    // A view over X_raw's buffer with no copy, so X_raw must outlive the TestInput, as it does in
    // both test builders.
    tarsel::TableView<double> table;
    tarsel::CatStrings strings;
    tarsel::CatPresent present;
};

TestInput test_input(const f64c& X_raw, const TransactionDataCpp& td, const py::object& X_cat_raw,
                     const PatternList& patterns) {
    validate_2d_array(X_raw, "X_raw");
    check_patterns(patterns);
    // Row and column counts are narrowed to 32 bits here. The dimension check in validate_2d_array
    // runs first.
    const auto n = static_cast<std::int32_t>(X_raw.shape(0));
    const auto p = static_cast<std::int32_t>(X_raw.shape(1));
    // The coder reads the store's per-column tables at every column of X_raw.
    if (static_cast<std::size_t>(p) != td.nb_col.size()) {
        throw std::invalid_argument("X_raw has " + std::to_string(p) + " columns but td was fitted on " +
                                    std::to_string(td.nb_col.size()));
    }
    // The categorical outputs start empty. They stay empty unless the extractor fills them.
    TestInput in{{X_raw.data(), n, p}, {}, {}};
    // td.is_cat_v decides which columns are read. A mask whose length differs from p gives no
    // categorical items.
    extract_cat_data_for_test(X_cat_raw, td.is_cat_v, n, p, in.strings, in.present);
    return in;
}

py::tuple build_test_matrix_py(const f64c& X_raw, const TransactionDataCpp& td, const py::object& X_cat_raw,
                               const PatternList& patterns) {
    TestInput in = test_input(X_raw, td, X_cat_raw, patterns);
    return coo_to_tuple(call_native(kOomTest, [&] {
        // The cells are moved into the native call, so in.strings and in.present are not used
        // afterwards.
        return tarsel::build_test_matrix_cpp(in.table, td, std::move(in.strings), std::move(in.present), patterns);
    }));
}

py::tuple build_test_matrix_csr_py(const f64c& X_raw, const TransactionDataCpp& td, const py::object& X_cat_raw,
                                   const PatternList& patterns) {
    TestInput in = test_input(X_raw, td, X_cat_raw, patterns);
    return csr_to_tuple(call_native(kOomTest, [&] {
        return tarsel::build_test_matrix_csr_cpp(in.table, td, std::move(in.strings), std::move(in.present), patterns);
    }));
}

}  // namespace

// Each function keeps its Python argument names, so callers may pass them by keyword.
void bind_build_matrix(py::module_& m) {
    m.def("build_train_matrix", &build_train_matrix_py, py::arg("td"), py::arg("patterns"),
          "Build COO (rows, cols) arrays for the training binary pattern matrix.");
    m.def("build_train_matrix_csr", &build_train_matrix_csr_py, py::arg("td"), py::arg("patterns"),
          "Build CSR (indptr, indices) arrays for the training binary pattern matrix.");
    m.def("build_test_matrix", &build_test_matrix_py, py::arg("X_raw"), py::arg("td"), py::arg("X_cat_raw"),
          py::arg("patterns"), "Apply training bins to test data and build pattern matrix in one pass.");
    m.def("build_test_matrix_csr", &build_test_matrix_csr_py, py::arg("X_raw"), py::arg("td"), py::arg("X_cat_raw"),
          py::arg("patterns"), "Apply training bins to test data and build CSR (indptr, indices) arrays.");
}

}  // namespace tarsel_py

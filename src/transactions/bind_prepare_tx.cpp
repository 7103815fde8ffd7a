/*
 * Exposes prepare_transactions to Python. The wrapper first checks the shapes of X_num, y, is_cat
 * and is_int against n rows and p columns, and checks the bin count B. It then reads the column
 * names, the categorical data, the optional precoded flags and the optional pair indices into
 * native containers. Finally it passes them to prepare_transactions_cpp inside call_native, with
 * kOomPrepare as its message. Every check runs before the native call, so a bad argument raises
 * without any transactions being built.
 */
#include "module/py_common.hpp"
#include "module/registrars.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "module/py_arrays.hpp"
#include "module/py_cat_reader.hpp"
#include "module/py_checks.hpp"
#include "module/py_readers.hpp"
#include "module/py_regimes.hpp"
#include "transactions/prepare_tx.hpp"
#include "transactions/transaction.hpp"

namespace tarsel_py {

namespace {

constexpr const char* kOomPrepare = "TARSEL native OOM while preparing transactions";

constexpr const char* kPrepareDoc =
    "Build a utility-annotated TransactionDataCpp from training data.\n"
    "\n"
    "is_precoded: optional uint8 array of length p; a 1 marks a column that holds pre-computed\n"
    "0-indexed bin codes, which the native layer uses directly as bin indices without\n"
    "re-discretising.\n"
    "\n"
    "eu_pair_left, eu_pair_right: optional equal-length int32 arrays of column indices naming\n"
    "interaction-survivor pairs (for example from the caller's interaction-relaxed mining). For each\n"
    "pair the native layer computes the correlation between the mean-centred product of the two\n"
    "columns and y and uses it as a shared external-utility floor for both columns, bypassing the\n"
    "per-column marginal-correlation admission gate, which by construction cannot see purely\n"
    "interactive signal.";

tarsel::TransactionDataCpp prepare_transactions_py(const f64c& X_num, const i64c& y, std::int32_t B,
                                                   const py::object& col_names, const u8a& is_cat, const u8a& is_int,
                                                   const py::object& X_cat_raw, const py::object& is_precoded,
                                                   const py::object& eu_pair_left, const py::object& eu_pair_right) {
    validate_2d_array(X_num, "X_num");
    const std::int64_t n = X_num.shape(0);
    const std::int64_t p = X_num.shape(1);
    validate_1d_array(y, "y", n);
    validate_1d_array(is_cat, "is_cat", p);
    validate_1d_array(is_int, "is_int", p);
    // B = -1 asks for automatic binning; any other value below 2, such as 1, 0 or -2, is rejected
    // before any data is read.
    if (B != -1 && B < 2) throw std::invalid_argument("B must be -1 (auto) or >= 2, got " + std::to_string(B));

    std::vector<std::string> names = read_names(col_names);

    tarsel::CatStrings cat_strings;
    tarsel::CatPresent cat_present;
    // The row and column counts are narrowed to int32 for this call.
    extract_cat_data(X_cat_raw, is_cat, static_cast<std::int32_t>(n), static_cast<std::int32_t>(p), cat_strings,
                     cat_present);

    std::vector<bool> precoded(static_cast<std::size_t>(p), false);
    // A None is_precoded leaves every column unflagged, the same as passing an all-zero array.
    if (!is_precoded.is_none()) {
        const auto arr = ensure_or_type_error<u8c>(is_precoded, "is_precoded must be convertible to a uint8 array");
        // Only the exact length p is accepted, so the array is checked before first_flags reads
        // its first p entries.
        if (arr.size() != p) throw std::invalid_argument("is_precoded length must equal number of columns");
        precoded = first_flags(arr, p);
    }

    std::vector<std::int32_t> left, right;
    bool have_pairs = false;
    // The pairs are used only when both arrays are given; if either one is None, both are ignored
    // without an error.
    if (!eu_pair_left.is_none() && !eu_pair_right.is_none()) {
        const auto l = ensure_or_type_error<i32c>(eu_pair_left, "eu_pair_left must be convertible to an int32 array");
        const auto r = ensure_or_type_error<i32c>(eu_pair_right, "eu_pair_right must be convertible to an int32 array");
        if (l.size() != r.size()) throw std::invalid_argument("eu_pair_left and eu_pair_right must have equal length");
        left.assign(l.data(), l.data() + l.size());
        right.assign(r.data(), r.data() + r.size());
        // Empty pair arrays also count as no pairs, so the native call receives null pointers and
        // never empty vectors.
        have_pairs = !left.empty();
    }

    const std::vector<std::uint8_t> cat_mask = read_mask(is_cat);
    const std::vector<std::uint8_t> int_mask = read_mask(is_int);
    // The view holds X_num's data pointer with shape n by p, so X_num must stay alive until
    // prepare_transactions_cpp returns.
    const tarsel::TableView<double> table{X_num.data(), n, p};
    const std::span<const std::int64_t> labels(y.data(), static_cast<std::size_t>(n));
    // The lambda captures by reference; the names, precoded flags and categorical data are moved
    // into the native call and must not be used after it.
    return call_native(kOomPrepare, [&] {
        return tarsel::prepare_transactions_cpp(table, labels, B, std::move(names), cat_mask, int_mask,
                                                std::move(precoded), std::move(cat_strings), std::move(cat_present),
                                                have_pairs ? &left : nullptr, have_pairs ? &right : nullptr);
    });
}

}  // namespace

void bind_prepare_transactions(py::module_& m) {
    // The last three arguments default to None, so callers may leave out the precoded flags and
    // the pairs.
    m.def("prepare_transactions", &prepare_transactions_py, py::arg("X_num"), py::arg("y"), py::arg("B"),
          py::arg("col_names"), py::arg("is_cat"), py::arg("is_int"), py::arg("X_cat_raw"),
          py::arg("is_precoded") = py::none(), py::arg("eu_pair_left") = py::none(),
          py::arg("eu_pair_right") = py::none(), kPrepareDoc);
}

}  // namespace tarsel_py

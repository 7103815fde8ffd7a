/*
 * Registers TransactionDataCpp as a Python class. It has an empty constructor and a constructor
 * that builds the data from explicit per-row (item, utility) lists through translate_native. Most
 * native fields are exposed as read-only attributes. The transactions and item_map attributes are
 * properties that build fresh Python objects on every access, so their results are snapshots. The
 * class also exposes the riu_thresh and memory_usage_bytes methods.
 */
#include "module/py_common.hpp"
#include "module/registrars.hpp"

#include "module/py_regimes.hpp"
#include "transactions/transaction.hpp"

namespace tarsel_py {

namespace {

using tarsel::TransactionDataCpp;

// Builds one list per transaction row, pairing each item with utility_at(r, p, item) at its
// position p, so each access costs time in proportion to the total number of items.
py::list get_transactions_py(const TransactionDataCpp& td) {
    py::list out;
    for (std::size_t r = 0; r < td.transactions.size(); ++r) {
        const auto& row = td.transactions[r];
        py::list py_row;
        for (std::size_t p = 0; p < row.size(); ++p) {
            // The utility is looked up per row and position rather than per item, so the same item
            // can carry different utilities in different rows.
            py_row.append(py::make_tuple(row[p], td.utility_at(r, p, row[p])));
        }
        out.append(std::move(py_row));
    }
    return out;
}

// Returns a new dict on each access, keyed by Python ints with str labels; edits to it do not
// reach the native map.
py::dict get_item_map_py(const TransactionDataCpp& td) {
    py::dict out;
    for (const auto& [id, label] : td.item_map) out[py::int_(id)] = py::str(label);
    return out;
}

// Message passed to translate_native when the transactions constructor runs.
constexpr const char* kOomFromTransactions = "TARSEL native OOM while building TransactionDataCpp from transactions";

}  // namespace

void bind_transaction(py::module_& m) {
    py::class_<TransactionDataCpp>(
        m, "TransactionDataCpp",
        "Native counterpart of the Python-side _TransactionData, holding all training-time artefacts.")
        .def(py::init<>())
        .def(py::init([](const tarsel::ExplicitTransactions& transactions, std::int32_t n_items,
                         const std::vector<std::int32_t>& item_col) {
                 return translate_native(kOomFromTransactions, [&] {
                     return tarsel::make_transaction_data_from_transactions(transactions, n_items, item_col);
                 });
             }),
             py::arg("transactions"), py::arg("n_items") = 0, py::arg("item_col") = std::vector<std::int32_t>{},
             "Build TransactionDataCpp directly from [[(item, utility), ...], ...].")
        .def_property_readonly("transactions", &get_transactions_py,
                               "Raw transaction list as [(item_id, utility), ...] per row; utilities are the "
                               "stored per-row utilities when the store holds them, else reconstructed from item_iu.")
        .def_readonly("RIU", &TransactionDataCpp::RIU, "Real item utilities per item (0-indexed).")
        .def_readonly("item_iu", &TransactionDataCpp::item_iu,
                      "Normalized instantaneous utility per item/bin (0-indexed).")
        .def_property_readonly("item_map", &get_item_map_py, "dict {item_id (int) -> label (str)}")
        .def_readonly("item_twu", &TransactionDataCpp::item_twu, "Transaction-Weighted Utility per item (0-indexed).")
        .def_readonly("item_col", &TransactionDataCpp::item_col,
                      "Original source column for each item (0-indexed by item ID - 1).")
        .def_readonly("nb_col", &TransactionDataCpp::nb_col, "Number of bins / categories per column.")
        .def_readonly("all_edges", &TransactionDataCpp::all_edges, "Raw bin edges per column.")
        .def_readonly("col_min", &TransactionDataCpp::col_min, "Per-column minimum for MinMax scaling.")
        .def_readonly("col_range", &TransactionDataCpp::col_range, "Per-column range for MinMax scaling.")
        .def_readonly("is_cat_v", &TransactionDataCpp::is_cat_v, "Boolean mask: True for categorical columns.")
        .def_readonly("is_int_v", &TransactionDataCpp::is_int_v, "Boolean mask: True for integer columns.")
        .def_readonly("is_precoded_v", &TransactionDataCpp::is_precoded_v,
                      "Boolean mask: True for pre-coded adaptive-binning columns.")
        .def_readonly("cat_categories", &TransactionDataCpp::cat_categories,
                      "Sorted category labels per categorical column.")
        .def_readonly("bn2id", &TransactionDataCpp::bn2id, "Bin-key to item-ID mapping (bkey = bi*stride+j).")
        .def_readonly("bkey_stride", &TransactionDataCpp::bkey_stride,
                      "Stride used in bin-key encoding: bkey(bi, j) = bi * stride + j.")
        .def("riu_thresh", &TransactionDataCpp::riu_thresh, py::arg("k"),
             "Return the k-th largest RIU value (0.0 when k < 1 or there are no items; the smallest RIU when k "
             "exceeds the list length).")
        .def("memory_usage_bytes", &TransactionDataCpp::memory_usage_bytes,
             "Estimate the memory footprint of this object in bytes.");
}

}  // namespace tarsel_py

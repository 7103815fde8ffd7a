// Result types of the fused single-item path and the table view its kernels read. Plain value
// types: no invariants are checked here. No pybind11.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "mining/pattern.hpp"
#include "module/fill_later.hpp"
#include "transactions/table.hpp"
#include "transactions/transaction.hpp"

namespace tarsel {

// The fused kernels read their float or double table through the one table view.
template <class T>
using TableRef = TableView<T>;

using CodeMatrix = std::vector<std::int32_t, FillLaterAllocator<std::int32_t>>;

// One raw categorical column as the fused fits read it, interned as it was read: the distinct texts
// of its present cells in the order first seen, and each row's index among them (-1 for a missing
// cell). A column without data has no codes.
struct CatCodes {
    std::vector<std::string> categories;
    std::vector<std::int32_t> codes;
};
using CatCodeColumns = std::vector<CatCodes>;  // per column

// The adaptive choice for one numeric column. A value's code is the number of interior edges
// (all but the first and the last) <= it, clamped to 0 .. chosen_b - 1.
struct ColAdaptResult {
    std::int32_t chosen_b = 0;
    std::vector<double> edges;      // ascending
    std::vector<double> ig_scores;  // bits, one per candidate tried, in candidate order
};

// The adaptive choice for every numeric column of a table, with the pre-coded columns.
struct AdaptiveBinResult {
    std::vector<ColAdaptResult> cols;          // one per numeric column, in num_col_indices order
    CodeMatrix X_codes_flat;                   // row-major n_rows x n_num_cols, -1 = not finite; empty
                                               // when the selection ran without pre-coding
    std::int32_t n_rows = 0;
    std::int32_t n_num_cols = 0;
    std::vector<std::int32_t> num_col_indices;  // table column of each numeric column, ascending
};

// The order and extent of a COO pair as its CSR conversion reads them: whether the rows never
// decrease, whether the columns never decrease with rows ascending within each column (read only
// when the rows do decrease), the smallest row or column and the largest of each (-1 without
// entries). A pair whose writer recorded none is `known` to nobody and read again.
struct CooOrder {
    bool known = false;
    bool by_row = true;
    bool by_column = true;
    std::int32_t low = 0;
    std::int32_t top_row = -1;
    std::int32_t top_col = -1;
};

// The result of a fused single-item fit. The store's transaction lists stay empty.
struct L1FitResult {
    TransactionDataCpp td;
    std::vector<PatternEntry> patterns;       // utility descending, then items ascending
    FillLaterVector<std::int32_t> coo_rows;   // training row of each nonzero (filled by the fits' passes)
    FillLaterVector<std::int32_t> coo_cols;   // position in patterns of each nonzero
    CooOrder coo_order;                       // of the pair, as the fit wrote it
    std::vector<ColAdaptResult> adaptive_cols;
    std::vector<std::int32_t> adaptive_num_col_indices;
    std::vector<std::string> original_feature_names;
    std::vector<double> original_feature_scores;  // nats
};

}  // namespace tarsel

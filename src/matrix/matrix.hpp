// Binary pattern matrices: cell (r, p) is 1 exactly when row r holds every item of pattern p.
// The training matrix matches a store's transactions; the test matrix first codes raw rows into
// item ids with the store's fitted binning. A pattern's rows come from its items' rows (see
// matrix/item_index.hpp), so the work grows with the hits. Both run with the interpreter lock
// released; results do not depend on the thread count.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "matrix/csr.hpp"
#include "mining/pattern.hpp"
#include "transactions/table.hpp"
#include "transactions/transaction.hpp"

namespace tarsel {

// Matrices of at most this many cells (rows x patterns) are built serially.
inline constexpr std::int64_t kMatrixSerialMaxCells = 100000;

using ItemLists = std::vector<std::vector<std::int32_t>>;

// Rows are `transactions` (the first n_rows of them; missing rows count as empty), columns the
// patterns in the given order (only their items are read). Ids <= 0 in a row are not items; ids < 0
// in a pattern are ignored, and a pattern holding 0 (or any id above every row id) is held by no row.
// COO entries are pattern-major, rows ascending within each pattern. Each function also takes bare
// item lists in place of the patterns.
CooPair build_matrix_cpp(const std::vector<std::vector<std::int32_t>>& transactions,
                         const std::vector<PatternEntry>& patterns, std::int32_t n_rows);
CooPair build_matrix_cpp(const std::vector<std::vector<std::int32_t>>& transactions, const ItemLists& patterns,
                         std::int32_t n_rows);

// build_matrix_cpp over td's transactions, one row per transaction.
CooPair build_train_matrix_cpp(const TransactionDataCpp& td, const std::vector<PatternEntry>& patterns);
CooPair build_train_matrix_cpp(const TransactionDataCpp& td, const ItemLists& patterns);

// The same matrix as a CSR structure (csr_from_coo's width rule, columns ascending within each row),
// built from the matcher's columns without a COO pair in between.
CsrStructure build_train_matrix_csr_cpp(const TransactionDataCpp& td, const std::vector<PatternEntry>& patterns);
CsrStructure build_train_matrix_csr_cpp(const TransactionDataCpp& td, const ItemLists& patterns);

// Codes every cell of X into its fitted item id (0 when the cell gives no item): n_rows x n_cols
// ids, row-major. Reads td's per-column tables only below their lengths. The test matrix codes its
// cells by the same rule.
std::vector<std::int32_t> code_test_rows(const TableView<double>& X, const TransactionDataCpp& td,
                                         const CatStrings& cat_strings, const CatPresent& cat_present);

// The test matrix: X coded with td's binning, then matched against the patterns.
CooPair build_test_matrix_cpp(const TableView<double>& X_raw, const TransactionDataCpp& td, CatStrings cat_strings,
                              CatPresent cat_present, const std::vector<PatternEntry>& patterns);
CooPair build_test_matrix_cpp(const TableView<double>& X_raw, const TransactionDataCpp& td, CatStrings cat_strings,
                              CatPresent cat_present, const ItemLists& patterns);
CsrStructure build_test_matrix_csr_cpp(const TableView<double>& X_raw, const TransactionDataCpp& td,
                                       CatStrings cat_strings, CatPresent cat_present,
                                       const std::vector<PatternEntry>& patterns);
CsrStructure build_test_matrix_csr_cpp(const TableView<double>& X_raw, const TransactionDataCpp& td,
                                       CatStrings cat_strings, CatPresent cat_present, const ItemLists& patterns);

}  // namespace tarsel

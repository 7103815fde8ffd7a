// The training matrix of a fused fit as a CSR structure: the structure, checks and errors of
// csr_from_coo, built on the team. A fit hands over its COO pair row by row (the fixed-bin fit) or
// pattern by pattern with rows ascending (the general and adaptive fits); one pass over the entries
// finds which, and either order gives the structure without the counting sort's scatter: rows are
// cut where they change and each row's few positions sorted, or the pattern columns are
// transposed. Any other pair, or one with an entry out of bounds, takes csr_from_coo itself.
// No pybind11.
#pragma once

#include <cstdint>
#include <span>

#include "fused_l1/fused_types.hpp"
#include "matrix/csr.hpp"

namespace tarsel {

CsrStructure l1_fit_csr(std::span<const std::int32_t> rows, std::span<const std::int32_t> cols, std::int64_t n_rows,
                        std::int64_t n_cols);

// The same for a pair whose order its writer recorded (order.known), which is then not read again;
// an unknown order is read as above.
CsrStructure l1_fit_csr(std::span<const std::int32_t> rows, std::span<const std::int32_t> cols, std::int64_t n_rows,
                        std::int64_t n_cols, const CooOrder& order);

// The order of a pair, read on the team.
CooOrder coo_order(std::span<const std::int32_t> rows, std::span<const std::int32_t> cols);

// The order of a pair its writer wrote row by row, with top_col its largest column.
CooOrder coo_order_by_row(std::span<const std::int32_t> rows, std::int32_t top_col);

// The order of a pair its writer wrote column by column, rows ascending within a column, column c
// holding the entries [starts[c], starts[c + 1]): only the ends of the columns are read.
CooOrder coo_order_by_column(std::span<const std::int32_t> rows, std::span<const std::size_t> starts);

}  // namespace tarsel

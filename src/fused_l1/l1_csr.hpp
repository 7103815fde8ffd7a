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

#include "matrix/csr.hpp"

namespace tarsel {

CsrStructure l1_fit_csr(std::span<const std::int32_t> rows, std::span<const std::int32_t> cols, std::int64_t n_rows,
                        std::int64_t n_cols);

}  // namespace tarsel

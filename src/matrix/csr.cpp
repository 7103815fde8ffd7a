#include "matrix/csr.hpp"

#include <algorithm>
#include <utility>

namespace tarsel {

template <class Index>
void csr_fill(std::span<const std::int32_t> rows, std::span<const std::int32_t> cols, std::int64_t n_rows,
              Index* indptr, Index* indices) {
    const auto n = static_cast<std::size_t>(n_rows);
    std::fill(indptr, indptr + n + 1, Index{0});
    for (const std::int32_t r : rows) ++indptr[static_cast<std::size_t>(r) + 1];
    for (std::size_t r = 0; r < n; ++r) indptr[r + 1] += indptr[r];
    std::vector<Index> cursor(indptr, indptr + n);
    for (std::size_t k = 0; k < rows.size(); ++k) {
        indices[static_cast<std::size_t>(cursor[static_cast<std::size_t>(rows[k])]++)] = cols[k];
    }
    for (std::size_t r = 0; r < n; ++r) {
        Index* first = indices + indptr[r];
        Index* last = indices + indptr[r + 1];
        // Builders emit each pattern's rows in order, so most rows arrive sorted already.
        if (!std::is_sorted(first, last)) std::sort(first, last);
    }
}

template void csr_fill<std::int32_t>(std::span<const std::int32_t>, std::span<const std::int32_t>, std::int64_t,
                                     std::int32_t*, std::int32_t*);
template void csr_fill<std::int64_t>(std::span<const std::int32_t>, std::span<const std::int32_t>, std::int64_t,
                                     std::int64_t*, std::int64_t*);

template <class Index>
CsrArrays<Index> csr_from_coo_typed(std::span<const std::int32_t> rows, std::span<const std::int32_t> cols,
                                    std::int64_t n_rows, std::int64_t n_cols) {
    check_coo_for_csr<Index>(rows, cols, n_rows, n_cols);
    CsrArrays<Index> out;
    out.indptr.resize(static_cast<std::size_t>(n_rows) + 1);
    out.indices.resize(rows.size());
    csr_fill<Index>(rows, cols, n_rows, out.indptr.data(), out.indices.data());
    return out;
}

template CsrArrays<std::int32_t> csr_from_coo_typed<std::int32_t>(std::span<const std::int32_t>,
                                                                  std::span<const std::int32_t>, std::int64_t,
                                                                  std::int64_t);
template CsrArrays<std::int64_t> csr_from_coo_typed<std::int64_t>(std::span<const std::int32_t>,
                                                                  std::span<const std::int32_t>, std::int64_t,
                                                                  std::int64_t);

CsrStructure csr_from_coo(std::span<const std::int32_t> rows, std::span<const std::int32_t> cols, std::int64_t n_rows,
                          std::int64_t n_cols) {
    if (csr_index_bits(n_rows, n_cols, static_cast<std::uint64_t>(rows.size()), 64) == 64) {
        return csr_from_coo_typed<std::int64_t>(rows, cols, n_rows, n_cols);
    }
    return csr_from_coo_typed<std::int32_t>(rows, cols, n_rows, n_cols);
}

CsrStructure coo_to_csr(CooPair&& coo, std::int64_t n_rows, std::int64_t n_cols) {
    const CooPair owned = std::move(coo);
    return csr_from_coo(owned.rows, owned.cols, n_rows, n_cols);
}

}  // namespace tarsel

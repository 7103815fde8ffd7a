#include "matrix/csr.hpp"

#include <algorithm>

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

}  // namespace tarsel

// The COO pair every pattern matrix leaves its builder in, and its conversion to CSR: the index-width
// rule, the checks made before anything is allocated, and the counting-sort fill into vectors that
// the binding side hands to NumPy without a copy. No pybind11 here (module/py_results.hpp wraps the
// results), so the conversion runs with or without the interpreter lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <variant>
#include <vector>

#include "module/fill_later.hpp"

namespace tarsel {

// Index vectors of matrix results, filled (and first touched) by the loops that compute them.
template <class T>
using IndexVector = FillLaterVector<T>;

// One entry per nonzero cell (every value is 1): the 0-based row and the 0-based pattern position.
// Entry order is not part of the contract; the CSR fill sorts.
struct CooPair {
    IndexVector<std::int32_t> rows;
    IndexVector<std::int32_t> cols;
};

// 32 while every dimension and the entry count fit a signed 32-bit index, else 64; throws when the
// structure cannot be addressed with the given address width.
inline int csr_index_bits(std::int64_t n_rows, std::int64_t n_cols, std::uint64_t nnz, unsigned address_bits) {
    if (n_rows < 0 || n_cols < 0) throw std::invalid_argument("CSR dimensions must be nonnegative");
    if (address_bits != 32 && address_bits != 64) throw std::invalid_argument("Address width must be 32 or 64");
    constexpr std::int64_t k32 = 2147483648LL;
    const int bits = (n_rows >= k32 || n_cols >= k32 || nnz >= static_cast<std::uint64_t>(k32)) ? 64 : 32;
    if (bits == 64 && address_bits == 32) {
        throw std::overflow_error("CSR structure requires 64-bit indexing in a 64-bit process");
    }
    const std::uint64_t limit = address_bits == 32 ? 2147483647ULL : 9223372036854775807ULL;
    const std::uint64_t per = static_cast<std::uint64_t>(bits / 8);
    if (!(static_cast<std::uint64_t>(n_rows) < limit / per && nnz <= limit / per)) {
        throw std::overflow_error("CSR index arrays exceed the process address range");
    }
    return bits;
}

// The checks of the typed conversion that look at the sizes only, in order.
template <class Index>
void check_coo_shape_for_csr(std::span<const std::int32_t> rows, std::span<const std::int32_t> cols,
                             std::int64_t n_rows, std::int64_t n_cols) {
    static_assert(std::is_same_v<Index, std::int32_t> || std::is_same_v<Index, std::int64_t>);
    if (rows.size() != cols.size()) throw std::invalid_argument("COO row/column vectors must have equal length");
    const auto nnz = static_cast<std::uint64_t>(rows.size());
    (void)csr_index_bits(n_rows, n_cols, nnz, 64);
    constexpr auto index_max = static_cast<std::uint64_t>(std::numeric_limits<Index>::max());
    if (nnz > index_max || static_cast<std::uint64_t>(n_rows) > index_max ||
        static_cast<std::uint64_t>(n_cols) > index_max) {
        throw std::overflow_error("CSR structure exceeds the selected index width");
    }
    constexpr std::uint64_t addr_limit = 9223372036854775807ULL / sizeof(Index);
    if (static_cast<std::uint64_t>(n_rows) + 1 > addr_limit || nnz > addr_limit) {
        throw std::overflow_error("CSR index arrays exceed the process address range");
    }
}

// Every check of the typed conversion, in order, before anything is allocated: the sizes, then
// every entry in order, its row before its column.
template <class Index>
void check_coo_for_csr(std::span<const std::int32_t> rows, std::span<const std::int32_t> cols, std::int64_t n_rows,
                       std::int64_t n_cols) {
    check_coo_shape_for_csr<Index>(rows, cols, n_rows, n_cols);
    for (std::size_t k = 0; k < rows.size(); ++k) {
        if (rows[k] < 0 || rows[k] >= n_rows) throw std::out_of_range("COO row out of CSR bounds");
        if (cols[k] < 0 || cols[k] >= n_cols) throw std::out_of_range("COO column out of CSR bounds");
    }
}

// Fills indptr (n_rows + 1 entries) and indices (rows.size() entries) from a checked COO pair:
// a counting sort by row, stable in COO order, then each row's columns sorted ascending.
// Instantiated for std::int32_t and std::int64_t.
template <class Index>
void csr_fill(std::span<const std::int32_t> rows, std::span<const std::int32_t> cols, std::int64_t n_rows,
              Index* indptr, Index* indices);

extern template void csr_fill<std::int32_t>(std::span<const std::int32_t>, std::span<const std::int32_t>,
                                            std::int64_t, std::int32_t*, std::int32_t*);
extern template void csr_fill<std::int64_t>(std::span<const std::int32_t>, std::span<const std::int32_t>,
                                            std::int64_t, std::int64_t*, std::int64_t*);

// A CSR structure of one index width: indptr has n_rows + 1 entries, indices one per entry, the
// columns of each row ascending.
template <class Index>
struct CsrArrays {
    IndexVector<Index> indptr;
    IndexVector<Index> indices;
};
using CsrStructure = std::variant<CsrArrays<std::int32_t>, CsrArrays<std::int64_t>>;

// The checks of check_coo_for_csr, then the fill. Instantiated for std::int32_t and std::int64_t.
template <class Index>
CsrArrays<Index> csr_from_coo_typed(std::span<const std::int32_t> rows, std::span<const std::int32_t> cols,
                                    std::int64_t n_rows, std::int64_t n_cols);

extern template CsrArrays<std::int32_t> csr_from_coo_typed<std::int32_t>(std::span<const std::int32_t>,
                                                                         std::span<const std::int32_t>, std::int64_t,
                                                                         std::int64_t);
extern template CsrArrays<std::int64_t> csr_from_coo_typed<std::int64_t>(std::span<const std::int32_t>,
                                                                         std::span<const std::int32_t>, std::int64_t,
                                                                         std::int64_t);

// The CSR structure of a COO pair with n_rows x n_cols cells, 32-bit indices unless csr_index_bits
// asks for 64. Callers holding the interpreter lock (a result's own COO pair) use it as well.
CsrStructure csr_from_coo(std::span<const std::int32_t> rows, std::span<const std::int32_t> cols, std::int64_t n_rows,
                          std::int64_t n_cols);

// The same over a COO pair that is freed once the structure is built.
CsrStructure coo_to_csr(CooPair&& coo, std::int64_t n_rows, std::int64_t n_cols);

// The CSR structure of a matrix given by columns: column c holds rows[offset[c] .. offset[c + 1]),
// ascending and below n_rows. Columns end up ascending within each row, as the counting sort gives
// them; with `parallel` the rows are split into one block per thread.
CsrStructure csr_from_columns(std::span<const std::int64_t> offset, std::span<const std::int32_t> rows,
                              std::int64_t n_rows, bool parallel);

}  // namespace tarsel

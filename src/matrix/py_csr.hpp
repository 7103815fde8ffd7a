// COO pairs into the Python-facing pattern matrices: the (rows, cols) tuple of int32 arrays, or the
// CSR tuple (indptr, indices) whose index width follows csr_index_bits. Binding side only: these
// create NumPy arrays and need the interpreter lock.
#pragma once

#include "module/py_common.hpp"

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "matrix/csr.hpp"

namespace tarsel {

// Every check runs before an array exists; indices are sorted within each row.
template <class Index>
py::tuple csr_from_coo_typed(std::span<const std::int32_t> rows, std::span<const std::int32_t> cols,
                             std::int64_t n_rows, std::int64_t n_cols) {
    check_coo_for_csr<Index>(rows, cols, n_rows, n_cols);
    py::array_t<Index> indptr(static_cast<py::ssize_t>(n_rows + 1));
    py::array_t<Index> indices(static_cast<py::ssize_t>(rows.size()));
    csr_fill<Index>(rows, cols, n_rows, indptr.mutable_data(), indices.mutable_data());
    return py::make_tuple(std::move(indptr), std::move(indices));
}

inline py::tuple csr_from_coo(std::span<const std::int32_t> rows, std::span<const std::int32_t> cols,
                              std::int64_t n_rows, std::int64_t n_cols) {
    if (csr_index_bits(n_rows, n_cols, static_cast<std::uint64_t>(rows.size()), 64) == 64) {
        return csr_from_coo_typed<std::int64_t>(rows, cols, n_rows, n_cols);
    }
    return csr_from_coo_typed<std::int32_t>(rows, cols, n_rows, n_cols);
}

}  // namespace tarsel

namespace tarsel_py {

inline py::array_t<std::int32_t> int32_array(const std::vector<std::int32_t>& v) {
    py::array_t<std::int32_t> out(static_cast<py::ssize_t>(v.size()));
    std::int32_t* dst = out.mutable_data();
    for (std::size_t k = 0; k < v.size(); ++k) dst[k] = v[k];
    return out;
}

// (rows, cols) as two new int32 arrays, in the pair's order.
inline py::tuple coo_to_tuple(tarsel::CooPair&& coo) {
    const tarsel::CooPair owned = std::move(coo);
    return py::make_tuple(int32_array(owned.rows), int32_array(owned.cols));
}

inline py::tuple coo_to_csr_tuple(tarsel::CooPair&& coo, std::int32_t n_rows, std::int32_t n_cols) {
    const tarsel::CooPair owned = std::move(coo);
    return tarsel::csr_from_coo(owned.rows, owned.cols, n_rows, n_cols);
}

}  // namespace tarsel_py

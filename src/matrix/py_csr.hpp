// Pattern matrices into Python: the COO tuple (rows, cols) of int32 arrays and the CSR tuple
// (indptr, indices). Each array takes over its native vector through a capsule, so no result is
// ever held twice. Binding side only: these create NumPy arrays and need the interpreter lock.
#pragma once

#include "module/py_common.hpp"

#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "matrix/csr.hpp"

namespace tarsel_py {

// A 1-D array over the vector's own storage; the array's base capsule frees it.
template <class T, class Alloc>
py::array_t<T> array_from_vector(std::vector<T, Alloc>&& v) {
    using Vec = std::vector<T, Alloc>;
    auto owned = std::make_unique<Vec>(std::move(v));
    const Vec& held = *owned;
    py::capsule base(owned.get(), [](void* p) noexcept { delete static_cast<Vec*>(p); });
    owned.release();  // the capsule owns it from here on
    return py::array_t<T>(static_cast<py::ssize_t>(held.size()), held.data(), base);
}

// A new int32 array holding a copy of v, for vectors that their owner keeps (a result's own COO pair).
template <class Alloc>
py::array_t<std::int32_t> int32_array(const std::vector<std::int32_t, Alloc>& v) {
    return py::array_t<std::int32_t>(static_cast<py::ssize_t>(v.size()), v.data());
}

// (rows, cols) as two int32 arrays, in the pair's order.
inline py::tuple coo_to_tuple(tarsel::CooPair&& coo) {
    tarsel::CooPair owned = std::move(coo);
    auto rows = array_from_vector(std::move(owned.rows));
    auto cols = array_from_vector(std::move(owned.cols));
    return py::make_tuple(std::move(rows), std::move(cols));
}

// (indptr, indices) as two arrays of the structure's index width.
inline py::tuple csr_to_tuple(tarsel::CsrStructure&& csr) {
    return std::visit(
        [](auto& arrays) -> py::tuple {
            auto indptr = array_from_vector(std::move(arrays.indptr));
            auto indices = array_from_vector(std::move(arrays.indices));
            return py::make_tuple(std::move(indptr), std::move(indices));
        },
        csr);
}

}  // namespace tarsel_py

// Results into Python: new arrays copied from native vectors, arrays that take over a native vector
// through a capsule, the COO tuple (rows, cols) and the CSR tuple (indptr, indices), and lists of
// views into a result object's vectors. Binding side only: these create Python objects and need the
// interpreter lock.
#pragma once

#include "module/py_common.hpp"

#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "matrix/csr.hpp"

namespace tarsel_py {

// A new 1-D array holding a copy of v, for vectors that their owner keeps.
template <class T, class Alloc>
py::array_t<T> array_copy(const std::vector<T, Alloc>& v) {
    return py::array_t<T>(static_cast<py::ssize_t>(v.size()), v.data());
}

// A 1-D array over the vector's own storage; the array's base capsule frees it, so no result is
// ever held twice.
template <class T, class Alloc>
py::array_t<T> array_from_vector(std::vector<T, Alloc>&& v) {
    using Vec = std::vector<T, Alloc>;
    auto owned = std::make_unique<Vec>(std::move(v));
    const Vec& held = *owned;
    py::capsule base(owned.get(), [](void* p) noexcept { delete static_cast<Vec*>(p); });
    owned.release();  // the capsule owns it from here on
    return py::array_t<T>(static_cast<py::ssize_t>(held.size()), held.data(), base);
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

// A new list of read-only views into one of the result's vectors; each view keeps the result alive.
template <class T>
py::list element_views(const py::object& owner, const std::vector<T>& entries) {
    py::list out;
    for (const T& e : entries) out.append(py::cast(&e, py::return_value_policy::reference_internal, owner));
    return out;
}

// The getter of a list-of-views attribute: result.*field as element_views of the result object.
template <class Result, class Entry>
auto views_property(std::vector<Entry> Result::*field) {
    return [field](const py::object& self) { return element_views(self, self.cast<const Result&>().*field); };
}

}  // namespace tarsel_py

// Binding helpers shared by the tree grower's registrars: array aliases with their conversions,
// the exact-text dimension checks, copies of 1-D inputs and the released-lock call. Errors keep
// pybind11's standard translation.
#pragma once

#include "module/py_common.hpp"
#include "pairs/py_exact_array.hpp"

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tarsel_py {

// Float data: any numeric array-like, cast.
template <class T>
using c_array = py::array_t<T, py::array::c_style | py::array::forcecast>;

// Row ids, column indices, labels, bits and codes: taken only when every value converts unchanged,
// so that a wrapped value cannot slip past a range check as another valid one. Name is the
// argument's Python name, quoted in the refusal.
template <ArgName Name>
using Labels = ExactIntArray<std::int8_t, Name>;
template <ArgName Name>
using Bits = ExactIntArray<std::uint8_t, Name>;
template <ArgName Name>
using Index32 = ExactIntArray<std::int32_t, Name>;
template <ArgName Name>
using Index64 = ExactIntArray<std::int64_t, Name>;

// invalid_argument(message) unless a has nd dimensions.
inline void require_ndim(const py::array& a, py::ssize_t nd, const char* message) {
    if (a.ndim() != nd) throw std::invalid_argument(message);
}

// The entries along the first dimension of a C-ordered array, copied.
template <class T, int Flags>
std::vector<T> copy_1d(const py::array_t<T, Flags>& a) {
    const T* d = a.data();
    return std::vector<T>(d, d + a.shape(0));
}

// Runs fn with the interpreter lock released; fn must not touch Python objects.
template <class F>
decltype(auto) released(F&& fn) {
    py::gil_scoped_release nogil;
    return std::forward<F>(fn)();
}

}  // namespace tarsel_py

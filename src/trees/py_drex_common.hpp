// Binding helpers shared by the tree grower's registrars: array aliases with their conversions,
// the exact-text dimension checks, copies of 1-D inputs and the released-lock call. Errors keep
// pybind11's standard translation.
#pragma once

#include "module/py_common.hpp"

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tarsel_py {

template <class T>
using c_array = py::array_t<T, py::array::c_style | py::array::forcecast>;

// invalid_argument(message) unless a has nd dimensions.
inline void require_ndim(const py::array& a, py::ssize_t nd, const char* message) {
    if (a.ndim() != nd) throw std::invalid_argument(message);
}

// The entries along the first dimension of a C-ordered array, copied.
template <class T>
std::vector<T> copy_1d(const c_array<T>& a) {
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

// The array argument types of every module function, one name per kind. An argument declared with
// a cast kind converts any numeric array-like at call time (a matching array is used in place,
// anything else becomes a temporary copy); an uncast kind takes only data already of its element
// type; an exact kind takes integers whose every value converts unchanged (py_exact_array.hpp).
// Which kind an argument has is part of its function's interface: a change of kind changes what
// the function accepts.
#pragma once

#include "module/py_common.hpp"

#include <cstdint>

namespace tarsel_py {

// Generic forms, for code over any element type; the named kinds below are what signatures use.
template <class T>
using c_cast = py::array_t<T, py::array::c_style | py::array::forcecast>;
template <class T>
using c_uncast = py::array_t<T, py::array::c_style>;

// Cast from any numeric dtype, C order.
using f64c = c_cast<double>;
using f32c = c_cast<float>;
using i64c = c_cast<std::int64_t>;
using i32c = c_cast<std::int32_t>;
using u8c = c_cast<std::uint8_t>;

// Cast to uint8, any strides (a mask read element by element).
using u8a = py::array_t<std::uint8_t, py::array::forcecast>;

// Native float32 only, made C-ordered (a copy only when the layout is not C order).
using f32c_uncast = c_uncast<float>;

}  // namespace tarsel_py

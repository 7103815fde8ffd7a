// Integer array arguments converted exactly. A plain forced cast turns 0.9 into row 0, 256 into op
// code 0 and 0.5 into label 0; an argument of type ExactIntArray<T, "name"> instead takes any
// array-like whose every value converts to T unchanged (1.0, a uint8 array, an empty list) and
// refuses the rest with ValueError "<name> values must convert to <T> without change." while the
// arguments are converted, before the function body runs. A non-numeric argument (a string, None)
// fails conversion like any other argument: TypeError with pybind11's incompatible-arguments text.
#pragma once

#include "module/py_common.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tarsel_py {

// A string literal as a template argument: the argument's name in the refusal text.
template <std::size_t N>
struct ArgName {
    char text[N]{};
    constexpr ArgName(const char (&s)[N]) {  // NOLINT: implicit by design, ExactIntArray<T, "y">
        for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
    }
};

template <class T, ArgName Name>
struct ExactIntArray {
    py::array_t<T, py::array::c_style> array;
};

// The converted C-ordered array (obj itself when it already is one); nullopt when obj is not a
// numeric array-like; invalid_argument when a value would change. T: int8, uint8, int32, int64.
template <class T>
std::optional<py::array_t<T, py::array::c_style>> exact_int_array(py::handle obj, const char* name);

}  // namespace tarsel_py

namespace pybind11::detail {

template <class T, tarsel_py::ArgName Name>
struct type_caster<tarsel_py::ExactIntArray<T, Name>> {
    using Value = tarsel_py::ExactIntArray<T, Name>;
    using Shown = array_t<T, array::c_style | array::forcecast>;  // named in signatures like a plain array
    PYBIND11_TYPE_CASTER(Value, handle_type_name<Shown>::name);

    bool load(handle src, bool /*convert*/) {
        auto converted = tarsel_py::exact_int_array<T>(src, Name.text);
        if (!converted) return false;
        value.array = std::move(*converted);
        return true;
    }

    static handle cast(const Value& v, return_value_policy, handle) {
        return v.array.inc_ref();
    }
};

}  // namespace pybind11::detail

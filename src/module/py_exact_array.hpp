// Integer array arguments converted exactly. A plain forced cast turns 0.9 into row 0, 256 into op
// code 0 and 0.5 into label 0; an argument of type ExactIntArray<T, "name"> (ExactI64<"y"> and its
// siblings below) instead takes any array-like whose every value converts to T unchanged (1.0, a
// uint8 array, an empty list) and refuses the rest with ValueError "<name> values must convert to
// <T> without change." while the arguments are converted, before the function body runs. A
// non-numeric argument (a string, None) fails conversion like any other argument: TypeError with
// pybind11's incompatible-arguments text.
#pragma once

#include "module/py_common.hpp"
#include "module/py_arrays.hpp"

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
    c_uncast<T> array;
};

// The exact kinds by element type.
template <ArgName Name>
using ExactI8 = ExactIntArray<std::int8_t, Name>;
template <ArgName Name>
using ExactU8 = ExactIntArray<std::uint8_t, Name>;
template <ArgName Name>
using ExactI32 = ExactIntArray<std::int32_t, Name>;
template <ArgName Name>
using ExactI64 = ExactIntArray<std::int64_t, Name>;

// The converted C-ordered array (obj itself when it already is one); nullopt when obj is not a
// numeric array-like; invalid_argument when a value would change. T: int8, uint8, int32, int64.
template <class T>
std::optional<c_uncast<T>> exact_int_array(py::handle obj, const char* name);

}  // namespace tarsel_py

namespace pybind11::detail {

template <class T, tarsel_py::ArgName Name>
struct type_caster<tarsel_py::ExactIntArray<T, Name>> {
    using Value = tarsel_py::ExactIntArray<T, Name>;
    using Shown = tarsel_py::c_cast<T>;  // named in signatures like a cast array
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

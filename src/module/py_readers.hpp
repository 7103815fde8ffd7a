// Readers that turn Python arguments into native values with the interpreter lock held: lists,
// masks, column names, flag arrays and copies of 1-D arrays. Each function keeps its own texts;
// the readers that can fail take them from the caller.
#pragma once

#include "module/py_common.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "module/py_arrays.hpp"

namespace tarsel_py {

// raw as a list: a list is used as is, any other iterable is copied into a new list; a
// non-iterable raises TypeError.
py::list as_list(const py::handle& raw);

// A 1-D mask copied byte by byte whatever its strides; its own length.
std::vector<std::uint8_t> read_mask(const u8a& a);

// None: no names; otherwise any iterable (as_list), every element converted to a string.
std::vector<std::string> read_names(const py::object& names);

// obj converted to Array (Array::ensure), or TypeError with type_error_text when it cannot be.
template <class Array>
Array ensure_or_type_error(const py::handle& obj, const char* type_error_text) {
    Array out = Array::ensure(obj);
    if (!out) throw py::type_error(type_error_text);
    return out;
}

// n flags from the first n bytes (C order, whatever the shape) of bytes, non-zero meaning set;
// bytes holds at least n entries.
std::vector<bool> first_flags(const u8c& bytes, std::int64_t n);

// The entries along the first dimension of a C-ordered array, copied.
template <class T, int Flags>
std::vector<T> copy_1d(const py::array_t<T, Flags>& a) {
    const T* d = a.data();
    return std::vector<T>(d, d + a.shape(0));
}

}  // namespace tarsel_py

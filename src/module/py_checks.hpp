// Binding-side argument checks, run with the interpreter lock held before any native work. Each
// raises ValueError (invalid_argument) unless noted; the texts of the first four are fixed here,
// the others take the calling function's own text.
#pragma once

#include "module/py_common.hpp"

#include <cstdint>
#include <string>

namespace tarsel_py {

// 2-D, sizes within the native range, at least one row (in this order); any layout, zero columns pass.
void validate_2d_shape(const py::array& a, const std::string& name);
// validate_2d_shape, then C-contiguous.
void validate_2d_array(const py::array& a, const std::string& name);
// 1-D; when expected >= 0 also exactly expected entries.
void validate_1d_array(const py::array& a, const std::string& name, std::int64_t expected);
// K > 0, L == -1 or L >= 1, G >= 0 (NaN passes).
void validate_mining_params(int K, int L, double G);

// invalid_argument(text) unless a has nd dimensions.
void require_ndim(const py::array& a, py::ssize_t nd, const char* text);
// invalid_argument(text) unless a's first dimension holds n entries.
void require_length(const py::array& a, std::int64_t n, const char* text);

}  // namespace tarsel_py

/*
 * Argument checks for the binding layer; each throws std::invalid_argument with a message naming
 * the argument, which pybind11 reports to Python as ValueError.
 */
#include "module/py_common.hpp"
#include "module/py_checks.hpp"

#include <stdexcept>

#include "module/guards.hpp"

namespace tarsel_py {

void validate_2d_shape(const py::array& a, const std::string& name) {
    // The dimension count is checked first, so shape(1) below is only read on a 2-D array.
    if (a.ndim() != 2) {
        throw std::invalid_argument(name + " must be 2-D, got " + std::to_string(a.ndim()) + "-D");
    }
    tarsel::checked_native_dimension(static_cast<std::int64_t>(a.shape(0)), "row count");
    tarsel::checked_native_dimension(static_cast<std::int64_t>(a.shape(1)), "feature count");
    // Zero rows is refused only after both size checks; a zero feature count passes this function.
    if (a.shape(0) == 0) throw std::invalid_argument(name + " has 0 rows");
}

void validate_2d_array(const py::array& a, const std::string& name) {
    validate_2d_shape(a, name);
    if (!(a.flags() & py::array::c_style)) throw std::invalid_argument(name + " must be C-contiguous");
}

void validate_1d_array(const py::array& a, const std::string& name, std::int64_t expected) {
    if (a.ndim() != 1) {
        throw std::invalid_argument(name + " must be 1-D, got " + std::to_string(a.ndim()) + "-D");
    }
    // A negative expected skips the length test, leaving only the 1-D check.
    if (expected >= 0 && static_cast<std::int64_t>(a.shape(0)) != expected) {
        throw std::invalid_argument(name + " length " + std::to_string(a.shape(0)) + " does not match expected " +
                                    std::to_string(expected));
    }
}

void validate_mining_params(int K, int L, double G) {
    if (K <= 0) throw std::invalid_argument("K (topK) must be > 0, got " + std::to_string(K));
    // -1 is the only value below 1 that L accepts; 0 is refused.
    if (L != -1 && L <= 0) throw std::invalid_argument("L must be -1 or >= 1, got " + std::to_string(L));
    if (G < 0) {
        // std::to_string prints a double as "%f": fixed notation, six decimals.
        throw std::invalid_argument("G must be >= 0, got " + std::to_string(G));
    }
}

void require_ndim(const py::array& a, py::ssize_t nd, const char* text) {
    if (a.ndim() != nd) throw std::invalid_argument(text);
}

void require_length(const py::array& a, std::int64_t n, const char* text) {
    if (static_cast<std::int64_t>(a.shape(0)) != n) throw std::invalid_argument(text);
}

void require_1d_covering(const py::array& a, std::int64_t n, const char* text) {
    // Longer arrays pass: only at least n entries are required.
    if (a.ndim() != 1 || static_cast<std::int64_t>(a.shape(0)) < n) throw std::invalid_argument(text);
}

}  // namespace tarsel_py

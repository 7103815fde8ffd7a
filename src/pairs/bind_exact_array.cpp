/*
 * Turns a Python array-like into a C-contiguous integer array of type T only when every value
 * converts without change. An array already of that type and layout is returned as is. Otherwise
 * the dtype kind picks a reader that checks each value and writes a new array. The result is empty
 * for data that is not numeric, and a numeric value that does not fit raises invalid_argument
 * naming the argument.
 */
#include "module/py_common.hpp"
#include "pairs/py_exact_array.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tarsel_py {

namespace {

template <class T>
constexpr const char* int_type_name() {
    // Names T in the refusal text; any T other than the first three is reported as int64.
    if constexpr (std::is_same_v<T, std::int8_t>) return "int8";
    if constexpr (std::is_same_v<T, std::uint8_t>) return "uint8";
    if constexpr (std::is_same_v<T, std::int32_t>) return "int32";
    return "int64";
}

template <class T>
[[noreturn]] void refuse(const char* name) {
    throw std::invalid_argument(std::string(name) + " values must convert to " + int_type_name<T>() +
                                " without change.");
}

// Integral, finite and inside T's range; the bounds are powers of two, exact in F.
template <class T, class F>
bool float_fits(F v) {
    // hi is 2^digits and lo is -hi for a signed T. So int8 gives [-128, 128), uint8 gives [0, 256)
    // and int64 gives [-2^63, 2^63).
    const F hi = std::ldexp(F(1), std::numeric_limits<T>::digits);
    const F lo = std::numeric_limits<T>::is_signed ? -hi : F(0);
    // NaN and the infinities fail the first test and 2.5 fails the second, while -0.0 passes and
    // becomes 0.
    return std::isfinite(v) && v == std::trunc(v) && v >= lo && v < hi;
}

template <class T, class S>
bool value_fits(S v) {
    if constexpr (std::is_floating_point_v<S>) {
        return float_fits<T>(v);
    } else {
        // Integers are compared by value, so a uint64 above the int64 maximum, or a negative value
        // bound for uint8, is refused.
        return std::in_range<T>(v);
    }
}

using Shape = std::vector<py::ssize_t>;

Shape shape_of(const py::array& a) { return Shape(a.shape(), a.shape() + a.ndim()); }

// Reads src through the widest type of its kind (exact for every value of that kind), checks
// every value and writes T.
template <class T, class S>
std::optional<py::array_t<T, py::array::c_style>> checked_copy(const py::array& src, const char* name) {
    // The output takes src's shape, and both are walked in C order, so index i is the same element
    // in each.
    const auto wide = py::array_t<S, py::array::c_style | py::array::forcecast>::ensure(src);
    if (!wide) return std::nullopt;
    py::array_t<T, py::array::c_style> out(shape_of(src));
    const S* in = wide.data();
    T* o = out.mutable_data();
    for (py::ssize_t i = 0; i < wide.size(); ++i) {
        if (!value_fits<T>(in[i])) refuse<T>(name);
        o[i] = static_cast<T>(in[i]);
    }
    return out;
}

// An object array (Python ints beyond 64 bits, mixed entries): integers through their index value,
// anything else through its float value; an entry with neither is not numeric.
template <class T>
std::optional<py::array_t<T, py::array::c_style>> checked_objects(const py::array& src, const char* name) {
    const py::array objs = py::array::ensure(src, py::array::c_style);
    if (!objs) return std::nullopt;
    py::array_t<T, py::array::c_style> out(shape_of(src));
    auto* const* in = static_cast<PyObject* const*>(objs.data());
    T* o = out.mutable_data();
    for (py::ssize_t i = 0; i < objs.size(); ++i) {
        PyObject* e = in[i];
        if (PyIndex_Check(e)) {
            const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(e));
            if (!index) throw py::error_already_set();
            int overflow = 0;
            // overflow is nonzero for Python ints outside the long long range; these are refused
            // rather than raised as a Python error.
            const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
            // -1 is also a valid result, so only a set error marks failure.
            if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (overflow != 0 || !value_fits<T>(v)) refuse<T>(name);
            o[i] = static_cast<T>(v);
            continue;
        }
        const double v = PyFloat_AsDouble(e);
        // An entry with no float value clears the Python error, and the whole array counts as
        // non-numeric instead of raising.
        if (v == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return std::nullopt;
        }
        if (!value_fits<T>(v)) refuse<T>(name);
        o[i] = static_cast<T>(v);
    }
    return out;
}

}  // namespace

template <class T>
std::optional<py::array_t<T, py::array::c_style>> exact_int_array(py::handle obj, const char* name) {
    using Exact = py::array_t<T, py::array::c_style>;
    if (Exact::check_(obj)) return py::reinterpret_borrow<Exact>(obj);
    const py::array src = py::array::ensure(obj);
    if (!src) return std::nullopt;
    switch (src.dtype().kind()) {
        case 'b':
        // Booleans read as 0 and 1, and every signed integer type fits int64 exactly.
        case 'i': return checked_copy<T, std::int64_t>(src, name);
        case 'u': return checked_copy<T, std::uint64_t>(src, name);
        case 'f':
            // Floats wider than 8 bytes are read as long double, so they are not rounded to double
            // before the check.
            if (src.itemsize() > 8) return checked_copy<T, long double>(src, name);
            return checked_copy<T, double>(src, name);
        case 'O': return checked_objects<T>(src, name);
        default: return std::nullopt;  // strings, dates, complex: not integer data
    }
}

// These are the four element types the template is built for; its definition is visible only here.
template std::optional<py::array_t<std::int8_t, py::array::c_style>> exact_int_array<std::int8_t>(py::handle,
                                                                                                  const char*);
template std::optional<py::array_t<std::uint8_t, py::array::c_style>> exact_int_array<std::uint8_t>(py::handle,
                                                                                                    const char*);
template std::optional<py::array_t<std::int32_t, py::array::c_style>> exact_int_array<std::int32_t>(py::handle,
                                                                                                    const char*);
template std::optional<py::array_t<std::int64_t, py::array::c_style>> exact_int_array<std::int64_t>(py::handle,
                                                                                                    const char*);

}  // namespace tarsel_py

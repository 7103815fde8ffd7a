#include "module/py_common.hpp"
#include "module/py_exact_array.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarsel_py {

namespace {

template <class T>
constexpr const char* int_type_name() {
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

// Integral, finite and inside T's range; the bounds are powers of two, exact in F. NaN and the
// infinities fail the range test, and inside the range the round trip through T is defined and
// keeps v exactly when v is integral.
template <class T, class F>
bool float_fits(F v) {
    constexpr F hi = F(std::numeric_limits<T>::max() / 2 + 1) * F(2);
    constexpr F lo = std::numeric_limits<T>::is_signed ? -hi : F(0);
    return v >= lo && v < hi && static_cast<F>(static_cast<T>(v)) == v;
}

template <class T, class S>
bool value_fits(S v) {
    if constexpr (std::is_floating_point_v<S>) {
        return float_fits<T>(v);
    } else {
        return std::in_range<T>(v);
    }
}

using Shape = std::vector<py::ssize_t>;

Shape shape_of(const py::array& a) { return Shape(a.shape(), a.shape() + a.ndim()); }

// Every value of the integer type S is a value of T: NumPy's own cast is exact.
template <class T, class S>
constexpr bool always_fits() {
    if constexpr (std::is_integral_v<S>) {
        return std::in_range<T>(std::numeric_limits<S>::min()) && std::in_range<T>(std::numeric_limits<S>::max());
    } else {
        return false;
    }
}

// Reads src through S, its own element type (so a matrix is not widened to 8 bytes a value first),
// checks every value and writes T.
template <class T, class S>
std::optional<c_uncast<T>> checked_copy(const py::array& src, const char* name) {
    if constexpr (always_fits<T, S>()) {
        const auto out = c_cast<T>::ensure(src);
        if (!out) return std::nullopt;
        return py::reinterpret_borrow<c_uncast<T>>(out);
    } else {
        const auto own = c_cast<S>::ensure(src);
        if (!own) return std::nullopt;
        c_uncast<T> out(shape_of(src));
        const S* in = own.data();
        T* o = out.mutable_data();
        const py::ssize_t size = own.size();  // read once: the byte stores below could alias it
        for (py::ssize_t i = 0; i < size; ++i) {
            if (!value_fits<T>(in[i])) refuse<T>(name);
            o[i] = static_cast<T>(in[i]);
        }
        return out;
    }
}

template <class T, class S8, class S16, class S32, class S64>
std::optional<c_uncast<T>> checked_int_copy(const py::array& src, const char* name) {
    switch (src.itemsize()) {
        case 1: return checked_copy<T, S8>(src, name);
        case 2: return checked_copy<T, S16>(src, name);
        case 4: return checked_copy<T, S32>(src, name);
        default: return checked_copy<T, S64>(src, name);
    }
}

template <class T>
std::optional<c_uncast<T>> checked_float_copy(const py::array& src, const char* name) {
    if (src.itemsize() == 4) return checked_copy<T, float>(src, name);
    if (src.itemsize() > 8) return checked_copy<T, long double>(src, name);
    return checked_copy<T, double>(src, name);  // half precision widens to double exactly
}

// An object array (Python ints beyond 64 bits, mixed entries): integers through their index value,
// anything else through its float value; an entry with neither is not numeric.
template <class T>
std::optional<c_uncast<T>> checked_objects(const py::array& src, const char* name) {
    const py::array objs = py::array::ensure(src, py::array::c_style);
    if (!objs) return std::nullopt;
    c_uncast<T> out(shape_of(src));
    auto* const* in = static_cast<PyObject* const*>(objs.data());
    T* o = out.mutable_data();
    for (py::ssize_t i = 0; i < objs.size(); ++i) {
        PyObject* e = in[i];
        if (PyIndex_Check(e)) {
            const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(e));
            if (!index) throw py::error_already_set();
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
            if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (overflow != 0 || !value_fits<T>(v)) refuse<T>(name);
            o[i] = static_cast<T>(v);
            continue;
        }
        const double v = PyFloat_AsDouble(e);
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
std::optional<c_uncast<T>> exact_int_array(py::handle obj, const char* name) {
    if (c_uncast<T>::check_(obj)) return py::reinterpret_borrow<c_uncast<T>>(obj);
    const py::array src = py::array::ensure(obj);
    if (!src) return std::nullopt;
    switch (src.dtype().kind()) {
        case 'b': return checked_copy<T, std::uint8_t>(src, name);  // 0 and 1
        case 'i': return checked_int_copy<T, std::int8_t, std::int16_t, std::int32_t, std::int64_t>(src, name);
        case 'u': return checked_int_copy<T, std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t>(src, name);
        case 'f': return checked_float_copy<T>(src, name);
        case 'O': return checked_objects<T>(src, name);
        default: return std::nullopt;  // strings, dates, complex: not integer data
    }
}

template std::optional<c_uncast<std::int8_t>> exact_int_array<std::int8_t>(py::handle, const char*);
template std::optional<c_uncast<std::uint8_t>> exact_int_array<std::uint8_t>(py::handle, const char*);
template std::optional<c_uncast<std::int32_t>> exact_int_array<std::int32_t>(py::handle, const char*);
template std::optional<c_uncast<std::int64_t>> exact_int_array<std::int64_t>(py::handle, const char*);

}  // namespace tarsel_py

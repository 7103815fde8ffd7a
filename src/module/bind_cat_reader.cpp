/*
 * Converts raw categorical columns from Python into per-column UTF-8 strings with parallel
 * presence flags. extract_cat_data sizes both outputs to the column count. For each column that
 * for_each_cat_column visits, read_cat_column fetches its cells as a Python list through NumPy
 * (cat_column_values) and converts each one with read_cat_cell. Python failures leave as
 * py::error_already_set.
 */
#include "module/py_common.hpp"

#include "module/py_cat_reader.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace tarsel_py {

namespace {

[[noreturn]] void raise_py(PyObject* type, const std::string& text) {
    py::set_error(type, text.c_str());
    throw py::error_already_set();
}

// UTF-8 text of a str object; raises (UnicodeEncodeError) for lone surrogates.
void assign_utf8(PyObject* s, std::string& out) {
    Py_ssize_t len = 0;
    const char* data = PyUnicode_AsUTF8AndSize(s, &len);
    if (data == nullptr) throw py::error_already_set();
    out.assign(data, static_cast<std::size_t>(len));
}

// A failed float(v) falls back to str(v); only ordinary exceptions count as a failed conversion,
// so an interrupt raised during the conversion still reaches the caller.
void clear_conversion_error() {
    if (PyErr_ExceptionMatches(PyExc_Exception)) {
        PyErr_Clear();
    } else {
        throw py::error_already_set();
    }
}

}  // namespace

// Returns false, leaving out untouched, for a missing cell: None, or a value whose float() is NaN.
// Other values keep str()'s spelling: 3 converts to 3.0, is not NaN, and is stored as "3".
bool read_cat_cell(PyObject* v, std::string& out) {
    if (v == Py_None) return false;
    if (PyUnicode_Check(v)) {
        assign_utf8(v, out);
        return true;
    }
    PyObject* f = PyNumber_Float(v);
    if (f != nullptr) {
        const double d = PyFloat_AS_DOUBLE(f);
        Py_DECREF(f);
        if (std::isnan(d)) return false;
    } else {
        clear_conversion_error();
    }
    PyObject* s = PyObject_Str(v);
    if (s == nullptr) throw py::error_already_set();
    auto text = py::reinterpret_steal<py::object>(s);
    assign_utf8(text.ptr(), out);
    return true;
}

// Returns None for an absent column, else a list of at least n_rows cells; extra cells are
// accepted and never read.
py::object cat_column_values(const py::list& cols, std::int64_t col, std::int64_t n_rows) {
    if (col < 0 || col >= static_cast<std::int64_t>(PyList_GET_SIZE(cols.ptr()))) {
        raise_py(PyExc_IndexError, "list index out of range");
    }
    const py::handle entry = PyList_GET_ITEM(cols.ptr(), static_cast<Py_ssize_t>(col));
    if (entry.is_none()) return py::none();
    // tolist turns NumPy scalars into plain Python objects, so read_cat_cell sees int, float or
    // str rather than NumPy types.
    const py::object arr = py::module_::import("numpy").attr("asarray")(entry);
    py::object values = arr.attr("tolist")();
    if (!PyList_Check(values.ptr())) {
        // A 0-d array (a bare string or scalar entry) has no cells; refusing it beats splitting a
        // string into characters.
        raise_py(PyExc_TypeError, "X_cat_raw entry of column " + std::to_string(col) +
                                      " must be a sequence of values, one per row, got " +
                                      std::string(Py_TYPE(entry.ptr())->tp_name));
    }
    if (static_cast<std::int64_t>(PyList_GET_SIZE(values.ptr())) < n_rows) {
        raise_py(PyExc_IndexError, "list index out of range");
    }
    return values;
}

void read_cat_column(const py::list& cols, std::int64_t col, std::int64_t n_rows, std::vector<std::string>& strings,
                     std::vector<bool>& present) {
    const py::object values = cat_column_values(cols, col, n_rows);
    if (values.is_none()) return;
    // Only a present column resets the outputs to n_rows empty strings, all absent, so a cell
    // read_cat_cell rejects stays empty and absent.
    strings.assign(static_cast<std::size_t>(n_rows), std::string());
    present.assign(static_cast<std::size_t>(n_rows), false);
    PyObject* lst = values.ptr();
    for (std::int64_t i = 0; i < n_rows; ++i) {
        const auto r = static_cast<std::size_t>(i);
        if (read_cat_cell(PyList_GET_ITEM(lst, static_cast<Py_ssize_t>(i)), strings[r])) present[r] = true;
    }
}

void extract_cat_data(const py::object& X_cat_raw, const u8a& is_cat, std::int32_t n_rows, std::int32_t n_cols,
                      tarsel::CatStrings& strings, tarsel::CatPresent& present) {
    // A negative n_cols gives zero slots; a column the iteration skips keeps an empty pair of
    // vectors.
    const auto p = static_cast<std::size_t>(n_cols > 0 ? n_cols : 0);
    strings.resize(p);
    present.resize(p);
    for_each_cat_column(X_cat_raw, is_cat, n_cols, [&](const py::list& cols, std::size_t j) {
        read_cat_column(cols, static_cast<std::int64_t>(j), n_rows, strings[j], present[j]);
    });
}

}  // namespace tarsel_py

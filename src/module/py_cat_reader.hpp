// Reading raw categorical columns (Python values, one entry per column) into native strings and
// presence bits. Binding side only: every function here needs the interpreter lock.
//
// Input form: None (no column has data), or any iterable taken as a list indexed by column
// (as_list). The entry of a categorical column is None (no data) or anything NumPy turns into an
// array; its cells are read through the array's tolist(). Columns outside the mask are never
// looked at.
#pragma once

#include "module/py_common.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "module/py_arrays.hpp"
#include "module/py_checks.hpp"
#include "module/py_readers.hpp"
#include "transactions/table.hpp"

namespace tarsel_py {

// The per-cell rule. None is missing; a str is present as its UTF-8 text; anything else is missing
// when float(v) succeeds and gives NaN, and otherwise (also when float(v) fails) present as str(v).
// Returns true when present; `out` is the string then (left untouched otherwise).
bool read_cat_cell(PyObject* v, std::string& out);

// Entry `col` of `cols` (IndexError when the list is shorter) as the list of its values: None for
// an entry that is None, otherwise numpy.asarray(entry).tolist(), which must be a list (TypeError
// for a bare string or scalar entry) of at least n_rows values (IndexError; extra values are
// ignored by the readers).
py::object cat_column_values(const py::list& cols, std::int64_t col, std::int64_t n_rows);

// Entry `col` of `cols` (IndexError when the list is shorter), read into n_rows strings and
// presence bits; an entry that is None leaves both vectors empty. The entry goes through
// numpy.asarray(entry).tolist(); a result that is not a list (a bare string or scalar entry)
// raises TypeError, and fewer than n_rows values raise IndexError (extra values are ignored).
void read_cat_column(const py::list& cols, std::int64_t col, std::int64_t n_rows, std::vector<std::string>& strings,
                     std::vector<bool>& present);

// The columns a training-side reader visits: none for X_cat_raw None; otherwise X_cat_raw as a list
// (TypeError when it is not iterable, even when no column is categorical) and, for n_cols > 0 and
// an is_cat of at least n_cols entries (else ValueError), fn(list, j) for each column j < n_cols
// whose mask byte is non-zero, in order.
template <class F>
void for_each_cat_column(const py::object& X_cat_raw, const u8a& is_cat, std::int32_t n_cols, F&& fn) {
    if (X_cat_raw.is_none()) return;
    const py::list cols = as_list(X_cat_raw);
    const auto p = static_cast<std::size_t>(n_cols > 0 ? n_cols : 0);
    if (p == 0) return;
    require_1d_covering(is_cat, static_cast<std::int64_t>(p), "is_cat must be 1-D with at least one entry per column");
    const auto mask = is_cat.unchecked<1>();
    for (std::size_t j = 0; j < p; ++j) {
        if (mask(static_cast<py::ssize_t>(j)) != 0) fn(cols, j);
    }
}

// The training-side reader: strings and present get n_cols entries each, filled for the columns
// whose mask byte is non-zero (mask read at indices 0 .. n_cols - 1). X_cat_raw None leaves every
// column empty; a non-iterable X_cat_raw raises TypeError even when no column is categorical.
void extract_cat_data(const py::object& X_cat_raw, const u8a& is_cat, std::int32_t n_rows, std::int32_t n_cols,
                      tarsel::CatStrings& strings, tarsel::CatPresent& present);

}  // namespace tarsel_py

// The raw categorical columns of a fused fit, interned into codes as they are read, so that no
// column is ever held as one string per row. Binding side only: everything here needs the
// interpreter lock.
#pragma once

#include "module/py_common.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fused_l1/fused_types.hpp"
#include "module/py_arrays.hpp"
#include "module/py_cat_reader.hpp"

namespace tarsel_py {

// The code of each str object of one column met so far, by identity (the column's list holds every
// object alive, so no address is reused meanwhile): open addressing over the addresses, grown by
// doubling; a column repeats few objects many times, so most lookups end at their first slot.
class ObjectCodes {
public:
    // The code of p, or -1 when p has none yet.
    std::int32_t find(PyObject* p) const {
        for (std::size_t s = slot(p);; s = (s + 1) & mask_) {
            if (keys_[s] == p) return codes_[s];
            if (keys_[s] == nullptr) return -1;
        }
    }
    void insert(PyObject* p, std::int32_t code) {
        if (2 * (used_ + 1) > keys_.size()) grow();
        place(p, code);
        ++used_;
    }

private:
    std::size_t slot(PyObject* p) const {
        auto x = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p) >> 4);
        x *= 0x9E3779B97F4A7C15ULL;
        return static_cast<std::size_t>(x >> 20) & mask_;
    }
    void place(PyObject* p, std::int32_t code) {
        std::size_t s = slot(p);
        while (keys_[s] != nullptr) s = (s + 1) & mask_;
        keys_[s] = p;
        codes_[s] = code;
    }
    void grow() {
        std::vector<PyObject*> keys = std::move(keys_);
        std::vector<std::int32_t> codes = std::move(codes_);
        keys_.assign(keys.size() * 2, nullptr);
        codes_.assign(keys_.size(), -1);
        mask_ = keys_.size() - 1;
        for (std::size_t s = 0; s < keys.size(); ++s) {
            if (keys[s] != nullptr) place(keys[s], codes[s]);
        }
    }

    std::vector<PyObject*> keys_ = std::vector<PyObject*>(64, nullptr);
    std::vector<std::int32_t> codes_ = std::vector<std::int32_t>(64, -1);
    std::size_t mask_ = 63;
    std::size_t used_ = 0;
};

// One categorical column's cells interned as they are read, with the per-cell rule of the reader:
// a str object met before is not read again, other cells are read and their text looked up.
// cell(i) gives row i's object.
template <class Cell>
tarsel::CatCodes intern_cat_cells(Cell&& cell, std::int64_t n_rows) {
    tarsel::CatCodes out;
    out.codes.assign(static_cast<std::size_t>(n_rows), -1);
    std::unordered_map<std::string, std::int32_t> by_text;
    ObjectCodes by_object;
    std::string text;
    const auto code_of_text = [&] {
        const auto [it, added] = by_text.try_emplace(text, static_cast<std::int32_t>(out.categories.size()));
        if (added) out.categories.push_back(text);
        return it->second;
    };
    for (std::int64_t i = 0; i < n_rows; ++i) {
        PyObject* v = cell(i);
        std::int32_t& code = out.codes[static_cast<std::size_t>(i)];
        if (PyUnicode_Check(v)) {
            code = by_object.find(v);
            if (code >= 0) continue;
            read_cat_cell(v, text);
            code = code_of_text();
            by_object.insert(v, code);
        } else if (read_cat_cell(v, text)) {
            code = code_of_text();
        }
    }
    return out;
}

inline tarsel::CatCodes intern_cat_values(const py::object& values, std::int64_t n_rows) {
    PyObject* lst = values.ptr();
    return intern_cat_cells([&](std::int64_t i) { return PyList_GET_ITEM(lst, static_cast<Py_ssize_t>(i)); }, n_rows);
}

// A column entry that is a 1-D NumPy array of objects holds, in order, the very objects its tolist()
// would list: it is read in place instead (the same cells, without a list of every row).
inline bool is_object_vector(const py::handle& entry) {
    if (!py::isinstance<py::array>(entry)) return false;
    const auto a = py::reinterpret_borrow<py::array>(entry);
    return a.ndim() == 1 && a.dtype().kind() == 'O';
}

// The raw categorical columns of a fused fit: the columns, checks and errors of extract_cat_data,
// each column interned as it is read (no column is ever held as one string per row).
inline tarsel::CatCodeColumns read_cat_codes(const py::object& X_cat_raw, const u8a& is_cat, std::int32_t n_rows,
                                             std::int32_t n_cols) {
    tarsel::CatCodeColumns out(static_cast<std::size_t>(n_cols > 0 ? n_cols : 0));
    for_each_cat_column(X_cat_raw, is_cat, n_cols, [&](const py::list& cols, std::size_t j) {
        if (j < static_cast<std::size_t>(PyList_GET_SIZE(cols.ptr()))) {
            const py::handle entry = PyList_GET_ITEM(cols.ptr(), static_cast<Py_ssize_t>(j));
            if (is_object_vector(entry)) {
                const auto a = py::reinterpret_borrow<py::array>(entry);
                if (a.shape(0) < n_rows) throw py::index_error("list index out of range");
                const auto* base = static_cast<const char*>(a.data());
                const py::ssize_t stride = a.strides(0);
                out[j] = intern_cat_cells(
                    [&](std::int64_t i) { return *reinterpret_cast<PyObject* const*>(base + i * stride); }, n_rows);
                return;
            }
        }
        const py::object values = cat_column_values(cols, static_cast<std::int64_t>(j), n_rows);
        if (!values.is_none()) out[j] = intern_cat_values(values, n_rows);
    });
    return out;
}

}  // namespace tarsel_py

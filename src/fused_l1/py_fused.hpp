// Argument preparation shared by the fused module functions: table shape and dtype dispatch, the
// label and mask reading, names and candidate lists, views into results and the memory texts.
// Binding side only: everything here needs the interpreter lock.
#pragma once

#include "module/py_common.hpp"

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "fused_l1/fused_types.hpp"
#include "fused_l1/l1_select.hpp"
#include "module/py_checks.hpp"
#include "transactions/cat_reader_py.hpp"

namespace tarsel_py {

using FusedF64 = py::array_t<double, py::array::c_style | py::array::forcecast>;
using FusedF32 = py::array_t<float, py::array::c_style>;
using FusedLabels = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using FusedMask = py::array_t<std::uint8_t, py::array::forcecast>;  // any strides

inline constexpr const char* kOomAdaptiveSelect = "TARSEL native OOM during adaptive bin selection";
inline constexpr const char* kOomFusedL1 = "TARSEL native OOM during fused prepare_and_mine_l1";
inline constexpr const char* kOomFusedAdaptiveL1 = "TARSEL native OOM during fused adaptive prepare_and_mine_l1";
inline constexpr const char* kOomFixedNumericL1 = "TARSEL native OOM during fixed numeric prepare_and_mine_l1";

// Identity with NumPy's native float32 dtype object: a float32 of the other byte order is not one.
inline bool is_float32_array(const py::array& a) { return a.dtype().ptr() == py::dtype::of<float>().ptr(); }

// C-contiguous float32 without forced casting: a copy only when the layout is not C order.
inline FusedF32 ensure_float32_c(const py::array& a) {
    FusedF32 out = FusedF32::ensure(a);
    if (!out) throw std::invalid_argument("X_num float32 input must be C-contiguous");
    return out;
}

// C-contiguous float64, cast from any numeric dtype; no copy when it already is one.
inline FusedF64 ensure_float64_c(const py::array& a) {
    FusedF64 out = FusedF64::ensure(a);
    if (!out) throw std::invalid_argument("X_num must be convertible to a C-contiguous float64 array");
    return out;
}

// Runs fn(TableRef<float>) for a native float32 table, read in place when C-ordered, and
// fn(TableRef<double>) for every other dtype after the float64 conversion. The converted array
// lives until fn returns.
template <class F>
auto with_fused_table(const py::array& X_num, F&& fn) {
    if (is_float32_array(X_num)) {
        const FusedF32 a = ensure_float32_c(X_num);
        return fn(tarsel::TableRef<float>{a.data(), static_cast<std::int64_t>(a.shape(0)),
                                          static_cast<std::int64_t>(a.shape(1))});
    }
    const FusedF64 a = ensure_float64_c(X_num);
    return fn(tarsel::TableRef<double>{a.data(), static_cast<std::int64_t>(a.shape(0)),
                                       static_cast<std::int64_t>(a.shape(1))});
}

// One label per row: a 1-D y of at least n_rows entries (a longer y passes; its first n are read).
inline void check_labels_cover(const FusedLabels& y, std::int64_t n_rows) {
    validate_1d_array(y, "y", -1);
    const auto have = static_cast<std::int64_t>(y.shape(0));
    if (have < n_rows) {
        throw std::invalid_argument("y has " + std::to_string(have) + " labels, fewer than the " +
                                    std::to_string(n_rows) + " rows of X_num");
    }
}

// The checks every fit starts with, in order: X_num 2-D with rows, K > 0 and G >= 0, then one label
// per row of X_num, none of them 2147483647 in its low 32 bits.
inline void check_fit_table(const py::array& X_num, const FusedLabels& y, int K, double G) {
    validate_2d_shape(X_num, "X_num");
    validate_mining_params(K, 1, G);
    const auto n = static_cast<std::int64_t>(X_num.shape(0));
    check_labels_cover(y, n);
    tarsel::check_l1_label_range({y.data(), static_cast<std::size_t>(n)}, n);
}

// The first n_rows labels, read in place.
inline std::span<const std::int64_t> first_labels(const FusedLabels& y, std::int64_t n_rows) {
    return {y.data(), static_cast<std::size_t>(n_rows)};
}

// A 1-D mask copied byte by byte whatever its strides; its own length (shorter means unset).
inline std::vector<std::uint8_t> read_mask(const FusedMask& a) {
    const auto v = a.unchecked<1>();
    std::vector<std::uint8_t> out(static_cast<std::size_t>(v.shape(0)));
    for (py::ssize_t i = 0; i < v.shape(0); ++i) out[static_cast<std::size_t>(i)] = v(i);
    return out;
}

// None: no names; otherwise any iterable, every element converted to a string.
inline std::vector<std::string> read_col_names(const py::object& col_names) {
    std::vector<std::string> names;
    if (col_names.is_none()) return names;
    const py::list lst = cat_raw_as_list(col_names);
    names.reserve(lst.size());
    for (const py::handle h : lst) names.push_back(h.cast<std::string>());
    return names;
}

// Each element as a 32-bit integer, in order; then the list must be non-empty and every count at
// least 1 (a count below 1 has no bins of its own and could still be chosen).
inline std::vector<std::int32_t> read_candidates(const py::list& candidates) {
    std::vector<std::int32_t> out;
    out.reserve(candidates.size());
    for (const py::handle h : candidates) out.push_back(h.cast<std::int32_t>());
    if (out.empty()) throw std::invalid_argument("candidates must be non-empty");
    for (const std::int32_t c : out) {
        if (c < 1) throw std::invalid_argument("candidates must be >= 1, got " + std::to_string(c));
    }
    return out;
}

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
inline tarsel::CatCodeColumns read_cat_codes(const py::object& X_cat_raw, const FusedMask& is_cat, std::int32_t n_rows,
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

// A new list of read-only views into one of the result's vectors; each view keeps the result alive.
template <class T>
py::list element_views(const py::object& owner, const std::vector<T>& entries) {
    py::list out;
    for (const T& e : entries) out.append(py::cast(&e, py::return_value_policy::reference_internal, owner));
    return out;
}

// The getter of a list-of-views attribute: result.*field as element_views of the result object.
template <class Result, class Entry>
auto views_property(std::vector<Entry> Result::*field) {
    return [field](const py::object& self) { return element_views(self, self.cast<const Result&>().*field); };
}

}  // namespace tarsel_py

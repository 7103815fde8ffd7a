/*
 * Copies Python-side inputs (sequences, masks, names, flag bytes) into C++ vectors; as_list is the
 * shared step that yields a list from any iterable.
 */
#include "module/py_common.hpp"
#include "module/py_readers.hpp"

namespace tarsel_py {

py::list as_list(const py::handle& raw) {
    // A list is borrowed without copying; any other iterable is materialised into a new list, and
    // a non-iterable raises.
    if (PyList_Check(raw.ptr())) return py::reinterpret_borrow<py::list>(raw);
    PyObject* lst = PySequence_List(raw.ptr());
    if (lst == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(lst);
}

std::vector<std::uint8_t> read_mask(const u8a& a) {
    const auto v = a.unchecked<1>();
    std::vector<std::uint8_t> out(static_cast<std::size_t>(v.shape(0)));
    for (py::ssize_t i = 0; i < v.shape(0); ++i) out[static_cast<std::size_t>(i)] = v(i);
    return out;
}

std::vector<std::string> read_names(const py::object& names) {
    std::vector<std::string> out;
    if (names.is_none()) return out;
    const py::list lst = as_list(names);
    out.reserve(lst.size());
    for (const py::handle h : lst) out.push_back(h.cast<std::string>());
    return out;
}

std::vector<bool> first_flags(const u8c& bytes, std::int64_t n) {
    std::vector<bool> flags(static_cast<std::size_t>(n), false);
    const std::uint8_t* b = bytes.data();
    // Reads n bytes with no bounds check, so bytes must hold at least n; any nonzero byte reads as
    // true.
    for (std::int64_t j = 0; j < n; ++j) flags[static_cast<std::size_t>(j)] = b[j] != 0;
    return flags;
}

}  // namespace tarsel_py

// Binding-side argument checks and the one wrapper through which module functions run native work.
#pragma once

#include "module/py_common.hpp"

#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "module/guards.hpp"

namespace tarsel_py {

// 2-D, sizes within the native range, at least one row (in this order); any layout, zero columns pass.
void validate_2d_shape(const py::array& a, const std::string& name);
// validate_2d_shape, then C-contiguous.
void validate_2d_array(const py::array& a, const std::string& name);
// 1-D; when expected >= 0 also exactly expected entries.
void validate_1d_array(const py::array& a, const std::string& name, std::int64_t expected);
// K > 0, L == -1 or L >= 1, G >= 0 (NaN passes).
void validate_mining_params(int K, int L, double G);

[[noreturn]] inline void raise_memory_error(const char* text) {
    py::set_error(PyExc_MemoryError, text);
    throw py::error_already_set();
}

// Runs fn with the interpreter lock held, turning a memory-guard refusal into MemoryError with the
// guard's text and an allocation failure into MemoryError with oom_text. Everything else passes on
// to pybind11's standard translation.
template <class F>
decltype(auto) translate_native(const char* oom_text, F&& fn) {
    try {
        return std::forward<F>(fn)();
    } catch (const tarsel::NativeMemoryError& e) {
        raise_memory_error(e.what());
    } catch (const std::bad_alloc&) {
        raise_memory_error(oom_text);
    }
}

// The same, with the interpreter lock released while fn runs; fn must not touch Python objects.
// The handlers run after the release scope has closed, so the lock is held again when they set
// the Python error.
template <class F>
decltype(auto) call_native(const char* oom_text, F&& fn) {
    try {
        py::gil_scoped_release nogil;
        return std::forward<F>(fn)();
    } catch (const tarsel::NativeMemoryError& e) {
        raise_memory_error(e.what());
    } catch (const std::bad_alloc&) {
        raise_memory_error(oom_text);
    }
}

}  // namespace tarsel_py

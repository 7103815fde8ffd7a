// The lock regimes of the module functions, side by side. A function's regime is part of its
// interface: whether other Python threads run while it works, and which exception a memory refusal
// becomes. "Memory texts": a memory-guard refusal becomes MemoryError with the guard's text, an
// allocation failure MemoryError with the function's own "TARSEL native OOM ..." text. "Standard
// translation": pybind11's mapping for everything (an allocation failure says "std::bad_alloc").
//
// - Release the lock, memory texts: call_native. prepare_transactions, the seven mine_patterns*
//   functions, build_train_matrix(_csr), build_test_matrix(_csr), select_adaptive_bins and the
//   three prepare_and_mine_l1* functions.
// - Keep the lock, memory texts: translate_native. The TransactionDataCpp constructor from explicit
//   transactions.
// - Release the lock, standard translation: released. score_pair_candidates(_bounded),
//   transform_pair_features, select_interaction_information_features,
//   select_pair_aware_adaptive_bins and every drex_* function (drex_grow_tree twice: the growth,
//   then the routing of X through the new tree).
// - Keep the lock, standard translation: no helper, the body runs as written.
//   strict_topk_filter_dense, strict_topk_filter_csc(64), the openmp_* controls and every class
//   method and property. The two computing methods of AugmentedPairCache keep the lock for their
//   bookkeeping and, on a miss, run the module function of the same work in its own regime; the
//   CSR conversions (get_csr, and the *_csr builders after their native part) build NumPy arrays
//   and so run with the lock held.
#pragma once

#include "module/py_common.hpp"

#include <new>
#include <utility>

#include "module/guards.hpp"

namespace tarsel_py {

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

// Runs fn with the interpreter lock released; fn must not touch Python objects. Whatever fn throws
// leaves after the lock is held again.
template <class F>
decltype(auto) released(F&& fn) {
    py::gil_scoped_release nogil;
    return std::forward<F>(fn)();
}

// released inside translate_native: the handlers run after the release scope has closed, so the
// lock is held again when they set the Python error.
template <class F>
decltype(auto) call_native(const char* oom_text, F&& fn) {
    return translate_native(oom_text, [&]() -> decltype(auto) { return released(std::forward<F>(fn)); });
}

}  // namespace tarsel_py

// Every registrar, declared once for the caller and the definer.
#pragma once

#include "module/py_common.hpp"

namespace tarsel_py {

// Called by the module initialiser.
void bind_transaction(py::module_& m);
void bind_pattern(py::module_& m);
void bind_openmp(py::module_& m);
void bind_augmented_pair(py::module_& m);
void bind_drex_scoring(py::module_& m);
void bind_drex_tree(py::module_& m);

// Called by bind_pattern.
void bind_prepare_transactions(py::module_& m);
void bind_mine_patterns(py::module_& m);
void bind_build_matrix(py::module_& m);
void bind_prepare_mine_l1(py::module_& m);

// Called by bind_augmented_pair, after its own functions.
void bind_pair_cache(py::module_& m);    // class AugmentedPairCache
void bind_pair_filters(py::module_& m);  // strict_topk_filter_dense, _csc, _csc64

}  // namespace tarsel_py

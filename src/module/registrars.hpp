// Every registrar, declared once for the caller and the definer.
#pragma once

#include "module/py_common.hpp"

namespace tarsel_py {

void bind_transaction(py::module_& m);
void bind_pattern(py::module_& m);
void bind_openmp(py::module_& m);
void bind_augmented_pair(py::module_& m);

void bind_prepare_transactions(py::module_& m);
void bind_mine_patterns(py::module_& m);
void bind_build_matrix(py::module_& m);
void bind_prepare_mine_l1(py::module_& m);

void bind_drex_scoring(py::module_& m);
void bind_drex_tree(py::module_& m);

}  // namespace tarsel_py

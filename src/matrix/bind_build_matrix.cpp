#include "module/py_common.hpp"
#include "module/registrars.hpp"

void bind_build_matrix(py::module_& m) {
    (void)m;
}

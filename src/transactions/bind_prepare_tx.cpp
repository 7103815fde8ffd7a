#include "module/py_common.hpp"
#include "module/registrars.hpp"

void bind_prepare_transactions(py::module_& m) {
    (void)m;
}

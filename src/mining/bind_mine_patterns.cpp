#include "module/py_common.hpp"
#include "module/registrars.hpp"

void bind_mine_patterns(py::module_& m) {
    (void)m;
}

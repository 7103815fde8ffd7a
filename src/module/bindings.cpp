// The module initialiser: docstring, attributes, then every registrar in a fixed order
// (classes before the functions whose signatures name them).
#include "module/py_common.hpp"
#include "module/registrars.hpp"

#include <omp.h>

#include <algorithm>
#include <stdexcept>
#include <string>

// PYBIND11_MODULE's body is the initialiser pybind11_init__tarsel_core, run once per import.
PYBIND11_MODULE(_tarsel_core, m) {
    m.doc() = "TARSELClassifierNative \u2014 native core extension of the classifier, built with pybind11.";
    m.attr("csr_index_bits_max") = 64;
    m.attr("mining_row_count_max") = 2147483646;
    tarsel_py::bind_transaction(m);
    tarsel_py::bind_pattern(m);
    tarsel_py::bind_openmp(m);
    tarsel_py::bind_augmented_pair(m);
    tarsel_py::bind_drex_scoring(m);
    tarsel_py::bind_drex_tree(m);
}

namespace tarsel_py {

void bind_pattern(py::module_& m) {
    bind_prepare_transactions(m);
    bind_mine_patterns(m);
    bind_build_matrix(m);
    bind_prepare_mine_l1(m);
}

namespace {

// Above this many threads a team asks the runtime for more threads and stacks than a process can get,
// and the failure comes at the next parallel region, where it ends the interpreter.
constexpr int kThreadCountCap = 4096;

// The largest team size openmp_set_num_threads accepts: the runtime's own limit, at most the cap.
int thread_count_bound() { return std::min(omp_get_thread_limit(), kThreadCountCap); }

}  // namespace

void bind_openmp(py::module_& m) {
    m.def("openmp_available", [] { return true; },
          "Returns True if the extension was compiled with OpenMP support.");
    m.def("openmp_get_max_threads", [] { return omp_get_max_threads(); },
          "Return the maximum number of OpenMP threads.");
    m.def(
        "openmp_set_num_threads",
        [](int n) {
            if (n < 1) throw std::invalid_argument("Thread count must be >= 1, got " + std::to_string(n));
            const int bound = thread_count_bound();
            if (n > bound) {
                throw std::invalid_argument("n must be <= " + std::to_string(bound) + ", got " + std::to_string(n));
            }
            omp_set_num_threads(n);
        },
        py::arg("n"), "Set the number of OpenMP threads for matrix construction.");
}

}  // namespace tarsel_py

#include "module/py_common.hpp"
#include "module/py_checks.hpp"
#include "module/registrars.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "mining/mining.hpp"
#include "mining/pattern.hpp"

namespace {

using tarsel::AugmentedPatternsResult;
using tarsel::PatternEntry;

// A new list of views into one of the result's vectors; each view keeps the result alive.
py::list entry_views(const py::object& owner, const std::vector<PatternEntry>& entries) {
    py::list out;
    for (const PatternEntry& e : entries) {
        out.append(py::cast(&e, py::return_value_policy::reference_internal, owner));
    }
    return out;
}

void bind_pattern_entry(py::module_& m) {
    py::class_<PatternEntry>(m, "PatternEntry", "One mined KOV pattern: utility, item IDs, and information gain.")
        .def_readonly("utility", &PatternEntry::utility)
        .def_readonly("items", &PatternEntry::items)
        .def_readonly("ig", &PatternEntry::ig)
        .def(py::pickle(
            [](const PatternEntry& p) { return py::make_tuple(p.utility, p.items, p.ig); },
            [](const py::tuple& state) {
                if (state.size() != 3) {
                    throw std::runtime_error("PatternEntry.__setstate__: expected 3-tuple, got " +
                                             std::to_string(state.size()));
                }
                PatternEntry p;
                p.utility = state[0].cast<double>();
                p.items = state[1].cast<std::vector<std::int32_t>>();
                p.ig = state[2].cast<double>();
                return p;
            }));
}

void bind_augmented_patterns_result(py::module_& m) {
    py::class_<AugmentedPatternsResult>(
        m, "AugmentedPatternsResult",
        "Result of mine_patterns_l2_augmented_patterns: ordinary (utility-ranked) patterns plus a separate "
        "IG-ranked list of patterns that touch at least one relaxed interaction-information survivor item. "
        "len(patterns) + len(relaxed_patterns) <= K always; relaxed_quota is carved out of K, not added to it.")
        .def_property_readonly("patterns",
                               [](const py::object& self) {
                                   return entry_views(self, self.cast<const AugmentedPatternsResult&>().patterns);
                               })
        .def_property_readonly("relaxed_patterns", [](const py::object& self) {
            return entry_views(self, self.cast<const AugmentedPatternsResult&>().relaxed_patterns);
        });
}

// TEMPORARY generic registration until the shared mining functions land.
using i64c = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

std::vector<std::int32_t> label_copy_tmp(const i64c& y) {
    std::vector<std::int32_t> out(static_cast<std::size_t>(y.size()));
    const std::int64_t* p = y.data();
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(p[i]));
    return out;
}

void check_n_cls_tmp(std::int32_t n_cls) {
    if (n_cls < 2) throw std::invalid_argument("n_cls must be >= 2, got " + std::to_string(n_cls));
}

}  // namespace

void bind_mine_patterns(py::module_& m) {
    bind_pattern_entry(m);
    bind_augmented_patterns_result(m);
    m.def(
        "mine_patterns_generic",
        [](const tarsel::TransactionDataCpp& td, const i64c& ytrain, std::int32_t n_cls, std::int32_t K,
           std::int32_t L, double G, double timeout_s) {
            validate_1d_array(ytrain, "ytrain", -1);
            validate_mining_params(K, L, G);
            check_n_cls_tmp(n_cls);
            const auto labels = label_copy_tmp(ytrain);
            return tarsel_py::call_native("TARSEL native OOM during generic pattern mining", [&] {
                return tarsel::mine_patterns_generic_cpp(td, labels, n_cls, K, L, G, timeout_s);
            });
        },
        py::arg("td"), py::arg("ytrain"), py::arg("n_cls"), py::arg("K"), py::arg("L"), py::arg("G"),
        py::arg("timeout_s") = 0.0,
        "Run the generic recursive top-K HUI miner; intended for regression tests/benchmarks.");
    m.def(
        "mine_patterns_relaxed",
        [](const tarsel::TransactionDataCpp& td, const i64c& ytrain, std::int32_t n_cls, std::int32_t K,
           std::int32_t L, double G, const std::vector<std::int32_t>& relaxed_cols, double timeout_s) {
            validate_1d_array(ytrain, "ytrain", -1);
            validate_mining_params(K, L, G);
            check_n_cls_tmp(n_cls);
            const auto labels = label_copy_tmp(ytrain);
            return tarsel_py::call_native("TARSEL native OOM during relaxed pattern mining", [&] {
                return tarsel::mine_patterns_generic_relaxed_cpp(td, labels, n_cls, K, L, G, relaxed_cols, timeout_s);
            });
        },
        py::arg("td"), py::arg("ytrain"), py::arg("n_cls"), py::arg("K"), py::arg("L"), py::arg("G"),
        py::arg("relaxed_cols"), py::arg("timeout_s") = 0.0, "tmp");
}

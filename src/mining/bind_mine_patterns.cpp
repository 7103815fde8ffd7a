#include "module/py_common.hpp"
#include "module/py_checks.hpp"
#include "module/registrars.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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

}  // namespace

void bind_mine_patterns(py::module_& m) {
    bind_pattern_entry(m);
    bind_augmented_patterns_result(m);
}

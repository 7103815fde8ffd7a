// The two module functions of the pair features that AugmentedPairCache runs on a miss, with the
// argument types they share with it.
#pragma once

#include "module/py_common.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "module/py_arrays.hpp"
#include "module/py_exact_array.hpp"

namespace tarsel_py {

using ColumnNames = std::vector<std::string>;

py::list select_interaction_information_features(const f64c& X, const ExactI64<"y">& y, const ColumnNames& col_names,
                                                 std::int64_t aug_feature_size, const py::object& ii_partner_size);
py::tuple score_pair_candidates_bounded(const f64c& X, const ExactI64<"y">& y, const ColumnNames& col_names,
                                        std::int64_t top_k);

}  // namespace tarsel_py

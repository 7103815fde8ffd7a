// What the binding files of the pair features share: the argument types, the two module functions
// the cache runs on a miss, and the sub-registrars bind_augmented_pair calls in its order.
#pragma once

#include "module/py_common.hpp"
#include "pairs/py_exact_array.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tarsel_py {

using PairTable = py::array_t<double, py::array::c_style | py::array::forcecast>;
using PairLabels = ExactIntArray<std::int64_t, "y">;
using ColumnNames = std::vector<std::string>;

py::list select_interaction_information_features(const PairTable& X, const PairLabels& y,
                                                 const ColumnNames& col_names, std::int64_t aug_feature_size,
                                                 const py::object& ii_partner_size);
py::tuple score_pair_candidates_bounded(const PairTable& X, const PairLabels& y, const ColumnNames& col_names,
                                        std::int64_t top_k);

void bind_pair_cache(py::module_& m);    // class AugmentedPairCache
void bind_pair_filters(py::module_& m);  // strict_topk_filter_dense, _csc, _csc64

}  // namespace tarsel_py

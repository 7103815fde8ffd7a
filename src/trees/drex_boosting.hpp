// The boosting loop's per-round kernels: the ridge-regularised Newton step of each leaf and the
// mean binomial deviance of clipped probabilities. No pybind11 here.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace tarsel::drex_core {

// For each distinct id of leaf_ids, ascending: sum(r) / (ridge + sum(w)) over the rows of that
// leaf, each sum taken in row order. r and w hold one entry per entry of leaf_ids.
std::vector<std::pair<std::int64_t, double>> newton_leaf_values(std::span<const std::int64_t> leaf_ids,
                                                                std::span<const double> r, std::span<const double> w,
                                                                double ridge);

// invalid_argument "eps must be in (0, 0.5)." unless 0 < eps < 0.5 (NaN fails).
void check_deviance_eps(double eps);

// -2 / n times the sum over rows of (1 - y) ln(1 - q) + y ln(q), q being p clipped to
// [eps, 1 - eps] (a NaN p stays NaN); 0 for no rows. A y of exactly 0 or 1 evaluates only its
// own class's term, so an unclipped 0 x ln(0) never turns the sum into NaN. p holds one entry per
// entry of y; eps as check_deviance_eps accepts it.
double binomial_deviance(std::span<const double> y, std::span<const double> p, double eps);

}  // namespace tarsel::drex_core

/*
 * Computes per-leaf Newton step values for boosting, plus the mean binomial deviance of predicted
 * probabilities. newton_leaf_values groups rows by leaf id, sums r and w in each group, and
 * divides. binomial_deviance clips the probabilities by eps before taking logs; check_deviance_eps
 * tests the eps range.
 */
#include "trees/drex_boosting.hpp"

#include <cmath>
#include <stdexcept>

#include "trees/id_groups.hpp"

namespace tarsel::drex_core {

namespace {

struct LeafSums {
    double r = 0.0;
    double w = 0.0;
};

}  // namespace

// Each leaf's value is sum r / (ridge + sum w). Example: leaf 3 with r = 0.5, 0.3 and w = 0.25,
// 0.25 and ridge = 1 gives 0.8 / 1.5 ≈ 0.533. Pairs come out in the order grouped_by_key yields.
std::vector<std::pair<std::int64_t, double>> newton_leaf_values(std::span<const std::int64_t> leaf_ids,
                                                                std::span<const double> r, std::span<const double> w,
                                                                double ridge) {
    const auto sums = grouped_by_key<LeafSums>(leaf_ids.data(), static_cast<std::int64_t>(leaf_ids.size()),
                                               [&](LeafSums& s, std::int64_t i) {
                                                   s.r += r[static_cast<std::size_t>(i)];
                                                   s.w += w[static_cast<std::size_t>(i)];
                                               });
    std::vector<std::pair<std::int64_t, double>> out;
    out.reserve(sums.size());
    for (const auto& [id, s] : sums) out.emplace_back(id, s.r / (ridge + s.w));
    return out;
}

void check_deviance_eps(double eps) {
    // Written as a negated conjunction so that a NaN eps also fails.
    if (!(eps > 0 && eps < 0.5)) throw std::invalid_argument("eps must be in (0, 0.5).");
}

double binomial_deviance(std::span<const double> y, std::span<const double> p, double eps) {
    const std::size_t n = y.size();
    if (n == 0) return 0.0;
    const double lo = eps, hi = 1.0 - eps;
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        double q = p[i];  // clipped by comparisons, so a NaN stays NaN
        if (q < lo) q = lo;
        if (q > hi) q = hi;
        const double yi = y[i];
        // A class that weighs 0 is not evaluated: 0 x ln(0) would be NaN once 1 - eps rounds to 1.
        if (yi == 0.0 || yi == 1.0) {
            sum += std::log(yi == 1.0 ? q : 1.0 - q);
        } else {
            sum += (1.0 - yi) * std::log(1.0 - q) + yi * std::log(q);
        }
    }
    // The result is -2 times the mean log-likelihood; for example, one row with y = 1 and p = 0.5
    // gives -2 ln 0.5 ≈ 1.386.
    return (sum * -2.0) / static_cast<double>(n);
}

}  // namespace tarsel::drex_core

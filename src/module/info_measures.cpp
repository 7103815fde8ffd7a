/*
 * Defines the out-of-line bit entropies and the Bonferroni gain threshold. The threshold turns a
 * chi-square critical value back into a gain by dividing by the G statistic of a gain of 1 bit.
 */
#include "module/info_measures.hpp"

#include <algorithm>

namespace tarsel {

double entropy_bits_eps12_clamped(std::span<const std::int32_t> counts, std::int32_t total) {
    if (total <= 0 || counts.empty()) return 0.0;
    double h = 0.0;
    for (const auto c : counts) {
        if (c <= 0) continue;
        const double p = (1.0 / static_cast<double>(total)) * static_cast<double>(c);
        // When one class holds every row, p = 1 and the 1e-12 makes the term slightly negative.
        // The clamp below then returns 0.
        h -= p * std::log2(p + 1e-12);
    }
    return h > 0.0 ? h : 0.0;
}

double entropy_bits_eps15_unclamped(std::span<const std::int64_t> counts, std::int64_t n) {
    if (n <= 0) return 0.0;
    const double q = 1.0 / static_cast<double>(n);
    double h = 0.0;
    for (const auto c : counts) {
        if (c <= 0) continue;
        const double p = static_cast<double>(c) * q;
        h -= p * std::log2(p + 1e-15);
    }
    return h;
}

double bonferroni_critical_ig(double alpha, double df, std::int64_t n_tests, std::int64_t n) {
    // For example, alpha 0.05 over 10 tests gives a level of 0.005 before the level is held in
    // range.
    double a = alpha / static_cast<double>(n_tests <= 0 ? 1 : n_tests);
    if (a > 1e-300) {
        a = std::min(a, 0.999999);
    } else {
        a = 1e-300;
    }
    // The gain whose G statistic over the rows is the critical value: crit / (2 x rows x ln 2).
    return chi2::isf(a, df) / g_statistic_bits(1.0, n <= 0 ? 1 : n);
}

}  // namespace tarsel

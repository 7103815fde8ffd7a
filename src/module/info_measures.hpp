// The information measures over class counts that several subsystems share, each under a name that
// states its form: the unit (nats or bits), how a share p of a count c among n rows is rounded
// (c x (1 / n) with the reciprocal taken once, or c / n), the constant added inside the logarithm,
// and whether a rounding-negative sum is clamped to 0. Two forms that differ in any of these give
// other bits for the same counts, and each subsystem's results are fixed to its own form, so they
// stay side by side as twins, each marked with the reason it exists; a caller picks one by name and
// cannot swap one for another by accident. Beside them: the split gain of a set of rows, the G
// statistic of a gain in bits with its p-value, and the Bonferroni threshold on a gain. No pybind11
// here.
//
// The forms, and the names the subsystems call them by:
//  - entropy_nats_reciprocal: the miners' item, pair and child/parent gains, the fused kernels'
//    l1_entropy_ln and l1_entropy_ln_ptr.
//  - entropy_nats_divided: the label measures of preparation (entropy_vec, ig_col_cpp, the bin
//    choice's group shares).
//  - entropy_bits_eps12_clamped: entropy_log2_from_counts (the elbow stop of the bin choice).
//  - entropy_bits_eps15_unclamped: the pair features' augmented_pair::entropy_from_counts.
// The tree kernels' two-class entropy in bits (a / t shares, no constant) is a fifth form; the
// normalised mutual information skips shares <= 1e-15 term by term (transactions/math.cpp).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "module/chi2.hpp"

namespace tarsel {

// -p ln p.
inline double plogp_nats(double p) { return -p * std::log(p); }

// Entropy in nats with every share a product, p = c x r, r = 1 / n taken once by the caller:
// -sum p ln p over the counts above 0 in index order, count_at(k) giving count k of `length`; a
// rounding-negative sum is returned as 0. The miners and the fused fits score every item and pair
// by it: one division per call instead of one per class.
template <class CountAt>
inline double entropy_nats_reciprocal_at(std::size_t length, CountAt&& count_at, double r) {
    double h = 0.0;
    for (std::size_t k = 0; k < length; ++k) {
        const auto c = count_at(k);
        if (c > 0) {
            const double p = static_cast<double>(c) * r;
            h -= p * std::log(p);
        }
    }
    return h < 0.0 ? 0.0 : h;
}

namespace info_detail {
template <class Int>
inline double entropy_nats_reciprocal(std::span<const Int> counts, std::int64_t n) {
    if (n <= 0) return 0.0;
    return entropy_nats_reciprocal_at(counts.size(), [counts](std::size_t k) { return counts[k]; },
                                      1.0 / static_cast<double>(n));
}
}  // namespace info_detail

// entropy_nats_reciprocal_at of class counts over n rows (r = 1 / n); 0 when n <= 0.
inline double entropy_nats_reciprocal(std::span<const std::int64_t> counts, std::int64_t n) {
    return info_detail::entropy_nats_reciprocal(counts, n);
}
inline double entropy_nats_reciprocal(std::span<const std::int32_t> counts, std::int64_t n) {
    return info_detail::entropy_nats_reciprocal(counts, n);
}

// Twin of entropy_nats_reciprocal with every share a division, p = c / n: the form of the label
// measures of preparation, whose values are fixed to it (c / n and c x (1 / n) can differ in the
// last bit). Counts are added one at a time, in class order, as a caller visits them.
class EntropyNatsDivided {
public:
    explicit EntropyNatsDivided(double n) : n_(n) {}
    // A count above 0.
    void add(double c) { h_ += plogp_nats(c / n_); }
    // The sum so far, a rounding-negative one returned as 0.
    double value() const { return h_ < 0.0 ? 0.0 : h_; }

private:
    double n_;
    double h_ = 0.0;
};

namespace info_detail {
template <class Int>
inline double entropy_nats_divided(std::span<const Int> counts, std::int64_t n) {
    if (n <= 0) return 0.0;
    EntropyNatsDivided h(static_cast<double>(n));
    for (const auto c : counts) {
        if (c > 0) h.add(static_cast<double>(c));
    }
    return h.value();
}
}  // namespace info_detail

// EntropyNatsDivided over the counts above 0 in index order; 0 when n <= 0.
inline double entropy_nats_divided(std::span<const std::int64_t> counts, std::int64_t n) {
    return info_detail::entropy_nats_divided(counts, n);
}
inline double entropy_nats_divided(std::span<const std::int32_t> counts, std::int64_t n) {
    return info_detail::entropy_nats_divided(counts, n);
}

// Twin in bits for the elbow stop of the bin choice, whose pinned values follow this form:
// -sum p log2(p + 1e-12) over the counts above 0, p = (1 / total) x c; 0 when total <= 0, when
// there is no count, or when the sum is not above 0 (a NaN included).
double entropy_bits_eps12_clamped(std::span<const std::int32_t> counts, std::int32_t total);

// Twin in bits for the pair features, whose measures are all stated in this form:
// -sum p log2(p + 1e-15) over the counts above 0 in order, p = c x (1 / n); 0 when n <= 0. Not
// clamped: a single class holding every row gives a tiny negative value, which the callers read as
// no information.
double entropy_bits_eps15_unclamped(std::span<const std::int64_t> counts, std::int64_t n);

// Gain of splitting n rows of entropy h_parent into n_in rows of entropy h_in and the n - n_in
// others of entropy h_out: h_parent - ((n_in / n) h_in + ((n - n_in) / n) h_out), each weight a
// floating division (an integer one would leave h_parent). The two weighted terms meet in one
// addition, which is commutative, and the build never contracts a product into a fused
// multiply-add, so the miners' and the fused fits' orders of the two terms give the same bits.
// Not clamped; guarding n_in = n (the miners' NaN) and empty sides is the caller's rule.
inline double split_gain(double h_parent, double h_in, double h_out, std::int64_t n_in, std::int64_t n) {
    const double dn = static_cast<double>(n);
    return h_parent - ((static_cast<double>(n_in) / dn) * h_in + (static_cast<double>(n - n_in) / dn) * h_out);
}

// ln 2: nats per bit, the factor between a gain in bits and the likelihood-ratio statistic.
inline constexpr double kNatsPerBit = 0.6931471805599453;

// The G (likelihood-ratio) statistic of a gain in bits over n rows: 2 x n x ig x ln 2, evaluated in
// that order; 0 when n is 0 (also for a gain that is not a number).
inline double g_statistic_bits(double ig_bits, std::int64_t n) {
    if (n == 0) return 0.0;
    return 2.0 * static_cast<double>(n) * ig_bits * kNatsPerBit;
}

// P-value of the G test of a gain in bits over n rows with df degrees of freedom: the chi-square
// survival of g_statistic_bits; 1 when the statistic is not above 0, so also for n = 0 and for a
// gain that is 0 or below.
inline double g_test_p_value(std::int64_t n, double gain_bits, double df) {
    const double s = g_statistic_bits(gain_bits, n);
    return s <= 0 ? 1.0 : chi2::sf(s, df);
}

// The smallest gain in bits over n rows whose G test is significant at alpha / n_tests with df
// degrees of freedom. That level is held inside [1e-300, 0.999999], where the inverse survival is
// stated (a NaN alpha takes the lower end); n_tests <= 0 counts as one test, n <= 0 as one row.
double bonferroni_critical_ig(double alpha, double df, std::int64_t n_tests, std::int64_t n);

}  // namespace tarsel

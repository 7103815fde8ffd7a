// Information measures between a coded column and class labels. Units: bits in
// entropy_log2_from_counts, nats everywhere else. Pure functions, no Python.
//
// Labels are int32 class labels; a negative label counts as a row but belongs to no class. No
// table here is sized by the largest label value: labels are mapped to a dense, order-preserving
// class range first, which leaves every sum in the same order (classes ascending) as a table
// indexed by the label itself.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "module/dense_labels.hpp"
#include "module/info_measures.hpp"

namespace tarsel {

// Labels mapped to 0 .. n_classes - 1 preserving their order; a negative label maps to -1.
// `values[c]` is the original label of dense class c (ascending).
struct DenseLabels {
    std::vector<std::int32_t> ids;
    std::vector<std::int32_t> values;
    std::int32_t n_classes = 0;
};
DenseLabels make_dense_labels(std::span<const std::int32_t> labels);

// Entropy in bits of a count vector: sum over counts c > 0 of -p log2(p + 1e-12), p = (1 / total) * c;
// 0 when total <= 0, counts is empty, or the sum is not above 0 (entropy_bits_eps12_clamped).
inline double entropy_log2_from_counts(std::span<const std::int32_t> counts, std::int32_t total) {
    return entropy_bits_eps12_clamped(counts, total);
}

// Entropy in nats of a label vector: sum over classes of -(c / N) ln(c / N), N counting every
// label (negative ones too); 0 for no labels. The class count argument is not used.
double entropy_vec(std::span<const std::int32_t> labels, std::int32_t n_cls = 0);

// The same entropy from class counts in ascending class order and the row count N is
// entropy_nats_divided (module/info_measures.hpp): each share a division, c / N.

// Pearson correlation of x with y[0 .. x.size() - 1] (y at least as long as x); 0 for an empty or
// constant input and whenever the result is not finite.
double pearson_cpp(std::span<const double> x, std::span<const double> y);
// The same for integer codes, each taken as a double (no double copy of the codes needed).
double pearson_cpp(std::span<const std::int32_t> x, std::span<const double> y);
// The same with integer labels, each taken as a double.
double pearson_cpp(std::span<const double> x, std::span<const std::int32_t> y);

// What pearson_cpp computes of y alone: its mean (the sum in index order over the count) and the
// sum of squared deviations from it, in index order. The same for every x of one length.
struct LabelMoments {
    double mean = 0.0;
    double ss = 0.0;
};
LabelMoments label_moments(std::span<const std::int32_t> y);

// pearson_cpp of codes (as doubles) with labels (as doubles) whose moments over the first
// codes.size() labels are m: bit for bit the same value, with the labels' sums done once.
double pearson_codes(std::span<const std::int32_t> codes, std::span<const std::int32_t> labels,
                     const LabelMoments& m);

// The same over n codes read as code(i) (32-bit integers), i in index order, whose sum (total) and
// largest magnitude (top) the caller knows.
template <class Code>
double pearson_codes(std::size_t n, const Code& code, std::int64_t total, std::int64_t top,
                     std::span<const std::int32_t> labels, const LabelMoments& m) {
    if (n == 0) return 0.0;
    // While every partial sum stays within 2^53 in magnitude, the sum in index order is exact, so
    // the integer sum is the same double; otherwise it is summed in index order.
    const bool exact = static_cast<double>(top) * static_cast<double>(n) <= 9007199254740992.0;
    double sx = 0.0;
    if (exact) {
        sx = static_cast<double>(total);
    } else {
        for (std::size_t i = 0; i < n; ++i) sx += static_cast<double>(code(i));
    }
    const double mx = sx / static_cast<double>(n);
    double sxy = 0.0, sxx = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double dx = static_cast<double>(code(i)) - mx;
        const double dy = static_cast<double>(labels[i]) - m.mean;
        sxy += dx * dy;
        sxx += dx * dx;
    }
    if (sxx == 0.0 || m.ss == 0.0) return 0.0;
    const double r = sxy / std::sqrt(sxx * m.ss);
    return std::isfinite(r) ? r : 0.0;
}

// The same over n codes read as code(i) (32-bit integers), i in index order.
template <class Code>
double pearson_codes(std::size_t n, const Code& code, std::span<const std::int32_t> labels, const LabelMoments& m) {
    if (n == 0) return 0.0;
    std::int64_t total = 0;
    for (std::size_t i = 0; i < n; ++i) total += code(i);
    // Up to 2^22 codes of 32 bits can never leave the exact range; beyond, their largest magnitude says.
    std::int64_t top = std::int64_t{1} << 31;
    if (n > (std::size_t{1} << 22)) {
        top = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::int64_t c = code(i);
            top = c > top ? c : (-c > top ? -c : top);
        }
    }
    return pearson_codes(n, code, total, top, labels, m);
}

// Information gain in nats of grouping the labels by code: entropy_vec(labels) minus the
// size-weighted entropies of the groups. Codes are compared for equality only; codes and labels
// have the same length. Not clamped: can be a rounding-size negative.
double ig_col_cpp(std::span<const std::int32_t> codes, std::span<const std::int32_t> labels, std::int32_t n_cls);

// ig_col_cpp for codes already in 0 .. n_codes - 1 and labels already dense (DenseLabels::ids);
// `h_labels` is entropy_vec of the labels. Used where the same labels are scored many times.
double ig_dense_cpp(std::span<const std::int32_t> codes, std::int32_t n_codes, const DenseLabels& labels,
                    double h_labels);

// One group's share of the conditional entropy in ig_dense_cpp: (size / n_rows) x the group's entropy
// in nats over its class counts (ascending; each share a division, count / size), a negative
// entropy counted as 0; 0 for a group without a counted row.
double group_entropy_share(std::span<const std::int32_t> class_counts, std::int64_t size, double n_rows);

// Normalised mutual information MI / sqrt(H(x) H(labels)) of the codes x and the labels, in [0, 1];
// 0 for fewer than 2 distinct codes or a degenerate entropy. The class count argument is not used.
double nmi_binary_cpp(std::span<const std::int32_t> x, std::span<const std::int32_t> labels, std::int32_t n_cls = 0);

// nmi_binary_cpp of a 0/1 indicator from counts: n rows, k of them with indicator 1;
// in_counts[c] of those k and class_counts[c] of all n rows have dense class c (ascending). Gives the
// same value as nmi_binary_cpp of the n-long indicator, in O(number of classes).
double nmi_indicator_from_counts(std::int64_t n, std::int64_t k, std::span<const std::int64_t> in_counts,
                                 std::span<const std::int64_t> class_counts);

// The sum that starts at 0.0 and adds u count times, one rounded addition after the other (a
// utility summed once per row holding its item), bit for bit, without making every addition: within
// one binade of the running sum each addition adds the same amount once the sum is on the binade's
// grid, so the additions there are counted at once. 0.0 for count <= 0.
double repeated_sum(double u, std::int64_t count);

}  // namespace tarsel

/*
 * Entropy and information-gain kernels for single items, indicators and code columns. The
 * entropies delegate to entropy_nats_reciprocal. The gains build class counts per side or per
 * group and combine their entropies, with split_gain or a weighted sum. Every gain but
 * l1_ig_scratch is clamped at 0. l1_ig_binary_indicator tallies its counts and hands them to
 * l1_ig_indicator_from_counts, so both give one value.
 */
#include "fused_l1/l1_kernels.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include "module/sizes.hpp"

namespace tarsel {

double l1_entropy_ln_ptr(const std::int32_t* counts, std::int32_t n_classes, std::int32_t total) {
    // With no class, counts is never read.
    if (n_classes <= 0) return 0.0;
    return entropy_nats_reciprocal(std::span<const std::int32_t>(counts, static_cast<std::size_t>(n_classes)), total);
}

double l1_entropy_ln(std::span<const std::int32_t> counts, std::int32_t total) {
    return entropy_nats_reciprocal(counts, total);
}

namespace {

double positive_or_zero(double g) { return g > 0.0 ? g : 0.0; }

}  // namespace

double l1_ig_scratch(std::span<const std::int32_t> class_totals, const std::int32_t* item_counts,
                     std::int32_t support, std::int32_t n, std::int32_t n_classes, std::int32_t* scratch) {
    // support == n leaves the outside side empty, and the result is NaN rather than a gain.
    if (support == n) return std::numeric_limits<double>::quiet_NaN();
    // scratch holds the outside counts: totals {6, 4} and item counts {5, 1} give {1, 3}.
    for (std::int32_t c = 0; c < n_classes; ++c) scratch[c] = class_totals[static_cast<std::size_t>(c)] - item_counts[c];
    const double h_parent = l1_entropy_ln(class_totals, n);
    const double h_in = l1_entropy_ln_ptr(item_counts, n_classes, support);
    const double h_out = l1_entropy_ln_ptr(scratch, n_classes, n - support);
    return split_gain(h_parent, h_in, h_out, support, n);
}

double l1_ig_binary_indicator(std::span<const std::int32_t> labels, std::span<const std::int32_t> class_totals,
                              std::int32_t n_classes, std::span<const std::uint8_t> indicator) {
    const auto n = static_cast<std::int32_t>(labels.size());
    if (n <= 0 || n_classes < 2) return 0.0;
    std::vector<std::int32_t> pos(static_cast<std::size_t>(n_classes), 0);
    std::int32_t npos = 0;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const std::int32_t y = labels[i];
        // Such rows still count in n, through labels.size(), so they weigh on the outside side.
        if (indicator[i] == 0 || y < 0 || y >= n_classes) continue;
        ++pos[static_cast<std::size_t>(y)];
        ++npos;
    }
    return l1_ig_indicator_from_counts(class_totals, pos, npos, n, n_classes);
}

double l1_ig_indicator_from_counts(std::span<const std::int32_t> class_totals, std::span<const std::int32_t> pos,
                                   std::int32_t npos, std::int32_t n, std::int32_t n_classes) {
    // An empty side (npos 0 or n) splits nothing, so the gain is 0.
    if (n <= 0 || n_classes < 2 || npos <= 0 || npos >= n) return 0.0;
    const auto K = static_cast<std::size_t>(n_classes);
    std::vector<std::int32_t> neg(K);
    for (std::size_t c = 0; c < K; ++c) neg[c] = class_totals[c] - pos[c];
    const double g = split_gain(l1_entropy_ln(class_totals.first(K), n), l1_entropy_ln(pos.first(K), npos),
                                l1_entropy_ln(neg, n - npos), npos, n);
    return positive_or_zero(g);
}

double l1_ig_multicodes(std::span<const std::int32_t> codes, std::span<const std::int32_t> labels,
                        std::span<const std::int32_t> class_totals, std::int32_t n, std::int32_t n_classes) {
    if (n <= 0 || n_classes < 2 || codes.empty()) return 0.0;
    std::int32_t m = -1;
    // The largest code sets the number of groups; all codes -1 gives m = -1 and a gain of 0.
    for (const std::int32_t c : codes) m = c > m ? c : m;
    if (m < 0) return 0.0;
    const auto groups = static_cast<std::size_t>(m) + 1;
    const auto K = static_cast<std::size_t>(n_classes);
    std::vector<std::int32_t> rows(groups, 0);
    std::vector<std::int32_t> counts(groups * K, 0);
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const std::int32_t g = codes[i];
        const std::int32_t y = labels[i];
        if (g < 0 || y < 0 || y >= n_classes) continue;
        ++rows[static_cast<std::size_t>(g)];
        ++counts[static_cast<std::size_t>(g) * K + static_cast<std::size_t>(y)];
    }
    double conditional = 0.0;
    for (std::size_t g = 0; g < groups; ++g) {
        if (rows[g] == 0) continue;
        const std::span<const std::int32_t> cls(counts.data() + g * K, K);
        // Each group weighs rows[g] / n, with n counting missing rows too. E.g. codes {0, 0, 1,
        // -1}, labels {0, 0, 1, 1}, n = 4: both groups are pure, so conditional is 0 and the gain
        // is H(2, 2) = ln 2.
        conditional += (static_cast<double>(rows[g]) / static_cast<double>(n)) * l1_entropy_ln(cls, rows[g]);
    }
    return positive_or_zero(l1_entropy_ln(class_totals, n) - conditional);
}

void l1_save(TopKHeap& heap, std::int32_t item_id, double utility, double gain) {
    // The pattern is the single item, as a one-element vector.
    heap.offer(utility, std::vector<std::int32_t>{item_id}, gain);
}

std::string l1_dummy_name(const std::string& column, const std::string& category) {
    std::string out;
    // Reserved at the exact final length, so the three appends need no reallocation.
    out.reserve(column.size() + 1 + category.size());
    out += column;
    out += '_';
    out += category;
    return out;
}

}  // namespace tarsel

/*
 * Computes entropy, information gain, normalised mutual information and Pearson correlation
 * between integer code columns and class labels, plus repeated_sum, which reproduces many equal
 * floating additions without making each one. Labels pass through make_dense_labels and codes
 * through dense_codes, so count tables are sized by distinct values rather than by the largest
 * one. for_each_joint_count then reports (group, class) counts in ascending order, and
 * ig_dense_cpp and nmi_binary_cpp fold them into sums in that fixed order.
 * nmi_indicator_from_counts repeats the same order from precomputed counts, so it gives
 * bit-identical results.
 */
#include "transactions/math.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace tarsel {

namespace {

// Any int32 codes mapped to 0 .. n_values - 1, preserving their order.
std::int32_t dense_codes(std::span<const std::int32_t> codes, std::vector<std::int32_t>& out) {
    // out is sized before the empty check, so it always matches the length of codes, even for
    // empty input.
    out.resize(codes.size());
    if (codes.empty()) return 0;
    // The minimum and maximum bound the renumbering range, and the predicate accepts every code,
    // so negative codes get dense ids too, unlike negative labels.
    const auto [mn_it, mx_it] = std::minmax_element(codes.begin(), codes.end());
    const auto values = dense_renumber(codes, out, *mn_it, *mx_it, direct_table_limit(codes.size()),
                                       [](std::int32_t) { return true; });
    // With the order-preserving mapping, codes {7, -3, 7} become {1, 0, 1} and the function
    // returns 2.
    return static_cast<std::int32_t>(values.size());
}

// Calls fn(group, class, count) for every (group, class) pair with a count above 0, in ascending
// (group, class) order; rows whose class is -1 are left out. A direct table is used while it stays
// within direct_table_limit of the rows; beyond that the (group, class) pairs are sorted instead.
// Both give the same counts in the same order.
template <class F>
void for_each_joint_count(std::span<const std::int32_t> groups, std::int32_t n_groups,
                          std::span<const std::int32_t> classes, std::int32_t n_classes, F&& fn) {
    const std::size_t n = groups.size();
    // With no groups or no classes no pair can exist, and this also keeps the table from being
    // sized zero.
    if (n_groups <= 0 || n_classes <= 0) return;
    // The product is taken in 64 bits because n_groups * n_classes can overflow int32.
    const auto cells = static_cast<std::uint64_t>(n_groups) * static_cast<std::uint64_t>(n_classes);
    if (cells <= direct_table_limit(n)) {
        std::vector<std::int64_t> table(static_cast<std::size_t>(cells), 0);
        const auto K = static_cast<std::size_t>(n_classes);
        for (std::size_t i = 0; i < n; ++i) {
            // Rows whose class is -1 (negative labels) count toward row totals elsewhere but never
            // toward a cell.
            if (classes[i] < 0) continue;
            // Row-major cell g * K + c; with K = 3, group 2 and class 1 land in cell 7. Groups
            // must already lie in 0 .. n_groups - 1, since the index is not checked.
            ++table[static_cast<std::size_t>(groups[i]) * K + static_cast<std::size_t>(classes[i])];
        }
        for (std::int32_t g = 0; g < n_groups; ++g) {
            const std::int64_t* row = &table[static_cast<std::size_t>(g) * K];
            for (std::int32_t c = 0; c < n_classes; ++c) {
                // Walking g and then c yields ascending (group, class) order, and empty cells are
                // skipped.
                if (row[c] > 0) fn(g, c, row[c]);
            }
        }
        return;
    }
    std::vector<std::uint64_t> keys;
    keys.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (classes[i] < 0) continue;
        // Group goes in the high 32 bits and class in the low 32. Both are non-negative, so
        // sorting the keys sorts by (group, class); group 1 with class 2 becomes 2^32 + 2.
        keys.push_back((static_cast<std::uint64_t>(groups[i]) << 32) | static_cast<std::uint32_t>(classes[i]));
    }
    std::sort(keys.begin(), keys.end());
    // Each run of equal keys becomes one call whose count is the run's length.
    for (std::size_t i = 0; i < keys.size();) {
        std::size_t j = i + 1;
        while (j < keys.size() && keys[j] == keys[i]) ++j;
        fn(static_cast<std::int32_t>(keys[i] >> 32), static_cast<std::int32_t>(keys[i] & 0xffffffffu),
           static_cast<std::int64_t>(j - i));
        i = j;
    }
}

// Hx, Hy, MI -> the normalised value with its guards.
double finish_nmi(double hx, double hy, double mi) {
    // If either entropy is zero, there is nothing to normalise by.
    if (hx == 0.0 || hy == 0.0) return 0.0;
    const double h = hy * hx;
    // The product is negative only when an entropy is negative, and its square root would then be
    // NaN.
    if (h < 0.0) return 0.0;
    const double s = std::sqrt(h);
    // A near-zero denominator would blow the ratio up, so the result is 0 instead.
    if (s < 1e-15) return 0.0;
    const double nmi = mi / s;
    if (!std::isfinite(nmi)) return 0.0;
    // Rounding can push MI slightly past sqrt(hx hy) or below 0, so the value is clamped to [0,
    // 1].
    if (nmi >= 1.0) return 1.0;
    if (nmi <= 0.0) return 0.0;
    return nmi;
}

// Probabilities at or below 1e-15 contribute 0 instead of going through plogp_nats.
double entropy_term_if_above(double p) { return p > 1e-15 ? plogp_nats(p) : 0.0; }

// Returns p(v,c) ln(p(v,c) / (p(v) p(c))). For nvc = 2, nv = 2, nc = 2 and N = 4: pvc = 0.5, ratio
// = 0.5 / 0.25 = 2, and the term is 0.5 ln 2 ≈ 0.347.
double mi_term(double nvc, double nv, double nc, double N) {
    const double pvc = nvc / N;
    const double ratio = pvc / ((nv / N) * (nc / N));
    return ratio > 1e-15 ? pvc * std::log(ratio) : 0.0;
}

}  // namespace

DenseLabels make_dense_labels(std::span<const std::int32_t> labels) {
    DenseLabels d;
    // Every row starts at -1, which negative labels keep, as do all rows when no label is
    // non-negative.
    d.ids.assign(labels.size(), -1);
    std::int32_t mx = -1;
    for (const auto l : labels) mx = std::max(mx, l);
    // With no non-negative label, n_classes stays 0 and values stays empty.
    if (mx < 0) return d;
    d.values =
        dense_renumber(labels, d.ids, 0, mx, direct_table_limit(labels.size()), [](std::int32_t l) { return l >= 0; });
    d.n_classes = static_cast<std::int32_t>(d.values.size());
    return d;
}

double entropy_vec(std::span<const std::int32_t> labels, std::int32_t /*n_cls*/) {
    if (labels.empty()) return 0.0;
    const DenseLabels d = make_dense_labels(labels);
    std::vector<std::int64_t> counts(static_cast<std::size_t>(d.n_classes), 0);
    for (const auto id : d.ids) {
        if (id >= 0) ++counts[static_cast<std::size_t>(id)];
    }
    // N is every label, negative ones included, so those rows lower each share without adding a
    // term. For labels {0, 0, -1, 1}, counts are {2, 1} and the shares are 0.5 and 0.25.
    return entropy_nats_divided(counts, static_cast<std::int64_t>(labels.size()));
}

namespace {

// Means are taken first and centred sums after, in two passes. y is read only at indices below
// x.size().
template <class X, class Y>
double pearson_impl(std::span<const X> x, std::span<const Y> y) {
    const std::size_t n = x.size();
    if (n == 0) return 0.0;
    double sx = 0.0, sy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        sx += static_cast<double>(x[i]);
        sy += static_cast<double>(y[i]);
    }
    const double mx = sx / static_cast<double>(n);
    const double my = sy / static_cast<double>(n);
    double sxy = 0.0, sxx = 0.0, syy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double dx = static_cast<double>(x[i]) - mx;
        const double dy = static_cast<double>(y[i]) - my;
        sxy += dx * dy;
        sxx += dx * dx;
        syy += dy * dy;
    }
    // A constant x or a constant y has zero variance, so the correlation is 0.
    if (sxx == 0.0 || syy == 0.0) return 0.0;
    const double r = sxy / std::sqrt(sxx * syy);
    return std::isfinite(r) ? r : 0.0;
}

}  // namespace

double pearson_cpp(std::span<const double> x, std::span<const double> y) { return pearson_impl(x, y); }
double pearson_cpp(std::span<const std::int32_t> x, std::span<const double> y) { return pearson_impl(x, y); }
double pearson_cpp(std::span<const double> x, std::span<const std::int32_t> y) { return pearson_impl(x, y); }

// Uses the same two passes in the same index order as pearson_impl, so mean and ss match its my
// and syy bit for bit.
LabelMoments label_moments(std::span<const std::int32_t> y) {
    LabelMoments m;
    const std::size_t n = y.size();
    if (n == 0) return m;
    double sy = 0.0;
    for (const auto v : y) sy += static_cast<double>(v);
    m.mean = sy / static_cast<double>(n);
    for (const auto v : y) {
        const double dy = static_cast<double>(v) - m.mean;
        m.ss += dy * dy;
    }
    return m;
}

double pearson_codes(std::span<const std::int32_t> codes, std::span<const std::int32_t> labels,
                     const LabelMoments& m) {
    // The lambda reads codes by index, and the template overload derives total and top from it.
    return pearson_codes(codes.size(), [&](std::size_t i) { return codes[i]; }, labels, m);
}

double ig_dense_cpp(std::span<const std::int32_t> codes, std::int32_t n_codes, const DenseLabels& labels,
                    double h_labels) {
    const std::size_t n = codes.size();
    // With no rows there is no grouping, so the gain equals the label entropy.
    if (n == 0) return h_labels;
    const auto N = static_cast<double>(n);
    // Counts every row per code, negative-label rows included; codes must lie in 0 .. n_codes - 1.
    std::vector<std::int64_t> sizes(static_cast<std::size_t>(std::max(n_codes, 0)), 0);
    for (const auto c : codes) ++sizes[static_cast<std::size_t>(c)];
    double cond = 0.0;
    std::int32_t cur = -1;
    EntropyNatsDivided h_group(0.0);
    // Adds the open group's weight size / N times its entropy, which divides by the full group
    // size. A group holding only negative labels gets no callback and adds nothing.
    auto close_group = [&] {
        if (cur < 0) return;
        const std::int64_t sz = sizes[static_cast<std::size_t>(cur)];
        cond += (static_cast<double>(sz) / N) * h_group.value();
    };
    for_each_joint_count(codes, n_codes, labels.ids, labels.n_classes,
                         [&](std::int32_t g, std::int32_t, std::int64_t count) {
                             // Callbacks arrive sorted by group, so a new g means every class of
                             // the previous group has been seen.
                             if (g != cur) {
                                 close_group();
                                 cur = g;
                                 h_group = EntropyNatsDivided(static_cast<double>(sizes[static_cast<std::size_t>(g)]));
                             }
                             h_group.add(static_cast<double>(count));
                         });
    // The last group has no later callback to close it.
    close_group();
    // For codes {0, 0, 1, 1} and labels {0, 0, 1, 1}: h = ln 2, both group entropies are 0, and
    // the gain is ln 2 ≈ 0.693.
    return h_labels - cond;
}

double group_entropy_share(std::span<const std::int32_t> class_counts, std::int64_t size, double n_rows) {
    // A group with no positive class count contributes 0 whatever its size.
    const bool counted = std::any_of(class_counts.begin(), class_counts.end(), [](std::int32_t c) { return c > 0; });
    return counted ? (static_cast<double>(size) / n_rows) * entropy_nats_divided(class_counts, size) : 0.0;
}

double ig_col_cpp(std::span<const std::int32_t> codes, std::span<const std::int32_t> labels, std::int32_t /*n_cls*/) {
    const DenseLabels d = make_dense_labels(labels);
    std::vector<std::int64_t> counts(static_cast<std::size_t>(d.n_classes), 0);
    for (const auto id : d.ids) {
        if (id >= 0) ++counts[static_cast<std::size_t>(id)];
    }
    // Uses the same arithmetic as entropy_vec, so this equals ig_dense_cpp given entropy_vec of
    // the labels.
    const double h = labels.empty() ? 0.0 : entropy_nats_divided(counts, static_cast<std::int64_t>(labels.size()));
    std::vector<std::int32_t> dc;
    // Renumbering lets arbitrary int32 codes, negatives included, index the size table.
    const std::int32_t n_codes = dense_codes(codes, dc);
    return ig_dense_cpp(dc, n_codes, d, h);
}

double nmi_binary_cpp(std::span<const std::int32_t> x, std::span<const std::int32_t> labels, std::int32_t /*n_cls*/) {
    if (x.empty()) return 0.0;
    std::vector<std::int32_t> dx;
    const std::int32_t n_vals = dense_codes(x, dx);
    // A single distinct value has H(x) = 0.
    if (n_vals < 2) return 0.0;
    const auto N = static_cast<double>(x.size());
    // labels must be at least as long as x.
    const DenseLabels d = make_dense_labels(labels.first(x.size()));
    std::vector<std::int64_t> cnt_v(static_cast<std::size_t>(n_vals), 0);
    std::vector<std::int64_t> cnt_c(static_cast<std::size_t>(d.n_classes), 0);
    for (std::size_t i = 0; i < x.size(); ++i) {
        ++cnt_v[static_cast<std::size_t>(dx[i])];
        if (d.ids[i] >= 0) ++cnt_c[static_cast<std::size_t>(d.ids[i])];
    }
    double hx = 0.0, hy = 0.0, mi = 0.0;
    // cnt_v counts every row, while cnt_c leaves out negative labels; N counts both.
    for (const auto c : cnt_v) hx += entropy_term_if_above(static_cast<double>(c) / N);
    for (const auto c : cnt_c) {
        if (c > 0) hy += entropy_term_if_above(static_cast<double>(c) / N);
    }
    // Skips the joint pass whenever finish_nmi would return 0 anyway.
    if (hx == 0.0 || hy == 0.0) return 0.0;
    for_each_joint_count(dx, n_vals, d.ids, d.n_classes, [&](std::int32_t v, std::int32_t c, std::int64_t count) {
        mi += mi_term(static_cast<double>(count), static_cast<double>(cnt_v[static_cast<std::size_t>(v)]),
                      static_cast<double>(cnt_c[static_cast<std::size_t>(c)]), N);
    });
    return finish_nmi(hx, hy, mi);
}

double nmi_indicator_from_counts(std::int64_t n, std::int64_t k, std::span<const std::int64_t> in_counts,
                                 std::span<const std::int64_t> class_counts) {
    // If k is 0 or n, the indicator is constant.
    if (n <= 0 || k <= 0 || k >= n) return 0.0;  // fewer than 2 distinct indicator values
    const auto N = static_cast<double>(n);
    const double n_out = static_cast<double>(n - k);
    const double n_in = static_cast<double>(k);
    // Out rows come before in rows, matching nmi_binary_cpp, where dense value 0 precedes value 1.
    const double hx = entropy_term_if_above(n_out / N) + entropy_term_if_above(n_in / N);
    double hy = 0.0;
    for (const auto c : class_counts) {
        if (c > 0) hy += entropy_term_if_above(static_cast<double>(c) / N);
    }
    if (hx == 0.0 || hy == 0.0) return 0.0;
    double mi = 0.0;
    for (std::size_t c = 0; c < class_counts.size(); ++c) {
        // Class c's rows outside the indicator are its total minus those inside. All out terms
        // precede all in terms, which is the (value, class) order of for_each_joint_count.
        const std::int64_t out_c = class_counts[c] - in_counts[c];
        if (out_c > 0) mi += mi_term(static_cast<double>(out_c), n_out, static_cast<double>(class_counts[c]), N);
    }
    for (std::size_t c = 0; c < class_counts.size(); ++c) {
        if (in_counts[c] > 0) {
            mi += mi_term(static_cast<double>(in_counts[c]), n_in, static_cast<double>(class_counts[c]), N);
        }
    }
    return finish_nmi(hx, hy, mi);
}

double repeated_sum(double u, std::int64_t count) {
    if (count <= 0) return 0.0;
    // Rounding to nearest is symmetric about zero, so a negative u reuses the positive path.
    if (u < 0.0) return -repeated_sum(-u, count);  // rounding to nearest is symmetric
    if (!(u > 0.0)) return 0.0 + u;                // zeros add up to +0; a NaN stays one
    double s = 0.0;
    std::int64_t left = count;
    // Once the sum reaches infinity, further positive additions leave it there.
    while (left > 0 && !std::isinf(s)) {
        // The binade [2^(e - 1), 2^e) of s, whose doubles lie q = 2^(e - 53) apart; below 2^-1021
        // (zero and the subnormals included) the spacing is the smallest one throughout.
        int e = 0;
        (void)std::frexp(s, &e);
        // frexp puts s in [2^(e-1), 2^e). Below 2^-1021 the spacing stays 2^-1074 = 2^(-1021-53).
        if (s == 0.0 || e < -1021) e = -1021;
        const double top = std::ldexp(1.0, e);  // +inf for the highest binade, which no sum leaves
        const double q = std::ldexp(1.0, e - 53);
        // An addition that stays in the binade rounds s + u to the grid of q: by the same amount
        // every time, except that a tie rounds to the even neighbour. After one such addition s
        // is even whenever u ties, so from the second on the amount is the same.
        const double s1 = s + u;
        --left;
        // When the count runs out or the sum leaves the binade, that addition is kept and the loop
        // re-derives the binade.
        if (left == 0 || !(s1 < top)) {
            s = s1;
            continue;
        }
        const double s2 = s1 + u;
        --left;
        if (left == 0 || !(s2 < top)) {
            s = s2;
            continue;
        }
        const double d = s2 - s1;  // exact: both on the grid of q
        // s2 == s1 here, so every further addition leaves the sum unchanged.
        if (d == 0.0) return s2;   // u no longer moves the sum
        // The further additions that stay below the top: grid units are exact integers below 2^53.
        const std::int64_t room = (std::int64_t{1} << 53) - static_cast<std::int64_t>(s2 / q);
        const std::int64_t step = static_cast<std::int64_t>(d / q);
        // Keeps s2 + m d strictly below top. For u = 0.25 and s2 = 1.5, step is 2^50, so m = (2^51
        // - 1) / 2^50 = 1 and s becomes 1.75, since 2.0 would reach the top.
        const std::int64_t m = std::min((room - 1) / step, left);
        // m d is a grid multiple below top, so it is representable and both the product and the
        // sum are exact.
        s = s2 + static_cast<double>(m) * d;
        left -= m;
    }
    return s;
}

}  // namespace tarsel

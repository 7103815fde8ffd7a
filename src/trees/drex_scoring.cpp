#include "trees/drex_scoring.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "trees/drex_counts.hpp"
#include "trees/id_groups.hpp"
#include "trees/value_order.hpp"

namespace tarsel::drex_core {

double cell_entropy_bits(double neg, double pos) {
    const double t = neg + pos;
    if (!(t > 0)) return 0.0;
    double h = 0.0;
    if (neg > 0) {
        const double q = neg / t;
        h -= q * std::log2(q);
    }
    if (pos > 0) {
        const double q = pos / t;
        h -= q * std::log2(q);
    }
    return h;
}

double cells_ig_bits(std::span<const CellCount> cells) {
    double neg = 0.0, pos = 0.0;
    for (const CellCount& c : cells) {
        neg += c.neg;
        pos += c.pos;
    }
    return cells_ig_bits_given_parent(cells, neg + pos, cell_entropy_bits(neg, pos));
}

double cells_ig_bits_given_parent(std::span<const CellCount> cells, double n, double h_parent) {
    if (!(n > 0)) return 0.0;
    double weighted = 0.0;
    for (const CellCount& c : cells) {
        const double t = c.neg + c.pos;
        if (t > 0) weighted += (t / n) * cell_entropy_bits(c.neg, c.pos);
    }
    const double ig = h_parent - weighted;
    return ig > 0 ? ig : 0.0;
}

double partition_ig_bits(std::span<const std::int64_t> codes, std::span<const std::int8_t> y) {
    const auto n = static_cast<std::int64_t>(y.size());
    if (n == 0) return 0.0;
    struct ClassCounts {
        std::int64_t by_class[2] = {0, 0};
    };
    const auto cells = grouped_by_key<ClassCounts>(codes.data(), n, [&](ClassCounts& c, std::int64_t i) {
        ++c.by_class[y[static_cast<std::size_t>(i)] != 0 ? 1 : 0];
    });
    std::vector<CellCount> counts;
    counts.reserve(cells.size());
    std::int64_t neg = 0, pos = 0;
    for (const auto& kc : cells) {
        counts.push_back({static_cast<double>(kc.second.by_class[0]), static_cast<double>(kc.second.by_class[1])});
        neg += kc.second.by_class[0];
        pos += kc.second.by_class[1];
    }
    if (neg == 0 || pos == 0) return 0.0;
    return cells_ig_bits(counts);
}

namespace {

// length_error unless 2 x n_base x p counts fit a vector.
void check_count_size(std::int64_t n_base, std::int64_t p) {
    std::int64_t slots = 0, total = 0;
    if (n_base < 0 || p < 0 || __builtin_mul_overflow(n_base, std::int64_t{2}, &slots) ||
        __builtin_mul_overflow(slots, p, &total) ||
        static_cast<std::uint64_t>(total) > std::vector<std::int64_t>().max_size()) {
        throw std::length_error("n_base_cells x child columns is too large for the count buffer.");
    }
}

}  // namespace

BaseCellCounts make_base_cell_counts(std::int64_t n_base, std::int64_t p) {
    check_count_size(n_base, p);
    const std::int64_t slots = 2 * n_base;
    BaseCellCounts c;
    c.n_base = n_base;
    c.p = p;
    c.tot.assign(static_cast<std::size_t>(slots), 0);
    c.ones.assign(static_cast<std::size_t>(slots * p), 0);
    return c;
}

CellTerms::CellTerms(std::int64_t neg_total, std::int64_t pos_total, bool tabulate)
    : neg_total_(neg_total),
      pos_total_(pos_total),
      rows_(static_cast<double>(neg_total + pos_total)),
      h_parent_(cell_entropy_bits(static_cast<double>(neg_total), static_cast<double>(pos_total))) {
    if (!tabulate || neg_total < 0 || pos_total < 0) return;
    const std::int64_t width = pos_total + 1;
    if (neg_total + 1 > kMaxTableTerms / width) return;
    stride_ = width;
    table_.resize(static_cast<std::size_t>((neg_total + 1) * width));
    for (std::int64_t a = 0; a <= neg_total; ++a) {
        for (std::int64_t b = 0; b < width; ++b) table_[static_cast<std::size_t>(a * width + b)] = direct(a, b);
    }
}

double CellTerms::direct(std::int64_t neg, std::int64_t pos) const {
    const auto a = static_cast<double>(neg), b = static_cast<double>(pos);
    const double t = a + b;
    return t > 0 ? (t / rows_) * cell_entropy_bits(a, b) : 0.0;
}

void score_columns(const std::int64_t* tot, const std::int64_t* ones, std::int64_t n_base, std::int64_t p,
                   std::int64_t msl, double* out) {
    score_columns(tot, ones, n_base, p, msl, CellTerms(), out);
}

void score_columns(const std::int64_t* tot, const std::int64_t* ones, std::int64_t n_base, std::int64_t p,
                   std::int64_t msl, const CellTerms& given, double* out) {
    std::int64_t neg = 0, pos = 0;
    for (std::int64_t b = 0; b < n_base; ++b) {
        neg += tot[2 * b];
        pos += tot[2 * b + 1];
    }
    if (neg == 0 || pos == 0) {
        std::fill(out, out + p, kUnusable);
        return;
    }
    const CellTerms own = given.serves(neg, pos) ? CellTerms() : CellTerms(neg, pos, false);
    const CellTerms& terms = given.serves(neg, pos) ? given : own;
    terms.with_term([&](const auto& term) {
        for (std::int64_t j = 0; j < p; ++j) {
            ColumnGain g(term, terms.parent(), msl);
            for (std::int64_t b = 0; b < n_base; ++b) {
                const std::int64_t neg1 = ones[(2 * b) * p + j], pos1 = ones[(2 * b + 1) * p + j];
                g.add(tot[2 * b] - neg1, tot[2 * b + 1] - pos1);
                g.add(neg1, pos1);
            }
            out[j] = g.score();
        }
    });
}

namespace {

// Counts the rows into base cells (base_of(i)) and scores every column.
template <class BaseOf>
std::vector<double> base_cell_scores(std::int64_t n_base, const std::uint8_t* child_bits, std::int64_t n,
                                     std::int64_t p, const std::int8_t* y, std::int64_t msl, BaseOf&& base_of) {
    BaseCellCounts counts = make_base_cell_counts(n_base, p);
    for (std::int64_t i = 0; i < n; ++i) add_row(counts, base_of(i), y[i] != 0, child_bits + i * p);
    std::vector<double> out(static_cast<std::size_t>(p));
    score_columns(counts.tot.data(), counts.ones.data(), n_base, p, msl, out.data());
    return out;
}

}  // namespace

std::vector<double> shared_child_scores(const std::uint8_t* root_bit, const std::uint8_t* child_bits, std::int64_t n,
                                        std::int64_t p, const std::int8_t* y, std::int64_t msl) {
    return base_cell_scores(2, child_bits, n, p, y, msl, [&](std::int64_t i) -> std::int64_t { return root_bit[i] != 0; });
}

namespace {

// The codes that occur among the n rows, ascending; the work follows the rows, not n_base_cells.
std::vector<std::int64_t> codes_present(const std::int64_t* codes, std::int64_t n, std::int64_t n_base_cells) {
    std::vector<std::int64_t> out;
    if (n_base_cells <= n) {
        std::vector<std::uint8_t> seen(static_cast<std::size_t>(n_base_cells), 0);
        for (std::int64_t i = 0; i < n; ++i) seen[static_cast<std::size_t>(codes[i])] = 1;
        for (std::int64_t c = 0; c < n_base_cells; ++c) {
            if (seen[static_cast<std::size_t>(c)]) out.push_back(c);
        }
        return out;
    }
    out.assign(codes, codes + n);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace

std::vector<double> shared_extension_scores(const std::int64_t* base_codes, std::int64_t n_base_cells,
                                            const std::uint8_t* child_bits, std::int64_t n, std::int64_t p,
                                            const std::int8_t* y, std::int64_t msl) {
    // Refused as before when the table of every base cell could not be addressed, though only the
    // codes that occur are counted.
    check_count_size(n_base_cells, p);
    const std::vector<std::int64_t> present = codes_present(base_codes, n, n_base_cells);
    const auto k = static_cast<std::int64_t>(present.size());
    if (k == n_base_cells) {
        return base_cell_scores(n_base_cells, child_bits, n, p, y, msl, [&](std::int64_t i) { return base_codes[i]; });
    }
    // A base code without rows leaves both of its cells empty: below any msl >= 1, so every column
    // is unusable; with msl <= 0 empty cells weigh nothing, and the cells that hold rows, renumbered
    // in code order, give the same sums in the same order.
    if (msl > 0) return std::vector<double>(static_cast<std::size_t>(p), kUnusable);
    std::vector<std::int64_t> rank(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        const auto at = std::lower_bound(present.begin(), present.end(), base_codes[i]);
        rank[static_cast<std::size_t>(i)] = at - present.begin();
    }
    return base_cell_scores(k, child_bits, n, p, y, msl,
                            [&](std::int64_t i) { return rank[static_cast<std::size_t>(i)]; });
}

std::vector<double> single_branch_child_scores(const std::uint8_t* child_bits, std::int64_t n, std::int64_t p,
                                               const std::int8_t* y, std::int64_t msl) {
    return base_cell_scores(1, child_bits, n, p, y, msl, [](std::int64_t) -> std::int64_t { return 0; });
}

BranchChild best_branch_child(const std::uint8_t* root_bit, const std::uint8_t* child_bits, std::int64_t n,
                              std::int64_t p, const std::int8_t* y, bool branch, std::int64_t msl) {
    std::vector<std::int64_t> rows;
    bool has_neg = false, has_pos = false;
    for (std::int64_t i = 0; i < n; ++i) {
        if ((root_bit[i] != 0) != branch) continue;
        rows.push_back(i);
        (y[i] != 0 ? has_pos : has_neg) = true;
    }
    const auto m = static_cast<std::int64_t>(rows.size());
    if (m == 0 || static_cast<double>(m) < 2.0 * static_cast<double>(msl) || !has_neg || !has_pos) return {};
    std::vector<std::uint8_t> bits(static_cast<std::size_t>(m * p));
    std::vector<std::int8_t> labels(static_cast<std::size_t>(m));
    for (std::int64_t k = 0; k < m; ++k) {
        const std::int64_t i = rows[static_cast<std::size_t>(k)];
        std::copy(child_bits + i * p, child_bits + (i + 1) * p, bits.begin() + k * p);
        labels[static_cast<std::size_t>(k)] = y[i];
    }
    const std::vector<double> scores = single_branch_child_scores(bits.data(), m, p, labels.data(), msl);
    BranchChild best;
    for (std::int64_t j = 0; j < p; ++j) {
        const double s = scores[static_cast<std::size_t>(j)];
        if (!std::isfinite(s)) continue;
        if (best.column < 0 || s > best.score) best = {j, s};
    }
    return best;
}

namespace {

// The distinct finite values, ascending (a radix sort: the columns of a node can be long).
std::vector<double> sorted_distinct_finite(std::span<const double> values) {
    SortScratch scratch;
    std::vector<double> out;
    distinct_finite_values(values.data(), static_cast<std::int64_t>(values.size()), scratch, out);
    return out;
}

}  // namespace

std::vector<double> candidate_thresholds(std::vector<double> values, int max_thresholds) {
    return thresholds_from_distinct(sorted_distinct_finite(values), max_thresholds);
}

std::vector<double> thresholds_from_distinct(const std::vector<double>& values, int max_thresholds) {
    if (values.size() < 2 || max_thresholds <= 0) return {};
    const auto m = static_cast<std::int64_t>(values.size()) - 1;
    auto midpoint = [&](std::int64_t i) {
        return (values[static_cast<std::size_t>(i)] + values[static_cast<std::size_t>(i + 1)]) * 0.5;
    };
    std::vector<double> out;
    if (max_thresholds >= m) {
        out.reserve(static_cast<std::size_t>(m));
        for (std::int64_t i = 0; i < m; ++i) out.push_back(midpoint(i));
        return out;
    }
    std::vector<std::int64_t> idx;
    idx.reserve(static_cast<std::size_t>(max_thresholds));
    for (int j = 0; j < max_thresholds; ++j) {
        const double t = max_thresholds == 1 ? 0.0 : static_cast<double>(j) / static_cast<double>(max_thresholds - 1);
        idx.push_back(static_cast<std::int64_t>(std::round(t * static_cast<double>(m - 1))));
    }
    std::sort(idx.begin(), idx.end());
    idx.erase(std::unique(idx.begin(), idx.end()), idx.end());
    out.reserve(idx.size());
    for (const std::int64_t i : idx) out.push_back(midpoint(i));
    return out;
}

double binary_or_median_threshold(std::span<const double> values) {
    return binary_or_median_of_distinct(sorted_distinct_finite(values));
}

double binary_or_median_of_distinct(const std::vector<double>& v) {
    const std::size_t k = v.size();
    if (k < 2) return std::numeric_limits<double>::quiet_NaN();
    if (k == 2) return (v[0] + v[1]) * 0.5;
    if (k % 2 == 1) return v[k / 2];
    return (v[k / 2] + v[k / 2 - 1]) * 0.5;
}

}  // namespace tarsel::drex_core

namespace tarsel::chi2 {

namespace detail {

double log_gamma(double x) {
    constexpr double kPi = 3.14159265358979323846;
    if (x < 0.5) return std::log(kPi / std::sin(kPi * x)) - log_gamma(1.0 - x);
    static constexpr double c[9] = {0.9999999999998099,     676.5203681218851,   -1259.1392167224028,
                                    771.3234287776531,      -176.6150291621406,  12.507343278686905,
                                    -0.13857109526572012,   9.984369578019572e-6, 1.5056327351493116e-7};
    const double z = x - 1.0;
    double s = c[0];
    for (int i = 1; i < 9; ++i) s += c[i] / (z + static_cast<double>(i));
    const double t = (z + 7.0) + 0.5;
    return std::log(t) * (z + 0.5) + 0.9189385332046727 - t + std::log(s);
}

namespace {

// Acklam's rational approximation of the standard normal quantile, without a refinement step.
double normal_quantile(double p) {
    static constexpr double a[6] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                                    1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
    static constexpr double b[5] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                                    6.680131188771972e+01,  -1.328068155288572e+01};
    static constexpr double c[6] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                                    -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
    static constexpr double d[4] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                                    3.754408661907416e+00};
    auto tail = [&](double q) {
        return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
               ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
    };
    constexpr double p_low = 0.02425, p_high = 1.0 - p_low;
    if (p < p_low) return tail(std::sqrt(-2.0 * std::log(p)));
    if (p > p_high) return -tail(std::sqrt(-2.0 * std::log(1.0 - p)));
    const double q = p - 0.5;
    const double r = q * q;
    return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
           (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
}

double density(double x, double df) {
    return std::exp((df / 2.0 - 1.0) * std::log(x) - x / 2.0 - (df / 2.0) * std::log(2.0) - detail::log_gamma(df / 2.0));
}

}  // namespace

}  // namespace detail

double gamma_q(double a, double x) {
    if (x < 0 || a <= 0) throw std::invalid_argument("gamma_q: require a > 0, x >= 0.");
    if (x == 0) return 1.0;
    double result;
    if (x < a + 1.0) {
        double term = 1.0 / a, sum = term, d = a;
        for (int i = 0; i < 500; ++i) {
            d += 1.0;
            term *= x / d;
            sum += term;
            if (std::fabs(term) < std::fabs(sum) * 1e-16) break;
        }
        result = 1.0 - sum * std::exp(a * std::log(x) - x - detail::log_gamma(a));
    } else {
        constexpr double kFpMin = 1e-300, kEps = 1e-16;
        double b = x + 1.0 - a, c = 1.0 / kFpMin, d = 1.0 / b, h = d;
        for (int i = 1; i < 500; ++i) {
            const double an = -static_cast<double>(i) * (static_cast<double>(i) - a);
            b += 2.0;
            d = an * d + b;
            c = b + an / c;
            if (std::fabs(d) < kFpMin) d = kFpMin;
            if (std::fabs(c) < kFpMin) c = kFpMin;
            d = 1.0 / d;
            const double del = d * c;
            h *= del;
            if (std::fabs(del - 1.0) < kEps) break;
        }
        result = std::exp(a * std::log(x) - x - detail::log_gamma(a)) * h;
    }
    if (result < 0) return 0.0;
    if (result > 1) return 1.0;
    return result;
}

double sf(double x, double df) {
    if (df <= 0) throw std::invalid_argument("chi2.sf: df must be positive.");
    if (x <= 0) return 1.0;
    return gamma_q(df * 0.5, x * 0.5);
}

double isf(double target_sf, double df) {
    if (df <= 0) throw std::invalid_argument("chi2.isf: df must be positive.");
    if (!(target_sf > 0 && target_sf < 1)) throw std::invalid_argument("chi2.isf: target_sf must be in (0, 1).");
    const double z = detail::normal_quantile(1.0 - target_sf);
    const double A = 2.0 / (9.0 * df);
    const double w = 1.0 - A + std::sqrt(A) * z;
    double x = df * (w * w * w);
    if (!std::isfinite(x) || !(x > 0)) x = df;

    double hi = std::max(1.0, x);
    while (sf(hi, df) > target_sf) hi *= 2.0;
    double lo = 0.0;
    const double tol = 1e-13 * target_sf;
    auto error_at = [&](double v) { return v <= 0 ? 1.0 - target_sf : sf(v, df) - target_sf; };

    // Safeguarded Newton steps inside the bracket.
    for (int it = 0; it < 200; ++it) {
        const double e = error_at(x);
        if (std::fabs(e) < tol) return x;
        const double f = detail::density(x, df);
        if (e > 0) {
            lo = x;
        } else {
            hi = x;
        }
        const double mid = (lo + hi) / 2.0;
        x = f > 1e-300 ? x + e / f : mid;
        if (!(x > lo && x < hi)) x = mid;
    }
    // Far in the tail 1 - target_sf rounds to 1, the start falls back to df and Newton advances by
    // about 2 per step: when the steps ran out, bisect what they bracketed.
    double best = x, best_err = std::fabs(error_at(x));
    if (best_err < tol) return x;
    for (;;) {
        const double mid = (lo + hi) / 2.0;
        if (!(mid > lo && mid < hi)) break;
        const double e = error_at(mid);
        if (std::fabs(e) < best_err) {
            best = mid;
            best_err = std::fabs(e);
        }
        if (std::fabs(e) < tol) break;
        if (e > 0) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return best;
}

}  // namespace tarsel::chi2

namespace tarsel::drex {

double bonferroni_critical_ig(double alpha, double df, std::int64_t n_tests, std::int64_t n) {
    double a = alpha / static_cast<double>(n_tests <= 0 ? 1 : n_tests);
    if (a > 1e-300) {
        a = std::min(a, 0.999999);
    } else {
        a = 1e-300;
    }
    const double crit = chi2::isf(a, df);
    const double rows = static_cast<double>(n <= 0 ? 1 : n);
    return crit / (2.0 * rows * 0.6931471805599453);
}

}  // namespace tarsel::drex

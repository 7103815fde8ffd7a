/*
 * Computes information gains in bits of label partitions and scores child columns by the gain of
 * the cells they form inside base cells. CellTerms precomputes each cell's weighted entropy term
 * for fixed class totals, optionally as a table. score_columns reads counts laid out by
 * make_base_cell_counts and gives each column two cells per base cell. The shared_*, single_branch
 * and best_branch_child entry points differ only in which base cell each row falls into. The
 * threshold helpers turn ascending distinct values into ascending midpoints or a median.
 */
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

// An empty cell gives 0. Example: (1, 1) gives 1 bit and (3, 1) about 0.811.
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

// Weighted child entropy is subtracted from h_parent; empty cells add nothing and a negative
// difference is returned as 0. Example: parent (2, 2) at 1 bit split into (2, 0) and (0, 2) gives
// 1.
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
    // A label set with one class has no gain whatever the codes.
    if (neg == 0 || pos == 0) return 0.0;
    return cells_ig_bits(counts);
}

namespace {

// length_error unless 2 x n_base x p counts fit a vector.
void check_count_size(std::int64_t n_base, std::int64_t p) {
    std::int64_t slots = 0, total = 0;
    // Overflow-checked, so a huge n_base or p throws instead of wrapping into a small allocation.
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
    // tot[2b + c] counts rows of class c in base cell b; ones[(2b + c) x p + j] counts those among
    // them with child j set.
    c.tot.assign(static_cast<std::size_t>(slots), 0);
    c.ones.assign(static_cast<std::size_t>(slots * p), 0);
    return c;
}

CellTerms::CellTerms(std::int64_t neg_total, std::int64_t pos_total, bool tabulate)
    : neg_total_(neg_total),
      pos_total_(pos_total),
      rows_(static_cast<double>(neg_total + pos_total)),
      h_parent_(cell_entropy_bits(static_cast<double>(neg_total), static_cast<double>(pos_total))) {
    // The table is optional: when it is refused, a total is negative or the size is too large,
    // table_ stays empty.
    if (!tabulate || neg_total < 0 || pos_total < 0) return;
    const std::int64_t width = pos_total + 1;
    // Dividing keeps (neg_total + 1) x width from overflowing in the size check.
    if (neg_total + 1 > kMaxTableTerms / width) return;
    stride_ = width;
    table_.resize(static_cast<std::size_t>((neg_total + 1) * width));
    for (std::int64_t a = 0; a <= neg_total; ++a) {
        // Entry (a, b) sits at a x width + b. Example: totals 3 and 2 give width 3 and 12 entries.
        for (std::int64_t b = 0; b < width; ++b) table_[static_cast<std::size_t>(a * width + b)] = direct(a, b);
    }
}

double CellTerms::direct(std::int64_t neg, std::int64_t pos) const {
    const auto a = static_cast<double>(neg), b = static_cast<double>(pos);
    const double t = a + b;
    // Example: rows_ = 8 and cell (2, 2) give 4 / 8 x 1 bit = 0.5.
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
    // With one class absent, every column gets kUnusable without any terms being built.
    if (neg == 0 || pos == 0) {
        std::fill(out, out + p, kUnusable);
        return;
    }
    // The given terms are reused only when they serve these class totals; otherwise untabulated
    // terms are built here.
    const CellTerms own = given.serves(neg, pos) ? CellTerms() : CellTerms(neg, pos, false);
    const CellTerms& terms = given.serves(neg, pos) ? given : own;
    terms.with_term([&](const auto& term) {
        for (std::int64_t j = 0; j < p; ++j) {
            ColumnGain g(term, terms.parent(), msl);
            for (std::int64_t b = 0; b < n_base; ++b) {
                // Each base cell adds two cells in fixed order: its rows with child bit 0 (total
                // minus ones), then those with bit 1.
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
    // child_bits is row-major, with p bytes per row.
    for (std::int64_t i = 0; i < n; ++i) add_row(counts, base_of(i), y[i] != 0, child_bits + i * p);
    std::vector<double> out(static_cast<std::size_t>(p));
    score_columns(counts.tot.data(), counts.ones.data(), n_base, p, msl, out.data());
    return out;
}

}  // namespace

std::vector<double> shared_child_scores(const std::uint8_t* root_bit, const std::uint8_t* child_bits, std::int64_t n,
                                        std::int64_t p, const std::int8_t* y, std::int64_t msl) {
    return base_cell_scores(2, child_bits, n, p, y, msl,
                            [&](std::int64_t i) -> std::int64_t { return root_bit[i] != 0; });
}

namespace {

// The codes that occur among the n rows, ascending; the work follows the rows, not n_base_cells.
std::vector<std::int64_t> codes_present(const std::int64_t* codes, std::int64_t n, std::int64_t n_base_cells) {
    std::vector<std::int64_t> out;
    // With at most n codes a seen-flag pass costs O(n + n_base_cells); with more codes than rows,
    // sorting a copy of the rows' codes costs O(n log n). Codes must lie in [0, n_base_cells).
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
    // Example: n_base_cells = 5 and codes 0, 3, 3, 4 give present = {0, 3, 4} and ranks 0, 1, 1,
    // 2.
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
    // The default BranchChild comes back when the branch is empty, holds fewer than 2 x msl rows
    // or lacks one class.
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
        // Only finite scores count; on a tie the lower column stays, since the comparison is
        // strict.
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
    // Needs ascending distinct values; with fewer than two there is no gap to split.
    if (values.size() < 2 || max_thresholds <= 0) return {};
    const auto m = static_cast<std::int64_t>(values.size()) - 1;
    auto midpoint = [&](std::int64_t i) {
        return (values[static_cast<std::size_t>(i)] + values[static_cast<std::size_t>(i + 1)]) * 0.5;
    };
    std::vector<double> out;
    // m is the number of gaps between neighbours; when all of them fit, every midpoint is
    // returned.
    if (max_thresholds >= m) {
        out.reserve(static_cast<std::size_t>(m));
        for (std::int64_t i = 0; i < m; ++i) out.push_back(midpoint(i));
        return out;
    }
    std::vector<std::int64_t> idx;
    idx.reserve(static_cast<std::size_t>(max_thresholds));
    for (int j = 0; j < max_thresholds; ++j) {
        const double t = max_thresholds == 1 ? 0.0 : static_cast<double>(j) / static_cast<double>(max_thresholds - 1);
        // Gap indices are spread evenly over 0 .. m - 1 and rounded, and duplicates are dropped,
        // so fewer than max_thresholds may result. Example: 11 values, m = 10 and max_thresholds =
        // 4 give t = 0, 1/3, 2/3, 1 and gaps 0, 3, 6, 9.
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
    // Fewer than two values give NaN, two give their midpoint, more give the median. Example: 1,
    // 2, 4 give 2, and 1, 2, 4, 8 give 3.
    if (k < 2) return std::numeric_limits<double>::quiet_NaN();
    if (k == 2) return (v[0] + v[1]) * 0.5;
    if (k % 2 == 1) return v[k / 2];
    return (v[k / 2] + v[k / 2 - 1]) * 0.5;
}

}  // namespace tarsel::drex_core

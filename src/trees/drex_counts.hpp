// Counts behind the column kernels: rows fall into base cells (a root bit, a base code, or one cell
// for a single branch) and every child column splits each base cell by its bit. Only the rows whose
// child bit is 1 are counted per column; the child-0 cell is the base cell's total minus them, exact
// in integers, so every kernel hands the same doubles to the one gain rule. No pybind11 here.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "trees/drex_scoring.hpp"

namespace tarsel::drex_core {

// Per base cell b and class c (0 negative, 1 positive): tot[2b + c] rows, of which
// ones[(2b + c) x p + j] have child bit 1 in column j.
struct BaseCellCounts {
    std::int64_t n_base = 0;
    std::int64_t p = 0;
    std::vector<std::int64_t> tot;
    std::vector<std::int64_t> ones;
};

// Zeroed counts for n_base base cells and p columns; length_error when 2 x n_base x p overflows.
BaseCellCounts make_base_cell_counts(std::int64_t n_base, std::int64_t p);

// Adds the row of bits (p entries) of a row of class cls in base cell b.
inline void add_row(BaseCellCounts& c, std::int64_t b, bool cls, const std::uint8_t* bits) {
    const std::int64_t slot = 2 * b + (cls ? 1 : 0);
    ++c.tot[static_cast<std::size_t>(slot)];
    std::int64_t* acc = c.ones.data() + slot * c.p;
    for (std::int64_t j = 0; j < c.p; ++j) acc[j] += (bits[j] != 0);
}

// What the gain rule adds for a cell of neg negative and pos positive rows among a fixed set of
// rows holding neg_total and pos_total: (t / n) x H(neg, pos) with t = neg + pos, nothing for an
// empty cell. The terms are the doubles the rule computes, read from a table built once when the
// class totals are small enough for it, so a column costs a few loads instead of logarithms.
class CellTerms {
public:
    CellTerms() = default;
    // tabulate: build the table when it has at most kMaxTableTerms entries.
    CellTerms(std::int64_t neg_total, std::int64_t pos_total, bool tabulate);

    double operator()(std::int64_t neg, std::int64_t pos) const {
        return table_.empty() ? direct(neg, pos) : table_[static_cast<std::size_t>(neg * stride_ + pos)];
    }
    // f(term) with a callable term(neg, pos) that either reads the table or computes the term, so
    // that a loop over many columns decides which only once.
    template <class F>
    decltype(auto) with_term(F&& f) const {
        if (!table_.empty()) {
            const double* table = table_.data();
            const std::int64_t stride = stride_;
            return f([table, stride](std::int64_t neg, std::int64_t pos) { return table[neg * stride + pos]; });
        }
        return f([this](std::int64_t neg, std::int64_t pos) { return direct(neg, pos); });
    }
    // H of all the rows, and whether these are the terms of rows with these class totals.
    double parent() const { return h_parent_; }
    bool serves(std::int64_t neg_total, std::int64_t pos_total) const {
        return neg_total == neg_total_ && pos_total == pos_total_;
    }
    bool tabulated() const { return !table_.empty(); }
    bool both_classes() const { return neg_total_ > 0 && pos_total_ > 0; }
    std::int64_t neg_total() const { return neg_total_; }
    std::int64_t pos_total() const { return pos_total_; }

    static constexpr std::int64_t kMaxTableTerms = std::int64_t{1} << 17;

private:
    double direct(std::int64_t neg, std::int64_t pos) const;

    std::int64_t neg_total_ = 0;
    std::int64_t pos_total_ = 0;
    double rows_ = 0.0;
    double h_parent_ = 0.0;
    std::int64_t stride_ = 0;
    std::vector<double> table_;
};

// One column's score from its cells, added in ascending cell index: minus infinity when a cell
// holds fewer than msl rows, else the gain of the cells (H of the rows minus the terms), clamped
// at 0. The rows must hold both classes. Cell sizes are exact integers, so comparing them with
// msl as integers decides what comparing them as doubles did.
// Term: a term(neg, pos) of CellTerms::with_term; h_parent: CellTerms::parent().
template <class Term>
class ColumnGain {
public:
    ColumnGain(const Term& term, double h_parent, std::int64_t msl) : term_(term), h_parent_(h_parent), msl_(msl) {}
    void add(std::int64_t neg, std::int64_t pos) {
        if (neg + pos < msl_) usable_ = false;
        if (usable_) weighted_ += term_(neg, pos);
    }
    double score() const { return usable_ ? positive_part(h_parent_ - weighted_) : kUnusable; }

private:
    // x > 0 ? x : 0.0, as one instruction where there is one (maxsd returns its second operand
    // unless the first is greater).
    static double positive_part(double x) {
#if defined(__SSE2__)
        return _mm_cvtsd_f64(_mm_max_sd(_mm_set_sd(x), _mm_setzero_pd()));
#else
        return x > 0 ? x : 0.0;
#endif
    }

    const Term& term_;
    double h_parent_;
    std::int64_t msl_;
    double weighted_ = 0.0;
    bool usable_ = true;
};

// Which scores a consumer reads: the wanted columns (all when wanted is null) and, when keep > 0,
// only the keep best of them (score greater first, then the lower index).
struct ScoreDemand {
    std::int64_t keep = 0;
    const std::uint8_t* wanted = nullptr;
};

// Above this many kept scores a demand is met by scoring every wanted column.
inline constexpr std::int64_t kMaxKeptScores = 16;

// The keep best wanted columns of one scoring with finite scores, best first, when the scoring
// found them (known false: the consumer picks them from the scores).
struct KeptColumns {
    bool known = false;
    std::int64_t count = 0;
    std::int64_t column[kMaxKeptScores] = {};
    double score[kMaxKeptScores] = {};
};

// A bound no gain of the cells exceeds. With q0 the share of positive rows among all of them and
// q_c, w_c a cell's share and weight (t_c / n), the weights average the shares to q0, so by
// Taylor's theorem with H''(q) = -1 / (q (1 - q) ln 2) the gain H(q0) - sum w_c H(q_c) is at most
// sum w_c (q_c - q0)^2 / (2 ln 2 m_c), m_c the smaller of q_c (1 - q_c) and q0 (1 - q0). Infinite
// when a cell holds one class only.
class GainBound {
public:
    GainBound(std::int64_t neg_total, std::int64_t pos_total)
        : rows_(static_cast<double>(neg_total + pos_total)),
          q0_(static_cast<double>(pos_total) / rows_),
          spread0_(q0_ * (1.0 - q0_)) {}

    template <int Cells>
    double operator()(const std::int64_t* neg, const std::int64_t* pos) const {
        double sum = 0.0;
        for (int c = 0; c < Cells; ++c) {
            const auto a = static_cast<double>(neg[c]), b = static_cast<double>(pos[c]);
            const double t = a + b;
            if (!(t > 0)) continue;
            const double q = b / t, d = q - q0_;
            const double spread = std::min(q * (1.0 - q), spread0_);
            if (!(spread > 0)) return std::numeric_limits<double>::infinity();
            sum += (t / rows_) * (d * d) / spread;
        }
        return sum * kHalfOverLn2;
    }

private:
    static constexpr double kHalfOverLn2 = 0.72134752044448170368;
    double rows_, q0_, spread0_;
};

// out[j] for every column j < p whose cells cells_of(j, neg, pos) gives (Cells cells in ascending
// index): its score by the rule of ColumnGain for the wanted columns, minus infinity for the
// others. When the terms are computed rather than read and only the keep best are read (0 < keep
// <= kMaxKeptScores), a column whose bound stays below the keep-th best score so far is not scored
// (minus infinity): it could not be among them; the keep best are then written to best. The bound
// is compared with margins far above the rounding of either side. (Read terms cost less than the
// bound, and less than keeping the best on the way.)
template <int Cells, class CellsOf>
void score_demanded(const CellTerms& terms, std::int64_t msl, std::int64_t p, const ScoreDemand& demand,
                    CellsOf&& cells_of, double* out, KeptColumns* best = nullptr) {
    const bool prune = demand.keep > 0 && demand.keep <= kMaxKeptScores && !terms.tabulated();
    if (best != nullptr) {
        best->known = prune || !terms.both_classes();
        best->count = 0;
    }
    if (!terms.both_classes()) {
        for (std::int64_t j = 0; j < p; ++j) out[j] = kUnusable;
        return;
    }
    const double h = terms.parent();
    const auto wanted = [&](std::int64_t j) { return demand.wanted == nullptr || demand.wanted[j] != 0; };
    if (!prune) {
        terms.with_term([&](const auto& term) {
            for (std::int64_t j = 0; j < p; ++j) {
                if (!wanted(j)) {
                    out[j] = kUnusable;
                    continue;
                }
                std::int64_t neg[Cells], pos[Cells];
                cells_of(j, neg, pos);
                ColumnGain g(term, h, msl);
                for (int c = 0; c < Cells; ++c) g.add(neg[c], pos[c]);
                out[j] = g.score();
            }
        });
        return;
    }
    const GainBound bound(terms.neg_total(), terms.pos_total());
    terms.with_term([&](const auto& term) {
        // The keep best scores so far, greatest first; a later column only passes an equal one
        // when it is greater.
        double kept[kMaxKeptScores] = {};
        std::int64_t kept_column[kMaxKeptScores] = {};
        std::int64_t have = 0;
        for (std::int64_t j = 0; j < p; ++j) {
            if (!wanted(j)) {
                out[j] = kUnusable;
                continue;
            }
            std::int64_t neg[Cells], pos[Cells];
            cells_of(j, neg, pos);
            if (have == demand.keep &&
                bound.template operator()<Cells>(neg, pos) * (1.0 + 1e-9) + 1e-12 < kept[have - 1]) {
                out[j] = kUnusable;
                continue;
            }
            ColumnGain g(term, h, msl);
            for (int c = 0; c < Cells; ++c) g.add(neg[c], pos[c]);
            const double s = g.score();
            out[j] = s;
            if (!(s > kUnusable)) continue;
            if (have < demand.keep) {
                ++have;
            } else if (!(s > kept[have - 1])) {
                continue;
            }
            std::int64_t at = have - 1;
            while (at > 0 && s > kept[at - 1]) {
                kept[at] = kept[at - 1];
                kept_column[at] = kept_column[at - 1];
                --at;
            }
            kept[at] = s;
            kept_column[at] = j;
        }
        if (best != nullptr) {
            best->count = have;
            std::copy(kept, kept + have, best->score);
            std::copy(kept_column, kept_column + have, best->column);
        }
    });
}

// Scores every column: minus infinity when one class holds every row or one of the 2 x n_base
// cells (cell 2b + child bit) holds fewer than msl rows; else the gain of those cells.
void score_columns(const std::int64_t* tot, const std::int64_t* ones, std::int64_t n_base, std::int64_t p,
                   std::int64_t msl, double* out);
// The same with the terms of the rows' class totals (ignored when they serve other totals).
void score_columns(const std::int64_t* tot, const std::int64_t* ones, std::int64_t n_base, std::int64_t p,
                   std::int64_t msl, const CellTerms& terms, double* out);

}  // namespace tarsel::drex_core

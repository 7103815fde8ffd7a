/*
 * Scores every child column of a bit-column pool against the roots "value > t" of one column of
 * values, one threshold at a time from the highest down. make_sweep_pool gathers what all sweeps
 * over one node share: the class totals, each column's per-class ones over all rows, and the gain
 * terms. A bound RootSweep keeps its own counts of the rows above the current threshold. sweep_at
 * resets those counts and grows them in one of two ways: bitset bands for few thresholds, or
 * row-by-row addition for many. Either way ends in score, which derives the four cells and hands
 * the scores to the visitor.
 */
#include "trees/drex_root_sweep.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "trees/drex_scoring.hpp"

namespace tarsel::drex_core {

SweepPool make_sweep_pool(const BitColumns& pool, const std::uint64_t* positive, const std::int8_t* y,
                          std::int64_t msl, double expected_terms) {
    SweepPool s;
    s.pool = &pool;
    s.positive = positive;
    s.y = y;
    s.msl = msl;
    s.all = make_base_cell_counts(1, pool.columns);
    for (std::int64_t r = 0; r < pool.rows; ++r) ++s.all.tot[y[r] != 0 ? 1 : 0];
    const std::vector<std::int64_t> ones = column_ones(pool, positive);
    std::copy(ones.begin(), ones.end(), s.all.ones.begin());
    const std::int64_t neg = s.all.tot[0], pos = s.all.tot[1];
    // A table entry costs about what one term computed directly does.
    const double entries = static_cast<double>(neg + 1) * static_cast<double>(pos + 1);
    // Example: 99 negatives and 49 positives give 100 x 50 = 5000 entries, so a table is asked for
    // only when at least 20000 terms are expected.
    s.terms = CellTerms(neg, pos, 4.0 * entries <= expected_terms);
    return s;
}

RootSweep::RootSweep(const SweepPool& shared) { bind(shared); }

void RootSweep::bind(const SweepPool& shared) {
    s_ = &shared;
    n_ = shared.pool->rows;
    m_ = shared.pool->columns;
    above_ones_.resize(static_cast<std::size_t>(2 * m_));
    scores_.resize(static_cast<std::size_t>(m_));
}

// Thresholds leaving too few rows on a side return here without calling visit; the row path relies
// on this check.
void RootSweep::score(double t, const Visit& visit) {
    if (!both_sides_hold(above_tot_[0] + above_tot_[1])) return;
    // The cells of shared_child_scores, root bit x child bit: the child-1 rows above the threshold
    // are counted, the rest follow from the pool's counts over all rows.
    const std::int64_t* all = s_->all.ones.data();
    const std::int64_t* up_neg = above_ones_.data();
    const std::int64_t* up_pos = above_ones_.data() + m_;
    const std::int64_t an = above_tot_[0], ap = above_tot_[1];
    const std::int64_t bn = s_->all.tot[0] - an, bp = s_->all.tot[1] - ap;
    const std::int64_t m = m_;
    // Cell index is 2 x root bit + child bit, the order shared_child_scores adds cells in: below
    // with child 0, below with child 1, above with child 0, above with child 1.
    score_demanded<4>(s_->terms, s_->msl, m, demand_, [&](std::int64_t j, std::int64_t* neg, std::int64_t* pos) {
        const std::int64_t a1n = up_neg[j], a1p = up_pos[j];
        const std::int64_t b1n = all[j] - a1n, b1p = all[m + j] - a1p;
        neg[0] = bn - b1n, pos[0] = bp - b1p;
        neg[1] = b1n, pos[1] = b1p;
        neg[2] = an - a1n, pos[2] = ap - a1p;
        neg[3] = a1n, pos[3] = a1p;
    }, scores_.data(), &kept_);
    visit(t, scores_);
}

void RootSweep::sweep(const double* values, int max_thresholds, const Visit& visit, const ScoreDemand& demand) {
    distinct_finite_values(values, n_, sort_, distinct_);
    sweep_at(values, thresholds_from_distinct(distinct_, max_thresholds), visit, demand);
}

void RootSweep::sweep_at(const double* values, const std::vector<double>& thr, const Visit& visit,
                         const ScoreDemand& demand) {
    if (thr.empty()) return;
    demand_ = demand;
    above_tot_[0] = above_tot_[1] = 0;
    std::fill(above_ones_.begin(), above_ones_.end(), 0);
    // Both paths need thr ascending, as thresholds_from_distinct yields it: they walk it downward
    // and treat each above-set as containing the next higher one's.
    if (thr.size() <= static_cast<std::size_t>(kMaxCountCells)) {
        sweep_bands(values, thr, visit);
    } else {
        sweep_rows(values, thr, visit);
    }
}

bool RootSweep::both_sides_hold(std::int64_t up) const {
    // Example: n = 100 and msl = 5 accept from 10 to 90 rows above.
    return !(static_cast<double>(std::min(up, n_ - up)) < 2.0 * static_cast<double>(s_->msl));
}

void RootSweep::sweep_bands(const double* values, const std::vector<double>& thr, const Visit& visit) {
    const auto K = static_cast<std::int64_t>(thr.size());
    const std::int64_t words = s_->pool->words;
    const std::uint64_t* positive = s_->positive;
    // Per threshold, the words of the rows above it (NaN and -inf above none, +inf above all);
    // rows past the last one are in none.
    above_.resize(static_cast<std::size_t>(K * words));
    for (std::int64_t k = 0; k < K; ++k) {
        set_bits_above(values, n_, thr[static_cast<std::size_t>(k)], above_.data() + k * words);
    }
    // Only the thresholds with enough rows on both sides are scored: the rows above one of them and
    // not above the next form a cell, cell g holding the rows above the g lowest scored ones.
    std::vector<std::int64_t> scored;
    for (std::int64_t k = 0; k < K; ++k) {
        if (both_sides_hold(ones_in(above_.data() + k * words, words))) scored.push_back(k);
    }
    if (scored.empty()) return;
    const auto S = static_cast<std::int64_t>(scored.size());
    masks_.resize(static_cast<std::size_t>(words * S));
    band_tot_.assign(static_cast<std::size_t>(2 * (S + 1)), 0);
    for (std::int64_t g = 0; g < S; ++g) {
        const std::uint64_t* a = above_.data() + scored[static_cast<std::size_t>(g)] * words;
        const std::uint64_t* next =
            g + 1 < S ? above_.data() + scored[static_cast<std::size_t>(g + 1)] * words : nullptr;
        cell_.resize(static_cast<std::size_t>(words));
        for (std::int64_t w = 0; w < words; ++w) {
            // Because the above-sets are nested, a & ~next is exactly the rows between two scored
            // thresholds. Example: with 1.5, 2.5 and 3.5 scored, cell 0 holds values in (1.5,
            // 2.5], cell 1 those in (2.5, 3.5] and cell 2 those above 3.5.
            const std::uint64_t cell = next != nullptr ? a[w] & ~next[w] : a[w];
            masks_[static_cast<std::size_t>(w * S + g)] = cell;
            cell_[static_cast<std::size_t>(w)] = cell;
        }
        const std::int64_t rows = ones_in(cell_.data(), words), pos = ones_in_both(cell_.data(), positive, words);
        // Slot pair 0 of band_tot_ stays zero; cell g's class totals sit at slot pair g + 1.
        band_tot_[static_cast<std::size_t>(2 * (g + 1))] = rows - pos;
        band_tot_[static_cast<std::size_t>(2 * (g + 1) + 1)] = pos;
    }
    band_ones_.resize(static_cast<std::size_t>(2 * S * m_));
    count_cells(*s_->pool, masks_.data(), static_cast<int>(S), positive, band_ones_.data());
    // Adding cells from the highest down turns the running sums into the counts above scored[k]:
    // after cell S - 1 they cover the rows above the top scored threshold, after cell 0 those
    // above the lowest.
    for (std::int64_t k = S; k-- > 0;) {
        for (int c = 0; c < 2; ++c) {
            above_tot_[c] += band_tot_[static_cast<std::size_t>(2 * (k + 1) + c)];
            const std::int64_t* add = band_ones_.data() + (2 * k + c) * m_;
            std::int64_t* upc = above_ones_.data() + c * m_;
            for (std::int64_t j = 0; j < m_; ++j) upc[j] += add[j];
        }
        score(thr[static_cast<std::size_t>(scored[static_cast<std::size_t>(k)])], visit);
    }
}

void RootSweep::sweep_rows(const double* values, const std::vector<double>& thr, const Visit& visit) {
    // Rows of finite value sorted by it; +inf rows are above every threshold, NaN and -inf rows
    // above none.
    finite_.clear();
    std::vector<std::int64_t> infinite;
    for (std::int64_t r = 0; r < n_; ++r) {
        const double v = values[r];
        if (std::isfinite(v)) {
            finite_.push_back({v, r});
        } else if (v > 0) {
            infinite.push_back(r);
        }
    }
    sort_by_value(finite_, row_scratch_);
    const BitColumns& pool = *s_->pool;
    auto add_row = [&](std::int64_t r) {
        const int cls = s_->y[r] != 0 ? 1 : 0;
        ++above_tot_[cls];
        // pool.bits is column-major with pool.words words per column, so word[j x pool.words] is
        // row r's word in column j.
        const std::uint64_t* word = pool.bits.data() + (r >> 6);
        const int shift = static_cast<int>(r & 63);
        std::int64_t* acc = above_ones_.data() + cls * m_;
        for (std::int64_t j = 0; j < m_; ++j) acc[j] += static_cast<std::int64_t>((word[j * pool.words] >> shift) & 1u);
    };
    for (const std::int64_t r : infinite) add_row(r);
    std::size_t e = finite_.size();
    // e only moves down, so each finite row is added once. Example: values 1, 2, 3 and thresholds
    // 1.5, 2.5 add the row of 3 before 2.5 is scored, then the row of 2 before 1.5.
    for (std::size_t k = thr.size(); k-- > 0;) {
        while (e > 0 && finite_[e - 1].value > thr[k]) add_row(finite_[--e].row);
        score(thr[k], visit);
    }
}

}  // namespace tarsel::drex_core

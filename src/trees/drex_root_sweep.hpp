// A pool of child columns scored against every root "value > t" of one column of values, the
// thresholds being the thinned midpoints of its finite values, and each threshold's scores
// following the rule of shared_child_scores (4 cells, minus infinity when a cell holds fewer than
// msl rows or one class holds every row). The pool's columns are bitsets over the rows: the rows
// between two consecutive scored thresholds form a band, and a column's rows of one class in a band
// are counted a word at a time; the counts above a threshold are the sums of the bands above it.
// Shared by the raw-pair root search and the lookahead's root items. No pybind11 here.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "trees/bit_columns.hpp"
#include "trees/drex_counts.hpp"
#include "trees/value_order.hpp"

namespace tarsel::drex_core {

// What every sweep over one node's rows reads, borrowed and shared between threads: the pool, the
// rows of the positive class, the labels, the pool's counts over all rows (one base cell) and the
// terms of the gain rule for the rows' class totals.
struct SweepPool {
    const BitColumns* pool = nullptr;
    const std::uint64_t* positive = nullptr;
    const std::int8_t* y = nullptr;
    std::int64_t msl = 0;
    BaseCellCounts all;
    CellTerms terms;
};

// The shared part of sweeps over pool (labels y, rows pool.rows) that will add about
// expected_terms cell terms: their table is built when it is much smaller than that.
SweepPool make_sweep_pool(const BitColumns& pool, const std::uint64_t* positive, const std::int8_t* y,
                          std::int64_t msl, double expected_terms);

class RootSweep {
public:
    RootSweep() = default;
    explicit RootSweep(const SweepPool& shared);
    // Sweeps over another pool from now on, keeping the buffers.
    void bind(const SweepPool& shared);

    // visit(t, scores) for each threshold t that leaves at least 2 x msl rows on both sides, from
    // the highest threshold down; scores holds one entry per pool column, those the visitor
    // demands (score_demanded: the others may be minus infinity).
    void sweep(const double* values, int max_thresholds,
               const std::function<void(double, const std::vector<double>&)>& visit, const ScoreDemand& demand = {});
    // The same for thresholds already known: candidate_thresholds of the values' finite ones.
    void sweep_at(const double* values, const std::vector<double>& thresholds,
                  const std::function<void(double, const std::vector<double>&)>& visit, const ScoreDemand& demand = {});
    // The best columns of the threshold being visited, when its scoring found them; else null.
    const KeptColumns* kept() const { return kept_.known ? &kept_ : nullptr; }

private:
    using Visit = std::function<void(double, const std::vector<double>&)>;
    // Whether a threshold with `up` rows above it leaves at least 2 x msl rows on each side.
    bool both_sides_hold(std::int64_t up) const;
    void score(double t, const Visit& visit);
    // Up to kMaxCountCells thresholds: each band's counts from the pool's words.
    void sweep_bands(const double* values, const std::vector<double>& thr, const Visit& visit);
    // More thresholds: the rows added to the counts above from the highest value down.
    void sweep_rows(const double* values, const std::vector<double>& thr, const Visit& visit);

    const SweepPool* s_ = nullptr;
    std::int64_t n_ = 0, m_ = 0;
    SortScratch sort_;
    std::vector<double> distinct_;
    std::vector<ValueRow> finite_, row_scratch_;
    // Rows above the current threshold: per class the rows, per column those with bit 1.
    std::int64_t above_tot_[2] = {0, 0};
    std::vector<std::int64_t> above_ones_;
    std::vector<std::uint64_t> above_;        // per threshold, the words of the rows above it
    std::vector<std::uint64_t> cell_;         // the words of one cell
    std::vector<std::uint64_t> masks_;        // per word, the cells 1 .. S
    std::vector<std::int64_t> band_tot_;      // per cell 0 .. S and class
    std::vector<std::int64_t> band_ones_;     // per cell 1 .. S, class and column
    std::vector<double> scores_;
    ScoreDemand demand_;
    KeptColumns kept_;
};

}  // namespace tarsel::drex_core

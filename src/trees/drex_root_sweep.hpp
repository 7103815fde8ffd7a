// A pool of child columns scored against every root "value > t" of one column of values, the
// thresholds being the thinned midpoints of its finite values: one sweep of the rows from the
// highest threshold down adds each row to the counts above the root once, and each threshold's
// scores follow the rule of shared_child_scores (4 cells, minus infinity when a cell holds fewer
// than msl rows or one class holds every row). Shared by the raw-pair root search and the
// lookahead's root items. No pybind11 here.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "trees/drex_counts.hpp"
#include "trees/value_order.hpp"

namespace tarsel::drex_core {

// The pool's counts over all rows (one base cell); pool bits must be 0 or 1.
BaseCellCounts pool_counts(const std::uint8_t* pool, std::int64_t n, std::int64_t m, const std::int8_t* y);

class RootSweep {
public:
    // pool: n x m bits of 0 or 1; all: pool_counts of it. Both are borrowed.
    RootSweep(const std::uint8_t* pool, std::int64_t n, std::int64_t m, const std::int8_t* y, std::int64_t msl,
              const BaseCellCounts& all);

    // visit(t, scores) for each threshold t that leaves at least 2 x msl rows on both sides, from
    // the highest threshold down; scores holds one entry per pool column.
    void sweep(const double* values, int max_thresholds, const std::function<void(double, const std::vector<double>&)>& visit);

private:
    void add_row(std::int64_t r);
    void fold();
    void score(double t, const std::function<void(double, const std::vector<double>&)>& visit);
    // The sweep for few thresholds: the rows' counts per band between consecutive thresholds,
    // from one pass over the pool in row order, then the bands added from the highest down.
    void sweep_bands(const std::vector<double>& thr,
                     const std::function<void(double, const std::vector<double>&)>& visit);

    const std::uint8_t* pool_;
    std::int64_t n_, m_;
    const std::int8_t* y_;
    std::int64_t msl_;
    const BaseCellCounts& all_;
    std::vector<ValueRow> finite_, scratch_;
    std::vector<std::int64_t> infinite_;
    std::vector<double> distinct_;
    // Rows above the current threshold: per class the rows, per column those with bit 1, first in
    // 16-bit counters folded into the 64-bit ones before they are read.
    std::int64_t above_tot_[2] = {0, 0};
    std::vector<std::int64_t> above_ones_;
    std::vector<std::uint16_t> pending_;
    std::int64_t pending_rows_ = 0;
    BaseCellCounts cells_;  // root x class totals and child-1 counts of the threshold being scored
    // Per row, how many thresholds lie below its value (0: above none); per band and class, the
    // rows and, per column, those with bit 1 (16-bit counters folded into the 64-bit ones).
    std::vector<std::uint8_t> band_;
    std::vector<std::int64_t> band_tot_;
    std::vector<std::int64_t> band_ones_;
    std::vector<std::uint16_t> band_pending_;
    std::vector<double> scores_;
};

}  // namespace tarsel::drex_core

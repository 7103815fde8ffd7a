/*
 * Turns a column into a QuantileView: finite values are keyed, sorted and grouped into runs of
 * equal keys, storing each distinct value, the sorted position where its run starts and each row's
 * distinct index. Zeros that have no rows are spliced in as a zero run of their own or appended to
 * the stored zeros' run, and every later run start moves up by their count. Code ranges at a bin
 * count come from code_starts, which looks the quantile cuts up among the distinct values;
 * code_table, codes and code_class_table all build on those ranges.
 */
#include "pairs/quantile_view.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "pairs/augmented_pair.hpp"

namespace tarsel::augmented_pair {

void QuantileView::assign(std::span<const double> values, std::int64_t extra_zeros, QuantileBuildBuffers& buffers) {
    std::vector<KeyedValue>& rows = buffers.rows;
    rows.clear();
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (is_finite_value(values[i])) rows.push_back({order_key(values[i]), static_cast<std::int64_t>(i)});
    }
    sort_keyed_values(rows, buffers.scratch);
    distinct_.clear();
    first_.clear();
    rank_.assign(values.size(), -1);
    zero_rank_ = -1;
    const std::uint64_t zero = order_key(0.0);
    const auto m = static_cast<std::int64_t>(rows.size());
    std::int64_t shift = 0;  // extra zeros placed before the current sorted position
    const auto open_run = [&](double value, std::int64_t at) {
        distinct_.push_back(value);
        first_.push_back(at + shift);
    };
    for (std::int64_t p = 0; p < m; ++p) {
        const std::uint64_t key = rows[static_cast<std::size_t>(p)].key;
        if (p == 0 || key != rows[static_cast<std::size_t>(p) - 1].key) {
            // The zeros go in at the first new key not below zero's key. Example: stored -1 and 2
            // with 3 extra zeros: at key 2 a 0.0 run opens at 1, shift becomes 3, run 2 opens at
            // 4, and the end is 5.
            const bool zeros_due = extra_zeros > 0 && zero_rank_ < 0 && key >= zero;
            // The zero run opens before the current value's run so that distinct_ stays ascending.
            if (zeros_due && key > zero) {  // no stored zero: the extra zeros form a run of their own
                open_run(0.0, p);
                zero_rank_ = static_cast<std::int32_t>(distinct_.size() - 1);
                shift = extra_zeros;
            }
            open_run(from_order_key(key), p);
            // Here shift is set after the run opens, so the stored zeros' run keeps its start and
            // only the later runs move.
            if (zeros_due && key == zero) {  // the extra zeros join the stored zeros' run
                zero_rank_ = static_cast<std::int32_t>(distinct_.size() - 1);
                shift = extra_zeros;
            }
        }
        rank_[static_cast<std::size_t>(rows[static_cast<std::size_t>(p)].payload)] =
            static_cast<std::int32_t>(distinct_.size() - 1);
    }
    // No run reached zero, so the zero run goes last, at m.
    if (extra_zeros > 0 && zero_rank_ < 0) {  // every stored value is below zero, or none is finite
        open_run(0.0, m);
        zero_rank_ = static_cast<std::int32_t>(distinct_.size() - 1);
        shift = extra_zeros;
    }
    // The final entry is the total count, extra zeros included, which finite_count reads back.
    first_.push_back(m + shift);
}

double QuantileView::sorted_at(std::int64_t pos) const {
    // Finds the last run whose start is at or below pos; the final entry is left out of the
    // search. With first_ {0, 1, 4, 5}, pos 3 gives run 1.
    const auto run = std::upper_bound(first_.begin(), first_.end() - 1, pos) - first_.begin() - 1;
    return distinct_[static_cast<std::size_t>(run)];
}

std::int32_t QuantileView::code_starts(std::int32_t bins, std::vector<std::int64_t>& starts) const {
    const auto u = static_cast<std::int64_t>(distinct_.size());
    starts.clear();
    // With u == 0, starts becomes {0, 0}: a single empty code, so the count is 1.
    if (std::max(bins, 1) >= u) {  // every distinct value its own code (also no finite value)
        for (std::int64_t t = 0; t <= u; ++t) starts.push_back(t);
        if (u == 0) starts.push_back(0);
        return static_cast<std::int32_t>(std::max<std::int64_t>(u, 1));
    }
    const std::vector<double> cuts =
        quantile_cuts(bins, finite_count(), [this](std::int64_t pos) { return sorted_at(pos); });
    // Code c starts at the first distinct value not below the c-th smallest cut. Codes above the
    // largest value's code hold nothing and are not counted.
    starts.push_back(0);
    for (const double cut : cuts) {
        const auto first = std::lower_bound(distinct_.begin(), distinct_.end(), cut) - distinct_.begin();
        // Cuts ascend, so once one lies above every distinct value, all later cuts do too.
        if (first == u) break;
        // Two cuts between the same pair of distinct values push equal starts, which leaves that
        // code empty.
        starts.push_back(first);
    }
    starts.push_back(u);
    return static_cast<std::int32_t>(starts.size() - 1);
}

std::int32_t QuantileView::code_table(std::int32_t bins, std::vector<std::int32_t>& code_of) const {
    std::vector<std::int64_t> starts;
    const std::int32_t n_codes = code_starts(bins, starts);
    code_of.resize(distinct_.size());
    for (std::int32_t c = 0; c < n_codes; ++c) {
        const auto from = static_cast<std::size_t>(starts[static_cast<std::size_t>(c)]);
        const auto to = static_cast<std::size_t>(starts[static_cast<std::size_t>(c) + 1]);
        const auto first = code_of.begin() + static_cast<std::ptrdiff_t>(from);
        std::fill(first, first + static_cast<std::ptrdiff_t>(to - from), c);
    }
    return n_codes;
}

std::int32_t QuantileView::codes(std::int32_t bins, std::vector<std::int32_t>& out) const {
    std::vector<std::int32_t> code_of;
    const std::int32_t n_codes = code_table(bins, code_of);
    out.resize(rank_.size());
    for (std::size_t r = 0; r < rank_.size(); ++r) {
        // A negative rank marks a non-finite value, and that row's code is -1.
        out[r] = rank_[r] < 0 ? -1 : code_of[static_cast<std::size_t>(rank_[r])];
    }
    return n_codes;
}

void running_class_counts(std::span<const std::int64_t> per_distinct, std::int64_t n_classes,
                          std::vector<std::int64_t>& before) {
    const auto k = static_cast<std::size_t>(n_classes);
    before.assign(per_distinct.size() + k, 0);
    // Each new row of k entries is the previous row plus one distinct value's counts, so row t
    // totals distinct values 0 .. t - 1. With k = 2 and per_distinct {1, 0, 2, 3}, before is {0,
    // 0, 1, 0, 3, 3}.
    for (std::size_t i = 0; i < per_distinct.size(); ++i) before[i + k] = before[i] + per_distinct[i];
}

std::int32_t code_class_table(const QuantileView& view, std::span<const std::int64_t> running,
                              std::int64_t n_classes, std::int32_t bins, std::vector<std::int64_t>& table,
                              std::vector<std::int64_t>& totals) {
    std::vector<std::int64_t> starts;
    const std::int32_t n_codes = view.code_starts(bins, starts);
    const auto k = static_cast<std::size_t>(n_classes);
    table.assign(static_cast<std::size_t>(n_codes) * k, 0);
    totals.assign(static_cast<std::size_t>(n_codes), 0);
    for (std::size_t c = 0; c < static_cast<std::size_t>(n_codes); ++c) {
        const auto from = static_cast<std::size_t>(starts[c]) * k, to = static_cast<std::size_t>(starts[c + 1]) * k;
        for (std::size_t l = 0; l < k; ++l) {
            // A code's class count is the running count at its end minus the one at its start.
            table[c * k + l] = running[to + l] - running[from + l];
            totals[c] += table[c * k + l];
        }
    }
    return n_codes;
}

}  // namespace tarsel::augmented_pair

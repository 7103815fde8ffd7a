// Miners of patterns of one or two items: the exact parallel hot path and the two serial relaxed
// variants, in which the items of chosen source columns skip the seed and gain gates and the
// patterns holding them are ranked by gain in a pool of their own.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "module/deadline.hpp"
#include "mining/pattern.hpp"
#include "transactions/transaction.hpp"

namespace tarsel {

// The pair loop of mine_patterns_l2_cpp stays on one thread below this many promising items.
inline constexpr std::int32_t kL2MinItemsParallel = 65;
// The row scan of mine_patterns_l2_cpp is spread over the threads from this many rows on; the
// result is the same either way.
inline constexpr std::int64_t kL2MinRowsParallelScan = 16384;

// Top-K patterns of one or two items ranked by utility, in heap order, each with its gain in nats
// against all rows; when the pair loop runs on a team, in the one order of a team merge (see
// merge_thread_heaps), the same on every run. Never raises for a time-out: a deadline passed during
// the row scan (or while the EUCS triangles are summed) gives an empty list, one passed during the
// pair loop the single items alone.
std::vector<PatternEntry> mine_patterns_l2_cpp(const TransactionDataCpp& td, std::span<const std::int32_t> labels,
                                               std::int32_t n_cls, std::int32_t K, double G, double timeout_s,
                                               const MiningClock& clock = {});

// Relaxed variant with a quota: relaxed_quota (clamped to K - 1 when K >= 2) of the K slots go to
// the gain-ranked pool of patterns that hold an item of relaxed_cols, the rest to the ordinary
// utility-ranked pool. Both pools are returned in heap order.
AugmentedPatternsResult mine_patterns_l2_augmented_patterns_cpp(const TransactionDataCpp& td,
                                                                std::span<const std::int32_t> labels,
                                                                std::int32_t n_cls, std::int32_t K, double G,
                                                                const std::vector<std::int32_t>& relaxed_cols,
                                                                std::int32_t relaxed_quota, double timeout_s,
                                                                const MiningClock& clock = {});

// Relaxed variant with two pools of K slots each, merged, sorted by gain (largest first, NaN last)
// and cut to K.
std::vector<PatternEntry> mine_patterns_l2_augmented_patterns_v2_cpp(const TransactionDataCpp& td,
                                                                     std::span<const std::int32_t> labels,
                                                                     std::int32_t n_cls, std::int32_t K, double G,
                                                                     const std::vector<std::int32_t>& relaxed_cols,
                                                                     double timeout_s, const MiningClock& clock = {});

namespace l2_detail {

// What the pair loop of a call cost, summed over its threads, for tests of how that cost grows:
// rows walked by the cell passes, partners listed for the outer ranks, cells zeroed after use.
struct L2RunStats {
    std::int64_t cell_rows = 0;
    std::int64_t partners = 0;
    std::int64_t cells_zeroed = 0;
};

// mine_patterns_l2_cpp and mine_patterns_l2_augmented_patterns_v2_cpp, recording into *stats
// (when given) what their pair loops cost.
std::vector<PatternEntry> mine_patterns_l2_with_stats(const TransactionDataCpp& td,
                                                      std::span<const std::int32_t> labels, std::int32_t n_cls,
                                                      std::int32_t K, double G, double timeout_s,
                                                      const MiningClock& clock, L2RunStats* stats);
std::vector<PatternEntry> mine_patterns_l2_augmented_patterns_v2_with_stats(
    const TransactionDataCpp& td, std::span<const std::int32_t> labels, std::int32_t n_cls, std::int32_t K, double G,
    const std::vector<std::int32_t>& relaxed_cols, double timeout_s, const MiningClock& clock, L2RunStats* stats);

}  // namespace l2_detail

}  // namespace tarsel

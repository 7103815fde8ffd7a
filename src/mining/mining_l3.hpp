// The three-item hot path: top-K patterns of one, two or three items in one row scan and two
// parallel phases (pairs, then triples built from each first item's pair lists).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "module/deadline.hpp"
#include "mining/pattern.hpp"
#include "transactions/transaction.hpp"

namespace tarsel {

// Below this many promising items both parallel phases run on one thread.
inline constexpr std::int32_t kL3MinParallelItems = 33;

// Default budget of the pair cache, in row ids summed over every cached pair list.
inline constexpr std::uint64_t kL3PairCacheDefaultMaxTids = 8000000;

// Returns the main heap in its stored order (after a phase on a team, the one order of a team
// merge, see merge_thread_heaps). Never raises for a time-out: a deadline passed in
// the scan gives no patterns, in the pair phase the single items, in the triple phase the single
// items and the pairs.
std::vector<PatternEntry> mine_patterns_l3_cpp(const TransactionDataCpp& td, std::span<const std::int32_t> labels,
                                               std::int32_t n_cls, std::int32_t K, double G, double timeout_s,
                                               const MiningClock& clock = {});

namespace l3_detail {

// What a call did besides its result, for tests of the cache budget and the triple-phase skip.
struct L3RunStats {
    std::int64_t cached_lists = 0;      // pair lists admitted to the cache
    std::int64_t cached_row_ids = 0;    // their row ids, summed
    std::int64_t cache_hits = 0;        // lists the triple phase took from the cache
    bool triple_phase_ran = false;
};

// mine_patterns_l3_cpp, recording into *stats (when given) what the call did.
std::vector<PatternEntry> mine_patterns_l3_with_stats(const TransactionDataCpp& td,
                                                      std::span<const std::int32_t> labels, std::int32_t n_cls,
                                                      std::int32_t K, double G, double timeout_s,
                                                      const MiningClock& clock, L3RunStats* stats);

}  // namespace l3_detail

}  // namespace tarsel

// Top-K single-item patterns in one pass over the rows.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "module/deadline.hpp"
#include "mining/pattern.hpp"
#include "transactions/transaction.hpp"

namespace tarsel {

// Each returned entry holds one item, its RIU value as utility and its gain against all rows, in
// heap order (a min-heap on utility). Reads transactions, item_twu and RIU of td. A deadline that
// passes during the row scan gives an empty list; never raises for a time-out.
std::vector<PatternEntry> mine_patterns_l1_cpp(const TransactionDataCpp& td, std::span<const std::int32_t> labels,
                                               std::int32_t n_cls, std::int32_t K, double G, double timeout_s,
                                               const MiningClock& clock = {});

}  // namespace tarsel

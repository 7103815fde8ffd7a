// The two dispatchers behind the mining module functions: by the maximum pattern length to the hot
// paths or the generic miner, and the same for the relaxed variants.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "mining/pattern.hpp"
#include "transactions/transaction.hpp"

namespace tarsel {

// By the maximum pattern length: 1, 2 and 3 have hot paths; any other L (-1 = no limit) runs the
// generic recursive miner.
std::vector<PatternEntry> mine_patterns_cpp(const TransactionDataCpp& td, std::span<const std::int32_t> labels,
                                            std::int32_t n_cls, std::int32_t K, std::int32_t L, double G,
                                            double timeout_s);

// L = 2: the merging relaxed L=2 miner; any other L: the generic relaxed miner.
std::vector<PatternEntry> mine_patterns_relaxed_cpp(const TransactionDataCpp& td, std::span<const std::int32_t> labels,
                                                    std::int32_t n_cls, std::int32_t K, std::int32_t L, double G,
                                                    const std::vector<std::int32_t>& relaxed_cols, double timeout_s);

}  // namespace tarsel

/*
 * Routes a mining request by the maximum pattern length L: lengths 1, 2 and 3 go to dedicated
 * miners and any other length goes to the generic recursive miner. The relaxed entry point gives
 * only L = 2 a miner of its own.
 */
#include "mining/mine_patterns.hpp"

#include "mining/mining.hpp"
#include "mining/mining_l1.hpp"
#include "mining/mining_l2.hpp"
#include "mining/mining_l3.hpp"

namespace tarsel {

std::vector<PatternEntry> mine_patterns_cpp(const TransactionDataCpp& td, std::span<const std::int32_t> labels,
                                            std::int32_t n_cls, std::int32_t K, std::int32_t L, double G,
                                            double timeout_s) {
    // Each branch passes the same arguments through, and L only picks the miner.
    switch (L) {
        case 1:
            return mine_patterns_l1_cpp(td, labels, n_cls, K, G, timeout_s);
        case 2:
            return mine_patterns_l2_cpp(td, labels, n_cls, K, G, timeout_s);
        case 3:
            return mine_patterns_l3_cpp(td, labels, n_cls, K, G, timeout_s);
        default:
            // This branch also catches zero and negative L, which the generic miner treats as
            // unlimited length.
            return mine_patterns_generic_cpp(td, labels, n_cls, K, L, G, timeout_s);
    }
}

std::vector<PatternEntry> mine_patterns_relaxed_cpp(const TransactionDataCpp& td, std::span<const std::int32_t> labels,
                                                    std::int32_t n_cls, std::int32_t K, std::int32_t L, double G,
                                                    const std::vector<std::int32_t>& relaxed_cols, double timeout_s) {
    if (L == 2) return mine_patterns_l2_augmented_patterns_v2_cpp(td, labels, n_cls, K, G, relaxed_cols, timeout_s);
    // Lengths 1 and 3 have no relaxed miner of their own, so they take this path too.
    return mine_patterns_generic_relaxed_cpp(td, labels, n_cls, K, L, G, relaxed_cols, timeout_s);
}

}  // namespace tarsel

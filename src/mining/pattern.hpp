// Mined patterns as they leave the native core.
#pragma once

#include <cstdint>
#include <vector>

namespace tarsel {

// One pattern: its total utility, its 1-based item ids in the order the miner built it, and its
// information gain in nats (NaN for a pattern saved without a gain test).
struct PatternEntry {
    double utility = 0;
    std::vector<std::int32_t> items;
    double ig = 0;
};

// A miner's result list and a matrix builder's pattern argument.
using PatternList = std::vector<PatternEntry>;

// The quota variant of the relaxed L=2 miner: ordinary patterns ranked by utility, and the patterns
// holding a relaxed item ranked by gain. The producer keeps the two sizes within K together.
struct AugmentedPatternsResult {
    std::vector<PatternEntry> patterns;
    std::vector<PatternEntry> relaxed_patterns;
};

}  // namespace tarsel

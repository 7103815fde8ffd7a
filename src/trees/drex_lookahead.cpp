#include <optional>

#include "trees/drex_tree_builder.hpp"

namespace tarsel::drex {

// Not wired yet: no two-level candidate is proposed.
std::optional<Candidate> TreeBuilder::lookahead_candidate(int /*leaf*/) const { return std::nullopt; }

}  // namespace tarsel::drex

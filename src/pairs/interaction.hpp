// Interaction-information selection of source columns: each column coded into 4 quantile bins and
// scored by the best interaction information in bits it reaches with a partner column, i.e. what
// the pair says about the labels beyond what each column says alone. No Python here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarsel::augmented_pair {

struct InteractionScore {
    std::int64_t column = 0;
    double score = 0.0;  // best interaction information with a partner; 0 when none was above 0
    double marginal_ig = 0.0;
    std::int64_t best_partner = -1;  // -1 when no partner gave a score above 0
};

// The columns of the row-major n x p table X ranked by score, then marginal gain (both
// descending), then name (byte-wise ascending): the first min(aug_feature_size, p). Labels y lie in
// 0 .. n_classes - 1 or are negative (rows without a label). A pair is scored when one of its
// columns is partner-eligible: all columns, or when 0 < partner_size < p the first partner_size
// positions of the seeded shuffle (32-bit Mersenne twister, seed 0) of 0 .. p - 1.
std::vector<InteractionScore> select_interaction_information_native(const double* X, const std::int64_t* y,
                                                                    std::int64_t n, std::int64_t p,
                                                                    std::int64_t n_classes,
                                                                    const std::vector<std::string>& col_names,
                                                                    std::int64_t aug_feature_size,
                                                                    std::int64_t partner_size);

// Whether each of the p columns is partner-eligible (see above).
std::vector<bool> partner_eligible_columns(std::int64_t p, std::int64_t partner_size);

}  // namespace tarsel::augmented_pair

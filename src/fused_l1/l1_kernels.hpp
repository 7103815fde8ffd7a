// Small kernels shared by the fused single-item fits: entropies over class counts, the gain of one
// item, of a 0/1 indicator and of a code column, the top-K save of a single-item pattern, and the
// one-hot feature name. Information in nats. Lengths are the caller's duty: nothing here checks
// that an array holds as many entries as it is said to. No pybind11.
//
// Class counts come with a total, the rows they were taken over; the total may exceed the sum of
// the counts (rows whose label is outside 0 .. n_classes - 1 count in the total but in no class), so
// such rows lower every probability instead of being dropped.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "mining/mining_common.hpp"
#include "module/info_measures.hpp"

#include "module/sizes.hpp"

namespace tarsel {


// The entropy in nats of the fused fits: entropy_nats_reciprocal (-sum p ln p over the counts above
// 0 in index order, p = c x (1 / total) with the reciprocal taken once); 0 when total <= 0 or there
// is no class; a rounding-negative sum gives 0.
double l1_entropy_ln_ptr(const std::int32_t* counts, std::int32_t n_classes, std::int32_t total);
double l1_entropy_ln(std::span<const std::int32_t> counts, std::int32_t total);

// Gain of an item of `support` rows among n: H(all) - ((n - a) / n H(rows without) + (a / n) H(rows
// with)). NaN when support == n; not clamped (a rounding-negative value stays). `scratch` holds at
// least n_classes entries and is overwritten with the class counts of the rows without the item.
double l1_ig_scratch(std::span<const std::int32_t> class_totals, const std::int32_t* item_counts,
                     std::int32_t support, std::int32_t n, std::int32_t n_classes, std::int32_t* scratch);

// Gain of the indicator over the labels (n = labels.size()); rows set but outside the classes are
// not counted on either side. 0 for fewer than 2 classes, no row or every row set; never below 0.
double l1_ig_binary_indicator(std::span<const std::int32_t> labels, std::span<const std::int32_t> class_totals,
                              std::int32_t n_classes, std::span<const std::uint8_t> indicator);

// The same gain from counts: pos[c] of the n rows are indicated and in class c, npos = their sum
// (rows outside the classes are in neither). Same value as l1_ig_binary_indicator over the rows.
double l1_ig_indicator_from_counts(std::span<const std::int32_t> class_totals, std::span<const std::int32_t> pos,
                                   std::int32_t npos, std::int32_t n, std::int32_t n_classes);

// Gain of grouping rows by code. A row with code -1 (missing) or an outside label joins no group but
// still counts in n, so a mostly missing column scores only through its present rows. Never below 0.
double l1_ig_multicodes(std::span<const std::int32_t> codes, std::span<const std::int32_t> labels,
                        std::span<const std::int32_t> class_totals, std::int32_t n, std::int32_t n_classes);

// Offers the single-item pattern {utility, [item_id], gain} to a utility heap. The heap carries K
// (its capacity) and the admission threshold: the caller's starting value until the heap fills,
// then the smallest utility held, which a later offer must strictly exceed. Gates are the caller's.
void l1_save(TopKHeap& heap, std::int32_t item_id, double utility, double gain);

// "<column>_<category>" (the missing-value dummy passes the category "<NA>").
std::string l1_dummy_name(const std::string& column, const std::string& category);

}  // namespace tarsel

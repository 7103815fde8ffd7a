// Rules every fused single-item fit shares: its column names, its labels as classes, the text of a
// numeric item's label, and the top-K selection of single items with its order and tie rules.
// No pybind11.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "mining/pattern.hpp"
#include "transactions/math.hpp"

namespace tarsel {

// Exactly p names are kept as they are, empty ones too. Any other count is cut or padded with
// empty names to p, and then every empty name j becomes "col<j>" (["", "b", "z"] for two columns
// gives col0, b).
std::vector<std::string> l1_column_names(std::vector<std::string> given, std::int64_t p);

// A label whose low 32 bits are 2147483647 leaves no room for the class count (largest label + 1):
// invalid_argument "y labels must be below 2147483647". Reads the first n labels.
void check_l1_label_range(std::span<const std::int64_t> y, std::int64_t n);

// The first n labels as the fits count them. The class of a label is its low 32 bits; a negative
// one belongs to no class. Classes are numbered densely over the labels present, in label order, so
// no table is sized by a label value and every entropy sums the same counts in the same order as a
// table indexed by the label itself would (labels 0 and 10^9 cost what 0 and 1 cost).
struct L1Labels {
    std::vector<std::int32_t> values;  // the low 32 bits of each label
    std::vector<double> as_double;     // the same values, for correlations
    LabelMoments moments;              // what a correlation with the values computes of them alone
    DenseLabels dense;                 // dense.ids: the class of each row, -1 for a negative label
    double entropy = 0.0;              // entropy_vec of values
    // Classes the counting kernels see: dense.n_classes, plus one class that no row holds when a
    // single label >= 1 is present, so that their "fewer than 2 classes" rule still sees the
    // label + 1 classes a label-indexed table would have.
    std::int32_t n_classes = 0;
    std::vector<std::int32_t> class_totals;  // rows per class, n_classes entries
    std::int32_t n_cls = 1;                  // largest label (at least 0) + 1; 1 without rows
};

// Expects the labels checked by check_l1_label_range.
L1Labels l1_labels(std::span<const std::int64_t> y, std::int64_t n);

// v in fixed notation with 3 decimals ("%.3f" in the C locale, whatever the process locale).
std::string l1_fixed3(double v);

// "<name>=[<lo>,<hi>]" with both bounds as l1_fixed3.
std::string l1_bin_label(const std::string& name, double lo, double hi);

// The top-K single-item patterns of one scan. Per item (index = item id - 1): its utility sum, its
// support and its class counts (item-major, class_totals.size() classes per item); class_totals
// and n_rows describe all rows.
//
// The threshold starts at the K-th largest utility sum (the smallest when there are fewer items).
// Items are visited by utility sum descending, the larger index first on equal sums. An item is
// skipped when the current threshold is above its sum, its sum is not above 0 or it has no row;
// otherwise it is offered to the utility heap when its gain (l1_ig_scratch) is strictly above G
// (a NaN gain never is). A full heap only takes a strictly larger sum, so the patterns are the
// first K items of the walk that pass the gates, and fewer than K can result: nothing below the
// K-th largest sum enters. Returned by utility descending, then item list ascending.
std::vector<PatternEntry> select_single_item_patterns(std::span<const double> utility,
                                                      std::span<const std::int32_t> support,
                                                      std::span<const std::int32_t> class_counts,
                                                      std::span<const std::int32_t> class_totals,
                                                      std::int32_t n_rows, std::int64_t K, double G);

}  // namespace tarsel

/*
 * Turns labels into classes, names columns, formats bin labels and picks the top-K single items.
 * visit_order keeps only the items that can reach the heap and fixes the starting threshold.
 * select_single_item_patterns walks them in that order, scores each with l1_ig_scratch and offers
 * those that pass the gain gate to a utility heap. It then sorts the heap's contents with
 * pattern_before.
 */
#include "fused_l1/l1_select.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "fused_l1/l1_kernels.hpp"
#include "mining/mining_common.hpp"
#include "module/sizes.hpp"

namespace tarsel {

std::vector<std::string> l1_column_names(std::vector<std::string> given, std::int64_t p) {
    if (static_cast<std::int64_t>(given.size()) == p) return given;
    given.resize(static_cast<std::size_t>(p));
    for (std::size_t j = 0; j < given.size(); ++j) {
        if (given[j].empty()) given[j] = "col" + std::to_string(j);
    }
    return given;
}

void check_l1_label_range(std::span<const std::int64_t> y, std::int64_t n) {
    // Negative n reads no label, and n beyond y reads only y.
    const std::size_t m = std::min(y.size(), static_cast<std::size_t>(std::max<std::int64_t>(n, 0)));
    for (std::size_t i = 0; i < m; ++i) {
        if (label_low32(y[i]) == std::numeric_limits<std::int32_t>::max()) {
            throw std::invalid_argument("y labels must be below 2147483647");
        }
    }
}

L1Labels l1_labels(std::span<const std::int64_t> y, std::int64_t n) {
    L1Labels lab;
    lab.values = labels_low32(y, n);
    lab.as_double.assign(lab.values.begin(), lab.values.end());
    lab.moments = label_moments(lab.values);
    lab.dense = make_dense_labels(lab.values);
    lab.entropy = entropy_vec(lab.values);
    // top starts at 0, so negative labels or no rows give n_cls 1; labels {-1, 3} give n_cls 4.
    std::int32_t top = 0;
    for (const std::int32_t v : lab.values) top = std::max(top, v);
    lab.n_cls = top + 1;
    lab.n_classes = lab.dense.n_classes;
    // With all labels 5, dense has one class of value 5, so n_classes becomes 2 and class_totals
    // is {rows, 0}.
    if (lab.n_classes == 1 && lab.dense.values[0] >= 1) lab.n_classes = 2;
    lab.class_totals.assign(static_cast<std::size_t>(lab.n_classes), 0);
    for (const std::int32_t c : lab.dense.ids) {
        // Rows with a negative label (id -1) count toward no class.
        if (c >= 0) ++lab.class_totals[static_cast<std::size_t>(c)];
    }
    return lab;
}

std::string l1_fixed3(double v) {
    char buf[400];  // the longest double in fixed notation with 3 decimals is 313 characters
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
    // to_chars writes no terminator, so the string is built from the range that ends at res.ptr.
    return std::string(buf, res.ptr);
}

std::string l1_bin_label(const std::string& name, double lo, double hi) {
    return name + "=[" + l1_fixed3(lo) + "," + l1_fixed3(hi) + "]";
}

namespace {

// The items that can pass the threshold gate, in visit order: utility sum descending, the larger
// index first on equal sums (a NaN sum, which no scan produces, ranks last so that the order stays
// strict), and the starting threshold, the K-th largest sum. The threshold never falls, so an item
// below it is skipped whatever happens: only the first K of the order and their ties are sorted.
struct Visit {
    std::vector<std::int32_t> order;
    double threshold = 0.0;
};

Visit visit_order(std::span<const double> utility, std::int64_t K) {
    Visit v;
    v.order.resize(utility.size());
    std::iota(v.order.begin(), v.order.end(), 0);
    const auto key = [&](std::int32_t a) {
        const double u = utility[static_cast<std::size_t>(a)];
        return std::isnan(u) ? -std::numeric_limits<double>::infinity() : u;
    };
    const auto before = [&](std::int32_t a, std::int32_t b) {
        const double ka = key(a), kb = key(b);
        return ka > kb || (ka == kb && a > b);
    };
    // The caller guarantees K >= 1 and at least one item, so the index is never negative: 5 items
    // with K = 2 give index 1, and K = 9 gives index 4.
    const auto kth = v.order.begin() + static_cast<std::ptrdiff_t>(std::min<std::int64_t>(K, std::ssize(v.order)) - 1);
    std::nth_element(v.order.begin(), kth, v.order.end(), before);
    v.threshold = utility[static_cast<std::size_t>(*kth)];
    const double kth_key = key(*kth);
    // After nth_element, no item behind kth ranks before it, so its key is at most kth_key and the
    // test keeps only the ties. Sums {5, 3, 3, 1} with K = 2 keep both 3s and drop the 1.
    const auto end = std::partition(kth + 1, v.order.end(), [&](std::int32_t a) { return key(a) >= kth_key; });
    v.order.erase(end, v.order.end());
    std::sort(v.order.begin(), v.order.end(), before);
    return v;
}

bool pattern_before(const PatternEntry& a, const PatternEntry& b) {
    // Equal utilities fall back to the item lists, ascending.
    if (a.utility != b.utility) return a.utility > b.utility;
    return a.items < b.items;
}

}  // namespace

std::vector<PatternEntry> select_single_item_patterns(std::span<const double> utility,
                                                      std::span<const std::int32_t> support,
                                                      std::span<const std::int32_t> class_counts,
                                                      std::span<const std::int32_t> class_totals,
                                                      std::int32_t n_rows, std::int64_t K, double G) {
    const auto n_items = static_cast<std::int64_t>(utility.size());
    if (K < 1 || n_items == 0) return {};
    const Visit visit = visit_order(utility, K);
    TopKHeap heap(HeapKey::Utility, K, n_items);
    heap.set_threshold(visit.threshold);
    const auto n_classes = static_cast<std::int32_t>(class_totals.size());
    // One scratch buffer with one entry per class, reused for every item's gain.
    std::vector<std::int32_t> scratch(class_totals.size());
    for (const std::int32_t a : visit.order) {
        const auto ai = static_cast<std::size_t>(a);
        const double u = utility[ai];
        // The heap threshold can rise as the heap fills, so later items are tested against the
        // current value, not the starting one.
        if (heap.threshold() > u || u <= 0.0 || support[ai] == 0) continue;
        // class_counts is item-major, so item ai's counts start at ai times the class count.
        const double gain = l1_ig_scratch(class_totals, class_counts.data() + ai * class_totals.size(), support[ai],
                                          n_rows, n_classes, scratch.data());
        // Item ids are 1-based, one more than the utility index.
        if (passes_gain_gate(gain, G)) l1_save(heap, a + 1, u, gain);
    }
    std::vector<PatternEntry> patterns = std::move(heap).take();
    // The heap's own order is not the output order, so the patterns are sorted after take.
    std::sort(patterns.begin(), patterns.end(), pattern_before);
    return patterns;
}

}  // namespace tarsel

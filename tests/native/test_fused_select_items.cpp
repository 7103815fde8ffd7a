// The rules the fused single-item fits share: names, labels as classes and the top-K selection of
// single items.
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "check.hpp"
#include "fused_l1/l1_kernels.hpp"
#include "fused_l1/l1_select.hpp"

using namespace tarsel;

namespace {

using Names = std::vector<std::string>;

// Two classes, 10 rows (5 and 5). Every item below holds `support` rows, `pos` of them in class 1.
struct Items {
    std::vector<double> utility;
    std::vector<std::int32_t> support;
    std::vector<std::int32_t> counts;  // item-major, 2 classes
    void add(double u, std::int32_t sup, std::int32_t pos) {
        utility.push_back(u);
        support.push_back(sup);
        counts.push_back(sup - pos);
        counts.push_back(pos);
    }
};

const std::vector<std::int32_t> kTotals = {5, 5};

std::vector<PatternEntry> select(const Items& it, std::int64_t K, double G = 0.0) {
    return select_single_item_patterns(it.utility, it.support, it.counts, kTotals, 10, K, G);
}

std::vector<std::int32_t> ids(const std::vector<PatternEntry>& ps) {
    std::vector<std::int32_t> out;
    for (const auto& p : ps) out.push_back(p.items.at(0));
    return out;
}

}  // namespace

TEST(fused_names_kept_or_cut_and_padded) {
    CHECK((l1_column_names({"", "b"}, 2) == Names{"", "b"}));
    CHECK((l1_column_names({"", "b", "z"}, 2) == Names{"col0", "b"}));
    CHECK((l1_column_names({"a"}, 3) == Names{"a", "col1", "col2"}));
    CHECK((l1_column_names({}, 0) == Names{}));
}

TEST(fused_label_range_refuses_the_largest_int32) {
    const std::vector<std::int64_t> ok = {0, 2147483646, -5};
    check_l1_label_range(ok, 3);
    const std::vector<std::int64_t> low = {1, (1LL << 32) + 2147483647LL};  // low 32 bits are INT32_MAX
    CHECK_THROWS(std::invalid_argument, "y labels must be below 2147483647", check_l1_label_range(low, 2));
    check_l1_label_range(low, 1);  // only the first n labels are read
}

TEST(fused_labels_dense_classes_keep_the_label_order) {
    const std::vector<std::int64_t> y = {1000000000, 0, -3, 1000000000, 7, 99};
    const L1Labels lab = l1_labels(y, 5);
    CHECK(lab.n_cls == 1000000001);
    CHECK(lab.n_classes == 3);
    CHECK((lab.dense.ids == std::vector<std::int32_t>{2, 0, -1, 2, 1}));
    CHECK((lab.class_totals == std::vector<std::int32_t>{1, 1, 2}));
    CHECK(lab.as_double[0] == 1e9 && lab.as_double[2] == -3.0);
}

TEST(fused_labels_single_class_keeps_the_two_class_rule) {
    // Labels 3 and -1: a table indexed by label has 4 classes, so the indicator gain is computed
    // (rows outside the classes lower the probabilities); a dense table alone would say "one class".
    const std::vector<std::int64_t> y = {3, 3, -1, -1, 3, -1};
    const L1Labels lab = l1_labels(y, 6);
    CHECK(lab.n_classes == 2 && (lab.class_totals == std::vector<std::int32_t>{3, 0}));
    const std::vector<std::int32_t> label_indexed_totals = {0, 0, 0, 3};
    const std::vector<std::uint8_t> ind = {1, 1, 1, 0, 0, 0};
    const double want = l1_ig_binary_indicator(lab.values, label_indexed_totals, 4, ind);
    CHECK(want > 0.0);
    CHECK(l1_ig_binary_indicator(lab.dense.ids, lab.class_totals, lab.n_classes, ind) == want);
    // A single class 0 stays a single class.
    const std::vector<std::int64_t> zeros = {0, 0, -1};
    CHECK(l1_labels(zeros, 3).n_classes == 1);
    CHECK(l1_labels(std::vector<std::int64_t>{}, 0).n_cls == 1);
}

TEST(fused_selection_threshold_blocks_back_fill) {
    // K = 3, sums 5, 4, 3, 2; the item with 4 is uninformative (half of each class): 5 and 3 only.
    Items it;
    it.add(5.0, 4, 4);
    it.add(4.0, 4, 2);
    it.add(3.0, 2, 0);
    it.add(2.0, 3, 3);
    CHECK((ids(select(it, 3)) == std::vector<std::int32_t>{1, 3}));
    CHECK((ids(select(it, 4)) == std::vector<std::int32_t>{1, 3, 4}));
    CHECK((ids(select(it, 2147483647)) == std::vector<std::int32_t>{1, 3, 4}));
}

TEST(fused_selection_ties_and_gates) {
    Items it;
    it.add(2.0, 4, 4);   // id 1
    it.add(2.0, 3, 3);   // id 2, same sum: visited first, kept with K = 1
    it.add(9.0, 10, 5);  // id 3, every row: NaN gain, never a pattern
    it.add(0.0, 2, 2);   // id 4, sum 0
    it.add(1.0, 0, 0);   // id 5, no row
    const auto one = select(it, 1);
    // K = 1: the threshold is 9 (item 3), which fails its gain, so nothing below 9 enters.
    CHECK(one.empty());
    it.utility[2] = 1.5;
    CHECK((ids(select(it, 1)) == std::vector<std::int32_t>{2}));
    CHECK((ids(select(it, 5)) == std::vector<std::int32_t>{1, 2}));
    // Equal utilities come out by item id.
    const auto two = select(it, 2);
    CHECK(two.size() == 2 && two[0].items[0] == 1 && two[0].utility == 2.0 && two[1].items[0] == 2);
    CHECK(std::fabs(two[0].ig - 0.42281045524016253) < 1e-12);  // 4 of the 5 class-1 rows
}

TEST(fused_selection_gain_gate_is_strict) {
    Items it;
    it.add(3.0, 4, 3);
    it.add(2.0, 5, 5);  // a perfect split: ln 2
    std::vector<std::int32_t> scratch(2);
    const double g1 = l1_ig_scratch(kTotals, it.counts.data(), 4, 10, 2, scratch.data());
    const auto all = select(it, 5, 0.0);
    CHECK((ids(all) == std::vector<std::int32_t>{1, 2}));
    CHECK(all[0].ig == g1 && std::fabs(all[1].ig - std::log(2.0)) < 1e-12);
    CHECK((ids(select(it, 5, g1)) == std::vector<std::int32_t>{2}));  // gain == G is refused
    CHECK((ids(select(it, 5, std::nextafter(g1, 0.0))) == std::vector<std::int32_t>{1, 2}));
    CHECK(select(it, 5, std::numeric_limits<double>::quiet_NaN()).empty());
    CHECK(select(Items{}, 3).empty());
    CHECK(select(it, 0).empty());
}

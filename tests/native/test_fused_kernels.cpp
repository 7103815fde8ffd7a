// Single-item kernels of the fused fits, the adaptive code and the stratified row sample.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "fused_l1/adaptive_bins.hpp"
#include "fused_l1/l1_kernels.hpp"
#include "module/guards.hpp"

using namespace tarsel;

namespace {

bool near(double a, double b) { return std::fabs(a - b) <= 1e-12; }
// ln 2 is the gain in nats of a split that separates two equal classes perfectly.
constexpr double kLn2 = 0.6931471805599453;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Returns the rows in rows whose label equals label; callers take its size.
std::vector<std::int32_t> counts_per_label(const std::vector<std::int32_t>& rows, const std::vector<std::int32_t>& y,
                                           std::int32_t label) {
    std::vector<std::int32_t> out;
    for (const auto r : rows) {
        if (y[static_cast<std::size_t>(r)] == label) out.push_back(r);
    }
    return out;
}

}  // namespace

TEST(fused_labels_keep_low_32_bits) {
    const std::vector<std::int64_t> y = {(1LL << 32) + 5, -1, 1LL << 31, 7, 99};
    // With n = 4 the fifth label, 99, is never read. Each kept value keeps its low 32 bits read as
    // signed, so 2^32 + 5 becomes 5 and 2^31 becomes INT32_MIN.
    const auto y32 = labels_low32(y, 4);
    CHECK((y32 == std::vector<std::int32_t>{5, -1, std::numeric_limits<std::int32_t>::min(), 7}));
}

TEST(fused_entropy_counts_rows_outside_the_classes) {
    const std::vector<std::int32_t> a = {3, 1}, b = {2, 0}, c = {0, 0, 4};
    // -(3/4 · ln 3/4 + 1/4 · ln 1/4) = 0.2158 + 0.3466 = 0.5623.
    CHECK(near(l1_entropy_ln(a, 4), 0.5623351446188083));
    // Only the two in-class rows add a term, -(2/4) · ln(2/4), but n stays 4.
    CHECK(near(l1_entropy_ln(b, 4), 0.34657359027997264));  // two rows with outside labels, not 0
    CHECK(l1_entropy_ln(c, 4) == 0.0);
    // With n = 0 the result is 0 instead of a division by zero.
    CHECK(l1_entropy_ln(a, 0) == 0.0);
    CHECK(l1_entropy_ln(std::vector<std::int32_t>{}, 4) == 0.0);
    CHECK(l1_entropy_ln_ptr(a.data(), 0, 4) == 0.0);
    // The pointer form reads only as many counts as it is given.
    CHECK(l1_entropy_ln_ptr(a.data(), 1, 4) == l1_entropy_ln(std::vector<std::int32_t>{3}, 4));
}

TEST(fused_item_gain_by_hand) {
    // Prefilled with -7 so the checks show that the call overwrites it with the counts outside the
    // item, totals minus in.
    std::vector<std::int32_t> scratch(2, -7);
    // Balanced, item holds exactly class 0.
    const std::vector<std::int32_t> totals = {3, 3}, in = {3, 0};
    CHECK(near(l1_ig_scratch(totals, in.data(), 3, 6, 2, scratch.data()), kLn2));
    CHECK((scratch == std::vector<std::int32_t>{0, 3}));
    // Four rows, one of them outside the classes and inside the item: weights 3/4 and 1/4.
    const std::vector<std::int32_t> totals2 = {2, 1}, in2 = {2, 0};
    // The parent over 4 rows is -(1/2 · ln 1/2 + 1/4 · ln 1/4) = 0.6931. The item side has 3 rows
    // with counts {2, 0}, entropy (2/3) · ln(3/2) = 0.2703 and weight 3/4. The outside side has
    // one pure row. 0.6931 - 0.2027 = 0.4904.
    CHECK(near(l1_ig_scratch(totals2, in2.data(), 3, 4, 2, scratch.data()), 0.4904146265058631));
    CHECK((scratch == std::vector<std::int32_t>{0, 1}));
    const std::vector<std::int32_t> none = {0, 0};
    // An empty item has no split and yields 0.
    CHECK(l1_ig_scratch(totals, none.data(), 0, 6, 2, scratch.data()) == 0.0);
    // An item that covers all n rows yields NaN, and l1_save refuses a NaN utility.
    CHECK(std::isnan(l1_ig_scratch(totals, totals.data(), 6, 6, 2, scratch.data())));
    // One class: every entropy is 0.
    const std::vector<std::int32_t> one = {5}, one_in = {2};
    CHECK(l1_ig_scratch(one, one_in.data(), 2, 5, 1, scratch.data()) == 0.0);
}

TEST(fused_indicator_gain_by_hand) {
    const std::vector<std::int32_t> y = {0, 0, 1, 1};
    const std::vector<std::int32_t> totals = {2, 2};
    CHECK(near(l1_ig_binary_indicator(y, totals, 2, std::vector<std::uint8_t>{1, 1, 0, 0}), kLn2));
    // An indicator that sets no row, or every row, splits nothing.
    CHECK(l1_ig_binary_indicator(y, totals, 2, std::vector<std::uint8_t>{0, 0, 0, 0}) == 0.0);
    CHECK(l1_ig_binary_indicator(y, totals, 2, std::vector<std::uint8_t>{1, 1, 1, 1}) == 0.0);
    CHECK(l1_ig_binary_indicator(y, std::vector<std::int32_t>{4}, 1, std::vector<std::uint8_t>{1, 0, 0, 0}) == 0.0);
    // A set row with an outside label is counted on neither side; n still counts it.
    const std::vector<std::int32_t> y2 = {0, 0, 1, -1};
    // Any nonzero byte counts as set. Only row 0 counts toward npos, which is 1, so the unset side
    // has n - npos = 3 rows with counts {1, 1}. Its entropy is (2/3) · ln 3 = 0.7324, weighted 3/4
    // to give 0.5493, and ln 2 - 0.5493 = 0.1438.
    CHECK(near(l1_ig_binary_indicator(y2, std::vector<std::int32_t>{2, 1}, 2, std::vector<std::uint8_t>{1, 0, 0, 7}),
               0.1438410362258905));
    // Every in-class row set but the outside one is not: npos < n, still a split.
    CHECK(l1_ig_binary_indicator(y2, std::vector<std::int32_t>{2, 1}, 2, std::vector<std::uint8_t>{1, 1, 1, 1}) > 0.0);
}

TEST(fused_code_column_gain_by_hand) {
    const std::vector<std::int32_t> totals = {3, 3};
    // Rows with code -1 join no group but count in n: the present rows separate perfectly.
    CHECK(near(l1_ig_multicodes(std::vector<std::int32_t>{0, 0, 1, 1, -1, -1},
                                std::vector<std::int32_t>{0, 0, 1, 1, 0, 1}, totals, 6, 2),
               kLn2));
    // If every code is -1, no group forms and the gain is 0.
    CHECK(l1_ig_multicodes(std::vector<std::int32_t>{-1, -1, -1}, std::vector<std::int32_t>{0, 1, 0}, totals, 3, 2) ==
          0.0);
    CHECK(l1_ig_multicodes(std::vector<std::int32_t>{}, std::vector<std::int32_t>{}, totals, 3, 2) == 0.0);
    // With one class the parent entropy is 0, so no split can gain.
    CHECK(l1_ig_multicodes(std::vector<std::int32_t>{0, 1}, std::vector<std::int32_t>{0, 0},
                           std::vector<std::int32_t>{2}, 2, 1) == 0.0);
    // An outside label enters no group.
    CHECK(near(l1_ig_multicodes(std::vector<std::int32_t>{0, 0, 1}, std::vector<std::int32_t>{0, -1, 1},
                                std::vector<std::int32_t>{1, 1}, 3, 2),
               0.7324081924454064));
    // A negative difference is returned as 0.
    CHECK(l1_ig_multicodes(std::vector<std::int32_t>{0, 0}, std::vector<std::int32_t>{0, 1},
                           std::vector<std::int32_t>{2, 0}, 2, 2) == 0.0);
    // Empty groups between codes are skipped, not divided by.
    CHECK(near(l1_ig_multicodes(std::vector<std::int32_t>{0, 5}, std::vector<std::int32_t>{0, 1},
                                std::vector<std::int32_t>{1, 1}, 2, 2),
               kLn2));
}

TEST(fused_dummy_name) {
    // The name is the column, an underscore and the category, even when the category is empty.
    CHECK(l1_dummy_name("color", "red") == "color_red");
    CHECK(l1_dummy_name("color", "") == "color_");
    CHECK(l1_dummy_name("c", "<NA>") == "c_<NA>");
}

namespace {

// The reference: the standard library's heap moves under "a before b when a.utility > b.utility".
struct ReferenceHeap {
    std::vector<PatternEntry> a;
    double threshold;
    std::size_t K;
    // With > used as the ordering, the heap's front is its smallest utility.
    static bool cmp(const PatternEntry& x, const PatternEntry& y) { return x.utility > y.utility; }
    void offer(std::int32_t id, double u, double g) {
        if (a.size() < K) {
            a.push_back({u, {id}, g});
            std::push_heap(a.begin(), a.end(), cmp);
            // Until the heap holds K entries the threshold stays the caller's. After that it is
            // the smallest kept utility.
            if (a.size() == K) threshold = a.front().utility;
            return;
        }
        // Ties and NaN fail the strict comparison and are refused.
        if (!(u > threshold)) return;
        // pop_heap moves the smallest entry to the back, where it is overwritten before being
        // pushed back in.
        std::pop_heap(a.begin(), a.end(), cmp);
        a.back() = {u, {id}, g};
        std::push_heap(a.begin(), a.end(), cmp);
        threshold = a.front().utility;
    }
};

// Entries are compared by position, so l1_save must make the same heap moves as the reference, not
// just keep the same set.
bool same_heap(const TopKHeap& h, const ReferenceHeap& r) {
    if (h.entries().size() != r.a.size() || h.threshold() != r.threshold) return false;
    for (std::size_t i = 0; i < r.a.size(); ++i) {
        const auto& x = h.entries()[i];
        if (x.utility != r.a[i].utility || x.items != r.a[i].items || x.ig != r.a[i].ig) return false;
    }
    return true;
}

}  // namespace

TEST(fused_save_small_sequences) {
    TopKHeap one(HeapKey::Utility, 1, 10);
    // The caller's threshold of 0.5 holds only while the heap is short of K. The first save fills
    // K = 1 and moves the threshold to that entry's 2.0.
    one.set_threshold(0.5);
    l1_save(one, 1, 2.0, 0.1);
    CHECK(one.threshold() == 2.0 && one.entries().size() == 1);
    l1_save(one, 2, 2.0, 0.2);  // equal: refused
    CHECK(one.entries()[0].items == std::vector<std::int32_t>{1});
    l1_save(one, 3, 2.5, 0.3);  // greater: overwrites
    CHECK(one.entries()[0].items == std::vector<std::int32_t>{3} && one.threshold() == 2.5 &&
          one.entries()[0].ig == 0.3);
    l1_save(one, 4, kNaN, 0.3);
    CHECK(one.entries()[0].items == std::vector<std::int32_t>{3});

    TopKHeap three(HeapKey::Utility, 3, 10);
    three.set_threshold(4.0);
    l1_save(three, 1, 5.0, 0.0);
    // While the heap is short of K, a utility equal to the caller's threshold is still kept.
    l1_save(three, 2, 4.0, 0.0);
    CHECK(three.threshold() == 4.0);  // still the caller's below K
    l1_save(three, 3, 4.0, 0.0);
    CHECK(three.threshold() == 4.0 && three.entries().size() == 3);
    // Once the heap is full its smallest utility is 4.0, so a fourth 4.0 ties and is refused.
    l1_save(three, 4, 4.0, 0.0);
    std::vector<std::int32_t> ids;
    for (const auto& e : three.entries()) ids.push_back(e.items[0]);
    std::sort(ids.begin(), ids.end());
    CHECK((ids == std::vector<std::int32_t>{1, 2, 3}));
}

TEST(fused_save_matches_reference_heap) {
    std::mt19937 g(123);
    for (std::size_t K : {1u, 2u, 3u, 4u, 7u, 8u}) {
        for (int trial = 0; trial < 40; ++trial) {
            TopKHeap h(HeapKey::Utility, static_cast<std::int64_t>(K), 200);
            h.set_threshold(0.0);
            ReferenceHeap r{{}, 0.0, K};
            bool same = true;
            for (std::int32_t id = 1; id <= 60; ++id) {
                // Utilities drawn from 0..5 over 60 offers make ties, and the strict rule,
                // frequent.
                const double u = static_cast<double>(g() % 6);  // many ties
                l1_save(h, id, u, static_cast<double>(id) * 0.5);
                r.offer(id, u, static_cast<double>(id) * 0.5);
                // The heaps are compared after every offer, not only at the end.
                same = same && same_heap(h, r);
            }
            CHECK(same);
        }
    }
}

TEST(fused_adaptive_code_rule) {
    const std::vector<double> e = {0.0, 1.0, 2.0, 3.0};  // three bins
    // Infinities count as missing, just as NaN does.
    CHECK(adaptive_code(e, 3, kNaN) == -1 && adaptive_code(e, 3, kInf) == -1 && adaptive_code(e, 3, -kInf) == -1);
    // A value below the first edge goes into bin 0.
    CHECK(adaptive_code(e, 3, -5.0) == 0);
    CHECK(adaptive_code(e, 3, 0.999) == 0);
    CHECK(adaptive_code(e, 3, 1.0) == 1);  // on an interior edge: the bin above
    CHECK(adaptive_code(e, 3, 2.0) == 2 && adaptive_code(e, 3, 1e300) == 2);
    CHECK(adaptive_code(e, 2, 1e300) == 1);  // clamped to chosen_b - 1
    // Two edges make a single bin, so the code is 0 even though chosen_b says 2.
    CHECK(adaptive_code(std::vector<double>{4.0, 4.0 + 1e-9}, 2, 100.0) == 0);
}

TEST(fused_count_at_most_is_an_upper_bound) {
    std::mt19937 g(7);
    bool same = true;
    for (std::size_t m = 0; m < 40; ++m) {
        std::vector<double> e(m);
        for (auto& v : e) v = static_cast<double>(g() % 12);  // duplicates included
        std::sort(e.begin(), e.end());
        for (double x = -1.0; x <= 13.0; x += 0.5) {
            // upper_bound counts the edges that are ≤ x, duplicates included. The lists run from
            // empty to 39 edges, and the x steps reach below, between, onto and above them.
            const auto want = static_cast<std::size_t>(std::upper_bound(e.begin(), e.end(), x) - e.begin());
            same = same && count_at_most(e.data(), m, x) == want;
        }
    }
    CHECK(same);
}

TEST(fused_sample_every_row_outside_unit_interval) {
    const std::vector<std::int32_t> y = {0, 1, 1, 0, 2, -1};
    std::vector<std::int32_t> all = {0, 1, 2, 3, 4, 5};
    // Any fraction not strictly between 0 and 1 returns every row, in order.
    for (const double f : {1.0, 0.0, -0.5, kNaN, kInf, 2.0}) CHECK(stratified_adaptive_rows(y, 2, f, 9) == all);
    CHECK(stratified_adaptive_rows(std::vector<std::int32_t>{}, 2, 0.5, 9).empty());
}

TEST(fused_sample_takes_per_bucket) {
    // Class 0: 3 rows, class 1: 1 row, class 2: 10 rows, outside (-1 and 3): 10 rows.
    std::vector<std::int32_t> y;
    for (int i = 0; i < 3; ++i) y.push_back(0);
    y.push_back(1);
    for (int i = 0; i < 10; ++i) y.push_back(2);
    for (int i = 0; i < 5; ++i) {
        y.push_back(-1);
        y.push_back(3);
    }
    auto per = [&](const std::vector<std::int32_t>& s, std::int32_t lo, std::int32_t hi) {
        std::size_t c = 0;
        for (const auto r : s) c += (y[static_cast<std::size_t>(r)] >= lo && y[static_cast<std::size_t>(r)] <= hi);
        return c;
    };
    // Each bucket keeps the ceiling of its size times the fraction: ⌈1.5⌉ = 2, ⌈0.5⌉ = 1, 5, and 5
    // for the pooled outside labels.
    const auto half = stratified_adaptive_rows(y, 3, 0.5, 1);
    // The sampled row indices come back ascending.
    CHECK(std::is_sorted(half.begin(), half.end()));
    CHECK(per(half, 0, 0) == 2 && per(half, 1, 1) == 1 && per(half, 2, 2) == 5);
    CHECK(counts_per_label(half, y, -1).size() + counts_per_label(half, y, 3).size() == 5);  // pooled
    const auto few = stratified_adaptive_rows(y, 3, 0.01, 1);
    // At 0.01 each of the four buckets keeps one row: ⌈0.03⌉, ⌈0.01⌉, ⌈0.1⌉ and ⌈0.1⌉.
    CHECK(per(few, 0, 0) == 1 && per(few, 1, 1) == 1 && per(few, 2, 2) == 1 && few.size() == 4);
    CHECK(per(stratified_adaptive_rows(y, 3, 0.3, 1), 2, 2) == 3);  // 10 x 0.3 is exactly 3.0 in double
    CHECK(per(stratified_adaptive_rows(y, 3, 0.1 * 3, 1), 2, 2) == 4);  // 10 x 0.30000000000000004
    // The product is taken in double: 100 x 0.07 = 7.000000000000001, so 8 rows, where exact
    // decimal arithmetic would take 7.
    const std::vector<std::int32_t> hundred(100, 0);
    CHECK(stratified_adaptive_rows(hundred, 1, 0.07, 1).size() == 8);
}

TEST(fused_sample_huge_class_count_costs_nothing) {
    std::vector<std::int32_t> y(5000);
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<std::int32_t>((i * 7) % 2);
    // Labels 0/1 sit in buckets 0 and 1 whatever n_cls says, seeded by the same indices.
    CHECK(stratified_adaptive_rows(y, 1000000000, 0.3, 5) == stratified_adaptive_rows(y, 2, 0.3, 5));
    // The seed changes which rows are drawn.
    CHECK(stratified_adaptive_rows(y, 2, 0.3, 5) != stratified_adaptive_rows(y, 2, 0.3, 6));
    // n_cls <= 0 keeps one class bucket (label 0); label 1 joins the extra bucket 1, which is bucket 1 of n_cls 2.
    CHECK(stratified_adaptive_rows(y, 0, 0.3, 5) == stratified_adaptive_rows(y, 2, 0.3, 5));
    // -4 acts as n_cls 1 as well. The line above matches n_cls 2 only because no label here is 2
    // or more, which leaves the extra bucket of that layout empty.
    CHECK(stratified_adaptive_rows(y, -4, 0.3, 5) == stratified_adaptive_rows(y, 1, 0.3, 5));
}

namespace {

// The codes are left out of the comparison because the metadata-only path returns none.
bool same_cols(const AdaptiveBinResult& a, const AdaptiveBinResult& b) {
    if (a.cols.size() != b.cols.size() || a.num_col_indices != b.num_col_indices || a.n_rows != b.n_rows ||
        a.n_num_cols != b.n_num_cols) {
        return false;
    }
    for (std::size_t c = 0; c < a.cols.size(); ++c) {
        if (a.cols[c].chosen_b != b.cols[c].chosen_b || a.cols[c].edges != b.cols[c].edges ||
            a.cols[c].ig_scores != b.cols[c].ig_scores) {
            return false;
        }
    }
    return true;
}

}  // namespace

TEST(fused_metadata_selection_float_and_double_agree_without_guard) {
    const std::int64_t n = 300, p = 4;
    std::vector<double> xd(static_cast<std::size_t>(n * p));
    std::vector<float> xf(xd.size());
    std::vector<std::int64_t> y(static_cast<std::size_t>(n));
    std::mt19937 g(3);
    for (std::size_t i = 0; i < xd.size(); ++i) {
        // A multiple of 1/8 below 125 is exact in float, so both instances bin identical numbers.
        xf[i] = static_cast<float>(g() % 1000) / 8.0f;  // exact in float and double
        xd[i] = static_cast<double>(xf[i]);
    }
    // The label depends on column 0 alone, read as element i · 4 of row i.
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<std::int64_t>(xd[i * 4] > 60.0);
    const std::vector<std::uint8_t> is_cat = {0, 1};  // column 1 categorical, 2 and 3 numeric
    const std::vector<std::int32_t> cands = {2, 4, 8};
    const std::vector<std::string> names;
    // A cap of 1 makes the guarded allocation of the full selection fail, while both metadata-only
    // calls, which build no code table, still run.
    setenv("TARSEL_MAX_NATIVE_BYTES", "1", 1);
    const auto md = select_adaptive_bins_metadata_only_cpp(TableRef<double>{xd.data(), n, p}, y, 2, names, is_cat,
                                                           cands, 0.01, 0.5, 9);
    const auto mf = select_adaptive_bins_metadata_only_cpp(TableRef<float>{xf.data(), n, p}, y, 2, names, is_cat,
                                                           cands, 0.01, 0.5, 9);
    bool refused = false;
    try {
        (void)select_adaptive_bins_cpp(TableRef<double>{xd.data(), n, p}, y, 2, names, is_cat, cands, 0.01, 0.5, 9);
    } catch (const NativeMemoryError& e) {
        // The refused request is the 300 × 3 table of int32 codes.
        refused = std::string(e.what()).find("select_adaptive_bins_cpp X_codes_flat_int32(n=300, n_num_cols=3)") !=
                  std::string::npos;
    }
    // The cap is lifted before the full run so that it completes.
    unsetenv("TARSEL_MAX_NATIVE_BYTES");
    CHECK(refused);
    const auto full =
        select_adaptive_bins_cpp(TableRef<double>{xd.data(), n, p}, y, 2, names, is_cat, cands, 0.01, 0.5, 9);
    // Column 1 is categorical and is left out of the numeric columns.
    CHECK((md.num_col_indices == std::vector<std::int32_t>{0, 2, 3}));
    // The full run stores 300 rows × 3 numeric columns = 900 codes.
    CHECK(md.X_codes_flat.empty() && mf.X_codes_flat.empty() && full.X_codes_flat.size() == 900);
    CHECK(same_cols(md, mf) && same_cols(md, full));
}

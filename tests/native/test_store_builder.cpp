// The rules every writer of a store follows: kind marks, bin keys and their stride, item labels,
// the mirrored factor and the normalisation of item utilities, and the three writers keeping them.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "check.hpp"
#include "fused_l1/fixed_numeric.hpp"
#include "fused_l1/prepare_mine_l1.hpp"
#include "transactions/prepare_tx.hpp"
#include "transactions/store_builder.hpp"

using namespace tarsel;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

double six_decimals(double v) { return std::round(1e6 * v) / 1e6; }

// Every bin key of td names its item's column and one of that column's bins (1-based).
bool keys_name_their_items(const TransactionDataCpp& td) {
    if (td.bn2id.empty()) return false;
    for (const auto& [key, id] : td.bn2id) {
        const std::int64_t j = key % td.bkey_stride, b = key / td.bkey_stride;
        if (td.item_col[static_cast<std::size_t>(id - 1)] != j) return false;
        if (b < 1 || b > td.nb_col[static_cast<std::size_t>(j)]) return false;
    }
    return true;
}

// Whether the last column (index p - 1) made an item.
bool last_column_has_item(const TransactionDataCpp& td, std::int64_t p) {
    for (const std::int32_t j : td.item_col) {
        if (j == p - 1) return true;
    }
    return false;
}

}  // namespace

TEST(store_bin_key_stride) {
    struct Case {
        std::int64_t p;
        std::int32_t stride;
    };
    for (const Case c : {Case{1, 10000}, Case{9999, 10000}, Case{10000, 10000}, Case{10001, 10001},
                         Case{250000, 250000}}) {
        CHECK(bin_key_stride(c.p) == c.stride);
    }
    CHECK(bin_key(3, 7, 10000) == 30007);
    // At 10001 columns the last column's first bin and the first column's second bin stay apart.
    CHECK(bin_key(1, 10000, bin_key_stride(10001)) != bin_key(2, 0, bin_key_stride(10001)));
    CHECK(bin_key(214748, 3648, 10000) == 2147483648);  // 64-bit: one past the int32 range
}

// Each writer at a table narrower and one wider than the default stride: its stride, and every key
// decoding to its item's column and bin. Column j of row i is y x (1 + j % 7) + (i x (j % 5 + 1)) % 3,
// so the columns correlate with the labels at different strengths.
TEST(store_writers_keep_keys_and_normalisation) {
    const std::vector<std::int64_t> y = {0, 0, 0, 0, 1, 1, 1, 1};
    const std::int64_t n = 8;
    for (const std::int64_t p : {std::int64_t{3}, std::int64_t{10001}}) {
        std::vector<double> x(static_cast<std::size_t>(n * p));
        for (std::int64_t i = 0; i < n; ++i) {
            for (std::int64_t j = 0; j < p; ++j) {
                x[static_cast<std::size_t>(i * p + j)] =
                    static_cast<double>(y[static_cast<std::size_t>(i)] * (1 + j % 7) + (i * (j % 5 + 1)) % 3);
            }
        }
        const TableView<double> X{x.data(), n, p};
        const std::vector<std::uint8_t> none(static_cast<std::size_t>(p), 0);
        const std::int32_t stride = p > 10000 ? 10001 : 10000;

        const TransactionDataCpp prepared =
            prepare_transactions_cpp(X, y, 2, {}, none, none, {}, {}, {}, nullptr, nullptr);
        const L1FitResult fused =
            prepare_and_mine_l1_cpp(X, y, 2, {}, none, none, {}, CatCodeColumns{}, 5, 0.0, 0.0, false);
        const L1FitResult fixed = prepare_and_mine_l1_fixed_numeric_cpp(X, y, 2, {}, none, 5, 0.0, 0.0, false);
        for (const TransactionDataCpp* td : {&prepared, &fused.td, &fixed.td}) {
            CHECK(td->bkey_stride == stride);
            CHECK(keys_name_their_items(*td));
            CHECK(last_column_has_item(*td, p));
        }
        // Preparation keeps six decimals; the fused fits keep the quotients, the best item at 1.
        bool all_six = true;
        for (const double u : prepared.item_iu) all_six = all_six && u == six_decimals(u);
        CHECK(all_six);
        for (const TransactionDataCpp* td : {&fused.td, &fixed.td}) {
            bool some_finer = false, has_one = false;
            for (const double u : td->item_iu) {
                some_finer = some_finer || u != six_decimals(u);
                has_one = has_one || u == 1.0;
            }
            CHECK(some_finer && has_one);
        }
    }
}

TEST(store_item_labels) {
    struct Case {
        std::string got, want;
    };
    const std::vector<double> edges = {0.0, 0.5, 1.0};
    const std::vector<Case> cases = {
        {bin_label("age", 18.0, 35.25), "age=[18.000,35.250]"},
        {bin_label("", -0.0005, 1e6), "=[-0.001,1000000.000]"},
        {fixed3(2.0005), "2.001"},  // the double nearest 2.0005 lies just above it
        {fixed3(0.0625), "0.062"},  // an exact tie rounds to even
        {fixed3(-0.0), "-0.000"},
        {scaled_bin_label("x", edges, 1, 10.0, 4.0), "x=[12.000,14.000]"},  // back in raw units
        {truncated_integer(-0.7), "0"},                                      // never "-0"
        {truncated_integer(-3.9), "-3"},
        {truncated_integer(1e19), "10000000000000000000"},  // beyond the 64-bit range, in full
        {integer_bin_label("n", 2.5, 7.99), "n=[2,7]"},
        {category_label("c", "a b"), "c=a b"},
    };
    for (const Case& c : cases) {
        CHECK(c.got == c.want);
        if (c.got != c.want) std::printf("    got \"%s\", want \"%s\"\n", c.got.c_str(), c.want.c_str());
    }
}

TEST(store_mirrored_factor) {
    struct Case {
        double corr;
        std::vector<double> want;
    };
    const std::vector<double> factors = {0.25, 0.5, 1.0};
    for (const Case& c : {Case{0.5, {0.125, 0.25, 0.5}}, Case{0.0, {0.125, 0.25, 0.5}},
                          Case{-0.5, {0.5, 0.25, 0.125}}}) {
        CHECK(bin_utilities(factors, c.corr, 0.5) == c.want);
    }
    // A NaN correlation takes the mirrored factor.
    CHECK(mirrored_factor(factors, kNaN, 0) == 1.0 && mirrored_factor(factors, kNaN, 2) == 0.25);
}

TEST(store_utility_normalisation) {
    UtilityScale exact{UtilityRounding::Exact};
    for (const double u : {1.0, kNaN, 3.0, -2.0, 2.0}) exact.see(u);
    CHECK(exact.top == 3.0);
    UtilityScale rounded{UtilityRounding::SixDecimals, exact.top};
    CHECK(exact.normalised(1.0) == 1.0 / 3.0);
    CHECK(rounded.normalised(1.0) == 0.333333);
    CHECK(rounded.normalised(2.0) == 0.666667);  // rounded, not cut
    CHECK(exact.normalised(3.0) == 1.0 && rounded.normalised(3.0) == 1.0);
    // Without a utility above 0 every item gets 0.
    UtilityScale empty{UtilityRounding::Exact};
    empty.see(-1.0);
    empty.see(kNaN);
    CHECK(empty.top == 0.0 && empty.normalised(5.0) == 0.0);
}

TEST(store_kind_marks) {
    TransactionDataCpp td;
    const std::vector<std::uint8_t> is_cat = {1, 0, 1}, is_int = {1, 1};
    set_store_kinds(td, 4, is_cat, is_int, {true});
    // Column 0: pre-coded clears both; 1 integer; 2 categorical; 3 beyond every mask.
    CHECK((td.is_precoded_v == std::vector<bool>{true, false, false, false}));
    CHECK((td.is_cat_v == std::vector<bool>{false, false, true, false}));
    CHECK((td.is_int_v == std::vector<bool>{false, true, false, false}));
    mark_precoded(td, 2);
    CHECK(!td.is_cat_v[2] && td.is_precoded_v[2]);
}

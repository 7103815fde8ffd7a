// The fixed-bin dense single-item fit: the store fields Python does not see, errors raised from its
// parallel column loop, the float and double instances, and the distinct-value count it relies on.
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "check.hpp"
#include "fused_l1/fixed_numeric.hpp"
#include "omp_team.hpp"
#include "transactions/prepare_tx.hpp"

using namespace tarsel;

namespace {

// Stands for both a missing cell in the fit tables and a value that count_distinct_capped must not
// count.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// An absolute tolerance, which is enough here because the compared values are correlations no
// larger than 1 in size.
bool near(double a, double b) { return std::fabs(a - b) <= 1e-12; }

// Six rows: a continuous column falling with the label (one missing row), an integer column cut at
// 5 rising with it, a constant column and a column without a finite value.
std::vector<double> small_table() {
    // The table is row-major with four cells per row in the order a, b, c, d. Column a reads 4, 3,
    // 4, 1, missing, 0; b reads 0, 2, 4, 6, 8, 10; c is 7 in every row; d is NaN in every row.
    return {4, 0, 7, kNaN, 3, 2, 7, kNaN, 4, 4, 7, kNaN, 1, 6, 7, kNaN, kNaN, 8, 7, kNaN, 0, 10, 7, kNaN};
}
// The first three rows are class 0 and the last three class 1, so b rises with the label while a
// falls.
const std::vector<std::int64_t> kSmallY = {0, 0, 0, 1, 1, 1};
// One flag per column, with only b marked as integer.
const std::vector<std::uint8_t> kSmallInt = {0, 1, 0, 0};

}  // namespace

TEST(fixed_fit_factors_and_correlations) {
    const auto X = small_table();
    const L1FitResult r = prepare_and_mine_l1_fixed_numeric_cpp(TableView<double>{X.data(), 6, 4}, kSmallY, 2,
                                                                {"a", "b", "c", "d"}, kSmallInt, 10, 0.0, 0.0, true);
    const TransactionDataCpp& td = r.td;
    // These factors fit each bin's upper edge divided by the largest edge: a cut at 3 with a top
    // of 4 gives 3/4 and 4/4.
    CHECK((td.bin_factors[0] == std::vector<double>{0.75, 1.0}));
    // Column b cut at 5 with a top of 10 gives 5/10 and 10/10.
    CHECK((td.bin_factors[1] == std::vector<double>{0.5, 1.0}));
    CHECK((td.bin_factors[2] == std::vector<double>{1.0}));  // edges 0 and 1e-9
    // Column d has no finite value, so it has no bin and no factor.
    CHECK(td.bin_factors[3].empty());
    // Correlations are taken on bin codes, not raw values. Column a codes to 1, 1, 1, 0, then the
    // missing row takes the highest code 1, then 0. Against labels 0, 0, 0, 1, 1, 1 that gives a
    // covariance of -1/6 over sqrt(2/9 · 1/4), which is -1/√2. Column b codes to 0, 0, 0, 1, 1, 1,
    // which matches the labels, so its correlation is 1.
    CHECK(near(td.col_corr[0], -1.0 / std::sqrt(2.0)) && near(td.col_corr[1], 1.0));
    // A single code has no variance, so the constant column and the empty column report 0 instead
    // of dividing by zero.
    CHECK(td.col_corr[2] == 0.0 && td.col_corr[3] == 0.0);
    CHECK((td.nb_col == std::vector<std::int32_t>{2, 2, 1, 0}));
    // Even without bins, column d keeps the edges {0, 1}.
    CHECK((td.all_edges[3] == std::vector<double>{0.0, 1.0}));
    // This fit fills only the dense store; the per-transaction lists stay empty.
    CHECK(td.col_bin_items.empty() && td.tx_utilities.empty() && td.transactions.empty());
    CHECK(td.n_transactions == 6 && td.n_items == 4 && td.item_iu.size() == 4);
    // Column d, which has no bin, drops out of the names, while the constant column c stays.
    CHECK((r.original_feature_names == std::vector<std::string>{"a", "b", "c"}));
    // Row-major: per row, column a's pattern before column b's whatever their positions.
    CHECK(r.patterns.size() == 4 && r.coo_rows.size() == 11);
    // Consecutive entries must never step backwards.
    for (std::size_t k = 1; k < r.coo_rows.size(); ++k) CHECK(r.coo_rows[k - 1] <= r.coo_rows[k]);
}

TEST(fixed_fit_float_and_double_instances_agree) {
    std::vector<double> xd(3000 * 5);
    std::vector<std::int64_t> y(3000);
    for (std::size_t i = 0; i < y.size(); ++i) {
        y[i] = static_cast<std::int64_t>((i * 7) % 3);
        for (std::size_t j = 0; j < 5; ++j) {
            const double v = std::sin(static_cast<double>(i * (j + 3))) + 0.3 * static_cast<double>(y[i] * j);
            // Rounding every value through float makes the double table and its float copy hold
            // identical numbers. The 0.3·y·j term ties each column after the first to the label.
            xd[i * 5 + j] = static_cast<double>(static_cast<float>(v));
        }
    }
    // This is cell 17: row 3, column 2.
    xd[17] = kNaN;
    std::vector<float> xf(xd.begin(), xd.end());
    const std::vector<std::uint8_t> is_int;
    const auto a = prepare_and_mine_l1_fixed_numeric_cpp(TableView<double>{xd.data(), 3000, 5}, y, 6, {}, is_int, 20,
                                                         0.0, 0.0, true);
    const auto b = prepare_and_mine_l1_fixed_numeric_cpp(TableView<float>{xf.data(), 3000, 5}, y, 6, {}, is_int, 20,
                                                         0.0, 0.0, true);
    CHECK(a.td.all_edges == b.td.all_edges && a.td.RIU == b.td.RIU && a.td.col_corr == b.td.col_corr);
    CHECK(a.coo_rows == b.coo_rows && a.coo_cols == b.coo_cols);
    CHECK(a.original_feature_scores == b.original_feature_scores && a.patterns.size() == b.patterns.size());
    for (std::size_t m = 0; m < a.patterns.size(); ++m) {
        CHECK(a.patterns[m].items == b.patterns[m].items && a.patterns[m].ig == b.patterns[m].ig);
    }
}

TEST(fixed_fit_errors_from_the_parallel_column_loop) {
    const TeamSize team(4);
    std::vector<double> X(50 * 64);
    for (std::size_t k = 0; k < X.size(); ++k) X[k] = static_cast<double>(k % 13);
    std::vector<std::int64_t> y(50);
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<std::int64_t>(i % 2);
    const TableView<double> t{X.data(), 50, 64};
    // A deadline already passed: every column that starts sees it; the stored error keeps its kind.
    CHECK_THROWS(std::runtime_error, "tarsel_timeout: fixed-B L1 column preparation exceeded timeout_s",
                 prepare_and_mine_l1_fixed_numeric_cpp(t, y, 3, {}, {}, 5, 0.0, 1e-300, false));
    // Even with the same expired limit, B = 1 comes out as invalid_argument, not as a time-out.
    CHECK_THROWS(std::invalid_argument, "B must be >= 2 for fixed-B L1 hotpath",
                 prepare_and_mine_l1_fixed_numeric_cpp(t, y, 1, {}, {}, 5, 0.0, 1e-300, false));
}

TEST(fixed_fit_without_rows_or_columns) {
    const std::vector<double> none;
    const auto r = prepare_and_mine_l1_fixed_numeric_cpp(TableView<double>{none.data(), 4, 0},
                                                         std::vector<std::int64_t>{0, 1, 0, 1}, 2, {}, {}, 5, 0.0, 0.0,
                                                         false);
    // With zero columns there are no patterns and no bins, yet bkey_stride still reads 10000.
    CHECK(r.patterns.empty() && r.coo_rows.empty() && r.td.nb_col.empty() && r.td.bkey_stride == 10000);
}

TEST(distinct_count_capped_small_and_hashed) {
    // Here 0.0 and -0.0 count as one value and NaN counts as none, which leaves 0, 1 and 2.
    const std::vector<double> v = {0.0, -0.0, kNaN, 1.0, 1.0, 2.0};
    CHECK(count_distinct_capped(v, 10) == 3);
    CHECK(count_distinct_capped(v, 2) == 2);
    // The count stops at the cap, so a cap of 0 returns 0 at once.
    CHECK(count_distinct_capped(v, 0) == 0);
    std::vector<double> w;
    for (int r = 0; r < 3; ++r) {
        // The input is three runs of 0..99, each followed by a NaN, with the second run starting
        // at -0.0. That gives 100 distinct finite values.
        for (int k = 0; k < 100; ++k) w.push_back(k == 0 && r == 1 ? -0.0 : static_cast<double>(k));
        w.push_back(kNaN);
    }
    CHECK(count_distinct_capped(w, 1000) == 100);
    CHECK(count_distinct_capped(w, 80) == 80);
    // A cap of INT32_MAX must still return the true count.
    CHECK(count_distinct_capped(w, std::numeric_limits<std::int32_t>::max()) == 100);
}

TEST(bin_key_range_check) {
    // The key is bins × stride + column index. Here 214749 × 10000 + 0 = 2147490000, which exceeds
    // INT32_MAX.
    CHECK_THROWS(std::overflow_error, "column x (index 0) has 214749 bins or categories, too many for the 32-bit bin key range",
                 check_bin_key_range("x", 0, 214749, 10000));
    check_bin_key_range("x", 3647, 214748, 10000);  // the largest key is exactly 2147483647
    // 214748 × 10000 + 3648 = 2147483648, one past INT32_MAX. An empty column name leaves two
    // spaces in the message.
    CHECK_THROWS(std::overflow_error, "column  (index 3648) has 214748 bins or categories, too many for the 32-bit bin key range",
                 check_bin_key_range("", 3648, 214748, 10000));
}

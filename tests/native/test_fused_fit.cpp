// The general fused fit's column preparation (factors, correlations and utilities, which the
// store does not show to Python) and the native entry's handling of inputs no binding passes.
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "check.hpp"
#include "fused_l1/l1_columns.hpp"
#include "fused_l1/prepare_mine_l1.hpp"

using namespace tarsel;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

bool near(double a, double b) { return std::fabs(a - b) <= 1e-15 * std::max(1.0, std::fabs(b)); }

// Labels 0 x 4, then 1 x 4.
const std::vector<std::int64_t> kY = {0, 0, 0, 0, 1, 1, 1, 1};

L1FitResult fit(const std::vector<double>& X, std::int64_t p, std::vector<bool> precoded = {},
                const std::vector<std::int32_t>* adaptive_cols = nullptr,
                const std::vector<ColAdaptResult>* adaptive_results = nullptr, CatStrings cs = {},
                CatPresent cp = {}, std::vector<std::uint8_t> is_cat = {}) {
    const TableView<double> T{X.data(), static_cast<std::int64_t>(X.size()) / p, p};
    return prepare_and_mine_l1_cpp_impl(T, kY, 2, {}, is_cat, {}, std::move(precoded), std::move(cs), std::move(cp),
                                        10, 0.0, 0.0, false, adaptive_cols, adaptive_results);
}

}  // namespace

TEST(fused_column_numeric_factors_and_reversal) {
    const L1Labels lab = l1_labels(kY, 8);
    const L1ColumnContext ctx{lab, 8, 2, 10000, false, false, true};
    // Falling integer column: raw edges 1, 2.5, 4, factors 2.5/4 and 1, correlation -1, so the
    // lower bin takes the larger factor.
    const L1Column i = l1_numeric_column({4, 4, 3, 3, 2, 2, 1, 1}, true, "i", 1, ctx);
    CHECK((i.all_edges == std::vector<double>{1.0, 2.5, 4.0}));
    CHECK((i.bin_factors == std::vector<double>{0.625, 1.0}));
    CHECK(near(i.corr, -1.0));
    CHECK((i.utility == std::vector<double>{1.0, 0.625}));
    CHECK((i.cached_bins == std::vector<std::uint8_t>{1, 1, 1, 1, 0, 0, 0, 0}));
    CHECK(i.label("i", 0) == "i=[1.000,2.500]");
    // Negative edges: the largest edge is below 0, the factors divide by 1 and make no item.
    const L1Column neg = l1_numeric_column({-4, -4, -3, -3, -2, -2, -1, -1}, true, "n", 0, ctx);
    CHECK(neg.utility[0] <= 0.0 && neg.utility[1] <= 0.0);
    // Missing cells: no cached bin, the highest code in the correlation.
    const L1Column c = l1_numeric_column({0, 1, 2, kNaN, 5, 6, 7, 8}, false, "c", 0, ctx);
    CHECK(c.cached_bins[3] == kNoCachedBin && c.col_min == 0.0 && c.col_range == 8.0);
}

TEST(fused_column_precoded_and_adaptive) {
    const L1Labels lab = l1_labels(kY, 8);
    const L1ColumnContext ctx{lab, 8, 2, 10000, true, false, true};
    const L1Column q = l1_precoded_column(std::vector<double>{0, 0, 1, 1, 2, 2, kNaN, 7.9}, "q", 2, ctx);
    CHECK(q.nb == 8 && q.all_edges.size() == 9 && q.all_edges[8] == 8.0);
    CHECK((q.cached_bins == std::vector<std::uint8_t>{0, 0, 1, 1, 2, 2, kNoCachedBin, 7}));
    CHECK(near(q.utility[0], q.corr / 8.0) && q.scores.size() == 1);
    // Adaptive: raw edges code raw values; the store keeps bin indices.
    const std::vector<double> edges = {-1.0, 10.0, 20.0};
    const L1Column a = l1_adaptive_column(std::vector<double>{-5, 3, 9.99, 10, 15, 20, 25, kNaN}, edges, "a", 0, ctx);
    CHECK((a.all_edges == std::vector<double>{0.0, 1.0, 2.0}) && a.nb == 2);
    CHECK((a.cached_bins == std::vector<std::uint8_t>{0, 0, 0, 1, 1, 1, 1, kNoCachedBin}));
    CHECK(a.label("a", 1) == "a=[1.000,2.000]");
    const L1Column none = l1_adaptive_column(std::vector<double>(8, 1.0), std::vector<double>{1.0}, "z", 0, ctx);
    CHECK(none.nb == 0 && (none.all_edges == std::vector<double>{0.0}) && none.utility.empty());
}

TEST(fused_column_categorical_damping_and_dummies) {
    const L1Labels lab = l1_labels(kY, 8);
    const L1ColumnContext ctx{lab, 8, 2, 10000, true, true, false};
    const std::vector<std::string> s = {"a", "a", "a", "b", "b", "b", "a", ""};
    const std::vector<bool> present = {true, true, true, true, true, true, true, false};
    const L1Column k = l1_categorical_column(CatColumn{&s, &present}, "k", 3, ctx);
    CHECK((k.categories == std::vector<std::string>{"a", "b"}));
    CHECK((k.cached_codes == std::vector<std::int32_t>{0, 0, 0, 1, 1, 1, 0, -1}));
    CHECK((k.score_names == std::vector<std::string>{"k_a", "k_b", "k_<NA>"}));
    // a: 4 rows, mean label 1/4 below 1/2: damped to 5 %; b: mean 2/3, kept.
    CHECK(k.utility[0] > 0.0 && k.utility[1] > 5.0 * k.utility[0]);
    const std::vector<std::string> s_short = {"a"};
    const std::vector<bool> p_short = {true};
    CHECK_THROWS(std::invalid_argument, "cat_raw_strs column 3 has fewer values than rows",
                 l1_categorical_column(CatColumn{&s_short, &p_short}, "k", 3, ctx));
}

TEST(fused_fit_adaptive_lists_ignore_what_they_cannot_use) {
    // Column 0 of values 0..7; the adaptive lists name it twice (the later result wins), a column
    // outside the table and a position without a result.
    std::vector<double> X;
    for (int i = 0; i < 8; ++i) X.insert(X.end(), {static_cast<double>(i), static_cast<double>(i % 2)});
    std::vector<ColAdaptResult> results(2);
    results[0].edges = {0.0, 7.0};
    results[1].edges = {0.0, 3.5, 7.0};
    const std::vector<std::int32_t> cols = {0, 0, 9, 1};
    const L1FitResult r = fit(X, 2, {}, &cols, &results);
    CHECK((r.td.is_precoded_v == std::vector<bool>{true, false}));
    CHECK((r.td.nb_col == std::vector<std::int32_t>{2, 2}));
    CHECK(r.td.item_map.at(1) == "col0=[0.000,1.000]");
    CHECK(r.adaptive_cols.empty());  // the entry point fills these, not the fit
}

TEST(fused_fit_setup_time_out_and_no_item) {
    std::vector<double> X(8, 1.0);
    const TableView<double> T{X.data(), 8, 1};
    CHECK_THROWS(std::runtime_error, "tarsel_timeout: prepare_and_mine_l1 setup exceeded timeout_s",
                 prepare_and_mine_l1_cpp(T, kY, 2, {}, {}, {}, {}, {}, {}, 10, 0.0, 1e-12, false));
    const L1FitResult r = prepare_and_mine_l1_cpp(T, kY, 2, {}, {}, {}, {}, {}, {}, 10, 0.0, 0.0, false);
    CHECK(r.patterns.empty() && r.coo_rows.empty() && r.td.RIU.empty() && r.td.item_twu.empty());
    CHECK(r.td.n_transactions == 8 && r.td.n_items == 1);
}

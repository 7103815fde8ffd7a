// The general fused fit's column preparation (factors, correlations and utilities, which the
// store does not show to Python) and the native entry's handling of inputs no binding passes.
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "check.hpp"
#include "scripted_clock.hpp"
#include "fused_l1/l1_columns.hpp"
#include "fused_l1/prepare_mine_l1.hpp"
#include "transactions/math.hpp"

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
    return prepare_and_mine_l1_cpp_impl(T, kY, 2, {}, is_cat, {}, std::move(precoded),
                                        l1_intern_cat_columns(std::move(cs), std::move(cp), T.n_rows), 10, 0.0, 0.0,
                                        false, adaptive_cols, adaptive_results);
}

}  // namespace

TEST(fused_column_numeric_factors_and_reversal) {
    const L1Labels lab = l1_labels(kY, 8);
    const L1ColumnContext ctx{lab, 8, 2, 10000, false, true};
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
    const L1ColumnContext ctx{lab, 8, 2, 10000, true, true};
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
    const L1ColumnContext ctx{lab, 8, 2, 10000, true, false};
    const std::vector<bool> present = {true, true, true, true, true, true, true, false};
    // Interned in first-seen order b, a; the column sorts its vocabulary and renumbers the codes.
    const std::vector<std::string> s = {"b", "a", "a", "b", "b", "b", "a", ""};
    const CatCodes interned = l1_intern_cat_column(CatColumn{&s, &present}, 3, 8);
    CHECK((interned.categories == std::vector<std::string>{"b", "a"}));
    const L1Column k = l1_categorical_column(interned, "k", 3, ctx);
    CHECK((k.categories == std::vector<std::string>{"a", "b"}));
    CHECK((k.cached_codes == std::vector<std::int32_t>{1, 0, 0, 1, 1, 1, 0, -1}));
    CHECK((k.score_names == std::vector<std::string>{"k_a", "k_b", "k_<NA>"}));
    // a: rows 1, 2, 6, mean label 1/3 below 1/2: damped to 5 %; b: rows 0, 3, 4, 5, mean 1/2, not
    // above the overall mean either: damped too.
    const std::vector<std::int32_t> ya = {0, 1, 1, 0, 0, 0, 1, 0}, yb = {1, 0, 0, 1, 1, 1, 0, 0};
    const std::vector<std::int32_t> y32 = {0, 0, 0, 0, 1, 1, 1, 1};
    CHECK(near(k.utility[0], 0.05 * nmi_binary_cpp(ya, y32)) && near(k.utility[1], 0.05 * nmi_binary_cpp(yb, y32)));
    const std::vector<std::string> s_short = {"a"};
    const std::vector<bool> p_short = {true};
    CHECK_THROWS(std::invalid_argument, "cat_raw_strs column 3 has fewer values than rows",
                 l1_intern_cat_column(CatColumn{&s_short, &p_short}, 3, 8));
    CHECK_THROWS(std::invalid_argument, "cat_raw_strs column 3 has fewer values than rows",
                 l1_categorical_column(CatCodes{{"a"}, {0}}, "k", 3, ctx));
    // No data: no vocabulary, no item, no "<NA>" score.
    const L1Column none = l1_categorical_column(CatCodes{}, "z", 0, ctx);
    CHECK(none.nb == 0 && none.utility.empty() && none.scores.empty() && (none.all_edges == std::vector<double>{0, 1}));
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

TEST(fused_column_categorical_counts_for_many_classes) {
    // 2000 categories x 50 classes exceed the counting tables' bound (4 x 20000 cells): the rows are
    // grouped by category instead; utilities and counts are the same rule either way.
    const std::int64_t n = 20000;
    std::vector<std::int64_t> y(n);
    std::vector<std::int32_t> y32(n);
    CatCodes cells;
    for (std::int64_t i = 0; i < n; ++i) {
        y[static_cast<std::size_t>(i)] = (i * 7) % 50;
        y32[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(y[static_cast<std::size_t>(i)]);
        cells.codes.push_back(i % 11 == 0 ? -1 : static_cast<std::int32_t>((i * 13) % 2000));
    }
    for (int c = 0; c < 2000; ++c) cells.categories.push_back(std::to_string(10000 + c));  // sorted already
    const L1Labels lab = l1_labels(y, n);
    const L1ColumnContext ctx{lab, n, 2, 10000, false, false};
    const L1Column col = l1_categorical_column(cells, "k", 0, ctx);
    double sum = 0.0;
    for (const auto v : y32) sum += static_cast<double>(v);
    for (const std::int32_t c : {0, 1, 977, 1999}) {
        std::vector<std::int32_t> ind(n);
        double sc = 0.0;
        std::int32_t rows = 0;
        for (std::int64_t i = 0; i < n; ++i) {
            const bool in = cells.codes[static_cast<std::size_t>(i)] == c;
            ind[static_cast<std::size_t>(i)] = in ? 1 : 0;
            if (in) {
                sc += static_cast<double>(y32[static_cast<std::size_t>(i)]);
                ++rows;
            }
        }
        double u = nmi_binary_cpp(ind, y32);
        if (!(static_cast<double>(n) * sc - static_cast<double>(rows) * sum > 0.0)) u *= 0.05;
        CHECK(near(col.utility[static_cast<std::size_t>(c)], u));
        CHECK(col.code_rows[static_cast<std::size_t>(c)] == rows);
    }
}

// Each stage's time check, with the deadline's clock scripted to pass at a chosen reading: the
// first reading sets the deadline, the set-up check reads once, the column loop once per 256
// columns, the scan once per 256 rows.
TEST(fused_fit_time_out_per_stage) {
    const std::int64_t n = 600, p = 2;
    std::vector<double> X(static_cast<std::size_t>(n * p));
    std::vector<std::int64_t> y(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        X[static_cast<std::size_t>(i * p)] = static_cast<double>(i % 17);
        X[static_cast<std::size_t>(i * p + 1)] = static_cast<double>((i * 7) % 23);
        y[static_cast<std::size_t>(i)] = i % 3 == 0;
    }
    const TableView<double> T{X.data(), n, p};
    auto run = [&](std::int64_t pass_at) {
        ScriptedClock sc(pass_at);
        return prepare_and_mine_l1_cpp_impl(T, y, 4, {}, {}, {}, {}, {}, 10, 0.0, 5.0, false, nullptr, nullptr,
                                            sc.clock());
    };
    CHECK_THROWS(std::runtime_error, "tarsel_timeout: prepare_and_mine_l1 setup exceeded timeout_s", run(1));
    CHECK_THROWS(std::runtime_error, "tarsel_timeout: prepare_and_mine_l1 column preparation exceeded timeout_s",
                 run(2));
    CHECK_THROWS(std::runtime_error, "tarsel_timeout: prepare_and_mine_l1 scan exceeded timeout_s", run(3));
    // Past every check (two scan readings, at rows 255 and 511): the fit completes.
    const L1FitResult done = run(6);
    CHECK(!done.patterns.empty());
    // No limit: the clock is never read, whatever it would say.
    ScriptedClock never(0);
    const L1FitResult free_run = prepare_and_mine_l1_cpp_impl(T, y, 4, {}, {}, {}, {}, {}, 10, 0.0, 0.0, false,
                                                              nullptr, nullptr, never.clock());
    CHECK(never.reads.load() == 0);
    CHECK(free_run.patterns.size() == done.patterns.size());
}

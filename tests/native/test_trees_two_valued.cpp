// Column shapes over a row set and the class counts of two-valued columns over row subsets.
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "check.hpp"
#include "trees/two_valued_columns.hpp"

namespace {

using tarsel::drex_core::ColumnShape;
using tarsel::drex_core::TwoValuedColumns;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

TEST(trees_two_valued_shapes) {
    // Six rows, eight columns; rows 4 and 5 are outside the classified set.
    const std::int64_t p = 8;
    const std::vector<double> X = {
        // 2-val   const  NaN    third  inf    -0/0   other row  unlisted
        3.0,      7.0,   1.0,   1.0,   1.0,   -0.0,  5.0,       0.0,
        -2.0,     7.0,   2.0,   2.0,   kInf,  1.0,   5.0,       1.0,
        3.0,      7.0,   kNaN,  3.0,   1.0,   0.0,   5.0,       0.0,
        -2.0,     7.0,   1.0,   1.0,   1.0,   1.0,   5.0,       1.0,
        9.0,      8.0,   1.0,   1.0,   1.0,   1.0,   kNaN,      1.0,
        9.0,      8.0,   1.0,   1.0,   1.0,   1.0,   6.0,       1.0,
    };
    const std::vector<int> columns = {0, 1, 2, 3, 4, 5, 6, 0, 5};
    const std::vector<std::int64_t> rows = {0, 1, 2, 3, 1};
    const TwoValuedColumns t(X.data(), 6, p, columns, rows);
    CHECK(t.shape(0) == ColumnShape::kTwoValued);
    CHECK(t.shape(1) == ColumnShape::kConstant);
    CHECK(t.shape(2) == ColumnShape::kOther);  // a NaN among the rows
    CHECK(t.shape(3) == ColumnShape::kOther);  // a third value
    CHECK(t.shape(4) == ColumnShape::kOther);  // an infinity
    CHECK(t.shape(5) == ColumnShape::kTwoValued);  // -0.0 and 0.0 are one value
    CHECK(t.shape(6) == ColumnShape::kConstant);  // values outside the rows do not count
    CHECK(t.shape(7) == ColumnShape::kOther);  // not listed
    CHECK(t.low(t.slot(0)) == -2.0 && t.high(t.slot(0)) == 3.0);
    CHECK(t.low(t.slot(5)) == 0.0 && t.high(t.slot(5)) == 1.0);
    // Rows 0, 2 and 2 again (class 0, 1, 1): column 0 is high in all three, column 5 in none.
    const std::vector<std::int8_t> labels = {0, 1, 1, 0, 0, 0};
    std::vector<std::int64_t> neg(static_cast<std::size_t>(t.slots())), pos(neg.size());
    t.count_high(std::vector<std::int64_t>{0, 2, 2}, labels.data(), neg.data(), pos.data());
    CHECK(neg[static_cast<std::size_t>(t.slot(0))] == 1 && pos[static_cast<std::size_t>(t.slot(0))] == 2);
    CHECK(neg[static_cast<std::size_t>(t.slot(5))] == 0 && pos[static_cast<std::size_t>(t.slot(5))] == 0);
}

TEST(trees_two_valued_counts_match_direct_counts) {
    // 70 columns (groups of eight consecutive columns and gathered ones), subsets of up to 3,000
    // rows with repeats, so the byte lanes are drained many times.
    const std::int64_t n = 2000, p = 75;
    std::mt19937_64 g(11);
    std::vector<double> X(static_cast<std::size_t>(n * p));
    std::vector<std::int8_t> labels(static_cast<std::size_t>(n));
    for (std::int64_t r = 0; r < n; ++r) {
        labels[static_cast<std::size_t>(r)] = static_cast<std::int8_t>(g() % 3 == 0 ? 0 : 5);
        for (std::int64_t c = 0; c < p; ++c) {
            const bool high = g() % (2 + c % 5) == 0;
            X[static_cast<std::size_t>(r * p + c)] =
                high ? 0.5 * static_cast<double>(c) + 1.0 : -static_cast<double>(c);
        }
    }
    std::vector<int> columns;
    for (int c = 0; c < 64; ++c) columns.push_back(c);
    for (int c = 74; c >= 69; --c) columns.push_back(c);
    std::vector<std::int64_t> all(static_cast<std::size_t>(n));
    for (std::int64_t r = 0; r < n; ++r) all[static_cast<std::size_t>(r)] = r;
    const TwoValuedColumns t(X.data(), n, p, columns, all);
    for (const std::size_t m :
         {std::size_t{0}, std::size_t{254}, std::size_t{255}, std::size_t{256}, std::size_t{3000}}) {
        std::vector<std::int64_t> rows(m);
        for (auto& r : rows) r = static_cast<std::int64_t>(g() % static_cast<std::uint64_t>(n));
        std::vector<std::int64_t> neg(static_cast<std::size_t>(t.slots())), pos(neg.size());
        t.count_high(rows, labels.data(), neg.data(), pos.data());
        bool same = true;
        for (const int c : columns) {
            same = same && t.shape(c) == ColumnShape::kTwoValued;
            std::int64_t want_neg = 0, want_pos = 0;
            for (const std::int64_t r : rows) {
                if (X[static_cast<std::size_t>(r * p + c)] > 0.0) {
                    ++(labels[static_cast<std::size_t>(r)] != 0 ? want_pos : want_neg);
                }
            }
            const auto s = static_cast<std::size_t>(t.slot(c));
            same = same && neg[s] == want_neg && pos[s] == want_pos;
        }
        CHECK(same);
    }
}

TEST(trees_two_valued_counts_do_not_carry_between_columns) {
    // Column 0 high on every row but the first, column 1 never beyond it, all rows one class: one
    // byte lane takes every row of the subset and must not spill into its neighbour's.
    const std::int64_t n = 600, p = 2;
    std::vector<double> X(static_cast<std::size_t>(n * p), 1.0);
    X[0] = 0.0;
    for (std::int64_t r = 1; r < n; ++r) X[static_cast<std::size_t>(r * p + 1)] = 0.0;
    const std::vector<std::int8_t> labels(static_cast<std::size_t>(n), 1);
    std::vector<std::int64_t> all(static_cast<std::size_t>(n));
    for (std::int64_t r = 0; r < n; ++r) all[static_cast<std::size_t>(r)] = r;
    const TwoValuedColumns t(X.data(), n, p, std::vector<int>{0, 1}, all);
    CHECK(t.shape(0) == ColumnShape::kTwoValued && t.shape(1) == ColumnShape::kTwoValued);
    for (const std::int64_t m : {255, 256, 511, 599}) {
        const std::vector<std::int64_t> rows(all.begin() + 1, all.begin() + 1 + m);
        std::vector<std::int64_t> neg(2), pos(2);
        t.count_high(rows, labels.data(), neg.data(), pos.data());
        CHECK(pos[static_cast<std::size_t>(t.slot(0))] == m && pos[static_cast<std::size_t>(t.slot(1))] == 0);
        CHECK(neg[0] == 0 && neg[1] == 0);
    }
}

// The lookahead's counting and scoring kernels: bit columns and their cell counts, the cell terms
// and their table, the gain bound and the scorings that skip columns by it, and the value sorts
// behind the thresholds.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "check.hpp"
#include "trees/bit_columns.hpp"
#include "trees/drex_counts.hpp"
#include "trees/drex_scoring.hpp"
#include "trees/value_order.hpp"

namespace {

using namespace tarsel::drex_core;

bool bit(const BitColumns& c, std::int64_t j, std::int64_t r) { return ((c.column(j)[r >> 6] >> (r & 63)) & 1u) != 0; }

// The gain rule written out: cells in ascending index, minus infinity below msl rows, clamped at 0.
double exact_score(const std::vector<std::int64_t>& neg, const std::vector<std::int64_t>& pos, std::int64_t msl) {
    std::vector<CellCount> cells;
    for (std::size_t c = 0; c < neg.size(); ++c) {
        if (neg[c] + pos[c] < msl) return kUnusable;
        cells.push_back({static_cast<double>(neg[c]), static_cast<double>(pos[c])});
    }
    return cells_ig_bits(cells);
}

}  // namespace

TEST(trees_cell_counts_match_direct_counts) {
    // 200 rows (a partial last word), 9 columns, 1 to 7 cells of any rows (overlapping masks).
    std::mt19937_64 g(5);
    const std::int64_t n = 200, m = 9;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n * m));
    for (auto& b : bytes) b = static_cast<std::uint8_t>(g() % 3 == 0 ? 0 : 1 + g() % 200);  // any nonzero byte is 1
    std::vector<std::int8_t> y(static_cast<std::size_t>(n));
    for (auto& v : y) v = static_cast<std::int8_t>(g() % 2 == 0 ? 0 : -3);
    const BitColumns pool = bit_columns_of_rows(bytes.data(), n, m);
    CHECK(pool.rows == n && pool.columns == m && pool.words == 4);
    const std::vector<std::uint64_t> positive = positive_rows(y.data(), n);
    for (std::int64_t j = 0; j < m; ++j) {
        for (std::int64_t r = 0; r < n; ++r) {
            CHECK(bit(pool, j, r) == (bytes[static_cast<std::size_t>(r * m + j)] != 0));
        }
    }
    const std::vector<std::int64_t> all = column_ones(pool, positive.data());
    for (const int cells : {1, 3, 7}) {
        std::vector<std::uint64_t> masks(static_cast<std::size_t>(pool.words * cells), 0);
        std::vector<std::vector<std::uint8_t>> in(static_cast<std::size_t>(cells), std::vector<std::uint8_t>(n));
        for (int c = 0; c < cells; ++c) {
            for (std::int64_t r = 0; r < n; ++r) {
                in[static_cast<std::size_t>(c)][static_cast<std::size_t>(r)] = g() % 2 == 0;
                if (in[static_cast<std::size_t>(c)][static_cast<std::size_t>(r)]) {
                    masks[static_cast<std::size_t>((r >> 6) * cells + c)] |= std::uint64_t{1} << (r & 63);
                }
            }
        }
        std::vector<std::int64_t> ones(static_cast<std::size_t>(2 * cells * m));
        count_cells(pool, masks.data(), cells, positive.data(), ones.data());
        for (std::int64_t j = 0; j < m; ++j) {
            std::int64_t want_all[2] = {0, 0};
            for (int c = 0; c < cells; ++c) {
                std::int64_t want[2] = {0, 0};
                for (std::int64_t r = 0; r < n; ++r) {
                    if (in[static_cast<std::size_t>(c)][static_cast<std::size_t>(r)] && bit(pool, j, r)) {
                        ++want[y[static_cast<std::size_t>(r)] != 0];
                    }
                }
                CHECK(ones[static_cast<std::size_t>((2 * c) * m + j)] == want[0]);
                CHECK(ones[static_cast<std::size_t>((2 * c + 1) * m + j)] == want[1]);
            }
            for (std::int64_t r = 0; r < n; ++r) {
                if (bit(pool, j, r)) ++want_all[y[static_cast<std::size_t>(r)] != 0];
            }
            CHECK(all[static_cast<std::size_t>(j)] == want_all[0] &&
                  all[static_cast<std::size_t>(m + j)] == want_all[1]);
        }
    }
}

TEST(trees_cell_terms_table_reads_what_the_rule_computes) {
    // Every entry of a table equals the term the gain rule adds, bit for bit; totals too large for
    // a table compute the same terms.
    const CellTerms table(37, 52, true), computed(37, 52, false), large(2000, 3000, true);
    CHECK(table.tabulated() && !computed.tabulated() && !large.tabulated());
    CHECK(table.parent() == cell_entropy_bits(37.0, 52.0));
    for (std::int64_t a = 0; a <= 37; ++a) {
        for (std::int64_t b = 0; b <= 52; ++b) {
            const double t = static_cast<double>(a + b);
            const double want =
                t > 0 ? (t / 89.0) * cell_entropy_bits(static_cast<double>(a), static_cast<double>(b)) : 0.0;
            CHECK(table(a, b) == want);
            CHECK(computed(a, b) == want);
        }
    }
    CHECK(large(1234, 17) == (1251.0 / 5000.0) * cell_entropy_bits(1234.0, 17.0));
    // Column scores from either are the kernels' scores.
    const std::int64_t tot[4] = {20, 30, 17, 22};
    const std::int64_t ones[4 * 2] = {3, 20, 11, 30, 9, 0, 12, 22};  // two columns, cell-major
    double from_table[2], from_rule[2];
    score_columns(tot, ones, 2, 2, 3, table, from_table);
    score_columns(tot, ones, 2, 2, 3, from_rule);
    CHECK(from_table[0] == from_rule[0] && from_table[1] == from_rule[1]);
    CHECK(from_rule[0] == exact_score({17, 3, 8, 9}, {19, 11, 10, 12}, 3));
    CHECK(from_rule[1] == kUnusable);  // column 1's cell (root 0, child 0) is empty
}

TEST(trees_gain_bound_is_never_below_the_gain) {
    // Cells of every shape around parents of every share, pure cells included (an infinite bound).
    std::mt19937_64 g(17);
    for (int trial = 0; trial < 20000; ++trial) {
        const int cells = trial % 2 == 0 ? 4 : 8;
        std::vector<std::int64_t> neg(static_cast<std::size_t>(cells)), pos(neg.size());
        std::int64_t tn = 0, tp = 0;
        const std::uint64_t spread = 1 + g() % 2000;
        for (int c = 0; c < cells; ++c) {
            neg[static_cast<std::size_t>(c)] = static_cast<std::int64_t>(g() % spread);
            pos[static_cast<std::size_t>(c)] =
                static_cast<std::int64_t>(trial % 3 == 0 ? g() % (spread / 8 + 1) : g() % spread);
            tn += neg[static_cast<std::size_t>(c)];
            tp += pos[static_cast<std::size_t>(c)];
        }
        if (tn == 0 || tp == 0) continue;
        const GainBound bound(tn, tp);
        const double b =
            cells == 4 ? bound.operator()<4>(neg.data(), pos.data()) : bound.operator()<8>(neg.data(), pos.data());
        CHECK(exact_score(neg, pos, 0) <= b * (1.0 + 1e-9) + 1e-12);
    }
    // Close to the gain when the cells hardly move off the parent's share.
    const std::int64_t neg[4] = {1000, 1010, 990, 1000}, pos[4] = {1000, 990, 1010, 1000};
    const GainBound bound(4000, 4000);
    const double gain = exact_score({1000, 1010, 990, 1000}, {1000, 990, 1010, 1000}, 0);
    CHECK(gain > 0 && bound.operator()<4>(neg, pos) < 1.01 * gain);
}

TEST(trees_pruned_scoring_keeps_the_best_columns) {
    // 3000 columns of four cells over 35,000 rows (no table): the columns a consumer keeping the
    // best k reads are exactly the best k of the full scoring, scores and order, ties to the lower
    // index; the skipped ones could not have entered.
    std::mt19937_64 g(23);
    const std::int64_t p = 3000, An = 12000, Ap = 8000, Bn = 9000, Bp = 6000;  // the root alone gains nothing
    std::vector<std::int64_t> a1n(p), a1p(p), b1n(p), b1p(p);
    // Columns of any shares, and columns that split each cell near its own share (gains of a few
    // millionths, bounds within a percent of them: the bar falls among near-equal gains).
    for (std::int64_t j = 0; j < p; ++j) {
        const bool near = j % 3 == 0;
        const auto wobble = [&] { return static_cast<std::int64_t>(g() % 41) - 20; };
        a1n[j] = near ? An / 2 + wobble() : static_cast<std::int64_t>(g() % 6000);
        a1p[j] = near ? Ap / 2 + wobble() : static_cast<std::int64_t>(g() % 4000);
        b1n[j] = near ? Bn / 2 + wobble() : static_cast<std::int64_t>(g() % 4500);
        b1p[j] = near ? Bp / 2 + wobble() : static_cast<std::int64_t>(g() % 5500);
        if (j % 97 == 5) a1n[j] = a1n[j - 1], a1p[j] = a1p[j - 1], b1n[j] = b1n[j - 1], b1p[j] = b1p[j - 1];  // ties
    }
    const auto cells_of = [&](std::int64_t j, std::int64_t* neg, std::int64_t* pos) {
        neg[0] = Bn - b1n[j], pos[0] = Bp - b1p[j];
        neg[1] = b1n[j], pos[1] = b1p[j];
        neg[2] = An - a1n[j], pos[2] = Ap - a1p[j];
        neg[3] = a1n[j], pos[3] = a1p[j];
    };
    const CellTerms terms(An + Bn, Ap + Bp, true);
    CHECK(!terms.tabulated());
    std::vector<double> full(p), pruned(p);
    score_demanded<4>(terms, 5, p, {}, cells_of, full.data());
    std::vector<std::int64_t> order(p);
    for (std::int64_t j = 0; j < p; ++j) order[j] = j;
    std::stable_sort(order.begin(), order.end(), [&](std::int64_t x, std::int64_t z) { return full[x] > full[z]; });
    std::int64_t skipped = 0;
    // Among the near columns alone too, where the bar sits among gains a bound barely exceeds.
    std::vector<std::uint8_t> near(p, 0);
    for (std::int64_t j = 0; j < p; j += 3) near[j] = 1;
    std::vector<std::int64_t> near_order;
    for (const std::int64_t j : order) {
        if (near[j]) near_order.push_back(j);
    }
    for (const std::int64_t keep : {1, 5, 16}) {
        KeptColumns best;
        score_demanded<4>(terms, 5, p, {keep, near.data()}, cells_of, pruned.data(), &best);
        CHECK(best.known && best.count == keep);
        for (std::int64_t k = 0; k < keep; ++k) CHECK(best.column[k] == near_order[k]);
        score_demanded<4>(terms, 5, p, {keep, nullptr}, cells_of, pruned.data(), &best);
        CHECK(best.known && best.count == keep);
        for (std::int64_t k = 0; k < keep; ++k) {
            CHECK(best.column[k] == order[k] && best.score[k] == full[order[k]]);
        }
        for (std::int64_t j = 0; j < p; ++j) {
            CHECK(pruned[j] == full[j] || (pruned[j] == kUnusable && full[j] < best.score[keep - 1]));
            skipped += pruned[j] != full[j];
        }
    }
    CHECK(skipped > p);  // the bound does skip most columns here
    // A column scoring under half a percent above the bar that k equal columns before it set must
    // still enter: the bound is no looser than that there.
    std::int64_t x = -1, z = -1;
    for (std::size_t k = 0; k + 1 < near_order.size() && x < 0; ++k) {
        const double hi = full[near_order[k]], lo = full[near_order[k + 1]];
        if (hi > lo && lo > 0 && hi < lo * 1.005) x = near_order[k + 1], z = near_order[k];
    }
    CHECK(x >= 0);
    if (x >= 0) {
        const std::int64_t keep = 4;
        const auto pick = [&](std::int64_t j) { return j < keep ? x : z; };
        KeptColumns best;
        std::vector<double> out(keep + 1);
        score_demanded<4>(terms, 5, keep + 1, {keep, nullptr},
                          [&](std::int64_t j, std::int64_t* neg, std::int64_t* pos) { cells_of(pick(j), neg, pos); },
                          out.data(), &best);
        CHECK(best.count == keep && best.column[0] == keep && best.score[0] == full[z]);
    }
    // A wanted mask: the best wanted column.
    std::vector<std::uint8_t> wanted(p, 0);
    for (std::int64_t j = 1; j < p; j += 2) wanted[j] = 1;
    KeptColumns best;
    score_demanded<4>(terms, 5, p, {1, wanted.data()}, cells_of, pruned.data(), &best);
    std::int64_t want = -1;
    for (std::int64_t j = 1; j < p; j += 2) {
        if (want < 0 || full[j] > full[want]) want = j;
    }
    CHECK(best.count == 1 && best.column[0] == want && pruned[0] == kUnusable);
}

TEST(trees_value_sorts_keep_the_zero_rule) {
    // Sorted values equal std::stable_sort's, with duplicates, infinities and both zeros: below
    // 1,024 values the zeros keep their input order, from 1,024 up -0.0 comes first (the order of
    // the row sort), so the distinct finite values keep the zero each rule puts first (the rule of
    // the number of finite values).
    std::mt19937_64 g(3);
    for (const std::size_t n : {5u, 63u, 64u, 700u, 1023u, 1024u, 1200u, 5000u}) {
        std::vector<double> v(n);
        for (auto& x : v) {
            const auto r = g() % 10;
            x = r == 0 ? 0.0 : r == 1 ? -0.0 : r == 2 ? std::numeric_limits<double>::infinity()
                                              : static_cast<double>(static_cast<std::int64_t>(g() % 400) - 200) / 8.0;
        }
        v[0] = 0.0;
        std::vector<double> want = v;
        std::stable_sort(want.begin(), want.end());
        if (n >= 1024) {
            std::vector<ValueRow> rows;
            for (const double x : v) rows.push_back({x, 0});
            std::vector<ValueRow> scratch;
            sort_by_value(rows, scratch);
            for (std::size_t i = 0; i < n; ++i) want[i] = rows[i].value;
        }
        std::vector<double> got = v;
        SortScratch s;
        sort_values(got, s);
        bool same = true;
        for (std::size_t i = 0; i < n; ++i) {
            same = same && std::signbit(got[i]) == std::signbit(want[i]) && got[i] == want[i];
        }
        CHECK(same);
        std::vector<double> distinct;
        distinct_finite_values(v.data(), static_cast<std::int64_t>(n), s, distinct);
        const auto zero = std::find(distinct.begin(), distinct.end(), 0.0);
        const auto finite = std::count_if(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
        CHECK(zero != distinct.end() && std::signbit(*zero) == (finite >= 1024));
    }
}

// The L=2 miners' pair loop: what it costs follows the pairs of items that share a row, counted
// rather than timed, and the results do not depend on how many ids lie unused between the items.
#include <algorithm>
#include <cstdint>
#include <tuple>
#include <vector>

#include "check.hpp"
#include "omp_team.hpp"
#include "mining/mining_l2.hpp"

using namespace tarsel;

namespace {

using Entry = std::tuple<double, std::vector<std::int32_t>, double>;

// The patterns with item `from` named `to`.
std::vector<Entry> entries(const std::vector<PatternEntry>& ps, std::int32_t from = 0, std::int32_t to = 0) {
    std::vector<Entry> out;
    for (const PatternEntry& p : ps) {
        std::vector<std::int32_t> items = p.items;
        for (std::int32_t& i : items) i = i == from ? to : i;
        out.emplace_back(p.utility, items, p.ig);
    }
    return out;
}

// The same, sorted: a team lays its list out in an order of its own.
std::vector<Entry> sorted(std::vector<Entry> es) {
    std::sort(es.begin(), es.end());
    return es;
}

// Items 1, 2, 3 and `last` in four rows, every id its own column; the ids between 3 and `last`
// occur nowhere. Four pairs share a row: (1, 2), (1, last), (2, 3), (1, 3).
TransactionDataCpp four_rows(std::int32_t last, std::int32_t n_items) {
    const ExplicitTransactions rows = {{{1, 1.0}, {2, 2.0}}, {{1, 0.5}, {last, 1.0}}, {{2, 1.0}, {3, 1.0}}, {{1, 1.0}, {3, 2.0}}};
    std::vector<std::int32_t> item_col(static_cast<std::size_t>(n_items));
    for (std::int32_t i = 0; i < n_items; ++i) item_col[static_cast<std::size_t>(i)] = i;
    return make_transaction_data_from_transactions(rows, n_items, item_col);
}

}  // namespace

// 20000 ids (the cells of an outer rank are counted: a block holds 13 ranks) and 10^6 ids (pair
// figures from merges): the partners listed, the rows the cell passes walk and the patterns are
// those of the same store with 24 ids, whatever the team. K = 20 keeps the starting threshold at 0
// in both, so every unused id is promising.
TEST(l2_pair_loop_costs_the_rows_shared_not_the_ids) {
    const std::vector<std::int32_t> y = {0, 1, 0, 1};
    const TransactionDataCpp small = four_rows(4, 24);
    const std::vector<std::int32_t> cols = {0};
    const auto want = mine_patterns_l2_cpp(small, y, 2, 20, 0.0, 0.0);
    const auto want_v2 = mine_patterns_l2_augmented_patterns_v2_cpp(small, y, 2, 20, 0.0, cols, 0.0);
    CHECK(want.size() == 5 && want_v2.size() == 5);
    for (const std::int32_t last : {20000, 1000000}) {
        const TransactionDataCpp td = four_rows(last, last);
        for (const int threads : {1, 4}) {
            const TeamSize team(threads);
            l2_detail::L2RunStats st;
            const auto got = l2_detail::mine_patterns_l2_with_stats(td, y, 2, 20, 0.0, 0.0, {}, &st);
            CHECK(sorted(entries(got)) == sorted(entries(want, 4, last)));
            CHECK(st.partners <= 6);       // at most every item with a row above each outer item
            CHECK(st.cell_rows <= 4 * 4);  // each of at most four ranges with an item walks four rows
            l2_detail::L2RunStats sv;
            const auto got_v2 =
                l2_detail::mine_patterns_l2_augmented_patterns_v2_with_stats(td, y, 2, 20, 0.0, cols, 0.0, {}, &sv);
            CHECK(entries(got_v2) == entries(want_v2, 4, last));
            CHECK(sv.partners <= 6 && sv.cell_rows <= 4 * 4);
        }
    }
}

namespace {

// m items of one column held by two rows each (ids 5 ..), every row also holding one of four items
// of other columns (ids 1 .. 4, by row mod 4): 2m pairs share a row, among (m + 4)^2 / 2.
TransactionDataCpp id_like(std::int32_t m, std::vector<std::int32_t>& y) {
    ExplicitTransactions rows;
    y.clear();
    for (std::int32_t t = 0; t < 2 * m; ++t) {
        rows.push_back({{1 + t % 4, 1.0 + 0.25 * (t % 3)}, {5 + t / 2, 0.5 + 0.125 * (t % 5)}});
        y.push_back((t % 3) == 0 ? 1 : 0);
    }
    std::vector<std::int32_t> item_col = {0, 1, 2, 3};
    item_col.resize(static_cast<std::size_t>(m) + 4, 4);
    return make_transaction_data_from_transactions(rows, m + 4, item_col);
}

}  // namespace

// Every item starts pairs (K = all): each outer item lists the partners found in its two rows, not
// the thousands of items above it, and a range of outer items walks the rows holding them, not all
// rows (at most eight times its rows: a range holding an eighth of the rows walks them all).
TEST(l2_partners_and_cell_rows_follow_the_rows_of_each_item) {
    std::vector<std::int32_t> y;
    const std::int32_t m = 6000;
    const TransactionDataCpp td = id_like(m, y);
    const std::int64_t entries = 2 * (2 * m);
    const std::vector<std::int32_t> cols = {1};
    for (const int threads : {1, 4}) {
        const TeamSize team(threads);
        l2_detail::L2RunStats st;
        const auto got = l2_detail::mine_patterns_l2_with_stats(td, y, 2, 2147483647, -1.0, 0.0, {}, &st);
        CHECK(got.size() > static_cast<std::size_t>(2 * m));  // the pairs were joined
        CHECK(st.partners <= 2 * m + 6);
        CHECK(st.cell_rows <= 8 * entries);
        l2_detail::L2RunStats sv;
        l2_detail::mine_patterns_l2_augmented_patterns_v2_with_stats(td, y, 2, 2147483647, -1.0, cols, 0.0, {}, &sv);
        CHECK(sv.partners <= 2 * m + 6 && sv.cell_rows <= 8 * entries);
    }
}

// Reading rows: promising occurrences, their utilities, the rank-sorted gather and the blocked fill.
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <tuple>
#include <vector>

#include "check.hpp"
#include "omp_team.hpp"
#include "mining/row_scan.hpp"
#include "transactions/transaction.hpp"

using namespace tarsel;

namespace {

using Occurrence = std::tuple<std::size_t, std::int32_t, std::int32_t, double>;  // position, id, rank, u

std::vector<Occurrence> occurrences(const TransactionDataCpp& td, std::size_t t, const std::vector<std::int32_t>& rank,
                                    std::span<const double> item_iu) {
    std::vector<Occurrence> out;
    for_each_promising_utility(td, t, rank, item_iu, [&](std::size_t p, std::int32_t id, std::int32_t r, double u) {
        out.emplace_back(p, id, r, u);
    });
    return out;
}

}  // namespace

// Ids out of 1 .. n_items and ids without a rank are passed over; [-1] and [] hold nothing. A
// position past the row's stored utilities takes the item's item_iu entry, or 0 beyond item_iu.
TEST(promising_occurrences_and_their_utilities) {
    TransactionDataCpp td;
    td.item_twu = {1, 1, 1, 1};
    td.item_iu = {10, 20, 30};
    td.transactions = {{3, 0, 1, 9, 2, -4, 4, 1}, {-1}, {}, {4, 2}};
    td.tx_utilities = {{0.5, 0.6, 0.7}};
    const std::vector<std::int32_t> rank{-1, 2, -1, 0, 1};  // item 2 is not promising
    const std::vector<Occurrence> row0{{0, 3, 0, 0.5}, {2, 1, 2, 0.7}, {6, 4, 1, 0.0}, {7, 1, 2, 10.0}};
    CHECK(occurrences(td, 0, rank, td.item_iu) == row0);
    CHECK(occurrences(td, 1, rank, td.item_iu).empty());
    CHECK(occurrences(td, 2, rank, td.item_iu).empty());
    // Without stored utilities for the row; an item_iu view left empty gives 0.
    CHECK(occurrences(td, 3, rank, td.item_iu) == (std::vector<Occurrence>{{0, 4, 1, 0.0}}));
    CHECK(std::get<3>(occurrences(td, 0, rank, {}).back()) == 0.0);
}

// Sorted by rank, occurrences of one rank (an id held twice) in row order.
TEST(gather_by_rank_is_stable) {
    TransactionDataCpp td;
    td.item_twu = {1, 1, 1};
    td.transactions = {{2, 3, 1, 2, 3}};
    td.tx_utilities = {{1, 2, 3, 4, 5}};
    const std::vector<std::int32_t> rank{-1, 0, 2, 1};
    std::vector<RankedUtility> out;
    CHECK(gather_by_rank(td, 0, rank, out) == 5);
    std::vector<std::pair<std::int32_t, double>> got;
    for (std::size_t k = 0; k < 5; ++k) got.emplace_back(out[k].rank, out[k].u);
    CHECK(got == (std::vector<std::pair<std::int32_t, double>>{{0, 3}, {1, 2}, {1, 5}, {2, 1}, {2, 4}}));
}

// Through the rank bitmap, the same entries in the same order as the insertion sort: rows of
// distinct ranks close together (walked from the bitmap), ranks spread over many words and ids held
// twice (both sorted by insertion), and the bitmap clear again after every row.
TEST(gather_by_rank_through_the_bitmap_matches_the_insertion_sort) {
    std::mt19937 rng(5);
    for (const std::int32_t n_ranks : {7, 64, 300, 5000}) {
        TransactionDataCpp td;
        td.item_twu.assign(static_cast<std::size_t>(n_ranks) + 3, 1.0);
        std::vector<std::int32_t> rank(td.item_twu.size() + 1, -1);
        for (std::int32_t id = 1; id <= n_ranks; ++id) rank[static_cast<std::size_t>(id)] = (id * 7919) % n_ranks;
        for (int t = 0; t < 400; ++t) {
            std::vector<std::int32_t> ids;
            std::vector<double> us;
            const int len = static_cast<int>(rng() % 12);
            const auto spread = static_cast<std::uint32_t>(t % 3 == 0 ? n_ranks + 3 : std::min(n_ranks + 3, 40));
            for (int k = 0; k < len; ++k) {
                ids.push_back(static_cast<std::int32_t>(rng() % spread) + 1);
                us.push_back(static_cast<double>(rng() % 1000) / 8.0);
            }
            if (t % 5 != 4) {  // distinct ids in most rows
                std::sort(ids.begin(), ids.end());
                ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
                std::shuffle(ids.begin(), ids.end(), rng);
                us.resize(ids.size());
            }
            td.transactions.push_back(ids);
            td.tx_utilities.push_back(us);
        }
        RankBitmap sorter(n_ranks);
        CHECK(!sorter.bits.empty());
        std::vector<RankedUtility> want, got;
        for (std::size_t t = 0; t < td.transactions.size(); ++t) {
            const std::size_t m = gather_by_rank(td, t, rank, want);
            CHECK(gather_by_rank(td, t, rank, got, sorter) == m);
            bool same = true;
            for (std::size_t k = 0; k < m; ++k) same = same && got[k].rank == want[k].rank && got[k].u == want[k].u;
            CHECK(same);
        }
        CHECK(std::all_of(sorter.bits.begin(), sorter.bits.end(), [](std::uint64_t w) { return w == 0; }));
    }
}

namespace {

struct Lists {
    std::vector<std::vector<std::int64_t>> rows;
    std::vector<std::vector<double>> u, above_sum, above_max;
    std::vector<std::int64_t> row_entry;  // per row: the entry offset the fill reported
};

// The lists a single pass over the rows builds, walking each row's items from the highest rank down.
Lists serial_lists(const TransactionDataCpp& td, const std::vector<std::int32_t>& rank, std::int64_t n) {
    Lists L;
    L.rows.resize(static_cast<std::size_t>(n));
    L.u = L.above_sum = L.above_max = std::vector<std::vector<double>>(static_cast<std::size_t>(n));
    std::vector<RankedUtility> occ;
    std::int64_t entry = 0;
    for (std::size_t t = 0; t < td.transactions.size(); ++t) {
        const std::size_t m = gather_by_rank(td, t, rank, occ);
        L.row_entry.push_back(entry);
        entry += static_cast<std::int64_t>(m);
        double s = 0, mx = 0;
        for (std::size_t k = m; k-- > 0;) {
            const auto r = static_cast<std::size_t>(occ[k].rank);
            L.rows[r].push_back(static_cast<std::int64_t>(t));
            L.u[r].push_back(occ[k].u);
            L.above_sum[r].push_back(s);
            L.above_max[r].push_back(mx);
            s += occ[k].u;
            if (occ[k].u > mx) mx = occ[k].u;
        }
    }
    return L;
}

struct Writer {
    Lists& L;
    void row(std::int64_t t, std::span<const RankedUtility>, std::int64_t entry) {
        L.row_entry[static_cast<std::size_t>(t)] = entry;
    }
    void put(std::int32_t rank, std::size_t at, std::int64_t t, double u, double s, double mx) {
        const auto r = static_cast<std::size_t>(rank);
        L.rows[r][at] = t;
        L.u[r][at] = u;
        L.above_sum[r][at] = s;
        L.above_max[r][at] = mx;
    }
};

}  // namespace

// Whatever the block size and the team, the fill gives the lists of a single pass, in row order; the
// density and the entry offsets agree with the rows; a stop rule ends both passes.
TEST(blocked_fill_matches_a_single_pass) {
    std::mt19937 rng(11);
    ExplicitTransactions tx;
    for (int t = 0; t < 3000; ++t) {
        std::vector<std::pair<std::int32_t, double>> row;
        const int len = static_cast<int>(rng() % 6);
        for (int k = 0; k < len; ++k) row.emplace_back(static_cast<std::int32_t>(rng() % 12) + 1, (rng() % 100) / 10.0);
        if (t % 97 == 0) row = {{-1, 0.0}};
        tx.push_back(row);
    }
    const TransactionDataCpp td = make_transaction_data_from_transactions(tx, 12, {});
    std::vector<std::int32_t> rank(13, -1);
    for (std::int32_t id = 1; id <= 12; ++id) rank[static_cast<std::size_t>(id)] = id % 3 == 0 ? -1 : (id * 5) % 13 % 8;
    const std::int64_t n = 8;
    const Lists want = serial_lists(td, rank, n);
    const auto never = [](std::int64_t, std::uint64_t&) { return false; };
    for (const int threads : {1, 3}) {
        const TeamSize team(threads);
        for (const std::int64_t rows : {1, 256, 1000, 5000}) {
            const RowBlocks blocks{(3000 + rows - 1) / rows, rows, 3000};
            BlockCounts counts;
            CHECK(count_by_block(td, rank, n, blocks, never, counts));
            Lists got;
            got.rows.resize(static_cast<std::size_t>(n));
            got.u = got.above_sum = got.above_max = std::vector<std::vector<double>>(static_cast<std::size_t>(n));
            got.row_entry.assign(3000, -1);
            place_lists(counts, threads > 1, [&](std::int64_t r, std::int64_t len) {
                const auto z = static_cast<std::size_t>(len);
                got.rows[static_cast<std::size_t>(r)].resize(z);
                got.u[static_cast<std::size_t>(r)].resize(z);
                got.above_sum[static_cast<std::size_t>(r)].resize(z);
                got.above_max[static_cast<std::size_t>(r)].resize(z);
            });
            CHECK(fill_by_block(td, rank, blocks, counts, never, [&](std::int64_t) { return Writer{got}; }));
            CHECK(got.rows == want.rows && got.u == want.u && got.above_sum == want.above_sum &&
                  got.above_max == want.above_max && got.row_entry == want.row_entry);
            std::int64_t ids = 0, with = 0;
            for (std::size_t t = 0; t < 3000; ++t) {
                std::int64_t c = 0;
                for_each_promising(td.transactions[t], rank, [&](std::size_t, std::int32_t, std::int32_t) { ++c; });
                ids += c;
                with += c > 0;
            }
            CHECK(counts.total_entries() == ids);
            CHECK(counts.density() == (static_cast<double>(ids) / static_cast<double>(with)) / 8.0);
        }
    }
    const RowBlocks blocks{3, 1000, 3000};
    BlockCounts counts;
    CHECK(!count_by_block(td, rank, n, blocks, [](std::int64_t t, std::uint64_t&) { return t == 2500; }, counts));
}

// Reading the store's rows: which positions of a row hold a promising item (the empty-row test, the
// id range, the rank lookup) and their utilities, a row's promising items sorted by rank, and the
// two-pass blocked fill that lays every row's occurrences out in per-rank lists in row order
// whatever the thread count. No pybind11 here.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "module/omp_region.hpp"
#include "transactions/transaction.hpp"

namespace tarsel {

// A row with no ids, or exactly the single id -1, holds no usable item and is skipped by every scan.
inline bool is_empty_row(const std::vector<std::int32_t>& row) {
    return row.empty() || (row.size() == 1 && row[0] == -1);
}

// fn(p, id, rank) for every position p of the row whose id is promising: 0 < id <= n_items and
// rank[id] >= 0, with `rank` the rank table of n_items + 1 entries. In row order; an empty row has
// none.
template <class Fn>
inline void for_each_promising(const std::vector<std::int32_t>& row, std::span<const std::int32_t> rank, Fn&& fn) {
    if (is_empty_row(row)) return;
    const auto ids = static_cast<std::int64_t>(rank.size());
    const std::int32_t* rk = rank.data();
    for (std::size_t p = 0; p < row.size(); ++p) {
        const std::int32_t id = row[p];
        if (id <= 0 || id >= ids) continue;
        const std::int32_t r = rk[id];
        if (r >= 0) fn(p, id, r);
    }
}

// The utility of each position of one row: the store's own per-row utility where it holds one,
// else the item's entry of `item_iu` when the id lies within it, else 0 (the store's utility_at
// rule, with item_iu given by the caller, who may pass less than the store holds).
class RowUtilities {
public:
    RowUtilities(const TransactionDataCpp& td, std::size_t t, std::span<const double> item_iu) : item_iu_(item_iu) {
        if (t < td.tx_utilities.size()) {
            stored_ = td.tx_utilities[t].data();
            n_stored_ = td.tx_utilities[t].size();
        }
    }
    double at(std::size_t p, std::int32_t id) const {
        if (p < n_stored_) return stored_[p];
        const auto i = static_cast<std::size_t>(id - 1);
        return i < item_iu_.size() ? item_iu_[i] : 0.0;
    }

private:
    const double* stored_ = nullptr;
    std::size_t n_stored_ = 0;
    std::span<const double> item_iu_;
};

// fn(p, id, rank, u) for the promising positions of row t, u by RowUtilities.
template <class Fn>
inline void for_each_promising_utility(const TransactionDataCpp& td, std::size_t t, std::span<const std::int32_t> rank,
                                       std::span<const double> item_iu, Fn&& fn) {
    const RowUtilities u(td, t, item_iu);
    for_each_promising(td.transactions[t], rank,
                       [&](std::size_t p, std::int32_t id, std::int32_t r) { fn(p, id, r, u.at(p, id)); });
}
template <class Fn>
inline void for_each_promising_utility(const TransactionDataCpp& td, std::size_t t, std::span<const std::int32_t> rank,
                                       Fn&& fn) {
    for_each_promising_utility(td, t, rank, td.item_iu, std::forward<Fn>(fn));
}

// Asks the cache for row t's ids and stored utilities ahead of their use: a row is two separate
// allocations, which the hardware does not fetch ahead by itself.
inline void prefetch_row(const TransactionDataCpp& td, std::size_t t) {
    const auto& ids = td.transactions[t];
    const char* p = reinterpret_cast<const char*>(ids.data());
    for (std::size_t b = 0; b < ids.size() * sizeof(std::int32_t); b += 64) __builtin_prefetch(p + b);
    if (t < td.tx_utilities.size()) {
        const auto& us = td.tx_utilities[t];
        const char* q = reinterpret_cast<const char*>(us.data());
        for (std::size_t b = 0; b < us.size() * sizeof(double); b += 64) __builtin_prefetch(q + b);
    }
}

// Stable insertion sort of a row's entries by their `rank` member: rows are short, so this beats a
// general sort and keeps equal ranks (repeated ids) in row order.
template <class Entry>
void sort_row_by_rank(std::span<Entry> entries) {
    for (std::size_t k = 1; k < entries.size(); ++k) {
        const Entry v = entries[k];
        std::size_t h = k;
        while (h > 0 && entries[h - 1].rank > v.rank) {
            entries[h] = entries[h - 1];
            --h;
        }
        entries[h] = v;
    }
}

// One promising occurrence of a row: its rank and its utility.
struct RankedUtility {
    std::int32_t rank;
    double u;
};

// The promising occurrences of row t sorted stably by rank into `out` (grown to the row's length as
// needed); returns their number.
inline std::size_t gather_by_rank(const TransactionDataCpp& td, std::size_t t, std::span<const std::int32_t> rank,
                                  std::vector<RankedUtility>& out) {
    const std::size_t len = td.transactions[t].size();
    if (out.size() < len) out.resize(len);
    RankedUtility* o = out.data();
    std::size_t m = 0;
    for_each_promising_utility(td, t, rank, [&](std::size_t, std::int32_t, std::int32_t r, double u) {
        // insertion in place, after the occurrences of equal rank
        std::size_t h = m++;
        while (h > 0 && o[h - 1].rank > r) {
            o[h] = o[h - 1];
            --h;
        }
        o[h] = RankedUtility{r, u};
    });
    return m;
}

// Scratch of the gather below for ranks 0 .. n_ranks - 1: a bitmap of the ranks a row holds (all
// clear between rows) and their utilities by rank. Empty (the insertion sort alone) above
// kRankBitmapMaxRanks ranks.
struct RankBitmap {
    static constexpr std::int64_t kRankBitmapMaxRanks = 65536;
    std::vector<std::uint64_t> bits;
    std::vector<double> u;

    RankBitmap() = default;
    explicit RankBitmap(std::int64_t n_ranks) {
        if (n_ranks <= 0 || n_ranks > kRankBitmapMaxRanks) return;
        bits.assign(static_cast<std::size_t>((n_ranks + 63) / 64), 0);
        u.resize(static_cast<std::size_t>(n_ranks));
    }
};

// The same gather, sorted through the bitmap: a row whose ranks are distinct and lie within a few
// words per item is emitted by walking the set bits, without the data-dependent moves of an
// insertion sort; any other row (an id held twice, ranks spread too far) is insertion-sorted.
inline std::size_t gather_by_rank(const TransactionDataCpp& td, std::size_t t, std::span<const std::int32_t> rank,
                                  std::vector<RankedUtility>& out, RankBitmap& sorter) {
    const std::size_t len = td.transactions[t].size();
    if (out.size() < len) out.resize(len);
    RankedUtility* o = out.data();
    std::size_t m = 0;
    for_each_promising_utility(td, t, rank, [&](std::size_t, std::int32_t, std::int32_t r, double u) {
        o[m++] = RankedUtility{r, u};
    });
    if (m < 2) return m;
    if (sorter.bits.empty()) {
        sort_row_by_rank(std::span<RankedUtility>(o, m));
        return m;
    }
    std::uint64_t* bits = sorter.bits.data();
    std::size_t w_lo = sorter.bits.size(), w_hi = 0;
    std::uint64_t repeated = 0;
    for (std::size_t k = 0; k < m; ++k) {
        const auto r = static_cast<std::size_t>(o[k].rank);
        const std::size_t w = r >> 6;
        const std::uint64_t bit = std::uint64_t{1} << (r & 63);
        repeated |= bits[w] & bit;
        bits[w] |= bit;
        sorter.u[r] = o[k].u;
        w_lo = std::min(w_lo, w);
        w_hi = std::max(w_hi, w);
    }
    if (repeated != 0 || w_hi - w_lo > 2 * m + 16) {
        for (std::size_t k = 0; k < m; ++k) bits[static_cast<std::size_t>(o[k].rank) >> 6] = 0;
        sort_row_by_rank(std::span<RankedUtility>(o, m));
        return m;
    }
    std::size_t j = 0;
    for (std::size_t w = w_lo; w <= w_hi; ++w) {
        std::uint64_t word = bits[w];
        bits[w] = 0;
        while (word != 0) {
            const auto r = static_cast<std::int32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(word)));
            o[j++] = RankedUtility{r, sorter.u[static_cast<std::size_t>(r)]};
            word &= word - 1;
        }
    }
    return m;
}

// ---------------------------------------------------------------------------------------------
// Two-pass blocked list fill
// ---------------------------------------------------------------------------------------------

// How many rows ahead the fill asks for a row's data.
inline constexpr std::int64_t kPrefetchRows = 4;

// Consecutive rows cut into `count` blocks of `rows` rows (the last one shorter).
struct RowBlocks {
    std::int64_t count = 0;
    std::int64_t rows = 1;
    std::int64_t n_rows = 0;

    std::int64_t begin(std::int64_t b) const { return b * rows; }
    std::int64_t end(std::int64_t b) const { return std::min(n_rows, (b + 1) * rows); }
};

// What the first pass counts per block, and where the second pass writes.
struct BlockCounts {
    std::int64_t n_ranks = 0;
    // Block-major, block b and rank r at b x n_ranks + r: the block's occurrences of the rank, and
    // after place_lists the position in the rank's list where the block's first one goes.
    std::vector<std::int64_t> at;
    std::vector<std::int64_t> entries;    // per block: its promising occurrences
    std::vector<std::int64_t> rows_with;  // per block: rows holding a promising item
    // After place_lists, per block and one more: where the block's first occurrence stands among all
    // occurrences in row order (the last entry: their number).
    std::vector<std::int64_t> entry_begin;

    // Promising occurrences per row holding one, divided by the number of ranks; 1.0 when no row
    // holds one. The same sums, so the same value, as a serial pass over the rows.
    double density() const {
        std::int64_t sum = 0;
        std::int64_t rows = 0;
        for (std::size_t b = 0; b < rows_with.size(); ++b) {
            sum += entries[b];
            rows += rows_with[b];
        }
        if (rows == 0) return 1.0;
        return (static_cast<double>(sum) / static_cast<double>(rows)) / static_cast<double>(n_ranks);
    }
    std::int64_t total_entries() const { return entry_begin.empty() ? 0 : entry_begin.back(); }
};

// Per-thread scratch of both passes; `steps` is the thread's step counter for the stop rule.
struct BlockScratch {
    std::vector<RankedUtility> occ;
    std::vector<std::int64_t> cursor;
    RankBitmap sorter;
    std::uint64_t steps = 0;
};

// First pass: per block and rank the promising occurrences, per block the rows holding one. Before
// each row, stop(t, steps) applies the caller's deadline rule (steps: the thread's counter); once it
// answers true the pass ends. Returns false when it stopped.
template <class Stop>
bool count_by_block(const TransactionDataCpp& td, std::span<const std::int32_t> rank, std::int64_t n_ranks,
                    const RowBlocks& blocks, Stop&& stop, BlockCounts& out) {
    const auto nb = static_cast<std::size_t>(blocks.count);
    out.n_ranks = n_ranks;
    out.at.assign(nb * static_cast<std::size_t>(n_ranks), 0);
    out.entries.assign(nb, 0);
    out.rows_with.assign(nb, 0);
    OmpRegion region;
    parallel_for_each(region, blocks.count, blocks.count > 1, Schedule::Dynamic, 1, [] { return BlockScratch{}; },
                      [&](BlockScratch& s, std::int64_t b) {
                          std::int64_t* cnt = out.at.data() + b * n_ranks;
                          std::int64_t ids = 0;
                          std::int64_t rows_with = 0;
                          for (std::int64_t t = blocks.begin(b); t < blocks.end(b); ++t) {
                              if (stop(t, s.steps)) {
                                  region.halt();
                                  break;
                              }
                              std::int64_t c = 0;
                              for_each_promising(td.transactions[static_cast<std::size_t>(t)], rank,
                                                 [&](std::size_t, std::int32_t, std::int32_t r) {
                                                     ++cnt[r];
                                                     ++c;
                                                 });
                              ids += c;
                              rows_with += c > 0 ? 1 : 0;
                          }
                          out.entries[static_cast<std::size_t>(b)] = ids;
                          out.rows_with[static_cast<std::size_t>(b)] = rows_with;
                      });
    region.rethrow_if_failed();
    return !region.stopped();
}

// Between the passes: turns the counts into write positions (prefix sums over the blocks, per rank
// and for the entries; the density stays readable) and calls size_list(r, length) once per rank, on a team when
// `parallel`, so that the first touch of each list's memory is spread over the threads.
template <class SizeList>
void place_lists(BlockCounts& c, bool parallel, SizeList&& size_list) {
    const auto nb = static_cast<std::int64_t>(c.entries.size());
    const std::int64_t n = c.n_ranks;
    OmpRegion region;
    parallel_for_each(region, n, parallel, Schedule::Dynamic, 4, [] { return 0; }, [&](int, std::int64_t r) {
        std::int64_t run = 0;
        for (std::int64_t b = 0; b < nb; ++b) {
            std::int64_t& at = c.at[static_cast<std::size_t>(b * n + r)];
            const std::int64_t here = at;
            at = run;
            run += here;
        }
        size_list(r, run);
    });
    region.rethrow_if_failed();
    c.entry_begin.assign(c.entries.size() + 1, 0);
    for (std::size_t b = 0; b < c.entries.size(); ++b) c.entry_begin[b + 1] = c.entry_begin[b] + c.entries[b];
}

// Second pass: every block walks its rows in order. For each row the block's writer gets
// row(t, occ, entry) with the row's promising occurrences sorted by rank (empty for a row without
// one) and the position of its first occurrence among all occurrences in row order, then
// put(rank, at, t, u, above_sum, above_max) for its occurrences from the highest rank down, `at`
// the occurrence's place in its rank's list and above_sum / above_max the sum and the largest of
// the utilities walked before it in the row (0 for the first). writer_for(b) makes a block's writer
// on the thread that fills the block. stop is the rule of count_by_block; returns false when it
// stopped.
template <class Stop, class WriterFor>
bool fill_by_block(const TransactionDataCpp& td, std::span<const std::int32_t> rank, const RowBlocks& blocks,
                   const BlockCounts& c, Stop&& stop, WriterFor&& writer_for) {
    const std::int64_t n = c.n_ranks;
    OmpRegion region;
    parallel_for_each(region, blocks.count, blocks.count > 1, Schedule::Dynamic, 1,
                      [n] { return BlockScratch{{}, {}, RankBitmap(n), 0}; }, [&](BlockScratch& s, std::int64_t b) {
                          auto writer = writer_for(b);
                          s.cursor.assign(c.at.begin() + b * n, c.at.begin() + (b + 1) * n);
                          std::int64_t entry = c.entry_begin[static_cast<std::size_t>(b)];
                          const std::int64_t t_end = blocks.end(b);
                          for (std::int64_t t = blocks.begin(b); t < t_end; ++t) {
                              if (stop(t, s.steps)) {
                                  region.halt();
                                  break;
                              }
                              if (t + kPrefetchRows < t_end)
                                  prefetch_row(td, static_cast<std::size_t>(t + kPrefetchRows));
                              const std::size_t m =
                                  gather_by_rank(td, static_cast<std::size_t>(t), rank, s.occ, s.sorter);
                              const std::span<const RankedUtility> occ(s.occ.data(), m);
                              writer.row(t, occ, entry);
                              double above_sum = 0.0;
                              double above_max = 0.0;
                              for (std::size_t k = m; k-- > 0;) {
                                  const RankedUtility& o = occ[k];
                                  std::int64_t& cursor = s.cursor[static_cast<std::size_t>(o.rank)];
                                  writer.put(o.rank, static_cast<std::size_t>(cursor++), t, o.u, above_sum, above_max);
                                  above_sum += o.u;
                                  if (o.u > above_max) above_max = o.u;
                              }
                              entry += static_cast<std::int64_t>(m);
                          }
                      });
    region.rethrow_if_failed();
    return !region.stopped();
}

}  // namespace tarsel

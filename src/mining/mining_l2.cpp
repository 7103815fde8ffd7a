#include "mining/mining_l2.hpp"

#include <omp.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_set>
#include <utility>

#include "mining/mining_common.hpp"

namespace tarsel {
namespace {

// One utility list per promising item, in rank order.
struct L2UL {
    std::int32_t item = 0;
    double iu = 0.0;   // the item's utility summed over its rows
    double ru = 0.0;   // utilities of the higher-ranked promising items of those rows
    double ig = 0.0;   // gain of the single item against all rows
    std::vector<std::int32_t> tids;  // ascending row indexes
    std::vector<double> ius;         // the item's utility in each of those rows
};

// A pair kept while its outer item is joined, saved once every partner has been seen.
struct L2Child {
    double utility = 0.0;
    double ig = 0.0;
    std::int32_t first = 0;   // item of the lower rank
    std::int32_t second = 0;  // item of the higher rank
};

// Everything the row scan produces; read-only once the pair phase starts.
struct L2State {
    PromisingItems promising;
    std::vector<L2UL> lists;
    std::vector<std::int64_t> root;          // class counts over all labels
    std::vector<std::int64_t> support;       // per rank: rows holding the item
    std::vector<std::int64_t> class_counts;  // per rank, n_cls counts
    std::vector<std::int32_t> row_class;     // per row: the class it counts in, or -1
    std::int64_t n_labels = 0;
    std::int32_t n_cls = 0;
    double h_root = 0.0;
    bool eucs = false;
    bool dense_rows = false;  // no list holds a row twice and the rows fit a dense map per thread
    bool repeats = false;     // some list holds a row twice (a row holding an id twice)
    // Both EUCS triangles, interleaved per cell: tri[2 c] is the row triangle (summed promising
    // utility of the rows holding both items), tri[2 c + 1] the pair triangle (the pair's utility).
    std::vector<double> tri;
    // With EUCS, when it fits: per cell the rows holding both items and their class counts
    // (n_cls + 1 ints). Without repeated ids in a row these and the pair triangle are exactly what
    // a merge of the two lists gives, so the pair loop joins lists only to compare row sets.
    std::vector<std::int32_t> tri_counts;
    bool joins_from_cells = false;
};

inline std::int32_t n_of(const L2State& st) { return st.promising.size(); }

// Rows per block of the parallel scan, and a cap on its block x rank offset table.
constexpr std::int64_t kL2ScanBlockRows = 1024;
constexpr std::int64_t kL2ScanMaxOffsets = std::int64_t{1} << 22;
// Rows whose promising items the row-by-row parallel EUCS pass gathers at a time; also the rows on
// which the EUCS pass over the kept rows balances its ranges.
constexpr std::int64_t kL2EucsChunkRows = 8192;
// Cost of visiting an item in the EUCS pass, in cell updates (for balancing the threads' ranges).
constexpr double kL2EucsItemCost = 4.0;
// Largest per-cell count table kept beside the EUCS triangles (ints).
constexpr std::uint64_t kL2MaxCellCounts = std::uint64_t{1} << 25;
// Largest number of promising occurrences for which the parallel scan keeps every row's sorted
// promising items, so that the EUCS pass reads them instead of gathering the rows again.
constexpr std::int64_t kL2MaxKeptRowEntries = std::int64_t{1} << 26;
// Up to this many rows each pair-loop thread keeps a dense row map of its outer list.
constexpr std::int64_t kL2DenseMapMaxRows = std::int64_t{1} << 24;

// Gain of a row set against its parent (always all rows here), with the parent's entropy given.
// Unlike the shared gain rule this form has no guard for an empty child or a child larger than the
// parent; the child entropy is 0 for an empty child.
double l2_ig_global(double parent_entropy, std::span<const std::int64_t> parent_counts,
                    std::span<const std::int64_t> child_counts, std::int64_t n_child, std::int64_t n_parent,
                    std::int32_t n_cls) {
    if (n_child == n_parent) return std::numeric_limits<double>::quiet_NaN();
    double h_rest = 0.0;
    double h_child = 0.0;
    if (n_cls > 0) {
        const auto m = static_cast<std::size_t>(n_cls);
        h_rest = entropy_with_reciprocal(
            m, [&](std::size_t c) { return parent_counts[c] - child_counts[c]; },
            1.0 / static_cast<double>(n_parent - n_child));
        if (n_child > 0) {
            h_child = entropy_with_reciprocal(m, [&](std::size_t c) { return child_counts[c]; },
                                              1.0 / static_cast<double>(n_child));
        }
    }
    const double np = static_cast<double>(n_parent);
    return parent_entropy -
           ((static_cast<double>(n_parent - n_child) / np) * h_rest + (static_cast<double>(n_child) / np) * h_child);
}

inline std::int32_t column_or_none(std::span<const std::int32_t> item_col, std::int32_t id) {
    return (id > 0 && static_cast<std::size_t>(id - 1) < item_col.size()) ? item_col[static_cast<std::size_t>(id - 1)]
                                                                          : -1;
}

// Decides EUCS for the call and sizes both triangles (and the cell counts when asked for and they
// fit). `density()` gives the shared density rule's value; it is asked only when the decision
// depends on it. A maximum density that is not a number never turns EUCS off.
template <class Density>
void l2_setup_eucs(std::int32_t n_cls, bool with_counts, Density&& density, L2State& st) {
    const std::int64_t n = st.promising.size();
    st.eucs = eucs_decide(read_eucs_settings(kEucsDefaultMaxDensity), n, density, NanDensityLimit::NeverTurnsOff);
    if (!st.eucs) return;
    const std::uint64_t cells = eucs_cell_count(n);
    st.tri.assign(2 * static_cast<std::size_t>(cells), 0.0);
    if (with_counts) {
        const std::uint64_t stride = static_cast<std::uint64_t>(std::max<std::int32_t>(n_cls, 0)) + 1;
        if (cells <= kL2MaxCellCounts / stride) st.tri_counts.assign(static_cast<std::size_t>(cells * stride), 0);
    }
}

// One promising occurrence in a row.
struct L2Active {
    std::int32_t rank;
    std::int32_t item;
    std::int32_t col;  // its item_col entry, -1 when the id lies outside item_col
    double u;
};

// The promising occurrences of row t in row order (nothing for the empty row).
void l2_gather_row(const TransactionDataCpp& td, std::size_t t, std::span<const std::int32_t> rank,
                   std::span<const std::int32_t> item_col, std::vector<L2Active>& out) {
    out.clear();
    for_each_promising_utility(td, t, rank, [&](std::size_t, std::int32_t id, std::int32_t r, double u) {
        out.push_back({r, id, column_or_none(item_col, id), u});
    });
}

// Cuts ranks 0 .. n-1 (n = weight.size()) into at most n_parts consecutive ranges of about equal
// weight; returns the range starts followed by n.
std::vector<std::int32_t> l2_split_ranks(const std::vector<double>& weight, double total, std::int32_t n_parts) {
    const auto n = static_cast<std::int32_t>(weight.size());
    std::vector<std::int32_t> part_begin{0};
    double run = 0.0;
    for (std::int32_t r = 0; r < n && static_cast<std::int32_t>(part_begin.size()) < n_parts; ++r) {
        run += weight[static_cast<std::size_t>(r)];
        if (run >= total * static_cast<double>(part_begin.size()) / static_cast<double>(n_parts)) {
            part_begin.push_back(r + 1);
        }
    }
    if (part_begin.back() != n) part_begin.push_back(n);
    return part_begin;
}


// The row's total promising utility, summed in rank order (the order of `active`).
double l2_row_total(std::span<const L2Active> active) {
    double S = 0.0;
    for (const L2Active& a : active) S += a.u;
    return S;
}

// Contributions of one row to the triangle cells whose lower rank lies in [lo_begin, lo_end): the
// row triangle gains S, the pair triangle the two items' utilities. `active` is sorted by rank
// (stably, so the occurrences of one item keep their row order); positions of one item and items of
// one column never pair.
// `counts`, when given, holds n_cls + 1 ints per cell: the row count, then the count of class y
// (only for y >= 0).
void l2_eucs_row_cells(std::span<const L2Active> active, double S, std::int64_t n, double* tri,
                       std::int32_t lo_begin, std::int32_t lo_end, std::int32_t* counts, std::size_t stride,
                       std::int32_t y) {
    const std::size_t m = active.size();
    std::size_t p = 0;
    if (lo_begin > 0) {
        p = static_cast<std::size_t>(
            std::lower_bound(active.begin(), active.end(), lo_begin,
                             [](const L2Active& a, std::int32_t r) { return a.rank < r; }) -
            active.begin());
    }
    for (; p + 1 < m && active[p].rank < lo_end; ++p) {
        const L2Active& a = active[p];
        const std::int64_t r = a.rank;
        const std::int64_t base = r * n - 1 - r - r * (r + 1) / 2;  // cell(r, b) = base + b
        for (std::size_t q = p + 1; q < m; ++q) {
            const L2Active& b = active[q];
            if (b.rank == a.rank) continue;
            if (a.col != -1 && a.col == b.col) continue;
            const auto c = static_cast<std::size_t>(base + b.rank);
            double* cell = tri + 2 * c;
            cell[0] += S;
            cell[1] += a.u + b.u;
            if (counts != nullptr) {
                std::int32_t* k = counts + c * stride;
                ++k[0];
                if (y >= 0) ++k[1 + y];
            }
        }
    }
}

// One row's contributions to both EUCS triangles (and the cell counts when kept).
void l2_update_eucs_for_active(std::span<const L2Active> active, std::int64_t n, double* tri,
                               std::int32_t* counts, std::size_t stride, std::int32_t y) {
    l2_eucs_row_cells(active, l2_row_total(active), n, tri, 0, std::numeric_limits<std::int32_t>::max(), counts,
                      stride, y);
}

// Sizes the per-rank tables and the root counts before a scan.
void l2_init_scan(const TransactionDataCpp& td, std::span<const std::int32_t> labels, std::int32_t n_cls,
                  L2State& st) {
    const std::int32_t n = n_of(st);
    const auto nc = static_cast<std::size_t>(std::max<std::int32_t>(n_cls, 0));
    st.lists.resize(static_cast<std::size_t>(n));
    for (std::int32_t r = 0; r < n; ++r) {
        st.lists[static_cast<std::size_t>(r)].item = st.promising.items[static_cast<std::size_t>(r)];
    }
    st.n_cls = n_cls;
    st.root = root_class_counts(labels, n_cls);
    st.n_labels = static_cast<std::int64_t>(labels.size());
    st.h_root = entropy_from_counts(st.root, st.n_labels);
    st.support.assign(static_cast<std::size_t>(n), 0);
    st.class_counts.assign(static_cast<std::size_t>(n) * nc, 0);
    st.row_class.assign(td.transactions.size(), -1);
}

void l2_single_gain(L2State& st, std::size_t r) {
    const auto nc = static_cast<std::size_t>(std::max<std::int32_t>(st.n_cls, 0));
    st.lists[r].ig = l2_ig_global(st.h_root, st.root, std::span<const std::int64_t>(st.class_counts).subspan(r * nc, nc),
                                  st.support[r], st.n_labels, st.n_cls);
}

// Row blocks of the parallel scan: every block lays its rows out at their final places in the lists.
RowBlocks l2_blocks(std::int64_t n_rows, std::int64_t n) {
    std::int64_t b = std::max<std::int64_t>(1, (n_rows + kL2ScanBlockRows - 1) / kL2ScanBlockRows);
    b = std::min(b, std::max<std::int64_t>(1, kL2ScanMaxOffsets / std::max<std::int64_t>(n, 1)));
    return RowBlocks{b, std::max<std::int64_t>(1, (n_rows + b - 1) / b), n_rows};
}

// Lists, supports, class counts, triangles and single gains in one pass over the rows. False when
// the deadline passed during the scan (one step per row).
bool l2_scan(const TransactionDataCpp& td, std::span<const std::int32_t> labels, std::int32_t n_cls,
             MiningDeadline& deadline, L2State& st) {
    l2_init_scan(td, labels, n_cls, st);
    const std::int32_t n = n_of(st);
    const auto nc = static_cast<std::size_t>(std::max<std::int32_t>(n_cls, 0));
    const std::span<const std::int32_t> item_col(td.item_col);
    const auto n_rows = static_cast<std::int64_t>(td.transactions.size());
    std::vector<L2Active> active;
    for (std::int64_t t = 0; t < n_rows; ++t) {
        if (deadline.step()) return false;
        const auto ut = static_cast<std::size_t>(t);
        l2_gather_row(td, ut, st.promising.rank, item_col, active);
        if (!active.empty()) {
            sort_row_by_rank(std::span<L2Active>(active));
            const std::int32_t y = counted_label(labels, ut, n_cls);
            if (st.eucs) {
                l2_update_eucs_for_active(active, n, st.tri.data(),
                                          st.tri_counts.empty() ? nullptr : st.tri_counts.data(), nc + 1, y);
            }
            st.row_class[ut] = y;
            double R = 0.0;
            for (std::size_t k = active.size(); k-- > 0;) {
                const L2Active& a = active[k];
                L2UL& L = st.lists[static_cast<std::size_t>(a.rank)];
                L.iu += a.u;
                L.ru += R;
                if (!L.tids.empty() && L.tids.back() == static_cast<std::int32_t>(t)) st.repeats = true;
                L.tids.push_back(static_cast<std::int32_t>(t));
                L.ius.push_back(a.u);
                ++st.support[static_cast<std::size_t>(a.rank)];
                if (y >= 0) ++st.class_counts[static_cast<std::size_t>(a.rank) * nc + static_cast<std::size_t>(y)];
                R += a.u;
            }
        }
    }
    for (std::int32_t r = 0; r < n; ++r) l2_single_gain(st, static_cast<std::size_t>(r));
    return true;
}

// Rows of one chunk of the row-by-row EUCS pass: each row's promising items sorted by rank (row k
// at entries[start[k]], count[k] of them) and its promising utility.
struct L2EucsChunk {
    std::vector<std::int64_t> start = std::vector<std::int64_t>(static_cast<std::size_t>(kL2EucsChunkRows) + 1, 0);
    std::vector<std::int64_t> count = std::vector<std::int64_t>(static_cast<std::size_t>(kL2EucsChunkRows), 0);
    std::vector<double> totals = std::vector<double>(static_cast<std::size_t>(kL2EucsChunkRows), 0.0);
    std::vector<L2Active> entries;

    std::span<const L2Active> row(std::int64_t k) const {
        const auto uk = static_cast<std::size_t>(k);
        return {entries.data() + start[uk], static_cast<std::size_t>(count[uk])};
    }
};

// Gathers rows c0 .. c0 + len - 1 into the chunk, spread over the threads, one deadline step per row
// and thread. False when the deadline passed.
bool l2_gather_chunk(const TransactionDataCpp& td, const L2State& st, const MiningDeadline& deadline, std::int64_t c0,
                     std::int64_t len, L2EucsChunk& ch) {
    const std::span<const std::int32_t> item_col(td.item_col);
    for (std::int64_t k = 0; k < len; ++k) {
        ch.start[static_cast<std::size_t>(k) + 1] =
            ch.start[static_cast<std::size_t>(k)] +
            static_cast<std::int64_t>(td.transactions[static_cast<std::size_t>(c0 + k)].size());
    }
    ch.entries.resize(static_cast<std::size_t>(ch.start[static_cast<std::size_t>(len)]));
    OmpRegion region;
    parallel_for_each(region, len, true, Schedule::Static, 0, [] { return std::uint64_t{0}; },
                      [&](std::uint64_t& steps, std::int64_t k) {
                          const auto uk = static_cast<std::size_t>(k);
                          ch.count[uk] = 0;
                          if (deadline.step(steps)) {
                              region.halt();
                              return;
                          }
                          L2Active* out = ch.entries.data() + ch.start[uk];
                          std::size_t m = 0;
                          for_each_promising_utility(td, static_cast<std::size_t>(c0 + k), st.promising.rank,
                                                     [&](std::size_t, std::int32_t id, std::int32_t r, double u) {
                                                         out[m++] = L2Active{r, id, column_or_none(item_col, id), u};
                                                     });
                          const std::span<L2Active> active(out, m);
                          sort_row_by_rank(active);
                          ch.count[uk] = static_cast<std::int64_t>(m);
                          ch.totals[uk] = l2_row_total(active);
                      });
    region.rethrow_if_failed();
    return !region.stopped();
}

// One range of lower ranks per thread, of about equal work, measured on the first chunk: a row adds
// to the cells of a rank as many times as it holds higher ranks.
std::vector<std::int32_t> l2_chunk_ranges(const L2EucsChunk& ch, std::int64_t len, std::int32_t n) {
    const int T = std::max(1, omp_get_max_threads());
    const std::int32_t n_parts = std::max<std::int32_t>(1, std::min<std::int32_t>(n, T));
    std::vector<double> weight(static_cast<std::size_t>(n), 1.0);
    double total = static_cast<double>(n);
    for (std::int64_t k = 0; k < len; ++k) {
        const std::span<const L2Active> e = ch.row(k);
        const std::size_t m = e.size();
        for (std::size_t p = 0; p < m; ++p) {
            weight[static_cast<std::size_t>(e[p].rank)] += static_cast<double>(m - 1 - p);
        }
        total += static_cast<double>(m * (m - 1) / 2);
    }
    return l2_split_ranks(weight, total, n_parts);
}

// Both EUCS triangles spread over the threads by the lower rank of each cell, so that every cell
// gains its rows' contributions in row order, exactly as in the serial scan. Rows are taken in
// chunks: their promising items are gathered and sorted by rank once (over the rows), then every
// thread adds the chunk's rows to the cells of its own range of lower ranks. False when the
// deadline passed (one step per gathered row and thread).
bool l2_eucs_parallel(const TransactionDataCpp& td, const MiningDeadline& deadline, L2State& st) {
    const std::int32_t n = n_of(st);
    const auto n_rows = static_cast<std::int64_t>(td.transactions.size());
    std::vector<std::int32_t> part_begin;
    L2EucsChunk ch;
    double* tri = st.tri.data();
    std::int32_t* counts_tri = st.tri_counts.empty() ? nullptr : st.tri_counts.data();
    const std::size_t stride = static_cast<std::size_t>(std::max<std::int32_t>(st.n_cls, 0)) + 1;
    for (std::int64_t c0 = 0; c0 < n_rows; c0 += kL2EucsChunkRows) {
        const std::int64_t len = std::min(kL2EucsChunkRows, n_rows - c0);
        if (!l2_gather_chunk(td, st, deadline, c0, len, ch)) return false;
        if (part_begin.empty()) part_begin = l2_chunk_ranges(ch, len, n);
        const auto n_ranges = static_cast<std::int64_t>(part_begin.size()) - 1;
        parallel_for(n_ranges, 1, Schedule::Dynamic, 1, [&](std::int64_t q) {
            const std::int32_t lo = part_begin[static_cast<std::size_t>(q)];
            const std::int32_t hi = part_begin[static_cast<std::size_t>(q) + 1];
            for (std::int64_t k = 0; k < len; ++k) {
                if (ch.count[static_cast<std::size_t>(k)] < 2) continue;
                l2_eucs_row_cells(ch.row(k), ch.totals[static_cast<std::size_t>(k)], n, tri, lo, hi, counts_tri,
                                  stride, st.row_class[static_cast<std::size_t>(c0 + k)]);
            }
        });
    }
    return true;
}

// Every row's promising items sorted by rank, kept by the parallel scan: the items of row t are
// rank[begin[t]] .. rank[begin[t + 1] - 1] with their utilities in u, and total[t] is the row's
// promising utility.
// The arrays are left uninitialised (the scan writes every entry that is read), so that their pages
// are first touched by the threads that fill them.
struct L2Rows {
    std::unique_ptr<std::int64_t[]> begin;
    std::unique_ptr<std::int32_t[]> rank;
    std::unique_ptr<double[]> u;
    std::unique_ptr<double[]> total;
    std::int64_t n_rows = 0;
};

// What the ranges of l2_eucs_from_rows read and write.
struct L2RowPass {
    const L2Rows& rows;
    std::vector<std::int32_t> col;  // per rank: the item's column, -1 when unknown
    bool cells = false;
    bool all_counted = false;
    std::int32_t n = 0;
    double* tri = nullptr;
    std::int32_t* counts_tri = nullptr;
    std::size_t stride = 0;
};

// Ranges of ranks of about equal work, balanced on the first rows: each item counts its cells plus
// a fixed cost for visiting it.
std::vector<std::int32_t> l2_row_ranges(const L2Rows& rows, std::int32_t n) {
    const int T = std::max(1, omp_get_max_threads());
    const std::int32_t n_parts = std::max<std::int32_t>(1, std::min<std::int32_t>(n, T));
    std::vector<double> weight(static_cast<std::size_t>(n), 0.0);
    double total = 0.0;
    const std::int64_t sample = std::min(rows.n_rows, kL2EucsChunkRows);
    for (std::int64_t t = 0; t < sample; ++t) {
        const std::int64_t b = rows.begin[static_cast<std::size_t>(t)];
        const std::int64_t m = rows.begin[static_cast<std::size_t>(t) + 1] - b;
        for (std::int64_t p = 0; p < m; ++p) {
            const double w = kL2EucsItemCost + static_cast<double>(m - 1 - p);
            weight[static_cast<std::size_t>(rows.rank[static_cast<std::size_t>(b + p)])] += w;
            total += w;
        }
    }
    return l2_split_ranks(weight, total, n_parts);
}

// Row t's part in the ranks [lo, hi): the remaining utility of each of its items there into ru
// (summed from the row's top rank down, as the scan does) and, with cells, the triangle cells whose
// lower rank lies there.
void l2_row_in_range(const L2RowPass& ps, std::int64_t t, std::int32_t y, std::int32_t lo, std::int32_t hi,
                     std::vector<double>& ru) {
    const std::int32_t* rank = ps.rows.rank.get();
    const double* u = ps.rows.u.get();
    const std::int64_t n = ps.n;
    const std::int64_t e = ps.rows.begin[static_cast<std::size_t>(t) + 1];
    std::int64_t p = ps.rows.begin[static_cast<std::size_t>(t)];
    if (lo > 0) p = std::lower_bound(rank + p, rank + e, lo) - rank;
    const std::int64_t p_end = hi < n ? std::lower_bound(rank + p, rank + e, hi) - rank : e;
    if (p == p_end) return;
    double R = 0.0;
    for (std::int64_t k = e - 1; k >= p_end; --k) R += u[k];
    for (std::int64_t k = p_end - 1; k >= p; --k) {
        ru[static_cast<std::size_t>(rank[k] - lo)] += R;
        R += u[k];
    }
    if (!ps.cells) return;
    const double S = ps.rows.total[static_cast<std::size_t>(t)];
    for (; p < p_end; ++p) {
        const std::int64_t r = rank[p];
        const std::int64_t base = r * n - 1 - r - r * (r + 1) / 2;  // cell(r, b) = base + b
        const std::int32_t col_r = ps.col[static_cast<std::size_t>(r)];
        const double ua = u[p];
        for (std::int64_t k = p + 1; k < e; ++k) {
            const std::int32_t b = rank[k];
            if (b == r) continue;
            if (col_r != -1 && col_r == ps.col[static_cast<std::size_t>(b)]) continue;
            const auto c = static_cast<std::size_t>(base + b);
            double* cell = ps.tri + 2 * c;
            cell[0] += S;
            cell[1] += ua + u[k];
            if (ps.counts_tri != nullptr) {
                std::int32_t* kc = ps.counts_tri + c * ps.stride;
                if (!ps.all_counted) ++kc[0];
                if (y >= 0) ++kc[1 + y];
            }
        }
    }
}

// When every row's label counts, the rows of a cell are the sum of its class counts: written for
// the cells whose lower rank lies in [lo, hi).
void l2_cell_rows_from_classes(const L2RowPass& ps, std::int32_t lo, std::int32_t hi, std::size_t n_cells) {
    const std::size_t c_begin = static_cast<std::size_t>(eucs_cell_index(lo, lo + 1, ps.n));
    const std::size_t c_end = hi < ps.n ? static_cast<std::size_t>(eucs_cell_index(hi, hi + 1, ps.n)) : n_cells;
    for (std::size_t c = c_begin; c < c_end; ++c) {
        std::int32_t* kc = ps.counts_tri + c * ps.stride;
        std::int32_t rows_both = 0;
        for (std::size_t k = 1; k < ps.stride; ++k) rows_both += kc[k];
        kc[0] = rows_both;
    }
}

// The remaining utility of every list and, when `cells`, both EUCS triangles, from the kept rows
// and spread over the threads by rank: each thread streams over all rows and handles the items of
// its own range of ranks, so every list sums its rows' remaining utilities and every cell (by its
// lower rank) gains its rows in row order, with the very additions of the serial scan. False when
// the deadline passed (one step per row and range).
bool l2_eucs_from_rows(const TransactionDataCpp& td, const L2Rows& rows, bool cells, bool all_counted,
                       const MiningDeadline& deadline, L2State& st) {
    const std::int32_t n = n_of(st);
    L2RowPass ps{rows, std::vector<std::int32_t>(static_cast<std::size_t>(n)), cells, all_counted, n, st.tri.data(),
                 st.tri_counts.empty() ? nullptr : st.tri_counts.data(),
                 static_cast<std::size_t>(std::max<std::int32_t>(st.n_cls, 0)) + 1};
    for (std::size_t r = 0; r < ps.col.size(); ++r) ps.col[r] = column_or_none(td.item_col, st.promising.items[r]);
    const std::vector<std::int32_t> part_begin = l2_row_ranges(rows, n);
    const auto n_ranges = static_cast<std::int64_t>(part_begin.size()) - 1;
    OmpRegion region;
    parallel_for_each(region, n_ranges, true, Schedule::Dynamic, 1, [] { return 0; }, [&](int, std::int64_t q) {
        const std::int32_t lo = part_begin[static_cast<std::size_t>(q)];
        const std::int32_t hi = part_begin[static_cast<std::size_t>(q) + 1];
        std::uint64_t steps = 0;
        std::vector<double> ru(static_cast<std::size_t>(hi - lo), 0.0);
        for (std::int64_t t = 0; t < rows.n_rows; ++t) {
            if ((t & 0xFF) == 0 && region.stopped()) break;
            if (deadline.step(steps)) {
                region.halt();
                break;
            }
            l2_row_in_range(ps, t, st.row_class[static_cast<std::size_t>(t)], lo, hi, ru);
        }
        for (std::int32_t r = lo; r < hi; ++r) st.lists[static_cast<std::size_t>(r)].ru = ru[static_cast<std::size_t>(r - lo)];
        if (cells && all_counted && ps.counts_tri != nullptr && !region.stopped()) {
            l2_cell_rows_from_classes(ps, lo, hi, st.tri.size() / 2);
        }
    });
    region.rethrow_if_failed();
    return !region.stopped();
}

// What the blocked fill of the parallel scan produces besides the lists' rows: per list entry the
// row's remaining utility (when the rows are not kept), and the kept rows themselves.
struct L2Fill {
    std::vector<std::unique_ptr<double[]>> rus;
    L2Rows kept_rows;
    bool keep_rows = false;
};

// Sizes every list by its count and, when the rows are kept for the EUCS pass, their arrays.
void l2_size_lists(const BlockCounts& c, std::int64_t n_rows, L2State& st, L2Fill& f) {
    const auto un = static_cast<std::size_t>(n_of(st));
    f.rus.resize(un);
    f.keep_rows = st.eucs && c.total_entries() <= kL2MaxKeptRowEntries;
    if (!f.keep_rows) return;
    const std::int64_t n_entries = c.total_entries();
    L2Rows& k = f.kept_rows;
    k.n_rows = n_rows;
    k.begin = std::make_unique_for_overwrite<std::int64_t[]>(static_cast<std::size_t>(n_rows) + 1);
    k.begin[static_cast<std::size_t>(n_rows)] = n_entries;
    k.rank = std::make_unique_for_overwrite<std::int32_t[]>(static_cast<std::size_t>(n_entries));
    k.u = std::make_unique_for_overwrite<double[]>(static_cast<std::size_t>(n_entries));
    k.total = std::make_unique_for_overwrite<double[]>(static_cast<std::size_t>(n_rows));
}

// The writer of one block of the fill: the lists' rows and utilities, the rows' classes, and the
// kept rows or the remaining utilities.
struct L2BlockWriter {
    L2State& st;
    L2Fill& f;
    std::span<const std::int32_t> labels;
    std::int32_t n_cls;

    void row(std::int64_t t, std::span<const RankedUtility> occ, std::int64_t entry) {
        const auto ut = static_cast<std::size_t>(t);
        if (f.keep_rows) f.kept_rows.begin[ut] = entry;
        if (occ.empty()) return;
        st.row_class[ut] = counted_label(labels, ut, n_cls);
        if (!f.keep_rows) return;
        double S = 0.0;
        for (std::size_t k = 0; k < occ.size(); ++k) {
            f.kept_rows.rank[static_cast<std::size_t>(entry) + k] = occ[k].rank;
            f.kept_rows.u[static_cast<std::size_t>(entry) + k] = occ[k].u;
            S += occ[k].u;
        }
        f.kept_rows.total[ut] = S;
    }
    void put(std::int32_t rank, std::size_t at, std::int64_t t, double u, double above_sum, double) {
        L2UL& l = st.lists[static_cast<std::size_t>(rank)];
        l.tids[at] = static_cast<std::int32_t>(t);
        l.ius[at] = u;
        if (!f.keep_rows) f.rus[static_cast<std::size_t>(rank)][at] = above_sum;
    }
};

// Per item after the fill: utility sums in row order, supports, class counts and the single gain;
// whether some list holds a row twice, and whether every listed row's label counts.
struct L2ItemFlags {
    bool repeats = false;
    bool all_counted = true;
};

L2ItemFlags l2_item_sums(L2State& st, L2Fill& f) {
    const std::int32_t n = n_of(st);
    const auto nc = static_cast<std::size_t>(std::max<std::int32_t>(st.n_cls, 0));
    std::vector<char> repeated(static_cast<std::size_t>(n), 0);
    std::vector<char> uncounted(static_cast<std::size_t>(n), 0);
    parallel_for(n, 1, Schedule::Dynamic, 4, [&](std::int64_t r) {
        const auto ur = static_cast<std::size_t>(r);
        L2UL& L = st.lists[ur];
        double iu = 0.0, ru = 0.0;
        for (const double u : L.ius) iu += u;
        if (!f.keep_rows) {
            const double* rest = f.rus[ur].get();
            for (std::size_t k = 0; k < L.tids.size(); ++k) ru += rest[k];
        }
        L.iu = iu;
        L.ru = ru;
        f.rus[ur].reset();
        st.support[ur] = static_cast<std::int64_t>(L.tids.size());
        std::int64_t* cls = st.class_counts.data() + ur * nc;
        std::int32_t prev = -1;
        bool twice = false;
        bool outside = false;
        for (const std::int32_t t : L.tids) {
            const std::int32_t y = st.row_class[static_cast<std::size_t>(t)];
            if (y >= 0) ++cls[y];
            outside |= y < 0;
            twice |= t == prev;
            prev = t;
        }
        repeated[ur] = twice ? 1 : 0;
        uncounted[ur] = outside ? 1 : 0;
        l2_single_gain(st, ur);
    });
    return L2ItemFlags{std::find(repeated.begin(), repeated.end(), char{1}) != repeated.end(),
                       std::find(uncounted.begin(), uncounted.end(), char{1}) == uncounted.end()};
}

// The same scan spread over the threads, with results identical to l2_scan bit for bit: rows are
// counted per block, every list is laid out in row order at its final place, the utility sums run
// over each list in row order, and the EUCS cells gain their rows in row order. A deadline is
// checked every 256 rows of each thread.
bool l2_scan_parallel(const TransactionDataCpp& td, std::span<const std::int32_t> labels, std::int32_t n_cls,
                      bool with_counts, const MiningDeadline& deadline, L2State& st) {
    l2_init_scan(td, labels, n_cls, st);
    const std::int64_t n = n_of(st);
    const auto n_rows = static_cast<std::int64_t>(td.transactions.size());
    const RowBlocks blocks = l2_blocks(n_rows, n);
    const auto step = [&deadline](std::int64_t, std::uint64_t& steps) { return deadline.step(steps); };

    BlockCounts counts;
    if (!count_by_block(td, st.promising.rank, n, blocks, step, counts)) return false;
    l2_setup_eucs(n_cls, with_counts, [&] { return counts.density(); }, st);
    L2Fill fill;
    place_lists(counts, true, [&](std::int64_t r, std::int64_t len) {
        L2UL& l = st.lists[static_cast<std::size_t>(r)];
        l.tids.resize(static_cast<std::size_t>(len));
        l.ius.resize(static_cast<std::size_t>(len));
    });
    l2_size_lists(counts, n_rows, st, fill);
    if (!fill.keep_rows) {
        parallel_for(n, 1, Schedule::Dynamic, 4, [&](std::int64_t r) {
            const auto ur = static_cast<std::size_t>(r);
            fill.rus[ur] = std::make_unique_for_overwrite<double[]>(st.lists[ur].tids.size());
        });
    }
    if (!fill_by_block(td, st.promising.rank, blocks, counts, step,
                       [&](std::int64_t) { return L2BlockWriter{st, fill, labels, n_cls}; })) {
        return false;
    }
    const L2ItemFlags flags = l2_item_sums(st, fill);
    st.repeats = flags.repeats;

    // The triangles, in row order per cell; a row holding an id twice needs the row-by-row pass.
    if (!st.eucs) return true;
    if (fill.keep_rows) {
        if (!l2_eucs_from_rows(td, fill.kept_rows, !st.repeats, flags.all_counted, deadline, st)) return false;
        if (!st.repeats) return true;
    }
    return l2_eucs_parallel(td, deadline, st);
}

struct L2PairStats {
    std::int64_t common = 0;
    double utility = 0.0;
    std::uint64_t key = 0;
};

// Key of a common-row list for the duplicate filter: equal lists give equal keys, and lists whose
// keys match are compared in full, so only the cost of a collision depends on the key.
inline std::uint64_t l2_rows_key(std::int64_t count, std::uint64_t sum, std::uint64_t sum_sq) {
    return (sum * 0x9E3779B97F4A7C15ull) ^ (sum_sq + 0x632BE59BD9B4E019ull) ^ static_cast<std::uint64_t>(count);
}

// Merge-join of two row lists: common rows, the pair's utility (summed in row order), its class
// counts (into `counts`) and the key of the common rows.
L2PairStats l2_merge_pair(const L2UL& a, const L2UL& b, std::span<const std::int32_t> row_class,
                          std::span<std::int64_t> counts) {
    std::fill(counts.begin(), counts.end(), 0);
    L2PairStats s;
    std::uint64_t sum = 0, sum_sq = 0;
    const std::int32_t* ta = a.tids.data();
    const std::int32_t* tb = b.tids.data();
    const std::size_t na = a.tids.size();
    const std::size_t nb = b.tids.size();
    std::size_t i = 0, j = 0;
    while (i < na && j < nb) {
        const std::int32_t x = ta[i];
        const std::int32_t z = tb[j];
        if (x < z) {
            ++i;
        } else if (z < x) {
            ++j;
        } else {
            s.utility += a.ius[i] + b.ius[j];
            const std::int32_t y = row_class[static_cast<std::size_t>(x)];
            if (y >= 0) ++counts[static_cast<std::size_t>(y)];
            const auto ux = static_cast<std::uint64_t>(x);
            sum += ux;
            sum_sq += ux * ux;
            ++s.common;
            ++i;
            ++j;
        }
    }
    s.key = l2_rows_key(s.common, sum, sum_sq);
    return s;
}

// The same through a dense map of the outer list (row -> position + 1, 0 when absent): a branch-free
// pass over b's rows collects the hits, then the hits are summed in row order, so the sums and
// counts equal those of the merge.
L2PairStats l2_dense_pair(const std::int32_t* pos, const L2UL& a, const L2UL& b,
                          std::span<const std::int32_t> row_class, std::span<std::int64_t> counts,
                          std::vector<std::int32_t>& hits) {
    std::fill(counts.begin(), counts.end(), 0);
    const std::int32_t* tb = b.tids.data();
    const std::size_t nb = b.tids.size();
    hits.resize(nb + 1);
    std::int32_t* h = hits.data();
    std::size_t m = 0;
    for (std::size_t k = 0; k < nb; ++k) {
        h[m] = static_cast<std::int32_t>(k);
        m += pos[tb[k]] != 0;
    }
    L2PairStats s;
    std::uint64_t sum = 0, sum_sq = 0;
    double utility = 0.0;
    const double* ua = a.ius.data();
    const double* ub = b.ius.data();
    for (std::size_t q = 0; q < m; ++q) {
        const auto k = static_cast<std::size_t>(h[q]);
        const std::int32_t x = tb[k];
        utility += ua[pos[x] - 1] + ub[k];
        const std::int32_t y = row_class[static_cast<std::size_t>(x)];
        if (y >= 0) ++counts[static_cast<std::size_t>(y)];
        const auto ux = static_cast<std::uint64_t>(x);
        sum += ux;
        sum_sq += ux * ux;
    }
    s.common = static_cast<std::int64_t>(m);
    s.utility = utility;
    s.key = l2_rows_key(s.common, sum, sum_sq);
    return s;
}

// The same figures read from the cells of ranks i < j: row count, class counts and utility (summed
// in row order as the merge does), and a key made of them and the row triangle, all of which two
// pairs with one row set share.
L2PairStats l2_cell_pair(const L2State& st, std::int32_t i, std::int32_t j, std::span<std::int64_t> counts) {
    const auto c = static_cast<std::size_t>(eucs_cell_index(i, j, n_of(st)));
    const std::size_t stride = counts.size() + 1;
    const std::int32_t* k = st.tri_counts.data() + c * stride;
    L2PairStats s;
    s.common = k[0];
    s.utility = st.tri[2 * c + 1];
    std::uint64_t h = static_cast<std::uint64_t>(k[0]) * 0x9E3779B97F4A7C15ull;
    for (std::size_t y = 0; y < counts.size(); ++y) {
        counts[y] = k[1 + y];
        h = (h ^ static_cast<std::uint64_t>(k[1 + y])) * 0x100000001B3ull;
    }
    std::uint64_t bits = 0;
    const double rt = st.tri[2 * c];
    std::memcpy(&bits, &rt, sizeof bits);
    s.key = h ^ (bits * 0xC2B2AE3D27D4EB4Full);
    return s;
}

void l2_common_rows(const L2UL& a, const L2UL& b, std::vector<std::int32_t>& out) {
    out.clear();
    std::size_t i = 0, j = 0;
    while (i < a.tids.size() && j < b.tids.size()) {
        if (a.tids[i] < b.tids[j]) {
            ++i;
        } else if (b.tids[j] < a.tids[i]) {
            ++j;
        } else {
            out.push_back(a.tids[i]);
            ++i;
            ++j;
        }
    }
}

// The pairs kept for one outer item, with the duplicate-row-list filter among them. Row lists are
// rebuilt only when a key repeats, so nothing but the keys is stored per pair.
class L2KeptPairs {
public:
    void clear() {
        children_.clear();
        keys_.clear();
        second_rank_.clear();
    }

    // Whether the common rows of (outer, partner) equal those of a pair already kept.
    bool duplicates(const std::vector<L2UL>& lists, std::int32_t outer, std::int32_t partner, std::uint64_t key) {
        if (std::find(keys_.begin(), keys_.end(), key) == keys_.end()) return false;
        const L2UL& a = lists[static_cast<std::size_t>(outer)];
        l2_common_rows(a, lists[static_cast<std::size_t>(partner)], rows_);
        for (std::size_t m = 0; m < keys_.size(); ++m) {
            if (keys_[m] != key) continue;  // a different key means a different list
            l2_common_rows(a, lists[static_cast<std::size_t>(second_rank_[m])], other_);
            if (other_ == rows_) return true;
        }
        return false;
    }

    void keep(const L2Child& c, std::uint64_t key, std::int32_t partner) {
        children_.push_back(c);
        keys_.push_back(key);
        second_rank_.push_back(partner);
    }

    const std::vector<L2Child>& children() const { return children_; }

private:
    std::vector<L2Child> children_;
    std::vector<std::uint64_t> keys_;
    std::vector<std::int32_t> second_rank_;
    std::vector<std::int32_t> rows_;
    std::vector<std::int32_t> other_;
};

// Per-thread working memory of the pair loop: class counts, the kept pairs of the current outer
// item and, when the lists allow it, a dense row map of the outer item's list.
class L2Joiner {
public:
    explicit L2Joiner(const L2State& st) : st_(st) {}

    void begin_outer(const L2UL& a) {
        a_ = &a;
        const auto nc = static_cast<std::size_t>(std::max<std::int32_t>(st_.n_cls, 0));
        counts.resize(nc);
        kept.clear();
        if (!st_.dense_rows || st_.joins_from_cells) return;
        if (pos_.empty()) pos_.assign(st_.row_class.size(), 0);
        for (std::size_t k = 0; k < a.tids.size(); ++k) pos_[static_cast<std::size_t>(a.tids[k])] = static_cast<std::int32_t>(k + 1);
    }
    void end_outer() {
        if (!st_.dense_rows || st_.joins_from_cells || a_ == nullptr) return;
        for (const std::int32_t t : a_->tids) pos_[static_cast<std::size_t>(t)] = 0;
        a_ = nullptr;
    }
    L2PairStats pair(const L2UL& b) {
        if (!st_.dense_rows) return l2_merge_pair(*a_, b, st_.row_class, counts);
        return l2_dense_pair(pos_.data(), *a_, b, st_.row_class, counts, hits_);
    }

    std::vector<std::int64_t> counts;
    L2KeptPairs kept;

private:
    const L2State& st_;
    const L2UL* a_ = nullptr;
    std::vector<std::int32_t> pos_;
    std::vector<std::int32_t> hits_;
};

// Promising items (by the threshold, plus relaxed ones when given), their ranks, EUCS, the scan.
// Returns false when nothing is promising or the deadline passed during the scan.
bool l2_prepare(const TransactionDataCpp& td, std::span<const std::int32_t> labels, std::int32_t n_cls,
                double min_util, const std::vector<char>* relaxed, bool parallel, MiningDeadline& deadline,
                L2State& st) {
    st.promising = promising_items_or(td.item_twu, min_util, [relaxed](std::int32_t id) {
        return relaxed != nullptr && (*relaxed)[static_cast<std::size_t>(id)] != 0;
    });
    if (st.promising.items.empty()) return false;
    // Class counts per rank, per pair-loop thread and at the root.
    n_cls = class_table_width(labels, n_cls);
    ensure_class_tables(static_cast<std::int64_t>(st.promising.size()) + omp_get_max_threads() + 1, n_cls,
                        sizeof(std::int64_t));
    const bool spread = parallel && omp_get_max_threads() > 1 &&
                        static_cast<std::int64_t>(td.transactions.size()) >= kL2MinRowsParallelScan;
    const bool with_counts = relaxed == nullptr;
    if (spread) {
        // The parallel scan takes the density from its own first pass over the rows.
        if (!l2_scan_parallel(td, labels, n_cls, with_counts, deadline, st)) return false;
    } else {
        l2_setup_eucs(n_cls, with_counts, [&] { return eucs_density(td, st.promising); }, st);
        if (!l2_scan(td, labels, n_cls, deadline, st)) return false;
    }
    // The dense row map and the cell counts need each row at most once per list.
    st.dense_rows = !st.repeats && static_cast<std::int64_t>(st.row_class.size()) <= kL2DenseMapMaxRows;
    st.joins_from_cells = !st.repeats && !st.tri_counts.empty();
    if (!st.joins_from_cells) std::vector<std::int32_t>().swap(st.tri_counts);
    return true;
}

std::int64_t l2_max_candidates(std::int64_t n) { return n + n * (n - 1) / 2; }

// Joins outer rank i with every higher rank into the thread's heap (the parallel hot path's gates),
// pruning with the thread's own threshold.
void l2_join_outer(const L2State& st, std::int32_t i, double G, std::span<const std::int32_t> item_col,
                   TopKHeap& heap, L2Joiner& s) {
    const L2UL& a = st.lists[static_cast<std::size_t>(i)];
    if (G >= a.ig) return;  // a NaN gain does not stop the item from starting pairs
    const double thr = heap.threshold();  // fixed while this item is joined
    if (thr > a.iu + a.ru) return;
    if (a.iu <= 0.0) return;
    const std::int32_t n = n_of(st);
    s.begin_outer(a);
    for (std::int32_t j = i + 1; j < n; ++j) {
        const L2UL& b = st.lists[static_cast<std::size_t>(j)];
        if (same_source_column(item_col, a.item, b.item)) continue;
        if (G >= b.ig) continue;
        if (st.eucs) {
            const auto cell = static_cast<std::size_t>(eucs_cell_index(i, j, n));
            if (thr > st.tri[2 * cell] || thr > st.tri[2 * cell + 1]) continue;
        }
        if (a.tids.empty() || b.tids.empty()) continue;
        const L2PairStats ps = st.joins_from_cells ? l2_cell_pair(st, i, j, s.counts) : s.pair(b);
        if (ps.common == 0) continue;
        const double gain = l2_ig_global(st.h_root, st.root, s.counts, ps.common, st.n_labels, st.n_cls);
        if (!(gain > G)) continue;
        if (s.kept.duplicates(st.lists, i, j, ps.key)) continue;
        s.kept.keep(L2Child{ps.utility, gain, a.item, b.item}, ps.key, j);
    }
    s.end_outer();
    const auto& kids = s.kept.children();
    for (std::size_t m = kids.size(); m-- > 0;) {
        const L2Child& c = kids[m];
        if (c.utility >= heap.threshold() && c.utility > 0.0 && c.ig > G) {
            heap.offer(c.utility, {c.first, c.second}, c.ig);
        }
    }
}

// The relaxed miners' two pools as they stand when the run ends.
struct L2Pools {
    std::vector<PatternEntry> ordinary;
    std::vector<PatternEntry> relaxed;
};

// Relaxed flags by item id: the items whose column is one of relaxed_cols.
std::vector<char> l2_relaxed_flags(const TransactionDataCpp& td, const std::vector<std::int32_t>& relaxed_cols) {
    const std::size_t n_items = td.item_twu.size();
    std::vector<char> relaxed(n_items + 1, 0);
    if (relaxed_cols.empty() || td.item_col.empty()) return relaxed;
    const std::unordered_set<std::int32_t> cols(relaxed_cols.begin(), relaxed_cols.end());
    for (std::size_t id = 1; id <= n_items; ++id) {
        if (id - 1 < td.item_col.size() && cols.count(td.item_col[id - 1]) != 0) relaxed[id] = 1;
    }
    return relaxed;
}

// The ordinary pool (by utility, capacity O) and the relaxed pool (by gain, capacity R), and the
// rule that routes a single or pair: one holding a relaxed item goes to the relaxed pool when its
// utility is above 0; any other to the ordinary pool by the hot path's gates.
class L2RelaxedPools {
public:
    L2RelaxedPools(const std::vector<char>& relaxed, std::int64_t O, std::int64_t R, double min_util,
                   std::int64_t max_candidates, double G)
        : relaxed_(relaxed), O_(O), R_(R), G_(G), ordinary_(HeapKey::Utility, O, max_candidates),
          pool_(HeapKey::Gain, R, max_candidates) {
        ordinary_.set_threshold(min_util);
        pool_.set_threshold(-std::numeric_limits<double>::infinity());
    }
    bool is_relaxed(std::int32_t item) const { return relaxed_[static_cast<std::size_t>(item)] != 0; }
    double threshold() const { return ordinary_.threshold(); }

    void offer(std::vector<std::int32_t> items, bool holds_relaxed, double utility, double ig) {
        if (holds_relaxed) {
            if (utility > 0.0 && R_ > 0) pool_.offer(utility, std::move(items), ig);
        } else if (utility >= ordinary_.threshold() && utility > 0.0 && O_ > 0 && ig > G_) {
            ordinary_.offer(utility, std::move(items), ig);
        }
    }
    L2Pools take() && { return L2Pools{std::move(ordinary_).take(), std::move(pool_).take()}; }

private:
    const std::vector<char>& relaxed_;
    std::int64_t O_;
    std::int64_t R_;
    double G_;
    TopKHeap ordinary_;
    TopKHeap pool_;
};

// Joins outer rank i with every higher rank under the relaxed gates, one deadline step per outer
// rank and per partner, then routes the kept pairs from the last kept to the first. False when the
// deadline passed (the pairs kept for i are then lost).
bool l2_relaxed_outer(const L2State& st, std::int32_t i, double G, std::span<const std::int32_t> item_col,
                      MiningDeadline& deadline, L2RelaxedPools& pools, L2Joiner& joiner) {
    if (deadline.step()) return false;
    const std::int32_t n = n_of(st);
    const L2UL& a = st.lists[static_cast<std::size_t>(i)];
    const bool ra = pools.is_relaxed(a.item);
    if (ra) {
        if (!(a.iu > 0.0)) return true;
    } else {
        if (!(a.ig > G)) return true;  // here a NaN gain keeps an ordinary item from starting pairs
        if (pools.threshold() > a.iu + a.ru || a.iu <= 0.0) return true;
    }
    L2KeptPairs& kept = joiner.kept;
    joiner.begin_outer(a);
    for (std::int32_t j = i + 1; j < n; ++j) {
        if (deadline.step()) return false;
        const L2UL& b = st.lists[static_cast<std::size_t>(j)];
        if (same_source_column(item_col, a.item, b.item)) continue;
        const bool rb = pools.is_relaxed(b.item);
        if (!(b.ig > G) && !rb) continue;
        const bool pair_relaxed = ra || rb;
        if (!pair_relaxed && st.eucs) {
            const double thr = pools.threshold();
            const auto cell = static_cast<std::size_t>(eucs_cell_index(i, j, n));
            if (thr > st.tri[2 * cell] || thr > st.tri[2 * cell + 1]) continue;
        }
        if (a.tids.empty() || b.tids.empty()) continue;
        const L2PairStats ps = joiner.pair(b);
        if (ps.common == 0) continue;
        const double gain = l2_ig_global(st.h_root, st.root, joiner.counts, ps.common, st.n_labels, st.n_cls);
        if (!(gain > G) && !pair_relaxed) continue;
        if (kept.duplicates(st.lists, i, j, ps.key)) continue;
        kept.keep(L2Child{ps.utility, gain, a.item, b.item}, ps.key, j);
    }
    joiner.end_outer();
    const auto& kids = kept.children();
    for (std::size_t m = kids.size(); m-- > 0;) {
        const L2Child& c = kids[m];
        pools.offer({c.first, c.second}, pools.is_relaxed(c.first) || pools.is_relaxed(c.second), c.utility, c.ig);
    }
    return true;
}

// Shared body of both relaxed miners: ordinary capacity O, relaxed capacity R; serial, one step
// counter for the scan and the pair loop.
L2Pools l2_mine_relaxed(const TransactionDataCpp& td, std::span<const std::int32_t> labels, std::int32_t n_cls,
                        std::int32_t K, double G, const std::vector<std::int32_t>& relaxed_cols, std::int64_t O,
                        std::int64_t R, double timeout_s, const MiningClock& clock) {
    MiningDeadline deadline(timeout_s, clock);
    const std::vector<char> relaxed = l2_relaxed_flags(td, relaxed_cols);
    const double min_util = td.riu_thresh(K);
    L2State st;
    if (!l2_prepare(td, labels, n_cls, min_util, &relaxed, false, deadline, st)) return {};
    const std::int32_t n = n_of(st);
    L2RelaxedPools pools(relaxed, O, R, min_util, l2_max_candidates(n), G);
    for (std::int32_t r = n - 1; r >= 0; --r) {
        const L2UL& L = st.lists[static_cast<std::size_t>(r)];
        pools.offer({L.item}, pools.is_relaxed(L.item), L.iu, L.ig);
    }
    L2Joiner joiner(st);
    for (std::int32_t i = n - 2; i >= 0; --i) {
        if (!l2_relaxed_outer(st, i, G, td.item_col, deadline, pools, joiner)) break;
    }
    return std::move(pools).take();
}

// Singles from the top rank down: utility at least the heap's threshold, above 0, gain above G.
void l2_save_singles(const L2State& st, double G, TopKHeap& heap) {
    for (std::int32_t r = n_of(st) - 1; r >= 0; --r) {
        const L2UL& L = st.lists[static_cast<std::size_t>(r)];
        if (L.iu >= heap.threshold() && L.iu > 0.0 && L.ig > G) heap.offer(L.iu, {L.item}, L.ig);
    }
}

// Every outer rank joined with its partners on the team (when there are enough items), each
// thread into its own heap, merged into `main_heap` afterwards: in thread order on one thread, in
// the team's canonical order on a team, so that a team returns one list whatever its schedule. A
// deadline passed meanwhile drops every pair the threads found.
void l2_pair_phase(const L2State& st, std::int32_t K, double G, std::span<const std::int32_t> item_col,
                   const MiningDeadline& deadline, TopKHeap& main_heap) {
    const std::int32_t n = n_of(st);
    const bool parallel = n >= kL2MinItemsParallel;
    const HeapTies ties = team_ties(parallel);
    std::vector<TopKHeap> heaps = make_thread_heaps(K, main_heap.threshold(), l2_max_candidates(n), ties);
    OmpRegion region;
    // Chunks of four outer ranks from the top: the items of largest weighted utility have the
    // longest lists, so they go first to balance the uneven work.
    parallel_for_each(region, n - 1, parallel, Schedule::NonmonotonicDynamic, 4,
                      [&st] { return L2Joiner(st); }, [&](L2Joiner& joiner, std::int64_t k) {
                          if (deadline.reached_now()) {
                              region.halt();
                              return;
                          }
                          l2_join_outer(st, static_cast<std::int32_t>(n - 2 - k), G, item_col,
                                        heaps[static_cast<std::size_t>(omp_get_thread_num())], joiner);
                      });
    region.rethrow_if_failed();
    if (region.stopped()) return;
    merge_thread_heaps(heaps, main_heap, ties);
}

}  // namespace

std::vector<PatternEntry> mine_patterns_l2_cpp(const TransactionDataCpp& td, std::span<const std::int32_t> labels,
                                               std::int32_t n_cls, std::int32_t K, double G, double timeout_s,
                                               const MiningClock& clock) {
    MiningDeadline deadline(timeout_s, clock);
    const double min_util = td.riu_thresh(K);
    L2State st;
    if (!l2_prepare(td, labels, n_cls, min_util, nullptr, true, deadline, st)) return {};
    const std::int32_t n = n_of(st);
    TopKHeap main_heap(HeapKey::Utility, K, l2_max_candidates(n));
    main_heap.set_threshold(min_util);
    l2_save_singles(st, G, main_heap);
    if (n < 2) return std::move(main_heap).take();
    l2_pair_phase(st, K, G, td.item_col, deadline, main_heap);
    return std::move(main_heap).take();
}

AugmentedPatternsResult mine_patterns_l2_augmented_patterns_cpp(const TransactionDataCpp& td,
                                                                std::span<const std::int32_t> labels,
                                                                std::int32_t n_cls, std::int32_t K, double G,
                                                                const std::vector<std::int32_t>& relaxed_cols,
                                                                std::int32_t relaxed_quota, double timeout_s,
                                                                const MiningClock& clock) {
    std::int64_t q = std::max<std::int32_t>(relaxed_quota, 0);
    if (K >= 2 && q > K - 1) q = K - 1;
    const std::int64_t R = std::min<std::int64_t>(q, K);
    const std::int64_t O = static_cast<std::int64_t>(K) - R;
    L2Pools pools = l2_mine_relaxed(td, labels, n_cls, K, G, relaxed_cols, O, R, timeout_s, clock);
    return AugmentedPatternsResult{std::move(pools.ordinary), std::move(pools.relaxed)};
}

std::vector<PatternEntry> mine_patterns_l2_augmented_patterns_v2_cpp(const TransactionDataCpp& td,
                                                                     std::span<const std::int32_t> labels,
                                                                     std::int32_t n_cls, std::int32_t K, double G,
                                                                     const std::vector<std::int32_t>& relaxed_cols,
                                                                     double timeout_s, const MiningClock& clock) {
    L2Pools pools = l2_mine_relaxed(td, labels, n_cls, K, G, relaxed_cols, K, K, timeout_s, clock);
    std::vector<PatternEntry> merged = std::move(pools.ordinary);
    merged.reserve(merged.size() + pools.relaxed.size());
    for (PatternEntry& e : pools.relaxed) merged.push_back(std::move(e));
    sort_by_gain_and_keep(merged, K);
    return merged;
}

}  // namespace tarsel

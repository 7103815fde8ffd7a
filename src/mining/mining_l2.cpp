#include "mining/mining_l2.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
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

double l2_entropy(std::span<const std::int64_t> counts, std::int64_t n) {
    if (n <= 0) return 0.0;
    const double r = 1.0 / static_cast<double>(n);
    double h = 0.0;
    for (const std::int64_t c : counts) {
        if (c > 0) {
            const double p = static_cast<double>(c) * r;
            h -= p * std::log(p);
        }
    }
    return h < 0.0 ? 0.0 : h;
}

// Gain of a row set against its parent (always all rows here). Unlike the shared gain rule this form
// has no guard for an empty child or a child larger than the parent; the child entropy is 0 for an
// empty child.
double l2_ig_global(double parent_entropy, std::span<const std::int64_t> parent_counts,
                    std::span<const std::int64_t> child_counts, std::int64_t n_child, std::int64_t n_parent,
                    std::int32_t n_cls) {
    if (n_child == n_parent) return std::numeric_limits<double>::quiet_NaN();
    double h_rest = 0.0;
    double h_child = 0.0;
    if (n_cls > 0) {
        const auto m = static_cast<std::size_t>(n_cls);
        const double rr = 1.0 / static_cast<double>(n_parent - n_child);
        for (std::size_t c = 0; c < m; ++c) {
            const std::int64_t d = parent_counts[c] - child_counts[c];
            if (d > 0) {
                const double p = static_cast<double>(d) * rr;
                h_rest -= p * std::log(p);
            }
        }
        if (h_rest < 0.0) h_rest = 0.0;
        if (n_child > 0) {
            const double rc = 1.0 / static_cast<double>(n_child);
            for (std::size_t c = 0; c < m; ++c) {
                if (child_counts[c] > 0) {
                    const double p = static_cast<double>(child_counts[c]) * rc;
                    h_child -= p * std::log(p);
                }
            }
            if (h_child < 0.0) h_child = 0.0;
        }
    }
    const double np = static_cast<double>(n_parent);
    return parent_entropy -
           ((static_cast<double>(n_parent - n_child) / np) * h_rest + (static_cast<double>(n_child) / np) * h_child);
}

bool same_feature_l2(std::span<const std::int32_t> item_col, std::int32_t a, std::int32_t b) {
    if (item_col.empty() || a <= 0 || b <= 0) return false;
    if (static_cast<std::size_t>(std::max(a, b)) > item_col.size()) return false;
    return item_col[static_cast<std::size_t>(a - 1)] == item_col[static_cast<std::size_t>(b - 1)];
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
    st.eucs = false;
    if (n <= 1) return;
    const EucsSettings s = read_eucs_settings(kEucsDefaultMaxDensity);
    if (!s.enabled) return;
    if (n <= s.min_items) return;
    const double d = density();
    const std::uint64_t cells = eucs_cell_count(n);
    if (s.max_cells < cells) return;
    if (d > s.max_density) return;
    st.tri.assign(2 * static_cast<std::size_t>(cells), 0.0);
    st.eucs = true;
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
void l2_gather_row(const TransactionDataCpp& td, std::size_t t, const std::vector<std::int32_t>& rank,
                   std::span<const std::int32_t> item_col, std::vector<L2Active>& out) {
    out.clear();
    const auto& row = td.transactions[t];
    if (row.size() == 1 && row[0] == -1) return;
    const auto n_items = static_cast<std::int64_t>(td.item_twu.size());
    for (std::size_t p = 0; p < row.size(); ++p) {
        const std::int32_t id = row[p];
        if (id <= 0 || id > n_items) continue;
        const std::int32_t r = rank[static_cast<std::size_t>(id)];
        if (r < 0) continue;
        out.push_back({r, id, column_or_none(item_col, id), td.utility_at(t, p, id)});
    }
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
    st.h_root = l2_entropy(st.root, st.n_labels);
    st.support.assign(static_cast<std::size_t>(n), 0);
    st.class_counts.assign(static_cast<std::size_t>(n) * nc, 0);
    st.row_class.assign(td.transactions.size(), -1);
}

void l2_single_gain(L2State& st, std::size_t r) {
    const auto nc = static_cast<std::size_t>(std::max<std::int32_t>(st.n_cls, 0));
    st.lists[r].ig = l2_ig_global(st.h_root, st.root, std::span<const std::int64_t>(st.class_counts).subspan(r * nc, nc),
                                  st.support[r], st.n_labels, st.n_cls);
}

// One promising occurrence of a row, as the parallel scan keeps it.
struct L2Occ {
    std::int32_t rank;
    double u;
};

// The promising occurrences of row t sorted stably by rank into `out` (grown to the row's length);
// returns their number. The same items and utilities as l2_gather_row and sort_row_by_rank.
std::size_t l2_gather_sorted(const TransactionDataCpp& td, std::size_t t, const std::int32_t* rank,
                             std::vector<L2Occ>& out) {
    const auto& row = td.transactions[t];
    if (row.size() == 1 && row[0] == -1) return 0;
    if (out.size() < row.size()) out.resize(row.size());
    const auto n_items = static_cast<std::int64_t>(td.item_twu.size());
    const double* stored = t < td.tx_utilities.size() ? td.tx_utilities[t].data() : nullptr;
    const std::size_t n_stored = t < td.tx_utilities.size() ? td.tx_utilities[t].size() : 0;
    const std::size_t n_iu = td.item_iu.size();
    L2Occ* o = out.data();
    std::size_t m = 0;
    for (std::size_t p = 0; p < row.size(); ++p) {
        const std::int32_t id = row[p];
        if (id <= 0 || id > n_items) continue;
        const std::int32_t r = rank[id];
        if (r < 0) continue;
        const auto i = static_cast<std::size_t>(id - 1);
        const double u = p < n_stored ? stored[p] : (i < n_iu ? td.item_iu[i] : 0.0);
        // insertion in place, after the occurrences of equal rank
        std::size_t h = m++;
        while (h > 0 && o[h - 1].rank > r) {
            o[h] = o[h - 1];
            --h;
        }
        o[h] = L2Occ{r, u};
    }
    return m;
}

// Row blocks of the parallel scan: every block lays its rows out at their final places in the lists.
struct L2Blocks {
    std::int64_t count = 1;
    std::int64_t rows = 0;  // rows per block
};

L2Blocks l2_blocks(std::int64_t n_rows, std::int64_t n) {
    std::int64_t b = std::max<std::int64_t>(1, (n_rows + kL2ScanBlockRows - 1) / kL2ScanBlockRows);
    b = std::min(b, std::max<std::int64_t>(1, kL2ScanMaxOffsets / std::max<std::int64_t>(n, 1)));
    return L2Blocks{b, std::max<std::int64_t>(1, (n_rows + b - 1) / b)};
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

// Records the first exception of a parallel loop and stops its remaining work.
void l2_record_error(std::exception_ptr& error, std::atomic<bool>& stop) {
#pragma omp critical(tarsel_l2_error)
    {
        if (!error) error = std::current_exception();
    }
    stop.store(true, std::memory_order_relaxed);
}

// Both EUCS triangles spread over the threads by the lower rank of each cell, so that every cell
// gains its rows' contributions in row order, exactly as in the serial scan. Rows are taken in
// chunks: their promising items are gathered and sorted by rank once (over the rows), then every
// thread adds the chunk's rows to the cells of its own range of lower ranks. False when the
// deadline passed (one step per gathered row and thread).
bool l2_eucs_parallel(const TransactionDataCpp& td, const MiningDeadline& deadline, L2State& st) {
    const std::int32_t n = n_of(st);
    const auto n_rows = static_cast<std::int64_t>(td.transactions.size());
    const std::span<const std::int32_t> item_col(td.item_col);
    const auto n_items = static_cast<std::int64_t>(td.item_twu.size());

    // One range of lower ranks per thread, of about equal work, measured on the first chunk: a
    // row adds to the cells of a rank as many times as it holds higher ranks.
    const int T = std::max(1, omp_get_max_threads());
    const std::int32_t n_parts = std::max<std::int32_t>(1, std::min<std::int32_t>(n, T));
    std::vector<std::int32_t> part_begin;
    std::vector<std::int64_t> start(static_cast<std::size_t>(kL2EucsChunkRows) + 1, 0);
    std::vector<std::int64_t> count(static_cast<std::size_t>(kL2EucsChunkRows), 0);
    std::vector<double> totals(static_cast<std::size_t>(kL2EucsChunkRows), 0.0);
    std::vector<L2Active> entries;
    std::atomic<bool> stop{false};
    double* tri = st.tri.data();
    std::int32_t* counts_tri = st.tri_counts.empty() ? nullptr : st.tri_counts.data();
    const std::size_t stride = static_cast<std::size_t>(std::max<std::int32_t>(st.n_cls, 0)) + 1;
    for (std::int64_t c0 = 0; c0 < n_rows; c0 += kL2EucsChunkRows) {
        const std::int64_t len = std::min(kL2EucsChunkRows, n_rows - c0);
        for (std::int64_t k = 0; k < len; ++k) {
            start[static_cast<std::size_t>(k) + 1] =
                start[static_cast<std::size_t>(k)] +
                static_cast<std::int64_t>(td.transactions[static_cast<std::size_t>(c0 + k)].size());
        }
        entries.resize(static_cast<std::size_t>(start[static_cast<std::size_t>(len)]));
#pragma omp parallel
        {
            std::uint64_t steps = 0;
#pragma omp for schedule(static)
            for (std::int64_t k = 0; k < len; ++k) {
                const auto uk = static_cast<std::size_t>(k);
                count[uk] = 0;
                if (stop.load(std::memory_order_relaxed)) continue;
                if (deadline.step(steps)) {
                    stop.store(true, std::memory_order_relaxed);
                    continue;
                }
                const auto t = static_cast<std::size_t>(c0 + k);
                const auto& row = td.transactions[t];
                if (row.size() == 1 && row[0] == -1) continue;
                L2Active* out = entries.data() + start[uk];
                std::size_t m = 0;
                for (std::size_t p = 0; p < row.size(); ++p) {
                    const std::int32_t id = row[p];
                    if (id <= 0 || id > n_items) continue;
                    const std::int32_t r = st.promising.rank[static_cast<std::size_t>(id)];
                    if (r < 0) continue;
                    out[m++] = L2Active{r, id, column_or_none(item_col, id), td.utility_at(t, p, id)};
                }
                const std::span<L2Active> active(out, m);
                sort_row_by_rank(std::span<L2Active>(active));
                count[uk] = static_cast<std::int64_t>(m);
                totals[uk] = l2_row_total(active);
            }
        }
        if (stop.load()) return false;
        if (part_begin.empty()) {
            std::vector<double> weight(static_cast<std::size_t>(n), 1.0);
            double total = static_cast<double>(n);
            for (std::int64_t k = 0; k < len; ++k) {
                const auto m = static_cast<std::size_t>(count[static_cast<std::size_t>(k)]);
                const L2Active* e = entries.data() + start[static_cast<std::size_t>(k)];
                for (std::size_t p = 0; p < m; ++p) {
                    weight[static_cast<std::size_t>(e[p].rank)] += static_cast<double>(m - 1 - p);
                }
                total += static_cast<double>(m * (m - 1) / 2);
            }
            part_begin = l2_split_ranks(weight, total, n_parts);
        }
        const auto n_ranges = static_cast<std::int64_t>(part_begin.size()) - 1;
#pragma omp parallel for schedule(dynamic, 1)
        for (std::int64_t q = 0; q < n_ranges; ++q) {
            const std::int32_t lo = part_begin[static_cast<std::size_t>(q)];
            const std::int32_t hi = part_begin[static_cast<std::size_t>(q) + 1];
            for (std::int64_t k = 0; k < len; ++k) {
                const auto uk = static_cast<std::size_t>(k);
                if (count[uk] < 2) continue;
                const std::span<const L2Active> active(entries.data() + start[uk], static_cast<std::size_t>(count[uk]));
                l2_eucs_row_cells(active, totals[uk], n, tri, lo, hi, counts_tri, stride,
                                  st.row_class[static_cast<std::size_t>(c0 + k)]);
            }
        }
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

// The remaining utility of every list and, when `cells`, both EUCS triangles, from the kept rows
// and spread over the threads by rank: each thread streams over all rows and handles the items of
// its own range of ranks, so every list sums its rows' remaining utilities and every cell (by its
// lower rank) gains its rows in row order, with the very additions of the serial scan. The ranges
// are balanced on the first rows, counting for each item its cells plus a fixed cost for visiting
// it. False when the deadline passed (one step per row and thread).
bool l2_eucs_from_rows(const TransactionDataCpp& td, const L2Rows& rows, bool cells, bool all_counted,
                       const MiningDeadline& deadline, L2State& st) {
    const std::int32_t n = n_of(st);
    const std::int64_t n_rows = rows.n_rows;
    const std::span<const std::int32_t> item_col(td.item_col);
    std::vector<std::int32_t> col(static_cast<std::size_t>(n));
    for (std::int32_t r = 0; r < n; ++r) {
        col[static_cast<std::size_t>(r)] = column_or_none(item_col, st.promising.items[static_cast<std::size_t>(r)]);
    }
    const std::int32_t* rank = rows.rank.get();
    const double* u = rows.u.get();
    const std::int64_t* begin = rows.begin.get();

    const int T = std::max(1, omp_get_max_threads());
    const std::int32_t n_parts = std::max<std::int32_t>(1, std::min<std::int32_t>(n, T));
    std::vector<std::int32_t> part_begin;
    {
        std::vector<double> weight(static_cast<std::size_t>(n), 0.0);
        double total = 0.0;
        const std::int64_t sample = std::min(n_rows, kL2EucsChunkRows);
        for (std::int64_t t = 0; t < sample; ++t) {
            const std::int64_t b = begin[t];
            const std::int64_t m = begin[t + 1] - b;
            for (std::int64_t p = 0; p < m; ++p) {
                const double w = kL2EucsItemCost + static_cast<double>(m - 1 - p);
                weight[static_cast<std::size_t>(rank[b + p])] += w;
                total += w;
            }
        }
        part_begin = l2_split_ranks(weight, total, n_parts);
    }
    const auto n_ranges = static_cast<std::int64_t>(part_begin.size()) - 1;

    double* tri = st.tri.data();
    std::int32_t* counts_tri = st.tri_counts.empty() ? nullptr : st.tri_counts.data();
    const std::size_t stride = static_cast<std::size_t>(std::max<std::int32_t>(st.n_cls, 0)) + 1;
    const std::int32_t* col_of = col.data();
    std::atomic<bool> stop{false};
    std::exception_ptr error;
#pragma omp parallel for schedule(dynamic, 1)
    for (std::int64_t q = 0; q < n_ranges; ++q) {
        const std::int32_t lo = part_begin[static_cast<std::size_t>(q)];
        const std::int32_t hi = part_begin[static_cast<std::size_t>(q) + 1];
        std::uint64_t steps = 0;
        std::vector<double> ru;
        try {
            ru.assign(static_cast<std::size_t>(hi - lo), 0.0);
        } catch (...) {
            l2_record_error(error, stop);
            continue;
        }
        for (std::int64_t t = 0; t < n_rows; ++t) {
            if ((t & 0xFF) == 0 && stop.load(std::memory_order_relaxed)) break;
            if (deadline.step(steps)) {
                stop.store(true, std::memory_order_relaxed);
                break;
            }
            const std::int64_t e = begin[t + 1];
            std::int64_t p = begin[t];
            if (lo > 0) p = std::lower_bound(rank + p, rank + e, lo) - rank;
            const std::int64_t p_end = hi < n ? std::lower_bound(rank + p, rank + e, hi) - rank : e;
            if (p == p_end) continue;
            // Remaining utilities summed from the row's top rank down, as the scan does.
            double R = 0.0;
            for (std::int64_t k = e - 1; k >= p_end; --k) R += u[k];
            for (std::int64_t k = p_end - 1; k >= p; --k) {
                ru[static_cast<std::size_t>(rank[k] - lo)] += R;
                R += u[k];
            }
            if (!cells) continue;
            const double S = rows.total[static_cast<std::size_t>(t)];
            const std::int32_t y = st.row_class[static_cast<std::size_t>(t)];
            for (; p < p_end; ++p) {
                const std::int64_t r = rank[p];
                const std::int64_t base = r * n - 1 - r - r * (r + 1) / 2;  // cell(r, b) = base + b
                const std::int32_t col_r = col_of[r];
                const double ua = u[p];
                for (std::int64_t k = p + 1; k < e; ++k) {
                    const std::int32_t b = rank[k];
                    if (b == r) continue;
                    if (col_r != -1 && col_r == col_of[b]) continue;
                    const auto c = static_cast<std::size_t>(base + b);
                    double* cell = tri + 2 * c;
                    cell[0] += S;
                    cell[1] += ua + u[k];
                    if (counts_tri != nullptr) {
                        std::int32_t* kc = counts_tri + c * stride;
                        if (!all_counted) ++kc[0];
                        if (y >= 0) ++kc[1 + y];
                    }
                }
            }
        }
        for (std::int32_t r = lo; r < hi; ++r) st.lists[static_cast<std::size_t>(r)].ru = ru[static_cast<std::size_t>(r - lo)];
        // When every row's label counts, a cell's rows are the sum of its class counts.
        if (cells && all_counted && counts_tri != nullptr && !stop.load(std::memory_order_relaxed)) {
            const std::size_t c_begin = static_cast<std::size_t>(eucs_cell_index(lo, lo + 1, n));
            const std::size_t c_end =
                hi < n ? static_cast<std::size_t>(eucs_cell_index(hi, hi + 1, n)) : st.tri.size() / 2;
            for (std::size_t c = c_begin; c < c_end; ++c) {
                std::int32_t* kc = counts_tri + c * stride;
                std::int32_t rows_both = 0;
                for (std::size_t k = 1; k < stride; ++k) rows_both += kc[k];
                kc[0] = rows_both;
            }
        }
    }
    if (error) std::rethrow_exception(error);
    return !stop.load();
}

// The same scan spread over the threads, with results identical to l2_scan bit for bit: rows are
// counted per block, every list is laid out in row order at its final place, the utility sums run
// over each list in row order, and the EUCS cells gain their rows in row order. A deadline is
// checked every 256 rows of each thread.
bool l2_scan_parallel(const TransactionDataCpp& td, std::span<const std::int32_t> labels, std::int32_t n_cls,
                      bool with_counts, const MiningDeadline& deadline, L2State& st) {
    l2_init_scan(td, labels, n_cls, st);
    const std::int64_t n = n_of(st);
    const auto un = static_cast<std::size_t>(n);
    const auto nc = static_cast<std::size_t>(std::max<std::int32_t>(n_cls, 0));
    const std::span<const std::int32_t> item_col(td.item_col);
    const auto n_rows = static_cast<std::int64_t>(td.transactions.size());
    const auto n_items = static_cast<std::int64_t>(td.item_twu.size());
    const L2Blocks blocks = l2_blocks(n_rows, n);
    const std::int64_t n_blocks = blocks.count;
    const std::int64_t block_rows = blocks.rows;

    std::vector<std::int64_t> offsets(static_cast<std::size_t>(n_blocks) * un, 0);
    std::vector<std::int64_t> block_entries(static_cast<std::size_t>(n_blocks) + 1, 0);
    std::vector<std::int64_t> block_rows_any(static_cast<std::size_t>(n_blocks), 0);
    std::vector<std::unique_ptr<double[]>> rus(un);  // per list entry: the row's remaining utility
    std::vector<char> repeated(un, 0);
    std::vector<char> uncounted(un, 0);  // the list holds a row whose label counts in no class
    std::atomic<bool> stop{false};
    std::exception_ptr error;

    // 1. occurrences per block and rank
#pragma omp parallel
    {
        std::uint64_t steps = 0;
#pragma omp for schedule(dynamic, 1)
        for (std::int64_t b = 0; b < n_blocks; ++b) {
            if (stop.load(std::memory_order_relaxed)) continue;
            std::int64_t* cnt = offsets.data() + b * n;
            const std::int64_t end = std::min(n_rows, (b + 1) * block_rows);
            for (std::int64_t t = b * block_rows; t < end; ++t) {
                if (deadline.step(steps)) {
                    stop.store(true, std::memory_order_relaxed);
                    break;
                }
                const auto& row = td.transactions[static_cast<std::size_t>(t)];
                if (row.size() == 1 && row[0] == -1) continue;
                std::int64_t c = 0;
                for (const std::int32_t id : row) {
                    if (id <= 0 || id > n_items) continue;
                    const std::int32_t r = st.promising.rank[static_cast<std::size_t>(id)];
                    if (r >= 0) {
                        ++cnt[r];
                        ++c;
                    }
                }
                block_entries[static_cast<std::size_t>(b)] += c;
                block_rows_any[static_cast<std::size_t>(b)] += c > 0 ? 1 : 0;
            }
        }
    }
    if (stop.load()) return false;
    // The shared density rule from these counts (the same integer sums, so the same value).
    l2_setup_eucs(n_cls, with_counts,
                  [&] {
                      std::int64_t sum = 0, rows = 0;
                      for (std::int64_t b = 0; b < n_blocks; ++b) {
                          sum += block_entries[static_cast<std::size_t>(b)];
                          rows += block_rows_any[static_cast<std::size_t>(b)];
                      }
                      if (rows == 0) return 1.0;
                      return (static_cast<double>(sum) / static_cast<double>(rows)) / static_cast<double>(n);
                  },
                  st);
    // Where each block's rows start in the kept rows (prefix sums of the block counts).
    std::int64_t n_entries = 0;
    for (std::int64_t b = 0; b <= n_blocks; ++b) {
        const std::int64_t here = block_entries[static_cast<std::size_t>(b)];
        block_entries[static_cast<std::size_t>(b)] = n_entries;
        n_entries += here;
    }
    L2Rows kept_rows;
    const bool keep_rows = st.eucs && n_entries <= kL2MaxKeptRowEntries;
    if (keep_rows) {
        kept_rows.n_rows = n_rows;
        kept_rows.begin = std::make_unique_for_overwrite<std::int64_t[]>(static_cast<std::size_t>(n_rows) + 1);
        kept_rows.begin[static_cast<std::size_t>(n_rows)] = n_entries;
        kept_rows.rank = std::make_unique_for_overwrite<std::int32_t[]>(static_cast<std::size_t>(n_entries));
        kept_rows.u = std::make_unique_for_overwrite<double[]>(static_cast<std::size_t>(n_entries));
        kept_rows.total = std::make_unique_for_overwrite<double[]>(static_cast<std::size_t>(n_rows));
    }

    // 2. block offsets and list storage
#pragma omp parallel for schedule(dynamic, 4)
    for (std::int64_t ri = 0; ri < n; ++ri) {
        const auto r = static_cast<std::size_t>(ri);
        std::int64_t run = 0;
        for (std::int64_t b = 0; b < n_blocks; ++b) {
            std::int64_t& c = offsets[static_cast<std::size_t>(b) * un + r];
            const std::int64_t here = c;
            c = run;
            run += here;
        }
        try {
            const auto len = static_cast<std::size_t>(run);
            st.lists[r].tids.resize(len);
            st.lists[r].ius.resize(len);
            if (!keep_rows) rus[r] = std::make_unique_for_overwrite<double[]>(len);
        } catch (...) {
            l2_record_error(error, stop);
        }
    }
    if (error) std::rethrow_exception(error);

    // 3. fill the lists, block by block
    std::vector<std::int32_t*> tids_of(un);
    std::vector<double*> ius_of(un);
    for (std::size_t r = 0; r < un; ++r) {
        tids_of[r] = st.lists[r].tids.data();
        ius_of[r] = st.lists[r].ius.data();
    }
    const std::int32_t* rank_of = st.promising.rank.data();
#pragma omp parallel
    {
        std::uint64_t steps = 0;
        std::vector<L2Occ> occ;
        std::vector<std::int64_t> cursor;
#pragma omp for schedule(dynamic, 1)
        for (std::int64_t b = 0; b < n_blocks; ++b) {
            if (stop.load(std::memory_order_relaxed)) continue;
            try {
                cursor.assign(offsets.begin() + b * n, offsets.begin() + (b + 1) * n);
                const std::int64_t end = std::min(n_rows, (b + 1) * block_rows);
                std::int64_t w = block_entries[static_cast<std::size_t>(b)];
                for (std::int64_t t = b * block_rows; t < end; ++t) {
                    if (deadline.step(steps)) {
                        stop.store(true, std::memory_order_relaxed);
                        break;
                    }
                    const auto ut = static_cast<std::size_t>(t);
                    if (keep_rows) kept_rows.begin[ut] = w;
                    const std::size_t m = l2_gather_sorted(td, ut, rank_of, occ);
                    if (m == 0) continue;
                    st.row_class[ut] = counted_label(labels, ut, n_cls);
                    if (keep_rows) {
                        double S = 0.0;
                        for (std::size_t k = 0; k < m; ++k) {
                            kept_rows.rank[static_cast<std::size_t>(w) + k] = occ[k].rank;
                            kept_rows.u[static_cast<std::size_t>(w) + k] = occ[k].u;
                            S += occ[k].u;
                        }
                        kept_rows.total[ut] = S;
                    }
                    double R = 0.0;
                    for (std::size_t k = m; k-- > 0;) {
                        const L2Occ& a = occ[k];
                        const auto ur = static_cast<std::size_t>(a.rank);
                        const auto pos = static_cast<std::size_t>(cursor[ur]++);
                        tids_of[ur][pos] = static_cast<std::int32_t>(t);
                        ius_of[ur][pos] = a.u;
                        if (!keep_rows) rus[ur][pos] = R;
                        R += a.u;
                    }
                    w += static_cast<std::int64_t>(m);
                }
            } catch (...) {
                l2_record_error(error, stop);
            }
        }
    }
    if (error) std::rethrow_exception(error);
    if (stop.load()) return false;

    // 4. per item: utility sums in row order, supports, class counts, gain
#pragma omp parallel for schedule(dynamic, 4)
    for (std::int64_t r = 0; r < n; ++r) {
        const auto ur = static_cast<std::size_t>(r);
        L2UL& L = st.lists[ur];
        double iu = 0.0, ru = 0.0;
        for (const double u : L.ius) iu += u;
        const double* rest = rus[ur].get();
        if (!keep_rows) {
            for (std::size_t k = 0; k < L.tids.size(); ++k) ru += rest[k];
        }
        L.iu = iu;
        L.ru = ru;
        rus[ur].reset();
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
    }
    st.repeats = std::find(repeated.begin(), repeated.end(), char{1}) != repeated.end();

    // 5. the triangles, in row order per cell; a row holding an id twice needs the row-by-row pass
    if (!st.eucs) return true;
    if (keep_rows) {
        const bool all_counted = std::find(uncounted.begin(), uncounted.end(), char{1}) == uncounted.end();
        if (!l2_eucs_from_rows(td, kept_rows, !st.repeats, all_counted, deadline, st)) return false;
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
    if (relaxed == nullptr) {
        st.promising = promising_items(td.item_twu, min_util);
    } else {
        const std::size_t n_items = td.item_twu.size();
        st.promising.rank.assign(n_items + 1, -1);
        for (std::size_t i = 0; i < n_items; ++i) {
            if (td.item_twu[i] >= min_util || (*relaxed)[i + 1] != 0) {
                st.promising.items.push_back(static_cast<std::int32_t>(i + 1));
            }
        }
        sort_in_item_order(st.promising.items, td.item_twu);
        for (std::size_t r = 0; r < st.promising.items.size(); ++r) {
            st.promising.rank[static_cast<std::size_t>(st.promising.items[r])] = static_cast<std::int32_t>(r);
        }
    }
    if (st.promising.items.empty()) return false;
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
        if (same_feature_l2(item_col, a.item, b.item)) continue;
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

// Shared body of both relaxed miners: ordinary capacity O, relaxed capacity R.
L2Pools l2_mine_relaxed(const TransactionDataCpp& td, std::span<const std::int32_t> labels, std::int32_t n_cls,
                        std::int32_t K, double G, const std::vector<std::int32_t>& relaxed_cols, std::int64_t O,
                        std::int64_t R, double timeout_s) {
    MiningDeadline deadline(timeout_s);
    const std::size_t n_items = td.item_twu.size();
    std::vector<char> relaxed(n_items + 1, 0);
    if (!relaxed_cols.empty() && !td.item_col.empty()) {
        const std::unordered_set<std::int32_t> cols(relaxed_cols.begin(), relaxed_cols.end());
        for (std::size_t id = 1; id <= n_items; ++id) {
            if (id - 1 < td.item_col.size() && cols.count(td.item_col[id - 1]) != 0) relaxed[id] = 1;
        }
    }
    const double min_util = td.riu_thresh(K);
    L2State st;
    if (!l2_prepare(td, labels, n_cls, min_util, &relaxed, false, deadline, st)) return {};
    const std::int32_t n = n_of(st);
    const std::span<const std::int32_t> item_col(td.item_col);

    TopKHeap ordinary(HeapKey::Utility, O, l2_max_candidates(n));
    ordinary.set_threshold(min_util);
    TopKHeap relaxed_pool(HeapKey::Gain, R, l2_max_candidates(n));
    relaxed_pool.set_threshold(-std::numeric_limits<double>::infinity());
    auto is_relaxed = [&](std::int32_t item) { return relaxed[static_cast<std::size_t>(item)] != 0; };
    auto finish = [&]() { return L2Pools{std::move(ordinary).take(), std::move(relaxed_pool).take()}; };

    for (std::int32_t r = n - 1; r >= 0; --r) {
        const L2UL& L = st.lists[static_cast<std::size_t>(r)];
        if (is_relaxed(L.item)) {
            if (L.iu > 0.0 && R > 0) relaxed_pool.offer(L.iu, {L.item}, L.ig);
        } else if (L.iu >= ordinary.threshold() && L.iu > 0.0 && O > 0 && L.ig > G) {
            ordinary.offer(L.iu, {L.item}, L.ig);
        }
    }
    if (n < 2) return finish();

    L2Joiner joiner(st);
    L2KeptPairs& kept = joiner.kept;
    for (std::int32_t i = n - 2; i >= 0; --i) {
        if (deadline.step()) return finish();
        const L2UL& a = st.lists[static_cast<std::size_t>(i)];
        const bool ra = is_relaxed(a.item);
        if (ra) {
            if (!(a.iu > 0.0)) continue;
        } else {
            if (!(a.ig > G)) continue;  // here a NaN gain keeps an ordinary item from starting pairs
            if (ordinary.threshold() > a.iu + a.ru || a.iu <= 0.0) continue;
        }
        joiner.begin_outer(a);
        for (std::int32_t j = i + 1; j < n; ++j) {
            if (deadline.step()) return finish();  // pairs kept for this item are lost
            const L2UL& b = st.lists[static_cast<std::size_t>(j)];
            if (same_feature_l2(item_col, a.item, b.item)) continue;
            const bool rb = is_relaxed(b.item);
            bool pair_relaxed;
            if (b.ig > G) {
                pair_relaxed = ra || rb;
            } else {
                if (!rb) continue;
                pair_relaxed = true;
            }
            if (!pair_relaxed && st.eucs) {
                const double thr = ordinary.threshold();
                const auto cell = static_cast<std::size_t>(eucs_cell_index(i, j, n));
                if (thr > st.tri[2 * cell] || thr > st.tri[2 * cell + 1]) continue;
            }
            if (a.tids.empty() || b.tids.empty()) continue;
            const L2PairStats ps = joiner.pair(b);
            if (ps.common == 0) continue;
            const double gain = l2_ig_global(st.h_root, st.root, joiner.counts, ps.common, st.n_labels, n_cls);
            if (!(gain > G) && !pair_relaxed) continue;
            if (kept.duplicates(st.lists, i, j, ps.key)) continue;
            kept.keep(L2Child{ps.utility, gain, a.item, b.item}, ps.key, j);
        }
        joiner.end_outer();
        const auto& kids = kept.children();
        for (std::size_t m = kids.size(); m-- > 0;) {
            const L2Child& c = kids[m];
            if (is_relaxed(c.first) || is_relaxed(c.second)) {
                if (c.utility > 0.0 && R > 0) relaxed_pool.offer(c.utility, {c.first, c.second}, c.ig);
            } else if (c.utility >= ordinary.threshold() && c.utility > 0.0 && O > 0 && c.ig > G) {
                ordinary.offer(c.utility, {c.first, c.second}, c.ig);
            }
        }
    }
    return finish();
}

}  // namespace

std::vector<PatternEntry> mine_patterns_l2_cpp(const TransactionDataCpp& td, std::span<const std::int32_t> labels,
                                               std::int32_t n_cls, std::int32_t K, double G, double timeout_s) {
    MiningDeadline deadline(timeout_s);
    const double min_util = td.riu_thresh(K);
    L2State st;
    if (!l2_prepare(td, labels, n_cls, min_util, nullptr, true, deadline, st)) return {};
    const std::int32_t n = n_of(st);

    TopKHeap main_heap(HeapKey::Utility, K, l2_max_candidates(n));
    main_heap.set_threshold(min_util);
    for (std::int32_t r = n - 1; r >= 0; --r) {
        const L2UL& L = st.lists[static_cast<std::size_t>(r)];
        if (L.iu >= main_heap.threshold() && L.iu > 0.0 && L.ig > G) main_heap.offer(L.iu, {L.item}, L.ig);
    }
    if (n < 2) return std::move(main_heap).take();

    const int T = std::max(1, omp_get_max_threads());
    std::vector<TopKHeap> thread_heaps;
    thread_heaps.reserve(static_cast<std::size_t>(T));
    for (int t = 0; t < T; ++t) {
        thread_heaps.emplace_back(HeapKey::Utility, K, l2_max_candidates(n));
        thread_heaps.back().set_threshold(main_heap.threshold());
    }
    const std::span<const std::int32_t> item_col(td.item_col);
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    const std::int32_t n_outer = n - 1;

#pragma omp parallel if (n >= kL2MinItemsParallel)
    {
        const int tid = omp_get_thread_num();
        L2Joiner scratch(st);
        // Chunks of four outer ranks from the top: the items of largest weighted utility have the
        // longest lists, so they go first to balance the uneven work.
#pragma omp for schedule(nonmonotonic : dynamic, 4)
        for (std::int32_t k = 0; k < n_outer; ++k) {
            if (failed.load(std::memory_order_relaxed) || stop.load(std::memory_order_relaxed)) continue;
            if (deadline.reached_now()) {
                stop.store(true, std::memory_order_relaxed);
                continue;
            }
            try {
                l2_join_outer(st, n - 2 - k, G, item_col, thread_heaps[static_cast<std::size_t>(tid)], scratch);
            } catch (...) {
                l2_record_error(error, failed);
            }
        }
    }
    if (error) std::rethrow_exception(error);
    // A deadline that passed during the pair loop drops every pair the threads found.
    if (stop.load(std::memory_order_relaxed)) return std::move(main_heap).take();
    for (TopKHeap& h : thread_heaps) {
        for (PatternEntry& e : std::move(h).take()) main_heap.offer(std::move(e));
    }
    return std::move(main_heap).take();
}

AugmentedPatternsResult mine_patterns_l2_augmented_patterns_cpp(const TransactionDataCpp& td,
                                                                std::span<const std::int32_t> labels,
                                                                std::int32_t n_cls, std::int32_t K, double G,
                                                                const std::vector<std::int32_t>& relaxed_cols,
                                                                std::int32_t relaxed_quota, double timeout_s) {
    std::int64_t q = std::max<std::int32_t>(relaxed_quota, 0);
    if (K >= 2 && q > K - 1) q = K - 1;
    const std::int64_t R = std::min<std::int64_t>(q, K);
    const std::int64_t O = static_cast<std::int64_t>(K) - R;
    L2Pools pools = l2_mine_relaxed(td, labels, n_cls, K, G, relaxed_cols, O, R, timeout_s);
    return AugmentedPatternsResult{std::move(pools.ordinary), std::move(pools.relaxed)};
}

std::vector<PatternEntry> mine_patterns_l2_augmented_patterns_v2_cpp(const TransactionDataCpp& td,
                                                                     std::span<const std::int32_t> labels,
                                                                     std::int32_t n_cls, std::int32_t K, double G,
                                                                     const std::vector<std::int32_t>& relaxed_cols,
                                                                     double timeout_s) {
    L2Pools pools = l2_mine_relaxed(td, labels, n_cls, K, G, relaxed_cols, K, K, timeout_s);
    std::vector<PatternEntry> merged = std::move(pools.ordinary);
    merged.reserve(merged.size() + pools.relaxed.size());
    for (PatternEntry& e : pools.relaxed) merged.push_back(std::move(e));
    sort_by_gain_and_keep(merged, K);
    return merged;
}

}  // namespace tarsel

#include "fused_l1/fixed_numeric.hpp"

#include <malloc.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <utility>

#include "fused_l1/l1_codes.hpp"
#include "fused_l1/l1_gather.hpp"
#include "fused_l1/l1_kernels.hpp"
#include "fused_l1/l1_select.hpp"
#include "mining/mining_common.hpp"
#include "module/guards.hpp"
#include "module/omp_region.hpp"
#include "transactions/column_coder.hpp"
#include "transactions/discretization.hpp"
#include "transactions/math.hpp"
#include "transactions/prepare_tx.hpp"

namespace tarsel {

namespace {

constexpr const char* kColumnStage = "fixed-B L1 column preparation";

// One column as the fit prepares it; filled by one thread, then read by the serial phases.
struct FixedNumColDesc {
    std::int32_t col = 0;
    std::int32_t n_bins = 0;  // edges.size() - 1; 0 without bins
    bool is_int = false;      // values used raw, never scaled
    bool has_bins = false;
    std::vector<double> edges;        // equal-frequency, scaled units (raw for an integer column)
    std::vector<double> bin_factors;  // edges[e + 1] / the largest edge
    double col_min = 0.0;
    double col_range = 1.0;
    double corr = 0.0;                   // of the bin codes with the labels; 0 when not finite
    std::vector<double> bin_utility;     // normalised once the items exist
    std::vector<std::int32_t> bin_item;  // 0 for a bin without an item
    double original_score = 0.0;         // nats
    CachedBins bins;                     // each row's bin (kNoCachedBin: none) when below kNoCachedBin bins
};

struct ColumnInputs {
    std::int32_t B = 2;
    std::span<const std::uint8_t> is_int;
    const L1Labels* labels = nullptr;
    bool scores = false;
};

// The finite range of what the binning reads, from the raw range: a finite scaling maps the finite
// values onto [0, 1] (0 at the minimum, 1 at the maximum); an integer column reads them raw
// (negative zero made positive). An overflowing range can scale some to NaN: those are counted again.
FiniteRange binned_range(const RawRange& raw, const FixedNumColDesc& d, std::span<const double> v) {
    FiniteRange r;
    if (raw.finite == 0) return r;
    r.count = static_cast<std::size_t>(raw.finite);
    if (d.is_int) {
        r.lo = raw.lo + 0.0;
        r.hi = raw.hi + 0.0;
    } else if (std::isfinite(d.col_range)) {
        r.lo = 0.0;
        r.hi = raw.hi > raw.lo ? 1.0 : 0.0;
    } else {
        r = finite_range(v);
    }
    return r;
}

// Bins, factors, correlation and bin utilities of column j from its gathered values (scaled in
// place), and each row's bin kept for the row passes. A column without a finite value, or whose
// values give no bins, keeps no bins.
FixedNumColDesc prepare_column(std::int64_t j, std::span<double> v, const ColumnInputs& in) {
    const L1Labels& lab = *in.labels;
    FixedNumColDesc d;
    d.col = static_cast<std::int32_t>(j);
    d.is_int = j < static_cast<std::int64_t>(in.is_int.size()) && in.is_int[static_cast<std::size_t>(j)] != 0;
    const RawRange range = raw_range(v);
    if (range.finite == 0) return d;
    if (!d.is_int) {
        d.col_min = range.lo;
        d.col_range = range.hi > range.lo ? range.hi - range.lo : 1.0;
    }
    binning_values(v, d.col_min, d.col_range, !d.is_int);
    // A fixed count only needs to know whether the column has more distinct values than B.
    const std::int32_t limit = in.B < std::numeric_limits<std::int32_t>::max() ? in.B + 1 : in.B;
    const std::int32_t n_distinct = count_distinct_capped(v, limit);
    if (n_distinct < 1) return d;
    const std::int32_t nb = choose_nb_cpp(v, lab.values, lab.n_cls, in.B, n_distinct);
    std::vector<double> edges = kbins_edges(v, nb, binned_range(range, d, v));
    std::vector<std::int32_t> codes(v.size());
    kbins_codes(edges, v, codes.data());
    const auto n_bins = static_cast<std::int32_t>(edges.size()) - 1;
    // The row without a finite value takes part in the correlation with the code kbins gave it.
    d.corr = pearson_codes(codes, lab.values, lab.moments);
    if (n_bins > 0 && n_bins < kNoCachedBin) {
        d.bins.resize(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            d.bins[i] = std::isnan(v[i]) ? kNoCachedBin : static_cast<std::uint8_t>(codes[i]);
        }
    }
    if (in.scores) {
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (std::isnan(v[i])) codes[i] = -1;
        }
        d.original_score =
            l1_ig_multicodes(codes, lab.dense.ids, lab.class_totals, static_cast<std::int32_t>(v.size()), lab.n_classes);
    }
    if (n_bins <= 0) return d;
    const auto nbu = static_cast<std::size_t>(n_bins);
    double top = edges.back();
    if (top <= 0.0) top = 1.0;
    d.bin_factors.resize(nbu);
    for (std::size_t e = 0; e < nbu; ++e) d.bin_factors[e] = edges[e + 1] / top;
    const double w = std::fabs(d.corr);
    d.bin_utility.resize(nbu);
    for (std::size_t e = 0; e < nbu; ++e) d.bin_utility[e] = w * d.bin_factors[d.corr >= 0.0 ? e : nbu - 1 - e];
    d.bin_item.assign(nbu, 0);
    d.n_bins = n_bins;
    d.edges = std::move(edges);
    d.has_bins = true;
    return d;
}

// Columns gathered a group at a time (the group's rows on the team), each group's columns prepared
// on the team (dynamic, chunk 1, from two columns); the clock is read once at the start of each
// column. The first error of any column ends the loop and is raised after it.
template <class T>
std::vector<FixedNumColDesc> prepare_columns(const TableView<T>& X, const ColumnInputs& in,
                                             const MiningDeadline& deadline) {
    std::vector<FixedNumColDesc> descs(static_cast<std::size_t>(X.n_cols));
    std::vector<std::int64_t> all(static_cast<std::size_t>(X.n_cols));
    for (std::size_t j = 0; j < all.size(); ++j) all[j] = static_cast<std::int64_t>(j);
    const bool parallel = X.n_cols >= kFixedMinParallelCols;
    const auto group = static_cast<std::size_t>(std::max(8, omp_get_max_threads()));
    for_each_column_group(X, all, group, parallel,
                          [&](std::span<const std::int64_t> cols, ColumnBuffers& gathered) {
                              parallel_for(static_cast<std::int64_t>(cols.size()), parallel ? 2 : static_cast<std::int64_t>(cols.size()) + 1,
                                           Schedule::Dynamic, 1, [&](std::int64_t k) {
                                               if (deadline.reached_now()) throw_timeout(kColumnStage);
                                               const auto ku = static_cast<std::size_t>(k);
                                               descs[static_cast<std::size_t>(cols[ku])] = prepare_column(
                                                   cols[ku], {gathered[ku].data(), gathered[ku].size()}, in);
                                           });
                          });
    return descs;
}

// The column phase frees each thread's gathered column and codes (about 20 bytes a row) into that
// thread's malloc arena, which keeps them mapped; handing them back before the matrix is allocated
// keeps the two phases' peaks from adding up. Below this many rows there is little to hand back.
constexpr std::int64_t kReleaseMinRows = 65536;

void release_column_buffers(std::int64_t n_rows) {
#if defined(__GLIBC__)
    if (n_rows >= kReleaseMinRows) malloc_trim(0);
#else
    (void)n_rows;
#endif
}

// The store's per-column fields and items, the active columns and the original-feature lists.
struct FixedStore {
    TransactionDataCpp td;
    std::vector<std::int32_t> active;  // columns that made an item, ascending
    std::vector<std::string> score_names;
    std::vector<double> scores;
};

// The largest bin utility above 0 over all columns (a NaN utility is ignored); 0 when none.
double largest_bin_utility(const std::vector<FixedNumColDesc>& descs) {
    double top = 0.0;
    for (const FixedNumColDesc& d : descs) {
        for (const double u : d.bin_utility) {
            if (u > top) top = u;
        }
    }
    return top;
}

// Items in column order and, within a column, in bin order; utilities relative to the largest.
FixedStore build_store(std::vector<FixedNumColDesc>& descs, const std::vector<std::string>& names, std::int64_t n,
                       bool scores) {
    const auto p = static_cast<std::int64_t>(descs.size());
    FixedStore s;
    TransactionDataCpp& td = s.td;
    td.n_transactions = static_cast<std::int32_t>(n);
    td.n_items = static_cast<std::int32_t>(p);
    td.bkey_stride = static_cast<std::int32_t>(std::max<std::int64_t>(p, 10000));
    td.is_cat_v.assign(static_cast<std::size_t>(p), false);
    td.is_precoded_v.assign(static_cast<std::size_t>(p), false);
    td.is_int_v.assign(static_cast<std::size_t>(p), false);
    td.cat_categories.assign(static_cast<std::size_t>(p), {});
    td.nb_col.reserve(static_cast<std::size_t>(p));
    td.all_edges.reserve(static_cast<std::size_t>(p));
    td.bin_factors.reserve(static_cast<std::size_t>(p));
    td.col_corr.reserve(static_cast<std::size_t>(p));
    td.col_min.reserve(static_cast<std::size_t>(p));
    td.col_range.reserve(static_cast<std::size_t>(p));
    const double top = largest_bin_utility(descs);
    std::int32_t next_id = 0;
    for (std::int64_t j = 0; j < p; ++j) {
        FixedNumColDesc& d = descs[static_cast<std::size_t>(j)];
        const std::string& name = names[static_cast<std::size_t>(j)];
        td.is_int_v[static_cast<std::size_t>(j)] = d.is_int;
        td.nb_col.push_back(d.n_bins);
        td.all_edges.push_back(d.edges.empty() ? std::vector<double>{0.0, 1.0} : d.edges);
        td.bin_factors.push_back(d.bin_factors);
        td.col_corr.push_back(d.corr);
        td.col_min.push_back(d.col_min);
        td.col_range.push_back(d.col_range);
        if (!d.has_bins || d.n_bins <= 0) continue;
        check_bin_key_range(name, j, d.n_bins, td.bkey_stride);
        if (scores) {
            s.score_names.push_back(name);
            s.scores.push_back(d.original_score);
        }
        bool made = false;
        for (std::int32_t e = 1; e <= d.n_bins; ++e) {
            const auto b = static_cast<std::size_t>(e - 1);
            if (!(d.bin_utility[b] > 0.0)) continue;
            const std::int32_t id = ++next_id;
            const std::int64_t key = static_cast<std::int64_t>(e) * td.bkey_stride + j;
            td.bn2id.emplace(static_cast<std::int32_t>(key), id);
            td.item_map.emplace(id, l1_bin_label(name, d.edges[b] * d.col_range + d.col_min,
                                                 d.edges[b + 1] * d.col_range + d.col_min));
            d.bin_item[b] = id;
            made = true;
        }
        if (made) s.active.push_back(static_cast<std::int32_t>(j));
    }
    const auto I = static_cast<std::size_t>(next_id);
    td.RIU.assign(I, 0.0);
    td.item_twu.assign(I, 0.0);
    td.item_iu.assign(I, 0.0);
    td.item_col.assign(I, 0);
    for (const std::int32_t j : s.active) {
        FixedNumColDesc& d = descs[static_cast<std::size_t>(j)];
        for (std::size_t b = 0; b < d.bin_item.size(); ++b) {
            const std::int32_t id = d.bin_item[b];
            if (id <= 0) continue;
            d.bin_utility[b] = top > 0.0 ? d.bin_utility[b] / top : 0.0;
            td.item_iu[static_cast<std::size_t>(id - 1)] = d.bin_utility[b];
            td.item_col[static_cast<std::size_t>(id - 1)] = j;
        }
    }
    return s;
}

// An active column as the row passes read it: its coder, read from the finished store (cells are
// coded exactly as test-row coding does; it views td's edges), and the bins its binning kept, which
// are those codes; a column without kept bins is coded again from the table.
struct ActiveColumn {
    std::int32_t col = 0;
    ColumnCoder coder;
    CachedBins bins;
};

std::vector<ActiveColumn> active_columns(const TransactionDataCpp& td, const std::vector<std::int32_t>& active,
                                         std::vector<FixedNumColDesc>& descs) {
    std::vector<ActiveColumn> cols;
    cols.reserve(active.size());
    for (const std::int32_t j : active) {
        cols.push_back({j, column_coder(td, j), std::move(descs[static_cast<std::size_t>(j)].bins)});
    }
    return cols;
}

// Rows coded at a time for a column without kept bins.
constexpr std::int64_t kCodeChunk = 4096;

// The table of rows [r.begin, r.end) of one active column by code and class.
template <class T>
CodeClassTable column_table(const TableView<T>& X, const ActiveColumn& a, const L1Labels& lab, Block r) {
    CodeClassTable t(static_cast<std::int32_t>(a.coder.bin_item.size()), lab.n_classes);
    const std::int32_t* classes = lab.dense.ids.data();
    if (!a.bins.empty()) {
        count_cached_bins(a.bins.data(), classes, r, t);
        return t;
    }
    std::int32_t codes[kCodeChunk];
    for (std::int64_t i = r.begin; i < r.end; i += kCodeChunk) {
        const std::int64_t len = std::min(kCodeChunk, r.end - i);
        a.coder.code_cells(X.row(i) + a.col, X.n_cols, len, codes);
        count_codes(codes, classes + i, Block{0, len}, t);
    }
    return t;
}

// Per item: support and class counts (item-major, one entry per class), and the supports within
// each block of rows the scan counted apart.
struct ItemCounts {
    std::vector<std::int32_t> support;
    std::vector<std::int32_t> class_counts;
    std::vector<std::vector<std::int32_t>> block_support;
};

struct BlockCounts {
    std::vector<std::int32_t> support;
    std::vector<std::int32_t> class_counts;
};

BlockCounts zero_counts(std::size_t items, std::size_t classes) {
    return {std::vector<std::int32_t>(items, 0), std::vector<std::int32_t>(items * classes, 0)};
}

// The counts of one block of rows, column by column.
template <class T>
void count_block(const TableView<T>& X, Block rows, const std::vector<ActiveColumn>& cols, const L1Labels& lab,
                 BlockCounts& c) {
    const auto K = static_cast<std::size_t>(lab.n_classes);
    for (const ActiveColumn& a : cols) {
        const CodeClassTable t = column_table(X, a, lab, rows);
        for (std::size_t b = 0; b < a.coder.bin_item.size(); ++b) {
            const std::int32_t id = a.coder.bin_item[b];
            if (id <= 0) continue;
            const auto at = static_cast<std::size_t>(id - 1);
            const std::int32_t* r = t.row(static_cast<std::int32_t>(b));
            c.support[at] += t.rows(static_cast<std::int32_t>(b));
            for (std::size_t k = 0; k < K; ++k) c.class_counts[at * K + k] += r[k + 1];
        }
    }
}

// One counting pass over the rows: from 4097 rows (and an active column) the rows are cut into
// one contiguous block per thread of the team (t x q + min(t, r)), each counted into its own
// counters, merged in block order. Counts are exact for any team size; an item's utility sum is,
// block after block, the sum of its utility added once per row of the block that holds it.
template <class T>
ItemCounts count_items(const TableView<T>& X, const std::vector<ActiveColumn>& cols, const L1Labels& lab,
                       TransactionDataCpp& td) {
    const std::size_t I = td.item_iu.size();
    const auto K = static_cast<std::size_t>(lab.n_classes);
    const bool parallel = !cols.empty() && X.n_rows >= kFixedMinParallelRows;
    const std::int64_t n_blocks = parallel ? std::max(1, omp_get_max_threads()) : 1;
    std::vector<BlockCounts> local(static_cast<std::size_t>(n_blocks));
    parallel_for(n_blocks, 2, Schedule::Static, 0, [&](std::int64_t b) {
        BlockCounts& c = local[static_cast<std::size_t>(b)];
        c = zero_counts(I, K);
        count_block(X, static_block(X.n_rows, n_blocks, b), cols, lab, c);
    });
    ItemCounts out;
    out.support.assign(I, 0);
    out.class_counts.assign(I * K, 0);
    for (BlockCounts& c : local) {
        for (std::size_t a = 0; a < I; ++a) {
            out.support[a] += c.support[a];
            td.RIU[a] += repeated_sum(td.item_iu[a], c.support[a]);
        }
        for (std::size_t k = 0; k < out.class_counts.size(); ++k) out.class_counts[k] += c.class_counts[k];
        out.block_support.push_back(std::move(c.support));
    }
    td.item_twu = td.RIU;
    return out;
}

// An active column holding a pattern, and the position of each code's pattern (-1 for none).
struct PatternColumn {
    const ActiveColumn* column = nullptr;
    std::vector<std::int32_t> position;
    std::array<std::int32_t, 256> kept_position{};  // the same by kept bin (kNoCachedBin: -1)
};

std::vector<PatternColumn> pattern_columns(const std::vector<ActiveColumn>& cols,
                                           const std::vector<std::int32_t>& position) {
    std::vector<PatternColumn> out;
    for (const ActiveColumn& a : cols) {
        PatternColumn pc{&a, std::vector<std::int32_t>(a.coder.bin_item.size(), -1), {}};
        bool any = false;
        for (std::size_t c = 0; c < pc.position.size(); ++c) {
            const std::int32_t id = a.coder.bin_item[c];
            pc.position[c] = id > 0 ? position[static_cast<std::size_t>(id - 1)] : -1;
            any = any || pc.position[c] >= 0;
        }
        if (!any) continue;
        pc.kept_position = code_lookup<std::int32_t>(pc.position, -1);
        out.push_back(std::move(pc));
    }
    return out;
}

// The training matrix, row by row and, within a row, by column, written by the blocks of rows the
// scan counted: each block's entries are its supports of the selected items, so every block knows
// where its entries start and the blocks are written side by side.
template <class T>
void write_matrix(const TableView<T>& X, const std::vector<ActiveColumn>& cols,
                  const std::vector<PatternEntry>& patterns, const ItemCounts& counts, L1FitResult& out) {
    std::vector<std::int32_t> position(counts.support.size(), -1);
    const auto n_blocks = static_cast<std::int64_t>(counts.block_support.size());
    std::vector<std::size_t> start(static_cast<std::size_t>(n_blocks) + 1, 0);
    for (std::size_t m = 0; m < patterns.size(); ++m) {
        const auto a = static_cast<std::size_t>(patterns[m].items[0] - 1);
        position[a] = static_cast<std::int32_t>(m);
        for (std::int64_t b = 0; b < n_blocks; ++b) {
            start[static_cast<std::size_t>(b) + 1] += static_cast<std::size_t>(counts.block_support[static_cast<std::size_t>(b)][a]);
        }
    }
    for (std::size_t b = 0; b < static_cast<std::size_t>(n_blocks); ++b) start[b + 1] += start[b];
    const std::vector<PatternColumn> with = pattern_columns(cols, position);
    out.coo_rows.resize(start.back());
    out.coo_cols.resize(start.back());
    parallel_for(n_blocks, 2, Schedule::Static, 0, [&](std::int64_t b) {
        const Block rows = static_block(X.n_rows, n_blocks, b);
        std::size_t at = start[static_cast<std::size_t>(b)];
        for (std::int64_t i = rows.begin; i < rows.end; ++i) {
            for (const PatternColumn& pc : with) {
                const ActiveColumn& a = *pc.column;
                std::int32_t m = -1;
                if (!a.bins.empty()) {
                    m = pc.kept_position[a.bins[static_cast<std::size_t>(i)]];
                } else {
                    const std::int32_t code = a.coder.code(X.row(i)[a.col]);
                    if (code >= 0) m = pc.position[static_cast<std::size_t>(code)];
                }
                if (m < 0) continue;
                out.coo_rows[at] = static_cast<std::int32_t>(i);
                out.coo_cols[at] = m;
                ++at;
            }
        }
    });
}

}  // namespace

template <class T>
L1FitResult prepare_and_mine_l1_fixed_numeric_cpp_impl(const TableView<T>& X, std::span<const std::int64_t> y,
                                                       std::int32_t B, std::vector<std::string> col_names,
                                                       std::span<const std::uint8_t> is_int, std::int32_t K, double G,
                                                       double timeout_s, bool compute_original_scores) {
    const MiningDeadline deadline(timeout_s);
    const std::int64_t n = X.n_rows;
    const std::int64_t p = X.n_cols;
    if (B < 2) throw std::invalid_argument("B must be >= 2 for fixed-B L1 hotpath");
    const std::vector<std::string> names = l1_column_names(std::move(col_names), p);
    const L1Labels labels = l1_labels(y, n);

    std::vector<FixedNumColDesc> descs =
        prepare_columns(X, ColumnInputs{B, is_int, &labels, compute_original_scores}, deadline);
    FixedStore store = build_store(descs, names, n, compute_original_scores);
    std::vector<ActiveColumn> cols = active_columns(store.td, store.active, descs);
    descs = {};
    release_column_buffers(n);
    const ItemCounts counts = count_items(X, cols, labels, store.td);

    L1FitResult out;
    out.patterns = select_single_item_patterns(store.td.RIU, counts.support, counts.class_counts, labels.class_totals,
                                               static_cast<std::int32_t>(n), K, G);
    write_matrix(X, cols, out.patterns, counts, out);
    cols = {};
    out.td = std::move(store.td);
    out.original_feature_names = std::move(store.score_names);
    out.original_feature_scores = std::move(store.scores);
    return out;
}

template L1FitResult prepare_and_mine_l1_fixed_numeric_cpp_impl<float>(const TableView<float>&,
                                                                       std::span<const std::int64_t>, std::int32_t,
                                                                       std::vector<std::string>,
                                                                       std::span<const std::uint8_t>, std::int32_t,
                                                                       double, double, bool);
template L1FitResult prepare_and_mine_l1_fixed_numeric_cpp_impl<double>(const TableView<double>&,
                                                                        std::span<const std::int64_t>, std::int32_t,
                                                                        std::vector<std::string>,
                                                                        std::span<const std::uint8_t>, std::int32_t,
                                                                        double, double, bool);

L1FitResult prepare_and_mine_l1_fixed_numeric_cpp(const TableView<float>& X, std::span<const std::int64_t> y,
                                                  std::int32_t B, std::vector<std::string> col_names,
                                                  std::span<const std::uint8_t> is_int, std::int32_t K, double G,
                                                  double timeout_s, bool compute_original_scores) {
    return prepare_and_mine_l1_fixed_numeric_cpp_impl(X, y, B, std::move(col_names), is_int, K, G, timeout_s,
                                                      compute_original_scores);
}

L1FitResult prepare_and_mine_l1_fixed_numeric_cpp(const TableView<double>& X, std::span<const std::int64_t> y,
                                                  std::int32_t B, std::vector<std::string> col_names,
                                                  std::span<const std::uint8_t> is_int, std::int32_t K, double G,
                                                  double timeout_s, bool compute_original_scores) {
    return prepare_and_mine_l1_fixed_numeric_cpp_impl(X, y, B, std::move(col_names), is_int, K, G, timeout_s,
                                                      compute_original_scores);
}

}  // namespace tarsel

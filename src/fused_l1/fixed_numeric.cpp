#include "fused_l1/fixed_numeric.hpp"

#include <malloc.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <utility>

#include "fused_l1/l1_kernels.hpp"
#include "fused_l1/l1_select.hpp"
#include "mining/mining_common.hpp"
#include "module/guards.hpp"
#include "module/omp_region.hpp"
#include "transactions/column_coder.hpp"
#include "transactions/discretization.hpp"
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
};

struct ColumnInputs {
    std::int32_t B = 2;
    std::span<const std::uint8_t> is_int;
    const L1Labels* labels = nullptr;
    bool scores = false;
};

// Column j gathered into one contiguous vector (widened to double), with the range and the count
// of its finite values.
struct Gathered {
    std::vector<double> values;
    double lo = std::numeric_limits<double>::max();
    double hi = -std::numeric_limits<double>::max();
    std::int64_t finite = 0;
};

template <class T>
Gathered gather_column(const TableView<T>& X, std::int64_t j) {
    Gathered g;
    g.values.resize(static_cast<std::size_t>(X.n_rows));
    for (std::int64_t i = 0; i < X.n_rows; ++i) {
        const double x = X.at(i, j);
        g.values[static_cast<std::size_t>(i)] = x;
        if (!std::isfinite(x)) continue;
        ++g.finite;
        if (x < g.lo) g.lo = x;
        if (x > g.hi) g.hi = x;
    }
    return g;
}

// Bins, factors, correlation and bin utilities of column j. A column without a finite value, or
// whose values give no bins, keeps no bins.
template <class T>
FixedNumColDesc prepare_column(const TableView<T>& X, std::int64_t j, const ColumnInputs& in) {
    const L1Labels& lab = *in.labels;
    FixedNumColDesc d;
    d.col = static_cast<std::int32_t>(j);
    d.is_int = j < static_cast<std::int64_t>(in.is_int.size()) && in.is_int[static_cast<std::size_t>(j)] != 0;
    Gathered g = gather_column(X, j);
    if (g.finite == 0) return d;
    if (!d.is_int) {
        d.col_min = g.lo;
        d.col_range = g.hi > g.lo ? g.hi - g.lo : 1.0;
    }
    std::vector<double>& v = g.values;
    for (double& x : v) {
        x = !std::isfinite(x) ? std::numeric_limits<double>::quiet_NaN() : d.is_int ? x : (x - d.col_min) / d.col_range;
    }
    // A fixed count only needs to know whether the column has more distinct values than B.
    const std::int32_t limit = in.B < std::numeric_limits<std::int32_t>::max() ? in.B + 1 : in.B;
    const std::int32_t n_distinct = count_distinct_capped(v, limit);
    if (n_distinct < 1) return d;
    const std::int32_t nb = choose_nb_cpp(v, lab.values, lab.n_cls, in.B, n_distinct);
    KBinsResult kb = kbins_cpp(v, nb);
    const auto n_bins = static_cast<std::int32_t>(kb.edges.size()) - 1;
    // The row without a finite value takes part in the correlation with the code kbins gave it.
    d.corr = pearson_cpp(std::span<const std::int32_t>(kb.codes), lab.as_double);
    if (in.scores) {
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (std::isnan(v[i])) kb.codes[i] = -1;
        }
        d.original_score = l1_ig_multicodes(kb.codes, lab.dense.ids, lab.class_totals,
                                            static_cast<std::int32_t>(X.n_rows), lab.n_classes);
    }
    if (n_bins <= 0) return d;
    const auto nbu = static_cast<std::size_t>(n_bins);
    double top = kb.edges.back();
    if (top <= 0.0) top = 1.0;
    d.bin_factors.resize(nbu);
    for (std::size_t e = 0; e < nbu; ++e) d.bin_factors[e] = kb.edges[e + 1] / top;
    const double w = std::fabs(d.corr);
    d.bin_utility.resize(nbu);
    for (std::size_t e = 0; e < nbu; ++e) d.bin_utility[e] = w * d.bin_factors[d.corr >= 0.0 ? e : nbu - 1 - e];
    d.bin_item.assign(nbu, 0);
    d.n_bins = n_bins;
    d.edges = std::move(kb.edges);
    d.has_bins = true;
    return d;
}

// Every column on the team (dynamic, chunk 1, from two columns); the clock is read once at the
// start of each column. The first error of any column ends the loop and is raised after it.
template <class T>
std::vector<FixedNumColDesc> prepare_columns(const TableView<T>& X, const ColumnInputs& in,
                                             const MiningDeadline& deadline) {
    std::vector<FixedNumColDesc> descs(static_cast<std::size_t>(X.n_cols));
    parallel_for(X.n_cols, kFixedMinParallelCols, Schedule::Dynamic, 1, [&](std::int64_t j) {
        if (deadline.reached_now()) throw_timeout(kColumnStage);
        descs[static_cast<std::size_t>(j)] = prepare_column(X, j, in);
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

// The coders of the active columns, read from the finished store: the scan and the matrix pass
// code cells exactly as test-row coding does. They view td's edges.
std::vector<ColumnCoder> active_coders(const TransactionDataCpp& td, const std::vector<std::int32_t>& active) {
    std::vector<ColumnCoder> coders;
    coders.reserve(active.size());
    for (const std::int32_t j : active) coders.push_back(column_coder(td, j));
    return coders;
}

// Per item: support and class counts (item-major, one entry per class); the sums go to RIU.
struct ItemCounts {
    std::vector<std::int32_t> support;
    std::vector<std::int32_t> class_counts;
};

struct BlockCounts {
    std::vector<std::int32_t> support;
    std::vector<double> utility;
    std::vector<std::int32_t> class_counts;
};

// The code of every active cell as the scan found it, row-major (row, then active column), kept
// for the matrix pass when every active column has at most kMaxCachedCode bins; kNoCode marks a
// cell without a code.
struct CellCodes {
    static constexpr std::uint8_t kNoCode = 255;
    static constexpr std::int32_t kMaxCachedCode = 254;
    std::vector<std::uint8_t, FillLaterAllocator<std::uint8_t>> codes;
    std::size_t width = 0;
    bool kept() const { return !codes.empty(); }
};

CellCodes cell_code_buffer(const std::vector<ColumnCoder>& coders, std::int64_t n) {
    CellCodes cells;
    if (coders.empty()) return cells;
    for (const ColumnCoder& c : coders) {
        if (c.n_bins - 1 > CellCodes::kMaxCachedCode) return cells;
    }
    cells.width = coders.size();
    cells.codes.resize(static_cast<std::size_t>(n) * cells.width);  // filled by the scan's blocks
    return cells;
}

// Counts of the rows [begin, end) into c, every cell coded by its column's coder; the codes go to
// cells when it keeps them.
template <class T>
void count_block(const TableView<T>& X, Block rows, const std::vector<std::int32_t>& active,
                 const std::vector<ColumnCoder>& coders, const L1Labels& lab, std::span<const double> iu,
                 BlockCounts& c, CellCodes& cells) {
    const std::size_t I = iu.size();
    const std::size_t stride = lab.class_totals.size();
    c.support.assign(I, 0);
    c.utility.assign(I, 0.0);
    c.class_counts.assign(I * stride, 0);
    for (std::int64_t i = rows.begin; i < rows.end; ++i) {
        const std::int32_t cls = lab.dense.ids[static_cast<std::size_t>(i)];
        const T* row = X.row(i);
        std::uint8_t* kept = cells.kept() ? cells.codes.data() + static_cast<std::size_t>(i) * cells.width : nullptr;
        for (std::size_t k = 0; k < active.size(); ++k) {
            const ColumnCoder& coder = coders[k];
            const std::int32_t code = coder.code(row[active[k]]);
            if (kept != nullptr) kept[k] = code < 0 ? CellCodes::kNoCode : static_cast<std::uint8_t>(code);
            const std::int32_t id = coder.item(code);
            if (id <= 0) continue;
            const auto a = static_cast<std::size_t>(id - 1);
            ++c.support[a];
            c.utility[a] += iu[a];
            if (cls >= 0) ++c.class_counts[a * stride + static_cast<std::size_t>(cls)];
        }
    }
}

// One counting pass over the rows: from 4097 rows (and an active column) the rows are cut into
// one contiguous block per thread of the team (t x q + min(t, r)), each counted into its own
// counters, merged in block order. Counts are exact for any team size; the utility sums are sums
// of per-block partial sums.
template <class T>
ItemCounts count_items(const TableView<T>& X, const std::vector<std::int32_t>& active,
                       const std::vector<ColumnCoder>& coders, const L1Labels& lab, TransactionDataCpp& td,
                       CellCodes& cells) {
    const std::size_t I = td.item_iu.size();
    const bool parallel = !active.empty() && X.n_rows >= kFixedMinParallelRows;
    const std::int64_t n_blocks = parallel ? std::max(1, omp_get_max_threads()) : 1;
    std::vector<BlockCounts> local(static_cast<std::size_t>(n_blocks));
    parallel_for(n_blocks, 2, Schedule::Static, 0, [&](std::int64_t b) {
        count_block(X, static_block(X.n_rows, n_blocks, b), active, coders, lab, td.item_iu,
                    local[static_cast<std::size_t>(b)], cells);
    });
    ItemCounts out;
    out.support.assign(I, 0);
    out.class_counts.assign(I * lab.class_totals.size(), 0);
    for (const BlockCounts& c : local) {
        for (std::size_t a = 0; a < I; ++a) {
            out.support[a] += c.support[a];
            td.RIU[a] += c.utility[a];
        }
        for (std::size_t k = 0; k < out.class_counts.size(); ++k) out.class_counts[k] += c.class_counts[k];
    }
    td.item_twu = td.RIU;
    return out;
}

// The training matrix, row by row and, within a row, by column: a second, serial pass over the
// rows that reads the codes the scan kept, or codes every cell again when it kept none. Room for
// exactly the selected items' supports is reserved up front.
template <class T>
void write_matrix(const TableView<T>& X, const std::vector<std::int32_t>& active, const std::vector<ColumnCoder>& coders,
                  const CellCodes& cells, const std::vector<PatternEntry>& patterns, const ItemCounts& counts,
                  L1FitResult& out) {
    std::vector<std::int32_t> position(counts.support.size(), -1);
    std::uint64_t entries = 0;
    for (std::size_t m = 0; m < patterns.size(); ++m) {
        const auto a = static_cast<std::size_t>(patterns[m].items[0] - 1);
        position[a] = static_cast<std::int32_t>(m);
        entries += static_cast<std::uint64_t>(counts.support[a]);
    }
    // Per active column holding a pattern, the position of each code's pattern (-1 for none), all
    // columns in one table.
    std::vector<std::size_t> cols;
    std::vector<std::size_t> first;
    std::vector<std::int32_t> code_position;
    for (std::size_t k = 0; k < active.size(); ++k) {
        const std::vector<std::int32_t>& items = coders[k].bin_item;
        const std::size_t at = code_position.size();
        bool any = false;
        for (const std::int32_t id : items) {
            const std::int32_t m = id > 0 ? position[static_cast<std::size_t>(id - 1)] : -1;
            code_position.push_back(m);
            any = any || m >= 0;
        }
        if (!any) {
            code_position.resize(at);
            continue;
        }
        cols.push_back(k);
        first.push_back(at);
    }
    out.coo_rows.reserve(static_cast<std::size_t>(entries));
    out.coo_cols.reserve(static_cast<std::size_t>(entries));
    const auto emit = [&](std::int64_t i, std::size_t c, std::int32_t code) {
        const std::int32_t m = code_position[first[c] + static_cast<std::size_t>(code)];
        if (m < 0) return;
        out.coo_rows.push_back(static_cast<std::int32_t>(i));
        out.coo_cols.push_back(m);
    };
    if (cells.kept()) {
        for (std::int64_t i = 0; i < X.n_rows; ++i) {
            const std::uint8_t* row = cells.codes.data() + static_cast<std::size_t>(i) * cells.width;
            for (std::size_t c = 0; c < cols.size(); ++c) {
                const std::uint8_t code = row[cols[c]];
                if (code != CellCodes::kNoCode) emit(i, c, code);
            }
        }
        return;
    }
    for (std::int64_t i = 0; i < X.n_rows; ++i) {
        const T* row = X.row(i);
        for (std::size_t c = 0; c < cols.size(); ++c) {
            const std::size_t k = cols[c];
            const std::int32_t code = coders[k].code(row[active[k]]);
            if (code >= 0) emit(i, c, code);
        }
    }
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
    descs = {};
    release_column_buffers(n);
    const std::vector<ColumnCoder> coders = active_coders(store.td, store.active);
    CellCodes cells = cell_code_buffer(coders, n);
    const ItemCounts counts = count_items(X, store.active, coders, labels, store.td, cells);

    L1FitResult out;
    out.patterns = select_single_item_patterns(store.td.RIU, counts.support, counts.class_counts, labels.class_totals,
                                               static_cast<std::int32_t>(n), K, G);
    write_matrix(X, store.active, coders, cells, out.patterns, counts, out);
    cells = {};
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

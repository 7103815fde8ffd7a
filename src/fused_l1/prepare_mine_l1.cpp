#include "fused_l1/prepare_mine_l1.hpp"

#include <omp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>
#include <limits>
#include <utility>

#include "fused_l1/adaptive_bins.hpp"
#include "fused_l1/l1_codes.hpp"
#include "fused_l1/l1_columns.hpp"
#include "fused_l1/l1_csr.hpp"
#include "fused_l1/l1_gather.hpp"
#include "fused_l1/l1_kernels.hpp"
#include "fused_l1/l1_select.hpp"
#include "mining/mining_common.hpp"
#include "module/guards.hpp"
#include "module/omp_region.hpp"
#include "module/sizes.hpp"
#include "transactions/column_coder.hpp"
#include "transactions/math.hpp"
#include "transactions/prepare_tx.hpp"
#include "transactions/store_builder.hpp"

namespace tarsel {

namespace {

constexpr std::int64_t kColumnCheckEvery = 256;

// Room for `more` entries, grown by doubling so that many small columns rehash a map only a few times.
template <class Map>
void reserve_doubling(Map& map, std::size_t more) {
    const std::size_t want = map.size() + more;
    if (want > map.bucket_count() * static_cast<std::size_t>(map.max_load_factor())) map.reserve(2 * want);
}

// A column that made at least one item, as the row passes read it.
struct L1ColDesc {
    std::int32_t col = 0;
    ColumnCoder coder;                       // the store's coding of the column (adaptive: its raw edges);
                                             // only its items when every code is kept
    std::vector<double> bin_utility;         // per code, the normalised utility of its item (0 without)
    std::vector<std::int32_t> cached_codes;  // categorical: always
    std::vector<std::uint8_t> cached_bins;   // numeric: when the bin cache is on
    std::vector<std::int32_t> code_rows;     // categorical: per code its rows, counted with its codes,
    std::vector<std::int32_t> code_classes;  // and its class counts; the scan need not visit the column
};

// Rows the scan and the matrix pass take at a time: a multiple of the scan's 256-row time check.
constexpr std::int64_t kScanChunk = 32768;
// From this many rows (and for the columns, two columns) the passes run on the team.
constexpr std::int64_t kParallelRows = 4097;

// Per item (index id - 1), what the row scan counts; and per chunk of the scan and column it
// visited, the rows of each code (the matrix pass writes each chunk's entries from there).
struct ItemCounts {
    std::vector<std::int32_t> support;
    std::vector<std::int32_t> class_counts;  // item-major, n_classes per item
    std::vector<std::size_t> code_slot;      // per scanned column, its first code in a chunk's rows
    std::vector<std::vector<std::int32_t>> chunk_rows;
};

template <class T>
class L1Fit {
public:
    L1Fit(const TableView<T>& X, std::int32_t B, std::int32_t K, double G, double timeout_s, bool scores,
          CatCodeColumns cats, const MiningClock& clock)
        : X_(X), n_(X.n_rows), p_(X.n_cols), B_(B), K_(K), G_(G), scores_(scores), deadline_(timeout_s, clock),
          cats_(std::move(cats)) {}

    L1FitResult run(std::span<const std::int64_t> y, std::vector<std::string> col_names,
                    std::span<const std::uint8_t> is_cat, std::span<const std::uint8_t> is_int,
                    const std::vector<bool>& is_precoded, const std::vector<std::int32_t>* adaptive_cols,
                    const std::vector<ColAdaptResult>* adaptive_results);

private:
    void guard();
    void set_column_kinds(std::span<const std::uint8_t> is_cat, std::span<const std::uint8_t> is_int,
                          const std::vector<bool>& is_precoded, const std::vector<std::int32_t>* adaptive_cols,
                          const std::vector<ColAdaptResult>* adaptive_results);
    void prepare_columns();
    void prepare_group(std::int64_t j0, std::int64_t j1, const L1ColumnContext& ctx, ColumnBuffers<T>& buffers);
    L1Column prepare_column(std::int64_t j, const L1ColumnContext& ctx, std::span<const T> values);
    void add_column(std::int64_t j, L1Column&& column);
    void normalise_and_code();
    std::vector<const L1ColDesc*> scanned_columns() const;
    void check_scan_rows(Block rows) const;
    CodeClassTable count_chunk(const L1ColDesc& d, Block rows) const;
    ItemCounts scan();
    void add_counted_columns(ItemCounts& counts);
    void fill_coo(const std::vector<PatternEntry>& patterns, const ItemCounts& counts, L1FitResult& out) const;

    const TableView<T>& X_;
    std::int64_t n_;
    std::int64_t p_;
    std::int32_t B_;
    std::int32_t K_;
    double G_;
    bool scores_;
    MiningDeadline deadline_;
    CatCodeColumns cats_;
    bool cache_bins_ = false;
    L1Labels labels_;
    std::vector<std::string> names_;
    std::vector<std::int32_t> adaptive_pos_;  // per column, its position in the adaptive lists or -1
    const std::vector<ColAdaptResult>* adaptive_results_ = nullptr;

    TransactionDataCpp td_;
    std::vector<L1ColDesc> descs_;
    std::int32_t n_items_ = 0;
    UtilityScale scale_{UtilityRounding::Exact};  // over the items
    std::vector<std::string> num_names_, cat_names_;
    std::vector<double> num_scores_, cat_scores_;
};

// The guard for the whole call ((p + 2) x n x 8 bytes, also for float input) and the set-up time
// check. Categorical columns arrive as codes, so the row passes always read codes there.
template <class T>
void L1Fit<T>::guard() {
    const auto nu = static_cast<std::uint64_t>(n_);
    ensure_native_memory_available(
        static_cast<std::size_t>(saturating_mul(saturating_mul(static_cast<std::uint64_t>(p_) + 2, nu), 8)),
        "prepare_and_mine_l1_cpp(n=" + std::to_string(n_) + ", p=" + std::to_string(p_) + ")", 0.9);
    deadline_.throw_if_reached("prepare_and_mine_l1 setup");
}

// Kinds as the store keeps them: a pre-coded flag clears the categorical and integer ones, and an
// adaptive column loses both and is pre-coded.
template <class T>
void L1Fit<T>::set_column_kinds(std::span<const std::uint8_t> is_cat, std::span<const std::uint8_t> is_int,
                                const std::vector<bool>& is_precoded, const std::vector<std::int32_t>* adaptive_cols,
                                const std::vector<ColAdaptResult>* adaptive_results) {
    set_store_kinds(td_, p_, is_cat, is_int, is_precoded);
    adaptive_pos_.assign(static_cast<std::size_t>(p_), -1);
    if (adaptive_cols == nullptr || adaptive_results == nullptr) return;
    adaptive_results_ = adaptive_results;
    const std::size_t known = std::min(adaptive_cols->size(), adaptive_results->size());
    for (std::size_t m = 0; m < known; ++m) {
        const std::int32_t c = (*adaptive_cols)[m];
        if (c < 0 || c >= p_) continue;
        const auto cu = static_cast<std::size_t>(c);
        adaptive_pos_[cu] = static_cast<std::int32_t>(m);
        mark_precoded(td_, cu);
    }
}

template <class T>
L1Column L1Fit<T>::prepare_column(std::int64_t j, const L1ColumnContext& ctx, std::span<const T> values) {
    const auto ju = static_cast<std::size_t>(j);
    const std::string& name = names_[ju];
    if (td_.is_cat_v[ju])
        return l1_categorical_column(ju < cats_.size() ? std::move(cats_[ju]) : CatCodes{}, name, j, ctx);
    if (adaptive_pos_[ju] >= 0) {
        const ColAdaptResult& sel = (*adaptive_results_)[static_cast<std::size_t>(adaptive_pos_[ju])];
        return l1_adaptive_column(values, sel.edges, name, j, ctx);
    }
    if (td_.is_precoded_v[ju]) return l1_precoded_column(values, name, j, ctx);
    return l1_numeric_column(values, td_.is_int_v[ju], name, j, ctx);
}

// Items for the bins or categories whose utility is above 0 (ids in column, then bin order), the
// column's store entries and its original features.
template <class T>
void L1Fit<T>::add_column(std::int64_t j, L1Column&& column) {
    const auto ju = static_cast<std::size_t>(j);
    L1ColDesc desc;
    desc.col = static_cast<std::int32_t>(j);
    desc.bin_utility.assign(column.utility.size(), 0.0);
    desc.coder.bin_item.assign(column.utility.size(), 0);
    const auto made = static_cast<std::size_t>(
        std::count_if(column.utility.begin(), column.utility.end(), [](double u) { return u > 0.0; }));
    reserve_doubling(td_.item_map, made);
    reserve_doubling(td_.bn2id, made);
    for (std::size_t b = 0; b < column.utility.size(); ++b) {
        const double u = column.utility[b];
        if (!(u > 0.0)) continue;
        const std::int32_t id = ++n_items_;
        enter_item(td_, id, j, static_cast<std::int64_t>(b) + 1, column.label(names_[ju], b));
        td_.item_col.push_back(static_cast<std::int32_t>(j));
        desc.bin_utility[b] = u;
        desc.coder.bin_item[b] = id;
        scale_.see(u);
    }
    auto& names = column.categorical ? cat_names_ : num_names_;
    auto& scores = column.categorical ? cat_scores_ : num_scores_;
    names.insert(names.end(), column.score_names.begin(), column.score_names.end());
    scores.insert(scores.end(), column.scores.begin(), column.scores.end());
    td_.nb_col.push_back(column.nb);
    td_.all_edges.push_back(std::move(column.all_edges));
    td_.bin_factors.push_back(std::move(column.bin_factors));
    td_.col_corr.push_back(column.corr);
    td_.col_min[ju] = column.col_min;
    td_.col_range[ju] = column.col_range;
    td_.cat_categories[ju] = std::move(column.categories);
    if (made > 0) {
        desc.cached_codes = std::move(column.cached_codes);
        desc.cached_bins = std::move(column.cached_bins);
        desc.code_rows = std::move(column.code_rows);
        desc.code_classes = std::move(column.code_classes);
        descs_.push_back(std::move(desc));
    }
}

// Every column once, in column order, with the column time check every 256 columns. Columns are
// prepared a group at a time on the team (a group never spans a checked column but at its start,
// and is every column of a small enough table): the group's numeric columns gathered first, then
// each column on its own; their items, store entries and scores are added in column order, and the
// first column with an error raises it.
template <class T>
void L1Fit<T>::prepare_columns() {
    const auto p = static_cast<std::size_t>(p_);
    td_.n_transactions = static_cast<std::int32_t>(n_);
    td_.n_items = static_cast<std::int32_t>(p_);
    td_.bkey_stride = bin_key_stride(p_);
    td_.nb_col.reserve(p);
    td_.all_edges.reserve(p);
    td_.bin_factors.reserve(p);
    td_.col_corr.reserve(p);
    td_.col_min.assign(p, 0.0);
    td_.col_range.assign(p, 1.0);
    td_.cat_categories.assign(p, {});
    descs_.reserve(p);
    // Bins found while binning serve the row passes, one byte a row, when the budget has room.
    cache_bins_ = bin_code_cache_allowed(std::count(td_.is_cat_v.begin(), td_.is_cat_v.end(), false), n_);
    const L1ColumnContext ctx{labels_, n_, B_, td_.bkey_stride, scores_, cache_bins_};
    const std::int64_t group = gather_group_columns(X_);
    ColumnBuffers<T> buffers(static_cast<std::size_t>(std::min<std::int64_t>(group, p_)));
    for (std::int64_t j0 = 0; j0 < p_;) {
        const std::int64_t j1 = std::min({p_, j0 + group, (j0 / kColumnCheckEvery + 1) * kColumnCheckEvery});
        if (deadline_.enabled() && j0 % kColumnCheckEvery == 0) {
            deadline_.throw_if_reached("prepare_and_mine_l1 column preparation");
        }
        prepare_group(j0, j1, ctx, buffers);
        j0 = j1;
    }
}

template <class T>
void L1Fit<T>::prepare_group(std::int64_t j0, std::int64_t j1, const L1ColumnContext& ctx,
                             ColumnBuffers<T>& buffers) {
    std::vector<std::int64_t> numeric;
    std::vector<std::int64_t> buffer_of(static_cast<std::size_t>(j1 - j0), -1);
    for (std::int64_t j = j0; j < j1; ++j) {
        if (td_.is_cat_v[static_cast<std::size_t>(j)]) continue;
        buffer_of[static_cast<std::size_t>(j - j0)] = static_cast<std::int64_t>(numeric.size());
        numeric.push_back(j);
    }
    const bool parallel = n_ >= kParallelRows;
    gather_columns(X_, numeric, parallel, buffers);
    std::vector<L1Column> columns(static_cast<std::size_t>(j1 - j0));
    std::vector<std::exception_ptr> errors(columns.size());
    parallel_for_if(parallel, j1 - j0, Schedule::Dynamic, 1, [&](std::int64_t k) {
        const auto ku = static_cast<std::size_t>(k);
        std::span<const T> values;
        if (buffer_of[ku] >= 0) values = buffers[static_cast<std::size_t>(buffer_of[ku])];
        try {
            columns[ku] = prepare_column(j0 + k, ctx, values);
        } catch (...) {
            errors[ku] = std::current_exception();
        }
    });
    for (std::size_t k = 0; k < columns.size(); ++k) {
        if (errors[k]) std::rethrow_exception(errors[k]);
        add_column(j0 + static_cast<std::int64_t>(k), std::move(columns[k]));
    }
}

// Utilities relative to the largest, so the best item has exactly 1.0; then each kept column's
// coder, the one test rows are coded with (an adaptive column codes raw values by its edges). A
// column whose codes are all kept only needs the items of its codes.
template <class T>
void L1Fit<T>::normalise_and_code() {
    td_.item_iu.assign(static_cast<std::size_t>(n_items_), 0.0);
    for (L1ColDesc& d : descs_) {
        for (double& u : d.bin_utility) u = scale_.normalised(u);
        for (std::size_t b = 0; b < d.bin_utility.size(); ++b) {
            const std::int32_t id = d.coder.bin_item[b];
            if (id > 0) td_.item_iu[static_cast<std::size_t>(id - 1)] = d.bin_utility[b];
        }
        if (!d.cached_codes.empty() || !d.cached_bins.empty()) continue;
        d.coder = column_coder(td_, d.col);
        const std::int32_t pos = adaptive_pos_[static_cast<std::size_t>(d.col)];
        if (pos >= 0) {
            d.coder.kind = ColKind::Integer;
            d.coder.edges = (*adaptive_results_)[static_cast<std::size_t>(pos)].edges;
        }
    }
}

// The numeric columns with an item: the scan counts them (categorical columns were counted with
// their codes).
template <class T>
std::vector<const L1ColDesc*> L1Fit<T>::scanned_columns() const {
    std::vector<const L1ColDesc*> out;
    for (const L1ColDesc& d : descs_) {
        if (d.code_rows.empty()) out.push_back(&d);
    }
    return out;
}

// The scan's time check for the rows of a chunk: the clock is read before rows 255, 511, ..., once
// per multiple of 256 among the row numbers 1 .. n, so a chunk reads it once per such row it holds.
template <class T>
void L1Fit<T>::check_scan_rows(Block rows) const {
    if (!deadline_.enabled()) return;
    for (std::int64_t k = rows.begin / 256; k < rows.end / 256; ++k) {
        deadline_.throw_if_reached("prepare_and_mine_l1 scan");
    }
}

// The rows of one chunk of a scanned column by code and class: its kept bins, or the column's
// coder over the table.
template <class T>
CodeClassTable L1Fit<T>::count_chunk(const L1ColDesc& d, Block rows) const {
    CodeClassTable t(static_cast<std::int32_t>(d.coder.bin_item.size()), labels_.n_classes);
    const std::int32_t* classes = labels_.dense.ids.data();
    if (!d.cached_bins.empty()) {
        count_cached_bins(d.cached_bins.data(), classes, rows, t);
        return t;
    }
    constexpr std::int64_t kPiece = 4096;
    std::vector<std::int32_t> codes(static_cast<std::size_t>(std::min(kPiece, rows.end - rows.begin)));
    for (std::int64_t i = rows.begin; i < rows.end; i += kPiece) {
        const std::int64_t len = std::min(kPiece, rows.end - i);
        d.coder.code_cells(X_.row(i) + d.col, X_.n_cols, len, codes.data());
        count_codes(codes.data(), classes + i, Block{0, len}, t);
    }
    return t;
}

// One pass over the rows, a chunk at a time on the team: per item its support, class counts and
// utility sum (its normalised utility added once per row holding it, into RIU), with the scan
// time check before rows 255, 511, ... Each thread adds its chunks into tables of its own, merged
// after the pass; counts are exact whatever the team.
template <class T>
ItemCounts L1Fit<T>::scan() {
    ensure_native_memory_available(
        static_cast<std::size_t>(saturating_mul(saturating_mul(descs_.size(), static_cast<std::uint64_t>(n_)), 8)),
        "prepare_and_mine_l1 item TID/COO buffers", 0.9);
    const auto items = static_cast<std::size_t>(n_items_);
    const auto K = static_cast<std::size_t>(labels_.n_classes);
    ItemCounts counts;
    counts.support.assign(items, 0);
    counts.class_counts.assign(items * K, 0);
    td_.item_twu.assign(items, 0.0);
    td_.RIU.assign(items, 0.0);
    const std::vector<const L1ColDesc*> scanned = scanned_columns();
    std::size_t codes = 0;
    for (const L1ColDesc* d : scanned) {
        counts.code_slot.push_back(codes);
        codes += d->coder.bin_item.size();
    }
    const std::int64_t n_chunks = (n_ + kScanChunk - 1) / kScanChunk;
    counts.chunk_rows.assign(static_cast<std::size_t>(n_chunks), std::vector<std::int32_t>(codes, 0));
    const bool parallel = n_ >= kParallelRows && !scanned.empty();
    std::vector<std::vector<CodeClassTable>> per_thread(static_cast<std::size_t>(parallel ? omp_get_max_threads() : 1));
    parallel_for_if(parallel, n_chunks, Schedule::Dynamic, 1, [&](std::int64_t c) {
        const Block rows{c * kScanChunk, std::min(n_, (c + 1) * kScanChunk)};
        check_scan_rows(rows);
        std::vector<CodeClassTable>& mine = per_thread[static_cast<std::size_t>(omp_get_thread_num())];
        std::vector<std::int32_t>& chunk = counts.chunk_rows[static_cast<std::size_t>(c)];
        for (std::size_t k = 0; k < scanned.size(); ++k) {
            const CodeClassTable t = count_chunk(*scanned[k], rows);
            for (std::int32_t b = 0; b < t.n_codes; ++b)
                chunk[counts.code_slot[k] + static_cast<std::size_t>(b)] = t.rows(b);
            if (mine.size() <= k) {
                mine.push_back(t);
            } else {
                for (std::size_t x = 0; x < t.cells.size(); ++x) mine[k].cells[x] += t.cells[x];
            }
        }
    });
    for (std::size_t k = 0; k < scanned.size(); ++k) {
        const L1ColDesc& d = *scanned[k];
        for (std::size_t b = 0; b < d.coder.bin_item.size(); ++b) {
            const std::int32_t id = d.coder.item(static_cast<std::int32_t>(b));
            if (id <= 0) continue;
            const auto a = static_cast<std::size_t>(id - 1);
            for (const std::vector<CodeClassTable>& mine : per_thread) {
                if (mine.size() <= k) continue;
                const std::int32_t* r = mine[k].row(static_cast<std::int32_t>(b));
                counts.support[a] += mine[k].rows(static_cast<std::int32_t>(b));
                for (std::size_t x = 0; x < K; ++x) counts.class_counts[a * K + x] += r[x + 1];
            }
            td_.RIU[a] = repeated_sum(d.bin_utility[b], counts.support[a]);
        }
    }
    add_counted_columns(counts);
    td_.item_twu = td_.RIU;
    return counts;
}

// The items of the columns counted with their codes: their rows and class counts as counted there,
// and the utility sum as the scan would add it row by row.
template <class T>
void L1Fit<T>::add_counted_columns(ItemCounts& counts) {
    const auto K = static_cast<std::size_t>(labels_.n_classes);
    for (const L1ColDesc& d : descs_) {
        for (std::size_t code = 0; code < d.code_rows.size(); ++code) {
            const std::int32_t id = d.coder.item(static_cast<std::int32_t>(code));
            if (id <= 0) continue;
            const auto a = static_cast<std::size_t>(id - 1);
            counts.support[a] = d.code_rows[code];
            std::copy_n(d.code_classes.begin() + static_cast<std::ptrdiff_t>(code * K), K,
                        counts.class_counts.begin() + static_cast<std::ptrdiff_t>(a * K));
            td_.RIU[a] = repeated_sum(d.bin_utility[code], d.code_rows[code]);
        }
    }
}

// The rows of one column's chunk that hold a pattern, each written to the next slot of its
// pattern: slot[code] is the code's pattern among the column's, or the spare one for a code
// without a pattern, whose writes go to a place of their own, so no branch waits on the cell.
struct PatternWriter {
    std::vector<std::int32_t*> next;  // per pattern of the column, then the spare
    std::vector<std::ptrdiff_t> step;  // 1, and 0 for the spare
    std::vector<std::size_t> slot;     // per code
    std::int32_t spare = 0;

    std::size_t none() const { return next.size() - 1; }
    template <class Code>
    void write(Block rows, Code&& code) {
        std::int32_t** at = next.data();
        const std::ptrdiff_t* by = step.data();
        for (std::int64_t i = rows.begin; i < rows.end; ++i) {
            const std::size_t s = code(i);
            *at[s] = static_cast<std::int32_t>(i);
            at[s] += by[s];
        }
    }
};

// The training matrix, pattern-major with rows ascending within a pattern: each pattern's entries
// get their slot from the supports, and the columns that hold a pattern are read again, a chunk of
// a scanned column (whose entries start after those of the chunks before it) or a whole
// categorical column at a time, on the team; each pattern's run of positions is filled apart.
template <class T>
void L1Fit<T>::fill_coo(const std::vector<PatternEntry>& patterns, const ItemCounts& counts, L1FitResult& out) const {
    std::vector<std::int32_t> position(static_cast<std::size_t>(n_items_), -1);
    std::vector<std::size_t> next(patterns.size() + 1, 0);
    for (std::size_t m = 0; m < patterns.size(); ++m) {
        const auto a = static_cast<std::size_t>(patterns[m].items[0] - 1);
        position[a] = static_cast<std::int32_t>(m);
        next[m + 1] = next[m] + static_cast<std::size_t>(counts.support[a]);
    }
    out.coo_rows.resize(next.back());
    out.coo_cols.resize(next.back());
    const bool parallel = next.back() >= kParallelEntries;
    parallel_for_if(parallel, static_cast<std::int64_t>(patterns.size()), Schedule::Dynamic, 1, [&](std::int64_t m) {
                     const auto mu = static_cast<std::size_t>(m);
                     std::fill(out.coo_cols.begin() + static_cast<std::ptrdiff_t>(next[mu]),
                               out.coo_cols.begin() + static_cast<std::ptrdiff_t>(next[mu + 1]),
                               static_cast<std::int32_t>(m));
                 });
    const std::vector<const L1ColDesc*> scanned = scanned_columns();
    constexpr std::size_t kWhole = std::numeric_limits<std::size_t>::max();
    struct Task {
        const L1ColDesc* d;
        std::size_t scanned_at;  // its place among the scanned columns, or kWhole
        Block rows;
    };
    std::vector<Task> tasks;
    const auto n_chunks = static_cast<std::int64_t>(counts.chunk_rows.size());
    const auto pattern_of = [&](const L1ColDesc& d, std::size_t c) {
        const std::int32_t id = d.coder.bin_item[c];
        return id > 0 ? position[static_cast<std::size_t>(id - 1)] : -1;
    };
    for (const L1ColDesc& d : descs_) {
        bool holds = false;
        for (std::size_t c = 0; c < d.coder.bin_item.size(); ++c) holds = holds || pattern_of(d, c) >= 0;
        if (!holds) continue;
        const auto it = std::find(scanned.begin(), scanned.end(), &d);
        if (it == scanned.end()) {
            tasks.push_back({&d, kWhole, {0, n_}});
            continue;
        }
        for (std::int64_t c = 0; c < n_chunks; ++c) {
            tasks.push_back({&d, static_cast<std::size_t>(it - scanned.begin()),
                             {c * kScanChunk, std::min(n_, (c + 1) * kScanChunk)}});
        }
    }
    parallel_for_if(parallel, static_cast<std::int64_t>(tasks.size()), Schedule::Dynamic, 1, [&](std::int64_t t) {
        const Task& task = tasks[static_cast<std::size_t>(t)];
        const L1ColDesc& d = *task.d;
        // The column's patterns and where this task's entries of each start.
        PatternWriter w;
        const std::size_t n_codes = d.coder.bin_item.size();
        w.slot.assign(n_codes, 0);
        for (std::size_t c = 0; c < n_codes; ++c) {
            const std::int32_t m = pattern_of(d, c);
            if (m < 0) continue;
            std::size_t at = next[static_cast<std::size_t>(m)];
            if (task.scanned_at != kWhole) {
                for (std::int64_t b = 0; b < task.rows.begin / kScanChunk; ++b) {
                    at += static_cast<std::size_t>(
                        counts.chunk_rows[static_cast<std::size_t>(b)][counts.code_slot[task.scanned_at] + c]);
                }
            }
            w.slot[c] = w.next.size();
            w.next.push_back(out.coo_rows.data() + at);
            w.step.push_back(1);
        }
        w.next.push_back(&w.spare);
        w.step.push_back(0);
        const std::size_t none = w.none();
        for (std::size_t c = 0; c < n_codes; ++c) {
            if (pattern_of(d, c) < 0) w.slot[c] = none;
        }
        if (!d.cached_bins.empty()) {
            const std::array<std::size_t, 256> by_bin = code_lookup<std::size_t>(w.slot, none);
            const std::uint8_t* bins = d.cached_bins.data();
            w.write(task.rows, [&](std::int64_t i) { return by_bin[bins[i]]; });
        } else if (!d.cached_codes.empty()) {
            const std::int32_t* codes = d.cached_codes.data();
            w.write(task.rows, [&](std::int64_t i) {
                const auto c = static_cast<std::uint32_t>(codes[i]);  // -1 becomes the largest value
                return c < n_codes ? w.slot[c] : none;
            });
        } else {
            w.write(task.rows, [&](std::int64_t i) {
                const auto c = static_cast<std::uint32_t>(d.coder.code(X_.row(i)[d.col]));
                return c < n_codes ? w.slot[c] : none;
            });
        }
    });
    out.coo_order = coo_order_by_column(out.coo_rows, next);
}

template <class T>
L1FitResult L1Fit<T>::run(std::span<const std::int64_t> y, std::vector<std::string> col_names,
                          std::span<const std::uint8_t> is_cat, std::span<const std::uint8_t> is_int,
                          const std::vector<bool>& is_precoded, const std::vector<std::int32_t>* adaptive_cols,
                          const std::vector<ColAdaptResult>* adaptive_results) {
    guard();
    check_l1_label_range(y, n_);
    labels_ = l1_labels(y, n_);
    names_ = l1_column_names(std::move(col_names), p_);
    set_column_kinds(is_cat, is_int, is_precoded, adaptive_cols, adaptive_results);
    prepare_columns();
    normalise_and_code();
    const ItemCounts counts = scan();
    L1FitResult out;
    out.patterns = select_single_item_patterns(td_.RIU, counts.support, counts.class_counts, labels_.class_totals,
                                               static_cast<std::int32_t>(n_), K_, G_);
    fill_coo(out.patterns, counts, out);
    if (scores_) {
        out.original_feature_names = std::move(num_names_);
        out.original_feature_names.insert(out.original_feature_names.end(), cat_names_.begin(), cat_names_.end());
        out.original_feature_scores = std::move(num_scores_);
        out.original_feature_scores.insert(out.original_feature_scores.end(), cat_scores_.begin(), cat_scores_.end());
    }
    out.td = std::move(td_);
    return out;
}

// Largest of the first n labels (low 32 bits, at least 0) + 1: the class count the selection gets.
std::int32_t selection_class_count(std::span<const std::int64_t> y, std::int64_t n) {
    std::int32_t top = 0;
    for (const std::int32_t v : labels_low32(y, n)) top = std::max(top, v);
    return top + 1;
}

}  // namespace

template <class T>
L1FitResult prepare_and_mine_l1_cpp_impl(const TableView<T>& X, std::span<const std::int64_t> y, std::int32_t B,
                                         std::vector<std::string> col_names, std::span<const std::uint8_t> is_cat,
                                         std::span<const std::uint8_t> is_int, std::vector<bool> is_precoded,
                                         CatCodeColumns cats, std::int32_t K, double G, double timeout_s,
                                         bool compute_original_scores, const std::vector<std::int32_t>* adaptive_cols,
                                         const std::vector<ColAdaptResult>* adaptive_results,
                                         const MiningClock& clock) {
    L1Fit<T> fit(X, B, K, G, timeout_s, compute_original_scores, std::move(cats), clock);
    return fit.run(y, std::move(col_names), is_cat, is_int, is_precoded, adaptive_cols, adaptive_results);
}

template <class T>
L1FitResult prepare_and_mine_l1_cpp(const TableView<T>& X, std::span<const std::int64_t> y, std::int32_t B,
                                    std::vector<std::string> col_names, std::span<const std::uint8_t> is_cat,
                                    std::span<const std::uint8_t> is_int, std::vector<bool> is_precoded,
                                    CatCodeColumns cats, std::int32_t K, double G, double timeout_s,
                                    bool compute_original_scores) {
    return prepare_and_mine_l1_cpp_impl(X, y, B, std::move(col_names), is_cat, is_int, std::move(is_precoded),
                                        std::move(cats), K, G, timeout_s, compute_original_scores, nullptr, nullptr);
}

template <class T>
L1FitResult prepare_and_mine_l1_adaptive_cpp(const TableView<T>& X, std::span<const std::int64_t> y,
                                             std::vector<std::string> col_names, std::span<const std::uint8_t> is_cat,
                                             std::span<const std::uint8_t> is_int, CatCodeColumns cats,
                                             std::vector<std::int32_t> candidates, double ratio, std::int32_t K,
                                             double G, double timeout_s, bool compute_original_scores,
                                             double adaptive_binning_sample_frac,
                                             std::uint64_t adaptive_binning_sample_random_state) {
    check_l1_label_range(y, X.n_rows);
    AdaptiveBinResult sel = select_adaptive_bins_metadata_only_cpp<T>(
        X, y, selection_class_count(y, X.n_rows), col_names, is_cat, candidates, ratio, adaptive_binning_sample_frac,
        adaptive_binning_sample_random_state);
    L1FitResult out =
        prepare_and_mine_l1_cpp_impl(X, y, 2, std::move(col_names), is_cat, is_int, {}, std::move(cats), K, G,
                                     timeout_s, compute_original_scores, &sel.num_col_indices, &sel.cols);
    out.adaptive_cols = std::move(sel.cols);
    out.adaptive_num_col_indices = std::move(sel.num_col_indices);
    return out;
}

TARSEL_L1_FIT_INSTANCES(, float)
TARSEL_L1_FIT_INSTANCES(, double)

}  // namespace tarsel

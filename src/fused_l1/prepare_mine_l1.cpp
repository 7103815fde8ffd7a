#include "fused_l1/prepare_mine_l1.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>

#include "fused_l1/adaptive_bins.hpp"
#include "fused_l1/l1_columns.hpp"
#include "fused_l1/l1_kernels.hpp"
#include "fused_l1/l1_select.hpp"
#include "mining/mining_common.hpp"
#include "module/guards.hpp"
#include "transactions/column_coder.hpp"
#include "transactions/prepare_tx.hpp"

namespace tarsel {

namespace {

constexpr std::int64_t kColumnCheckEvery = 256;

void check_stage(bool passed, const char* stage) {
    if (passed) throw_timeout(stage);
}

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

bool flag_at(std::span<const std::uint8_t> mask, std::int64_t j) {
    return j < static_cast<std::int64_t>(mask.size()) && mask[static_cast<std::size_t>(j)] != 0;
}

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

// Raw values of the numeric columns, gathered a block of columns per pass over the rows: a strided
// read per column would fetch every cache line of the table once per column.
template <class T>
class ColumnGather {
public:
    static constexpr std::int64_t kBlock = 8;

    ColumnGather(const TableView<T>& X, std::vector<bool> wanted) : X_(X), wanted_(std::move(wanted)) {}

    std::vector<double> take(std::int64_t j) {
        if (start_ < 0 || j < start_ || j >= start_ + kBlock) fill(j);
        return std::move(block_[static_cast<std::size_t>(j - start_)]);
    }

private:
    void fill(std::int64_t j) {
        start_ = j;
        const std::int64_t end = std::min(X_.n_cols, j + kBlock);
        block_.assign(static_cast<std::size_t>(kBlock), {});
        std::vector<std::int64_t> cols;
        for (std::int64_t c = j; c < end; ++c) {
            if (!wanted_[static_cast<std::size_t>(c)]) continue;
            cols.push_back(c);
            block_[static_cast<std::size_t>(c - j)].resize(static_cast<std::size_t>(X_.n_rows));
        }
        for (std::int64_t i = 0; i < X_.n_rows; ++i) {
            const T* row = X_.row(i);
            for (const std::int64_t c : cols) {
                block_[static_cast<std::size_t>(c - j)][static_cast<std::size_t>(i)] = static_cast<double>(row[c]);
            }
        }
    }

    const TableView<T>& X_;
    std::vector<bool> wanted_;
    std::vector<std::vector<double>> block_;
    std::int64_t start_ = -1;
};

// Per item (index id - 1), what the row scan counts.
struct ItemCounts {
    std::vector<std::int32_t> support;
    std::vector<std::int32_t> class_counts;  // item-major, n_classes per item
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
    L1Column prepare_column(std::int64_t j, const L1ColumnContext& ctx, ColumnGather<T>& gather);
    void add_column(std::int64_t j, L1Column&& column);
    void normalise_and_code();
    template <class F>
    void for_each_row_item(std::int64_t i, std::span<const L1ColDesc* const> descs, F&& fn) const;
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
    double u_max_ = 0.0;  // the largest item utility
    std::vector<std::string> num_names_, cat_names_;
    std::vector<double> num_scores_, cat_scores_;
};

// The guard for the whole call ((p + 2) x n x 8 bytes, also for float input) and the set-up time
// check. Categorical columns arrive as codes, so the row passes always read codes there.
template <class T>
void L1Fit<T>::guard() {
    const auto nu = static_cast<std::uint64_t>(n_);
    ensure_native_memory_available(
        static_cast<std::size_t>(sat_mul(sat_mul(static_cast<std::uint64_t>(p_) + 2, nu), 8)),
        "prepare_and_mine_l1_cpp(n=" + std::to_string(n_) + ", p=" + std::to_string(p_) + ")", 0.9);
    check_stage(deadline_.reached_now(), "prepare_and_mine_l1 setup");
}

// Kinds as the store keeps them: a pre-coded flag clears the categorical and integer ones, and an
// adaptive column loses both and is pre-coded.
template <class T>
void L1Fit<T>::set_column_kinds(std::span<const std::uint8_t> is_cat, std::span<const std::uint8_t> is_int,
                                const std::vector<bool>& is_precoded, const std::vector<std::int32_t>* adaptive_cols,
                                const std::vector<ColAdaptResult>* adaptive_results) {
    const auto p = static_cast<std::size_t>(p_);
    td_.is_cat_v.assign(p, false);
    td_.is_int_v.assign(p, false);
    td_.is_precoded_v.assign(p, false);
    for (std::size_t j = 0; j < p; ++j) {
        if (j < is_precoded.size() && is_precoded[j]) {
            td_.is_precoded_v[j] = true;
        } else {
            td_.is_cat_v[j] = flag_at(is_cat, static_cast<std::int64_t>(j));
            td_.is_int_v[j] = flag_at(is_int, static_cast<std::int64_t>(j));
        }
    }
    adaptive_pos_.assign(p, -1);
    if (adaptive_cols == nullptr || adaptive_results == nullptr) return;
    adaptive_results_ = adaptive_results;
    const std::size_t known = std::min(adaptive_cols->size(), adaptive_results->size());
    for (std::size_t m = 0; m < known; ++m) {
        const std::int32_t c = (*adaptive_cols)[m];
        if (c < 0 || c >= p_) continue;
        const auto cu = static_cast<std::size_t>(c);
        adaptive_pos_[cu] = static_cast<std::int32_t>(m);
        td_.is_cat_v[cu] = false;
        td_.is_int_v[cu] = false;
        td_.is_precoded_v[cu] = true;
    }
}

template <class T>
L1Column L1Fit<T>::prepare_column(std::int64_t j, const L1ColumnContext& ctx, ColumnGather<T>& gather) {
    const auto ju = static_cast<std::size_t>(j);
    const std::string& name = names_[ju];
    if (td_.is_cat_v[ju]) return l1_categorical_column(ju < cats_.size() ? std::move(cats_[ju]) : CatCodes{}, name, j, ctx);
    std::vector<double> values = gather.take(j);
    if (adaptive_pos_[ju] >= 0) {
        const ColAdaptResult& sel = (*adaptive_results_)[static_cast<std::size_t>(adaptive_pos_[ju])];
        return l1_adaptive_column(values, sel.edges, name, j, ctx);
    }
    if (td_.is_precoded_v[ju]) return l1_precoded_column(values, name, j, ctx);
    return l1_numeric_column(std::move(values), td_.is_int_v[ju], name, j, ctx);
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
        td_.item_map.emplace(id, column.label(names_[ju], b));
        td_.bn2id.emplace(static_cast<std::int32_t>((static_cast<std::int64_t>(b) + 1) * td_.bkey_stride + j), id);
        td_.item_col.push_back(static_cast<std::int32_t>(j));
        desc.bin_utility[b] = u;
        desc.coder.bin_item[b] = id;
        u_max_ = std::max(u_max_, u);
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

// Every column once, in column order, with the column time check every 256 columns.
template <class T>
void L1Fit<T>::prepare_columns() {
    const auto p = static_cast<std::size_t>(p_);
    td_.n_transactions = static_cast<std::int32_t>(n_);
    td_.n_items = static_cast<std::int32_t>(p_);
    td_.bkey_stride = static_cast<std::int32_t>(std::max<std::int64_t>(p_, kDefaultBkeyStride));
    td_.nb_col.reserve(p);
    td_.all_edges.reserve(p);
    td_.bin_factors.reserve(p);
    td_.col_corr.reserve(p);
    td_.col_min.assign(p, 0.0);
    td_.col_range.assign(p, 1.0);
    td_.cat_categories.assign(p, {});
    descs_.reserve(p);
    std::vector<bool> numeric(p);
    for (std::size_t j = 0; j < p; ++j) numeric[j] = !td_.is_cat_v[j];
    // Bins found while binning serve the row passes, one byte a row, when the budget has room.
    const auto n_num = static_cast<std::uint64_t>(std::count(numeric.begin(), numeric.end(), true));
    cache_bins_ = n_num > 0 && code_cache_fits(sat_mul(n_num, static_cast<std::uint64_t>(n_)));
    const L1ColumnContext ctx{labels_, n_, B_, td_.bkey_stride, scores_, cache_bins_};
    ColumnGather<T> gather(X_, std::move(numeric));
    for (std::int64_t j = 0; j < p_; ++j) {
        if (deadline_.enabled() && j % kColumnCheckEvery == 0) {
            check_stage(deadline_.reached_now(), "prepare_and_mine_l1 column preparation");
        }
        add_column(j, prepare_column(j, ctx, gather));
    }
}

// Utilities relative to the largest, so the best item has exactly 1.0; then each kept column's
// coder, the one test rows are coded with (an adaptive column codes raw values by its edges). A
// column whose codes are all kept only needs the items of its codes.
template <class T>
void L1Fit<T>::normalise_and_code() {
    td_.item_iu.assign(static_cast<std::size_t>(n_items_), 0.0);
    for (L1ColDesc& d : descs_) {
        if (u_max_ > 0.0) {
            for (double& u : d.bin_utility) u /= u_max_;
        }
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

// The code of row i in column d (-1: none): kept codes where there are, else the column's coder.
template <class T>
std::int32_t row_code(const L1ColDesc& d, std::int64_t i, const T* row) {
    const auto iu = static_cast<std::size_t>(i);
    if (!d.cached_bins.empty()) {
        const std::uint8_t b = d.cached_bins[iu];
        return b == kNoCachedBin ? -1 : b;
    }
    if (!d.cached_codes.empty()) return d.cached_codes[iu];
    return d.coder.code(row[d.col]);
}

// fn(desc, code, item id) for each of the given columns in which row i has an item.
template <class T>
template <class F>
void L1Fit<T>::for_each_row_item(std::int64_t i, std::span<const L1ColDesc* const> descs, F&& fn) const {
    const T* row = X_.row(i);
    for (const L1ColDesc* d : descs) {
        const std::int32_t code = row_code(*d, i, row);
        const std::int32_t id = d->coder.item(code);
        if (id > 0) fn(*d, code, id);
    }
}

// One pass over the rows: per item its support, utility sum (row by row, into RIU) and class
// counts, with the scan time check before rows 255, 511, ...
template <class T>
ItemCounts L1Fit<T>::scan() {
    ensure_native_memory_available(
        static_cast<std::size_t>(sat_mul(sat_mul(descs_.size(), static_cast<std::uint64_t>(n_)), 8)),
        "prepare_and_mine_l1 item TID/COO buffers", 0.9);
    const auto items = static_cast<std::size_t>(n_items_);
    const auto K = static_cast<std::size_t>(labels_.n_classes);
    ItemCounts counts;
    counts.support.assign(items, 0);
    counts.class_counts.assign(items * K, 0);
    td_.item_twu.assign(items, 0.0);
    td_.RIU.assign(items, 0.0);
    std::vector<const L1ColDesc*> scanned;
    for (const L1ColDesc& d : descs_) {
        if (d.code_rows.empty()) scanned.push_back(&d);
    }
    std::uint64_t steps = 0;
    for (std::int64_t i = 0; i < n_; ++i) {
        check_stage(deadline_.step(steps), "prepare_and_mine_l1 scan");
        const std::int32_t cls = labels_.dense.ids[static_cast<std::size_t>(i)];
        for_each_row_item(i, scanned, [&](const L1ColDesc& d, std::int32_t code, std::int32_t id) {
            const auto a = static_cast<std::size_t>(id - 1);
            ++counts.support[a];
            td_.RIU[a] += d.bin_utility[static_cast<std::size_t>(code)];
            if (cls >= 0) ++counts.class_counts[a * K + static_cast<std::size_t>(cls)];
        });
    }
    add_counted_columns(counts);
    td_.item_twu = td_.RIU;
    return counts;
}

// The items of the columns counted with their codes: their rows and class counts as counted there,
// and the utility sum as the scan would add it row by row (every addend is the same, so repeated
// addition gives the same bits in any row order).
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
            double riu = 0.0;
            for (std::int32_t r = 0; r < d.code_rows[code]; ++r) riu += d.bin_utility[code];
            td_.RIU[a] = riu;
        }
    }
}

// The training matrix, pattern-major with rows ascending within a pattern: each pattern's entries
// get their slot from the supports, and a second pass over the rows of the columns that hold a
// pattern fills them, so only the selected items' rows are ever stored.
template <class T>
void L1Fit<T>::fill_coo(const std::vector<PatternEntry>& patterns, const ItemCounts& counts, L1FitResult& out) const {
    std::vector<std::int32_t> position(static_cast<std::size_t>(n_items_), -1);
    std::vector<std::size_t> next(patterns.size() + 1, 0);
    std::vector<bool> holds(static_cast<std::size_t>(p_), false);
    for (std::size_t m = 0; m < patterns.size(); ++m) {
        const auto a = static_cast<std::size_t>(patterns[m].items[0] - 1);
        position[a] = static_cast<std::int32_t>(m);
        next[m + 1] = next[m] + static_cast<std::size_t>(counts.support[a]);
        holds[static_cast<std::size_t>(td_.item_col[a])] = true;
    }
    out.coo_rows.resize(next.back());
    out.coo_cols.resize(next.back());
    for (std::size_t m = 0; m < patterns.size(); ++m) {
        std::fill(out.coo_cols.begin() + static_cast<std::ptrdiff_t>(next[m]),
                  out.coo_cols.begin() + static_cast<std::ptrdiff_t>(next[m + 1]), static_cast<std::int32_t>(m));
    }
    // Per column holding a pattern, the pattern of each of its codes (-1: none).
    std::vector<const L1ColDesc*> with_patterns;
    std::vector<std::vector<std::int32_t>> pattern_of_code;
    for (const L1ColDesc& d : descs_) {
        if (!holds[static_cast<std::size_t>(d.col)]) continue;
        with_patterns.push_back(&d);
        auto& of_code = pattern_of_code.emplace_back(d.coder.bin_item.size(), -1);
        for (std::size_t c = 0; c < of_code.size(); ++c) {
            const std::int32_t id = d.coder.bin_item[c];
            if (id > 0) of_code[c] = position[static_cast<std::size_t>(id - 1)];
        }
    }
    for (std::int64_t i = 0; i < n_; ++i) {
        const T* row = X_.row(i);
        for (std::size_t k = 0; k < with_patterns.size(); ++k) {
            const std::int32_t code = row_code(*with_patterns[k], i, row);
            if (code < 0 || static_cast<std::size_t>(code) >= pattern_of_code[k].size()) continue;
            const std::int32_t m = pattern_of_code[k][static_cast<std::size_t>(code)];
            if (m >= 0) out.coo_rows[next[static_cast<std::size_t>(m)]++] = static_cast<std::int32_t>(i);
        }
    }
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

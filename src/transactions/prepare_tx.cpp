#include "transactions/prepare_tx.hpp"

#include <omp.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "module/fill_later.hpp"
#include "module/guards.hpp"
#include "module/omp_region.hpp"
#include "module/sizes.hpp"
#include "transactions/column_coder.hpp"
#include "transactions/discretization.hpp"
#include "transactions/math.hpp"

namespace tarsel {

std::int32_t count_distinct_capped(std::span<const double> v, std::int32_t limit) {
    return count_distinct_capped_by(v.size(), [&](std::size_t i) { return v[i]; }, limit);
}

void check_bin_key_range(const std::string& name, std::int64_t j, std::int64_t nb, std::int64_t stride) {
    if (nb > 0 && nb * stride + j > std::numeric_limits<std::int32_t>::max()) {
        throw std::overflow_error("column " + name + " (index " + std::to_string(j) + ") has " + std::to_string(nb) +
                                  " bins or categories, too many for the 32-bit bin key range");
    }
}

namespace {

// Fixed notation with 3 decimals, as printf's "%.3f" gives in the C locale; to_chars ignores the
// process locale, so a caller's decimal comma never reaches a label.
std::string format_fixed3(double v) {
    char buf[400];  // the longest double in fixed notation with 3 decimals is 313 characters
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
    return std::string(buf, res.ptr);
}

// An integer-column bound: truncated towards zero and printed as an integer ("0", never "-0");
// beyond the 64-bit range the truncated value is printed in full.
std::string format_truncated(double v) {
    const double t = std::trunc(v);
    if (t == 0.0) return "0";
    if (t > -9.2e18 && t < 9.2e18) return std::to_string(static_cast<std::int64_t>(t));
    char buf[400];
    const auto res = std::to_chars(buf, buf + sizeof buf, t, std::chars_format::fixed, 0);
    return std::string(buf, res.ptr);
}

// ---- set-up: checks, labels, floors, names and kinds, scaling ----

void check_preparation_args(const TableView<double>& X, std::span<const std::int64_t> y, std::int32_t B,
                            std::span<const std::uint8_t> is_cat, std::span<const std::uint8_t> is_int) {
    const std::int64_t n = X.n_rows;
    const std::int64_t p = X.n_cols;
    if (n < 1) throw std::invalid_argument("X must have at least one row");
    if (p < 1) throw std::invalid_argument("X must have at least one column");
    validate_same_size(static_cast<std::size_t>(n), y.size(), "X.shape[0]", "y.shape[0]");
    if (B != -1 && (B < 2 || B > 100)) {
        throw std::invalid_argument("B must be -1 (auto) or in range [2, 100], got " + std::to_string(B));
    }
    if (static_cast<std::int64_t>(is_cat.size()) < p || static_cast<std::int64_t>(is_int.size()) < p) {
        throw std::invalid_argument("is_cat and is_int must have one entry per column");
    }
    const auto nu = static_cast<std::uint64_t>(n);
    const auto pu = static_cast<std::uint64_t>(p);
    ensure_native_memory_available(static_cast<std::size_t>(saturating_add(saturating_mul(32, nu), saturating_mul(saturating_mul(8, nu), pu))),
                                   "prepare_transactions_cpp(n=" + std::to_string(n) + ", p=" + std::to_string(p) + ")",
                                   0.9);
}

// The labels as every phase reads them. Classes are kept dense internally, so no table is sized
// by the largest label.
struct Labels {
    FillLaterVector<std::int32_t> values;  // the low 32 bits of each label
    DenseLabels dense;
    double entropy = 0.0;  // entropy_vec of the values
    LabelMoments moments;  // for the correlations of codes with the labels
};

// Labels below this are counted per block of rows as they are read.
constexpr std::int32_t kCountedLabels = 64;

void check_classes(const DenseLabels& dense) {
    if (dense.n_classes < 2) {
        throw std::invalid_argument("y must contain at least 2 distinct classes, got " +
                                    std::to_string(dense.n_classes));
    }
}

// The dense classes of the labels, each row's among them, and their entropy; throws for fewer than
// two classes.
void set_dense_labels(Labels& lab) {
    lab.dense = make_dense_labels(lab.values);
    check_classes(lab.dense);
    std::vector<std::int64_t> counts(static_cast<std::size_t>(lab.dense.n_classes), 0);
    for (const auto id : lab.dense.ids) ++counts[static_cast<std::size_t>(id)];
    lab.entropy = entropy_nats_divided(counts, static_cast<std::int64_t>(lab.values.size()));
}

// The same without each row's class, from the count of each label value (all below
// kCountedLabels): the classes are the values that occur, ascending.
void set_classes_from_counts(Labels& lab, std::span<const std::int64_t> count_of) {
    lab.dense = {};
    std::vector<std::int64_t> counts;
    for (std::size_t v = 0; v < count_of.size(); ++v) {
        if (count_of[v] == 0) continue;
        lab.dense.values.push_back(static_cast<std::int32_t>(v));
        counts.push_back(count_of[v]);
    }
    lab.dense.n_classes = static_cast<std::int32_t>(counts.size());
    check_classes(lab.dense);
    lab.entropy = entropy_nats_divided(counts, static_cast<std::int64_t>(lab.values.size()));
}

// The floor that columns a and b share: the larger correlation with the labels of their centred or
// raw product over the rows where both are finite, at least 1e-6; 0 for a pair that sets none.
double pair_floor(const TableView<double>& X, std::int32_t a, std::int32_t b, std::span<const std::int32_t> labels) {
    if (a < 0 || a >= X.n_cols || b < 0 || b >= X.n_cols || a == b) return 0.0;
    std::vector<double> va, vb;
    std::vector<std::int32_t> yl;
    for (std::int64_t i = 0; i < X.n_rows; ++i) {
        const double xa = X.at(i, a);
        const double xb = X.at(i, b);
        if (!std::isfinite(xa) || !std::isfinite(xb)) continue;
        va.push_back(xa);
        vb.push_back(xb);
        yl.push_back(labels[static_cast<std::size_t>(i)]);
    }
    const std::size_t l = va.size();
    if (l < 10) return 0.0;
    double sa = 0.0, sb = 0.0;
    for (std::size_t i = 0; i < l; ++i) {
        sa += va[i];
        sb += vb[i];
    }
    const double ma = sa / static_cast<double>(l);
    const double mb = sb / static_cast<double>(l);
    std::vector<double> centred(l), raw(l);
    for (std::size_t i = 0; i < l; ++i) {
        centred[i] = (va[i] - ma) * (vb[i] - mb);
        raw[i] = va[i] * vb[i];
    }
    return std::max({std::fabs(pearson_cpp(std::span<const double>(centred), std::span<const std::int32_t>(yl))),
                     std::fabs(pearson_cpp(std::span<const double>(raw), std::span<const std::int32_t>(yl))), 1e-6});
}

// The pairs that take part: both lists given and of one length (else none).
std::size_t pair_count(const std::vector<std::int32_t>* left, const std::vector<std::int32_t>* right) {
    return left == nullptr || right == nullptr || left->size() != right->size() ? 0 : left->size();
}

// Per column, the largest floor r[k] of the pairs k it takes part in (0 without one).
std::vector<double> column_floors(std::int64_t p, const std::vector<double>& r, const std::vector<std::int32_t>* left,
                                  const std::vector<std::int32_t>* right) {
    std::vector<double> floor(static_cast<std::size_t>(p), 0.0);
    for (std::size_t k = 0; k < r.size(); ++k) {
        if (r[k] == 0.0) continue;
        auto& fa = floor[static_cast<std::size_t>((*left)[k])];
        auto& fb = floor[static_cast<std::size_t>((*right)[k])];
        fa = std::max(fa, r[k]);
        fb = std::max(fb, r[k]);
    }
    return floor;
}

// The given names when there is one per column, else col0, col1, ...
std::vector<std::string> column_names(std::vector<std::string> given, std::int64_t p) {
    if (static_cast<std::int64_t>(given.size()) == p) return given;
    std::vector<std::string> names(static_cast<std::size_t>(p));
    for (std::int64_t j = 0; j < p; ++j) names[static_cast<std::size_t>(j)] = "col" + std::to_string(j);
    return names;
}

std::vector<std::int64_t> columns_of(const TransactionDataCpp& td, std::int64_t p, bool (*pick)(ColKind)) {
    std::vector<std::int64_t> cols;
    for (std::int64_t j = 0; j < p; ++j) {
        if (pick(column_kind(td, j))) cols.push_back(j);
    }
    return cols;
}

bool is_numeric(ColKind k) { return k == ColKind::Continuous || k == ColKind::Integer; }

// Gives a container's memory back (assigning {} to a vector would keep its capacity).
template <class V>
void release(V& v) {
    V().swap(v);
}

// ---- the preparation ----

// The byte code of a numeric cell whose value is missing (numeric columns have at most 100 bins).
constexpr std::uint8_t kNoBin = 255;

// What one column contributes before the items are numbered: its bins, their utilities and, for
// the bins that will be items, their labels.
struct ColumnBins {
    std::int32_t nb = 0;
    std::vector<double> edges;
    std::vector<double> factors;
    double corr = 0.0;
    std::vector<double> util;            // per bin
    std::vector<std::string> labels;     // per bin with a utility above 0, in bin order
    std::vector<std::string> categories;  // categorical: the sorted vocabulary
    std::vector<std::int32_t> cached_codes;  // categorical, when kept: per row, -1 when missing
};

// A column that made at least one item, with the codes its binning kept for the row pass.
struct ItemColumn {
    std::int32_t col = 0;
    std::vector<std::int32_t> cached_codes;  // categorical: per row, -1 when missing
    std::int64_t bin_slot = -1;              // numeric: its codes in the kept bin codes, or -1
};

// ---- numeric columns with a fixed bin count, binned by passes over blocks of rows ----

// Rows per block of a pass over the table: a block's rows are read once for all the pass's columns.
constexpr std::int64_t kPassRows = 8192;
// Buckets per column for its order statistics: about 4096, fewer for many columns, so that a
// thread's counters, columns x buckets of them, stay within 128 Ki (its second cache level). Each
// bucket is split into kFineSplit fine ones, whose 16-bit number the scan keeps for every cell
// (kNoFine for a missing value): the later passes read these numbers instead of the table. 4095
// buckets at most, so that the 65520 fine numbers leave kNoFine free, whose bucket number is
// kTopBucket.
constexpr int kFineShift = 4;
constexpr std::size_t kFineSplit = std::size_t{1} << kFineShift;
constexpr std::uint16_t kNoFine = 0xFFFF;
constexpr std::size_t kTopBucket = kNoFine / kFineSplit;
std::size_t pass_buckets(std::size_t columns) {
    constexpr std::size_t kLeast = 256, kCounters = std::size_t{1} << 17;
    return std::clamp(kCounters / std::max<std::size_t>(columns, 1), kLeast, kTopBucket);
}
// Bucket codes: a code (below kFineCodes), kFineCodes + t for a bucket that holds an interior
// edge (its fine buckets' codes are table t), kEdgeInBucket for a fine bucket that holds one (its
// cells are compared with the edges), kNoBin for kTopBucket.
constexpr std::uint8_t kFineCodes = 128;
constexpr std::uint8_t kEdgeInBucket = 254;
// A bucket that holds no wanted order statistic.
constexpr std::uint8_t kNoSlot = 255;

// A numeric column binned from the table in place: equal-width buckets over the finite range of a
// sample of its rows place the order statistics its edges read, and give most cells their code
// without a search.
struct BlockColumn {
    std::int64_t j = 0;
    std::size_t at = 0;  // its place among the numeric columns
    bool continuous = false;
    FiniteRange raw;   // the raw finite values' count and extremes
    std::int32_t nb = 2;  // the bin count asked for
    ValueBuckets fine;  // the fine buckets; a bucket is kFineSplit of them
    BucketSelection sel;
    std::vector<double> edges;                 // in binning units (scaled when continuous)
    std::vector<double> code_edges;            // the interior edges in raw units
    std::vector<std::uint8_t> code_of_bucket;  // per bucket (kTopBucket + 1 of them), as above
    std::vector<std::uint8_t> code_of_fine;    // kFineSplit per bucket that holds an interior edge
    std::int32_t distinct = 0;                 // distinct values as the binning reads them, capped

    // The byte code of a finite raw value in a fine bucket that holds an interior edge.
    std::uint8_t code_by_edges(double x) const {
        std::size_t k = 0;
        for (const double e : code_edges) k += e <= x ? 1 : 0;
        return static_cast<std::uint8_t>(k);
    }
};

std::int64_t pass_blocks(std::int64_t n) { return (n + kPassRows - 1) / kPassRows; }

// Rows of a block copied at a time, column by column, into a tile: the table's rows are read in
// order once, and each column's loop then reads its own values one after the other from the first
// cache level. Columns lie kTileStride values apart (not a power of two, so that they share no
// cache sets).
constexpr std::int64_t kRunRows = 128;
constexpr std::size_t kTileStride = kRunRows + 8;

// fn(k, first, len, x) for each column cols[k] of a pass, over the runs of block blk of the
// table's rows: a run is len rows from row `first`, whose values of column cols[k] are x[0 .. len - 1].
template <class F>
void for_column_runs(const TableView<double>& X, std::int64_t blk, std::span<const std::int64_t> cols,
                     std::vector<double>& tile, F&& fn) {
    const std::size_t g = cols.size();
    tile.resize(g * kTileStride);
    const std::int64_t end = std::min(X.n_rows, (blk + 1) * kPassRows);
    for (std::int64_t r0 = blk * kPassRows; r0 < end; r0 += kRunRows) {
        const std::int64_t len = std::min(end - r0, kRunRows);
        for (std::int64_t i = 0; i < len; ++i) {
            const double* row = X.row(r0 + i);
            for (std::size_t k = 0; k < g; ++k) tile[k * kTileStride + static_cast<std::size_t>(i)] = row[cols[k]];
        }
        for (std::size_t k = 0; k < g; ++k) fn(k, r0, len, tile.data() + k * kTileStride);
    }
}

struct RowPass;

// One preparation, run as phases of work on one team (see run()).
struct Preparation {
    Preparation(const TableView<double>& table, std::span<const std::int64_t> y_in, std::int32_t bins,
                std::vector<std::string> col_names, CatStrings strings, CatPresent present,
                const std::vector<std::int32_t>* left, const std::vector<std::int32_t>* right);
    ~Preparation();

    const TableView<double>& X;
    std::span<const std::int64_t> y;
    std::int64_t n;
    std::int64_t p;
    std::int32_t B;
    bool parallel;
    std::int64_t n_blocks;  // blocks of kPassRows rows
    std::size_t team;       // the team's size: one entry per thread in per-thread buffers
    std::vector<std::string> names;
    CatStrings cat_strings;
    CatPresent cat_present;
    const std::vector<std::int32_t>* pair_left;
    const std::vector<std::int32_t>* pair_right;
    Labels labels;
    std::vector<double> pair_r;  // per pair, its floor (0 for one that sets none)
    std::vector<double> floor;   // per column
    bool cache_codes = false;
    bool cache_bins = false;
    // The numeric columns' bin codes kept while binning (one byte a row, kNoBin when missing), a
    // column after the other; the row pass gives each stripe's rows back once it has read them.
    FillLaterVector<std::uint8_t> bin_codes;
    std::vector<std::int64_t> bin_slot;  // per column, its slot there, or -1

    // The columns by how they are binned, and what the passes over blocks of rows share.
    std::vector<std::int64_t> numeric;        // continuous and integer columns
    std::vector<BlockColumn> block_cols;      // numeric columns binned by passes over blocks of rows
    std::vector<std::vector<double>> tiles;   // per thread, the tile of the passes over blocks
    std::vector<std::int64_t> rest;           // numeric columns binned from a copy of their values
    std::vector<std::int64_t> others;         // categorical and pre-coded columns
    std::vector<std::int64_t> first_negative;  // per block, its first negative label's row, or n
    std::vector<std::int64_t> label_counts;    // per block, each label below kCountedLabels, then the others
    std::vector<FiniteRange> block_ranges;    // per block, each numeric column's raw finite range
    std::vector<FiniteRange> numeric_range;   // per column, a numeric one's raw finite range
    std::size_t n_buckets = 0;
    std::vector<ValueBuckets> count_buckets;         // per numeric column, when counted in the scan
    std::vector<std::vector<std::uint32_t>> counts;  // per thread, numeric column x (bucket, then missing)
    FillLaterVector<std::uint16_t> fine_ids;         // per numeric column and row, its fine number
    std::vector<std::uint8_t> slot;  // per block column and bucket (kTopBucket + 1), kNoSlot or its part
    std::vector<std::size_t> first_part;             // per block column, its first part
    std::vector<std::vector<std::vector<double>>> parts;  // per thread, the gathered values per part
    std::vector<ColumnBins> column_bins;             // per column
    std::vector<std::exception_ptr> errors;          // per column

    TransactionDataCpp td;
    std::vector<double> item_u;  // raw utility of each item (id - 1)
    double u_max = 0.0;          // the largest bin utility of the table, at least 0
    std::vector<ItemColumn> item_columns;

    std::unique_ptr<RowPass> row_pass;

    void run();
    void set_kinds(std::span<const std::uint8_t> is_cat, std::span<const std::uint8_t> is_int,
                   const std::vector<bool>& is_precoded);

    // The phases: what each opener sets up and how many items follow.
    std::int64_t open_scan();
    std::int64_t open_columns();
    std::int64_t open_edges();
    std::int64_t open_bins();
    std::int64_t open_rows();

    // Items.
    void edges_item(std::int64_t i);
    void bins_item(std::int64_t i);
    void scan_block(std::int64_t blk);
    void count_distinct(BlockColumn& col) const;
    void gather_block(std::int64_t blk);
    void place_edges(BlockColumn& col);
    void bin_block_column(BlockColumn& col);
    void rest_column(std::int64_t j);
    void other_column(std::int64_t j);

    void set_classes();
    void decide_caches();
    void sample_buckets();
    void merge_ranges();
    void plan_selections();
    void number_items();
    void normalise_utilities();
    void assemble_store();

    double first_zero(std::int64_t j) const;
    std::vector<double>& tile() { return tiles[static_cast<std::size_t>(omp_get_thread_num())]; }
    void set_edges(BlockColumn& col, std::vector<double> stat) const;
    void check_key_range(std::int64_t j, std::int64_t nb) const;
    double weight(std::int64_t j, double corr) const;
    ColumnBins numeric_bins(std::int64_t j, std::span<const double> v, const FiniteRange& range, bool integer,
                            std::span<std::uint8_t> codes) const;
    ColumnBins numeric_bins_from_codes(std::int64_t j, std::vector<double> edges, bool integer,
                                       std::span<const std::uint8_t> codes) const;
    ColumnBins precoded_bins(std::int64_t j) const;
    ColumnBins categorical_bins(std::int64_t j) const;
    CatColumn training_cat_column(std::int64_t j) const;
    std::vector<double> category_utilities(const std::vector<std::int32_t>& codes, std::int64_t k) const;
    void add_items(std::int64_t j, ColumnBins&& bins);
};

// Whether the category codes found while binning may be kept for the row pass (4 bytes a row and
// categorical column), when the memory budget leaves room for them.
void Preparation::decide_caches() {
    const auto n_cat = static_cast<std::int64_t>(columns_of(td, p, [](ColKind k) { return k == ColKind::Categorical; }).size());
    cache_codes = category_code_cache_allowed(n_cat, n);
    // The numeric bin codes, one byte a row and numeric column, when the budget leaves room for them.
    const std::vector<std::int64_t> num = columns_of(td, p, is_numeric);
    cache_bins = !num.empty() && code_cache_fits(saturating_mul(num.size(), static_cast<std::uint64_t>(n)));
    bin_slot.assign(static_cast<std::size_t>(p), -1);
    if (!cache_bins) return;
    for (std::size_t k = 0; k < num.size(); ++k) bin_slot[static_cast<std::size_t>(num[k])] = static_cast<std::int64_t>(k);
    bin_codes.resize(num.size() * static_cast<std::size_t>(n));
}

void Preparation::check_key_range(std::int64_t j, std::int64_t nb) const {
    check_bin_key_range(names[static_cast<std::size_t>(j)], j, nb, td.bkey_stride);
}

double Preparation::weight(std::int64_t j, double corr) const {
    double w = std::fabs(corr);
    const double f = floor[static_cast<std::size_t>(j)];
    if (f > 0.0) w = std::max(w, f);
    return w;
}

// Continuous (scaled) and integer (raw) columns, v holding the column's values with NaN for every
// non-finite one: equal-frequency bins, their codes, then what numeric_bins_from_codes gives.
ColumnBins Preparation::numeric_bins(std::int64_t j, std::span<const double> v, const FiniteRange& range,
                                     bool integer, std::span<std::uint8_t> codes) const {
    std::vector<double> edges;
    const std::int32_t d = count_distinct_capped(v, B == -1 ? 21 : B + 1);
    if (B == -1) {
        // One sort serves the choice of the count and the final edges.
        const auto sorted = sorted_finite(v);
        edges = kbins_edges_from_sorted_linear(sorted, choose_nb_sorted(v, sorted, labels.dense, labels.entropy, B, d));
    } else {
        edges = kbins_edges(v, choose_nb_dense(v, labels.dense, labels.entropy, B, d), range);
    }
    // Each row's bin as one byte (kNoBin when missing), coded a block at a time.
    constexpr std::size_t kBlock = 4096;
    std::int32_t chunk[kBlock];
    for (std::size_t b = 0; b < v.size(); b += kBlock) {
        const std::size_t len = std::min(kBlock, v.size() - b);
        kbins_codes(edges, v.subspan(b, len), chunk);
        for (std::size_t i = 0; i < len; ++i) {
            codes[b + i] = std::isnan(v[b + i]) ? kNoBin : static_cast<std::uint8_t>(chunk[i]);
        }
    }
    return numeric_bins_from_codes(j, std::move(edges), integer, codes);
}

// A continuous (scaled edges) or integer (raw edges) column whose rows have their byte codes
// (kNoBin when missing): factors by the upper edge, utilities by the correlation of the codes with
// the labels.
ColumnBins Preparation::numeric_bins_from_codes(std::int64_t j, std::vector<double> edges_in, bool integer,
                                                std::span<const std::uint8_t> codes) const {
    ColumnBins out;
    out.edges = std::move(edges_in);
    const auto& edges = out.edges;
    out.nb = static_cast<std::int32_t>(edges.size() - 1);
    const std::int32_t nb = out.nb;
    check_key_range(j, nb);
    double M = edges.back();
    if (M <= 0.0) M = 1.0;
    out.factors.resize(static_cast<std::size_t>(nb));
    for (std::int32_t b = 0; b < nb; ++b) out.factors[static_cast<std::size_t>(b)] = edges[static_cast<std::size_t>(b) + 1] / M;
    // The correlation reads a missing value as kbins_code does, in the highest bin.
    const auto missing = static_cast<std::int32_t>(edges.size() > 2 ? edges.size() - 2 : 0);
    out.corr = pearson_codes(
        codes.size(), [&](std::size_t i) { return codes[i] == kNoBin ? missing : static_cast<std::int32_t>(codes[i]); },
        labels.values, labels.moments);
    const double w = weight(j, out.corr);
    out.util.resize(static_cast<std::size_t>(nb));
    for (std::int32_t b = 0; b < nb; ++b) {
        const auto fb = static_cast<std::size_t>(out.corr >= 0.0 ? b : nb - 1 - b);
        out.util[static_cast<std::size_t>(b)] = w * out.factors[fb];
    }
    const std::string& name = names[static_cast<std::size_t>(j)];
    const double mn = td.col_min[static_cast<std::size_t>(j)];
    const double rg = td.col_range[static_cast<std::size_t>(j)];
    for (std::size_t b = 0; b < out.util.size(); ++b) {
        if (!(out.util[b] > 0.0)) continue;
        if (integer) {
            out.labels.push_back(name + "=[" + format_truncated(edges[b]) + "," + format_truncated(edges[b + 1]) + "]");
        } else {
            out.labels.push_back(name + "=[" + format_fixed3(edges[b] * rg + mn) + "," +
                                 format_fixed3(edges[b + 1] * rg + mn) + "]");
        }
    }
    return out;
}

// Pre-coded columns: one bin per code up to the largest, each with the same share of the weight.
ColumnBins Preparation::precoded_bins(std::int64_t j) const {
    ColumnBins out;
    // The largest code in floating point first, so no out-of-range value is ever converted.
    double top = 0.0;
    std::vector<double> vals(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        const double x = X.at(i, j);
        if (std::isfinite(x)) {
            top = std::max(top, std::trunc(x));
            vals[static_cast<std::size_t>(i)] = x;
        } else {
            vals[static_cast<std::size_t>(i)] = 0.0;
        }
    }
    constexpr double kCodeCap = 4294967296.0;  // far beyond any bin count the key range admits
    const std::int64_t nb64 = static_cast<std::int64_t>(std::min(top, kCodeCap)) + 1;
    check_key_range(j, nb64);
    const auto nb = static_cast<std::int32_t>(nb64);
    out.nb = nb;
    out.edges.resize(static_cast<std::size_t>(nb) + 1);
    for (std::int32_t b = 0; b <= nb; ++b) out.edges[static_cast<std::size_t>(b)] = static_cast<double>(b);
    const double factor = 1.0 / static_cast<double>(nb);
    out.factors.assign(static_cast<std::size_t>(nb), factor);
    out.corr = pearson_cpp(std::span<const double>(vals), std::span<const std::int32_t>(labels.values));
    release(vals);
    out.util.assign(static_cast<std::size_t>(nb), factor * weight(j, out.corr));
    const std::string& name = names[static_cast<std::size_t>(j)];
    for (std::size_t b = 0; b < out.util.size(); ++b) {
        if (!(out.util[b] > 0.0)) continue;
        out.labels.push_back(name + "=[" + format_fixed3(static_cast<double>(b)) + "," +
                             format_fixed3(static_cast<double>(b + 1)) + "]");
    }
    return out;
}

// The categorical cells of column j; a column with data must cover every row.
CatColumn Preparation::training_cat_column(std::int64_t j) const {
    const CatColumn col = cat_column(cat_strings, cat_present, j);
    if (!col.covers(n)) {
        throw std::invalid_argument("cat_raw_strs column " + std::to_string(j) + " has fewer values than rows");
    }
    return col;
}

// Sorted vocabulary of a column's present cells, and each row's index in it (-1 when missing).
struct Vocabulary {
    std::vector<std::string> categories;
    std::vector<std::int32_t> codes;
};

Vocabulary vocabulary(const CatColumn& col, std::int64_t n) {
    Vocabulary v;
    if (!col.has_data()) return v;
    // First-seen index per string, then one remap to the sorted vocabulary.
    std::unordered_map<std::string_view, std::int32_t> seen;
    v.codes.assign(static_cast<std::size_t>(n), -1);
    for (std::int64_t i = 0; i < n; ++i) {
        const std::string* s = col.cell(i);
        if (s == nullptr) continue;
        const auto it = seen.try_emplace(*s, static_cast<std::int32_t>(seen.size())).first;
        v.codes[static_cast<std::size_t>(i)] = it->second;
    }
    std::vector<std::pair<std::string_view, std::int32_t>> order(seen.begin(), seen.end());
    std::sort(order.begin(), order.end());
    std::vector<std::int32_t> remap(order.size());
    v.categories.reserve(order.size());
    for (std::size_t c = 0; c < order.size(); ++c) {
        remap[static_cast<std::size_t>(order[c].second)] = static_cast<std::int32_t>(c);
        v.categories.emplace_back(order[c].first);
    }
    for (auto& c : v.codes) {
        if (c >= 0) c = remap[static_cast<std::size_t>(c)];
    }
    return v;
}

// Per category, the NMI of its indicator with the labels, damped to 5 % unless the category's mean
// label is above the overall mean. Rows are grouped by category (row order kept), then per
// category its class counts give the NMI without building the indicator.
std::vector<double> Preparation::category_utilities(const std::vector<std::int32_t>& codes, std::int64_t k) const {
    std::vector<double> util(static_cast<std::size_t>(k), 0.0);
    if (k == 0) return util;
    const DenseLabels& dense = labels.dense;
    const auto K = static_cast<std::size_t>(dense.n_classes);
    std::vector<std::int64_t> class_all(K, 0);
    for (const auto id : dense.ids) ++class_all[static_cast<std::size_t>(id)];
    std::vector<std::int64_t> start(static_cast<std::size_t>(k) + 1, 0);
    for (const auto c : codes) {
        if (c >= 0) ++start[static_cast<std::size_t>(c) + 1];
    }
    for (std::size_t c = 0; c < static_cast<std::size_t>(k); ++c) start[c + 1] += start[c];
    std::vector<std::int32_t> rows(static_cast<std::size_t>(start.back()));
    {
        std::vector<std::int64_t> fill(start.begin(), start.end() - 1);
        for (std::int64_t i = 0; i < n; ++i) {
            const auto c = codes[static_cast<std::size_t>(i)];
            if (c >= 0) rows[static_cast<std::size_t>(fill[static_cast<std::size_t>(c)]++)] = static_cast<std::int32_t>(i);
        }
    }
    double S = 0.0;
    for (const auto l : labels.values) S += static_cast<double>(l);
    std::vector<std::int64_t> in_counts(K, 0);
    const auto nd = static_cast<double>(n);
    for (std::size_t c = 0; c < static_cast<std::size_t>(k); ++c) {
        double Sc = 0.0;
        for (auto r = start[c]; r < start[c + 1]; ++r) {
            const auto i = static_cast<std::size_t>(rows[static_cast<std::size_t>(r)]);
            ++in_counts[static_cast<std::size_t>(dense.ids[i])];
            Sc += static_cast<double>(labels.values[i]);
        }
        const std::int64_t kc = start[c + 1] - start[c];
        double u = nmi_indicator_from_counts(n, kc, in_counts, class_all);
        if (!(nd * Sc - static_cast<double>(kc) * S > 0.0)) u = 0.05 * u;
        util[c] = u;
        for (auto r = start[c]; r < start[c + 1]; ++r) {
            in_counts[static_cast<std::size_t>(dense.ids[static_cast<std::size_t>(rows[static_cast<std::size_t>(r)])])] = 0;
        }
    }
    return util;
}

ColumnBins Preparation::categorical_bins(std::int64_t j) const {
    ColumnBins out;
    Vocabulary vocab = vocabulary(training_cat_column(j), n);
    const auto k = static_cast<std::int64_t>(vocab.categories.size());
    check_key_range(j, k);
    out.util = category_utilities(vocab.codes, k);
    const std::string& name = names[static_cast<std::size_t>(j)];
    for (std::size_t b = 0; b < out.util.size(); ++b) {
        if (out.util[b] > 0.0) out.labels.push_back(name + "=" + vocab.categories[b]);
    }
    if (cache_codes) out.cached_codes = std::move(vocab.codes);
    out.nb = static_cast<std::int32_t>(k);
    out.edges = {0.0, 1.0};
    out.factors = {1.0};
    out.categories = std::move(vocab.categories);
    return out;
}

// ---- the column phases ----

Preparation::Preparation(const TableView<double>& table, std::span<const std::int64_t> y_in, std::int32_t bins_asked,
                         std::vector<std::string> col_names, CatStrings strings, CatPresent present,
                         const std::vector<std::int32_t>* left, const std::vector<std::int32_t>* right)
    : X(table), y(y_in), n(table.n_rows), p(table.n_cols), B(bins_asked),
      parallel(table.n_rows >= kPrepareParallelMinRows), n_blocks(pass_blocks(table.n_rows)),
      team(static_cast<std::size_t>(omp_get_max_threads())),
      names(column_names(std::move(col_names), table.n_cols)), cat_strings(std::move(strings)),
      cat_present(std::move(present)), pair_left(left), pair_right(right) {}

Preparation::~Preparation() = default;

// The store's kind masks: a pre-coded mark clears the categorical and integer ones.
void Preparation::set_kinds(std::span<const std::uint8_t> is_cat, std::span<const std::uint8_t> is_int,
                            const std::vector<bool>& is_precoded) {
    td.is_cat_v.assign(static_cast<std::size_t>(p), false);
    td.is_int_v.assign(static_cast<std::size_t>(p), false);
    td.is_precoded_v.assign(static_cast<std::size_t>(p), false);
    for (std::size_t j = 0; j < static_cast<std::size_t>(p); ++j) {
        if (j < is_precoded.size() && is_precoded[j]) {
            td.is_precoded_v[j] = true;
        } else {
            td.is_cat_v[j] = is_cat[j] != 0;
            td.is_int_v[j] = is_int[j] != 0;
        }
    }
}

// The labels are read, and the numeric columns' ranges found, over blocks of rows.
// With a fixed bin count and room for the codes (a byte each, and two for the fine numbers),
// every numeric column's values are also counted into buckets over the finite range of a sample
// of its rows (values outside it fall in the first or last bucket).
std::int64_t Preparation::open_scan() {
    labels.values.resize(static_cast<std::size_t>(n));
    first_negative.assign(static_cast<std::size_t>(n_blocks), n);
    label_counts.assign(static_cast<std::size_t>(n_blocks) * (kCountedLabels + 1), 0);
    numeric = columns_of(td, p, is_numeric);
    tiles.assign(team, {});
    block_ranges.assign(static_cast<std::size_t>(n_blocks) * numeric.size(), FiniteRange{});
    decide_caches();
    const std::uint64_t cells = saturating_mul(numeric.size(), static_cast<std::uint64_t>(n));
    if (B != -1 && cache_bins && code_cache_fits(saturating_mul(3, cells))) {
        n_buckets = pass_buckets(numeric.size());
        sample_buckets();
        counts.assign(team, {});
        fine_ids.resize(static_cast<std::size_t>(cells));
    }
    return n_blocks;
}

// Fine buckets over the finite range of kSampleRows rows spread evenly over the table.
void Preparation::sample_buckets() {
    constexpr std::int64_t kSampleRows = 4096;
    const std::int64_t m = std::min(n, kSampleRows);
    std::vector<FiniteRange> r(numeric.size());
    for (std::int64_t s = 0; s < m; ++s) {
        const double* row = X.row(s * n / m);
        for (std::size_t k = 0; k < numeric.size(); ++k) r[k] = merged_range(r[k], finite_range({row + numeric[k], 1}));
    }
    count_buckets.resize(numeric.size());
    for (std::size_t k = 0; k < numeric.size(); ++k) {
        count_buckets[k] = ValueBuckets(r[k].lo, r[k].hi, n_buckets * kFineSplit);
    }
}

// Block blk of rows: its labels, its first negative label and each numeric column's raw finite
// range over it.
void Preparation::scan_block(std::int64_t blk) {
    const std::int64_t begin = blk * kPassRows;
    const std::int64_t end = std::min(n, begin + kPassRows);
    std::int64_t negative = n;
    std::int64_t* count_of = label_counts.data() + static_cast<std::size_t>(blk) * (kCountedLabels + 1);
    for (std::int64_t i = begin; i < end; ++i) {
        const std::int32_t l = label_low32(y[static_cast<std::size_t>(i)]);
        labels.values[static_cast<std::size_t>(i)] = l;
        if (l < 0 && negative == n) negative = i;
        ++count_of[static_cast<std::uint32_t>(l) < kCountedLabels ? l : kCountedLabels];  // the last: any other
    }
    first_negative[static_cast<std::size_t>(blk)] = negative;
    FiniteRange* r = block_ranges.data() + static_cast<std::size_t>(blk) * numeric.size();
    std::uint32_t* c = nullptr;
    const std::size_t K = n_buckets + 1;  // the last counts the missing values
    if (!count_buckets.empty()) {
        auto& own = counts[static_cast<std::size_t>(omp_get_thread_num())];
        if (own.empty()) own.assign(numeric.size() * K, 0);
        c = own.data();
    }
    for_column_runs(X, blk, numeric, tile(), [&](std::size_t k, std::int64_t r0, std::int64_t len, const double* x) {
        r[k] = merged_range(r[k], finite_range(std::span<const double>(x, static_cast<std::size_t>(len))));
        if (c == nullptr) return;
        bucket_numbers(std::span<const double>(x, static_cast<std::size_t>(len)), count_buckets[k], kNoFine,
                       kFineShift, fine_ids.data() + k * static_cast<std::size_t>(n) + r0, c + k * K);
    });
}

// After the scan: the label checks, the dense classes, each numeric column's range and scaling,
// and the columns by how they are binned. Items: each block column's distinct values.
std::int64_t Preparation::open_columns() {
    const std::int64_t bad = *std::min_element(first_negative.begin(), first_negative.end());
    if (bad < n) throw std::invalid_argument("y contains negative label at index " + std::to_string(bad));
    set_classes();
    if (!cat_strings.empty() && static_cast<std::int64_t>(cat_strings.size()) != p) {
        throw std::invalid_argument("cat_raw_strs size mismatch: got " + std::to_string(cat_strings.size()) +
                                    ", expected " + std::to_string(p));
    }
    td.col_min.assign(static_cast<std::size_t>(p), 0.0);  // continuous columns get theirs from their range
    td.col_range.assign(static_cast<std::size_t>(p), 1.0);
    merge_ranges();
    others = columns_of(td, p, [](ColKind k) { return !is_numeric(k); });
    td.bkey_stride = static_cast<std::int32_t>(std::max<std::int64_t>(p, 10000));
    td.cat_categories.assign(static_cast<std::size_t>(p), {});
    column_bins.resize(static_cast<std::size_t>(p));
    errors.resize(static_cast<std::size_t>(p));
    pair_r.assign(pair_count(pair_left, pair_right), 0.0);
    return static_cast<std::int64_t>(block_cols.size());
}

// The classes of the labels. Each row's class is read only by categorical columns and the automatic
// bin count; without them, and with every label below kCountedLabels, the classes come from the
// counts the scan took.
void Preparation::set_classes() {
    const auto width = static_cast<std::size_t>(kCountedLabels) + 1;
    std::vector<std::int64_t> count_of(width, 0);
    for (std::size_t at = 0; at < label_counts.size(); ++at) count_of[at % width] += label_counts[at];
    release(label_counts);
    const bool rows_needed = B == -1 || !columns_of(td, p, [](ColKind k) { return k == ColKind::Categorical; }).empty();
    if (rows_needed || count_of.back() > 0) {
        set_dense_labels(labels);
    } else {
        set_classes_from_counts(labels, std::span<const std::int64_t>(count_of).first(width - 1));
    }
}

// Each numeric column's raw finite range over all blocks, as a pass in row order finds it (so of
// two zeros the first one's sign is kept); a continuous column's scaling; and how the column is
// binned: by passes over blocks of rows (a fixed bin count, codes kept and a finite scaling) or
// from a copy of its values.
void Preparation::merge_ranges() {
    const std::size_t g = numeric.size();
    numeric_range.assign(static_cast<std::size_t>(p), FiniteRange{});
    for (std::size_t k = 0; k < g; ++k) {
        const std::int64_t j = numeric[k];
        const auto ju = static_cast<std::size_t>(j);
        FiniteRange r = block_ranges[k];
        for (std::int64_t b = 1; b < n_blocks; ++b) {
            r = merged_range(r, block_ranges[static_cast<std::size_t>(b) * g + k]);
        }
        const bool continuous = column_kind(td, j) == ColKind::Continuous;
        if (continuous && r.count > 0) {
            // A zero extreme came without its sign: the column's first zero is the one a pass keeps.
            if (r.lo == 0.0) r.lo = first_zero(j);
            td.col_min[ju] = r.lo;
            td.col_range[ju] = r.hi > r.lo ? r.hi - r.lo : 1.0;
        }
        numeric_range[ju] = r;
        if (!count_buckets.empty() && std::isfinite(td.col_range[ju])) {
            BlockColumn c;
            c.j = j;
            c.at = k;
            c.continuous = continuous;
            c.raw = r;
            c.fine = count_buckets[k];
            block_cols.push_back(std::move(c));
        } else {
            rest.push_back(j);
        }
    }
    release(block_ranges);
}

// The first zero of column j in row order, with its sign (+0 when there is none).
double Preparation::first_zero(std::int64_t j) const {
    for (std::int64_t i = 0; i < n; ++i) {
        const double x = X.at(i, j);
        if (x == 0.0) return x;
    }
    return 0.0;
}

// A block column's distinct values as its binning reads them (scaled when continuous), read in
// place and counted only up to what the bin count needs (a column with many values is done after
// its first few rows).
void Preparation::count_distinct(BlockColumn& col) const {
    const double mn = td.col_min[static_cast<std::size_t>(col.j)];
    const double rg = td.col_range[static_cast<std::size_t>(col.j)];
    col.distinct = count_distinct_capped_by(
        static_cast<std::size_t>(n),
        [&](std::size_t i) {
            const double x = X.at(static_cast<std::int64_t>(i), col.j);
            if (!std::isfinite(x)) return std::numeric_limits<double>::quiet_NaN();
            return col.continuous ? (x - mn) / rg : x;
        },
        B + 1);
}

// After the distinct counts: per block column its bin count and the buckets that hold its order
// statistics. Items: the labels' moments and the pair floors (the long ones first), then the
// gathering per block.
std::int64_t Preparation::open_edges() {
    plan_selections();
    return 1 + static_cast<std::int64_t>(pair_r.size()) + (block_cols.empty() ? 0 : n_blocks);
}

void Preparation::edges_item(std::int64_t i) {
    if (i == 0) {
        labels.moments = label_moments(labels.values);
        return;
    }
    const auto k = static_cast<std::size_t>(i - 1);
    if (k < pair_r.size()) {
        pair_r[k] = pair_floor(X, (*pair_left)[k], (*pair_right)[k], labels.values);
        return;
    }
    gather_block(static_cast<std::int64_t>(k - pair_r.size()));
}

// After the gathering: the floors. Items: every column's bins, first those of the numeric columns
// binned from a copy and of the categorical and pre-coded ones (the long items), then the block
// columns'.
std::int64_t Preparation::open_bins() {
    floor = column_floors(p, pair_r, pair_left, pair_right);
    return static_cast<std::int64_t>(rest.size() + others.size() + block_cols.size());
}

void Preparation::bins_item(std::int64_t i) {
    auto k = static_cast<std::size_t>(i);
    if (k < rest.size()) {
        rest_column(rest[k]);
        return;
    }
    k -= rest.size();
    if (k < others.size()) {
        other_column(others[k]);
        return;
    }
    bin_block_column(block_cols[k - others.size()]);
}

void Preparation::plan_selections() {
    const std::size_t K = n_buckets;
    const std::size_t g = block_cols.size();
    slot.assign(g * (kTopBucket + 1), kNoSlot);
    first_part.assign(g + 1, 0);
    std::vector<std::uint64_t> total(K);
    for (std::size_t k = 0; k < g; ++k) {
        BlockColumn& col = block_cols[k];
        col.nb = choose_nb_dense({}, labels.dense, labels.entropy, B, col.distinct);
        std::fill(total.begin(), total.end(), 0);
        for (const auto& c : counts) {
            if (c.empty()) continue;
            for (std::size_t b = 0; b < K; ++b) total[b] += c[col.at * (K + 1) + b];
        }
        col.sel = plan_bucket_selection(total, kbins_edge_positions(col.raw.count, col.nb));
        for (std::size_t t = 0; t < col.sel.buckets.size(); ++t) {
            slot[k * (kTopBucket + 1) + col.sel.buckets[t]] = static_cast<std::uint8_t>(t);
        }
        first_part[k + 1] = first_part[k] + col.sel.buckets.size();
    }
    release(counts);
    release(count_buckets);
    parts.assign(team, {});
}

// Block blk of rows: the finite values (negative zero made positive) of the buckets that hold an
// order statistic, found by their cells' fine numbers and gathered per part in the thread's own
// lists.
void Preparation::gather_block(std::int64_t blk) {
    auto& own = parts[static_cast<std::size_t>(omp_get_thread_num())];
    if (own.empty()) own.resize(first_part.back());
    const std::int64_t begin = blk * kPassRows;
    const std::int64_t end = std::min(n, begin + kPassRows);
    for (std::size_t k = 0; k < block_cols.size(); ++k) {
        const BlockColumn& col = block_cols[k];
        const std::uint8_t* sl = slot.data() + k * (kTopBucket + 1);
        std::vector<double>* to = own.data() + first_part[k];
        const std::uint16_t* f = fine_ids.data() + col.at * static_cast<std::size_t>(n);
        for (std::int64_t i = begin; i < end; ++i) {
            const std::uint8_t t = sl[f[i] / kFineSplit];
            if (t != kNoSlot) to[t].push_back(X.at(i, col.j) + 0.0);
        }
    }
}

// A block column's edges: its gathered values of every thread, then the order statistics selected
// from them.
void Preparation::place_edges(BlockColumn& col) {
    const auto k = static_cast<std::size_t>(&col - block_cols.data());
    std::vector<std::vector<double>> mine(col.sel.buckets.size());
    for (std::size_t t = 0; t < mine.size(); ++t) {
        mine[t].reserve(col.sel.bucket_size(t));
        for (auto& own : parts) {
            if (own.empty()) continue;
            auto& src = own[first_part[k] + t];
            mine[t].insert(mine[t].end(), src.begin(), src.end());
            release(src);
        }
    }
    set_edges(col, select_in_buckets(col.sel, mine));
}

// A column's edges from its order statistics (raw values), in binning units, and its bucket codes.
void Preparation::set_edges(BlockColumn& col, std::vector<double> stat) const {
    const auto ju = static_cast<std::size_t>(col.j);
    const double mn = td.col_min[ju];
    const double rg = td.col_range[ju];
    // Scaling never lowers a larger value below a smaller one, so the scaled order statistics are
    // the raw ones scaled.
    if (col.continuous) {
        for (double& v : stat) v = (v - mn) / rg + 0.0;
    }
    col.edges = kbins_edges_from_statistics(col.raw.count, col.nb, col.sel.pos, stat);
    col.sel = {};
    if (col.edges.size() > 2) {
        const std::vector<double> raw = col.continuous ? raw_edges_of(col.edges, mn, rg) : col.edges;
        col.code_edges.assign(raw.begin() + 1, raw.end() - 1);
    }
    // A bucket or fine bucket below every interior edge's one has their count below it as its code.
    const std::size_t K = col.fine.count / kFineSplit;
    std::vector<std::size_t> edge_fine(col.code_edges.size());
    for (std::size_t e = 0; e < edge_fine.size(); ++e) edge_fine[e] = col.fine.of(col.code_edges[e]);
    const auto below = [&](std::size_t fb) {
        return static_cast<std::uint8_t>(std::lower_bound(edge_fine.begin(), edge_fine.end(), fb) - edge_fine.begin());
    };
    col.code_of_bucket.assign(kTopBucket + 1, kNoBin);
    for (std::size_t b = 0; b < K; ++b) col.code_of_bucket[b] = below(b * kFineSplit);
    col.code_of_fine.clear();
    for (const std::size_t fb : edge_fine) {
        const std::size_t b = fb / kFineSplit;
        if (col.code_of_bucket[b] >= kFineCodes) continue;  // its fine codes are set
        col.code_of_bucket[b] = static_cast<std::uint8_t>(kFineCodes + col.code_of_fine.size() / kFineSplit);
        for (std::size_t f = b * kFineSplit; f < (b + 1) * kFineSplit; ++f) {
            const bool holds = std::binary_search(edge_fine.begin(), edge_fine.end(), f);
            col.code_of_fine.push_back(holds ? kEdgeInBucket : below(f));
        }
    }
}

// A block column's bins: its edges from the gathered values, each cell's code from its fine
// number (compared with the edges only in a fine bucket that holds one), then its bins.
void Preparation::bin_block_column(BlockColumn& col) {
    const auto ju = static_cast<std::size_t>(col.j);
    try {
        place_edges(col);
        std::uint8_t* codes = bin_codes.data() + bin_slot[ju] * n;
        const std::uint16_t* f = fine_ids.data() + col.at * static_cast<std::size_t>(n);
        const std::uint8_t* by_bucket = col.code_of_bucket.data();
        const std::uint8_t* by_fine = col.code_of_fine.data();
        for (std::int64_t i = 0; i < n; ++i) {
            std::uint8_t c = by_bucket[f[i] / kFineSplit];
            if (c >= kFineCodes && c != kNoBin) {
                c = by_fine[(c - kFineCodes) * kFineSplit + f[i] % kFineSplit];
                if (c == kEdgeInBucket) c = col.code_by_edges(X.at(i, col.j));
            }
            codes[i] = c;
        }
        column_bins[ju] = numeric_bins_from_codes(col.j, std::move(col.edges), !col.continuous,
                                                  std::span<const std::uint8_t>(codes, static_cast<std::size_t>(n)));
    } catch (...) {
        errors[ju] = std::current_exception();
    }
}

// A numeric column binned from a copy of its values (scaled, NaN for a non-finite value): with the
// automatic bin count, or when the passes over blocks do not take it.
void Preparation::rest_column(std::int64_t j) {
    const auto ju = static_cast<std::size_t>(j);
    try {
        FillLaterVector<double> v(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = X.at(i, j);
        const bool continuous = column_kind(td, j) == ColKind::Continuous;
        const double rg = td.col_range[ju];
        binning_values(std::span<double>(v.data(), v.size()), td.col_min[ju], rg, continuous);
        // The finite range of what the binning reads: raw extremes of an integer column; a finite
        // scaling maps every finite value into [0, 1], onto 0 at the minimum and 1 at the maximum.
        // An overflowing range can make some scale to NaN: those are counted again.
        FiniteRange range = numeric_range[ju];
        if (range.count == 0) {
            range = {};
        } else if (!continuous) {
            range.lo += 0.0;
            range.hi += 0.0;
        } else if (std::isfinite(rg)) {
            range.hi = range.hi > range.lo ? 1.0 : 0.0;
            range.lo = 0.0;
        } else {
            range = finite_range(v);
        }
        FillLaterVector<std::uint8_t> own;
        std::span<std::uint8_t> codes;
        if (bin_slot[ju] >= 0) {
            codes = std::span<std::uint8_t>(bin_codes.data() + bin_slot[ju] * n, static_cast<std::size_t>(n));
        } else {
            own.resize(static_cast<std::size_t>(n));
            codes = own;
        }
        column_bins[ju] = numeric_bins(j, v, range, !continuous, codes);
    } catch (...) {
        errors[ju] = std::current_exception();
    }
}

void Preparation::other_column(std::int64_t j) {
    try {
        column_bins[static_cast<std::size_t>(j)] =
            column_kind(td, j) == ColKind::Categorical ? categorical_bins(j) : precoded_bins(j);
    } catch (...) {
        errors[static_cast<std::size_t>(j)] = std::current_exception();
    }
}

// The item rule over a column's bins, in column order: every bin with a utility above 0 becomes
// the next item; the column's entries join the store's per-column tables.
void Preparation::add_items(std::int64_t j, ColumnBins&& bins) {
    bool any = false;
    std::size_t next_label = 0;
    for (std::size_t b = 0; b < bins.util.size(); ++b) {
        const double u = bins.util[b];
        if (u > 0.0) {
            const auto key = static_cast<std::int32_t>((static_cast<std::int64_t>(b) + 1) * td.bkey_stride + j);
            const auto id = static_cast<std::int32_t>(item_u.size() + 1);
            item_u.push_back(u);
            td.item_col.push_back(static_cast<std::int32_t>(j));
            td.item_map.emplace(id, std::move(bins.labels[next_label++]));
            td.bn2id.emplace(key, id);
            any = true;
        }
        u_max = std::max(u_max, u);
    }
    if (any) {
        item_columns.push_back(ItemColumn{static_cast<std::int32_t>(j), std::move(bins.cached_codes),
                                          bin_slot[static_cast<std::size_t>(j)]});
    }
    td.nb_col.push_back(bins.nb);
    td.all_edges.push_back(std::move(bins.edges));
    td.bin_factors.push_back(std::move(bins.factors));
    td.col_corr.push_back(bins.corr);
    td.cat_categories[static_cast<std::size_t>(j)] = std::move(bins.categories);
}

// Every column's items and per-column store entries, in column order; the first column with an
// error (in column order) raises it, as a pass column by column would.
void Preparation::number_items() {
    for (const auto& e : errors) {
        if (e) std::rethrow_exception(e);
    }
    for (std::int64_t j = 0; j < p; ++j) add_items(j, std::move(column_bins[static_cast<std::size_t>(j)]));
    release(column_bins);
    labels = {};  // the row pass needs no label
}

// Utilities relative to the largest bin utility, kept to six decimals.
void Preparation::normalise_utilities() {
    td.item_iu.assign(item_u.size(), 0.0);
    for (std::size_t k = 0; k < item_u.size(); ++k) {
        const double rel = u_max > 0.0 ? item_u[k] / u_max : 0.0;
        td.item_iu[k] = std::round(1e6 * rel) / 1e6;
    }
}

// Rows coded per block of a stripe: the block's table rows stay in cache while each column is coded.
constexpr std::int64_t kCodeBlock = 256;

// One item column's codes for the rows of a stripe: bin codes kept while binning (bytes), the
// category codes kept while binning, or codes made for the stripe (-1 for a cell without a code).
struct StripeCodes {
    const std::uint8_t* bytes = nullptr;
    const std::int32_t* codes = nullptr;
};

// An item column's items by code: entry e of a column with byte codes is byte e (kNoBin has no
// item), entry e of a column with int32 codes is code e - 1 (so -1 is entry 0). A code without an
// item has item 0 and utility 0.0, which leaves a row's sum as it is (sums start at +0 and add
// utilities >= 0).
struct CodeItems {
    std::vector<std::int32_t> id;
    std::vector<double> iu;

    std::size_t entry(std::int32_t code) const {
        const auto e = static_cast<std::size_t>(static_cast<std::int64_t>(code) + 1);
        return e < id.size() ? e : 0;
    }
};

// The rows of one stripe: for each item column its codes, and per row its transaction utility.
struct Stripe {
    std::int64_t start = 0;
    std::int64_t m = 0;                 // rows
    std::vector<StripeCodes> codes;     // per item column
    FillLaterVector<std::int32_t> buf;  // the codes made for the stripe, per coded item column
    FillLaterVector<double> tu;
};

// The row pass's working state: the column coders, the item columns coded per stripe (those
// without kept codes) and each item's count of rows with a utility above 0.
struct RowPass {
    explicit RowPass(Preparation& preparation);

    Preparation& prep;
    TransactionDataCpp& td;
    std::vector<ColumnCoder> coders;
    std::vector<CodeItems> items;  // per item column
    std::size_t D;
    std::size_t n_items;
    std::vector<std::size_t> coded;
    std::vector<std::int64_t> rows_of;
    std::int64_t n_stripes;
    Stripe stripes[2];  // stripe k is stripes[k % 2]: this stripe and the one whose sums are still open

    // Per block of rows being coded: each row's utility sum, its item count and items (D a row).
    struct Scratch {
        std::vector<double> sum;
        std::vector<std::int32_t> count;
        std::vector<std::int32_t> ids;
    };
    std::vector<Scratch> scratch;  // per thread

    std::int64_t open_phase(std::int64_t k);
    void phase_item(std::int64_t k, std::int64_t w);
    void finish();

    void open_stripe(Stripe& st, std::int64_t start) const;
    void code_block(Stripe& st, std::int64_t blk, Scratch& own) const;
    void add_column(const Stripe& st, std::size_t d);
    void release_bin_codes(const Stripe& st) const;
};

RowPass::RowPass(Preparation& preparation)
    : prep(preparation), td(preparation.td), D(preparation.item_columns.size()), n_items(preparation.item_u.size()),
      rows_of(preparation.item_u.size(), 0), n_stripes((preparation.n + kPrepareStripeRows - 1) / kPrepareStripeRows),
      scratch(preparation.team) {
    coders.reserve(D);
    items.resize(D);
    for (std::size_t d = 0; d < D; ++d) {
        const ItemColumn& ic = prep.item_columns[d];
        coders.push_back(column_coder(td, ic.col));
        if (ic.bin_slot < 0 && ic.cached_codes.empty()) coded.push_back(d);
        // Byte codes index the table themselves; int32 codes from -1 on.
        const std::size_t first = ic.bin_slot >= 0 ? 0 : 1;
        const std::size_t size = ic.bin_slot >= 0 ? 256 : coders[d].bin_item.size() + 1;
        CodeItems& t = items[d];
        t.id.assign(size, 0);
        t.iu.assign(size, 0.0);
        for (std::size_t b = 0; b < coders[d].bin_item.size() && first + b < size; ++b) {
            const std::int32_t id = coders[d].bin_item[b];
            if (ic.bin_slot >= 0 && b == kNoBin) break;
            if (id < 1 || static_cast<std::size_t>(id) > n_items) continue;
            t.id[first + b] = id;
            t.iu[first + b] = td.item_iu[static_cast<std::size_t>(id - 1)];
        }
    }
}

void RowPass::open_stripe(Stripe& st, std::int64_t start) const {
    st.start = start;
    st.m = std::min(start + kPrepareStripeRows, prep.n) - start;
    const auto mu = static_cast<std::uint64_t>(st.m);
    const std::optional<std::uint64_t> cells = checked_mul(D, mu);
    if (!cells) throw NativeMemoryError("TARSEL native memory request overflows size_t in prepare_transactions stripe_codes");
    ensure_native_memory_available(static_cast<std::size_t>(saturating_mul(4, *cells)), "prepare_transactions stripe buffer",
                                   0.9);
    st.buf.resize(static_cast<std::size_t>(mu) * coded.size());
    st.tu.resize(static_cast<std::size_t>(st.m));
    st.codes.assign(D, {});
    for (std::size_t d = 0, c = 0; d < D; ++d) {
        const ItemColumn& ic = prep.item_columns[d];
        if (ic.bin_slot >= 0) {
            st.codes[d] = {prep.bin_codes.data() + ic.bin_slot * prep.n + start, nullptr};
        } else if (!ic.cached_codes.empty()) {
            st.codes[d] = {nullptr, ic.cached_codes.data() + start};
        } else {
            st.codes[d] = {nullptr, st.buf.data() + c++ * static_cast<std::size_t>(st.m)};
        }
    }
}

// Block blk of stripe st: the codes of its coded item columns, then its rows.
void RowPass::code_block(Stripe& st, std::int64_t blk, Scratch& own) const {
    const std::int64_t r0 = blk * kCodeBlock;
    const std::int64_t len = std::min(kCodeBlock, st.m - r0);
    for (std::size_t c = 0; c < coded.size(); ++c) {
        const std::size_t d = coded[c];
        std::int32_t* out = st.buf.data() + c * static_cast<std::size_t>(st.m) + static_cast<std::size_t>(r0);
        const ColumnCoder& coder = coders[d];
        if (coder.kind == ColKind::Categorical) {
            const CatColumn col = cat_column(prep.cat_strings, prep.cat_present, prep.item_columns[d].col);
            for (std::int64_t r = 0; r < len; ++r) out[r] = coder.code(col, st.start + r0 + r);
        } else {
            coder.code_cells(prep.X.row(st.start + r0) + prep.item_columns[d].col, prep.p, len, out);
        }
    }
    // Each row becomes its items in column order, or [-1] when their utilities sum to 0. The
    // columns are taken one after the other over the block's rows, each row's sum still in column
    // order.
    const auto ul = static_cast<std::size_t>(len);
    if (own.sum.empty()) {
        own.sum.resize(kCodeBlock);
        own.count.resize(kCodeBlock);
        own.ids.resize(static_cast<std::size_t>(kCodeBlock) * std::max<std::size_t>(D, 1));
    }
    std::fill(own.sum.begin(), own.sum.begin() + static_cast<std::ptrdiff_t>(ul), 0.0);
    std::fill(own.count.begin(), own.count.begin() + static_cast<std::ptrdiff_t>(ul), 0);
    double* sum = own.sum.data();
    std::int32_t* count = own.count.data();
    std::int32_t* ids = own.ids.data();
    for (std::size_t d = 0; d < D; ++d) {
        const CodeItems& t = items[d];
        const std::int32_t* id_of = t.id.data();
        const double* iu_of = t.iu.data();
        const StripeCodes col = st.codes[d];
        const auto add = [&](std::size_t r, std::size_t e) {
            sum[r] += iu_of[e];
            ids[r * D + static_cast<std::size_t>(count[r])] = id_of[e];
            count[r] += id_of[e] != 0 ? 1 : 0;
        };
        if (col.bytes != nullptr) {
            const std::uint8_t* c = col.bytes + r0;
            for (std::size_t r = 0; r < ul; ++r) add(r, c[r]);
        } else {
            const std::int32_t* c = col.codes + r0;
            for (std::size_t r = 0; r < ul; ++r) add(r, t.entry(c[r]));
        }
    }
    for (std::size_t r = 0; r < ul; ++r) {
        st.tu[static_cast<std::size_t>(r0) + r] = sum[r];
        auto& row = td.transactions[static_cast<std::size_t>(st.start + r0) + r];
        if (sum[r] > 0.0) {
            row.assign(ids + r * D, ids + r * D + count[r]);
        } else {
            row.assign(1, -1);
        }
    }
}

// Item column d of stripe st: each item belongs to one column, so the column's sums are its own.
// They run in a copy (neighbouring columns' items share cache lines) that continues the running
// sums, so each item's additions stay the serial ones.
void RowPass::add_column(const Stripe& st, std::size_t d) {
    const StripeCodes col = st.codes[d];
    const CodeItems& t = items[d];
    const std::size_t n_codes = t.id.size();
    std::vector<double> twu(n_codes, 0.0);
    std::vector<std::int64_t> rows(n_codes, 0);
    for (std::size_t e = 0; e < n_codes; ++e) {
        const std::int32_t id = t.id[e];
        if (id == 0) continue;
        twu[e] = td.item_twu[static_cast<std::size_t>(id - 1)];
        rows[e] = rows_of[static_cast<std::size_t>(id - 1)];
    }
    const auto add = [&](std::int64_t r, std::size_t e) {
        const double u = st.tu[static_cast<std::size_t>(r)];
        if (!(u > 0.0) || t.id[e] == 0) return;
        twu[e] += u;
        ++rows[e];
    };
    if (col.bytes != nullptr) {
        for (std::int64_t r = 0; r < st.m; ++r) add(r, col.bytes[r]);
    } else {
        for (std::int64_t r = 0; r < st.m; ++r) add(r, t.entry(col.codes[r]));
    }
    for (std::size_t e = 0; e < n_codes; ++e) {
        const std::int32_t id = t.id[e];
        if (id == 0) continue;
        td.item_twu[static_cast<std::size_t>(id - 1)] = twu[e];
        rows_of[static_cast<std::size_t>(id - 1)] = rows[e];
    }
}

// The kept bin codes of a finished stripe are read: their pages go back while the store grows.
void RowPass::release_bin_codes(const Stripe& st) const {
    if (prep.bin_codes.empty()) return;
    const auto slots = static_cast<std::int64_t>(prep.bin_codes.size()) / prep.n;
    for (std::int64_t sl = 0; sl < slots; ++sl) {
        release_pages(prep.bin_codes.data() + sl * prep.n + st.start, static_cast<std::size_t>(st.m));
    }
}

// Row phase k of the stripes (0 .. n_stripes): the kept codes of stripe k - 2 are read and given
// back, and stripe k opened. Its items: the sums of stripe k - 1 per item column (each one long
// item, so first), then the blocks of rows of stripe k.
std::int64_t RowPass::open_phase(std::int64_t k) {
    if (k >= 2) release_bin_codes(stripes[k % 2]);
    std::int64_t blocks = 0;
    if (k < n_stripes) {
        open_stripe(stripes[k % 2], k * kPrepareStripeRows);
        blocks = (stripes[k % 2].m + kCodeBlock - 1) / kCodeBlock;
    }
    return (k > 0 ? static_cast<std::int64_t>(D) : 0) + blocks;
}

void RowPass::phase_item(std::int64_t k, std::int64_t w) {
    const std::int64_t n_sums = k > 0 ? static_cast<std::int64_t>(D) : 0;
    if (w < n_sums) {
        add_column(stripes[(k + 1) % 2], static_cast<std::size_t>(w));  // stripe k - 1
        return;
    }
    code_block(stripes[k % 2], w - n_sums, scratch[static_cast<std::size_t>(omp_get_thread_num())]);
}

// After the last stripe: its kept codes given back, and RIU, the item's utility added once per row
// holding it, one addition after the other.
void RowPass::finish() {
    if (n_stripes > 0) release_bin_codes(stripes[(n_stripes - 1) % 2]);
    for (std::size_t k = 0; k < n_items; ++k) td.RIU[k] = repeated_sum(td.item_iu[k], rows_of[k]);
}

// After the columns: the items numbered in column order, their utilities normalised, and the row
// pass set up.
std::int64_t Preparation::open_rows() {
    release(fine_ids);
    number_items();
    normalise_utilities();
    row_pass = std::make_unique<RowPass>(*this);
    const std::size_t D = row_pass->D;
    ensure_native_memory_available(
        static_cast<std::size_t>(saturating_mul(saturating_mul(saturating_add(D, 8), 4), static_cast<std::uint64_t>(n))),
        "compact transaction output", 0.9);
    td.item_twu.assign(row_pass->n_items, 0.0);
    td.RIU.assign(row_pass->n_items, 0.0);
    // The list of rows is written once, right here: on huge pages its first writes fault far less.
    td.transactions.reserve(static_cast<std::size_t>(n));
    advise_huge_pages(td.transactions.data(), static_cast<std::size_t>(n) * sizeof(td.transactions[0]));
    td.transactions.resize(static_cast<std::size_t>(n));
    return row_pass->open_phase(0);
}

// The preparation as phases of one team's work, each phase's items claimed by whichever thread is
// free: the labels and the numeric columns' ranges, bucket counts and fine bucket numbers over
// blocks of rows; the distinct values per column; the gathering of the order statistics' buckets
// over blocks, with the labels' moments and the pair floors; every column's bins; then the rows, a
// stripe at a time, with the item sums of the stripe before. Every floating-point sum is one
// item's, in the order of one serial pass, so the store does not depend on the thread count.
void Preparation::run() {
    PhasedWork work;
    work.add([this] { return open_scan(); }, [this](std::int64_t b) { scan_block(b); });
    work.add([this] { return open_columns(); },
             [this](std::int64_t k) { count_distinct(block_cols[static_cast<std::size_t>(k)]); });
    work.add([this] { return open_edges(); }, [this](std::int64_t i) { edges_item(i); });
    work.add([this] { return open_bins(); }, [this](std::int64_t i) { bins_item(i); });
    work.add([this] { return open_rows(); }, [this](std::int64_t w) { row_pass->phase_item(0, w); });
    const std::int64_t n_stripes = (n + kPrepareStripeRows - 1) / kPrepareStripeRows;
    for (std::int64_t k = 1; k <= n_stripes; ++k) {
        work.add([this, k] { return row_pass->open_phase(k); },
                 [this, k](std::int64_t w) { row_pass->phase_item(k, w); });
    }
    work.run(parallel);
    row_pass->finish();
    assemble_store();
}

// The fields the row pass does not fill: counts and the per-column bin-to-item tables.
void Preparation::assemble_store() {
    td.n_transactions = static_cast<std::int32_t>(n);
    td.n_items = static_cast<std::int32_t>(p);
    td.col_bin_items.resize(static_cast<std::size_t>(p));
    for (std::int64_t j = 0; j < p; ++j) {
        const std::int32_t nb = td.nb_col[static_cast<std::size_t>(j)];
        if (nb <= 0) continue;
        auto& row = td.col_bin_items[static_cast<std::size_t>(j)];
        row.assign(static_cast<std::size_t>(nb) + 1, 0);
        for (std::int32_t b = 1; b <= nb; ++b) {
            const auto it = td.bn2id.find(static_cast<std::int32_t>(static_cast<std::int64_t>(b) * td.bkey_stride + j));
            if (it != td.bn2id.end()) row[static_cast<std::size_t>(b)] = it->second;
        }
    }
}

}  // namespace

bool code_cache_fits(std::uint64_t bytes) {
    const std::uint64_t budget = native_memory_budget_bytes();
    if (budget == 0) return true;
    const auto half = static_cast<std::uint64_t>(static_cast<double>(budget) * 0.5);
    const std::uint64_t rss = current_rss_bytes();
    return half >= rss && half - rss >= bytes;
}

bool category_code_cache_allowed(std::int64_t n_cat_cols, std::int64_t n_rows) {
    if (n_cat_cols <= 0) return false;
    return code_cache_fits(saturating_mul(saturating_mul(static_cast<std::uint64_t>(n_cat_cols), 4),
                                   static_cast<std::uint64_t>(std::max<std::int64_t>(n_rows, 0))));
}

TransactionDataCpp prepare_transactions_cpp(const TableView<double>& X, std::span<const std::int64_t> y,
                                            std::int32_t B, std::vector<std::string> col_names,
                                            std::span<const std::uint8_t> is_cat, std::span<const std::uint8_t> is_int,
                                            std::vector<bool> is_precoded, CatStrings cat_strings,
                                            CatPresent cat_present, const std::vector<std::int32_t>* eu_pair_left,
                                            const std::vector<std::int32_t>* eu_pair_right) {
    check_preparation_args(X, y, B, is_cat, is_int);
    Preparation prep(X, y, B, std::move(col_names), std::move(cat_strings), std::move(cat_present), eu_pair_left,
                     eu_pair_right);
    prep.set_kinds(is_cat, is_int, is_precoded);
    prep.run();
    return std::move(prep.td);
}

}  // namespace tarsel

#include "transactions/prepare_tx.hpp"

#include <omp.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "module/fill_later.hpp"
#include "module/guards.hpp"
#include "module/omp_region.hpp"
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

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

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

std::int64_t min_parallel_if(bool parallel) { return parallel ? 0 : std::numeric_limits<std::int64_t>::max(); }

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
    ensure_native_memory_available(static_cast<std::size_t>(sat_add(sat_mul(32, nu), sat_mul(sat_mul(8, nu), pu))),
                                   "prepare_transactions_cpp(n=" + std::to_string(n) + ", p=" + std::to_string(p) + ")",
                                   0.9);
}

// The labels as every phase reads them. Classes are kept dense internally, so no table is sized
// by the largest label.
struct Labels {
    std::vector<std::int32_t> values;  // the low 32 bits of each label
    DenseLabels dense;
    double entropy = 0.0;  // entropy_vec of the values
    LabelMoments moments;  // for the correlations of codes with the labels
};

Labels read_labels(std::span<const std::int64_t> y, bool parallel) {
    Labels lab;
    const auto n = static_cast<std::int64_t>(y.size());
    lab.values.resize(y.size());
    // The first negative label of each block; the first of them is the one reported.
    const std::int64_t T = parallel ? omp_get_max_threads() : 1;
    std::vector<std::int64_t> first_negative(static_cast<std::size_t>(T), n);
    parallel_for(T, min_parallel_if(parallel), Schedule::Static, 1, [&](std::int64_t t) {
        const Block b = static_block(n, T, t);
        for (std::int64_t i = b.begin; i < b.end; ++i) {
            const auto l = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(y[static_cast<std::size_t>(i)])));
            lab.values[static_cast<std::size_t>(i)] = l;
            if (l < 0 && first_negative[static_cast<std::size_t>(t)] == n) first_negative[static_cast<std::size_t>(t)] = i;
        }
    });
    const std::int64_t bad = *std::min_element(first_negative.begin(), first_negative.end());
    if (bad < n) throw std::invalid_argument("y contains negative label at index " + std::to_string(bad));
    lab.dense = make_dense_labels(lab.values);
    if (lab.dense.n_classes < 2) {
        throw std::invalid_argument("y must contain at least 2 distinct classes, got " +
                                    std::to_string(lab.dense.n_classes));
    }
    std::vector<std::int64_t> counts(static_cast<std::size_t>(lab.dense.n_classes), 0);
    for (const auto id : lab.dense.ids) ++counts[static_cast<std::size_t>(id)];
    lab.entropy = entropy_nats_divided(counts, n);
    lab.moments = label_moments(lab.values);
    return lab;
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

// Per column, the largest floor of the pairs it takes part in (0 without one); the pairs are
// scored in parallel.
std::vector<double> pair_floors(const TableView<double>& X, std::span<const std::int32_t> labels,
                                const std::vector<std::int32_t>* left, const std::vector<std::int32_t>* right,
                                bool parallel) {
    std::vector<double> floor(static_cast<std::size_t>(X.n_cols), 0.0);
    if (left == nullptr || right == nullptr || left->size() != right->size()) return floor;
    const auto n_pairs = static_cast<std::int64_t>(left->size());
    std::vector<double> r(static_cast<std::size_t>(n_pairs), 0.0);
    parallel_for(n_pairs, parallel ? 2 : std::numeric_limits<std::int64_t>::max(), Schedule::Dynamic, 1,
                 [&](std::int64_t k) {
                     const auto ku = static_cast<std::size_t>(k);
                     r[ku] = pair_floor(X, (*left)[ku], (*right)[ku], labels);
                 });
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

// The store's kind masks: a pre-coded mark clears the categorical and integer ones.
void set_column_kinds(TransactionDataCpp& td, std::int64_t p, std::span<const std::uint8_t> is_cat,
                      std::span<const std::uint8_t> is_int, const std::vector<bool>& is_precoded) {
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

std::vector<std::int64_t> columns_of(const TransactionDataCpp& td, std::int64_t p, bool (*pick)(ColKind)) {
    std::vector<std::int64_t> cols;
    for (std::int64_t j = 0; j < p; ++j) {
        if (pick(column_kind(td, j))) cols.push_back(j);
    }
    return cols;
}

bool is_numeric(ColKind k) { return k == ColKind::Continuous || k == ColKind::Integer; }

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

struct Preparation {
    Preparation(const TableView<double>& table, std::int32_t bins, Labels labs, std::vector<double> floors,
                std::vector<std::string> col_names, CatStrings strings, CatPresent present)
        : X(table), n(table.n_rows), p(table.n_cols), B(bins), parallel(table.n_rows >= kPrepareParallelMinRows),
          labels(std::move(labs)), floor(std::move(floors)), names(std::move(col_names)),
          cat_strings(std::move(strings)), cat_present(std::move(present)) {}

    const TableView<double>& X;
    std::int64_t n;
    std::int64_t p;
    std::int32_t B;
    bool parallel;
    Labels labels;
    std::vector<double> floor;
    std::vector<std::string> names;
    CatStrings cat_strings;
    CatPresent cat_present;
    bool cache_codes = false;
    bool cache_bins = false;
    // The numeric columns' bin codes kept while binning (one byte a row, kNoBin when missing), a
    // column after the other; the row pass gives each stripe's rows back once it has read them.
    FillLaterVector<std::uint8_t> bin_codes;
    std::vector<std::int64_t> bin_slot;  // per column, its slot there, or -1

    TransactionDataCpp td;
    std::vector<double> item_u;  // raw utility of each item (id - 1)
    double u_max = 0.0;          // the largest bin utility of the table, at least 0
    std::vector<ItemColumn> item_columns;

    void decide_caches();
    void prepare_columns();
    void normalise_utilities();
    void code_rows();
    void assemble_store();

    void check_key_range(std::int64_t j, std::int64_t nb) const;
    double weight(std::int64_t j, double corr) const;
    std::vector<ColumnBins> column_bins();
    void numeric_columns(const std::vector<std::int64_t>& cols, std::vector<ColumnBins>& out,
                         std::vector<std::exception_ptr>& errors);
    ColumnBins numeric_bins(std::int64_t j, std::span<const double> v, const FiniteRange& range, bool integer,
                            std::span<std::uint8_t> codes) const;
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
    cache_bins = !num.empty() && code_cache_fits(sat_mul(num.size(), static_cast<std::uint64_t>(n)));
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
// non-finite one: equal-frequency bins, factors by the upper edge, utilities by the correlation of
// the codes with the labels.
ColumnBins Preparation::numeric_bins(std::int64_t j, std::span<const double> v, const FiniteRange& range,
                                     bool integer, std::span<std::uint8_t> codes) const {
    ColumnBins out;
    const std::int32_t d = count_distinct_capped(v, B == -1 ? 21 : B + 1);
    if (B == -1) {
        // One sort serves the choice of the count and the final edges.
        const auto sorted = sorted_finite(v);
        out.edges =
            kbins_edges_from_sorted_linear(sorted, choose_nb_sorted(v, sorted, labels.dense, labels.entropy, B, d));
    } else {
        out.edges = kbins_edges(v, choose_nb_dense(v, labels.dense, labels.entropy, B, d), range);
    }
    const auto& edges = out.edges;
    out.nb = static_cast<std::int32_t>(edges.size() - 1);
    const std::int32_t nb = out.nb;
    check_key_range(j, nb);
    double M = edges.back();
    if (M <= 0.0) M = 1.0;
    out.factors.resize(static_cast<std::size_t>(nb));
    for (std::int32_t b = 0; b < nb; ++b) out.factors[static_cast<std::size_t>(b)] = edges[static_cast<std::size_t>(b) + 1] / M;
    // Each row's bin as one byte (kNoBin when missing), coded a block at a time; the correlation
    // reads a missing value as kbins_code does, in the highest bin.
    constexpr std::size_t kBlock = 4096;
    std::int32_t block[kBlock];
    for (std::size_t b = 0; b < v.size(); b += kBlock) {
        const std::size_t len = std::min(kBlock, v.size() - b);
        kbins_codes(edges, v.subspan(b, len), block);
        for (std::size_t i = 0; i < len; ++i) {
            codes[b + i] = std::isnan(v[b + i]) ? kNoBin : static_cast<std::uint8_t>(block[i]);
        }
    }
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
    vals = {};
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

// The continuous and integer columns, a group of them at a time: one pass over the rows gathers
// the group's values (scaled, NaN for a non-finite value), a strided read per column would fetch
// every cache line of the table once per column; then each column of the group is binned by its
// own thread.
void Preparation::numeric_columns(const std::vector<std::int64_t>& cols, std::vector<ColumnBins>& out,
                                  std::vector<std::exception_ptr>& errors) {
    if (cols.empty()) return;
    const std::int64_t G = std::min<std::int64_t>(static_cast<std::int64_t>(cols.size()),
                                                  std::max<std::int64_t>(omp_get_max_threads(), 8));
    std::vector<FillLaterVector<double>> values(static_cast<std::size_t>(G));
    for (auto& v : values) v.resize(static_cast<std::size_t>(n));
    // Per thread, the bin codes of the column it bins, when they are not kept.
    std::vector<FillLaterVector<std::uint8_t>> scratch(static_cast<std::size_t>(omp_get_max_threads()));
    // Blocks of rows gathered one at a time, as many as keep every thread busy to the end.
    constexpr std::int64_t kGatherRows = 16384;
    const std::int64_t n_blocks = (n + kGatherRows - 1) / kGatherRows;
    for (std::size_t g0 = 0; g0 < cols.size(); g0 += static_cast<std::size_t>(G)) {
        const std::size_t g1 = std::min(cols.size(), g0 + static_cast<std::size_t>(G));
        const std::size_t g = g1 - g0;
        // The raw values, and per block of rows each column's finite extremes and count: the
        // extremes are taken in row order (so of two zeros the first one's sign is kept).
        const std::size_t stride = (g + 7) / 8 * 8;  // each block's figures on cache lines of its own
        const auto cells = stride * static_cast<std::size_t>(n_blocks);
        std::vector<double> lo(cells, std::numeric_limits<double>::infinity());
        std::vector<double> hi(cells, -std::numeric_limits<double>::infinity());
        std::vector<std::int64_t> finite(cells, 0);
        parallel_for(n_blocks, min_parallel_if(parallel), Schedule::Dynamic, 1, [&](std::int64_t blk) {
            const std::size_t at = stride * static_cast<std::size_t>(blk);
            double* blo = lo.data() + at;
            double* bhi = hi.data() + at;
            std::int64_t* bfin = finite.data() + at;
            for (std::int64_t i = blk * kGatherRows; i < std::min(n, (blk + 1) * kGatherRows); ++i) {
                const double* row = X.row(i);
                for (std::size_t k = 0; k < g; ++k) {
                    const double x = row[cols[g0 + k]];
                    values[k][static_cast<std::size_t>(i)] = x;
                    if (!std::isfinite(x)) continue;
                    ++bfin[k];
                    if (x < blo[k]) blo[k] = x;
                    if (x > bhi[k]) bhi[k] = x;
                }
            }
        });
        parallel_for(static_cast<std::int64_t>(g), parallel ? 2 : std::numeric_limits<std::int64_t>::max(),
                     Schedule::Dynamic, 1, [&](std::int64_t k) {
                         const std::int64_t j = cols[g0 + static_cast<std::size_t>(k)];
                         const auto ju = static_cast<std::size_t>(j);
                         const auto ku = static_cast<std::size_t>(k);
                         try {
                             double mn = lo[ku], mx = hi[ku];
                             FiniteRange range;
                             for (std::int64_t b = 0; b < n_blocks; ++b) {
                                 const std::size_t at = stride * static_cast<std::size_t>(b) + ku;
                                 if (b > 0) {
                                     mn = std::min(mn, lo[at]);
                                     mx = std::max(mx, hi[at]);
                                 }
                                 range.count += static_cast<std::size_t>(finite[at]);
                             }
                             const bool continuous = column_kind(td, j) == ColKind::Continuous;
                             if (continuous && mn <= mx) {
                                 td.col_min[ju] = mn;
                                 td.col_range[ju] = mx > mn ? mx - mn : 1.0;
                             }
                             auto& v = values[ku];
                             const double rg = td.col_range[ju];
                             binning_values(std::span<double>(v.data(), v.size()), td.col_min[ju], rg, continuous);
                             // The finite range of what the binning reads: raw extremes of an integer
                             // column; a finite scaling maps every finite value into [0, 1], onto 0 at
                             // the minimum and 1 at the maximum. An overflowing range can make some
                             // scale to NaN: those are counted again.
                             if (range.count == 0) {
                                 range = {};
                             } else if (!continuous) {
                                 range.lo = mn + 0.0;
                                 range.hi = mx + 0.0;
                             } else if (std::isfinite(rg)) {
                                 range.lo = 0.0;
                                 range.hi = mx > mn ? 1.0 : 0.0;
                             } else {
                                 range = finite_range(v);
                             }
                             std::span<std::uint8_t> c;
                             if (bin_slot[ju] >= 0) {
                                 c = std::span<std::uint8_t>(bin_codes.data() + bin_slot[ju] * n, static_cast<std::size_t>(n));
                             } else {
                                 auto& own = scratch[static_cast<std::size_t>(omp_get_thread_num())];
                                 own.resize(static_cast<std::size_t>(n));
                                 c = own;
                             }
                             out[ju] = numeric_bins(j, v, range, !continuous, c);
                         } catch (...) {
                             errors[ju] = std::current_exception();
                         }
                     });
    }
}

// Every column's bins, in parallel; an error is raised for the first column (in column order)
// that has one, as a pass column by column would.
std::vector<ColumnBins> Preparation::column_bins() {
    std::vector<ColumnBins> out(static_cast<std::size_t>(p));
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(p));
    numeric_columns(columns_of(td, p, is_numeric), out, errors);
    const std::vector<std::int64_t> others = columns_of(td, p, [](ColKind k) { return !is_numeric(k); });
    parallel_for(static_cast<std::int64_t>(others.size()), parallel ? 2 : std::numeric_limits<std::int64_t>::max(),
                 Schedule::Dynamic, 1, [&](std::int64_t k) {
                     const std::int64_t j = others[static_cast<std::size_t>(k)];
                     try {
                         out[static_cast<std::size_t>(j)] =
                             column_kind(td, j) == ColKind::Categorical ? categorical_bins(j) : precoded_bins(j);
                     } catch (...) {
                         errors[static_cast<std::size_t>(j)] = std::current_exception();
                     }
                 });
    for (const auto& e : errors) {
        if (e) std::rethrow_exception(e);
    }
    return out;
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

// Every column's bins, items and per-column store entries, in column order.
void Preparation::prepare_columns() {
    td.bkey_stride = static_cast<std::int32_t>(std::max<std::int64_t>(p, 10000));
    td.cat_categories.assign(static_cast<std::size_t>(p), {});
    std::vector<ColumnBins> bins = column_bins();
    for (std::int64_t j = 0; j < p; ++j) add_items(j, std::move(bins[static_cast<std::size_t>(j)]));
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
// category codes kept while binning, or codes made for the stripe; -1 for a cell without a code.
struct StripeCodes {
    const std::uint8_t* bytes = nullptr;
    const std::int32_t* codes = nullptr;

    std::int32_t operator[](std::int64_t r) const {
        if (bytes != nullptr) return bytes[r] == kNoBin ? -1 : std::int32_t{bytes[r]};
        return codes[r];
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
    std::size_t D;
    std::size_t n_items;
    std::vector<std::size_t> coded;
    std::vector<std::int64_t> rows_of;

    void open_stripe(Stripe& st, std::int64_t start) const;
    void code_block(Stripe& st, std::int64_t blk, std::vector<std::int32_t>& ids) const;
    void add_column(const Stripe& st, std::size_t d);
    void release_bin_codes(const Stripe& st) const;
    void sum_riu() const;
};

RowPass::RowPass(Preparation& preparation)
    : prep(preparation), td(preparation.td), D(preparation.item_columns.size()), n_items(preparation.item_u.size()),
      rows_of(preparation.item_u.size(), 0) {
    coders.reserve(D);
    for (const ItemColumn& ic : prep.item_columns) coders.push_back(column_coder(td, ic.col));
    for (std::size_t d = 0; d < D; ++d) {
        const ItemColumn& ic = prep.item_columns[d];
        if (ic.bin_slot < 0 && ic.cached_codes.empty()) coded.push_back(d);
    }
}

void RowPass::open_stripe(Stripe& st, std::int64_t start) const {
    st.start = start;
    st.m = std::min(start + kPrepareStripeRows, prep.n) - start;
    const auto mu = static_cast<std::uint64_t>(st.m);
    if (D > 0 && mu > std::numeric_limits<std::uint64_t>::max() / D) {
        throw NativeMemoryError("TARSEL native memory request overflows size_t in prepare_transactions stripe_codes");
    }
    ensure_native_memory_available(static_cast<std::size_t>(sat_mul(4, mu * D)), "prepare_transactions stripe buffer",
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
void RowPass::code_block(Stripe& st, std::int64_t blk, std::vector<std::int32_t>& ids) const {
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
    // Each row becomes its items in column order, or [-1] when their utilities sum to 0.
    for (std::int64_t r = r0; r < r0 + len; ++r) {
        std::size_t k = 0;
        double sum = 0.0;
        for (std::size_t d = 0; d < D; ++d) {
            const std::int32_t id = coders[d].item(st.codes[d][r]);
            if (id < 1 || static_cast<std::size_t>(id) > n_items) continue;
            ids[k++] = id;
            sum += td.item_iu[static_cast<std::size_t>(id - 1)];
        }
        st.tu[static_cast<std::size_t>(r)] = sum;
        auto& row = td.transactions[static_cast<std::size_t>(st.start + r)];
        if (sum > 0.0) {
            row.assign(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(k));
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
    const ColumnCoder& coder = coders[d];
    const std::size_t n_codes = coder.bin_item.size();
    std::vector<double> twu(n_codes, 0.0);
    std::vector<std::int64_t> rows(n_codes, 0);
    for (std::size_t b = 0; b < n_codes; ++b) {
        const std::int32_t id = coder.bin_item[b];
        if (id < 1 || static_cast<std::size_t>(id) > n_items) continue;
        twu[b] = td.item_twu[static_cast<std::size_t>(id - 1)];
        rows[b] = rows_of[static_cast<std::size_t>(id - 1)];
    }
    for (std::int64_t r = 0; r < st.m; ++r) {
        const double t = st.tu[static_cast<std::size_t>(r)];
        const std::int32_t c = col[r];
        if (!(t > 0.0) || c < 0) continue;
        const std::int32_t id = coder.item(c);
        if (id < 1 || static_cast<std::size_t>(id) > n_items) continue;
        twu[static_cast<std::size_t>(c)] += t;
        ++rows[static_cast<std::size_t>(c)];
    }
    for (std::size_t b = 0; b < n_codes; ++b) {
        const std::int32_t id = coder.bin_item[b];
        if (id < 1 || static_cast<std::size_t>(id) > n_items) continue;
        td.item_twu[static_cast<std::size_t>(id - 1)] = twu[b];
        rows_of[static_cast<std::size_t>(id - 1)] = rows[b];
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

// RIU: the item's utility added once per row holding it, one addition after the other.
void RowPass::sum_riu() const {
    parallel_for(static_cast<std::int64_t>(n_items), prep.parallel ? 2 : std::numeric_limits<std::int64_t>::max(),
                 Schedule::Dynamic, 16, [&](std::int64_t k) {
                     const auto ku = static_cast<std::size_t>(k);
                     td.RIU[ku] = repeated_sum(td.item_iu[ku], rows_of[ku]);
                 });
}

// Every row coded into its items in stripes of at most kPrepareStripeRows rows. A stripe's work is
// one parallel loop over its blocks of rows (the codes not kept from the binning, then each row's
// items and transaction utility) and, in the same loop, over the item columns of the stripe before
// it, whose utilities are added into item_twu per item column in row order: the order of one pass
// over the rows, so the sums do not depend on the thread count. One loop per stripe keeps the
// threads' meeting points few.
void Preparation::code_rows() {
    RowPass pass(*this);
    const std::size_t D = pass.D;
    ensure_native_memory_available(
        static_cast<std::size_t>(sat_mul(sat_mul(sat_add(D, 8), 4), static_cast<std::uint64_t>(n))),
        "compact transaction output", 0.9);
    td.item_twu.assign(pass.n_items, 0.0);
    td.RIU.assign(pass.n_items, 0.0);
    td.transactions.resize(static_cast<std::size_t>(n));
    Stripe stripes[2];  // this stripe and the one whose sums are still open
    const std::int64_t n_stripes = (n + kPrepareStripeRows - 1) / kPrepareStripeRows;
    for (std::int64_t k = 0; k <= n_stripes; ++k) {
        Stripe* cur = k < n_stripes ? &stripes[k % 2] : nullptr;
        Stripe* prev = k > 0 ? &stripes[(k - 1) % 2] : nullptr;
        if (cur != nullptr) pass.open_stripe(*cur, k * kPrepareStripeRows);
        const std::int64_t n_blocks = cur != nullptr ? (cur->m + kCodeBlock - 1) / kCodeBlock : 0;
        const std::int64_t n_sums = prev != nullptr ? static_cast<std::int64_t>(D) : 0;
        const bool par = (cur != nullptr ? cur->m : prev->m) >= kPrepareParallelMinRows;
        // The columns' sums first: each is one long task, the blocks of rows fill in around them.
        parallel_for(n_sums + n_blocks, min_parallel_if(par), Schedule::Dynamic, 1, [&](std::int64_t w) {
            if (w < n_sums) {
                pass.add_column(*prev, static_cast<std::size_t>(w));
                return;
            }
            std::vector<std::int32_t> ids(D);
            pass.code_block(*cur, w - n_sums, ids);
        });
        if (prev != nullptr) pass.release_bin_codes(*prev);
    }
    pass.sum_riu();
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
    return code_cache_fits(sat_mul(sat_mul(static_cast<std::uint64_t>(n_cat_cols), 4),
                                   static_cast<std::uint64_t>(std::max<std::int64_t>(n_rows, 0))));
}

TransactionDataCpp prepare_transactions_cpp(const TableView<double>& X, std::span<const std::int64_t> y,
                                            std::int32_t B, std::vector<std::string> col_names,
                                            std::span<const std::uint8_t> is_cat, std::span<const std::uint8_t> is_int,
                                            std::vector<bool> is_precoded, CatStrings cat_strings,
                                            CatPresent cat_present, const std::vector<std::int32_t>* eu_pair_left,
                                            const std::vector<std::int32_t>* eu_pair_right) {
    check_preparation_args(X, y, B, is_cat, is_int);
    const bool parallel = X.n_rows >= kPrepareParallelMinRows;
    Labels labels = read_labels(y, parallel);
    std::vector<double> floor = pair_floors(X, labels.values, eu_pair_left, eu_pair_right, parallel);
    Preparation prep(X, B, std::move(labels), std::move(floor), column_names(std::move(col_names), X.n_cols),
                     std::move(cat_strings), std::move(cat_present));
    set_column_kinds(prep.td, X.n_cols, is_cat, is_int, is_precoded);
    if (!prep.cat_strings.empty() && static_cast<std::int64_t>(prep.cat_strings.size()) != X.n_cols) {
        throw std::invalid_argument("cat_raw_strs size mismatch: got " + std::to_string(prep.cat_strings.size()) +
                                    ", expected " + std::to_string(X.n_cols));
    }
    prep.td.col_min.assign(static_cast<std::size_t>(X.n_cols), 0.0);  // continuous columns get theirs with their bins
    prep.td.col_range.assign(static_cast<std::size_t>(X.n_cols), 1.0);
    prep.decide_caches();
    prep.prepare_columns();
    prep.normalise_utilities();
    prep.code_rows();
    prep.assemble_store();
    return std::move(prep.td);
}

}  // namespace tarsel

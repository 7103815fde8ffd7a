#include "transactions/prepare_tx.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "module/guards.hpp"
#include "transactions/column_coder.hpp"
#include "transactions/discretization.hpp"
#include "transactions/math.hpp"

namespace tarsel {

std::int32_t count_distinct_capped(std::span<const double> v, std::int32_t limit) {
    if (limit <= 0) return 0;
    const std::size_t cap = std::min(static_cast<std::size_t>(limit), v.size());
    // A short list is searched faster than hashed; a long one (a large fixed bin count) is hashed.
    // Both count -0.0 and 0.0 as one value.
    if (cap <= 64) {
        std::vector<double> seen;
        seen.reserve(cap);
        for (const double x : v) {
            if (std::isnan(x)) continue;
            if (std::find(seen.begin(), seen.end(), x) != seen.end()) continue;
            seen.push_back(x);
            if (seen.size() >= cap) break;
        }
        return static_cast<std::int32_t>(seen.size());
    }
    std::unordered_set<double> seen;
    seen.reserve(cap);
    for (const double x : v) {
        if (std::isnan(x)) continue;
        seen.insert(x);
        if (seen.size() >= cap) break;
    }
    return static_cast<std::int32_t>(seen.size());
}

void check_bin_key_range(const std::string& name, std::int64_t j, std::int64_t nb, std::int64_t stride) {
    if (nb > 0 && nb * stride + j > std::numeric_limits<std::int32_t>::max()) {
        throw std::overflow_error("column " + name + " (index " + std::to_string(j) + ") has " + std::to_string(nb) +
                                  " bins or categories, too many for the 32-bit bin key range");
    }
}

namespace {

constexpr std::uint8_t kNoBin = 255;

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
    std::vector<double> as_double;
};

Labels read_labels(std::span<const std::int64_t> y) {
    Labels lab;
    lab.values.resize(y.size());
    for (std::size_t i = 0; i < y.size(); ++i) {
        const auto l = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(y[i])));
        if (l < 0) throw std::invalid_argument("y contains negative label at index " + std::to_string(i));
        lab.values[i] = l;
    }
    lab.dense = make_dense_labels(lab.values);
    if (lab.dense.n_classes < 2) {
        throw std::invalid_argument("y must contain at least 2 distinct classes, got " +
                                    std::to_string(lab.dense.n_classes));
    }
    lab.entropy = entropy_vec(lab.values);
    lab.as_double.assign(lab.values.begin(), lab.values.end());
    return lab;
}

// The floor that columns a and b share: the larger correlation with the labels of their centred or
// raw product over the rows where both are finite, at least 1e-6; 0 for a pair that sets none.
double pair_floor(const TableView<double>& X, std::int32_t a, std::int32_t b, std::span<const double> labels) {
    if (a < 0 || a >= X.n_cols || b < 0 || b >= X.n_cols || a == b) return 0.0;
    std::vector<double> va, vb, yl;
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
    return std::max({std::fabs(pearson_cpp(std::span<const double>(centred), yl)),
                     std::fabs(pearson_cpp(std::span<const double>(raw), yl)), 1e-6});
}

// Per column, the largest floor of the pairs it takes part in (0 without one).
std::vector<double> pair_floors(const TableView<double>& X, std::span<const double> labels,
                                const std::vector<std::int32_t>* left, const std::vector<std::int32_t>* right) {
    std::vector<double> floor(static_cast<std::size_t>(X.n_cols), 0.0);
    if (left == nullptr || right == nullptr || left->size() != right->size()) return floor;
    for (std::size_t k = 0; k < left->size(); ++k) {
        const std::int32_t a = (*left)[k];
        const std::int32_t b = (*right)[k];
        const double r = pair_floor(X, a, b, labels);
        if (r == 0.0) continue;
        auto& fa = floor[static_cast<std::size_t>(a)];
        auto& fb = floor[static_cast<std::size_t>(b)];
        fa = std::max(fa, r);
        fb = std::max(fb, r);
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

// Min-max scaling of continuous columns over their finite values, in one pass over the rows.
void scale_continuous(TransactionDataCpp& td, const TableView<double>& X) {
    const auto p = static_cast<std::size_t>(X.n_cols);
    td.col_min.assign(p, 0.0);
    td.col_range.assign(p, 1.0);
    std::vector<double> mn(p, std::numeric_limits<double>::infinity());
    std::vector<double> mx(p, -std::numeric_limits<double>::infinity());
    std::vector<std::size_t> cont;
    for (std::size_t j = 0; j < p; ++j) {
        if (column_kind(td, static_cast<std::int64_t>(j)) == ColKind::Continuous) cont.push_back(j);
    }
    if (cont.empty()) return;
    for (std::int64_t i = 0; i < X.n_rows; ++i) {
        const double* row = X.row(i);
        for (const auto j : cont) {
            const double x = row[j];
            if (!std::isfinite(x)) continue;
            if (x < mn[j]) mn[j] = x;
            if (x > mx[j]) mx[j] = x;
        }
    }
    for (const auto j : cont) {
        if (mn[j] > mx[j]) continue;  // no finite value
        td.col_min[j] = mn[j];
        td.col_range[j] = mx[j] > mn[j] ? mx[j] - mn[j] : 1.0;
    }
}

std::int64_t count_kind(const TransactionDataCpp& td, std::int64_t p, bool (*pick)(ColKind)) {
    std::int64_t k = 0;
    for (std::int64_t j = 0; j < p; ++j) k += pick(column_kind(td, j)) ? 1 : 0;
    return k;
}

// ---- the preparation ----

// A column that made at least one item, with the codes its binning found for the row pass.
struct ItemColumn {
    std::int32_t col = 0;
    std::vector<std::int32_t> cached_codes;  // categorical: per row, -1 when missing
    std::vector<std::uint8_t> cached_bins;   // numeric: per row, kNoBin for a non-finite value
};

struct Preparation {
    Preparation(const TableView<double>& table, std::int32_t bins, Labels labs, std::vector<double> floors,
                std::vector<std::string> col_names, CatStrings strings, CatPresent present)
        : X(table), n(table.n_rows), p(table.n_cols), B(bins), labels(std::move(labs)), floor(std::move(floors)),
          names(std::move(col_names)), cat_strings(std::move(strings)), cat_present(std::move(present)) {}

    const TableView<double>& X;
    std::int64_t n;
    std::int64_t p;
    std::int32_t B;
    Labels labels;
    std::vector<double> floor;
    std::vector<std::string> names;
    CatStrings cat_strings;
    CatPresent cat_present;
    bool cache_codes = false;
    bool cache_bins = false;

    TransactionDataCpp td;
    std::vector<double> item_u;  // raw utility of each item (id - 1)
    double u_max = 0.0;          // the largest bin utility of the table, at least 0
    std::vector<ItemColumn> item_columns;

    // Raw values of the numeric columns of the current block, gathered in one pass over the rows:
    // a strided read per column would fetch every cache line of the table once per column.
    static constexpr std::int64_t kGatherBlock = 8;
    std::vector<std::vector<double>> block;
    std::int64_t block_start = -1;

    void decide_caches();
    void prepare_columns();
    void normalise_utilities();
    void code_rows();
    void assemble_store();

    void check_key_range(std::int64_t j, std::int64_t nb) const;
    template <class Label>
    bool make_items(std::int32_t j, std::span<const double> util, Label&& label);
    std::vector<double> gather(std::int32_t j, bool scale);
    double weight(std::int32_t j, double corr) const;
    void numeric_column(std::int32_t j, bool integer);
    void precoded_column(std::int32_t j);
    void categorical_column(std::int32_t j);
    CatColumn training_cat_column(std::int32_t j) const;
    std::vector<double> category_utilities(const std::vector<std::int32_t>& codes, std::int64_t k) const;
    void code_stripe(std::int64_t start, std::int64_t m, const std::vector<ColumnCoder>& coders,
                     std::vector<std::int32_t>& buf) const;
    void add_rows(std::int64_t m, const std::vector<ColumnCoder>& coders, const std::vector<std::int32_t>& buf);
};

// Whether the codes found while binning may be kept for the row pass: categorical codes (4 bytes a
// row) and numeric bins (one byte a row), each when the memory budget leaves room for them.
void Preparation::decide_caches() {
    const std::int64_t n_cat = count_kind(td, p, [](ColKind k) { return k == ColKind::Categorical; });
    const std::int64_t n_num =
        count_kind(td, p, [](ColKind k) { return k == ColKind::Continuous || k == ColKind::Integer; });
    cache_codes = category_code_cache_allowed(n_cat, n);
    cache_bins = n_num > 0 && code_cache_fits(sat_mul(static_cast<std::uint64_t>(n_num), static_cast<std::uint64_t>(n)));
}

void Preparation::check_key_range(std::int64_t j, std::int64_t nb) const {
    check_bin_key_range(names[static_cast<std::size_t>(j)], j, nb, td.bkey_stride);
}

// The item rule over a column's bins; label(b) is called for bins that become items. True when
// the column made an item, which then joins the item columns.
template <class Label>
bool Preparation::make_items(std::int32_t j, std::span<const double> util, Label&& label) {
    bool any = false;
    for (std::size_t b = 0; b < util.size(); ++b) {
        const double u = util[b];
        if (u > 0.0) {
            const auto key = static_cast<std::int32_t>((static_cast<std::int64_t>(b) + 1) * td.bkey_stride + j);
            const auto id = static_cast<std::int32_t>(item_u.size() + 1);
            item_u.push_back(u);
            td.item_col.push_back(j);
            td.item_map.emplace(id, label(b));
            td.bn2id.emplace(key, id);
            any = true;
        }
        u_max = std::max(u_max, u);
    }
    if (any) item_columns.push_back(ItemColumn{j, {}, {}});
    return any;
}

std::vector<double> Preparation::gather(std::int32_t j, bool scale) {
    if (block_start < 0 || j < block_start || j >= block_start + kGatherBlock) {
        block_start = j;
        const std::int64_t end = std::min<std::int64_t>(p, j + kGatherBlock);
        std::vector<std::int64_t> cols;
        for (std::int64_t c = j; c < end; ++c) {
            const ColKind k = column_kind(td, c);
            if (k == ColKind::Continuous || k == ColKind::Integer) cols.push_back(c);
        }
        block.assign(static_cast<std::size_t>(kGatherBlock), {});
        for (const auto c : cols) block[static_cast<std::size_t>(c - j)].resize(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i) {
            const double* rowp = X.row(i);
            for (const auto c : cols) block[static_cast<std::size_t>(c - j)][static_cast<std::size_t>(i)] = rowp[c];
        }
    }
    std::vector<double> v = std::move(block[static_cast<std::size_t>(j - block_start)]);
    const double mn = td.col_min[static_cast<std::size_t>(j)];
    const double rg = td.col_range[static_cast<std::size_t>(j)];
    for (double& x : v) {
        x = std::isfinite(x) ? (scale ? (x - mn) / rg : x) : std::numeric_limits<double>::quiet_NaN();
    }
    return v;
}

double Preparation::weight(std::int32_t j, double corr) const {
    double w = std::fabs(corr);
    const double f = floor[static_cast<std::size_t>(j)];
    if (f > 0.0) w = std::max(w, f);
    return w;
}

// Continuous (scaled) and integer (raw) columns: equal-frequency bins, factors by the upper edge,
// utilities by the correlation of the codes with the labels.
void Preparation::numeric_column(std::int32_t j, bool integer) {
    const auto v = gather(j, !integer);
    const std::int32_t d = count_distinct_capped(v, B == -1 ? 21 : B + 1);
    KBinsResult kb;
    if (B == -1) {
        // One sort serves the choice of the count and the final binning.
        const auto sorted = sorted_finite(v);
        kb = kbins_from_sorted(v, sorted, choose_nb_sorted(v, sorted, labels.dense, labels.entropy, B, d));
    } else {
        kb = kbins_cpp(v, choose_nb_dense(v, labels.dense, labels.entropy, B, d));
    }
    const auto& edges = kb.edges;
    const auto nb = static_cast<std::int32_t>(edges.size() - 1);
    check_key_range(j, nb);
    double M = edges.back();
    if (M <= 0.0) M = 1.0;
    std::vector<double> factors(static_cast<std::size_t>(nb));
    for (std::int32_t b = 0; b < nb; ++b) factors[static_cast<std::size_t>(b)] = edges[static_cast<std::size_t>(b) + 1] / M;
    const double corr = pearson_cpp(std::span<const std::int32_t>(kb.codes), labels.as_double);
    // The row pass would find the same bin for every finite value; keep it when it fits a byte.
    std::vector<std::uint8_t> bins;
    if (cache_bins && nb < kNoBin) {
        bins.resize(static_cast<std::size_t>(n));
        for (std::size_t i = 0; i < bins.size(); ++i) {
            bins[i] = std::isnan(v[i]) ? kNoBin : static_cast<std::uint8_t>(kb.codes[i]);
        }
    }
    kb.codes = {};
    const double w = weight(j, corr);
    std::vector<double> util(static_cast<std::size_t>(nb));
    for (std::int32_t b = 0; b < nb; ++b) {
        const auto fb = static_cast<std::size_t>(corr >= 0.0 ? b : nb - 1 - b);
        util[static_cast<std::size_t>(b)] = w * factors[fb];
    }
    const std::string& name = names[static_cast<std::size_t>(j)];
    const double mn = td.col_min[static_cast<std::size_t>(j)];
    const double rg = td.col_range[static_cast<std::size_t>(j)];
    const bool made = make_items(j, util, [&](std::size_t b) {
        if (integer) return name + "=[" + format_truncated(edges[b]) + "," + format_truncated(edges[b + 1]) + "]";
        return name + "=[" + format_fixed3(edges[b] * rg + mn) + "," + format_fixed3(edges[b + 1] * rg + mn) + "]";
    });
    if (made) item_columns.back().cached_bins = std::move(bins);
    td.nb_col.push_back(nb);
    td.all_edges.push_back(std::move(kb.edges));
    td.bin_factors.push_back(std::move(factors));
    td.col_corr.push_back(corr);
}

// Pre-coded columns: one bin per code up to the largest, each with the same share of the weight.
void Preparation::precoded_column(std::int32_t j) {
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
    std::vector<double> edges(static_cast<std::size_t>(nb) + 1);
    for (std::int32_t b = 0; b <= nb; ++b) edges[static_cast<std::size_t>(b)] = static_cast<double>(b);
    const double factor = 1.0 / static_cast<double>(nb);
    std::vector<double> factors(static_cast<std::size_t>(nb), factor);
    const double corr = pearson_cpp(std::span<const double>(vals), labels.as_double);
    vals = {};
    const double w = weight(j, corr);
    std::vector<double> util(static_cast<std::size_t>(nb), factor * w);
    const std::string& name = names[static_cast<std::size_t>(j)];
    make_items(j, util, [&](std::size_t b) {
        return name + "=[" + format_fixed3(static_cast<double>(b)) + "," + format_fixed3(static_cast<double>(b + 1)) +
               "]";
    });
    td.nb_col.push_back(nb);
    td.all_edges.push_back(std::move(edges));
    td.bin_factors.push_back(std::move(factors));
    td.col_corr.push_back(corr);
}

// The categorical cells of column j; a column with data must cover every row.
CatColumn Preparation::training_cat_column(std::int32_t j) const {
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

void Preparation::categorical_column(std::int32_t j) {
    Vocabulary vocab = vocabulary(training_cat_column(j), n);
    const auto k = static_cast<std::int64_t>(vocab.categories.size());
    check_key_range(j, k);
    const std::vector<double> util = category_utilities(vocab.codes, k);
    const std::string& name = names[static_cast<std::size_t>(j)];
    const bool made = make_items(j, util, [&](std::size_t b) { return name + "=" + vocab.categories[b]; });
    if (made && cache_codes) item_columns.back().cached_codes = std::move(vocab.codes);
    td.nb_col.push_back(static_cast<std::int32_t>(k));
    td.all_edges.push_back({0.0, 1.0});
    td.bin_factors.push_back({1.0});
    td.col_corr.push_back(0.0);
    td.cat_categories[static_cast<std::size_t>(j)] = std::move(vocab.categories);
}

// Every column's bins, items and per-column store entries, in column order.
void Preparation::prepare_columns() {
    td.bkey_stride = static_cast<std::int32_t>(std::max<std::int64_t>(p, 10000));
    td.cat_categories.assign(static_cast<std::size_t>(p), {});
    for (std::int64_t j = 0; j < p; ++j) {
        const auto jj = static_cast<std::int32_t>(j);
        switch (column_kind(td, j)) {
            case ColKind::Categorical: categorical_column(jj); break;
            case ColKind::Integer: numeric_column(jj, true); break;
            case ColKind::Precoded: precoded_column(jj); break;
            case ColKind::Continuous: numeric_column(jj, false); break;
        }
    }
}

// Utilities relative to the largest bin utility, kept to six decimals.
void Preparation::normalise_utilities() {
    td.item_iu.assign(item_u.size(), 0.0);
    for (std::size_t k = 0; k < item_u.size(); ++k) {
        const double rel = u_max > 0.0 ? item_u[k] / u_max : 0.0;
        td.item_iu[k] = std::round(1e6 * rel) / 1e6;
    }
}

// Codes of one stripe, row-major (row of the stripe, then item column). Cells whose codes were kept
// while binning are copied; the other numeric cells are coded row by row, so each row of the table
// is read once per stripe.
void Preparation::code_stripe(std::int64_t start, std::int64_t m, const std::vector<ColumnCoder>& coders,
                              std::vector<std::int32_t>& buf) const {
    const std::size_t D = item_columns.size();
    std::vector<std::size_t> from_table;
    for (std::size_t d = 0; d < D; ++d) {
        const ItemColumn& ic = item_columns[d];
        const ColumnCoder& coder = coders[d];
        if (!ic.cached_codes.empty()) {
            for (std::int64_t r = 0; r < m; ++r) buf[static_cast<std::size_t>(r) * D + d] = ic.cached_codes[static_cast<std::size_t>(start + r)];
        } else if (!ic.cached_bins.empty()) {
            for (std::int64_t r = 0; r < m; ++r) {
                const std::uint8_t b = ic.cached_bins[static_cast<std::size_t>(start + r)];
                buf[static_cast<std::size_t>(r) * D + d] = b == kNoBin ? -1 : static_cast<std::int32_t>(b);
            }
        } else if (coder.kind == ColKind::Categorical) {
            const CatColumn col = cat_column(cat_strings, cat_present, ic.col);
            for (std::int64_t r = 0; r < m; ++r) buf[static_cast<std::size_t>(r) * D + d] = coder.code(col, start + r);
        } else {
            from_table.push_back(d);
        }
    }
    if (from_table.empty()) return;
    for (std::int64_t r = 0; r < m; ++r) {
        const double* row = X.row(start + r);
        std::int32_t* out = buf.data() + static_cast<std::size_t>(r) * D;
        for (const std::size_t d : from_table) out[d] = coders[d].code(row[item_columns[d].col]);
    }
}

// Each row of a stripe becomes its items in column order, or [-1] when their utilities sum to 0.
void Preparation::add_rows(std::int64_t m, const std::vector<ColumnCoder>& coders,
                           const std::vector<std::int32_t>& buf) {
    const std::size_t D = item_columns.size();
    const std::size_t n_items = item_u.size();
    std::vector<std::int32_t> items;
    items.reserve(D);
    for (std::int64_t r = 0; r < m; ++r) {
        items.clear();
        double tu = 0.0;
        const std::int32_t* row = buf.data() + static_cast<std::size_t>(r) * D;
        for (std::size_t d = 0; d < D; ++d) {
            const std::int32_t id = coders[d].item(row[d]);
            if (id < 1 || static_cast<std::size_t>(id) > n_items) continue;
            items.push_back(id);
            tu += td.item_iu[static_cast<std::size_t>(id - 1)];
        }
        if (tu > 0.0) {
            for (const auto id : items) {
                const auto k = static_cast<std::size_t>(id - 1);
                td.item_twu[k] += tu;
                td.RIU[k] += td.item_iu[k];
            }
            td.transactions.emplace_back(items.begin(), items.end());
        } else {
            td.transactions.push_back({-1});
        }
    }
}

// Every row coded into its items in stripes of at most kPrepareStripeRows rows, with the
// transaction utilities summed into item_twu and RIU.
void Preparation::code_rows() {
    std::vector<ColumnCoder> coders;
    coders.reserve(item_columns.size());
    for (const ItemColumn& ic : item_columns) coders.push_back(column_coder(td, ic.col));
    const std::size_t D = item_columns.size();
    ensure_native_memory_available(
        static_cast<std::size_t>(sat_mul(sat_mul(sat_add(D, 8), 4), static_cast<std::uint64_t>(n))),
        "compact transaction output", 0.9);
    td.item_twu.assign(item_u.size(), 0.0);
    td.RIU.assign(item_u.size(), 0.0);
    td.transactions.reserve(static_cast<std::size_t>(n));
    std::vector<std::int32_t> buf;
    for (std::int64_t start = 0; start < n; start += kPrepareStripeRows) {
        const std::int64_t m = std::min(start + kPrepareStripeRows, n) - start;
        const auto mu = static_cast<std::uint64_t>(m);
        if (D > 0 && mu > std::numeric_limits<std::uint64_t>::max() / D) {
            throw NativeMemoryError("TARSEL native memory request overflows size_t in prepare_transactions stripe_codes");
        }
        ensure_native_memory_available(static_cast<std::size_t>(sat_mul(4, mu * D)),
                                       "prepare_transactions stripe buffer", 0.9);
        buf.assign(static_cast<std::size_t>(mu * D), -1);
        code_stripe(start, m, coders, buf);
        add_rows(m, coders, buf);
    }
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
    Labels labels = read_labels(y);
    std::vector<double> floor = pair_floors(X, labels.as_double, eu_pair_left, eu_pair_right);
    Preparation prep(X, B, std::move(labels), std::move(floor), column_names(std::move(col_names), X.n_cols),
                     std::move(cat_strings), std::move(cat_present));
    set_column_kinds(prep.td, X.n_cols, is_cat, is_int, is_precoded);
    if (!prep.cat_strings.empty() && static_cast<std::int64_t>(prep.cat_strings.size()) != X.n_cols) {
        throw std::invalid_argument("cat_raw_strs size mismatch: got " + std::to_string(prep.cat_strings.size()) +
                                    ", expected " + std::to_string(X.n_cols));
    }
    scale_continuous(prep.td, X);
    prep.decide_caches();
    prep.prepare_columns();
    prep.normalise_utilities();
    prep.code_rows();
    prep.assemble_store();
    return std::move(prep.td);
}

}  // namespace tarsel

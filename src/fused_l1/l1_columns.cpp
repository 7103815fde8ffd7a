#include "fused_l1/l1_columns.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "fused_l1/l1_binning.hpp"
#include "module/dense_labels.hpp"
#include "fused_l1/l1_codes.hpp"
#include "fused_l1/l1_gather.hpp"
#include "fused_l1/l1_kernels.hpp"
#include "transactions/column_coder.hpp"
#include "transactions/discretization.hpp"
#include "transactions/math.hpp"
#include "transactions/prepare_tx.hpp"

namespace tarsel {

std::string L1Column::label(const std::string& name, std::size_t b) const {
    if (categorical) return name + "=" + categories[b];
    return l1_bin_label(name, all_edges[b] * col_range + col_min, all_edges[b + 1] * col_range + col_min);
}

namespace {

// Per bin, f x |corr| with f the bin's factor, or the factor of the mirrored bin when the column
// correlates negatively (a NaN correlation takes the mirrored factor and gives NaN).
std::vector<double> bin_utilities(std::span<const double> factors, double corr) {
    const std::size_t nb = factors.size();
    const double w = std::fabs(corr);
    std::vector<double> u(nb);
    for (std::size_t b = 0; b < nb; ++b) u[b] = factors[corr >= 0.0 ? b : nb - 1 - b] * w;
    return u;
}

// Bin indices 0 .. nb as edges, and nb equal factors 1 / nb: pre-coded and adaptive columns.
void index_bins(L1Column& col, std::int32_t nb) {
    col.nb = nb;
    col.all_edges.resize(static_cast<std::size_t>(nb) + 1);
    for (std::size_t b = 0; b < col.all_edges.size(); ++b) col.all_edges[b] = static_cast<double>(b);
    col.bin_factors.assign(static_cast<std::size_t>(nb), 1.0 / static_cast<double>(nb));
}

void add_score(L1Column& col, const std::string& name, double score) {
    col.score_names.push_back(name);
    col.scores.push_back(score);
}

double code_gain(std::span<const std::int32_t> codes, const L1ColumnContext& ctx) {
    const L1Labels& lab = ctx.labels;
    return l1_ig_multicodes(codes, lab.dense.ids, lab.class_totals, static_cast<std::int32_t>(ctx.n), lab.n_classes);
}

// Each row's bin (kNoCachedBin where the code is -1), when the context keeps bins and the column has
// fewer than kNoCachedBin of them.
void keep_codes(L1Column& col, std::span<const std::int32_t> codes, const L1ColumnContext& ctx) {
    if (!ctx.keep_bins || col.nb >= kNoCachedBin) return;
    col.cached_bins.resize(codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) {
        col.cached_bins[i] = codes[i] < 0 ? kNoCachedBin : static_cast<std::uint8_t>(codes[i]);
    }
}

// A column coded by `coder` into bins, a row without a code taking part in the correlation as 0.0.
// An adaptive column correlates its codes (their sum is exact, so their doubles sum alike), a
// pre-coded one its raw values.
template <class T>
void finish_coded_column(L1Column& col, std::span<const T> values, const ColumnCoder& coder,
                         const std::string& name, const L1ColumnContext& ctx, bool correlate_codes) {
    std::vector<std::int32_t> codes(values.size());
    coder.code_cells(values.data(), 1, static_cast<std::int64_t>(values.size()), codes.data());
    if (ctx.scores) add_score(col, name, code_gain(codes, ctx));
    if (correlate_codes) {
        const auto code = [&](std::size_t i) { return codes[i] < 0 ? 0 : codes[i]; };
        col.corr = pearson_codes(codes.size(), code, ctx.labels.values, ctx.labels.moments);
    } else {
        std::vector<double> corr_in(values.size());
        for (std::size_t i = 0; i < values.size(); ++i) corr_in[i] = codes[i] < 0 ? 0.0 : static_cast<double>(values[i]);
        col.corr = pearson_cpp(std::span<const double>(corr_in), ctx.labels.as_double);
    }
    keep_codes(col, codes, ctx);
    col.utility = bin_utilities(col.bin_factors, col.corr);
}

// The distinct counts the choice of B can look at: up to 21 for the automatic choice (counts up to
// 20), up to B + 1 for a fixed B (a B below 2 always gives 2).
std::int32_t distinct_limit(std::int32_t B, std::int64_t n) {
    if (B == -1) return 21;
    return static_cast<std::int32_t>(std::min<std::int64_t>(std::max<std::int64_t>(std::int64_t{B} + 1, 2), n + 1));
}

// The vocabulary sorted byte-wise and the codes renumbered to match.
void sort_vocabulary(CatCodes& cells) {
    const std::size_t k = cells.categories.size();
    std::vector<std::int32_t> order(k);
    for (std::size_t c = 0; c < k; ++c) order[c] = static_cast<std::int32_t>(c);
    std::sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) {
        return cells.categories[static_cast<std::size_t>(a)] < cells.categories[static_cast<std::size_t>(b)];
    });
    std::vector<std::int32_t> to_sorted(k);
    std::vector<std::string> sorted(k);
    for (std::size_t c = 0; c < k; ++c) {
        to_sorted[static_cast<std::size_t>(order[c])] = static_cast<std::int32_t>(c);
        sorted[c] = std::move(cells.categories[static_cast<std::size_t>(order[c])]);
    }
    cells.categories = std::move(sorted);
    for (std::int32_t& c : cells.codes) {
        if (c >= 0) c = to_sorted[static_cast<std::size_t>(c)];
    }
}

// Rows of one category (or of the missing cells): how many, the sum of their label values in row
// order, and their class counts.
struct CategoryRows {
    std::int64_t count = 0;
    double label_sum = 0.0;
    std::span<const std::int32_t> classes;  // n_classes counts; rows outside the classes in none
    std::int32_t in_classes = 0;            // their sum
};

// Every category's rows counted in one pass over the rows, in row order, into tables of k + 1
// slots (slot 0: the rows without a code).
struct CategoryTables {
    std::vector<std::int64_t> count;
    std::vector<double> label_sum;
    std::vector<std::int32_t> classes;  // slot-major, K per slot
    std::vector<std::int32_t> in_classes;
};

CategoryTables count_categories(std::span<const std::int32_t> codes, std::size_t slots, const L1Labels& lab) {
    const auto K = static_cast<std::size_t>(lab.n_classes);
    CategoryTables t;
    t.count.assign(slots, 0);
    t.label_sum.assign(slots, 0.0);
    t.classes.assign(slots * K, 0);
    t.in_classes.assign(slots, 0);
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const auto s = static_cast<std::size_t>(codes[i] + 1);
        ++t.count[s];
        t.label_sum[s] += static_cast<double>(lab.values[i]);
        const std::int32_t cls = lab.dense.ids[i];
        if (cls < 0) continue;
        ++t.classes[s * K + static_cast<std::size_t>(cls)];
        ++t.in_classes[s];
    }
    return t;
}

// fn(c, rows) for each category c = 0 .. k - 1, then fn(-1, rows) for the rows without a code. The
// tables are used while they stay within a small multiple of the rows; past that (very many
// categories and classes at once) the rows are grouped by code and each group counted in turn.
template <class F>
void for_each_category(std::span<const std::int32_t> codes, std::int64_t k, const L1Labels& lab, F&& fn) {
    const auto slots = static_cast<std::size_t>(k) + 1;
    const auto K = static_cast<std::size_t>(lab.n_classes);
    if (slots * K <= direct_table_limit(codes.size())) {
        const CategoryTables t = count_categories(codes, slots, lab);
        const auto visit = [&](std::int64_t c) {
            const auto s = static_cast<std::size_t>(c + 1);
            fn(c, CategoryRows{t.count[s], t.label_sum[s], {t.classes.data() + s * K, K}, t.in_classes[s]});
        };
        for (std::int64_t c = 0; c < k; ++c) visit(c);
        visit(-1);
        return;
    }
    std::vector<std::int64_t> start(slots + 1, 0);
    for (const std::int32_t c : codes) ++start[static_cast<std::size_t>(c + 1) + 1];
    for (std::size_t g = 1; g < start.size(); ++g) start[g] += start[g - 1];
    std::vector<std::int32_t> rows(codes.size());
    {
        std::vector<std::int64_t> fill(start.begin(), start.end() - 1);
        for (std::size_t i = 0; i < codes.size(); ++i) {
            rows[static_cast<std::size_t>(fill[static_cast<std::size_t>(codes[i] + 1)]++)] = static_cast<std::int32_t>(i);
        }
    }
    std::vector<std::int32_t> classes(K);
    const auto visit = [&](std::int64_t c) {
        const auto s = static_cast<std::size_t>(c + 1);
        std::fill(classes.begin(), classes.end(), 0);
        CategoryRows g{start[s + 1] - start[s], 0.0, classes, 0};
        for (auto r = start[s]; r < start[s + 1]; ++r) {
            const auto i = static_cast<std::size_t>(rows[static_cast<std::size_t>(r)]);
            g.label_sum += static_cast<double>(lab.values[i]);
            const std::int32_t cls = lab.dense.ids[i];
            if (cls < 0) continue;
            ++classes[static_cast<std::size_t>(cls)];
            ++g.in_classes;
        }
        fn(c, static_cast<const CategoryRows&>(g));
    };
    for (std::int64_t c = 0; c < k; ++c) visit(c);
    visit(-1);
}

}  // namespace

CatCodes l1_intern_cat_column(const CatColumn& cells, std::int64_t j, std::int64_t n) {
    CatCodes out;
    if (!cells.has_data()) return out;
    if (!cells.covers(n)) {
        throw std::invalid_argument("cat_raw_strs column " + std::to_string(j) + " has fewer values than rows");
    }
    std::unordered_map<std::string_view, std::int32_t> first_seen;
    out.codes.assign(static_cast<std::size_t>(n), -1);
    for (std::int64_t i = 0; i < n; ++i) {
        const std::string* s = cells.cell(i);
        if (s == nullptr) continue;
        const auto next = static_cast<std::int32_t>(first_seen.size());
        out.codes[static_cast<std::size_t>(i)] = first_seen.try_emplace(*s, next).first->second;
    }
    out.categories.resize(first_seen.size());
    for (const auto& [text, c] : first_seen) out.categories[static_cast<std::size_t>(c)] = std::string(text);
    return out;
}

CatCodeColumns l1_intern_cat_columns(CatStrings strings, CatPresent present, std::int64_t n) {
    CatCodeColumns out(std::max(strings.size(), present.size()));
    for (std::size_t j = 0; j < out.size(); ++j) {
        out[j] = l1_intern_cat_column(cat_column(strings, present, static_cast<std::int64_t>(j)),
                                      static_cast<std::int64_t>(j), n);
        if (j < strings.size()) std::vector<std::string>().swap(strings[j]);
        if (j < present.size()) std::vector<bool>().swap(present[j]);
    }
    return out;
}

L1Column l1_categorical_column(CatCodes cells, const std::string& name, std::int64_t j, const L1ColumnContext& ctx) {
    const bool has_data = !cells.codes.empty();
    if (has_data && static_cast<std::int64_t>(cells.codes.size()) < ctx.n) {
        throw std::invalid_argument("cat_raw_strs column " + std::to_string(j) + " has fewer values than rows");
    }
    L1Column col;
    col.categorical = true;
    col.all_edges = {0.0, 1.0};
    col.bin_factors = {1.0};
    if (!has_data) return col;
    cells.codes.resize(static_cast<std::size_t>(ctx.n));
    sort_vocabulary(cells);
    const L1Labels& lab = ctx.labels;
    const auto n = static_cast<std::int32_t>(ctx.n);
    CatCodes& vocab = cells;
    const auto k = static_cast<std::int64_t>(vocab.categories.size());
    check_bin_key_range(name, j, k, ctx.bkey_stride);
    double label_sum = 0.0;
    for (const std::int32_t v : lab.values) label_sum += static_cast<double>(v);
    const std::vector<std::int64_t> class_all(lab.class_totals.begin(), lab.class_totals.end());
    std::vector<std::int64_t> in_counts(class_all.size());

    col.utility.assign(static_cast<std::size_t>(k), 0.0);
    col.code_rows.assign(static_cast<std::size_t>(k), 0);
    col.code_classes.assign(static_cast<std::size_t>(k) * class_all.size(), 0);
    const auto dummy_gain = [&](const CategoryRows& g) {
        return l1_ig_indicator_from_counts(lab.class_totals, g.classes, g.in_classes, n, lab.n_classes);
    };
    for_each_category(vocab.codes, k, lab, [&](std::int64_t c, const CategoryRows& g) {
        if (c < 0) {
            if (ctx.scores && g.count > 0) add_score(col, l1_dummy_name(name, "<NA>"), dummy_gain(g));
            return;
        }
        if (ctx.scores) add_score(col, l1_dummy_name(name, vocab.categories[static_cast<std::size_t>(c)]), dummy_gain(g));
        const auto cu = static_cast<std::size_t>(c);
        col.code_rows[cu] = static_cast<std::int32_t>(g.count);
        std::copy(g.classes.begin(), g.classes.end(), col.code_classes.begin() + static_cast<std::ptrdiff_t>(cu * g.classes.size()));
        std::copy(g.classes.begin(), g.classes.end(), in_counts.begin());
        double u = nmi_indicator_from_counts(ctx.n, g.count, in_counts, class_all);
        if (!(static_cast<double>(ctx.n) * g.label_sum - static_cast<double>(g.count) * label_sum > 0.0)) u *= 0.05;
        col.utility[static_cast<std::size_t>(c)] = u;
    });
    col.nb = static_cast<std::int32_t>(k);
    col.categories = std::move(vocab.categories);
    col.cached_codes = std::move(vocab.codes);
    return col;
}

namespace {

template <class T>
L1Column adaptive_column(std::span<const T> values, std::span<const double> edges, const std::string& name,
                         std::int64_t j, const L1ColumnContext& ctx) {
    L1Column col;
    const auto nb = static_cast<std::int64_t>(edges.size()) - 1;
    if (nb <= 0) {
        col.all_edges = {0.0};
        return col;
    }
    check_bin_key_range(name, j, nb, ctx.bkey_stride);
    index_bins(col, static_cast<std::int32_t>(nb));
    if (nb < kNoCachedBin) {
        // A raw value's code is the count of interior edges at or below it; a row without one
        // correlates as code 0.
        std::vector<std::uint8_t> bins(values.size());
        const CodedSum s = raw_bytes(values, edges.subspan(1, edges.size() - 2), bins.data());
        if (ctx.scores) add_score(col, name, code_gain(kept_codes(bins), ctx));
        col.corr = kept_bins_correlation(bins, 0, s.codes, ctx.labels);
        if (ctx.keep_bins) col.cached_bins = std::move(bins);
        col.utility = bin_utilities(col.bin_factors, col.corr);
        return col;
    }
    ColumnCoder coder;  // the raw edges, read as an integer column's
    coder.kind = ColKind::Integer;
    coder.n_bins = col.nb;
    coder.edges = edges;
    finish_coded_column(col, values, coder, name, ctx, true);
    return col;
}

template <class T>
L1Column precoded_column(std::span<const T> values, const std::string& name, std::int64_t j,
                         const L1ColumnContext& ctx) {
    // The largest code in floating point first, so that no out-of-range value is ever converted.
    double top = 0.0;
    for (const T v : values) {
        const auto x = static_cast<double>(v);
        if (std::isfinite(x)) top = std::max(top, std::trunc(x));
    }
    constexpr double kCodeCap = 4294967296.0;  // beyond every bin count the key range admits
    const std::int64_t nb = static_cast<std::int64_t>(std::min(top, kCodeCap)) + 1;
    check_bin_key_range(name, j, nb, ctx.bkey_stride);
    L1Column col;
    index_bins(col, static_cast<std::int32_t>(nb));
    ColumnCoder coder;
    coder.kind = ColKind::Precoded;
    coder.n_bins = col.nb;
    finish_coded_column(col, values, coder, name, ctx, false);
    return col;
}

// The scaled values of the binning: raw for an integer column, else min-max scaled; NaN for a
// value that is not finite.
template <class T>
std::vector<double> binned_values(std::span<const T> raw, const L1Column& col, bool integer) {
    std::vector<double> z(raw.begin(), raw.end());
    binning_values(z, col.col_min, col.col_range, !integer);
    return z;
}

// The edges of the scaled road (the values binned as doubles; the automatic count chosen over the
// column sorted once with its classes, whose kbins codes then come along in `codes`).
std::vector<double> scaled_edges(std::span<const double> z, const L1ColumnContext& ctx, const FiniteRange& range,
                                 std::vector<std::int32_t>& codes) {
    const L1Labels& lab = ctx.labels;
    const std::int32_t d = count_distinct_capped(z, distinct_limit(ctx.B, ctx.n));
    if (ctx.B != -1) return kbins_edges(z, choose_nb_dense(z, lab.dense, lab.entropy, ctx.B, d), range);
    // One sort of the rows with their classes serves the choice of the count and the binning.
    std::size_t n_finite = 0;
    const std::vector<ValueLabel> rows = sort_rows_by_value(z, lab.dense.ids, n_finite);
    const std::int32_t nb = choose_nb_auto_sorted_rows(rows, n_finite, lab.dense.n_classes, lab.entropy, d);
    KBinsResult kb = kbins_from_sorted_rows(z, std::span<const ValueLabel>(rows).first(n_finite), nb);
    codes = std::move(kb.codes);
    return std::move(kb.edges);
}

template <class T>
L1Column numeric_column(std::span<const T> raw, bool integer, const std::string& name, std::int64_t j,
                        const L1ColumnContext& ctx) {
    L1Column col;
    const L1Labels& lab = ctx.labels;
    const RawRange range = raw_range(raw);
    const ColumnScale scale = column_scale(range, integer);
    col.col_min = scale.min;
    col.col_range = scale.range;
    RawBinning binned;
    if (ctx.B != -1) binned = raw_binning(raw, range, integer, ctx.B, distinct_limit(ctx.B, ctx.n));
    std::vector<double> z;            // the scaled values, made only when the raw ones cannot be binned as they are
    std::vector<std::int32_t> codes;  // kbins codes, when known from the choice of the count
    std::vector<double> edges;
    if (binned.done) {
        edges = std::move(binned.edges);
    } else {
        z = binned_values(raw, col, integer);
        edges = scaled_edges(z, ctx, binned_range(range, integer, col.col_range, z), codes);
    }
    const auto nb = static_cast<std::int64_t>(edges.size()) - 1;
    check_bin_key_range(name, j, nb, ctx.bkey_stride);
    col.nb = static_cast<std::int32_t>(nb);
    const double top = edges.back();
    const double den = top > 0.0 ? top : 1.0;
    col.bin_factors.resize(static_cast<std::size_t>(nb));
    for (std::size_t b = 0; b < col.bin_factors.size(); ++b) col.bin_factors[b] = edges[b + 1] / den;
    // A missing value's binning code (the highest) takes part in the correlation but is no bin.
    if (nb < kNoCachedBin) {
        std::vector<std::uint8_t> bins(raw.size());
        std::int64_t code_sum = 0;
        if (binned.done) {
            const CodedSum s = raw_bytes(raw, binned.thresholds, bins.data());
            code_sum = s.codes + s.missing * kbins_missing_code(col.nb);
        } else if (codes.empty()) {
            code_sum = kbins_bytes(z, edges, bins.data());
        } else {
            for (std::size_t i = 0; i < codes.size(); ++i) {
                code_sum += codes[i];
                bins[i] = std::isnan(z[i]) ? kNoCachedBin : static_cast<std::uint8_t>(codes[i]);
            }
        }
        col.corr = kept_bins_correlation(bins, kbins_missing_code(col.nb), code_sum, lab);
        if (ctx.scores) add_score(col, name, code_gain(kept_codes(bins), ctx));
        if (ctx.keep_bins) col.cached_bins = std::move(bins);
    } else {
        if (z.empty()) z = binned_values(raw, col, integer);
        if (codes.empty()) {
            codes.resize(z.size());
            kbins_codes(edges, z, codes.data());
        }
        col.corr = pearson_codes(codes, lab.values, lab.moments);
        if (ctx.scores) {
            for (std::size_t i = 0; i < codes.size(); ++i) {
                if (std::isnan(z[i])) codes[i] = -1;
            }
            add_score(col, name, code_gain(codes, ctx));
        }
    }
    col.utility = bin_utilities(col.bin_factors, col.corr);
    col.all_edges = std::move(edges);
    return col;
}

}  // namespace

L1Column l1_adaptive_column(std::span<const double> values, std::span<const double> edges, const std::string& name,
                            std::int64_t j, const L1ColumnContext& ctx) {
    return adaptive_column(values, edges, name, j, ctx);
}
L1Column l1_adaptive_column(std::span<const float> values, std::span<const double> edges, const std::string& name,
                            std::int64_t j, const L1ColumnContext& ctx) {
    return adaptive_column(values, edges, name, j, ctx);
}
L1Column l1_precoded_column(std::span<const double> values, const std::string& name, std::int64_t j,
                            const L1ColumnContext& ctx) {
    return precoded_column(values, name, j, ctx);
}
L1Column l1_precoded_column(std::span<const float> values, const std::string& name, std::int64_t j,
                            const L1ColumnContext& ctx) {
    return precoded_column(values, name, j, ctx);
}
L1Column l1_numeric_column(std::span<const double> values, bool integer, const std::string& name, std::int64_t j,
                           const L1ColumnContext& ctx) {
    return numeric_column(values, integer, name, j, ctx);
}
L1Column l1_numeric_column(std::span<const float> values, bool integer, const std::string& name, std::int64_t j,
                           const L1ColumnContext& ctx) {
    return numeric_column(values, integer, name, j, ctx);
}
L1Column l1_numeric_column(const std::vector<double>& values, bool integer, const std::string& name, std::int64_t j,
                           const L1ColumnContext& ctx) {
    return numeric_column(std::span<const double>(values), integer, name, j, ctx);
}

}  // namespace tarsel

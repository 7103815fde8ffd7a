#include "transactions/prepare_tx.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "module/guards.hpp"
#include "transactions/discretization.hpp"
#include "transactions/math.hpp"

namespace tarsel {

namespace {

enum class ColKind { Continuous, Integer, Precoded, Categorical };

// One column that produced at least one item, as the row pass needs it.
struct ColDesc {
    std::int32_t col = 0;
    ColKind kind = ColKind::Continuous;
    std::vector<std::int32_t> bin_bkey;  // per bin: the bin key of its item, -1 without one
    std::vector<std::int32_t> bin_item;  // per bin: the item id, 0 without one
    std::unordered_map<std::string, std::int32_t> category_index;
    std::vector<std::int32_t> cached_codes;
    bool has_cached_codes = false;
    // Numeric columns: the bin of each row found while binning, kNoBin for a non-finite value.
    std::vector<std::uint8_t> cached_bins;
};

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

// Distinct finite values, counted exactly below `limit` and reported as `limit` from there on:
// the bin-count choice only needs to know whether the column has more values than bins.
std::int32_t count_distinct_capped(std::span<const double> v, std::int32_t limit) {
    std::vector<double> seen;
    seen.reserve(static_cast<std::size_t>(limit));
    for (const double x : v) {
        if (std::isnan(x)) continue;
        if (std::find(seen.begin(), seen.end(), x) != seen.end()) continue;
        seen.push_back(x);
        if (static_cast<std::int32_t>(seen.size()) >= limit) break;
    }
    return static_cast<std::int32_t>(seen.size());
}

// The row-pass code of a numeric value against a column's edges; -1 when not finite.
std::int32_t numeric_row_code(std::span<const double> edges, double v) {
    if (!std::isfinite(v)) return -1;
    const std::int32_t nb = static_cast<std::int32_t>(edges.size()) - 1;
    const std::int32_t c = kbins_code(edges, v);
    return std::clamp(c, 0, std::max(nb - 1, 0));
}

struct Builder {
    Builder(const TableView& table, std::int32_t bins, std::vector<std::vector<std::string>> strings,
            std::vector<std::vector<bool>> present)
        : X(table), n(table.n_rows), p(table.n_cols), B(bins), cat_strings(std::move(strings)),
          cat_present(std::move(present)) {}

    const TableView& X;
    std::int64_t n;
    std::int64_t p;
    std::int32_t B;
    std::vector<std::int32_t> labels;
    DenseLabels dense;
    double h_labels = 0.0;
    std::vector<double> labels_d;
    std::vector<double> floor;
    std::vector<std::string> names;
    std::vector<std::vector<std::string>> cat_strings;
    std::vector<std::vector<bool>> cat_present;
    bool cache_codes = false;
    bool cache_bins = false;

    TransactionDataCpp td;
    std::vector<double> item_u;  // raw utility of each item (id - 1)
    double u_max = 0.0;          // the largest bin utility of the table, at least 0
    std::vector<ColDesc> descs;

    // Refuses a column whose largest bin key would not fit the 32-bit key range.
    void check_key_range(std::int64_t j, std::int64_t nb) const {
        const std::int64_t top = nb * static_cast<std::int64_t>(td.bkey_stride) + j;
        if (nb > 0 && top > std::numeric_limits<std::int32_t>::max()) {
            throw std::overflow_error("column " + names[static_cast<std::size_t>(j)] + " (index " + std::to_string(j) +
                                      ") has " + std::to_string(nb) +
                                      " bins or categories, too many for the 32-bit bin key range");
        }
    }

    // The item rule over a column's bins; label(b) is called for bins that become items.
    template <class Label>
    void make_items(std::int32_t j, ColKind kind, std::span<const double> util, Label&& label) {
        ColDesc d;
        d.col = j;
        d.kind = kind;
        d.bin_bkey.assign(util.size(), -1);
        bool any = false;
        for (std::size_t b = 0; b < util.size(); ++b) {
            const double u = util[b];
            const auto key = static_cast<std::int32_t>((static_cast<std::int64_t>(b) + 1) * td.bkey_stride + j);
            if (u > 0.0) {
                const auto id = static_cast<std::int32_t>(item_u.size() + 1);
                item_u.push_back(u);
                td.item_col.push_back(j);
                td.item_map.emplace(id, label(b));
                td.bn2id.emplace(key, id);
                d.bin_bkey[b] = key;
                any = true;
            }
            u_max = std::max(u_max, u);
        }
        if (any) descs.push_back(std::move(d));
    }

    // Raw values of the numeric columns of the current block, gathered in one pass over the rows:
    // a strided read per column would fetch every cache line of the table once per column.
    static constexpr std::int64_t kGatherBlock = 8;
    std::vector<std::vector<double>> block;
    std::int64_t block_start = -1;

    std::vector<double> gather(std::int32_t j, bool scale) {
        if (block_start < 0 || j < block_start || j >= block_start + kGatherBlock) {
            block_start = j;
            const std::int64_t end = std::min<std::int64_t>(p, j + kGatherBlock);
            std::vector<std::int64_t> cols;
            for (std::int64_t c = j; c < end; ++c) {
                const auto cu = static_cast<std::size_t>(c);
                if (!td.is_cat_v[cu] && !td.is_precoded_v[cu]) cols.push_back(c);
            }
            block.assign(static_cast<std::size_t>(kGatherBlock), {});
            for (const auto c : cols) block[static_cast<std::size_t>(c - j)].resize(static_cast<std::size_t>(n));
            for (std::int64_t i = 0; i < n; ++i) {
                const double* rowp = X.data + static_cast<std::size_t>(i) * static_cast<std::size_t>(p);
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

    double weight(std::int32_t j, double corr) const {
        double w = std::fabs(corr);
        const double f = floor[static_cast<std::size_t>(j)];
        if (f > 0.0) w = std::max(w, f);
        return w;
    }

    void numeric_column(std::int32_t j, bool integer) {
        const auto v = gather(j, !integer);
        const std::int32_t d = count_distinct_capped(v, B == -1 ? 21 : B + 1);
        KBinsResult kb;
        if (B == -1) {
            // One sort serves the choice of the count and the final binning.
            const auto sorted = sorted_finite(v);
            kb = kbins_from_sorted(v, sorted, choose_nb_sorted(v, sorted, dense, h_labels, B, d));
        } else {
            kb = kbins_cpp(v, choose_nb_dense(v, dense, h_labels, B, d));
        }
        const auto& edges = kb.edges;
        const auto nb = static_cast<std::int32_t>(edges.size() - 1);
        check_key_range(j, nb);
        double M = edges.back();
        if (M <= 0.0) M = 1.0;
        std::vector<double> factors(static_cast<std::size_t>(nb));
        for (std::int32_t b = 0; b < nb; ++b) factors[static_cast<std::size_t>(b)] = edges[static_cast<std::size_t>(b) + 1] / M;
        const double corr = pearson_cpp(std::span<const std::int32_t>(kb.codes), labels_d);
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
        const std::size_t before = descs.size();
        make_items(j, integer ? ColKind::Integer : ColKind::Continuous, util, [&](std::size_t b) {
            if (integer) return name + "=[" + format_truncated(edges[b]) + "," + format_truncated(edges[b + 1]) + "]";
            return name + "=[" + format_fixed3(edges[b] * rg + mn) + "," + format_fixed3(edges[b + 1] * rg + mn) + "]";
        });
        if (descs.size() > before) descs.back().cached_bins = std::move(bins);
        td.nb_col.push_back(nb);
        td.all_edges.push_back(std::move(kb.edges));
        td.bin_factors.push_back(std::move(factors));
        td.col_corr.push_back(corr);
    }

    void precoded_column(std::int32_t j) {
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
        const double corr = pearson_cpp(std::span<const double>(vals), labels_d);
        vals = {};
        const double w = weight(j, corr);
        std::vector<double> util(static_cast<std::size_t>(nb), factor * w);
        const std::string& name = names[static_cast<std::size_t>(j)];
        make_items(j, ColKind::Precoded, util, [&](std::size_t b) {
            return name + "=[" + format_fixed3(static_cast<double>(b)) + "," + format_fixed3(static_cast<double>(b + 1)) +
                   "]";
        });
        td.nb_col.push_back(nb);
        td.all_edges.push_back(std::move(edges));
        td.bin_factors.push_back(std::move(factors));
        td.col_corr.push_back(corr);
    }

    void categorical_column(std::int32_t j) {
        const auto ju = static_cast<std::size_t>(j);
        const bool has_data = ju < cat_strings.size() && ju < cat_present.size() && !cat_strings[ju].empty() &&
                              !cat_present[ju].empty();
        std::vector<std::string> vocab;
        std::vector<std::int32_t> codes;
        if (has_data) {
            const auto& strs = cat_strings[ju];
            const auto& pres = cat_present[ju];
            if (static_cast<std::int64_t>(strs.size()) < n || static_cast<std::int64_t>(pres.size()) < n) {
                throw std::invalid_argument("cat_raw_strs column " + std::to_string(j) + " has fewer values than rows");
            }
            // First-seen index per string, then one remap to the sorted vocabulary.
            std::unordered_map<std::string_view, std::int32_t> seen;
            codes.assign(static_cast<std::size_t>(n), -1);
            for (std::int64_t i = 0; i < n; ++i) {
                const auto iu = static_cast<std::size_t>(i);
                if (!pres[iu]) continue;
                const auto it = seen.try_emplace(strs[iu], static_cast<std::int32_t>(seen.size())).first;
                codes[iu] = it->second;
            }
            std::vector<std::pair<std::string_view, std::int32_t>> order(seen.begin(), seen.end());
            std::sort(order.begin(), order.end());
            std::vector<std::int32_t> remap(order.size());
            vocab.reserve(order.size());
            for (std::size_t c = 0; c < order.size(); ++c) {
                remap[static_cast<std::size_t>(order[c].second)] = static_cast<std::int32_t>(c);
                vocab.emplace_back(order[c].first);
            }
            for (auto& c : codes) {
                if (c >= 0) c = remap[static_cast<std::size_t>(c)];
            }
        }
        const auto k = static_cast<std::int64_t>(vocab.size());
        check_key_range(j, k);
        std::vector<double> util(static_cast<std::size_t>(k), 0.0);
        if (k > 0) {
            // Rows grouped by category (row order kept), then per category its class counts: the
            // NMI of each category's indicator without building the indicator.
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
            for (const auto l : labels) S += static_cast<double>(l);
            std::vector<std::int64_t> in_counts(K, 0);
            const auto nd = static_cast<double>(n);
            for (std::size_t c = 0; c < static_cast<std::size_t>(k); ++c) {
                double Sc = 0.0;
                for (auto r = start[c]; r < start[c + 1]; ++r) {
                    const auto i = static_cast<std::size_t>(rows[static_cast<std::size_t>(r)]);
                    ++in_counts[static_cast<std::size_t>(dense.ids[i])];
                    Sc += static_cast<double>(labels[i]);
                }
                const std::int64_t kc = start[c + 1] - start[c];
                double u = nmi_indicator_from_counts(n, kc, in_counts, class_all);
                if (!(nd * Sc - static_cast<double>(kc) * S > 0.0)) u = 0.05 * u;
                util[c] = u;
                for (auto r = start[c]; r < start[c + 1]; ++r) {
                    in_counts[static_cast<std::size_t>(dense.ids[static_cast<std::size_t>(rows[static_cast<std::size_t>(r)])])] = 0;
                }
            }
        }
        const std::string& name = names[ju];
        const std::size_t before = descs.size();
        make_items(j, ColKind::Categorical, util, [&](std::size_t b) { return name + "=" + vocab[b]; });
        if (descs.size() > before) {
            ColDesc& d = descs.back();
            d.category_index.reserve(vocab.size());
            for (std::size_t c = 0; c < vocab.size(); ++c) d.category_index.emplace(vocab[c], static_cast<std::int32_t>(c));
            if (cache_codes) {
                d.cached_codes = std::move(codes);
                d.has_cached_codes = true;
            }
        }
        td.nb_col.push_back(static_cast<std::int32_t>(k));
        td.all_edges.push_back({0.0, 1.0});
        td.bin_factors.push_back({1.0});
        td.col_corr.push_back(0.0);
        td.cat_categories[ju] = std::move(vocab);
    }

    // Codes of one stripe, row-major (row of the stripe, then descriptor). Numeric cells are coded
    // row by row, so each row of the table is read once per stripe.
    void code_stripe(std::int64_t start, std::int64_t m, std::vector<std::int32_t>& buf) const {
        const std::size_t D = descs.size();
        struct NumCoder {
            std::size_t d;
            std::int32_t col;
            ColKind kind;
            std::int32_t nb;
            std::span<const double> edges;
            double mn, rg;
        };
        std::vector<NumCoder> num;
        for (std::size_t d = 0; d < D; ++d) {
            const ColDesc& cd = descs[d];
            const auto j = static_cast<std::size_t>(cd.col);
            const auto nb = static_cast<std::int32_t>(cd.bin_bkey.size());
            if (cd.kind == ColKind::Categorical) {
                const bool has_data = j < cat_strings.size() && j < cat_present.size() && !cat_strings[j].empty() &&
                                      !cat_present[j].empty();
                for (std::int64_t r = 0; r < m; ++r) {
                    const auto i = static_cast<std::size_t>(start + r);
                    std::int32_t code = -1;
                    if (cd.has_cached_codes) {
                        code = cd.cached_codes[i];
                    } else if (has_data && cat_present[j][i]) {
                        const auto it = cd.category_index.find(cat_strings[j][i]);
                        if (it != cd.category_index.end()) code = it->second;
                    }
                    buf[static_cast<std::size_t>(r) * D + d] = code;
                }
            } else if (!cd.cached_bins.empty()) {
                for (std::int64_t r = 0; r < m; ++r) {
                    const std::uint8_t b = cd.cached_bins[static_cast<std::size_t>(start + r)];
                    buf[static_cast<std::size_t>(r) * D + d] = b == kNoBin ? -1 : static_cast<std::int32_t>(b);
                }
            } else {
                num.push_back({d, cd.col, cd.kind, nb, std::span<const double>(td.all_edges[j]), td.col_min[j],
                               td.col_range[j]});
            }
        }
        if (num.empty()) return;
        for (std::int64_t r = 0; r < m; ++r) {
            std::int32_t* out = buf.data() + static_cast<std::size_t>(r) * D;
            for (const NumCoder& c : num) {
                const double x = X.at(start + r, c.col);
                std::int32_t code = -1;
                if (c.kind == ColKind::Precoded) {
                    if (std::isfinite(x)) {
                        // Clamped in floating point, so any magnitude converts safely.
                        const double t = std::trunc(x);
                        code = t >= static_cast<double>(c.nb - 1) ? c.nb - 1 : (t <= 0.0 ? 0 : static_cast<std::int32_t>(t));
                    }
                } else {
                    const double v = c.kind == ColKind::Continuous && std::isfinite(x) ? (x - c.mn) / c.rg : x;
                    code = numeric_row_code(c.edges, v);
                }
                out[c.d] = code;
            }
        }
    }

    void code_rows() {
        const std::size_t D = descs.size();
        const std::size_t n_items = item_u.size();
        for (auto& d : descs) {
            d.bin_item.assign(d.bin_bkey.size(), 0);
            for (std::size_t b = 0; b < d.bin_bkey.size(); ++b) {
                if (d.bin_bkey[b] >= 0) d.bin_item[b] = td.bn2id.at(d.bin_bkey[b]);
            }
        }
        ensure_native_memory_available(
            static_cast<std::size_t>(sat_mul(sat_mul(sat_add(D, 8), 4), static_cast<std::uint64_t>(n))),
            "compact transaction output", 0.9);
        td.item_twu.assign(n_items, 0.0);
        td.RIU.assign(n_items, 0.0);
        td.transactions.reserve(static_cast<std::size_t>(n));
        std::vector<std::int32_t> buf;
        std::vector<std::int32_t> items;
        items.reserve(D);
        for (std::int64_t start = 0; start < n; start += kPrepareStripeRows) {
            const std::int64_t m = std::min(start + kPrepareStripeRows, n) - start;
            const auto mu = static_cast<std::uint64_t>(m);
            if (D > 0 && mu > std::numeric_limits<std::uint64_t>::max() / D) {
                throw NativeMemoryError("TARSEL native memory request overflows size_t in prepare_transactions stripe_codes");
            }
            ensure_native_memory_available(static_cast<std::size_t>(sat_mul(4, mu * D)),
                                           "prepare_transactions stripe buffer", 0.9);
            buf.assign(static_cast<std::size_t>(mu * D), -1);
            code_stripe(start, m, buf);
            for (std::int64_t r = 0; r < m; ++r) {
                items.clear();
                double tu = 0.0;
                const std::int32_t* row = buf.data() + static_cast<std::size_t>(r) * D;
                for (std::size_t d = 0; d < D; ++d) {
                    const std::int32_t code = row[d];
                    const ColDesc& cd = descs[d];
                    if (code < 0 || code >= static_cast<std::int32_t>(cd.bin_bkey.size())) continue;
                    if (cd.bin_bkey[static_cast<std::size_t>(code)] < 0) continue;
                    const std::int32_t id = cd.bin_item[static_cast<std::size_t>(code)];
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
    }
};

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

TransactionDataCpp prepare_transactions_cpp(const TableView& X, std::span<const std::int64_t> y, std::int32_t B,
                                            std::vector<std::string> col_names, std::span<const std::uint8_t> is_cat,
                                            std::span<const std::uint8_t> is_int, std::vector<bool> is_precoded,
                                            std::vector<std::vector<std::string>> cat_strings,
                                            std::vector<std::vector<bool>> cat_present,
                                            const std::vector<std::int32_t>* eu_pair_left,
                                            const std::vector<std::int32_t>* eu_pair_right) {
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

    Builder bld(X, B, std::move(cat_strings), std::move(cat_present));
    auto& td = bld.td;

    // Labels: the low 32 bits of each value; classes are kept dense internally, so no table is
    // sized by the largest label.
    bld.labels.resize(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        const auto l = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(y[static_cast<std::size_t>(i)])));
        if (l < 0) throw std::invalid_argument("y contains negative label at index " + std::to_string(i));
        bld.labels[static_cast<std::size_t>(i)] = l;
    }
    bld.dense = make_dense_labels(bld.labels);
    if (bld.dense.n_classes < 2) {
        throw std::invalid_argument("y must contain at least 2 distinct classes, got " + std::to_string(bld.dense.n_classes));
    }
    bld.h_labels = entropy_vec(bld.labels);
    bld.labels_d.assign(bld.labels.begin(), bld.labels.end());

    // External-utility floors from column pairs.
    bld.floor.assign(static_cast<std::size_t>(p), 0.0);
    if (eu_pair_left != nullptr && eu_pair_right != nullptr && eu_pair_left->size() == eu_pair_right->size() &&
        !eu_pair_left->empty()) {
        std::vector<double> va, vb, yl, centred, raw;
        for (std::size_t k = 0; k < eu_pair_left->size(); ++k) {
            const std::int32_t a = (*eu_pair_left)[k];
            const std::int32_t b = (*eu_pair_right)[k];
            if (a < 0 || a >= p || b < 0 || b >= p || a == b) continue;
            va.clear();
            vb.clear();
            yl.clear();
            for (std::int64_t i = 0; i < n; ++i) {
                const double xa = X.at(i, a);
                const double xb = X.at(i, b);
                if (!std::isfinite(xa) || !std::isfinite(xb)) continue;
                va.push_back(xa);
                vb.push_back(xb);
                yl.push_back(bld.labels_d[static_cast<std::size_t>(i)]);
            }
            const std::size_t l = va.size();
            if (l < 10) continue;
            double sa = 0.0, sb = 0.0;
            for (std::size_t i = 0; i < l; ++i) {
                sa += va[i];
                sb += vb[i];
            }
            const double ma = sa / static_cast<double>(l);
            const double mb = sb / static_cast<double>(l);
            centred.resize(l);
            raw.resize(l);
            for (std::size_t i = 0; i < l; ++i) {
                centred[i] = (va[i] - ma) * (vb[i] - mb);
                raw[i] = va[i] * vb[i];
            }
            const double r = std::max({std::fabs(pearson_cpp(std::span<const double>(centred), yl)),
                                       std::fabs(pearson_cpp(std::span<const double>(raw), yl)), 1e-6});
            auto& fa = bld.floor[static_cast<std::size_t>(a)];
            auto& fb = bld.floor[static_cast<std::size_t>(b)];
            fa = std::max(fa, r);
            fb = std::max(fb, r);
        }
    }

    // Names and kinds: pre-coded wins over categorical, categorical over integer.
    if (static_cast<std::int64_t>(col_names.size()) == p) {
        bld.names = std::move(col_names);
    } else {
        bld.names.resize(static_cast<std::size_t>(p));
        for (std::int64_t j = 0; j < p; ++j) bld.names[static_cast<std::size_t>(j)] = "col" + std::to_string(j);
    }
    td.is_cat_v.assign(static_cast<std::size_t>(p), false);
    td.is_int_v.assign(static_cast<std::size_t>(p), false);
    td.is_precoded_v.assign(static_cast<std::size_t>(p), false);
    std::int64_t n_cat = 0;
    for (std::size_t j = 0; j < static_cast<std::size_t>(p); ++j) {
        if (j < is_precoded.size() && is_precoded[j]) {
            td.is_precoded_v[j] = true;
        } else {
            td.is_cat_v[j] = is_cat[j] != 0;
            td.is_int_v[j] = is_int[j] != 0;
        }
        if (td.is_cat_v[j]) ++n_cat;
    }
    if (!bld.cat_strings.empty() && static_cast<std::int64_t>(bld.cat_strings.size()) != p) {
        throw std::invalid_argument("cat_raw_strs size mismatch: got " + std::to_string(bld.cat_strings.size()) +
                                    ", expected " + std::to_string(p));
    }

    // Min-max scaling of continuous columns over their finite values.
    td.col_min.assign(static_cast<std::size_t>(p), 0.0);
    td.col_range.assign(static_cast<std::size_t>(p), 1.0);
    auto kind_of = [&](std::size_t j) {
        if (td.is_precoded_v[j]) return ColKind::Precoded;
        if (td.is_cat_v[j]) return ColKind::Categorical;
        if (td.is_int_v[j]) return ColKind::Integer;
        return ColKind::Continuous;
    };
    {
        std::vector<double> mn(static_cast<std::size_t>(p), std::numeric_limits<double>::infinity());
        std::vector<double> mx(static_cast<std::size_t>(p), -std::numeric_limits<double>::infinity());
        std::vector<std::size_t> cont;
        for (std::size_t j = 0; j < static_cast<std::size_t>(p); ++j) {
            if (kind_of(j) == ColKind::Continuous) cont.push_back(j);
        }
        if (!cont.empty()) {
            for (std::int64_t i = 0; i < n; ++i) {
                for (const auto j : cont) {
                    const double x = X.at(i, static_cast<std::int64_t>(j));
                    if (!std::isfinite(x)) continue;
                    if (x < mn[j]) mn[j] = x;
                    if (x > mx[j]) mx[j] = x;
                }
            }
        }
        for (const auto j : cont) {
            if (mn[j] > mx[j]) continue;  // no finite value
            td.col_min[j] = mn[j];
            td.col_range[j] = mx[j] > mn[j] ? mx[j] - mn[j] : 1.0;
        }
    }

    bld.cache_codes = category_code_cache_allowed(n_cat, n);
    {
        std::int64_t n_num = 0;
        for (std::size_t j = 0; j < static_cast<std::size_t>(p); ++j) {
            const ColKind k = kind_of(j);
            if (k == ColKind::Continuous || k == ColKind::Integer) ++n_num;
        }
        bld.cache_bins = n_num > 0 && code_cache_fits(sat_mul(static_cast<std::uint64_t>(n_num), nu));
    }

    td.bkey_stride = static_cast<std::int32_t>(std::max<std::int64_t>(p, 10000));
    td.cat_categories.assign(static_cast<std::size_t>(p), {});
    for (std::int64_t j = 0; j < p; ++j) {
        const auto jj = static_cast<std::int32_t>(j);
        switch (kind_of(static_cast<std::size_t>(j))) {
            case ColKind::Categorical: bld.categorical_column(jj); break;
            case ColKind::Integer: bld.numeric_column(jj, true); break;
            case ColKind::Precoded: bld.precoded_column(jj); break;
            case ColKind::Continuous: bld.numeric_column(jj, false); break;
        }
    }

    // Utilities relative to the largest bin utility, kept to six decimals.
    td.item_iu.assign(bld.item_u.size(), 0.0);
    for (std::size_t k = 0; k < bld.item_u.size(); ++k) {
        const double rel = bld.u_max > 0.0 ? bld.item_u[k] / bld.u_max : 0.0;
        td.item_iu[k] = std::round(1e6 * rel) / 1e6;
    }

    bld.code_rows();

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
    return std::move(td);
}

}  // namespace tarsel

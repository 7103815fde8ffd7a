#include "transactions/column_coder.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "module/order_key.hpp"

namespace tarsel {

namespace {

bool bit_at(const std::vector<bool>& v, std::int64_t j) {
    return j < static_cast<std::int64_t>(v.size()) && v[static_cast<std::size_t>(j)];
}

template <class T>
const T* at_or_null(const std::vector<T>& v, std::int64_t j) {
    return j < static_cast<std::int64_t>(v.size()) ? &v[static_cast<std::size_t>(j)] : nullptr;
}

// The item of column j's 1-based bin b: col_bin_items when it has the bin (0 there is no item),
// else the bin-key map.
std::int32_t item_of_bin(const TransactionDataCpp& td, std::int64_t j, std::int64_t b) {
    std::int64_t id = 0;
    const auto* table = at_or_null(td.col_bin_items, j);
    if (table != nullptr && b < static_cast<std::int64_t>(table->size())) {
        id = (*table)[static_cast<std::size_t>(b)];
    } else {
        const std::int64_t key = b * static_cast<std::int64_t>(td.bkey_stride) + j;
        if (key < std::numeric_limits<std::int32_t>::min() || key > std::numeric_limits<std::int32_t>::max()) return 0;
        const auto it = td.bn2id.find(static_cast<std::int32_t>(key));
        if (it == td.bn2id.end()) return 0;
        id = it->second;
    }
    return id < 1 ? 0 : static_cast<std::int32_t>(id);
}

// The smallest x with (x - mn) / rg >= e, for finite mn, e and rg > 0: the scaled value never
// decreases as x grows (each rounding step is monotone), so the answer is found by halving the
// ordered doubles between -inf and +inf.
double raw_threshold(double e, double mn, double rg) {
    const auto at_or_above = [&](double x) { return (x - mn) / rg >= e; };
    std::uint64_t lo = order_key_bits(-std::numeric_limits<double>::infinity());  // below e
    std::uint64_t hi = order_key_bits(std::numeric_limits<double>::infinity());   // at or above e
    while (hi - lo > 1) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        if (at_or_above(from_order_key(mid))) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    return from_order_key(hi);
}

}  // namespace

template <class T>
void ColumnCoder::code_cells(const T* x, std::int64_t stride, std::int64_t n, std::int32_t* out) const {
    if (kind == ColKind::Precoded || n_bins <= 0) {
        for (std::int64_t i = 0; i < n; ++i) out[i] = code(x[i * stride]);
        return;
    }
    constexpr std::int64_t kBlock = 512;
    constexpr double kMax = std::numeric_limits<double>::max();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const bool scale = kind == ColKind::Continuous && raw_edges.empty();
    const std::span<const double> by = raw_edges.empty() ? edges : std::span<const double>(raw_edges);
    double v[kBlock];
    for (std::int64_t b = 0; b < n; b += kBlock) {
        const std::int64_t len = std::min(kBlock, n - b);
        const T* xb = x + b * stride;
        // A cell that is not finite, or scales to NaN, is NaN here and gets no code below.
        for (std::int64_t i = 0; i < len; ++i) {
            const auto xi = static_cast<double>(xb[i * stride]);
            const double y = scale ? (xi - col_min) / col_range : xi;
            v[i] = std::fabs(xi) <= kMax ? y : nan;
        }
        kbins_codes(by, std::span<const double>(v, static_cast<std::size_t>(len)), out + b);
        const std::int32_t top = n_bins - 1;
        for (std::int64_t i = 0; i < len; ++i) {
            const std::int32_t c = out[b + i] < top ? out[b + i] : top;
            out[b + i] = v[i] == v[i] ? c : -1;
        }
    }
}

template void ColumnCoder::code_cells<float>(const float*, std::int64_t, std::int64_t, std::int32_t*) const;
template void ColumnCoder::code_cells<double>(const double*, std::int64_t, std::int64_t, std::int32_t*) const;

ColKind column_kind(const TransactionDataCpp& td, std::int64_t j) {
    return column_kind(bit_at(td.is_cat_v, j), bit_at(td.is_precoded_v, j), bit_at(td.is_int_v, j));
}

ColumnCoder column_coder(const TransactionDataCpp& td, std::int64_t j) {
    ColumnCoder c;
    c.kind = column_kind(td, j);
    if (const auto* nb = at_or_null(td.nb_col, j)) c.n_bins = std::max(*nb, 0);
    if (const auto* e = at_or_null(td.all_edges, j)) c.edges = *e;
    if (const auto* m = at_or_null(td.col_min, j)) c.col_min = *m;
    if (const auto* r = at_or_null(td.col_range, j)) c.col_range = *r;
    std::size_t codes = static_cast<std::size_t>(c.n_bins);
    if (c.kind == ColKind::Categorical) {
        if (const auto* vocab = at_or_null(td.cat_categories, j)) {
            // A category listed twice keeps its last index.
            c.category_index.reserve(vocab->size());
            for (std::size_t k = 0; k < vocab->size(); ++k) {
                c.category_index.insert_or_assign((*vocab)[k], static_cast<std::int32_t>(k));
            }
            codes = std::max(codes, vocab->size());
        }
    }
    c.bin_item.resize(codes);
    for (std::size_t b = 0; b < codes; ++b) c.bin_item[b] = item_of_bin(td, j, static_cast<std::int64_t>(b) + 1);
    // With a finite range no finite value scales to NaN, so the raw edges code every cell.
    const bool finite_scale = std::isfinite(c.col_min) && std::isfinite(c.col_range) && c.col_range > 0.0;
    if (c.kind == ColKind::Continuous && finite_scale && c.edges.size() > 2) {
        c.raw_edges = raw_edges_of(c.edges, c.col_min, c.col_range);
    }
    return c;
}

std::vector<double> raw_edges_of(std::span<const double> edges, double mn, double rg) {
    std::vector<double> raw(edges.size(), 0.0);
    if (raw.empty()) return raw;
    raw.front() = -std::numeric_limits<double>::infinity();  // the outer edges are never compared
    raw.back() = std::numeric_limits<double>::infinity();
    for (std::size_t k = 1; k + 1 < edges.size(); ++k) raw[k] = raw_threshold(edges[k], mn, rg);
    return raw;
}

}  // namespace tarsel

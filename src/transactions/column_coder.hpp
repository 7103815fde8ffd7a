// One column's fitted binning as every coder of rows uses it: the training row pass, test-row
// coding and the fused fits. A value's bin code is the number of interior edges at or below it,
// clamped to the bins, after min-max scaling for a continuous column; a pre-coded value's integer
// part is its code, clamped the same way; a category's code is its index in the sorted vocabulary.
// Missing and non-finite values have code -1. No Python here.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "transactions/discretization.hpp"
#include "transactions/table.hpp"
#include "transactions/transaction.hpp"

namespace tarsel {

enum class ColKind : std::uint8_t { Categorical, Precoded, Integer, Continuous };

// A store's column kind from its marks, in this precedence: categorical, pre-coded, integer,
// continuous. (Preparation lets a pre-coded mark clear the other two before the store keeps them.)
constexpr ColKind column_kind(bool categorical, bool precoded, bool integer) {
    if (categorical) return ColKind::Categorical;
    if (precoded) return ColKind::Precoded;
    if (integer) return ColKind::Integer;
    return ColKind::Continuous;
}

// Column j's kind in td; a mask shorter than j + 1 leaves its mark unset.
ColKind column_kind(const TransactionDataCpp& td, std::int64_t j);

struct ColumnCoder {
    ColKind kind = ColKind::Continuous;
    std::int32_t n_bins = 0;        // numeric codes are 0 .. n_bins - 1
    std::span<const double> edges;  // ascending; integer columns in raw units, continuous ones scaled
    double col_min = 0.0;           // continuous columns: x becomes (x - col_min) / col_range
    double col_range = 1.0;
    std::vector<std::int32_t> bin_item;                           // per code, its item id; 0 for none
    std::unordered_map<std::string, std::int32_t> category_index;  // category -> code
    // A continuous column's edges moved back to raw units (column_coder fills it; empty otherwise):
    // a raw value is at or above raw_edges[k] exactly when its scaled value is at or above edges[k],
    // so cells are coded without scaling them.
    std::vector<double> raw_edges;

    // The code of a numeric cell (T is float or double, widened exactly); -1 when x is not finite,
    // when its scaled value is not a number, or when the column has no bins.
    template <class T>
    std::int32_t code(T value) const {
        const auto x = static_cast<double>(value);
        if (!std::isfinite(x) || n_bins <= 0) return -1;
        if (kind == ColKind::Precoded) {
            // Clamped while still floating point, so any magnitude converts safely.
            const double t = std::trunc(x);
            if (t >= static_cast<double>(n_bins - 1)) return n_bins - 1;
            return t <= 0.0 ? 0 : static_cast<std::int32_t>(t);
        }
        std::int32_t b = 0;
        if (!raw_edges.empty()) {
            b = kbins_code(raw_edges, x);
        } else {
            const double v = kind == ColKind::Continuous ? (x - col_min) / col_range : x;
            if (std::isnan(v)) return -1;
            b = kbins_code(edges, v);
        }
        return b < n_bins ? b : n_bins - 1;
    }

    // code() of n numeric cells x[0], x[stride], .. x[(n - 1) x stride], into out[0 .. n - 1]; many
    // cells at once, as kbins_codes counts edges.
    template <class T>
    void code_cells(const T* x, std::int64_t stride, std::int64_t n, std::int32_t* out) const;

    // The code of a category, -1 outside the vocabulary.
    std::int32_t code_category(const std::string& category) const {
        const auto it = category_index.find(category);
        return it == category_index.end() ? -1 : it->second;
    }
    // The code of row i of a categorical column, -1 when the cell is missing.
    std::int32_t code(const CatColumn& column, std::int64_t i) const {
        const std::string* s = column.cell(i);
        return s == nullptr ? -1 : code_category(*s);
    }

    // The item of a code, 0 for a code without one (or -1).
    std::int32_t item(std::int32_t code) const {
        return code >= 0 && static_cast<std::size_t>(code) < bin_item.size() ? bin_item[static_cast<std::size_t>(code)]
                                                                             : 0;
    }
};

// A continuous column's edges in raw units: entry k is the smallest x whose scaled value
// (x - mn) / rg is at or above edges[k], so a finite x is at or above it exactly when its scaled
// value is at or above edges[k]; the outer entries are -inf and +inf. mn and rg finite, rg > 0.
std::vector<double> raw_edges_of(std::span<const double> edges, double mn, double rg);

// Column j's coder from a fitted store, reading each per-column table only below its length. Its
// items come from col_bin_items where that table has the bin, else from the bin-key map. The
// coder views td's edges: td must outlive it.
ColumnCoder column_coder(const TransactionDataCpp& td, std::int64_t j);

}  // namespace tarsel

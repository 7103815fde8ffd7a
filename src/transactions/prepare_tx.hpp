// Transaction preparation: a training table (numeric, integer, pre-coded and categorical columns)
// becomes a TransactionDataCpp with items, item labels, utilities and one transaction per row.
// No Python here; runs with the interpreter lock released. Columns are prepared in parallel, then
// numbered in column order; rows are coded in parallel, and every floating-point sum keeps the order
// of one serial pass, so the store does not depend on the thread count.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "transactions/table.hpp"
#include "transactions/transaction.hpp"

namespace tarsel {

// Rows coded per stripe, so the code buffer stays at most this many rows x descriptors.
inline constexpr std::int64_t kPrepareStripeRows = 100000;
// The preparation runs on the team from this many rows on, else on the calling thread.
inline constexpr std::int64_t kPrepareParallelMinRows = 4096;

// Distinct non-NaN values, counted exactly below `limit` and reported as `limit` from there on: a
// bin-count choice only needs to know whether the column has more values than bins.
std::int32_t count_distinct_capped(std::span<const double> v, std::int32_t limit);

// The same over the n values value(0), value(1), ... (doubles), read in order until `limit` of them
// are seen, so a column's values need not be made first when the first rows reach the limit.
template <class Value>
std::int32_t count_distinct_capped_by(std::size_t n, Value&& value, std::int32_t limit) {
    if (limit <= 0) return 0;
    const std::size_t cap = std::min(static_cast<std::size_t>(limit), n);
    // A short list is searched faster than hashed; a long one (a large fixed bin count) is hashed.
    // Both count -0.0 and 0.0 as one value.
    if (cap <= 64) {
        std::vector<double> seen;
        seen.reserve(cap);
        for (std::size_t i = 0; i < n; ++i) {
            const double x = value(i);
            if (std::isnan(x)) continue;
            if (std::find(seen.begin(), seen.end(), x) != seen.end()) continue;
            seen.push_back(x);
            if (seen.size() >= cap) break;
        }
        return static_cast<std::int32_t>(seen.size());
    }
    std::unordered_set<double> seen;
    seen.reserve(cap);
    for (std::size_t i = 0; i < n; ++i) {
        const double x = value(i);
        if (std::isnan(x)) continue;
        seen.insert(x);
        if (seen.size() >= cap) break;
    }
    return static_cast<std::int32_t>(seen.size());
}

// overflow_error "column <name> (index <j>) has <nb> bins or categories, too many for the 32-bit bin
// key range" when column j's largest bin key, nb x stride + j, does not fit a signed 32-bit int.
void check_bin_key_range(const std::string& name, std::int64_t j, std::int64_t nb, std::int64_t stride);

// Whether codes found while binning may be kept for the row pass (`bytes` of them): always without
// a known budget, otherwise only when half the budget leaves that much room above the resident size.
bool code_cache_fits(std::uint64_t bytes);

// The categorical decision: n_cat x 4 x n_rows bytes; never without a categorical column.
bool category_code_cache_allowed(std::int64_t n_cat_cols, std::int64_t n_rows);

// X: the table (categorical columns are placeholders, not read). y: one label per row (its low 32
// bits are the class). B: bins per numeric column, -1 = automatic, else 2 .. 100. col_names: used
// when there are exactly n_cols of them, else col0, col1, ... is_cat / is_int: one byte per column.
// is_precoded: bits (shorter = the rest not pre-coded). cat_strings / cat_present: [column][row]
// raw categories and presence bits (empty, or one entry per column). eu_pair_left / eu_pair_right:
// both null or both set; column pairs whose product's correlation with y floors both columns'
// weights.
TransactionDataCpp prepare_transactions_cpp(const TableView<double>& X, std::span<const std::int64_t> y,
                                            std::int32_t B, std::vector<std::string> col_names,
                                            std::span<const std::uint8_t> is_cat, std::span<const std::uint8_t> is_int,
                                            std::vector<bool> is_precoded, CatStrings cat_strings,
                                            CatPresent cat_present, const std::vector<std::int32_t>* eu_pair_left,
                                            const std::vector<std::int32_t>* eu_pair_right);

}  // namespace tarsel

// One column of the general fused fit prepared on its own: its bins or categories, the raw utility
// of each (an item where it is above 0), the store entries it leaves behind, when asked the scores
// of its original features, and the code of every row (categorical columns always, numeric ones when
// the budget allows: the codes its store's coder gives, so the row passes need not code it again). The fit makes the items;
// nothing here touches the store. No pybind11.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fused_l1/fused_types.hpp"
#include "fused_l1/l1_codes.hpp"
#include "fused_l1/l1_select.hpp"
#include "transactions/table.hpp"

namespace tarsel {

// What every column function reads besides its column.
struct L1ColumnContext {
    const L1Labels& labels;
    std::int64_t n = 0;
    std::int32_t B = 2;            // bin-count request for continuous and integer columns (-1 = automatic)
    std::int32_t bkey_stride = 10000;
    bool scores = false;           // also score the column's original features
    bool keep_bins = false;        // keep numeric bins (columns below kNoCachedBin bins) likewise
};

struct L1Column {
    bool categorical = false;
    std::int32_t nb = 0;               // bins or categories
    std::vector<double> all_edges;     // scaled (continuous), raw (integer), bin indices (pre-coded, adaptive)
    std::vector<double> bin_factors;
    double corr = 0.0;
    double col_min = 0.0;              // continuous columns only; 0 and 1 elsewhere
    double col_range = 1.0;
    std::vector<std::string> categories;      // categorical: the vocabulary, byte-wise ascending
    std::vector<double> utility;              // per bin or category, raw; an item where above 0
    std::vector<std::int32_t> cached_codes;   // categorical: per row, -1 when missing
    std::vector<std::int32_t> code_rows;      // categorical: per category, its rows
    std::vector<std::int32_t> code_classes;   // categorical: per category, its class counts (n_classes each)
    std::vector<std::uint8_t> cached_bins;    // numeric: per row, kNoCachedBin when missing (when kept)
    std::vector<std::string> score_names;     // original features of the column, in order
    std::vector<double> scores;               // their gains in nats

    // The item label of bin or category b: "<name>=<category>", or "<name>=[lo,hi]" with the bin's
    // bounds in raw units (bin indices for pre-coded and adaptive columns) and 3 decimals.
    std::string label(const std::string& name, std::size_t b) const;
};

// Raw cells interned: one column (n cells, or none without data; a column with fewer cells than
// rows is refused), or every column, each released once it is read.
CatCodes l1_intern_cat_column(const CatColumn& cells, std::int64_t j, std::int64_t n);
CatCodeColumns l1_intern_cat_columns(CatStrings strings, CatPresent present, std::int64_t n);

// Categorical column: its vocabulary sorted byte-wise (the codes follow), each category's NMI with
// the labels (damped to 5 % unless its mean label is above the overall mean) and, with scores,
// one-hot gains plus a "<NA>" one when some cell is missing.
L1Column l1_categorical_column(CatCodes cells, const std::string& name, std::int64_t j, const L1ColumnContext& ctx);

// Adaptively binned column: the raw edges of its selection code the raw values; the store sees bin
// indices. Edges of fewer than two values give no bin.
L1Column l1_adaptive_column(std::span<const double> values, std::span<const double> edges, const std::string& name,
                            std::int64_t j, const L1ColumnContext& ctx);
L1Column l1_adaptive_column(std::span<const float> values, std::span<const double> edges, const std::string& name,
                            std::int64_t j, const L1ColumnContext& ctx);

// Pre-coded column: one bin per code up to the largest integer part of the finite values.
L1Column l1_precoded_column(std::span<const double> values, const std::string& name, std::int64_t j,
                            const L1ColumnContext& ctx);
L1Column l1_precoded_column(std::span<const float> values, const std::string& name, std::int64_t j,
                            const L1ColumnContext& ctx);

// Continuous (min-max scaled) or integer (raw) column: equal-frequency bins of the finite values,
// from the raw values (float ones widened).
L1Column l1_numeric_column(std::span<const double> values, bool integer, const std::string& name, std::int64_t j,
                           const L1ColumnContext& ctx);
L1Column l1_numeric_column(std::span<const float> values, bool integer, const std::string& name, std::int64_t j,
                           const L1ColumnContext& ctx);
L1Column l1_numeric_column(const std::vector<double>& values, bool integer, const std::string& name, std::int64_t j,
                           const L1ColumnContext& ctx);

}  // namespace tarsel

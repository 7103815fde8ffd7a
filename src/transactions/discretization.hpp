// Equal-frequency binning and bin-count choice for numeric columns. Pure functions, no Python.
//
// Edges are ascending and distinct, at least two; bin b lies between edges[b] and edges[b + 1].
// The code of a value is the number of interior edges (all but the first and last) <= the value.
// Missing values are NaN. They sort after every number and take no part in the edges, so a column
// with missing values has the edges of the same column without those rows; a NaN value gets the
// highest code.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "transactions/math.hpp"

namespace tarsel {

struct KBinsResult {
    std::vector<std::int32_t> codes;  // one per value, input order
    std::vector<double> edges;
};

// Edges of nb equal-frequency bins over ascending values by linear interpolation between order
// statistics: q = (i * (100 / nb)) / 100 * (N - 1), edge = v[q] + (q - floor q) * (v[q + 1] - v[q]);
// sorted, exact duplicates dropped; 0, 1 for no values; v[0], v[0] + 1e-9 when one edge remains.
// nb >= 1.
std::vector<double> kbins_edges_from_sorted_linear(std::span<const double> sorted, std::int32_t nb);

// Equal-frequency edges of the finite values and the code of every value. nb >= 1.
KBinsResult kbins_cpp(std::span<const double> values, std::int32_t nb);

// The edges of kbins_cpp alone. Only the order statistics the edge formula reads are placed, from
// buckets of the values' range, so the column is not copied (nor sorted).
std::vector<double> kbins_edges(std::span<const double> values, std::int32_t nb);

// How many values are finite, and the smallest and largest of them (negative zero made positive).
struct FiniteRange {
    std::size_t count = 0;
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
};
FiniteRange finite_range(std::span<const double> values);

// kbins_edges of values whose finite range is known (finite_range of them).
std::vector<double> kbins_edges(std::span<const double> values, std::int32_t nb, const FiniteRange& range);

// The pieces of kbins_edges over the N finite values: the positions (ascending, distinct) of the order
// statistics the edge formula reads for nb bins, and the edges from the order statistics at them.
std::vector<std::size_t> kbins_edge_positions(std::size_t N, std::int32_t nb);
std::vector<double> kbins_edges_from_statistics(std::size_t N, std::int32_t nb, std::span<const std::size_t> pos,
                                                std::span<const double> stat);

// The order statistics (as doubles, negative zero made positive) at the given ascending positions of
// the finite values (float ones widened), all of which lie in [lo, hi], hi > lo: counted into buckets of
// equal width over the range, the buckets holding a position gathered and resolved by selection,
// exactly what a full sort would put there. For float and double.
template <class T>
std::vector<double> order_statistics_by_range(std::span<const T> values, double lo, double hi,
                                              std::span<const std::size_t> pos);

// A column as its binning reads it, in place: each finite x becomes (x - mn) / rg when `scale`
// (stays x otherwise), every other value NaN.
void binning_values(std::span<double> v, double mn, double rg, bool scale);

// Bin count to ask kbins_cpp for. B != -1: B bounded to [2, n_distinct - 1], at least 2.
// B = -1: the count in 2 .. 20 (each bounded the same way) whose codes give the largest information
// gain in nats, the first on ties, 2 when no gain is above 0. n_cls is only a size hint.
std::int32_t choose_nb_cpp(std::span<const double> values, std::span<const std::int32_t> labels, std::int32_t n_cls,
                           std::int32_t B, std::int32_t n_distinct);

// choose_nb_cpp with the labels already dense (make_dense_labels) and their entropy_vec, for
// callers that choose counts for many columns with the same labels.
std::int32_t choose_nb_dense(std::span<const double> values, const DenseLabels& labels, double h_labels,
                             std::int32_t B, std::int32_t n_distinct);

// The finite values of a column, ascending (negative zero made positive): what kbins_cpp sorts.
std::vector<double> sorted_finite(std::span<const double> values);

// The same choice and binning over a column sorted once by sorted_finite: the automatic choice
// bins every count from this one copy, and kbins_from_sorted gives exactly kbins_cpp's result.
std::int32_t choose_nb_sorted(std::span<const double> values, std::span<const double> sorted,
                              const DenseLabels& labels, double h_labels, std::int32_t B, std::int32_t n_distinct);
KBinsResult kbins_from_sorted(std::span<const double> values, std::span<const double> sorted, std::int32_t nb);

// Elbow stop over the candidate counts (caller's order) on the finite values: each candidate is
// scored by the gain in bits of nearest-rank bins, and the walk stops at the first candidate whose
// relative gain increase over the previous one is below ratio, choosing the previous one. Fills
// gains (one per candidate tried) and edges (linear edges of the chosen count); returns the count.
// Labels outside 0 .. n_cls - 1 are left out of the class counts but count as rows.
std::int32_t elbow_stop_nb_cpp(std::span<const double> values, std::span<const std::int32_t> labels,
                               std::int32_t n_cls, std::span<const std::int32_t> candidates, double ratio,
                               std::vector<double>& edges, std::vector<double>& gains);

// One sampled row of a column for the elbow stop (12 bytes: no padding).
struct [[gnu::packed]] ValueLabel {
    double value;
    std::int32_t label;
};

// elbow_stop_nb_cpp over rows the caller gathered (non-finite values included), which it reorders
// and relabels in place instead of copying them: the same choice, edges and gains.
std::int32_t elbow_stop_nb_inplace(std::span<ValueLabel> rows, std::int32_t n_cls,
                                   std::span<const std::int32_t> candidates, double ratio, std::vector<double>& edges,
                                   std::vector<double>& gains);

// A column's rows with their classes as choose_nb_auto_sorted_rows reads them: the finite values
// ascending (negative zero made positive, as the binning sorts them), then the others; returns the
// rows and sets n_finite. Large columns are sorted by radix on the values' order keys.
std::vector<ValueLabel> sort_rows_by_value(std::span<const double> values, std::span<const std::int32_t> classes,
                                           std::size_t& n_finite);

// The automatic choice of choose_nb_cpp (B = -1) over the column's rows sorted once: the finite
// values ascending (n_finite rows, negative zero made positive) then the missing rows, each with its
// dense class (-1: none). Each count's bins are contiguous ranges of these rows, counted per class
// there instead of coding every row: the same gains, the same choice.
std::int32_t choose_nb_auto_sorted_rows(std::span<const ValueLabel> rows, std::size_t n_finite,
                                        std::int32_t n_classes, double h_labels, std::int32_t n_distinct);

// kbins_from_sorted with the finite values read from such rows.
KBinsResult kbins_from_sorted_rows(std::span<const double> values, std::span<const ValueLabel> finite_rows,
                                   std::int32_t nb);

// The code of x for edges (interior edges <= x); NaN gets the highest code. Inline: every coder
// of rows calls it once per cell.
inline std::int32_t kbins_code(std::span<const double> edges, double x) {
    if (edges.size() <= 2) return 0;
    const double* first = edges.data() + 1;
    const std::size_t m = edges.size() - 2;  // interior edges
    if (std::isnan(x)) return static_cast<std::int32_t>(m);
    // The count of interior edges <= x. A few edges are all compared (independent compares the
    // compiler can vectorise); more are halved branch-free, each step waiting on the last load.
    if (m <= 16) {
        std::int32_t c = 0;
        for (std::size_t k = 0; k < m; ++k) c += first[k] <= x ? 1 : 0;
        return c;
    }
    const double* b = first;
    std::size_t len = m;
    while (len > 1) {
        const std::size_t half = len / 2;
        b = (b[half] <= x) ? b + half : b;
        len -= half;
    }
    return static_cast<std::int32_t>((b - first) + (*b <= x ? 1 : 0));
}

// kbins_code of every value: out[i] for values[i]. For a few interior edges the edges at or below
// each value are counted, which gives the same codes as the search without its chain of dependent
// loads, many values at once.
void kbins_codes(std::span<const double> edges, std::span<const double> values, std::int32_t* out);

}  // namespace tarsel

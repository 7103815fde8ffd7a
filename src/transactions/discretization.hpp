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
// The finite range of two sets of values together.
FiniteRange merged_range(const FiniteRange& a, const FiniteRange& b);

// kbins_edges of values whose finite range is known (finite_range of them).
std::vector<double> kbins_edges(std::span<const double> values, std::int32_t nb, const FiniteRange& range);

// The ascending, distinct positions of N ascending values that the edge formula of nb bins reads.
std::vector<std::size_t> kbins_edge_positions(std::size_t N, std::int32_t nb);

// The edges of nb bins over N ascending values from the values at kbins_edge_positions(N, nb)
// (stat[k] at pos[k]): exactly kbins_edges_from_sorted_linear of the whole sorted column.
std::vector<double> kbins_edges_from_statistics(std::size_t N, std::int32_t nb, std::span<const std::size_t> pos,
                                                std::span<const double> stat);

// Equal-width buckets over [lo, hi]: a value's bucket never decreases as the value grows, so a
// bucket's values lie between those of the buckets below and above it. Values below lo (and NaN)
// are in bucket 0, values above hi in the last; an empty or unbounded range is one bucket.
struct ValueBuckets {
    double lo = 0.0;
    double scale = 0.0;  // buckets per unit; 0 puts every value in bucket 0
    double last = 0.0;   // the last bucket's index
    std::size_t count = 1;

    ValueBuckets() = default;
    ValueBuckets(double lo_value, double hi_value, std::size_t n);

    // Without a branch: the position in the range, bounded to [0, last] (NaN to 0), truncated.
    std::size_t of(double x) const {
        double t = (x - lo) * scale;
        t = t > 0.0 ? t : 0.0;
        t = t < last ? t : last;
        return static_cast<std::size_t>(static_cast<std::int64_t>(t));
    }
};

// Each value's bucket under `buckets` (at most 65535 of them) into ids, `missing` (not one of them)
// for a value that is not finite, and each bucket >> shift counted in counts[0 .. (buckets.count >>
// shift) - 1]; the missing values are counted in the entry after those.
void bucket_numbers(std::span<const double> x, const ValueBuckets& buckets, std::uint16_t missing, int shift,
                    std::uint16_t* ids, std::uint32_t* counts);

// Order statistics from bucket counts: which bucket holds each wanted position, and which buckets
// must be looked into. The caller gathers the values of those buckets (finite, negative zero made
// positive) and select_in_buckets picks the wanted ones; any order of the gathered values gives
// the same result, exactly what a full sort would put at those positions.
struct BucketSelection {
    std::vector<std::size_t> pos;        // the wanted positions, ascending
    std::vector<std::uint64_t> start;    // per bucket, the position of its first value
    std::vector<std::size_t> bucket_of;  // per wanted position, its bucket
    std::vector<std::size_t> buckets;    // the buckets holding a wanted position, ascending
    std::vector<std::int32_t> slot;      // per bucket, its index in `buckets`, -1 when none

    std::uint64_t bucket_size(std::size_t t) const { return start[buckets[t] + 1] - start[buckets[t]]; }
};
BucketSelection plan_bucket_selection(std::span<const std::uint64_t> counts, std::span<const std::size_t> pos);
// The value at each planned position; parts[t] holds the values of bucket sel.buckets[t] and is
// reordered.
std::vector<double> select_in_buckets(const BucketSelection& sel, std::vector<std::vector<double>>& parts);

// The order statistics (as doubles, negative zero made positive) at the given ascending positions of
// the finite values (float ones widened), all of which lie in [lo, hi]: counted into equal-width
// ValueBuckets over the range, the buckets holding a position gathered and resolved by
// select_in_buckets, exactly what a full sort would put there. For float and double.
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
// gains (one per candidate tried) and edges (linear edges of the chosen count; over N finite values
// a count above both N - 1 and 65536 gets those of the larger of the two, since more bins would only
// interpolate more edges between the same two values); returns the count. Labels outside 0 .. n_cls - 1 are left out of the class counts but
// count as rows. Time and memory follow the values, not the size of a candidate.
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

// Labels in 0 .. n_cls - 1 numbered densely in ascending order, every other label -1, in place;
// returns the number of classes. Nothing is sized by n_cls beyond a table bounded by the labels.
std::int32_t dense_sample_classes(std::span<std::int32_t> labels, std::int32_t n_cls);

// The elbow stop over rows that are already what elbow_stop_nb_inplace makes of its rows: finite
// values with negative zero made positive, labels numbered by dense_sample_classes (n_classes of
// them). Reorders the rows; the same choice, edges and gains.
std::int32_t elbow_stop_finite_rows(std::span<ValueLabel> rows, std::int32_t n_classes,
                                    std::span<const std::int32_t> candidates, double ratio, std::vector<double>& edges,
                                    std::vector<double>& gains);

// Finite rows (no negative zero) sorted by value ascending; equal values in no fixed order.
void sort_finite_rows(std::span<ValueLabel> rows);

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

// The count of the m ascending edges e[0 .. m - 1] at or below each of the n values v (NaN: none),
// into out: by edge over a block of values, so that several values are compared at once (for a few
// dozen edges this beats a search per value).
void count_edges_at_or_below(const double* e, std::size_t m, const double* v, std::size_t n, std::int32_t* out);

}  // namespace tarsel

#include "fused_l1/adaptive_bins.hpp"

#include <cstddef>
#include <numeric>
#include <random>
#include <utility>

#include "fused_l1/l1_kernels.hpp"
#include "module/guards.hpp"
#include "module/omp_region.hpp"
#include "module/seeded_shuffle.hpp"
#include "transactions/discretization.hpp"
#include "transactions/math.hpp"

namespace tarsel {

namespace {

constexpr std::uint64_t kBucketSeedOffset = 0x9E3779B97F4A7C15ULL;
constexpr std::uint64_t kBucketSeedStride = 0xBF58476D1CE4E5B9ULL;

std::vector<std::int32_t> every_row(std::size_t n) {
    std::vector<std::int32_t> rows(n);
    std::iota(rows.begin(), rows.end(), 0);
    return rows;
}

// The rows of every non-empty bucket, ascending within a bucket, buckets by ascending index.
struct Buckets {
    std::vector<std::int32_t> rows;
    std::vector<std::size_t> start;     // bucket d holds rows[start[d] .. start[d + 1])
    std::vector<std::int32_t> index;    // the bucket index j of bucket d (seeds the shuffle)
};

Buckets bucket_rows(std::span<const std::int32_t> y32, std::int32_t n_cls) {
    const std::int64_t a = std::max<std::int64_t>(n_cls, 1);
    std::vector<std::int32_t> bucket(y32.size());
    for (std::size_t i = 0; i < y32.size(); ++i) {
        const std::int64_t y = y32[i];
        bucket[i] = static_cast<std::int32_t>(y >= 0 && y < a ? y : a);
    }
    // Dense numbering of the buckets present, in ascending bucket order: nothing is sized by a.
    const DenseLabels dense = make_dense_labels(bucket);
    Buckets b;
    b.index = dense.values;
    b.start.assign(static_cast<std::size_t>(dense.n_classes) + 1, 0);
    for (const std::int32_t d : dense.ids) ++b.start[static_cast<std::size_t>(d) + 1];
    std::partial_sum(b.start.begin(), b.start.end(), b.start.begin());
    std::vector<std::size_t> next(b.start.begin(), b.start.end() - 1);
    b.rows.resize(y32.size());
    for (std::size_t i = 0; i < dense.ids.size(); ++i) {
        b.rows[next[static_cast<std::size_t>(dense.ids[i])]++] = static_cast<std::int32_t>(i);
    }
    return b;
}

// ceil(m x frac) in double, then at least 1 and at most m (m = 10, frac = 0.3 takes 4).
std::size_t bucket_take(std::size_t m, double frac) {
    const double t = std::ceil(static_cast<double>(m) * frac);
    if (!(t >= 1.0)) return 1;
    if (t >= static_cast<double>(m)) return m;
    return static_cast<std::size_t>(t);
}

std::vector<std::int32_t> numeric_columns(std::int64_t p, std::span<const std::uint8_t> is_cat) {
    std::vector<std::int32_t> cols;
    for (std::int64_t j = 0; j < p; ++j) {
        if (static_cast<std::size_t>(j) >= is_cat.size() || is_cat[static_cast<std::size_t>(j)] == 0) {
            cols.push_back(static_cast<std::int32_t>(j));
        }
    }
    return cols;
}

// The sampled rows and their labels as classes of the elbow stop (dense, -1: none), shared by
// every column.
struct LabelledSample {
    std::vector<std::int32_t> rows;
    std::vector<std::int32_t> classes;
    std::int32_t n_classes = 0;
};

LabelledSample labelled_sample(std::span<const std::int64_t> y, std::int64_t n, std::int32_t n_cls, double frac,
                               std::uint64_t seed) {
    const std::vector<std::int32_t> y32 = labels_low32(y, n);
    LabelledSample s;
    s.rows = stratified_adaptive_rows(y32, n_cls, frac, seed);
    s.classes.resize(s.rows.size());
    for (std::size_t t = 0; t < s.rows.size(); ++t) s.classes[t] = y32[static_cast<std::size_t>(s.rows[t])];
    s.n_classes = dense_sample_classes(s.classes, n_cls);
    return s;
}

// Numeric columns are chosen for in groups, each gathered by one thread in one pass over the
// sampled rows: a row's cache line then serves the group's columns instead of being read again for
// each. The groups shrink towards the end, so that the dynamic schedule still evens out the threads
// (no thread waits for another between gathering and choosing), and the lists the team holds at
// once stay within kGatheredColumnsPerTeam columns: a group has at most that many over the team's
// threads, at most kMaxGroupColumns and at least one.
constexpr std::int64_t kMaxGroupColumns = 8;
constexpr std::int64_t kGatheredColumnsPerTeam = 16;
// Sampled rows between a row's prefetch and its gather.
constexpr std::size_t kGatherAhead = 32;

// The groups [start[i], start[i + 1]) of k columns for a team of `threads`: each takes the
// remaining columns over twice the team, bounded as above.
std::vector<std::int64_t> column_groups(std::int64_t k, std::int64_t threads) {
    const std::int64_t cap = std::clamp<std::int64_t>(kGatheredColumnsPerTeam / threads, 1, kMaxGroupColumns);
    std::vector<std::int64_t> start = {0};
    while (start.back() < k) {
        const std::int64_t rest = k - start.back();
        start.push_back(start.back() + std::clamp<std::int64_t>(rest / (2 * threads), 1, cap));
    }
    return start;
}

// The finite sampled values of the columns cols with their classes (negative zero made positive),
// one list per column, in one pass over the sampled rows.
template <class T>
void gather_finite(const TableRef<T>& X, std::span<const std::int32_t> cols, const LabelledSample& s,
                   std::vector<std::vector<ValueLabel>>& out) {
    const std::size_t g = cols.size();
    std::size_t m[kMaxGroupColumns] = {};
    ValueLabel* dst[kMaxGroupColumns] = {};
    for (std::size_t q = 0; q < g; ++q) {
        out[q].resize(s.rows.size());
        dst[q] = out[q].data();
    }
    const std::size_t n = s.rows.size();
    for (std::size_t t = 0; t < n; ++t) {
        // A sample with gaps between its rows defeats the hardware's stride detection: ask ahead.
        if (t + kGatherAhead < n) {
            const T* ahead = X.row(s.rows[t + kGatherAhead]);
            __builtin_prefetch(ahead + cols[0]);
            __builtin_prefetch(ahead + cols[g - 1]);
        }
        const T* row = X.row(s.rows[t]);
        const std::int32_t cls = s.classes[t];
        for (std::size_t q = 0; q < g; ++q) {
            const auto x = static_cast<double>(row[cols[q]]);
            dst[q][m[q]] = {x + 0.0, cls};
            m[q] += std::isfinite(x) ? 1 : 0;
        }
    }
    for (std::size_t q = 0; q < g; ++q) out[q].resize(m[q]);
}

// The choice for every numeric column on the sampled rows; no code matrix.
template <class T>
AdaptiveBinResult select_columns(const TableRef<T>& X, std::span<const std::int64_t> y, std::int32_t n_cls,
                                 std::span<const std::uint8_t> is_cat, std::span<const std::int32_t> candidates,
                                 double ratio, double frac, std::uint64_t seed) {
    const LabelledSample sample = labelled_sample(y, X.n_rows, n_cls, frac, seed);
    AdaptiveBinResult out;
    out.n_rows = static_cast<std::int32_t>(X.n_rows);
    out.num_col_indices = numeric_columns(X.n_cols, is_cat);
    const auto k = static_cast<std::int64_t>(out.num_col_indices.size());
    out.n_num_cols = static_cast<std::int32_t>(k);
    out.cols.resize(static_cast<std::size_t>(k));
    const bool parallel = k >= kAdaptiveMinParallelCols;
    const std::vector<std::int64_t> start = column_groups(k, parallel ? omp_get_max_threads() : 1);
    const auto groups = static_cast<std::int64_t>(start.size()) - 1;
    OmpRegion region;
    parallel_for_each(
        region, groups, parallel, Schedule::Dynamic, 1,
        [] { return std::vector<std::vector<ValueLabel>>(static_cast<std::size_t>(kMaxGroupColumns)); },
        [&](std::vector<std::vector<ValueLabel>>& rows, std::int64_t g) {
            const auto c0 = static_cast<std::size_t>(start[static_cast<std::size_t>(g)]);
            const auto c1 = static_cast<std::size_t>(start[static_cast<std::size_t>(g) + 1]);
            gather_finite(X, std::span<const std::int32_t>(out.num_col_indices).subspan(c0, c1 - c0), sample, rows);
            for (std::size_t c = c0; c < c1; ++c) {
                ColAdaptResult& r = out.cols[c];
                r.chosen_b =
                    elbow_stop_finite_rows(rows[c - c0], sample.n_classes, candidates, ratio, r.edges, r.ig_scores);
            }
        });
    region.rethrow_if_failed();
    return out;
}

// Rows pre-coded together: a block's cells of one column are compared with that column's edges at
// once, and the block's rows stay in the first cache levels while every column is coded.
constexpr std::int64_t kPrecodeBlockRows = 128;
// Up to this many interior edges a cell's code is counted (every edge compared); beyond, searched.
constexpr std::size_t kCountedEdges = 32;

// The codes of rows [i0, i1) of every numeric column, into their row-major cells.
void precode_block(const TableRef<double>& X, const AdaptiveBinResult& r, std::int64_t i0, std::int64_t i1,
                   std::int32_t* codes) {
    const std::size_t k = r.cols.size();
    const auto len = static_cast<std::size_t>(i1 - i0);
    double x[kPrecodeBlockRows];
    std::int32_t at_or_below[kPrecodeBlockRows];
    for (std::size_t c = 0; c < k; ++c) {
        const ColAdaptResult& col = r.cols[c];
        const std::int32_t j = r.num_col_indices[c];
        for (std::size_t t = 0; t < len; ++t) x[t] = X.at(i0 + static_cast<std::int64_t>(t), j);
        const std::size_t m = col.edges.size() >= 3 ? col.edges.size() - 2 : 0;  // interior edges
        std::int32_t* out = codes + static_cast<std::size_t>(i0) * k + c;
        if (m > kCountedEdges) {
            for (std::size_t t = 0; t < len; ++t) out[t * k] = adaptive_code(col.edges, col.chosen_b, x[t]);
            continue;
        }
        if (m > 0) {
            count_edges_at_or_below(col.edges.data() + 1, m, x, len, at_or_below);
        } else {
            std::fill(at_or_below, at_or_below + len, 0);
        }
        for (std::size_t t = 0; t < len; ++t) {
            out[t * k] = std::isfinite(x[t]) ? std::max(0, std::min(at_or_below[t], col.chosen_b - 1)) : -1;
        }
    }
}

// Every row of every numeric column coded by its column's choice, after the memory guard agreed.
void precode_rows(const TableRef<double>& X, AdaptiveBinResult& r) {
    const auto n = static_cast<std::int64_t>(r.n_rows);
    const auto k = static_cast<std::int64_t>(r.n_num_cols);
    const std::size_t cells = static_cast<std::size_t>(std::max<std::int64_t>(k, 0)) * static_cast<std::size_t>(n);
    ensure_native_memory_available(cells * sizeof(std::int32_t),
                                   "select_adaptive_bins_cpp X_codes_flat_int32(n=" + std::to_string(n) +
                                       ", n_num_cols=" + std::to_string(k) + ")",
                                   0.9);
    // Every cell is written by the loop below (-1 where the value is not finite).
    r.X_codes_flat.resize(cells);
    if (k < 1) return;
    const std::int64_t blocks = (n + kPrecodeBlockRows - 1) / kPrecodeBlockRows;
    OmpRegion region;
    parallel_for_each(
        region, blocks, n >= kAdaptiveMinParallelRows, Schedule::Static, 0, [] { return 0; },
        [&](int&, std::int64_t b) {
            const std::int64_t i0 = b * kPrecodeBlockRows;
            precode_block(X, r, i0, std::min(n, i0 + kPrecodeBlockRows), r.X_codes_flat.data());
        });
    region.rethrow_if_failed();
}

}  // namespace

std::vector<std::int32_t> stratified_adaptive_rows(std::span<const std::int32_t> y32, std::int32_t n_cls, double frac,
                                                   std::uint64_t seed) {
    if (!(frac > 0.0 && frac < 1.0)) return every_row(y32.size());
    if (y32.empty()) return {};
    Buckets b = bucket_rows(y32, n_cls);
    std::vector<std::int32_t> sample;
    for (std::size_t d = 0; d + 1 < b.start.size(); ++d) {
        const std::span<std::int32_t> rows(b.rows.data() + b.start[d], b.start[d + 1] - b.start[d]);
        std::mt19937_64 engine(seed + kBucketSeedOffset + static_cast<std::uint64_t>(b.index[d]) * kBucketSeedStride);
        seeded_shuffle(rows, engine);
        const std::size_t take = bucket_take(rows.size(), frac);
        sample.insert(sample.end(), rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(take));
    }
    std::sort(sample.begin(), sample.end());
    sample.erase(std::unique(sample.begin(), sample.end()), sample.end());
    if (sample.empty()) return every_row(y32.size());
    return sample;
}

AdaptiveBinResult select_adaptive_bins_cpp(const TableRef<double>& X, std::span<const std::int64_t> y,
                                           std::int32_t n_cls, const std::vector<std::string>& /*col_names*/,
                                           std::span<const std::uint8_t> is_cat,
                                           std::span<const std::int32_t> candidates, double ratio, double frac,
                                           std::uint64_t seed) {
    AdaptiveBinResult r = select_columns(X, y, n_cls, is_cat, candidates, ratio, frac, seed);
    precode_rows(X, r);
    return r;
}

template <class T>
AdaptiveBinResult select_adaptive_bins_metadata_only_cpp(const TableRef<T>& X, std::span<const std::int64_t> y,
                                                         std::int32_t n_cls,
                                                         const std::vector<std::string>& /*col_names*/,
                                                         std::span<const std::uint8_t> is_cat,
                                                         std::span<const std::int32_t> candidates, double ratio,
                                                         double frac, std::uint64_t seed) {
    return select_columns(X, y, n_cls, is_cat, candidates, ratio, frac, seed);
}

template AdaptiveBinResult select_adaptive_bins_metadata_only_cpp<float>(
    const TableRef<float>&, std::span<const std::int64_t>, std::int32_t, const std::vector<std::string>&,
    std::span<const std::uint8_t>, std::span<const std::int32_t>, double, double, std::uint64_t);
template AdaptiveBinResult select_adaptive_bins_metadata_only_cpp<double>(
    const TableRef<double>&, std::span<const std::int64_t>, std::int32_t, const std::vector<std::string>&,
    std::span<const std::uint8_t>, std::span<const std::int32_t>, double, double, std::uint64_t);

}  // namespace tarsel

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

// The numeric columns are chosen for a chunk at a time: the team first gathers the chunk's
// sampled values together, block by block of rows (a row's cache line then serves every column of
// the chunk instead of being read again for each), then chooses for the chunk's columns, one column
// per thread at a time. Two columns per thread, at least kMinChunkColumns: the gathered chunk takes
// as much memory as the sorted columns of two per thread did.
constexpr std::int64_t kMinChunkColumns = 8;
// A chunk's columns are flagged in one 64-bit word.
constexpr std::int64_t kMaxChunkColumns = 64;
// Sampled rows gathered per block.
constexpr std::size_t kGatherBlockRows = 4096;

std::int64_t chunk_columns(std::int64_t k, std::int64_t threads) {
    return std::min({k, std::max<std::int64_t>(2 * threads, kMinChunkColumns), kMaxChunkColumns});
}

// The sampled values of a chunk of columns, gathered by the team block by block of rows, each
// value with its row's class (negative zero made positive).
class GatheredChunk {
public:
    GatheredChunk(const LabelledSample& s, std::size_t max_columns) : s_(s), rows_(max_columns), dst_(max_columns) {}

    std::int64_t blocks() const {
        return static_cast<std::int64_t>((s_.rows.size() + kGatherBlockRows - 1) / kGatherBlockRows);
    }

    // Sizes the lists for the columns cols (at most 64); by one thread before the gather.
    void open(std::span<const std::int32_t> cols) {
        cols_ = cols;
        for (std::size_t q = 0; q < cols.size(); ++q) {
            rows_[q].resize(s_.rows.size());
            dst_[q] = rows_[q].data();
        }
        missing_ = 0;
    }

    // Block b of the sampled rows into every column's list; blocks are independent.
    template <class T>
    void gather(const TableRef<T>& X, std::int64_t b) {
        const std::size_t t0 = static_cast<std::size_t>(b) * kGatherBlockRows;
        const std::size_t t1 = std::min(s_.rows.size(), t0 + kGatherBlockRows);
        std::uint64_t met = 0;  // bit q: column q met a value that is not finite
        for (std::size_t t = t0; t < t1; ++t) {
            const T* row = X.row(s_.rows[t]);
            const std::int32_t cls = s_.classes[t];
            for (std::size_t q = 0; q < cols_.size(); ++q) {
                const auto x = static_cast<double>(row[cols_[q]]);
                dst_[q][t] = {x + 0.0, cls};
                met |= static_cast<std::uint64_t>(!std::isfinite(x)) << q;
            }
        }
        if (met != 0) {
#pragma omp atomic
            missing_ |= met;
        }
    }

    // Column q's finite rows, after the gather.
    std::vector<ValueLabel>& finite_column(std::size_t q) {
        std::vector<ValueLabel>& v = rows_[q];
        if (((missing_ >> q) & 1) != 0) {
            v.erase(std::remove_if(v.begin(), v.end(), [](const ValueLabel& r) { return !std::isfinite(r.value); }),
                    v.end());
        }
        return v;
    }

private:
    const LabelledSample& s_;
    std::span<const std::int32_t> cols_;
    std::vector<std::vector<ValueLabel>> rows_;
    std::vector<ValueLabel*> dst_;
    std::uint64_t missing_ = 0;
};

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
    if (k == 0) return out;
    const bool parallel = k >= kAdaptiveMinParallelCols;
    const std::int64_t chunk = chunk_columns(k, parallel ? omp_get_max_threads() : 1);
    GatheredChunk gathered(sample, static_cast<std::size_t>(chunk));
    OmpRegion region;
#pragma omp parallel if (parallel)
    for (std::int64_t c0 = 0; c0 < k; c0 += chunk) {
        const auto m = static_cast<std::size_t>(std::min(k, c0 + chunk) - c0);
#pragma omp single
        region.run([&] { gathered.open({out.num_col_indices.data() + c0, m}); });
#pragma omp for schedule(static)
        for (std::int64_t b = 0; b < gathered.blocks(); ++b) region.run([&] { gathered.gather(X, b); });
#pragma omp for schedule(dynamic, 1)
        for (std::int64_t q = 0; q < static_cast<std::int64_t>(m); ++q) {
            region.run([&] {
                ColAdaptResult& r = out.cols[static_cast<std::size_t>(c0 + q)];
                r.chosen_b = elbow_stop_finite_rows(gathered.finite_column(static_cast<std::size_t>(q)),
                                                    sample.n_classes, candidates, ratio, r.edges, r.ig_scores);
            });
        }
    }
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

#include "trees/drex_raw_pair.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

#include "module/omp_region.hpp"
#include "module/seeded_shuffle.hpp"
#include "trees/drex_counts.hpp"
#include "trees/drex_scoring.hpp"
#include "trees/pair_ops.hpp"
#include "trees/drex_root_sweep.hpp"

namespace tarsel::drex_core {

namespace {

using Pair = std::pair<std::int32_t, std::int32_t>;

// Positions (i, j), i < j, in lexicographic order; a seeded subset of max_pairs of them when
// 0 < max_pairs < their number.
std::vector<Pair> searched_pairs(std::int64_t k, std::int64_t max_pairs, std::uint64_t seed) {
    std::vector<Pair> pairs;
    if (k < 2) return pairs;
    pairs.reserve(static_cast<std::size_t>(k * (k - 1) / 2));
    for (std::int64_t i = 0; i < k; ++i) {
        for (std::int64_t j = i + 1; j < k; ++j) pairs.emplace_back(static_cast<std::int32_t>(i), static_cast<std::int32_t>(j));
    }
    if (max_pairs > 0 && max_pairs < static_cast<std::int64_t>(pairs.size())) {
        std::mt19937_64 engine(seed);
        seeded_shuffle(pairs, engine);
        pairs.resize(static_cast<std::size_t>(max_pairs));
    }
    return pairs;
}

// What every thread reads.
struct Search {
    const double* X;
    std::int64_t n, p_full;
    const std::int8_t* y;
    std::span<const std::int32_t> positions;
    std::span<const double> thresholds;
    std::span<const std::uint8_t> binary;
    const std::uint8_t* pool;
    std::int64_t m;
    std::span<const std::int32_t> ops;
    int max_thresholds;
    std::int64_t msl;
    std::int64_t top;
    BaseCellCounts all;  // the pool's counts over every row
};

// A thread's buffers, allocated at its first pair and reused for the rest of the call.
struct Workspace {
    std::vector<double> values;
    RootSweep sweep;
    std::vector<std::int32_t> order;
    std::vector<Result> found;  // one op's roots, highest threshold first

    explicit Workspace(const Search& s)
        : values(static_cast<std::size_t>(s.n)),
          sweep(s.pool, s.n, s.m, s.y, s.msl, s.all),
          order(static_cast<std::size_t>(s.m)) {}
};

// The combined value of every row for one pair and op.
void combine(const Search& s, Workspace& w, std::int64_t i, std::int64_t j, int op) {
    const std::int64_t a = s.positions[static_cast<std::size_t>(i)], b = s.positions[static_cast<std::size_t>(j)];
    const bool binarise = s.binary[static_cast<std::size_t>(i)] != 0 && s.binary[static_cast<std::size_t>(j)] != 0;
    const double ta = s.thresholds[static_cast<std::size_t>(i)], tb = s.thresholds[static_cast<std::size_t>(j)];
    for (std::int64_t r = 0; r < s.n; ++r) {
        double va = s.X[r * s.p_full + a], vb = s.X[r * s.p_full + b];
        if (binarise) {
            va = source_bit(va, ta);
            vb = source_bit(vb, tb);
        }
        w.values[static_cast<std::size_t>(r)] = pair_op_value(op, va, vb);
    }
}

// The root with its best children (best first, up to the first unusable one), when one is usable.
void keep_root(const Search& s, Workspace& w, std::int32_t a, std::int32_t b, std::int32_t op, bool binarised, double t,
               const std::vector<double>& scores) {
    const std::int64_t keep = std::min(s.m, s.top);
    std::iota(w.order.begin(), w.order.end(), 0);
    std::partial_sort(w.order.begin(), w.order.begin() + keep, w.order.end(), [&](std::int32_t x, std::int32_t z) {
        const double sx = scores[static_cast<std::size_t>(x)], sz = scores[static_cast<std::size_t>(z)];
        return sx > sz || (sx == sz && x < z);
    });
    const double best = scores[static_cast<std::size_t>(w.order[0])];
    if (!std::isfinite(best)) return;
    Result r{a, b, op, t, binarised, best, {}, {}};
    for (std::int64_t k = 0; k < keep; ++k) {
        const std::int32_t col = w.order[static_cast<std::size_t>(k)];
        const double sc = scores[static_cast<std::size_t>(col)];
        if (!std::isfinite(sc)) break;
        r.child_positions.push_back(col);
        r.child_scores.push_back(sc);
    }
    w.found.push_back(std::move(r));
}

// Every threshold of the pair (i, j) under one op, appended to out thresholds ascending.
void search_pair_op(const Search& s, Workspace& w, std::int64_t i, std::int64_t j, std::int32_t op,
                    std::vector<Result>& out) {
    const std::int32_t a = s.positions[static_cast<std::size_t>(i)], b = s.positions[static_cast<std::size_t>(j)];
    const bool binarise = s.binary[static_cast<std::size_t>(i)] != 0 && s.binary[static_cast<std::size_t>(j)] != 0;
    combine(s, w, i, j, op);
    w.found.clear();
    w.sweep.sweep(w.values.data(), s.max_thresholds, [&](double t, const std::vector<double>& scores) {
        keep_root(s, w, a, b, op, binarise, t, scores);
    });
    for (auto it = w.found.rbegin(); it != w.found.rend(); ++it) out.push_back(std::move(*it));
}

// A thread's roots, on a cache line of its own: every kept root moves the list's end.
struct alignas(64) ThreadRoots {
    std::vector<Result> list;
};

PairSearchResult gather(std::vector<ThreadRoots>& per_thread) {
    std::size_t total = 0;
    for (const auto& roots : per_thread) total += roots.list.size();
    PairSearchResult out;
    out.a_idx.reserve(total);
    out.b_idx.reserve(total);
    out.op.reserve(total);
    out.threshold.reserve(total);
    out.grow_gain.reserve(total);
    out.is_binarized.reserve(total);
    out.child_positions.reserve(total);
    out.child_scores.reserve(total);
    for (auto& roots : per_thread) {
        for (Result& r : roots.list) {
            out.a_idx.push_back(r.a_idx);
            out.b_idx.push_back(r.b_idx);
            out.op.push_back(r.op);
            out.threshold.push_back(r.threshold);
            out.grow_gain.push_back(r.grow_gain);
            out.is_binarized.push_back(r.is_binarized ? 1 : 0);
            out.child_positions.push_back(std::move(r.child_positions));
            out.child_scores.push_back(std::move(r.child_scores));
        }
    }
    return out;
}

}  // namespace

PairSearchResult raw_pair_root_search_core(const double* X, std::int64_t n, std::int64_t p_full, const std::int8_t* y,
                                           std::span<const std::int32_t> raw_col_positions,
                                           std::span<const double> raw_thresholds,
                                           std::span<const std::uint8_t> raw_is_binary, const std::uint8_t* Cg_pool,
                                           std::int64_t m, std::span<const std::int32_t> ops,
                                           std::int64_t max_root_thresholds, std::int64_t min_samples_leaf,
                                           std::int64_t max_pairs, std::int64_t top_children_per_candidate,
                                           std::uint64_t seed) {
    const std::vector<Pair> pairs =
        searched_pairs(static_cast<std::int64_t>(raw_col_positions.size()), max_pairs, seed);
    // Without a pool no root has a child; every root would be dropped.
    if (pairs.empty() || m <= 0) return {};
    const auto max_thresholds = static_cast<int>(std::clamp<std::int64_t>(
        max_root_thresholds, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
    // The counts add pool bytes as 0 or 1: any other nonzero byte is read as 1 through a copy.
    std::vector<std::uint8_t> unit_pool;
    const std::uint8_t* pool = Cg_pool;
    if (std::any_of(Cg_pool, Cg_pool + n * m, [](std::uint8_t v) { return v > 1; })) {
        unit_pool.resize(static_cast<std::size_t>(n * m));
        std::transform(Cg_pool, Cg_pool + n * m, unit_pool.begin(), [](std::uint8_t v) { return v != 0; });
        pool = unit_pool.data();
    }
    Search s{X, n, p_full, y, raw_col_positions, raw_thresholds, raw_is_binary, pool, m, ops, max_thresholds,
             min_samples_leaf, std::max<std::int64_t>(1, top_children_per_candidate), pool_counts(pool, n, m, y)};

    const int T = omp_get_max_threads();
    std::vector<ThreadRoots> per_thread(static_cast<std::size_t>(T));
    std::vector<std::unique_ptr<Workspace>> spaces(static_cast<std::size_t>(T));
    // One item per pair and op, so that the last items are short and no thread is left with a
    // whole pair's work while the others wait; a thread takes them in order, so its block stays
    // ordered by pair, then op.
    const auto n_ops = static_cast<std::int64_t>(ops.size());
    parallel_for(static_cast<std::int64_t>(pairs.size()) * n_ops, kMinPairsParallel * n_ops, Schedule::Dynamic, 1,
                 [&](std::int64_t g) {
        const auto t = static_cast<std::size_t>(omp_get_thread_num());
        if (!spaces[t]) spaces[t] = std::make_unique<Workspace>(s);
        const Pair& pr = pairs[static_cast<std::size_t>(g / n_ops)];
        search_pair_op(s, *spaces[t], pr.first, pr.second, ops[static_cast<std::size_t>(g % n_ops)],
                       per_thread[t].list);
    });
    return gather(per_thread);
}

}  // namespace tarsel::drex_core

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
#include "trees/value_order.hpp"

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
    BaseCellCounts all;  // the pool's counts over every row, one base cell
};

// Counts of the rows above the current threshold: per class c the rows, and per column j those
// with child bit 1 at ones[c x m + j]. Rows are added into 16-bit counters first (the pool bits are
// 0 or 1) and folded into the 64-bit ones before they are read.
class AboveCounts {
public:
    explicit AboveCounts(std::int64_t m)
        : m_(m), ones_(static_cast<std::size_t>(2 * m), 0), pending_(static_cast<std::size_t>(2 * m), 0) {}

    void reset() {
        tot_[0] = tot_[1] = 0;
        std::fill(ones_.begin(), ones_.end(), 0);
        std::fill(pending_.begin(), pending_.end(), 0);
        pending_rows_ = 0;
    }

    void add(bool cls, const std::uint8_t* bits) {
        ++tot_[cls ? 1 : 0];
        std::uint16_t* acc = pending_.data() + (cls ? m_ : 0);
        for (std::int64_t j = 0; j < m_; ++j) acc[j] = static_cast<std::uint16_t>(acc[j] + bits[j]);
        if (++pending_rows_ == kPendingMax) fold();
    }

    void fold() {
        if (pending_rows_ == 0) return;
        for (std::size_t k = 0; k < ones_.size(); ++k) {
            ones_[k] += pending_[k];
            pending_[k] = 0;
        }
        pending_rows_ = 0;
    }

    std::int64_t tot(int c) const { return tot_[c]; }
    const std::int64_t* ones(int c) const { return ones_.data() + c * m_; }

private:
    static constexpr std::int64_t kPendingMax = 65535;
    std::int64_t m_;
    std::int64_t tot_[2] = {0, 0};
    std::vector<std::int64_t> ones_;
    std::vector<std::uint16_t> pending_;
    std::int64_t pending_rows_ = 0;
};

// A thread's buffers, allocated at its first pair and reused for the rest of the call.
struct Workspace {
    std::vector<double> values;
    std::vector<ValueRow> finite, scratch;  // rows of finite value, sorted by it
    std::vector<std::int64_t> infinite;     // rows of value +inf: above every threshold
    std::vector<double> distinct;
    AboveCounts above;
    BaseCellCounts cells;  // root x class totals and child-1 counts for scoring
    std::vector<double> scores;
    std::vector<std::int32_t> order;
    std::vector<Result> found;  // one op's roots, highest threshold first

    explicit Workspace(const Search& s)
        : values(static_cast<std::size_t>(s.n)),
          above(s.m),
          cells(make_base_cell_counts(2, s.m)),
          scores(static_cast<std::size_t>(s.m)),
          order(static_cast<std::size_t>(s.m)) {
        finite.reserve(static_cast<std::size_t>(s.n));
    }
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

// Sorts the rows of finite value and sets the thresholds of their distinct values aside; +inf rows
// are kept apart (above every threshold), NaN and -inf rows dropped (above none).
std::vector<double> order_rows(const Search& s, Workspace& w) {
    w.finite.clear();
    w.infinite.clear();
    for (std::int64_t r = 0; r < s.n; ++r) {
        const double v = w.values[static_cast<std::size_t>(r)];
        if (std::isfinite(v)) {
            w.finite.push_back({v, r});
        } else if (v > 0) {
            w.infinite.push_back(r);
        }
    }
    sort_by_value(w.finite, w.scratch);
    distinct_sorted_values(w.finite, w.distinct);
    return thresholds_from_distinct(w.distinct, s.max_thresholds);
}

// Scores the pool against the root "value above threshold" from the counts of the rows above it;
// appends the root to w.found when a child is usable.
void score_threshold(const Search& s, Workspace& w, std::int32_t a, std::int32_t b, std::int32_t op, bool binarised,
                     double t) {
    const std::int64_t up = w.above.tot(0) + w.above.tot(1);
    const double smaller = static_cast<double>(std::min(up, s.n - up));
    if (smaller < 2.0 * static_cast<double>(s.msl)) return;
    w.above.fold();
    for (int c = 0; c < 2; ++c) {
        w.cells.tot[static_cast<std::size_t>(c)] = s.all.tot[static_cast<std::size_t>(c)] - w.above.tot(c);
        w.cells.tot[static_cast<std::size_t>(2 + c)] = w.above.tot(c);
        const std::int64_t* all = s.all.ones.data() + c * s.m;
        const std::int64_t* up_ones = w.above.ones(c);
        std::int64_t* below_out = w.cells.ones.data() + c * s.m;
        std::int64_t* above_out = w.cells.ones.data() + (2 + c) * s.m;
        for (std::int64_t j = 0; j < s.m; ++j) {
            below_out[j] = all[j] - up_ones[j];
            above_out[j] = up_ones[j];
        }
    }
    score_columns(w.cells.tot.data(), w.cells.ones.data(), 2, s.m, s.msl, w.scores.data());
    const std::int64_t keep = std::min(s.m, s.top);
    std::iota(w.order.begin(), w.order.end(), 0);
    std::partial_sort(w.order.begin(), w.order.begin() + keep, w.order.end(), [&](std::int32_t x, std::int32_t z) {
        const double sx = w.scores[static_cast<std::size_t>(x)], sz = w.scores[static_cast<std::size_t>(z)];
        return sx > sz || (sx == sz && x < z);
    });
    const double best = w.scores[static_cast<std::size_t>(w.order[0])];
    if (!std::isfinite(best)) return;
    Result r{a, b, op, t, binarised, best, {}, {}};
    for (std::int64_t k = 0; k < keep; ++k) {
        const std::int32_t col = w.order[static_cast<std::size_t>(k)];
        const double sc = w.scores[static_cast<std::size_t>(col)];
        if (!std::isfinite(sc)) break;
        r.child_positions.push_back(col);
        r.child_scores.push_back(sc);
    }
    w.found.push_back(std::move(r));
}

// Every op and threshold of the pair (i, j), appended to out in op order, thresholds ascending.
// Thresholds are visited from the highest down, so each row joins the counts above once.
void search_pair(const Search& s, Workspace& w, std::int64_t i, std::int64_t j, std::vector<Result>& out) {
    const std::int32_t a = s.positions[static_cast<std::size_t>(i)], b = s.positions[static_cast<std::size_t>(j)];
    const bool binarise = s.binary[static_cast<std::size_t>(i)] != 0 && s.binary[static_cast<std::size_t>(j)] != 0;
    for (const std::int32_t op : s.ops) {
        combine(s, w, i, j, op);
        const std::vector<double> thr = order_rows(s, w);
        if (thr.empty()) continue;
        w.above.reset();
        for (const std::int64_t r : w.infinite) w.above.add(s.y[r] != 0, s.pool + r * s.m);
        w.found.clear();
        std::size_t e = w.finite.size();
        for (std::size_t k = thr.size(); k-- > 0;) {
            const double t = thr[k];
            while (e > 0 && w.finite[e - 1].value > t) {
                const std::int64_t r = w.finite[--e].row;
                w.above.add(s.y[r] != 0, s.pool + r * s.m);
            }
            score_threshold(s, w, a, b, op, binarise, t);
        }
        for (auto it = w.found.rbegin(); it != w.found.rend(); ++it) out.push_back(std::move(*it));
    }
}

PairSearchResult gather(std::vector<std::vector<Result>>& per_thread) {
    std::size_t total = 0;
    for (const auto& list : per_thread) total += list.size();
    PairSearchResult out;
    out.a_idx.reserve(total);
    out.b_idx.reserve(total);
    out.op.reserve(total);
    out.threshold.reserve(total);
    out.grow_gain.reserve(total);
    out.is_binarized.reserve(total);
    out.child_positions.reserve(total);
    out.child_scores.reserve(total);
    for (auto& list : per_thread) {
        for (Result& r : list) {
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
             min_samples_leaf, std::max<std::int64_t>(1, top_children_per_candidate), make_base_cell_counts(1, m)};
    for (std::int64_t r = 0; r < n; ++r) add_row(s.all, 0, y[r] != 0, pool + r * m);

    const int T = omp_get_max_threads();
    std::vector<std::vector<Result>> per_thread(static_cast<std::size_t>(T));
    std::vector<std::unique_ptr<Workspace>> spaces(static_cast<std::size_t>(T));
    parallel_for(static_cast<std::int64_t>(pairs.size()), kMinPairsParallel, Schedule::Dynamic, 1, [&](std::int64_t g) {
        const auto t = static_cast<std::size_t>(omp_get_thread_num());
        if (!spaces[t]) spaces[t] = std::make_unique<Workspace>(s);
        const Pair& pr = pairs[static_cast<std::size_t>(g)];
        search_pair(s, *spaces[t], pr.first, pr.second, per_thread[t]);
    });
    return gather(per_thread);
}

}  // namespace tarsel::drex_core

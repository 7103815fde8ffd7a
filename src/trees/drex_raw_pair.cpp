/*
 * Searches pairs of raw columns, combined under each requested op, for root splits and the best
 * pool columns to follow each split. searched_pairs lists the column pairs, shuffled and cut to
 * max_pairs when that limits them. raw_pair_roots spreads one work item per pair and op over the
 * OpenMP threads; each item combines the two columns into per-row values, sweeps thresholds over
 * them and keeps each threshold whose best child score is finite. Each thread appends to its own
 * ThreadRoots, and gather reorders the threads' segments by item so the result does not depend on
 * scheduling. raw_pair_root_search_core builds the sweep pool from the bit-packed pool columns and
 * labels, then splits each root's fixed-width child block into its own vectors.
 */
#include "trees/drex_raw_pair.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "module/omp_region.hpp"
#include "module/seeded_shuffle.hpp"
#include "trees/drex_scoring.hpp"
#include "trees/pair_ops.hpp"

namespace tarsel::drex_core {

namespace {

using Pair = std::pair<std::int32_t, std::int32_t>;

// One thread's roots, appended in the order it searched; segment (g, first) marks where the roots
// of pair-and-op item g begin. On a cache line of its own: every kept root moves the lists' ends.
struct alignas(64) ThreadRoots {
    PairRoots roots;
    // Pairs of (item g, index in roots where that item's roots begin), one per item the thread
    // ran, including items that kept no root.
    std::vector<std::pair<std::int64_t, std::int64_t>> segments;
};

// The combined value of every row for one pair and op.
void combine(const PairSearchArgs& s, PairSearchBuffers& w, std::int64_t i, std::int64_t j, PairOp op) {
    // Positions of the two raw columns in X; a column starts at X + position * column_stride and
    // its rows are row_stride apart.
    const std::int64_t a = s.raw_col_positions[static_cast<std::size_t>(i)];
    const std::int64_t b = s.raw_col_positions[static_cast<std::size_t>(j)];
    // Values are binarised only when both raw columns are flagged binary; each column's own
    // threshold goes to combine_rows either way.
    const bool binarise =
        s.raw_is_binary[static_cast<std::size_t>(i)] != 0 && s.raw_is_binary[static_cast<std::size_t>(j)] != 0;
    const double ta = s.raw_thresholds[static_cast<std::size_t>(i)], tb = s.raw_thresholds[static_cast<std::size_t>(j)];
    combine_rows(op, binarise, s.X + a * s.column_stride, s.X + b * s.column_stride, s.row_stride, s.n, ta, tb,
                 w.values.data());
}

// The `keep` best columns by score, greater first and the lower index among equal scores (one
// pass, each column compared with the worst kept one).
void best_columns(const std::vector<double>& scores, std::int64_t keep, std::vector<std::int32_t>& best,
                  std::vector<double>& best_scores) {
    best.clear();
    best_scores.clear();
    const auto k = static_cast<std::size_t>(keep);
    for (std::size_t j = 0; j < scores.size(); ++j) {
        const double s = scores[j];
        // Once the list is full, a column enters only when it strictly beats the worst kept score,
        // so an equal later score never displaces an earlier column, and a NaN never enters a full
        // list because the comparison is false.
        if (best.size() == k && !(s > best_scores.back())) continue;
        if (best.size() < k) {
            best.push_back(0);
            best_scores.push_back(0.0);
        }
        std::size_t at = best.size() - 1;
        // Insertion step: shift worse scores down one slot. Example: scores {3, 5, 5, 1} with keep
        // 2 give {1, 0} after two columns; column 2 (5, not above 5) then replaces column 0 in the
        // last slot, and column 3 is skipped, giving {1, 2}.
        while (at > 0 && s > best_scores[at - 1]) {
            best[at] = best[at - 1];
            best_scores[at] = best_scores[at - 1];
            --at;
        }
        best[at] = static_cast<std::int32_t>(j);
        best_scores[at] = s;
    }
}

// The root with its best children (best first, up to the first unusable one), when one is usable.
void keep_root(PairSearchBuffers& w, std::int64_t keep, std::int32_t a, std::int32_t b, PairOp op, bool binarised,
               double t, const std::vector<double>& scores, PairRoots& out) {
    // When the sweep already holds its own kept columns for this threshold, those are copied
    // instead of ranking the full score vector.
    if (const KeptColumns* kept = w.sweep.kept()) {
        w.best.assign(kept->column, kept->column + kept->count);
        w.best_scores.assign(kept->score, kept->score + kept->count);
    } else {
        best_columns(scores, keep, w.best, w.best_scores);
    }
    // A root is kept only when it has a child and its best score is finite; that best score
    // becomes the root's grow_gain.
    if (w.best.empty() || !std::isfinite(w.best_scores[0])) return;
    out.a_idx.push_back(a);
    out.b_idx.push_back(b);
    out.op.push_back(op);
    out.threshold.push_back(t);
    out.grow_gain.push_back(w.best_scores[0]);
    out.is_binarized.push_back(binarised ? 1 : 0);
    const std::size_t first = out.child_positions.size();
    // Each root owns exactly top child slots, padded with -1 and kUnusable, so root r's children
    // start at r * top; the copy stops at the first non-finite score and leaves the remaining
    // slots as padding.
    out.child_positions.resize(first + static_cast<std::size_t>(out.top), -1);
    out.child_scores.resize(first + static_cast<std::size_t>(out.top), kUnusable);
    for (std::size_t k = 0; k < w.best.size() && std::isfinite(w.best_scores[k]); ++k) {
        out.child_positions[first + k] = w.best[k];
        out.child_scores[first + k] = w.best_scores[k];
    }
}

// Roots first .. end - 1 of a list in reverse order.
void reverse_roots(PairRoots& r, std::int64_t first) {
    const auto begin = static_cast<std::size_t>(first);
    std::reverse(r.a_idx.begin() + first, r.a_idx.end());
    std::reverse(r.b_idx.begin() + first, r.b_idx.end());
    std::reverse(r.op.begin() + first, r.op.end());
    std::reverse(r.threshold.begin() + first, r.threshold.end());
    std::reverse(r.grow_gain.begin() + first, r.grow_gain.end());
    std::reverse(r.is_binarized.begin() + first, r.is_binarized.end());
    const auto top = static_cast<std::size_t>(r.top);
    // Child blocks are top entries wide, so they are swapped block by block from both ends inward;
    // e.g. first 2 with 5 roots swaps blocks 2 and 4 and stops, leaving block 3 in place.
    for (std::size_t lo = begin, hi = r.a_idx.size(); lo + 1 < hi; ++lo, --hi) {
        std::swap_ranges(r.child_positions.begin() + static_cast<std::ptrdiff_t>(lo * top),
                         r.child_positions.begin() + static_cast<std::ptrdiff_t>((lo + 1) * top),
                         r.child_positions.begin() + static_cast<std::ptrdiff_t>((hi - 1) * top));
        std::swap_ranges(r.child_scores.begin() + static_cast<std::ptrdiff_t>(lo * top),
                         r.child_scores.begin() + static_cast<std::ptrdiff_t>((lo + 1) * top),
                         r.child_scores.begin() + static_cast<std::ptrdiff_t>((hi - 1) * top));
    }
}

// Every threshold of the pair (i, j) under one op (item g), appended to out thresholds ascending.
void search_pair_op(const PairSearchArgs& s, const SweepPool& pool, PairSearchBuffers& w, std::int64_t g,
                    std::int64_t i, std::int64_t j, PairOp op, PairRoots& out) {
    const std::int32_t a = s.raw_col_positions[static_cast<std::size_t>(i)];
    const std::int32_t b = s.raw_col_positions[static_cast<std::size_t>(j)];
    const bool binarise =
        s.raw_is_binary[static_cast<std::size_t>(i)] != 0 && s.raw_is_binary[static_cast<std::size_t>(j)] != 0;
    // No more children than the pool has columns or than a root has slots.
    const std::int64_t keep = std::min(pool.pool->columns, out.top);
    // The limit is clamped into int32 range before narrowing to int, so a large
    // max_root_thresholds cannot wrap.
    const auto max_thresholds = static_cast<int>(std::clamp<std::int64_t>(
        s.max_root_thresholds, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
    combine(s, w, i, j, op);
    // Roots added by this call start at first; only they are reversed after the sweep.
    const std::int64_t first = out.size();
    const auto keep_roots = [&](double t, const std::vector<double>& scores) {
        keep_root(w, keep, a, b, op, binarise, t, scores, out);
    };
    const ScoreDemand demand{keep, nullptr};
    // Given per-item thresholds, the sweep evaluates those listed for item g; otherwise it is
    // given max_thresholds as its limit.
    if (s.thresholds != nullptr) {
        w.sweep.sweep_at(w.values.data(), (*s.thresholds)[static_cast<std::size_t>(g)], keep_roots, demand);
    } else {
        w.sweep.sweep(w.values.data(), max_thresholds, keep_roots, demand);
    }
    reverse_roots(out, first);  // the sweep visits the highest threshold first
}

// Copies roots begin .. end - 1 of in onto the end of out, each with its block of in.top child
// entries; out must already use the same top.
void append_roots(PairRoots& out, const PairRoots& in, std::int64_t begin, std::int64_t end) {
    const auto b = static_cast<std::ptrdiff_t>(begin), e = static_cast<std::ptrdiff_t>(end);
    out.a_idx.insert(out.a_idx.end(), in.a_idx.begin() + b, in.a_idx.begin() + e);
    out.b_idx.insert(out.b_idx.end(), in.b_idx.begin() + b, in.b_idx.begin() + e);
    out.op.insert(out.op.end(), in.op.begin() + b, in.op.begin() + e);
    out.threshold.insert(out.threshold.end(), in.threshold.begin() + b, in.threshold.begin() + e);
    out.grow_gain.insert(out.grow_gain.end(), in.grow_gain.begin() + b, in.grow_gain.begin() + e);
    out.is_binarized.insert(out.is_binarized.end(), in.is_binarized.begin() + b, in.is_binarized.begin() + e);
    const auto top = static_cast<std::ptrdiff_t>(in.top);
    out.child_positions.insert(out.child_positions.end(), in.child_positions.begin() + b * top,
                               in.child_positions.begin() + e * top);
    out.child_scores.insert(out.child_scores.end(), in.child_scores.begin() + b * top,
                            in.child_scores.begin() + e * top);
}

// The threads' roots in item order.
PairRoots gather(std::vector<ThreadRoots>& per_thread, std::int64_t top) {
    struct Piece {
        std::int64_t item, thread, begin, end;
    };
    std::vector<Piece> pieces;
    std::size_t total = 0;
    for (std::size_t t = 0; t < per_thread.size(); ++t) {
        const ThreadRoots& tr = per_thread[t];
        total += tr.roots.a_idx.size();
        for (std::size_t k = 0; k < tr.segments.size(); ++k) {
            // A segment ends where the thread's next segment begins, or at the end of its list for
            // the last one; items that kept no roots give empty segments and are skipped.
            const std::int64_t end = k + 1 < tr.segments.size() ? tr.segments[k + 1].second : tr.roots.size();
            if (end > tr.segments[k].second) {
                pieces.push_back({tr.segments[k].first, static_cast<std::int64_t>(t), tr.segments[k].second, end});
            }
        }
    }
    // Each item is run by exactly one thread, so items are distinct and sorting by item alone
    // gives one order whatever the schedule.
    std::sort(pieces.begin(), pieces.end(), [](const Piece& x, const Piece& z) { return x.item < z.item; });
    PairRoots out;
    out.top = top;
    out.a_idx.reserve(total);
    out.b_idx.reserve(total);
    out.op.reserve(total);
    out.threshold.reserve(total);
    out.grow_gain.reserve(total);
    out.is_binarized.reserve(total);
    out.child_positions.reserve(total * static_cast<std::size_t>(top));
    out.child_scores.reserve(total * static_cast<std::size_t>(top));
    for (const Piece& p : pieces) {
        append_roots(out, per_thread[static_cast<std::size_t>(p.thread)].roots, p.begin, p.end);
    }
    return out;
}

}  // namespace

// All k(k - 1) / 2 pairs (i, j) with i < j, in row-major order; e.g. k 3 gives (0,1), (0,2),
// (1,2). When max_pairs is positive and below that count, the pairs are shuffled with an engine
// seeded by seed and cut to max_pairs, so the same seed picks the same pairs; fewer than two
// columns give none.
std::vector<Pair> searched_pairs(std::int64_t k, std::int64_t max_pairs, std::uint64_t seed) {
    std::vector<Pair> pairs;
    if (k < 2) return pairs;
    pairs.reserve(static_cast<std::size_t>(k * (k - 1) / 2));
    for (std::int64_t i = 0; i < k; ++i) {
        for (std::int64_t j = i + 1; j < k; ++j) {
            pairs.emplace_back(static_cast<std::int32_t>(i), static_cast<std::int32_t>(j));
        }
    }
    if (max_pairs > 0 && max_pairs < static_cast<std::int64_t>(pairs.size())) {
        std::mt19937_64 engine(seed);
        seeded_shuffle(pairs, engine);
        pairs.resize(static_cast<std::size_t>(max_pairs));
    }
    return pairs;
}

PairRoots raw_pair_roots(const PairSearchArgs& args, const SweepPool& pool, std::vector<PairSearchBuffers>* buffers) {
    const std::vector<Pair> pairs =
        searched_pairs(static_cast<std::int64_t>(args.raw_col_positions.size()), args.max_pairs, args.seed);
    PairRoots empty;
    // At least one child slot per root, even when top_children_per_candidate is zero or negative.
    empty.top = std::max<std::int64_t>(1, args.top_children_per_candidate);
    // Without a pool no root has a child; every root would be dropped.
    if (pairs.empty() || pool.pool->columns <= 0) return empty;

    const int T = omp_get_max_threads();
    std::vector<ThreadRoots> per_thread(static_cast<std::size_t>(T));
    for (ThreadRoots& tr : per_thread) tr.roots.top = empty.top;
    std::vector<PairSearchBuffers> own;
    // Caller-supplied buffers are kept across calls and grown to one per thread; otherwise local
    // ones serve only this call.
    std::vector<PairSearchBuffers>& spaces = buffers != nullptr ? *buffers : own;
    if (spaces.size() < static_cast<std::size_t>(T)) spaces.resize(static_cast<std::size_t>(T));
    // bound marks threads whose buffers were sized and bound to this pool during this call, so
    // reused buffers are rebound to the current pool on first use.
    std::vector<std::uint8_t> bound(static_cast<std::size_t>(T), 0);
    // One item per pair and op, so that the last items are short and no thread is left with a
    // whole pair's work while the others wait.
    const auto n_ops = static_cast<std::int64_t>(args.ops.size());
    // There are pairs × ops items; with 3 ops, item 7 is pair 2 under op 1. Items are handed out
    // one at a time under dynamic scheduling, and the minimum count passed for running in parallel
    // scales with the op count.
    parallel_for(static_cast<std::int64_t>(pairs.size()) * n_ops, kMinPairsParallel * n_ops, Schedule::Dynamic, 1,
                 [&](std::int64_t g) {
        const auto t = static_cast<std::size_t>(omp_get_thread_num());
        PairSearchBuffers& w = spaces[t];
        if (!bound[t]) {
            w.values.resize(static_cast<std::size_t>(args.n));
            w.sweep.bind(pool);
            bound[t] = 1;
        }
        ThreadRoots& mine = per_thread[t];
        // The segment is recorded before the search so gather can find where this item's roots
        // begin in the thread's list.
        mine.segments.emplace_back(g, mine.roots.size());
        const Pair& pr = pairs[static_cast<std::size_t>(g / n_ops)];
        search_pair_op(args, pool, w, g, pr.first, pr.second, args.ops[static_cast<std::size_t>(g % n_ops)],
                       mine.roots);
    });
    return gather(per_thread, empty.top);
}

PairSearchResult raw_pair_root_search_core(const PairSearchArgs& args, const std::uint8_t* Cg_pool, std::int64_t m,
                                           std::int64_t min_samples_leaf) {
    // Fewer than two raw columns or an empty pool gives an empty result.
    if (args.raw_col_positions.size() < 2 || m <= 0) return {};
    const BitColumns bits = bit_columns_of_rows(Cg_pool, args.n, m);
    const std::vector<std::uint64_t> positive = positive_rows(args.y, args.n);
    const auto k = static_cast<double>(args.raw_col_positions.size());
    // For the work estimate passed to make_sweep_pool, thresholds per item are max_root_thresholds
    // clamped to 0..64; e.g. k 4, two ops, 100 thresholds (counted as 64) and m 10 give 2 · 4 · 3
    // · 2 · 64 · 10 = 30720.
    const double thresholds_per_item =
        static_cast<double>(std::max<std::int64_t>(0, std::min<std::int64_t>(args.max_root_thresholds, 64)));
    const double expected_terms =
        2.0 * k * (k - 1) * static_cast<double>(args.ops.size()) * thresholds_per_item * static_cast<double>(m);
    const SweepPool pool = make_sweep_pool(bits, positive.data(), args.y, min_samples_leaf, expected_terms);
    const PairRoots roots = raw_pair_roots(args, pool);
    PairSearchResult out;
    // Assigns the PairRootColumns part of the result from roots; the per-root child lists are
    // filled below.
    static_cast<PairRootColumns&>(out) = roots;
    const auto top = static_cast<std::size_t>(roots.top);
    for (std::size_t g = 0; g < roots.a_idx.size(); ++g) {
        std::vector<std::int32_t> cp;
        std::vector<double> cs;
        // Each root's block is read up to its first -1, so padding slots are dropped and each root
        // keeps only its usable children, best first.
        for (std::size_t e = 0; e < top && roots.child_positions[g * top + e] >= 0; ++e) {
            cp.push_back(roots.child_positions[g * top + e]);
            cs.push_back(roots.child_scores[g * top + e]);
        }
        out.child_positions.push_back(std::move(cp));
        out.child_scores.push_back(std::move(cs));
    }
    return out;
}

}  // namespace tarsel::drex_core

// The elbow stop over candidate bin counts. A candidate's nearest-rank edges cut a column's finite
// rows, in value order, into contiguous bins, and a bin's class counts are differences of class
// counts below its edges, so a candidate costs its bins rather than a pass over the rows. Those
// counts come from the rows sorted once, with running counts kept every few rows; or, for a large
// column of few classes, from buckets of its values, of which only those holding a rank that the
// edges read are gathered and sorted. A count whose nearest-rank edges take every sampled value is
// scored from the distinct values alone, and the returned edges never take more bins than the sample
// can tell apart: no candidate, however large, sizes memory or time beyond the sample.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "transactions/discretization.hpp"
#include "transactions/order_statistics.hpp"
#include "transactions/math.hpp"

namespace tarsel {

namespace {

// Up to this many classes a bin's class counts are differences of running counts; beyond, each
// bin's labels are sorted, so that nothing is sized by bins x classes.
constexpr std::int32_t kDenseClasses = 64;
// The running class counts are kept at every this many sorted rows.
constexpr std::size_t kCountStride = 64;
// Returned edges are exact for every count up to this many bins (or up to the sample's N - 1).
constexpr std::size_t kExactEdgeBins = std::size_t{1} << 16;
// From this many rows, a column of at most kBucketedClasses classes is narrowed down by kBuckets
// buckets of its values instead of sorted (BucketedSample).
constexpr std::size_t kBucketedMinRows = 16384;
constexpr std::int32_t kBucketedClasses = 8;
constexpr std::size_t kBuckets = 4096;
constexpr std::size_t kRowsPerBucketedRank = 32;

}  // namespace

std::int32_t dense_sample_classes(std::span<std::int32_t> labels, std::int32_t n_cls) {
    const auto present = dense_renumber(labels, labels, 0, static_cast<std::int64_t>(n_cls) - 1,
                                        direct_table_limit(labels.size()),
                                        [n_cls](std::int32_t y) { return y >= 0 && y < n_cls; });
    return static_cast<std::int32_t>(present.size());
}

namespace {

// The gain in bits of a candidate's bins, given their class counts one bin after another in order.
class BinEntropy {
public:
    explicit BinEntropy(std::size_t N) : N_(static_cast<double>(N)) {}
    void add(std::span<const std::int32_t> counts, std::int64_t with_class) {
        if (with_class <= 0) return;
        cond_ += (static_cast<double>(with_class) / N_) *
                 entropy_log2_from_counts(counts, static_cast<std::int32_t>(with_class));
    }
    double gain(double h0) const {
        const double diff = h0 - cond_;
        return (std::isnan(diff) || diff < 0.0) ? 0.0 : diff;
    }

private:
    double N_;
    double cond_ = 0.0;
};

// The ranks of the nearest-rank edges of nb bins over N rows, j / nb x (N - 1) rounded to even, in
// ascending order (with repeats). nb < 2 (N - 1).
template <class F>
void for_each_nearest_rank(std::size_t N, std::int64_t nb, F&& f) {
    const auto last = static_cast<double>(N - 1);
    for (std::int64_t j = 0; j <= nb; ++j) {
        const double r = std::nearbyint((static_cast<double>(j) / static_cast<double>(nb)) * last);
        f(std::min(N - 1, static_cast<std::size_t>(r)));
    }
}

// Linear edges of nb bins over N ascending values read as v(rank); a count below 1 gets one bin.
// Beyond N - 1 bins the formula only interpolates more edges between the same two sampled values,
// so a count above both that and kExactEdgeBins gets the edges of the larger of the two: the edges
// stay within the sample (or a fixed size), and every count up to there gets its exact edges.
template <class Get>
std::vector<double> elbow_edges(std::size_t N, std::int32_t nb, Get&& v) {
    const std::size_t cap = std::max<std::size_t>(N, kExactEdgeBins + 1) - 1;
    const auto bins = static_cast<std::int32_t>(std::min<std::size_t>(static_cast<std::size_t>(std::max(nb, 1)), cap));
    return linear_edges(N, bins, std::forward<Get>(v));
}

// Reused between the candidates of a column.
struct CandidateScratch {
    std::vector<std::size_t> cuts;
    std::vector<std::int32_t> counts, below, tmp;
};

// A column's rows sorted by value, with running class counts (dense classes, -1: none).
class SortedSample {
public:
    SortedSample(std::span<const ValueLabel> rows, std::int32_t n_classes)
        : rows_(rows), K_(static_cast<std::size_t>(std::max(n_classes, 0))), dense_(n_classes <= kDenseClasses) {
        if (!dense_) return;
        running_.assign((rows.size() / kCountStride + 1) * K_, 0);
        std::vector<std::int32_t> c(K_, 0);
        for (std::size_t t = 0; t <= rows.size(); ++t) {
            if (t % kCountStride == 0) {
                std::copy(c.begin(), c.end(), running_.begin() + static_cast<std::ptrdiff_t>(t / kCountStride * K_));
            }
            if (t < rows.size() && rows[t].label >= 0) ++c[static_cast<std::size_t>(rows[t].label)];
        }
    }

    std::size_t size() const { return rows_.size(); }
    double value(std::size_t rank) const { return rows_[rank].value; }

    // The class counts of every row in ascending class order (zeros included when dense).
    void totals(CandidateScratch& sc) const { bin_counts(0, rows_.size(), sc.counts, sc.tmp); }

    double gain(std::int64_t nb, double h0, CandidateScratch& sc) const {
        candidate_cuts(nb, sc.cuts);
        BinEntropy h(rows_.size());
        std::size_t lo = 0;
        for (std::size_t k = 0; k <= sc.cuts.size(); ++k) {
            const std::size_t hi = k < sc.cuts.size() ? sc.cuts[k] : rows_.size();
            h.add(sc.counts, bin_counts(lo, hi, sc.counts, sc.tmp));
            lo = hi;
        }
        return h.gain(h0);
    }

private:
    // The first sorted row of each distinct nearest-rank edge of nb bins but the first and the
    // last: where the bins begin, after the first. Bin k holds the rows from cuts[k - 1] (0 for the
    // first) to cuts[k] (N for the last): the walk that moves a row into the next bin once its
    // value reaches that bin's lower edge, over a last edge that is the largest value. At
    // nb >= 2 (N - 1) the ranks step by at most a half and so take every rank: the edges are the
    // distinct values, read without forming nb + 1 ranks.
    void candidate_cuts(std::int64_t nb, std::vector<std::size_t>& cuts) const {
        const std::size_t N = rows_.size();
        cuts.clear();
        if (nb >= 2 * static_cast<std::int64_t>(N - 1)) {
            for (std::size_t t = 1; t < N; ++t) {
                if (rows_[t].value != rows_[t - 1].value) cuts.push_back(t);
            }
        } else {
            double prev = rows_[0].value;
            std::size_t from = 0;
            for_each_nearest_rank(N, nb, [&](std::size_t rank) {
                const double e = rows_[rank].value;
                if (e == prev) return;
                const auto first = std::partition_point(rows_.begin() + static_cast<std::ptrdiff_t>(from),
                                                        rows_.begin() + static_cast<std::ptrdiff_t>(rank),
                                                        [e](const ValueLabel& x) { return x.value < e; });
                from = static_cast<std::size_t>(first - rows_.begin());
                cuts.push_back(from);
                prev = e;
            });
        }
        if (!cuts.empty()) cuts.pop_back();  // the largest value opens no bin of its own
    }

    // The class counts of rows [lo, hi) in ascending class order (zeros included when dense, left
    // out otherwise), into out; returns the number of rows among them that have a class.
    std::int64_t bin_counts(std::size_t lo, std::size_t hi, std::vector<std::int32_t>& out,
                            std::vector<std::int32_t>& tmp) const {
        if (!dense_) return sparse_counts(lo, hi, out, tmp);
        out.assign(K_, 0);
        if (hi - lo <= 2 * kCountStride) {
            add_labels(lo, hi, out.data(), 1);
        } else {
            counts_below(hi, out.data(), 1);
            counts_below(lo, out.data(), -1);
        }
        std::int64_t total = 0;
        for (const std::int32_t c : out) total += c;
        return total;
    }
    void add_labels(std::size_t lo, std::size_t hi, std::int32_t* out, std::int32_t sign) const {
        for (std::size_t t = lo; t < hi; ++t) {
            if (rows_[t].label >= 0) out[rows_[t].label] += sign;
        }
    }
    void counts_below(std::size_t p, std::int32_t* out, std::int32_t sign) const {
        const std::size_t block = p / kCountStride;
        const std::int32_t* base = running_.data() + block * K_;
        for (std::size_t c = 0; c < K_; ++c) out[c] += sign * base[c];
        add_labels(block * kCountStride, p, out, sign);
    }
    std::int64_t sparse_counts(std::size_t lo, std::size_t hi, std::vector<std::int32_t>& out,
                               std::vector<std::int32_t>& tmp) const {
        tmp.clear();
        for (std::size_t t = lo; t < hi; ++t) {
            if (rows_[t].label >= 0) tmp.push_back(rows_[t].label);
        }
        std::sort(tmp.begin(), tmp.end());
        out.clear();
        for (std::size_t i = 0; i < tmp.size();) {
            std::size_t j = i;
            while (j < tmp.size() && tmp[j] == tmp[i]) ++j;
            out.push_back(static_cast<std::int32_t>(j - i));
            i = j;
        }
        return static_cast<std::int64_t>(tmp.size());
    }

    std::span<const ValueLabel> rows_;
    std::size_t K_;
    bool dense_;
    std::vector<std::int32_t> running_;  // block b: the class counts of rows [0, b x kCountStride)
};

// Bucket of a value that never decreases with it, so equal values share a bucket: equal widths over
// [lo, hi], or the high bits of the values' order keys (equal ratios for values of one sign, which
// suits skewed columns).
struct BucketMap {
    bool by_key = false;
    double lo = 0.0;
    double scale = 0.0;
    std::uint64_t key_lo = 0;
    int shift = 0;

    std::size_t of_key(double x) const { return static_cast<std::size_t>((order_key_bits(x) - key_lo) >> shift); }
    std::size_t of_width(double x) const {
        const auto b = static_cast<std::size_t>((x - lo) * scale);
        return b < kBuckets ? b : kBuckets - 1;
    }
    std::size_t operator()(double x) const { return by_key ? of_key(x) : of_width(x); }
};

// The smallest and the largest value, over four lanes so that no chain of dependent comparisons
// limits the pass.
std::pair<double, double> value_range(std::span<const ValueLabel> rows) {
    double lo[4], hi[4];
    std::fill(lo, lo + 4, rows[0].value);
    std::fill(hi, hi + 4, rows[0].value);
    std::size_t i = 0;
    for (; i + 4 <= rows.size(); i += 4) {
        for (std::size_t u = 0; u < 4; ++u) {
            lo[u] = std::min(lo[u], rows[i + u].value);
            hi[u] = std::max(hi[u], rows[i + u].value);
        }
    }
    for (; i < rows.size(); ++i) {
        lo[0] = std::min(lo[0], rows[i].value);
        hi[0] = std::max(hi[0], rows[i].value);
    }
    return {std::min(std::min(lo[0], lo[1]), std::min(lo[2], lo[3])),
            std::max(std::max(hi[0], hi[1]), std::max(hi[2], hi[3]))};
}

// Of the two maps, the one under which a regular subsample of the rows piles up least (the sum of
// its squared bucket counts): that is what the gathered buckets cost.
BucketMap choose_bucket_map(std::span<const ValueLabel> rows, double lo, double hi) {
    BucketMap by_width;
    by_width.lo = lo;
    by_width.scale = static_cast<double>(kBuckets) / (hi - lo);
    BucketMap by_key;
    by_key.by_key = true;
    by_key.key_lo = order_key_bits(lo);
    const std::uint64_t span = order_key_bits(hi) - by_key.key_lo;
    by_key.shift = std::max(0, static_cast<int>(std::bit_width(span)) - static_cast<int>(std::bit_width(kBuckets - 1)));
    if (!std::isfinite(by_width.scale) || !(by_width.scale > 0.0) || !std::isfinite(hi - lo)) return by_key;
    const std::size_t step = std::max<std::size_t>(1, rows.size() / 2048);
    std::vector<std::uint32_t> a(kBuckets, 0), b(kBuckets, 0);
    std::uint64_t sa = 0, sb = 0;
    for (std::size_t i = 0; i < rows.size(); i += step) {
        sa += 2 * a[by_width(rows[i].value)]++ + 1;
        sb += 2 * b[by_key(rows[i].value)]++ + 1;
    }
    return sa <= sb ? by_width : by_key;
}

// A column's rows narrowed down by buckets of their values instead of sorted: only the buckets
// holding a rank that the candidates and the returned edges read are gathered and sorted, and the
// class counts below any of those values come from the buckets' counts and the sorted bucket.
class BucketedSample {
public:
    // False when no value differs, or when the buckets holding the ranks would gather more than a
    // quarter of the rows (then the column is sorted instead).
    bool build(std::span<const ValueLabel> rows, std::size_t K, std::span<const std::size_t> ranks) {
        N_ = rows.size();
        K_ = K;
        const auto [lo, hi] = value_range(rows);
        if (!(hi > lo)) return false;
        map_ = choose_bucket_map(rows, lo, hi);
        count_buckets(rows);
        if (!pick_buckets(ranks)) return false;
        gather(rows);
        return true;
    }

    std::size_t size() const { return N_; }
    double value(std::size_t rank) const { return at(rank).value; }
    void totals(CandidateScratch& sc) const { sc.counts.assign(totals_.begin(), totals_.end()); }

    double gain(std::int64_t nb, double h0, CandidateScratch& sc) const {
        // below: the class counts under the lower edge of the current bin; each distinct interior
        // edge closes a bin, the largest value none.
        BinEntropy h(N_);
        sc.below.assign(K_, 0);
        double prev = value(0);
        std::size_t open = 0;  // the rank of the last distinct edge, not yet known to be interior
        bool pending = false;
        for_each_nearest_rank(N_, nb, [&](std::size_t rank) {
            const double e = value(rank);
            if (e == prev) return;
            if (pending) close_bin(open, h, sc);
            open = rank;
            pending = true;
            prev = e;
        });
        sc.counts.resize(K_);
        std::int64_t with_class = 0;
        for (std::size_t c = 0; c < K_; ++c) {
            sc.counts[c] = totals_[c] - sc.below[c];
            with_class += sc.counts[c];
        }
        h.add(sc.counts, with_class);
        return h.gain(h0);
    }

private:
    // The bin that ends below the edge at `rank`: its class counts, then that edge's counts become
    // the next bin's lower ones.
    void close_bin(std::size_t rank, BinEntropy& h, CandidateScratch& sc) const {
        sc.counts.resize(K_);
        counts_below(rank, sc.tmp);
        std::int64_t with_class = 0;
        for (std::size_t c = 0; c < K_; ++c) {
            sc.counts[c] = sc.tmp[c] - sc.below[c];
            with_class += sc.counts[c];
        }
        h.add(sc.counts, with_class);
        sc.below.swap(sc.tmp);
    }

    void count_buckets(std::span<const ValueLabel> rows) {
        const std::size_t W = K_ + 1;  // slot 0: no class
        hist_.assign(kBuckets * W, 0);
        ids_.resize(N_);
        const auto pass = [&](auto bucket) {
            for (std::size_t i = 0; i < N_; ++i) {
                const std::size_t b = bucket(rows[i].value);
                ids_[i] = static_cast<std::uint16_t>(b);
                ++hist_[b * W + static_cast<std::size_t>(rows[i].label + 1)];
            }
        };
        if (map_.by_key) {
            pass([this](double x) { return map_.of_key(x); });
        } else {
            pass([this](double x) { return map_.of_width(x); });
        }
        start_.assign(kBuckets + 1, 0);
        totals_.assign(K_, 0);
        for (std::size_t b = 0; b < kBuckets; ++b) {
            std::uint32_t m = 0;
            for (std::size_t c = 0; c < W; ++c) m += hist_[b * W + c];
            for (std::size_t c = 0; c < K_; ++c) totals_[c] += static_cast<std::int32_t>(hist_[b * W + c + 1]);
            start_[b + 1] = start_[b] + m;
        }
    }

    bool pick_buckets(std::span<const std::size_t> ranks) {
        slot_.assign(kBuckets, -1);
        picked_.clear();
        std::size_t gathered = 0;
        for (const std::size_t r : ranks) {
            const std::size_t b = bucket_of_rank(r);
            if (slot_[b] >= 0) continue;
            slot_[b] = static_cast<std::int32_t>(picked_.size());
            picked_.push_back(b);
            gathered += start_[b + 1] - start_[b];
        }
        if (gathered > N_ / 4) return false;
        // Where each picked bucket begins among the gathered rows, and its rows' class counts below.
        const std::size_t W = K_ + 1;
        begin_.assign(picked_.size() + 1, 0);
        below_.assign(picked_.size() * K_, 0);
        std::vector<std::int32_t> run(K_, 0);
        for (std::size_t b = 0, at = 0; b < kBuckets; ++b) {
            if (slot_[b] >= 0) {
                const auto s = static_cast<std::size_t>(slot_[b]);
                begin_[s] = at;
                at += start_[b + 1] - start_[b];
                std::copy(run.begin(), run.end(), below_.begin() + static_cast<std::ptrdiff_t>(s * K_));
            }
            for (std::size_t c = 0; c < K_; ++c) run[c] += static_cast<std::int32_t>(hist_[b * W + c + 1]);
        }
        begin_[picked_.size()] = gathered;
        return true;
    }

    void gather(std::span<const ValueLabel> rows) {
        parts_.resize(begin_.back());
        std::vector<std::size_t> w(begin_.begin(), begin_.end() - 1);
        for (std::size_t i = 0; i < N_; ++i) {
            const std::int32_t s = slot_[ids_[i]];
            if (s >= 0) parts_[w[static_cast<std::size_t>(s)]++] = rows[i];
        }
        for (std::size_t s = 0; s < picked_.size(); ++s) {
            std::sort(parts_.begin() + static_cast<std::ptrdiff_t>(begin_[s]),
                      parts_.begin() + static_cast<std::ptrdiff_t>(begin_[s + 1]),
                      [](const ValueLabel& a, const ValueLabel& b) { return a.value < b.value; });
        }
    }

    std::size_t bucket_of_rank(std::size_t r) const {
        return static_cast<std::size_t>(std::upper_bound(start_.begin(), start_.end(), r) - start_.begin()) - 1;
    }
    // The row at a rank of a picked bucket.
    const ValueLabel& at(std::size_t rank) const {
        const std::size_t b = bucket_of_rank(rank);
        return parts_[begin_[static_cast<std::size_t>(slot_[b])] + (rank - start_[b])];
    }
    // The class counts of the rows whose value is below the value at `rank` (of a picked bucket).
    void counts_below(std::size_t rank, std::vector<std::int32_t>& out) const {
        const std::size_t b = bucket_of_rank(rank);
        const auto s = static_cast<std::size_t>(slot_[b]);
        out.assign(below_.begin() + static_cast<std::ptrdiff_t>(s * K_),
                   below_.begin() + static_cast<std::ptrdiff_t>((s + 1) * K_));
        const double e = parts_[begin_[s] + (rank - start_[b])].value;
        for (std::size_t t = begin_[s]; t < begin_[s + 1] && parts_[t].value < e; ++t) {
            if (parts_[t].label >= 0) ++out[static_cast<std::size_t>(parts_[t].label)];
        }
    }

    std::size_t N_ = 0, K_ = 0;
    BucketMap map_;
    std::vector<std::uint32_t> hist_;    // bucket-major, K + 1 slots: no class, then each class
    std::vector<std::uint16_t> ids_;     // each row's bucket
    std::vector<std::uint32_t> start_;   // bucket b holds ranks [start_[b], start_[b + 1])
    std::vector<std::int32_t> totals_;   // class counts of every row
    std::vector<std::int32_t> slot_;     // per bucket, its place among the picked ones or -1
    std::vector<std::size_t> picked_, begin_;
    std::vector<std::int32_t> below_;    // per picked bucket, class counts of the buckets before it
    std::vector<ValueLabel> parts_;      // the picked buckets' rows, each bucket sorted
};

// The ranks the candidates' nearest-rank edges and their returned linear edges read, ascending and
// distinct; empty when a candidate's ranks take every rank (the column is then sorted).
std::vector<std::size_t> ranks_read(std::size_t N, std::span<const std::int32_t> candidates) {
    std::vector<std::size_t> ranks;
    for (const std::int32_t nb : candidates) {
        if (nb >= 2 * static_cast<std::int64_t>(N - 1)) return {};
        if (nb >= 1) for_each_nearest_rank(N, nb, [&](std::size_t r) { ranks.push_back(r); });
        elbow_edges(N, nb, [&](std::size_t r) {
            ranks.push_back(r);
            return 0.0;
        });
    }
    std::sort(ranks.begin(), ranks.end());
    ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
    return ranks;
}

// The walk over the candidates with the stop rule, on a sample that scores a count (gain) and
// reads the value at a rank (value); fills gains and the chosen count's edges.
template <class Sample>
std::int32_t elbow_walk(const Sample& s, std::span<const std::int32_t> candidates, double ratio,
                        std::vector<double>& edges, std::vector<double>& gains) {
    CandidateScratch sc;
    s.totals(sc);
    const double h0 = entropy_log2_from_counts(sc.counts, static_cast<std::int32_t>(s.size()));
    gains.clear();
    double prev = 0.0;
    std::int32_t chosen = candidates[0];
    for (std::size_t ci = 0; ci < candidates.size(); ++ci) {
        const std::int32_t nb = candidates[ci];
        const double g = nb >= 1 ? s.gain(nb, h0, sc) : 0.0;
        gains.push_back(g);
        if (prev > 0.0 && ratio > (g - prev) / (prev + 1e-9)) {
            chosen = candidates[ci - 1];
            break;
        }
        if (ci + 1 == candidates.size()) {
            chosen = nb;
            break;
        }
        prev = g;
    }
    edges = elbow_edges(s.size(), chosen, [&](std::size_t rank) { return s.value(rank); });
    return chosen;
}

}  // namespace

std::int32_t elbow_stop_finite_rows(std::span<ValueLabel> v, std::int32_t n_classes,
                                    std::span<const std::int32_t> candidates, double ratio, std::vector<double>& edges,
                                    std::vector<double>& gains) {
    const std::size_t N = v.size();
    const auto value_at = [&](std::size_t rank) { return v[rank].value; };
    if (N < 10 || candidates.empty()) {
        const std::int32_t chosen = candidates.empty() ? 2 : candidates[candidates.size() / 2];
        gains.assign(candidates.size(), 0.0);
        if (N == 0) {
            edges = {0.0, 1.0};
        } else {
            sort_finite_rows(v);
            edges = elbow_edges(N, chosen, value_at);
        }
        return chosen;
    }
    if (N >= kBucketedMinRows && n_classes <= kBucketedClasses) {
        // Buckets pay off while the ranks read stay few beside the rows.
        const std::vector<std::size_t> ranks = ranks_read(N, candidates);
        BucketedSample sample;
        if (!ranks.empty() && ranks.size() * kRowsPerBucketedRank <= N &&
            sample.build(v, static_cast<std::size_t>(std::max(n_classes, 0)), ranks)) {
            return elbow_walk(sample, candidates, ratio, edges, gains);
        }
    }
    sort_finite_rows(v);
    return elbow_walk(SortedSample(v, n_classes), candidates, ratio, edges, gains);
}

std::int32_t elbow_stop_nb_inplace(std::span<ValueLabel> rows, std::int32_t n_cls,
                                   std::span<const std::int32_t> candidates, double ratio, std::vector<double>& edges,
                                   std::vector<double>& gains) {
    // Order does not matter before the sort: partition in place, no buffer.
    const auto finite_end =
        std::partition(rows.begin(), rows.end(), [](const ValueLabel& r) { return std::isfinite(r.value); });
    const std::span<ValueLabel> v = rows.first(static_cast<std::size_t>(finite_end - rows.begin()));
    std::vector<std::int32_t> labels(v.size());
    for (std::size_t t = 0; t < v.size(); ++t) {
        v[t].value += 0.0;  // negative zero sorts and dedupes as zero
        labels[t] = v[t].label;
    }
    const std::int32_t K = dense_sample_classes(labels, n_cls);
    for (std::size_t t = 0; t < v.size(); ++t) v[t].label = labels[t];
    return elbow_stop_finite_rows(v, K, candidates, ratio, edges, gains);
}

std::int32_t elbow_stop_nb_cpp(std::span<const double> values, std::span<const std::int32_t> labels,
                               std::int32_t n_cls, std::span<const std::int32_t> candidates, double ratio,
                               std::vector<double>& edges, std::vector<double>& gains) {
    std::vector<ValueLabel> rows(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) rows[i] = {values[i], labels[i]};
    return elbow_stop_nb_inplace(rows, n_cls, candidates, ratio, edges, gains);
}

}  // namespace tarsel

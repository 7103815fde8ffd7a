// The elbow stop over candidate bin counts. A column's finite rows are sorted once; a candidate's
// nearest-rank edges then cut the sorted rows into contiguous bins, whose class counts are read from
// running counts kept every few rows, so a candidate costs its bins rather than a pass over the rows.
// A count whose nearest-rank edges take every sampled value is scored from the distinct values
// alone, and the returned edges never take more bins than the sample has rows to tell apart: no
// candidate, however large, sizes memory beyond the sample.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "transactions/discretization.hpp"
#include "transactions/linear_edges.hpp"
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

// In-range labels (0 .. n_cls - 1) numbered densely in ascending order, others -1, in place; returns
// the number of classes. Nothing is sized by n_cls beyond a bounded table.
std::int32_t dense_in_range_classes(std::span<std::int32_t> labels, std::int32_t n_cls) {
    const auto in_range = [n_cls](std::int32_t y) { return y >= 0 && y < n_cls; };
    const std::uint64_t limit = std::max<std::uint64_t>(65536, 4ull * labels.size());
    if (n_cls > 0 && static_cast<std::uint64_t>(n_cls) <= limit) {
        std::vector<std::int32_t> map(static_cast<std::size_t>(n_cls), -1);
        for (const std::int32_t y : labels) {
            if (in_range(y)) map[static_cast<std::size_t>(y)] = 0;
        }
        std::int32_t next = 0;
        for (std::int32_t& m : map) {
            if (m == 0) m = next++;
        }
        for (std::int32_t& y : labels) y = in_range(y) ? map[static_cast<std::size_t>(y)] : -1;
        return next;
    }
    std::vector<std::int32_t> present;
    for (const std::int32_t y : labels) {
        if (in_range(y)) present.push_back(y);
    }
    std::sort(present.begin(), present.end());
    present.erase(std::unique(present.begin(), present.end()), present.end());
    for (std::int32_t& y : labels) {
        y = in_range(y) ? static_cast<std::int32_t>(std::lower_bound(present.begin(), present.end(), y) - present.begin())
                        : -1;
    }
    return static_cast<std::int32_t>(present.size());
}

// The bins' class counts of a column's sorted rows (dense classes, -1: none).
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

    std::size_t classes() const { return K_; }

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

private:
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

// The first sorted row of each distinct nearest-rank edge of nb bins but the first and the last:
// where the candidate's bins begin, after the first. Bin k holds the rows from cuts[k - 1] (0 for
// the first) to cuts[k] (N for the last): the walk that moves a row into the next bin once its value
// reaches that bin's lower edge, over a last edge that is the largest value. At nb >= 2 (N - 1) the
// ranks j / nb x (N - 1), rounded, step by at most a half and so take every rank: the edges are the
// distinct values, read without forming nb + 1 ranks.
void candidate_cuts(std::span<const ValueLabel> v, std::int64_t nb, std::vector<std::size_t>& cuts) {
    const std::size_t N = v.size();
    cuts.clear();
    if (nb >= 2 * static_cast<std::int64_t>(N - 1)) {
        for (std::size_t t = 1; t < N; ++t) {
            if (v[t].value != v[t - 1].value) cuts.push_back(t);
        }
    } else {
        const auto last = static_cast<double>(N - 1);
        double prev = v[0].value;
        std::size_t from = 0;
        for (std::int64_t j = 1; j <= nb; ++j) {
            const double r = std::nearbyint((static_cast<double>(j) / static_cast<double>(nb)) * last);
            const std::size_t rank = std::min(N - 1, static_cast<std::size_t>(r));
            const double e = v[rank].value;
            if (e == prev) continue;
            const auto first = std::partition_point(v.begin() + static_cast<std::ptrdiff_t>(from),
                                                    v.begin() + static_cast<std::ptrdiff_t>(rank),
                                                    [e](const ValueLabel& x) { return x.value < e; });
            from = static_cast<std::size_t>(first - v.begin());
            cuts.push_back(from);
            prev = e;
        }
    }
    if (!cuts.empty()) cuts.pop_back();  // the largest value opens no bin of its own
}

// Reused between the candidates of a column.
struct ElbowScratch {
    std::vector<std::size_t> cuts;
    std::vector<std::int32_t> counts, tmp;
};

// The gain in bits of the bins that the cuts make, summed over the bins in order.
double gain_of_cuts(const SortedSample& s, std::size_t N, std::span<const std::size_t> cuts, double h0,
                    ElbowScratch& sc) {
    double cond = 0.0;
    std::size_t lo = 0;
    for (std::size_t k = 0; k <= cuts.size(); ++k) {
        const std::size_t hi = k < cuts.size() ? cuts[k] : N;
        const std::int64_t ck = s.bin_counts(lo, hi, sc.counts, sc.tmp);
        if (ck > 0) {
            const auto c32 = static_cast<std::int32_t>(ck);
            cond += (static_cast<double>(ck) / static_cast<double>(N)) * entropy_log2_from_counts(sc.counts, c32);
        }
        lo = hi;
    }
    const double diff = h0 - cond;
    return (std::isnan(diff) || diff < 0.0) ? 0.0 : diff;
}

// Linear edges of nb bins over the sorted rows; a count below 1 gets one bin. Beyond N - 1 bins the
// formula only interpolates more edges between the same two sampled values, so a count above both
// that and kExactEdgeBins gets the edges of the larger of the two: the edges stay within the sample
// (or a fixed size), and every count up to there gets its exact edges.
std::vector<double> elbow_edges(std::span<const ValueLabel> v, std::int32_t nb) {
    const std::size_t cap = std::max<std::size_t>(v.size(), kExactEdgeBins + 1) - 1;
    const auto bins = static_cast<std::int32_t>(std::min<std::size_t>(static_cast<std::size_t>(std::max(nb, 1)), cap));
    return linear_edges(v.size(), bins, [&](std::size_t i) { return v[i].value; });
}

}  // namespace

std::int32_t elbow_stop_finite_rows(std::span<ValueLabel> v, std::int32_t n_classes,
                                    std::span<const std::int32_t> candidates, double ratio, std::vector<double>& edges,
                                    std::vector<double>& gains) {
    const std::size_t N = v.size();
    if (N < 10 || candidates.empty()) {
        const std::int32_t chosen = candidates.empty() ? 2 : candidates[candidates.size() / 2];
        gains.assign(candidates.size(), 0.0);
        if (N == 0) {
            edges = {0.0, 1.0};
        } else {
            sort_finite_rows(v);
            edges = elbow_edges(v, chosen);
        }
        return chosen;
    }
    sort_finite_rows(v);
    const SortedSample sample(v, n_classes);
    ElbowScratch sc;
    sample.bin_counts(0, N, sc.counts, sc.tmp);  // the class counts of every row
    const double h0 = entropy_log2_from_counts(sc.counts, static_cast<std::int32_t>(N));

    gains.clear();
    double prev = 0.0;
    std::int32_t chosen = candidates[0];
    for (std::size_t ci = 0; ci < candidates.size(); ++ci) {
        const std::int32_t nb = candidates[ci];
        double g = 0.0;
        if (nb >= 1) {
            candidate_cuts(v, nb, sc.cuts);
            g = gain_of_cuts(sample, N, sc.cuts, h0, sc);
        }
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
    edges = elbow_edges(v, chosen);
    return chosen;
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
    const std::int32_t K = dense_in_range_classes(labels, n_cls);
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

std::int32_t dense_sample_classes(std::span<std::int32_t> labels, std::int32_t n_cls) {
    return dense_in_range_classes(labels, n_cls);
}

}  // namespace tarsel

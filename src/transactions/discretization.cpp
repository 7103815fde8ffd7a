#include "transactions/discretization.hpp"

#include "module/vec4.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <utility>

namespace tarsel {

namespace {

// The edge formula over any accessor of the ascending values v[0 .. N - 1].
template <class Get>
std::vector<double> linear_edges(std::size_t N, std::int32_t nb, Get&& v) {
    if (N == 0) return {0.0, 1.0};
    std::vector<double> edges;
    edges.reserve(static_cast<std::size_t>(nb) + 1);
    const double step = 100.0 / static_cast<double>(nb);
    const auto last = static_cast<double>(N - 1);
    for (std::int32_t i = 0; i <= nb; ++i) {
        const double q = (static_cast<double>(i) * step) / 100.0 * last;
        auto idx = static_cast<std::size_t>(q);
        if (idx > N - 1) idx = N - 1;
        const double lo = v(idx);
        const double hi = v(std::min(idx + 1, N - 1));
        const double t = q - static_cast<double>(idx);
        double e = lo + t * (hi - lo);
        // hi - lo overflows only for values spanning more than the double range; the weighted
        // form then stays between lo and hi (an ordinary column never takes this branch).
        if (!std::isfinite(e)) e = std::clamp((1.0 - t) * lo + t * hi, lo, hi);
        edges.push_back(e);
    }
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    if (edges.size() <= 1) {
        const double v0 = v(0);
        return {v0, v0 + 1e-9};
    }
    return edges;
}

// The positions the edge formula reads, ascending and distinct.
std::vector<std::size_t> edge_positions(std::size_t N, std::int32_t nb) {
    std::vector<std::size_t> pos;
    const double step = 100.0 / static_cast<double>(nb);
    const auto last = static_cast<double>(N - 1);
    pos.push_back(0);
    for (std::int32_t i = 0; i <= nb; ++i) {
        const double q = (static_cast<double>(i) * step) / 100.0 * last;
        auto idx = static_cast<std::size_t>(q);
        if (idx > N - 1) idx = N - 1;
        pos.push_back(idx);
        pos.push_back(std::min(idx + 1, N - 1));
    }
    std::sort(pos.begin(), pos.end());
    pos.erase(std::unique(pos.begin(), pos.end()), pos.end());
    return pos;
}

// Places the order statistics at the given ascending positions of [first, last), as a full sort
// would (values equal under < are bitwise equal here: no NaN, no negative zero).
void select_positions(double* first, double* last, std::size_t base, std::span<const std::size_t> pos) {
    if (pos.empty() || last - first <= 1) return;
    const std::size_t mid = pos.size() / 2;
    double* nth = first + static_cast<std::ptrdiff_t>(pos[mid] - base);
    std::nth_element(first, nth, last);
    select_positions(first, nth, base, pos.first(mid));
    select_positions(nth + 1, last, pos[mid] + 1, pos.subspan(mid + 1));
}

// Order-preserving 64-bit key of a finite double without negative zero: equal values give equal
// keys, and keys ascend with the values.
std::uint64_t order_key(double x) {
    std::uint64_t u = 0;
    std::memcpy(&u, &x, sizeof u);
    return (u >> 63) != 0 ? ~u : (u | (std::uint64_t{1} << 63));
}

// Given the buckets' cumulative starts, the bucket of each of the ascending positions, and the
// distinct buckets that hold one, ascending.
std::pair<std::vector<std::size_t>, std::vector<std::size_t>> position_buckets(std::span<const std::uint32_t> start,
                                                                               std::span<const std::size_t> pos) {
    std::vector<std::size_t> bucket_of(pos.size());
    std::vector<std::size_t> buckets;
    for (std::size_t k = 0; k < pos.size(); ++k) {
        const auto b = static_cast<std::size_t>(
            std::upper_bound(start.begin(), start.end(), static_cast<std::uint32_t>(pos[k])) - start.begin() - 1);
        bucket_of[k] = b;
        if (buckets.empty() || buckets.back() != b) buckets.push_back(b);
    }
    return {std::move(bucket_of), std::move(buckets)};
}

// The values at the given ascending positions of the ordered a (finite, no negative zero), by
// radix selection on 16-bit digits of the order keys: one histogram pass finds the digit bucket of
// every position, one pass gathers those buckets, and each is resolved the same way on the next
// digit (or by plain selection once small). Gives exactly what a full sort would put there.
void radix_select(std::vector<double>& a, std::span<const std::size_t> pos, int shift, std::span<double> out) {
    constexpr std::size_t kSmall = 4096;
    constexpr std::size_t kBuckets = 65536;
    if (a.size() < kSmall || shift < 0) {
        select_positions(a.data(), a.data() + a.size(), 0, pos);
        for (std::size_t k = 0; k < pos.size(); ++k) out[k] = a[pos[k]];
        return;
    }
    const auto digit = [shift](double x) { return static_cast<std::size_t>((order_key(x) >> shift) & 0xffffu); };
    std::vector<std::uint32_t> start(kBuckets + 1, 0);
    for (const double x : a) ++start[digit(x) + 1];
    for (std::size_t b = 0; b < kBuckets; ++b) start[b + 1] += start[b];
    const auto [bucket_of, slot_bucket] = position_buckets(start, pos);
    const std::size_t n_slots = slot_bucket.size();
    std::vector<std::uint16_t> slot(kBuckets, static_cast<std::uint16_t>(n_slots));  // n_slots = not wanted
    std::vector<std::vector<double>> part(n_slots);
    std::vector<double*> w(n_slots + 1);
    std::vector<std::size_t> step(n_slots + 1, 1);
    double sink = 0.0;
    for (std::size_t t = 0; t < n_slots; ++t) {
        const std::size_t b = slot_bucket[t];
        slot[b] = static_cast<std::uint16_t>(t);
        part[t].resize(start[b + 1] - start[b]);
        w[t] = part[t].data();
    }
    w[n_slots] = &sink;
    step[n_slots] = 0;
    for (const double x : a) {  // branch-free gather: unwanted values go to the sink
        const std::size_t t = slot[digit(x)];
        *w[t] = x;
        w[t] += step[t];
    }
    a = {};
    for (std::size_t t = 0, k = 0; t < n_slots; ++t) {
        const std::size_t b = slot_bucket[t];
        std::vector<std::size_t> local;
        const std::size_t k0 = k;
        for (; k < pos.size() && bucket_of[k] == b; ++k) local.push_back(pos[k] - start[b]);
        radix_select(part[t], local, shift - 16, out.subspan(k0, local.size()));
    }
}

// Four running ranges, so that no chain of dependent comparisons limits a pass; `add` takes the
// value as the binning reads it.
struct RangeLanes {
    static constexpr double kMax = std::numeric_limits<double>::max();
    double lo[4] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                    std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
    double hi[4] = {-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                    -std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    std::size_t count[4] = {0, 0, 0, 0};

    void add(std::size_t lane, double v) {
        const double x = v + 0.0;
        const bool finite = std::fabs(x) <= kMax;
        count[lane] += finite ? 1 : 0;
        lo[lane] = finite && x < lo[lane] ? x : lo[lane];
        hi[lane] = finite && x > hi[lane] ? x : hi[lane];
    }
    FiniteRange total() const {
        FiniteRange r;
        for (std::size_t u = 0; u < 4; ++u) {
            r.count += count[u];
            r.lo = std::min(r.lo, lo[u]);
            r.hi = std::max(r.hi, hi[u]);
        }
        return r;
    }
};

// Buckets of equal width over [lo, hi] for the order statistics below; a value's bucket never
// decreases with it.
constexpr std::size_t kRangeBuckets = 4096;  // the counters stay in the first cache level
// Values bucketed at a time: their buckets are computed together (several in one instruction), then
// used one by one.
constexpr std::size_t kBucketChunk = 512;

// The bucket of each of the n values, kRangeBuckets for one that is not finite (its own slot).
template <class T>
__attribute__((target_clones("avx2", "default"))) void range_buckets(const T* v, std::size_t n, double lo,
                                                                    double scale, std::uint32_t* out) {
    constexpr auto kTop = static_cast<std::int32_t>(kRangeBuckets) - 1;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const vec4::D x = vec4::load_double(v + i);
        const vec4::L finite = vec4::finite(x);
        const vec4::D t = vec4::select(finite, (x - lo) * scale, vec4::D{} + 0.0);
        vec4::I b = __builtin_convertvector(t, vec4::I);
        b = b < kTop ? b : kTop;
        vec4::store(out + i, vec4::narrow(finite) != 0 ? b : static_cast<std::int32_t>(kRangeBuckets));
    }
    for (; i < n; ++i) {
        const auto x = static_cast<double>(v[i]);
        if (!std::isfinite(x)) {
            out[i] = static_cast<std::uint32_t>(kRangeBuckets);
            continue;
        }
        const auto b = static_cast<std::int32_t>((x - lo) * scale);
        out[i] = static_cast<std::uint32_t>(b < kTop ? b : kTop);
    }
}

// fn(i, bucket) for every value, in order, a chunk of buckets at a time.
template <class T, class F>
void for_each_bucket(std::span<const T> values, double lo, double scale, F&& fn) {
    std::uint32_t bk[kBucketChunk];
    for (std::size_t c0 = 0; c0 < values.size(); c0 += kBucketChunk) {
        const std::size_t len = std::min(kBucketChunk, values.size() - c0);
        range_buckets(values.data() + c0, len, lo, scale, bk);
        fn(c0, std::span<const std::uint32_t>(bk, len));
    }
}

// A copy of the values with the finite ones first (negative zero made positive); returns the
// number of finite values. The finite prefix is left unordered.
std::size_t finite_prefix_copy(std::span<const double> values, std::vector<double>& out) {
    out.clear();
    out.reserve(values.size());
    for (const double x : values) {
        if (std::isfinite(x)) out.push_back(x + 0.0);
    }
    return out.size();
}

void codes_for(std::span<const double> values, std::span<const double> edges, std::vector<std::int32_t>& codes) {
    codes.resize(values.size());
    kbins_codes(edges, values, codes.data());
}

// Interior edges up to this many are counted rather than searched.
constexpr std::size_t kCountedEdges = 16;
// Values counted per block: their counters stay in registers or the first cache level.
constexpr std::size_t kCountBlock = 64;

// The count of the m interior edges e[0 .. m - 1] at or below each value (NaN: none), by edge over
// a block of values so that the compiler can compare several values at once.
__attribute__((target_clones("avx2", "default"))) void count_edges_at_or_below(const double* e, std::size_t m,
                                                                               const double* v, std::size_t n,
                                                                               std::int32_t* out) {
    for (std::size_t b = 0; b < n; b += kCountBlock) {
        const std::size_t len = std::min(kCountBlock, n - b);
        std::int64_t cnt[kCountBlock] = {};  // as wide as a comparison's lane
        for (std::size_t j = 0; j < m; ++j) {
            const double ej = e[j];
            for (std::size_t i = 0; i < len; ++i) cnt[i] += ej <= v[b + i] ? 1 : 0;
        }
        for (std::size_t i = 0; i < len; ++i) out[b + i] = static_cast<std::int32_t>(cnt[i]);
    }
}

}  // namespace

// The order statistics at the given ascending positions of the finite values (negative zero made
// positive), which lie in [lo, hi]. The values are counted into buckets of equal width over
// that range (the bucket of a value never decreases with it), the buckets holding a position are
// gathered, and each is resolved by selection: exactly what a full sort would put there, without
// copying the column.
template <class T>
std::vector<double> order_statistics_by_range(std::span<const T> values, double lo, double hi,
                                              std::span<const std::size_t> pos) {
    constexpr std::size_t kBuckets = kRangeBuckets;
    constexpr std::size_t kSmall = 4096;
    const double scale = static_cast<double>(kBuckets) / (hi - lo);
    // Two sets of counters, for even and odd positions: runs of equal buckets then do not wait on
    // one counter. The last slot counts the values that are not finite.
    std::vector<std::uint32_t> even(kBuckets + 1, 0);
    std::vector<std::uint32_t> odd(kBuckets + 1, 0);
    for_each_bucket(values, lo, scale, [&](std::size_t, std::span<const std::uint32_t> bk) {
        std::size_t i = 0;
        for (; i + 2 <= bk.size(); i += 2) {
            ++even[bk[i]];
            ++odd[bk[i + 1]];
        }
        if (i < bk.size()) ++even[bk[i]];
    });
    std::vector<std::uint32_t> start(kBuckets + 1, 0);
    for (std::size_t b = 0; b < kBuckets; ++b) start[b + 1] = start[b] + even[b] + odd[b];
    const auto [bucket_of, slot_bucket] = position_buckets(start, pos);
    std::vector<std::int32_t> slot(kBuckets + 1, -1);
    std::vector<std::vector<double>> part(slot_bucket.size());
    for (std::size_t t = 0; t < slot_bucket.size(); ++t) {
        slot[slot_bucket[t]] = static_cast<std::int32_t>(t);
        part[t].reserve(start[slot_bucket[t] + 1] - start[slot_bucket[t]]);
    }
    for_each_bucket(values, lo, scale, [&](std::size_t c0, std::span<const std::uint32_t> bk) {
        for (std::size_t i = 0; i < bk.size(); ++i) {
            const std::int32_t t = slot[bk[i]];
            if (t >= 0) part[static_cast<std::size_t>(t)].push_back(static_cast<double>(values[c0 + i]) + 0.0);
        }
    });
    std::vector<double> out(pos.size());
    for (std::size_t t = 0, k = 0; t < slot_bucket.size(); ++t) {
        const std::size_t b = slot_bucket[t];
        std::vector<std::size_t> local;
        const std::size_t k0 = k;
        for (; k < pos.size() && bucket_of[k] == b; ++k) local.push_back(pos[k] - start[b]);
        const std::span<double> dst(out.data() + k0, local.size());
        if (part[t].size() < kSmall) {
            select_positions(part[t].data(), part[t].data() + part[t].size(), 0, local);
            for (std::size_t j = 0; j < local.size(); ++j) dst[j] = part[t][local[j]];
        } else {
            radix_select(part[t], local, 48, dst);
        }
    }
    return out;
}

template std::vector<double> order_statistics_by_range<float>(std::span<const float>, double, double,
                                                             std::span<const std::size_t>);
template std::vector<double> order_statistics_by_range<double>(std::span<const double>, double, double,
                                                              std::span<const std::size_t>);

std::vector<std::size_t> kbins_edge_positions(std::size_t N, std::int32_t nb) { return edge_positions(N, nb); }

std::vector<double> kbins_edges_from_statistics(std::size_t N, std::int32_t nb, std::span<const std::size_t> pos,
                                                std::span<const double> stat) {
    return linear_edges(N, nb, [&](std::size_t i) {
        return stat[static_cast<std::size_t>(std::lower_bound(pos.begin(), pos.end(), i) - pos.begin())];
    });
}

void kbins_codes(std::span<const double> edges, std::span<const double> values, std::int32_t* out) {
    const std::size_t n = values.size();
    if (edges.size() <= 2) {
        std::fill(out, out + n, 0);
        return;
    }
    const std::size_t m = edges.size() - 2;
    if (m > kCountedEdges) {
        for (std::size_t i = 0; i < n; ++i) out[i] = kbins_code(edges, values[i]);
        return;
    }
    count_edges_at_or_below(edges.data() + 1, m, values.data(), n, out);
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(values[i])) out[i] = static_cast<std::int32_t>(m);
    }
}

std::vector<double> kbins_edges_from_sorted_linear(std::span<const double> sorted, std::int32_t nb) {
    return linear_edges(sorted.size(), nb, [&](std::size_t i) { return sorted[i]; });
}

FiniteRange finite_range(std::span<const double> values) {
    RangeLanes r;
    const std::size_t n = values.size();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        for (std::size_t u = 0; u < 4; ++u) r.add(u, values[i + u]);
    }
    for (; i < n; ++i) r.add(0, values[i]);
    return r.total();
}

// Compiled with and without the wider vector instructions (divisions and comparisons round the
// same in both), picked at load time.
__attribute__((target_clones("avx2", "default"))) void binning_values(std::span<double> v, double mn, double rg,
                                                                     bool scale) {
    constexpr double kMax = std::numeric_limits<double>::max();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const vec4::D nans = vec4::D{} + nan;
    const std::size_t n = v.size();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const vec4::D x = vec4::load(v.data() + i);
        vec4::store(v.data() + i, vec4::select(vec4::finite(x), scale ? (x - mn) / rg : x, nans));
    }
    for (; i < n; ++i) {
        const double x = v[i];
        const double y = scale ? (x - mn) / rg : x;
        v[i] = std::fabs(x) <= kMax ? y : nan;
    }
}

std::vector<double> kbins_edges(std::span<const double> values, std::int32_t nb) {
    return kbins_edges(values, nb, finite_range(values));
}

std::vector<double> kbins_edges(std::span<const double> values, std::int32_t nb, const FiniteRange& range) {
    const std::size_t N = range.count;
    const double lo = range.lo;
    const double hi = range.hi;
    if (N == 0) return {0.0, 1.0};
    // Only the order statistics the edge formula reads are needed, not a sorted column.
    const auto pos = edge_positions(N, nb);
    std::vector<double> stat;
    if (hi > lo && std::isfinite(hi - lo) && pos.size() * 16 < N) {
        stat = order_statistics_by_range(values, lo, hi, pos);
    } else {
        std::vector<double> buf;
        finite_prefix_copy(values, buf);
        stat.resize(pos.size());
        if (pos.size() * 16 < N) {
            radix_select(buf, pos, 48, stat);
        } else {
            std::sort(buf.begin(), buf.end());
            for (std::size_t k = 0; k < pos.size(); ++k) stat[k] = buf[pos[k]];
        }
    }
    return kbins_edges_from_statistics(N, nb, pos, stat);
}

KBinsResult kbins_cpp(std::span<const double> values, std::int32_t nb) {
    KBinsResult r;
    r.edges = kbins_edges(values, nb);
    codes_for(values, r.edges, r.codes);
    return r;
}

std::vector<double> sorted_finite(std::span<const double> values) {
    std::vector<double> sorted;
    finite_prefix_copy(values, sorted);
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

KBinsResult kbins_from_sorted(std::span<const double> values, std::span<const double> sorted, std::int32_t nb) {
    KBinsResult r;
    r.edges = kbins_edges_from_sorted_linear(sorted, nb);
    codes_for(values, r.edges, r.codes);
    return r;
}

std::int32_t choose_nb_sorted(std::span<const double> values, std::span<const double> sorted,
                              const DenseLabels& labels, double h_labels, std::int32_t B, std::int32_t n_distinct) {
    const std::int32_t cap = n_distinct - 1;
    auto bounded = [cap](std::int32_t b) { return std::max(std::min(cap, b), 2); };
    if (B != -1) return bounded(B);
    std::vector<std::int32_t> codes;
    double best = 0.0;
    std::int32_t chosen = 2;
    std::int32_t last_c = -1;
    for (std::int32_t i = 2; i <= 20; ++i) {
        const std::int32_t c = bounded(i);
        if (c == last_c) continue;  // same count, same gain: a tie never replaces
        last_c = c;
        const auto edges = kbins_edges_from_sorted_linear(sorted, c);
        codes_for(values, edges, codes);
        const double g = ig_dense_cpp(codes, static_cast<std::int32_t>(edges.size() - 1), labels, h_labels);
        if (g > best) {
            best = g;
            chosen = c;
        }
    }
    return chosen;
}

namespace {

// Stable LSD radix sort of rows by the order keys of their (finite, no negative zero) values, 16 bits
// a pass; a pass whose digit is the same for every row is skipped.
void radix_sort_rows(std::span<ValueLabel> rows) {
    constexpr std::size_t kBuckets = 65536;
    std::vector<ValueLabel> other(rows.size());
    std::span<ValueLabel> from = rows, to = other;
    std::vector<std::size_t> start(kBuckets);
    for (int shift = 0; shift < 64; shift += 16) {
        const auto digit = [shift](const ValueLabel& r) {
            return static_cast<std::size_t>((order_key(r.value) >> shift) & 0xffffu);
        };
        std::fill(start.begin(), start.end(), 0);
        for (const ValueLabel& r : from) ++start[digit(r)];
        if (start[digit(from[0])] == from.size()) continue;
        std::size_t sum = 0;
        for (auto& c : start) {
            const std::size_t k = c;
            c = sum;
            sum += k;
        }
        for (const ValueLabel& r : from) to[start[digit(r)]++] = r;
        std::swap(from, to);
    }
    if (from.data() != rows.data()) std::copy(from.begin(), from.end(), rows.begin());
}

// ig_dense_cpp of the bins given by `edges` over rows sorted as choose_nb_auto_sorted_rows takes them:
// bin k holds the finite rows from the first value >= its lower interior edge, the last bin the
// missing rows too (their code is the highest).
double ig_of_sorted_rows(std::span<const ValueLabel> rows, std::size_t n_finite, std::span<const double> edges,
                         std::size_t K, double h_labels, std::vector<std::int32_t>& counts) {
    const std::size_t n_bins = edges.size() - 1;
    const auto N = static_cast<double>(rows.size());
    const auto value_below = [](const ValueLabel& r, double e) { return r.value < e; };
    double cond = 0.0;
    std::size_t begin = 0;
    for (std::size_t b = 0; b < n_bins; ++b) {
        std::size_t end = rows.size();
        if (b + 1 < n_bins) {
            end = static_cast<std::size_t>(std::lower_bound(rows.begin() + static_cast<std::ptrdiff_t>(begin),
                                                            rows.begin() + static_cast<std::ptrdiff_t>(n_finite),
                                                            edges[b + 1], value_below) -
                                           rows.begin());
        }
        counts.assign(K, 0);
        for (std::size_t t = begin; t < end; ++t) {
            if (rows[t].label >= 0) ++counts[static_cast<std::size_t>(rows[t].label)];
        }
        cond += group_entropy_share(counts, static_cast<std::int64_t>(end - begin), N);
        begin = end;
    }
    return h_labels - cond;
}

}  // namespace

std::vector<ValueLabel> sort_rows_by_value(std::span<const double> values, std::span<const std::int32_t> classes,
                                           std::size_t& n_finite) {
    std::vector<ValueLabel> rows(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double x = values[i];
        rows[i] = {std::isfinite(x) ? x + 0.0 : x, classes[i]};
    }
    const auto end = std::partition(rows.begin(), rows.end(), [](const ValueLabel& r) { return std::isfinite(r.value); });
    n_finite = static_cast<std::size_t>(end - rows.begin());
    const std::span<ValueLabel> finite(rows.data(), n_finite);
    if (n_finite >= 65536) {
        radix_sort_rows(finite);
    } else {
        std::sort(finite.begin(), finite.end(), [](const ValueLabel& a, const ValueLabel& b) { return a.value < b.value; });
    }
    return rows;
}

std::int32_t choose_nb_auto_sorted_rows(std::span<const ValueLabel> rows, std::size_t n_finite,
                                        std::int32_t n_classes, double h_labels, std::int32_t n_distinct) {
    const std::int32_t cap = n_distinct - 1;
    const auto K = static_cast<std::size_t>(std::max(n_classes, 0));
    const auto finite = rows.first(n_finite);
    const auto value_at = [&](std::size_t i) { return finite[i].value; };
    if (rows.empty()) return 2;
    std::vector<std::int32_t> counts;
    double best = 0.0;
    std::int32_t chosen = 2;
    std::int32_t last_c = -1;
    for (std::int32_t i = 2; i <= 20; ++i) {
        const std::int32_t c = std::max(std::min(cap, i), 2);
        if (c == last_c) continue;  // same count, same gain: a tie never replaces
        last_c = c;
        const auto edges = linear_edges(n_finite, c, value_at);
        const double g = ig_of_sorted_rows(rows, n_finite, edges, K, h_labels, counts);
        if (g > best) {
            best = g;
            chosen = c;
        }
    }
    return chosen;
}

KBinsResult kbins_from_sorted_rows(std::span<const double> values, std::span<const ValueLabel> finite_rows,
                                   std::int32_t nb) {
    KBinsResult r;
    r.edges = linear_edges(finite_rows.size(), nb, [&](std::size_t i) { return finite_rows[i].value; });
    codes_for(values, r.edges, r.codes);
    return r;
}

std::int32_t choose_nb_dense(std::span<const double> values, const DenseLabels& labels, double h_labels,
                             std::int32_t B, std::int32_t n_distinct) {
    if (B != -1) return choose_nb_sorted(values, {}, labels, h_labels, B, n_distinct);
    const auto sorted = sorted_finite(values);
    return choose_nb_sorted(values, sorted, labels, h_labels, B, n_distinct);
}

std::int32_t choose_nb_cpp(std::span<const double> values, std::span<const std::int32_t> labels, std::int32_t /*n_cls*/,
                           std::int32_t B, std::int32_t n_distinct) {
    if (B != -1) return choose_nb_dense(values, DenseLabels{}, 0.0, B, n_distinct);
    const auto lab = labels.first(values.size());
    const DenseLabels d = make_dense_labels(lab);
    return choose_nb_dense(values, d, entropy_vec(lab), B, n_distinct);
}

namespace {

// In-range labels (0 .. n_cls - 1) numbered densely in ascending order, others -1, in place; returns
// the number of classes. Nothing is sized by n_cls beyond a bounded table.
std::int32_t dense_in_range_labels(std::span<ValueLabel> rows, std::int32_t n_cls) {
    std::vector<std::int32_t> present;
    const std::uint64_t limit = std::max<std::uint64_t>(65536, 4ull * rows.size());
    if (n_cls > 0 && static_cast<std::uint64_t>(n_cls) <= limit) {
        std::vector<std::int32_t> map(static_cast<std::size_t>(n_cls), -1);
        for (const ValueLabel& r : rows) {
            if (r.label >= 0 && r.label < n_cls) map[static_cast<std::size_t>(r.label)] = 0;
        }
        std::int32_t next = 0;
        for (std::int32_t& m : map) {
            if (m == 0) m = next++;
        }
        for (ValueLabel& r : rows) r.label = (r.label >= 0 && r.label < n_cls) ? map[static_cast<std::size_t>(r.label)] : -1;
        return next;
    }
    for (const ValueLabel& r : rows) {
        if (r.label >= 0 && r.label < n_cls) present.push_back(r.label);
    }
    std::sort(present.begin(), present.end());
    present.erase(std::unique(present.begin(), present.end()), present.end());
    for (ValueLabel& r : rows) {
        if (r.label < 0 || r.label >= n_cls) {
            r.label = -1;
            continue;
        }
        r.label = static_cast<std::int32_t>(std::lower_bound(present.begin(), present.end(), r.label) - present.begin());
    }
    return static_cast<std::int32_t>(present.size());
}

// The gain in bits of one candidate count over the sorted rows (dense labels, -1: no class):
// nearest-rank edges, one forward walk assigning rows to bins.
double elbow_candidate_gain(std::span<const ValueLabel> v, std::size_t K, double h0, std::int32_t nb,
                            std::vector<double>& cand_edges, std::vector<std::int32_t>& bin_counts,
                            std::vector<std::int32_t>& bin_class) {
    if (nb < 1) return 0.0;
    const std::size_t N = v.size();
    cand_edges.clear();
    const auto last = static_cast<double>(N - 1);
    for (std::int32_t j = 0; j <= nb; ++j) {
        const double r = std::nearbyint((static_cast<double>(j) / static_cast<double>(nb)) * last);
        cand_edges.push_back(v[std::min(N - 1, static_cast<std::size_t>(r))].value);
    }
    std::sort(cand_edges.begin(), cand_edges.end());
    cand_edges.erase(std::unique(cand_edges.begin(), cand_edges.end()), cand_edges.end());
    if (cand_edges.size() <= 1) cand_edges = {v[0].value, v[0].value + 1e-9};
    const std::size_t nbins = cand_edges.size() - 1;
    bin_counts.assign(nbins, 0);
    bin_class.assign(nbins * K, 0);
    std::size_t k = 0;
    for (std::size_t t = 0; t < N; ++t) {
        while (k + 1 < nbins && v[t].value >= cand_edges[k + 1]) ++k;
        if (v[t].label < 0) continue;
        ++bin_counts[k];
        ++bin_class[k * K + static_cast<std::size_t>(v[t].label)];
    }
    double cond = 0.0;
    for (std::size_t b = 0; b < nbins; ++b) {
        const std::int32_t ck = bin_counts[b];
        if (ck <= 0) continue;
        const std::span<const std::int32_t> cls(bin_class.data() + b * K, K);
        cond += (static_cast<double>(ck) / static_cast<double>(N)) * entropy_log2_from_counts(cls, ck);
    }
    const double diff = h0 - cond;
    return (std::isnan(diff) || diff < 0.0) ? 0.0 : diff;
}

// Linear edges of nb bins over the sorted rows; a count below 1 has no edges of its own and gets
// those of a single bin.
std::vector<double> elbow_edges(std::span<const ValueLabel> v, std::int32_t nb) {
    return linear_edges(v.size(), std::max(nb, 1), [&](std::size_t i) { return v[i].value; });
}

bool value_before(const ValueLabel& a, const ValueLabel& b) { return a.value < b.value; }

}  // namespace

std::int32_t elbow_stop_nb_inplace(std::span<ValueLabel> rows, std::int32_t n_cls,
                                   std::span<const std::int32_t> candidates, double ratio, std::vector<double>& edges,
                                   std::vector<double>& gains) {
    // Order does not matter before the sort: partition in place, no buffer.
    const auto finite_end =
        std::partition(rows.begin(), rows.end(), [](const ValueLabel& r) { return std::isfinite(r.value); });
    const std::span<ValueLabel> v = rows.first(static_cast<std::size_t>(finite_end - rows.begin()));
    const std::size_t N = v.size();
    if (N < 10 || candidates.empty()) {
        const std::int32_t chosen = candidates.empty() ? 2 : candidates[candidates.size() / 2];
        gains.assign(candidates.size(), 0.0);
        if (N == 0) {
            edges = {0.0, 1.0};
        } else {
            std::sort(v.begin(), v.end(), value_before);
            edges = elbow_edges(v, chosen);
        }
        return chosen;
    }
    std::sort(v.begin(), v.end(), value_before);
    const auto K = static_cast<std::size_t>(dense_in_range_labels(v, n_cls));
    std::vector<std::int32_t> class_counts(K, 0);
    for (const ValueLabel& r : v) {
        if (r.label >= 0) ++class_counts[static_cast<std::size_t>(r.label)];
    }
    const double h0 = entropy_log2_from_counts(class_counts, static_cast<std::int32_t>(N));

    gains.clear();
    double prev = 0.0;
    std::int32_t chosen = candidates[0];
    std::vector<double> cand_edges;
    std::vector<std::int32_t> bin_counts, bin_class;
    for (std::size_t ci = 0; ci < candidates.size(); ++ci) {
        const std::int32_t nb = candidates[ci];
        const double g = elbow_candidate_gain(v, K, h0, nb, cand_edges, bin_counts, bin_class);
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

std::int32_t elbow_stop_nb_cpp(std::span<const double> values, std::span<const std::int32_t> labels,
                               std::int32_t n_cls, std::span<const std::int32_t> candidates, double ratio,
                               std::vector<double>& edges, std::vector<double>& gains) {
    std::vector<ValueLabel> rows(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) rows[i] = {values[i], labels[i]};
    return elbow_stop_nb_inplace(rows, n_cls, candidates, ratio, edges, gains);
}

}  // namespace tarsel

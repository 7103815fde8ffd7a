#include "transactions/discretization.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <utility>

#include "module/vec4.hpp"
#include "transactions/order_statistics.hpp"

namespace tarsel {

namespace {

// The positions the edge formula reads, ascending and distinct.
std::vector<std::size_t> edge_positions(std::size_t N, std::int32_t nb) {
    std::vector<std::size_t> pos;
    const double step = 100.0 / static_cast<double>(nb);
    const auto last = static_cast<double>(N - 1);
    pos.push_back(0);
    for (std::int64_t i = 0; i <= nb; ++i) {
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

// Given the buckets' cumulative starts, the bucket of each of the ascending positions, and the
// distinct buckets that hold one, ascending.
template <class Count>
std::pair<std::vector<std::size_t>, std::vector<std::size_t>> position_buckets(std::span<const Count> start,
                                                                               std::span<const std::size_t> pos) {
    std::vector<std::size_t> bucket_of(pos.size());
    std::vector<std::size_t> buckets;
    for (std::size_t k = 0; k < pos.size(); ++k) {
        const auto b = static_cast<std::size_t>(
            std::upper_bound(start.begin(), start.end(), static_cast<Count>(pos[k])) - start.begin() - 1);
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
    const auto digit = [shift](double x) { return static_cast<std::size_t>((order_key_bits(x) >> shift) & 0xffffu); };
    std::vector<std::uint32_t> start(kBuckets + 1, 0);
    for (const double x : a) ++start[digit(x) + 1];
    for (std::size_t b = 0; b < kBuckets; ++b) start[b + 1] += start[b];
    const auto [bucket_of, slot_bucket] = position_buckets<std::uint32_t>(start, pos);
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

// Each value's bucket under `buckets` (at most 65535 of them) into ids, `missing` for a value that
// is not finite: in one loop the compiler runs several values at a time (a value that is not finite
// gets `missing` by a select, not a branch). Float values are widened exactly. Inlined into its
// callers, so that the loop takes their instruction set.
template <class T>
[[gnu::always_inline]] inline void bucket_ids(std::span<const T> x, const ValueBuckets& buckets, std::uint16_t missing,
                                              std::uint16_t* ids) {
    constexpr double kMax = std::numeric_limits<double>::max();
    const double lo = buckets.lo, scale = buckets.scale, last = buckets.last;
    const std::size_t n = x.size();
    for (std::size_t i = 0; i < n; ++i) {
        const auto v = static_cast<double>(x[i]);
        double t = (v - lo) * scale;
        t = t > 0.0 ? t : 0.0;
        t = t < last ? t : last;
        const auto b = static_cast<std::uint16_t>(static_cast<std::int32_t>(t));
        ids[i] = std::fabs(v) <= kMax ? b : missing;
    }
}

// bucket_ids compiled with and without the wider vector instructions, picked at load time.
template <class T>
__attribute__((target_clones("avx2", "default"))) void bucket_ids_vectorised(std::span<const T> x,
                                                                            const ValueBuckets& buckets,
                                                                            std::uint16_t missing, std::uint16_t* ids) {
    bucket_ids(x, buckets, missing, ids);
}

}  // namespace

// Each planned bucket resolved by selection, large ones by radix selection.
std::vector<double> select_in_buckets(const BucketSelection& sel, std::vector<std::vector<double>>& parts) {
    constexpr std::size_t kSmall = 4096;
    std::vector<double> out(sel.pos.size());
    for (std::size_t t = 0, k = 0; t < sel.buckets.size(); ++t) {
        const std::size_t b = sel.buckets[t];
        std::vector<std::size_t> local;
        const std::size_t k0 = k;
        for (; k < sel.pos.size() && sel.bucket_of[k] == b; ++k) local.push_back(sel.pos[k] - sel.start[b]);
        const std::span<double> dst(out.data() + k0, local.size());
        auto& part = parts[t];
        if (part.size() < kSmall) {
            select_positions(part.data(), part.data() + part.size(), 0, local);
            for (std::size_t j = 0; j < local.size(); ++j) dst[j] = part[local[j]];
        } else {
            radix_select(part, local, 48, dst);
        }
    }
    return out;
}

// The values are bucketed a chunk at a time, twice: once to count the buckets, once to gather
// those that hold a wanted position. The values that are not finite have a bucket of their own
// after the others, so no wanted position falls into it.
template <class T>
std::vector<double> order_statistics_by_range(std::span<const T> values, double lo, double hi,
                                              std::span<const std::size_t> pos) {
    constexpr std::size_t kBuckets = 4096;
    constexpr auto kMissing = static_cast<std::uint16_t>(kBuckets);
    constexpr std::size_t kChunk = 512;
    const ValueBuckets buckets(lo, hi, kBuckets);
    std::uint16_t ids[kChunk];
    const auto for_each_chunk = [&](std::size_t first, std::size_t end, auto&& fn) {
        for (std::size_t c0 = first; c0 < end; c0 += kChunk) {
            const std::size_t len = std::min(kChunk, end - c0);
            bucket_ids_vectorised(values.subspan(c0, len), buckets, kMissing, ids);
            fn(c0, len);
        }
    };
    // Two sets of 32-bit counters (they stay in the first cache level), for even and odd positions:
    // runs of equal buckets then do not wait on one counter. They are added up after every 2^32
    // values, of which each set counts half.
    constexpr std::size_t kRun = std::size_t{1} << 32;
    std::vector<std::uint64_t> counts(kBuckets + 1, 0);
    std::vector<std::uint32_t> even(kBuckets + 1), odd(kBuckets + 1);
    for (std::size_t r0 = 0; r0 < values.size(); r0 += kRun) {
        std::fill(even.begin(), even.end(), 0);
        std::fill(odd.begin(), odd.end(), 0);
        for_each_chunk(r0, std::min(values.size(), r0 + kRun), [&](std::size_t, std::size_t len) {
            std::size_t i = 0;
            for (; i + 2 <= len; i += 2) {
                ++even[ids[i]];
                ++odd[ids[i + 1]];
            }
            if (i < len) ++even[ids[i]];
        });
        for (std::size_t b = 0; b <= kBuckets; ++b) counts[b] += std::uint64_t{even[b]} + odd[b];
    }
    const BucketSelection sel = plan_bucket_selection(counts, pos);
    std::vector<std::vector<double>> parts(sel.buckets.size());
    for (std::size_t t = 0; t < sel.buckets.size(); ++t) parts[t].reserve(sel.bucket_size(t));
    for_each_chunk(0, values.size(), [&](std::size_t c0, std::size_t len) {
        for (std::size_t i = 0; i < len; ++i) {
            const std::int32_t t = sel.slot[ids[i]];
            if (t >= 0) parts[static_cast<std::size_t>(t)].push_back(static_cast<double>(values[c0 + i]) + 0.0);
        }
    });
    return select_in_buckets(sel, parts);
}

template std::vector<double> order_statistics_by_range<float>(std::span<const float>, double, double,
                                                             std::span<const std::size_t>);
template std::vector<double> order_statistics_by_range<double>(std::span<const double>, double, double,
                                                              std::span<const std::size_t>);

namespace {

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

}  // namespace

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

__attribute__((target_clones("avx2", "default"))) FiniteRange finite_range(std::span<const double> values) {
    RangeLanes r;
    const std::size_t n = values.size();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        for (std::size_t u = 0; u < 4; ++u) r.add(u, values[i + u]);
    }
    for (; i < n; ++i) r.add(0, values[i]);
    return r.total();
}

__attribute__((target_clones("avx2", "default"))) void bucket_numbers(std::span<const double> x,
                                                                     const ValueBuckets& buckets,
                                                                     std::uint16_t missing, int shift,
                                                                     std::uint16_t* ids, std::uint32_t* counts) {
    bucket_ids(x, buckets, missing, ids);
    const std::size_t top = buckets.count >> shift;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const std::size_t b = std::size_t{ids[i]} >> shift;
        ++counts[b < top ? b : top];
    }
}

FiniteRange merged_range(const FiniteRange& a, const FiniteRange& b) {
    return {a.count + b.count, std::min(a.lo, b.lo), std::max(a.hi, b.hi)};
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

std::vector<std::size_t> kbins_edge_positions(std::size_t N, std::int32_t nb) {
    return N == 0 ? std::vector<std::size_t>{} : edge_positions(N, nb);
}

std::vector<double> kbins_edges_from_statistics(std::size_t N, std::int32_t nb, std::span<const std::size_t> pos,
                                                std::span<const double> stat) {
    return linear_edges(N, nb, [&](std::size_t i) {
        return stat[static_cast<std::size_t>(std::lower_bound(pos.begin(), pos.end(), i) - pos.begin())];
    });
}

ValueBuckets::ValueBuckets(double lo_value, double hi_value, std::size_t n)
    : lo(lo_value), last(static_cast<double>(n < 1 ? 0 : n - 1)), count(n < 1 ? 1 : n) {
    if (hi_value > lo_value && std::isfinite(hi_value - lo_value)) {
        scale = static_cast<double>(count) / (hi_value - lo_value);
    }
}

BucketSelection plan_bucket_selection(std::span<const std::uint64_t> counts, std::span<const std::size_t> pos) {
    BucketSelection sel;
    sel.pos.assign(pos.begin(), pos.end());
    sel.start.assign(counts.size() + 1, 0);
    for (std::size_t b = 0; b < counts.size(); ++b) sel.start[b + 1] = sel.start[b] + counts[b];
    auto [bucket_of, buckets] = position_buckets<std::uint64_t>(sel.start, pos);
    sel.bucket_of = std::move(bucket_of);
    sel.buckets = std::move(buckets);
    sel.slot.assign(counts.size(), -1);
    for (std::size_t t = 0; t < sel.buckets.size(); ++t) sel.slot[sel.buckets[t]] = static_cast<std::int32_t>(t);
    return sel;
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
// a pass over the whole key; a pass whose digit is the same for every row is skipped.
void radix_sort_rows(std::span<ValueLabel> rows) {
    RadixScratch<ValueLabel> scratch;
    const auto key = [](const ValueLabel& r) { return order_key_bits(r.value); };
    const std::span<ValueLabel> sorted = radix_sort_stable<RadixDigits<16, 4>>(rows, scratch, key);
    if (sorted.data() != rows.data()) std::copy(sorted.begin(), sorted.end(), rows.begin());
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
    sort_finite_rows(std::span<ValueLabel>(rows.data(), n_finite));
    return rows;
}

void sort_finite_rows(std::span<ValueLabel> rows) {
    if (rows.size() >= 65536) {
        radix_sort_rows(rows);
    } else {
        std::sort(rows.begin(), rows.end(), [](const ValueLabel& a, const ValueLabel& b) { return a.value < b.value; });
    }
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

}  // namespace tarsel

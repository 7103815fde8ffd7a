#include "transactions/discretization.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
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
    // The bucket of each position, and one slot per distinct bucket.
    std::vector<std::size_t> bucket_of(pos.size());
    std::vector<std::size_t> slot_bucket;
    for (std::size_t k = 0; k < pos.size(); ++k) {
        const auto b = static_cast<std::size_t>(
            std::upper_bound(start.begin(), start.end(), static_cast<std::uint32_t>(pos[k])) - start.begin() - 1);
        bucket_of[k] = b;
        if (slot_bucket.empty() || slot_bucket.back() != b) slot_bucket.push_back(b);
    }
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
    for (std::size_t i = 0; i < values.size(); ++i) codes[i] = kbins_code(edges, values[i]);
}

}  // namespace

std::vector<double> kbins_edges_from_sorted_linear(std::span<const double> sorted, std::int32_t nb) {
    return linear_edges(sorted.size(), nb, [&](std::size_t i) { return sorted[i]; });
}

KBinsResult kbins_cpp(std::span<const double> values, std::int32_t nb) {
    KBinsResult r;
    std::vector<double> buf;
    const std::size_t N = finite_prefix_copy(values, buf);
    if (N == 0) {
        r.edges = {0.0, 1.0};
    } else {
        // Only the order statistics the edge formula reads are needed, not a sorted column.
        const auto pos = edge_positions(N, nb);
        std::vector<double> stat(pos.size());
        if (pos.size() * 16 < N) {
            radix_select(buf, pos, 48, stat);
        } else {
            std::sort(buf.begin(), buf.end());
            for (std::size_t k = 0; k < pos.size(); ++k) stat[k] = buf[pos[k]];
        }
        r.edges = linear_edges(N, nb, [&](std::size_t i) {
            return stat[static_cast<std::size_t>(std::lower_bound(pos.begin(), pos.end(), i) - pos.begin())];
        });
    }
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

std::int32_t elbow_stop_nb_cpp(std::span<const double> values, std::span<const std::int32_t> labels,
                               std::int32_t n_cls, std::span<const std::int32_t> candidates, double ratio,
                               std::vector<double>& edges, std::vector<double>& gains) {
    std::vector<std::pair<double, std::int32_t>> rows;
    rows.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (std::isfinite(values[i])) rows.emplace_back(values[i], labels[i]);
    }
    const std::size_t N = rows.size();
    // A count below 1 has no edges of its own; its edges are those of a single bin.
    auto edges_of = [](std::span<const double> v, std::int32_t nb) {
        return kbins_edges_from_sorted_linear(v, std::max(nb, 1));
    };
    if (N < 10 || candidates.empty()) {
        const std::int32_t chosen = candidates.empty() ? 2 : candidates[candidates.size() / 2];
        gains.assign(candidates.size(), 0.0);
        if (N == 0) {
            edges = {0.0, 1.0};
        } else {
            std::vector<double> v(N);
            for (std::size_t i = 0; i < N; ++i) v[i] = rows[i].first;
            std::sort(v.begin(), v.end());
            edges = edges_of(v, chosen);
        }
        return chosen;
    }
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<double> v(N);
    std::vector<std::int32_t> lab(N);
    for (std::size_t i = 0; i < N; ++i) {
        v[i] = rows[i].first;
        lab[i] = rows[i].second;
    }
    rows = {};
    // Classes in 0 .. n_cls - 1 numbered densely in ascending order (-1: no class), so no count
    // vector is sized by n_cls; the entropies sum the same non-zero counts in the same order.
    for (auto& l : lab) {
        if (l < 0 || l >= n_cls) l = -1;
    }
    const DenseLabels dense = make_dense_labels(lab);
    lab = dense.ids;
    const auto K = static_cast<std::size_t>(dense.n_classes);
    auto in_range = [](std::int32_t l) { return l >= 0; };
    std::vector<std::int32_t> class_counts(K, 0);
    for (const auto l : lab) {
        if (in_range(l)) ++class_counts[static_cast<std::size_t>(l)];
    }
    const auto Ni = static_cast<std::int32_t>(N);
    const double h0 = entropy_log2_from_counts(class_counts, Ni);

    gains.clear();
    double prev = 0.0;
    std::int32_t chosen = candidates[0];
    std::vector<double> cand_edges;
    std::vector<std::int32_t> bin_counts, bin_class;
    for (std::size_t ci = 0; ci < candidates.size(); ++ci) {
        const std::int32_t nb = candidates[ci];
        double g = 0.0;
        if (nb >= 1) {
            cand_edges.clear();
            const auto last = static_cast<double>(N - 1);
            for (std::int32_t j = 0; j <= nb; ++j) {
                const double r = std::nearbyint((static_cast<double>(j) / static_cast<double>(nb)) * last);
                const auto idx = std::min(N - 1, static_cast<std::size_t>(r));
                cand_edges.push_back(v[idx]);
            }
            std::sort(cand_edges.begin(), cand_edges.end());
            cand_edges.erase(std::unique(cand_edges.begin(), cand_edges.end()), cand_edges.end());
            if (cand_edges.size() <= 1) cand_edges = {v[0], v[0] + 1e-9};
            const std::size_t nbins = cand_edges.size() - 1;
            bin_counts.assign(nbins, 0);
            bin_class.assign(nbins * K, 0);
            std::size_t k = 0;
            for (std::size_t t = 0; t < N; ++t) {
                while (k + 1 < nbins && v[t] >= cand_edges[k + 1]) ++k;
                if (!in_range(lab[t])) continue;
                ++bin_counts[k];
                ++bin_class[k * K + static_cast<std::size_t>(lab[t])];
            }
            double cond = 0.0;
            for (std::size_t b = 0; b < nbins; ++b) {
                const std::int32_t ck = bin_counts[b];
                if (ck <= 0) continue;
                const std::span<const std::int32_t> cls(bin_class.data() + b * K, K);
                cond += (static_cast<double>(ck) / static_cast<double>(N)) * entropy_log2_from_counts(cls, ck);
            }
            const double diff = h0 - cond;
            g = (std::isnan(diff) || diff < 0.0) ? 0.0 : diff;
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
    edges = edges_of(v, chosen);
    return chosen;
}

}  // namespace tarsel

/*
 * Turns one raw float or double column into byte bin codes without sorting it. raw_binning sizes
 * at most B equal-frequency bins from the column's finite range and capped distinct count, reads
 * the needed order statistics by range and returns the interior edges in raw units. raw_bytes then
 * counts, for each value, the thresholds at or below it. It also returns the total of those codes
 * and the count of non-finite values. A binning that is not done carries no thresholds.
 */
#include "fused_l1/l1_binning.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "fused_l1/l1_codes.hpp"
#include "module/vec4.hpp"
#include "transactions/column_coder.hpp"
#include "transactions/discretization.hpp"
#include "transactions/prepare_tx.hpp"

namespace tarsel {

template <class T>
RawBinning raw_binning(std::span<const T> x, const RawRange& range, bool integer, std::int32_t B,
                       std::int32_t limit) {
    RawBinning r;
    // A column with no finite values, a constant range or a range whose width overflows is left
    // not done.
    if (range.finite == 0 || !(range.hi > range.lo) || !std::isfinite(range.hi - range.lo)) return r;
    const ColumnScale scale = column_scale(range, integer);
    const double mn = scale.min, rg = scale.range;
    // Integer columns are binned on their raw values; others are shifted by the scale's min and
    // divided by its range.
    const auto scaled = [&](double v) { return integer ? v : (v - mn) / rg; };
    const auto n_finite = static_cast<std::size_t>(range.finite);
    // Non-finite values are handed to the counter as NaN, and the count stops at limit.
    const std::int32_t d = count_distinct_capped_by(
        x.size(),
        [&](std::size_t i) {
            const auto v = static_cast<double>(x[i]);
            return std::isfinite(v) ? scaled(v) : std::numeric_limits<double>::quiet_NaN();
        },
        limit);
    // No labels are passed, so the bin count rests on B and the distinct count d alone.
    const std::int32_t nb = choose_nb_dense({}, DenseLabels{}, 0.0, B, d);
    const std::vector<std::size_t> pos = kbins_edge_positions(n_finite, nb);
    // The scaled road selects by buckets only from this many values on (else it sorts a copy).
    if (!(pos.size() * 16 < n_finite)) return r;
    std::vector<double> stat = order_statistics_by_range(x, range.lo, range.hi, pos);
    // Adding 0.0 turns a negative zero into a positive zero.
    for (double& s : stat) s = scaled(s) + 0.0;
    r.edges = kbins_edges_from_statistics(n_finite, nb, pos, stat);
    // The interior edges in raw units (an integer column is binned unscaled).
    const std::vector<double> raw = integer ? r.edges : raw_edges_of(r.edges, mn, rg);
    // Edges {0, 0.25, 0.5, 1} leave thresholds {0.25, 0.5}, so codes run from 0 to 2.
    r.thresholds.assign(raw.begin() + 1, raw.end() - 1);
    r.done = true;
    return r;
}

template <class T>
__attribute__((target_clones("avx2", "default"))) CodedSum raw_bytes(std::span<const T> x,
                                                                     std::span<const double> thresholds,
                                                                     std::uint8_t* out) {
    // Eight values a time (each threshold read once for them), their codes as 32-bit integers
    // (kNoCachedBin for a value that is not finite) into a chunk, then narrowed to bytes.
    constexpr std::size_t kChunk = 1024;
    const std::size_t n = x.size();
    vec4::L codes4 = vec4::L{};
    vec4::L missing4 = vec4::L{};
    std::int32_t chunk[kChunk];
    CodedSum sum;
    for (std::size_t c0 = 0; c0 < n; c0 += kChunk) {
        const std::size_t len = std::min(kChunk, n - c0);
        const T* xs = x.data() + c0;
        std::size_t i = 0;
        for (; i + 8 <= len; i += 8) {
            const vec4::D a = vec4::load_double(xs + i);
            const vec4::D b = vec4::load_double(xs + i + 4);
            const vec4::L fa = vec4::finite(a), fb = vec4::finite(b);
            vec4::L ca = vec4::L{}, cb = vec4::L{};
            for (const double t : thresholds) {
                // A true comparison is a lane of -1, so subtracting it adds one per threshold
                // reached.
                ca -= a >= t;
                cb -= b >= t;
            }
            codes4 += (ca & fa) + (cb & fb);
            // Adding 1 to a finite mask turns -1 into 0 and 0 into 1.
            missing4 += (fa + 1) + (fb + 1);  // 1 where not finite (the mask is -1 where it is)
            // Masking keeps the count where the value is finite and puts kNoCachedBin where it is
            // not.
            vec4::store(chunk + i, vec4::narrow((ca & fa) | (~fa & kNoCachedBin)));
            vec4::store(chunk + i + 4, vec4::narrow((cb & fb) | (~fb & kNoCachedBin)));
        }
        for (; i < len; ++i) {
            const auto v = static_cast<double>(xs[i]);
            if (!std::isfinite(v)) {
                ++sum.missing;
                chunk[i] = kNoCachedBin;
                continue;
            }
            std::int32_t c = 0;
            for (const double t : thresholds) c += v >= t ? 1 : 0;
            sum.codes += c;
            chunk[i] = c;
        }
        // Each 32-bit code, kNoCachedBin included, is stored as its low byte.
        for (std::size_t k = 0; k < len; ++k) out[c0 + k] = static_cast<std::uint8_t>(chunk[k]);
    }
    // The four lanes of each vector accumulator are added into the totals of the scalar tail.
    for (std::size_t u = 0; u < 4; ++u) {
        sum.codes += codes4[u];
        sum.missing += missing4[u];
    }
    return sum;
}

template RawBinning raw_binning<float>(std::span<const float>, const RawRange&, bool, std::int32_t, std::int32_t);
template RawBinning raw_binning<double>(std::span<const double>, const RawRange&, bool, std::int32_t, std::int32_t);
template CodedSum raw_bytes<float>(std::span<const float>, std::span<const double>, std::uint8_t*);
template CodedSum raw_bytes<double>(std::span<const double>, std::span<const double>, std::uint8_t*);

}  // namespace tarsel

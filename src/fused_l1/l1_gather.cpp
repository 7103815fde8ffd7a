/*
 * Finds a numeric column's count of finite values and its extremes with four-lane vector
 * comparisons, then derives from that raw range the column's min-max scaling and the finite range
 * of the values its binning will read. raw_range feeds both column_scale and binned_range.
 * binned_range uses the raw range alone unless the scaling span overflowed to infinity; only then
 * does it read the binned values again.
 */
#include "fused_l1/l1_gather.hpp"

#include "module/vec4.hpp"

namespace tarsel {

template <class T>
__attribute__((target_clones("avx2", "default"))) RawRange raw_range(std::span<const T> v) {
    constexpr double kMax = std::numeric_limits<double>::max();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // Lane u takes the values at u, u + 4, ...
    vec4::D lo4 = vec4::D{} + kInf;
    // Lanes start at +inf and -inf, so the first finite value a lane sees replaces them. A lane
    // that sees none keeps them and cannot win the merge below.
    vec4::D hi4 = vec4::D{} - kInf;
    vec4::L count4 = vec4::L{};
    const std::size_t n = v.size();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const vec4::D x = vec4::load_double(v.data() + i);
        const vec4::L finite = vec4::finite(x);
        count4 -= finite;
        lo4 = vec4::select(finite & (x < lo4), x, lo4);
        hi4 = vec4::select(finite & (x > hi4), x, hi4);
    }
    double lo[4], hi[4];
    std::int64_t count[4];
    for (std::size_t u = 0; u < 4; ++u) {
        lo[u] = lo4[u];
        hi[u] = hi4[u];
        count[u] = count4[u];
    }
    // The last one to three values all go to lane 0.
    for (; i < n; ++i) {
        const auto x = static_cast<double>(v[i]);
        // False for NaN and both infinities.
        const bool finite = std::fabs(x) <= kMax;
        count[0] += finite ? 1 : 0;
        lo[0] = finite && x < lo[0] ? x : lo[0];
        hi[0] = finite && x > hi[0] ? x : hi[0];
    }
    RawRange r;
    for (std::size_t u = 0; u < 4; ++u) {
        r.finite += count[u];
        if (lo[u] < r.lo) r.lo = lo[u];
        if (hi[u] > r.hi) r.hi = hi[u];
    }
    // A zero extreme may carry either sign after the lane merge, since -0 and +0 compare equal;
    // the first zero in row order decides.
    if (r.lo == 0.0 || r.hi == 0.0) {
        const auto zero = static_cast<double>(*std::find(v.begin(), v.end(), T{0}));
        if (r.lo == 0.0) r.lo = zero;
        if (r.hi == 0.0) r.hi = zero;
    }
    return r;
}

template RawRange raw_range<float>(std::span<const float>);
template RawRange raw_range<double>(std::span<const double>);

ColumnScale column_scale(const RawRange& raw, bool integer) {
    if (integer || raw.finite == 0) return {};
    // E.g. lo 2, hi 6 gives min 2, range 4; all values equal gives range 1, so the scaling never
    // divides by 0.
    return {raw.lo, raw.hi > raw.lo ? raw.hi - raw.lo : 1.0};
}

FiniteRange binned_range(const RawRange& raw, bool integer, double col_range, std::span<const double> v) {
    FiniteRange r;
    if (raw.finite == 0) return r;
    r.count = static_cast<std::size_t>(raw.finite);
    if (integer) {
        // Adding 0.0 turns a negative zero positive.
        r.lo = raw.lo + 0.0;
        r.hi = raw.hi + 0.0;
    } else if (std::isfinite(col_range)) {
        r.lo = 0.0;
        // When every finite value is equal, each one scales to 0, so the top is 0 too.
        r.hi = raw.hi > raw.lo ? 1.0 : 0.0;
    } else {
        r = finite_range(v);
    }
    return r;
}

}  // namespace tarsel

#include "fused_l1/l1_gather.hpp"

namespace tarsel {

RawRange raw_range(std::span<const double> v) {
    constexpr double kMax = std::numeric_limits<double>::max();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    double lo[4] = {kInf, kInf, kInf, kInf};
    double hi[4] = {-kInf, -kInf, -kInf, -kInf};
    std::int64_t count[4] = {0, 0, 0, 0};
    const std::size_t n = v.size();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        for (std::size_t u = 0; u < 4; ++u) {
            const double x = v[i + u];
            const bool finite = std::fabs(x) <= kMax;
            count[u] += finite ? 1 : 0;
            lo[u] = finite && x < lo[u] ? x : lo[u];
            hi[u] = finite && x > hi[u] ? x : hi[u];
        }
    }
    for (; i < n; ++i) {
        const double x = v[i];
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
    if (r.lo == 0.0 || r.hi == 0.0) {
        const auto zero = std::find(v.begin(), v.end(), 0.0);
        if (r.lo == 0.0) r.lo = *zero;
        if (r.hi == 0.0) r.hi = *zero;
    }
    return r;
}

}  // namespace tarsel

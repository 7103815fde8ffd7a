// What the binning routines share about a column's order statistics: the order key that sorts and
// buckets its values (order_key_bits of module/order_key.hpp: the binning routines make negative
// zero positive first), and the equal-frequency edge formula over any accessor of ascending values
// (a sorted copy, a selection or sorted rows).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "module/order_key.hpp"

namespace tarsel {

// Edges of nb bins over the ascending values v(0 .. N - 1) by linear interpolation between order
// statistics, sorted, exact duplicates dropped; 0, 1 for no values; v(0), v(0) + 1e-9 when one
// edge remains. nb >= 1.
template <class Get>
std::vector<double> linear_edges(std::size_t N, std::int32_t nb, Get&& v) {
    if (N == 0) return {0.0, 1.0};
    std::vector<double> edges;
    edges.reserve(static_cast<std::size_t>(nb) + 1);
    const double step = 100.0 / static_cast<double>(nb);
    const auto last = static_cast<double>(N - 1);
    for (std::int64_t i = 0; i <= nb; ++i) {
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

}  // namespace tarsel

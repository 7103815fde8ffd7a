// Plain re-statements of the binning and measure formulas (full sorts, ordered maps, one label per
// map key) that the optimised kernels are compared against, bit for bit.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

namespace txref {

// Builds nb + 1 edges by linear interpolation between neighbouring sorted values at position q = i
// / nb * (N - 1); v must be sorted ascending. For example, v = {1, 2, 3, 4, 5} and nb = 2 give q =
// 0, 2, 4 and edges 1, 3, 5.
inline std::vector<double> linear_edges(const std::vector<double>& v, int nb) {
    const std::size_t N = v.size();
    if (N == 0) return {0.0, 1.0};
    std::vector<double> e;
    const double step = 100.0 / nb;
    for (int i = 0; i <= nb; ++i) {
        // The percent form is kept as it is: results are compared bit for bit, and i / nb could
        // round differently.
        const double q = (i * step) / 100.0 * static_cast<double>(N - 1);
        const auto idx = static_cast<std::size_t>(q);
        // Clamping idx + 1 makes the last position, q = N - 1, read v[N - 1] twice, so that edge
        // is exactly the maximum.
        const double lo = v[idx], hi = v[std::min(idx + 1, N - 1)];
        e.push_back(lo + (q - static_cast<double>(idx)) * (hi - lo));
    }
    std::sort(e.begin(), e.end());
    // If every value is equal, only one edge survives. The next line widens it by 1e-9 so there is
    // still one bin.
    e.erase(std::unique(e.begin(), e.end()), e.end());
    if (e.size() <= 1) return {v[0], v[0] + 1e-9};
    return e;
}

// Edges of the finite values (a full sort), codes by counting interior edges <= x; NaN highest.
inline void kbins(const std::vector<double>& x, int nb, std::vector<int>& codes, std::vector<double>& edges) {
    std::vector<double> f;
    for (double v : x) {
        // Negative zero is stored as +0.0, so an edge taken from a zero always has the same bits.
        if (std::isfinite(v)) f.push_back(v == 0.0 ? 0.0 : v);
    }
    std::sort(f.begin(), f.end());
    edges = linear_edges(f, nb);
    codes.clear();
    for (double v : x) {
        int c = 0;
        // Only interior edges count. With edges {1, 3, 5}, x = 0 gets code 0 and x = 3 gets code
        // 1; NaN counts every interior edge, so it gets code 1, the highest.
        for (std::size_t k = 1; k + 1 < edges.size(); ++k) {
            if (std::isnan(v) || edges[k] <= v) ++c;
        }
        codes.push_back(c);
    }
}

inline double entropy_vec(const std::vector<std::int32_t>& labels) {
    if (labels.empty()) return 0.0;
    std::map<std::int32_t, long> counts;
    for (auto l : labels) {
        // Negative labels are left out of the counts but stay in N, so rows in no class only
        // shrink the other classes' shares. The entropy uses natural log.
        if (l >= 0) ++counts[l];
    }
    const double N = static_cast<double>(labels.size());
    double h = 0.0;
    for (const auto& [c, k] : counts) h += -(k / N) * std::log(k / N);
    return h < 0 ? 0.0 : h;
}

inline double ig_col(const std::vector<std::int32_t>& codes, const std::vector<std::int32_t>& labels) {
    const double H = entropy_vec(labels);
    std::map<std::int32_t, std::vector<std::int32_t>> groups;
    // Each code's rows form a group, and each group's entropy is weighted by its share of all
    // rows.
    for (std::size_t i = 0; i < codes.size(); ++i) groups[codes[i]].push_back(labels[i]);
    const double N = static_cast<double>(labels.size());
    double s = 0.0;
    for (const auto& [c, g] : groups) s += (static_cast<double>(g.size()) / N) * entropy_vec(g);
    return H - s;
}

inline double nmi(const std::vector<std::int32_t>& x, const std::vector<std::int32_t>& labels) {
    std::map<std::int32_t, long> cv, cc;
    std::map<std::pair<std::int32_t, std::int32_t>, long> cvc;
    for (std::size_t i = 0; i < x.size(); ++i) {
        ++cv[x[i]];
        // cv counts every row, while cc and cvc count only labelled rows; every probability is
        // divided by the full N.
        if (labels[i] >= 0) {
            ++cc[labels[i]];
            ++cvc[{x[i], labels[i]}];
        }
    }
    if (x.empty() || cv.size() < 2) return 0.0;
    const double N = static_cast<double>(x.size());
    double hx = 0, hy = 0, mi = 0;
    for (const auto& [v, k] : cv) {
        const double p = k / N;
        if (p > 1e-15) hx += -p * std::log(p);
    }
    for (const auto& [c, k] : cc) {
        const double p = k / N;
        if (p > 1e-15) hy += -p * std::log(p);
    }
    if (hx == 0 || hy == 0) return 0.0;
    for (const auto& [vc, k] : cvc) {
        const double pvc = k / N, pv = cv[vc.first] / N, pc = cc[vc.second] / N;
        const double r = pvc / (pv * pc);
        if (r > 1e-15) mi += pvc * std::log(r);
    }
    // Mutual information is divided by sqrt(hx * hy). The result is clamped to [0, 1], and
    // non-finite results become 0.
    const double h = hy * hx;
    if (h < 0) return 0.0;
    const double s = std::sqrt(h);
    if (s < 1e-15) return 0.0;
    const double v = mi / s;
    if (!std::isfinite(v)) return 0.0;
    if (v >= 1) return 1.0;
    if (v <= 0) return 0.0;
    return v;
}

// Values with ties, negative zeros and missing values.
inline std::vector<double> messy_column(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, 3.0);
    std::vector<double> v(n);
    for (auto& x : v) {
        // About 10% NaN, 10% negative zero, 20% rounded normals (ties) and 60% raw normals.
        const unsigned r = rng() % 10;
        x = r == 0 ? std::nan("") : (r == 1 ? -0.0 : (r < 4 ? std::round(g(rng)) : g(rng)));
    }
    return v;
}

inline std::vector<std::int32_t> random_labels(std::size_t n, int k, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::int32_t> y(n);
    // Labels fall in 0 .. k - 1, so k must be positive.
    for (auto& l : y) l = static_cast<std::int32_t>(rng() % static_cast<unsigned>(k));
    return y;
}

}  // namespace txref

/*
 * Computes chi-square tail probabilities from the regularised upper incomplete gamma, with sf(x,
 * df) = Q(df/2, x/2). gamma_q picks a power series or a continued fraction by where x lies, and
 * log_gamma supplies the normalising term for both. isf inverts sf from a normal-quantile based
 * guess, brackets the root, and refines it with Newton steps, then bisection.
 */
#include "module/chi2.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tarsel::chi2 {

namespace detail {

double log_gamma(double x) {
    constexpr double kPi = 3.14159265358979323846;
    // The reflection formula maps x below 0.5 to 1 - x, where the Lanczos sum is used.
    if (x < 0.5) return std::log(kPi / std::sin(kPi * x)) - log_gamma(1.0 - x);
    static constexpr double c[9] = {0.9999999999998099,     676.5203681218851,   -1259.1392167224028,
                                    771.3234287776531,      -176.6150291621406,  12.507343278686905,
                                    -0.13857109526572012,   9.984369578019572e-6, 1.5056327351493116e-7};
    const double z = x - 1.0;
    double s = c[0];
    for (int i = 1; i < 9; ++i) s += c[i] / (z + static_cast<double>(i));
    const double t = (z + 7.0) + 0.5;
    return std::log(t) * (z + 0.5) + 0.9189385332046727 - t + std::log(s);
}

namespace {

// Acklam's rational approximation of the standard normal quantile, without a refinement step.
double normal_quantile(double p) {
    static constexpr double a[6] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                                    1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
    static constexpr double b[5] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                                    6.680131188771972e+01,  -1.328068155288572e+01};
    static constexpr double c[6] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                                    -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
    static constexpr double d[4] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                                    3.754408661907416e+00};
    auto tail = [&](double q) {
        return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
               ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
    };
    constexpr double p_low = 0.02425, p_high = 1.0 - p_low;
    // Both tails use the same rational function of sqrt(-2 ln p), mirrored by sign for the upper
    // tail.
    if (p < p_low) return tail(std::sqrt(-2.0 * std::log(p)));
    if (p > p_high) return -tail(std::sqrt(-2.0 * std::log(1.0 - p)));
    const double q = p - 0.5;
    const double r = q * q;
    return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
           (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
}

// The chi-square density is evaluated in log space; isf uses it as the derivative of -sf.
double density(double x, double df) {
    return std::exp((df / 2.0 - 1.0) * std::log(x) - x / 2.0 - (df / 2.0) * std::log(2.0) -
                    detail::log_gamma(df / 2.0));
}

}  // namespace

}  // namespace detail

double gamma_q(double a, double x) {
    if (x < 0 || a <= 0) throw std::invalid_argument("gamma_q: require a > 0, x >= 0.");
    if (x == 0) return 1.0;
    double result;
    // For x < a + 1 the series for the lower gamma P converges fast and Q is taken as 1 - P;
    // beyond it, the continued fraction for Q itself runs by the modified Lentz method, with
    // kFpMin guarding zero divisors. Example: sf(2, 2) = Q(1, 1); 1 < 2 picks the series, and the
    // result is exp(-1), about 0.368.
    if (x < a + 1.0) {
        double term = 1.0 / a, sum = term, d = a;
        for (int i = 0; i < 500; ++i) {
            d += 1.0;
            term *= x / d;
            sum += term;
            if (std::fabs(term) < std::fabs(sum) * 1e-16) break;
        }
        result = 1.0 - sum * std::exp(a * std::log(x) - x - detail::log_gamma(a));
    } else {
        constexpr double kFpMin = 1e-300, kEps = 1e-16;
        double b = x + 1.0 - a, c = 1.0 / kFpMin, d = 1.0 / b, h = d;
        for (int i = 1; i < 500; ++i) {
            const double an = -static_cast<double>(i) * (static_cast<double>(i) - a);
            b += 2.0;
            d = an * d + b;
            c = b + an / c;
            if (std::fabs(d) < kFpMin) d = kFpMin;
            if (std::fabs(c) < kFpMin) c = kFpMin;
            d = 1.0 / d;
            const double del = d * c;
            h *= del;
            if (std::fabs(del - 1.0) < kEps) break;
        }
        result = std::exp(a * std::log(x) - x - detail::log_gamma(a)) * h;
    }
    // Rounding can push either branch slightly outside [0, 1]; the clamp keeps a probability.
    if (result < 0) return 0.0;
    if (result > 1) return 1.0;
    return result;
}

double sf(double x, double df) {
    if (df <= 0) throw std::invalid_argument("chi2.sf: df must be positive.");
    if (x <= 0) return 1.0;
    return gamma_q(df * 0.5, x * 0.5);
}

double isf(double target_sf, double df) {
    if (df <= 0) throw std::invalid_argument("chi2.isf: df must be positive.");
    if (!(target_sf > 0 && target_sf < 1)) throw std::invalid_argument("chi2.isf: target_sf must be in (0, 1).");
    // Wilson-Hilferty start: df times the cube of 1 - A + sqrt(A) z; a non-finite or non-positive
    // start falls back to df.
    const double z = detail::normal_quantile(1.0 - target_sf);
    const double A = 2.0 / (9.0 * df);
    const double w = 1.0 - A + std::sqrt(A) * z;
    double x = df * (w * w * w);
    if (!std::isfinite(x) || !(x > 0)) x = df;

    double hi = std::max(1.0, x);
    while (sf(hi, df) > target_sf) hi *= 2.0;
    double lo = 0.0;
    // The tolerance scales with target_sf, so tiny tail probabilities are still matched to about
    // 13 significant digits.
    const double tol = 1e-13 * target_sf;
    auto error_at = [&](double v) { return v <= 0 ? 1.0 - target_sf : sf(v, df) - target_sf; };

    // Safeguarded Newton steps inside the bracket.
    for (int it = 0; it < 200; ++it) {
        const double e = error_at(x);
        if (std::fabs(e) < tol) return x;
        const double f = detail::density(x, df);
        // A positive error means sf is still too large, so x is too small and becomes the lower
        // bound.
        if (e > 0) {
            lo = x;
        } else {
            hi = x;
        }
        const double mid = (lo + hi) / 2.0;
        // d(sf)/dx = -density, so the Newton step x - e/(-f) is x + e/f. A vanishing density or a
        // step leaving (lo, hi) falls back to the midpoint.
        x = f > 1e-300 ? x + e / f : mid;
        if (!(x > lo && x < hi)) x = mid;
    }
    // Far in the tail 1 - target_sf rounds to 1, the start falls back to df and Newton advances by
    // about 2 per step: when the steps ran out, bisect what they bracketed.
    double best = x, best_err = std::fabs(error_at(x));
    if (best_err < tol) return x;
    for (;;) {
        const double mid = (lo + hi) / 2.0;
        // Stops once the midpoint equals an end in double precision, returning the closest value
        // seen.
        if (!(mid > lo && mid < hi)) break;
        const double e = error_at(mid);
        if (std::fabs(e) < best_err) {
            best = mid;
            best_err = std::fabs(e);
        }
        if (std::fabs(e) < tol) break;
        if (e > 0) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return best;
}

}  // namespace tarsel::chi2

// The chi-square distribution behind the significance tests on gains: its survival function and its
// inverse, through the regularised upper incomplete gamma. Stated for df > 0; the texts of the
// argument errors name the function that raised them. No pybind11 here.
#pragma once

namespace tarsel::chi2 {

namespace detail {
// ln Gamma(x): Lanczos, g = 7, nine coefficients; reflection below 0.5.
double log_gamma(double x);
}  // namespace detail

// Regularised upper incomplete gamma Q(a, x).
double gamma_q(double a, double x);
// P(chi2_df > x); 1 for x <= 0.
double sf(double x, double df);
// x with sf(x, df) = target_sf, for target_sf in (0, 1).
double isf(double target_sf, double df);

}  // namespace tarsel::chi2

/*
 * Checks the label and code measures: entropy from class counts and from label vectors, Pearson
 * correlation, information gain, NMI, dense label numbering and repeated_sum. Small inputs are
 * compared against exact expected values, and seeded random inputs against the txref reference
 * functions bit for bit, with codes and labels scaled so that both wide and narrow ranges occur.
 * The repeated_sum tests compare against a running loop of additions. Each test builds its own
 * inputs and shares no state with the others.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "check.hpp"
#include "transactions/math.hpp"
#include "tx_reference.hpp"

using namespace tarsel;

TEST(tx_entropy_values) {
    const std::vector<std::int32_t> c55{5, 5};
    CHECK(entropy_log2_from_counts(c55, 10) == 0.9999999999971146);
    // A total of 0 gives 0 instead of the result of dividing by zero.
    CHECK(entropy_log2_from_counts(c55, 0) == 0.0);
    CHECK(entropy_log2_from_counts({}, 10) == 0.0);
    const std::vector<std::int32_t> y{0, 0, 1, 1};
    // The expected value is ln 2, so entropy_vec works in natural logarithms, unlike the log2 form
    // from counts.
    CHECK(entropy_vec(y) == 0.6931471805599453);
    const std::vector<std::int32_t> yneg{-1, 0, 1};
    // With 3 rows, the -1 row forms no class but still counts in the total: p = 1/3 for labels 0
    // and 1, and -2·(1/3)·ln(1/3) = 0.7324…, not ln 2.
    CHECK(entropy_vec(yneg) == 0.7324081924454064);
    CHECK(entropy_vec({}) == 0.0);
}

TEST(tx_entropy_large_label_values) {
    // Classes are kept dense: huge label values neither allocate by value nor overflow.
    const std::vector<std::int32_t> a{0, 1000000000, 0, 1000000000};
    const std::vector<std::int32_t> b{0, 2147483647, 2147483647, 0};
    // Each vector holds two distinct values twice, so the entropy is ln 2 however large the values
    // are.
    CHECK(entropy_vec(a) == 0.6931471805599453);
    CHECK(entropy_vec(b) == 0.6931471805599453);
    const std::vector<std::int32_t> codes{0, 1, 1, 0};
    // The codes split b's classes exactly, so the gain equals the whole label entropy ln 2 and the
    // NMI is 1.
    CHECK(ig_col_cpp(codes, b, 2) == 0.6931471805599453);
    CHECK(nmi_binary_cpp(codes, b, 2) == 1.0);
}

TEST(tx_pearson_values) {
    const std::vector<double> x{1, 2, 3}, y{2, 4, 6}, flat{5, 5, 5};
    CHECK(pearson_cpp(x, y) == 1.0);
    // A constant column has zero variance and gives 0, not NaN.
    CHECK(pearson_cpp(flat, y) == 0.0);
    const std::vector<double> xn{1, std::nan(""), 3};
    // A NaN anywhere gives 0, as does an empty column.
    CHECK(pearson_cpp(xn, y) == 0.0);
    CHECK(pearson_cpp(std::vector<double>{}, y) == 0.0);
    const std::vector<double> neg{3, 2, 1};
    CHECK(pearson_cpp(neg, y) == -1.0);
    const std::vector<std::int32_t> xi{1, 2, 3};
    CHECK(pearson_cpp(xi, y) == pearson_cpp(x, y));
}

TEST(tx_ig_values) {
    const std::vector<std::int32_t> c{0, 0, 1, 1}, y{0, 0, 1, 1}, one{7, 7, 7, 7};
    CHECK(ig_col_cpp(c, y, 2) == 0.6931471805599453);
    // A single code carries no information; the result is compared within 1e-15 rather than
    // exactly.
    CHECK(std::fabs(ig_col_cpp(one, y, 2)) < 1e-15);
}

TEST(tx_nmi_values) {
    const std::vector<std::int32_t> y{0, 0, 1, 1};
    CHECK(nmi_binary_cpp(std::vector<std::int32_t>{0, 0, 1, 1}, y) == 1.0);
    // Codes independent of y and constant codes both give 0.
    CHECK(nmi_binary_cpp(std::vector<std::int32_t>{0, 1, 0, 1}, y) == 0.0);
    CHECK(nmi_binary_cpp(std::vector<std::int32_t>{3, 3, 3, 3}, y) == 0.0);
    CHECK(nmi_binary_cpp(std::vector<std::int32_t>{}, y) == 0.0);
}

TEST(tx_measures_match_reference) {
    // Random codes and labels, some negative labels; codes and labels of wide range take the
    // sorting paths, narrow ones the table paths.
    for (unsigned seed = 1; seed <= 6; ++seed) {
        std::mt19937 rng(seed);
        const std::size_t n = 500 + seed * 101;
        // Odd seeds use 5 codes and even seeds 400; seeds not divisible by 3 use 3 labels, others
        // 300. Seeds 4 to 6 spread the codes by 1000003, and seeds 5 and 6 spread the labels by
        // 7000001.
        const int n_codes = seed % 2 ? 5 : 400;
        const int n_labels = seed % 3 ? 3 : 300;
        const std::int32_t code_scale = seed > 3 ? 1000003 : 1;
        const std::int32_t label_scale = seed > 4 ? 7000001 : 1;
        std::vector<std::int32_t> codes(n), y(n);
        for (std::size_t i = 0; i < n; ++i) {
            // The shift of -2 makes some codes negative, e.g. code 0 becomes -2.
            codes[i] = static_cast<std::int32_t>(rng() % static_cast<unsigned>(n_codes)) * code_scale - 2;
            const auto l = static_cast<std::int32_t>(rng() % static_cast<unsigned>(n_labels + 1)) - 1;
            // Draw 0 becomes label -1 and is kept unscaled, so rows of no class are mixed in.
            y[i] = l < 0 ? -1 : l * label_scale;
        }
        CHECK(entropy_vec(y) == txref::entropy_vec(y));
        CHECK(ig_col_cpp(codes, y, n_labels) == txref::ig_col(codes, y));
        CHECK(nmi_binary_cpp(codes, y) == txref::nmi(codes, y));
    }
}

TEST(tx_indicator_nmi_from_counts_matches_vector_form) {
    for (unsigned seed = 1; seed <= 5; ++seed) {
        const std::size_t n = 300 + seed * 17;
        const auto y = txref::random_labels(n, static_cast<int>(seed) + 1, seed);
        std::mt19937 rng(seed + 100);
        std::vector<std::int32_t> ind(n);
        // Each row's indicator is 1 with probability about 1/(seed+1).
        for (auto& v : ind) v = (rng() % (seed + 1)) == 0 ? 1 : 0;
        const DenseLabels d = make_dense_labels(y);
        // all counts every row per dense class, in counts only the indicator rows, and k counts
        // the indicator rows overall; these are the inputs nmi_indicator_from_counts needs.
        std::vector<std::int64_t> all(static_cast<std::size_t>(d.n_classes), 0), in(all);
        std::int64_t k = 0;
        for (std::size_t i = 0; i < n; ++i) {
            ++all[static_cast<std::size_t>(d.ids[i])];
            if (ind[i]) {
                ++in[static_cast<std::size_t>(d.ids[i])];
                ++k;
            }
        }
        CHECK(nmi_indicator_from_counts(static_cast<std::int64_t>(n), k, in, all) == nmi_binary_cpp(ind, y));
        CHECK(nmi_indicator_from_counts(static_cast<std::int64_t>(n), k, in, all) == txref::nmi(ind, y));
    }
}

TEST(tx_dense_labels_order) {
    const std::vector<std::int32_t> y{2147483647, -5, 0, 9, 0};
    const DenseLabels d = make_dense_labels(y);
    // Distinct non-negative labels are sorted ascending and numbered from 0 (0→0, 9→1,
    // 2147483647→2), and the negative label gets id -1.
    CHECK(d.n_classes == 3);
    CHECK((d.values == std::vector<std::int32_t>{0, 9, 2147483647}));
    CHECK((d.ids == std::vector<std::int32_t>{2, -1, 0, 1, 0}));
}

// The sum of many copies of one utility, taken a binade at a time, is the loop's sum bit for bit:
// utilities with six decimals, values whose low bits make a step round to even (so the first
// steps of a binade differ), tiny and huge ones, checked at every power of two, around it and at
// odd counts in between, up to three million additions.
TEST(tx_repeated_sum_equals_the_loop) {
    std::vector<double> xs{1e-6, 0.000123, 0.5, 0.75, 1.0, 0.999999, 1.0 / 3.0, 0.1, 1.0 + 0x1p-52, 0x1p-30,
                           123456.789, 1e-300, 0x1.fffffffffffffp-1};
    // Each value is 2^52 + 2^t scaled down by 2^-72, so a single low bit is set at a position that
    // varies with t.
    for (int t = 0; t <= 21; t += 3) xs.push_back(std::ldexp(0x1p52 + std::ldexp(1.0, t), -72));
    std::mt19937_64 rng(7);
    for (int k = 0; k < 6; ++k) xs.push_back(std::round(1e6 * std::uniform_real_distribution<double>(0, 1)(rng)) / 1e6);
    constexpr std::int64_t kMax = 3000000;
    for (const double x : xs) {
        double s = 0.0;
        bool same = repeated_sum(x, 0) == 0.0;
        for (std::int64_t c = 1; c <= kMax; ++c) {
            s += x;
            // This selects c = 2^k − 1, 2^k and 2^k + 1, the counts around each binade boundary
            // where the sum's rounding step changes.
            const bool near_power = ((c + 1) & c) == 0 || (c & (c - 1)) == 0 || ((c - 1) & (c - 2)) == 0;
            if (near_power || c % 9973 == 0 || c == kMax) same = same && repeated_sum(x, c) == s;
        }
        CHECK(same);
    }
    // A zero addend, like a negative count, gives 0.
    CHECK(repeated_sum(0.0, 5) == 0.0);
    CHECK(repeated_sum(0.25, -3) == 0.0);
}

namespace {

// The reference sum: plain left-to-right additions starting from +0.0.
double added_one_by_one(double u, std::int64_t count) {
    double s = 0.0;
    for (std::int64_t k = 0; k < count; ++k) s += u;
    return s;
}

// Compares bits, so -0.0 and +0.0 count as different and identical NaNs count as equal, unlike ==.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

TEST(tx_repeated_sum_is_the_additions_one_by_one) {
    // Addends that tie on some grid (a single low bit, halves), that stop moving the sum, that
    // overflow, subnormal ones, and random ones; counts across many binades.
    std::vector<double> us{1.0, 0.5, 0.1, 1.0 / 3.0, 0.75, 1.0 + std::ldexp(1.0, -52), 3.0 + std::ldexp(1.0, -51),
                           std::ldexp(1.0, -1074), 3 * std::ldexp(1.0, -1074), std::ldexp(1.0, -1022),
                           std::ldexp(1.5, -1022), 1e300, 8.98846567431158e307, 0.7071067811865476,
                           0.9999999999999999, 2.220446049250313e-16, -0.1, -1.0 / 3.0};
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int k = 0; k < 40; ++k) us.push_back(unit(gen) * std::ldexp(1.0, static_cast<int>(gen() % 40) - 30));
    for (int k = 0; k < 10; ++k) us.push_back(std::ldexp(static_cast<double>(gen() % 16 + 1), -static_cast<int>(gen() % 8)));
    // The counts include 0, small values, just past powers of two (4097, 65537) and a count in the
    // millions.
    const std::vector<std::int64_t> counts{0, 1, 2, 3, 4, 5, 7, 64, 1000, 4097, 65537, 1 << 20, 3000001};
    int bad = 0;
    for (const double u : us) {
        for (const std::int64_t c : counts) {
            if (!same_bits(repeated_sum(u, c), added_one_by_one(u, c))) ++bad;
        }
    }
    CHECK(bad == 0);
    // A sum so large that u no longer moves it.
    CHECK(same_bits(repeated_sum(1.0, std::int64_t{1} << 54), 9007199254740992.0));
    // Starting from +0.0, adding -0.0 keeps +0.0, and a NaN addend gives NaN.
    CHECK(same_bits(repeated_sum(-0.0, 5), 0.0) && std::isnan(repeated_sum(std::nan(""), 3)));
    CHECK(repeated_sum(std::numeric_limits<double>::infinity(), 2) == std::numeric_limits<double>::infinity());
}

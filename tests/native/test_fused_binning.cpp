// The fused fits' raw-value binning and their CSR conversion, each against the road it replaces: the
// binning of the scaled copy of a column (kbins_edges and kbins_codes over binning_values), and the
// counting-sort conversion of any COO pair (csr_from_coo), errors included.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <typeinfo>
#include <utility>
#include <string>
#include <variant>
#include <vector>

#include "check.hpp"
#include "fused_l1/fixed_numeric.hpp"
#include "fused_l1/l1_binning.hpp"
#include "fused_l1/l1_codes.hpp"
#include "fused_l1/l1_csr.hpp"
#include "fused_l1/prepare_mine_l1.hpp"
#include "module/fill_later.hpp"
#include "omp_team.hpp"
#include "transactions/discretization.hpp"
#include "transactions/prepare_tx.hpp"

using namespace tarsel;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// A column of n values of a given shape: spread, ties, both zeros as its smallest value, few
// values, a tiny or a huge spread, some missing and infinite cells.
template <class T>
std::vector<T> column(int shape, std::size_t n, std::mt19937_64& gen) {
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<T> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        double v = normal(gen);
        switch (shape) {
            case 0: v = v * 3.0 + 1.0; break;
            case 1: v = std::round(v * 4.0) / 4.0; break;                              // ties
            case 2: v = std::fabs(std::round(v)) * ((gen() & 1) != 0 ? 1.0 : -1.0); break;  // zeros of both signs
            case 3: v = static_cast<double>(gen() % 5) * 0.3; break;                   // five values
            case 4: v = 1.0 + v * 1e-12; break;                                        // a tiny spread
            case 5: v = std::exp(v * 2.0); break;                                      // skewed
            default: v = v * 1e300; break;                                             // a huge spread
        }
        x[i] = static_cast<T>(v);
    }
    for (std::size_t i = 0; i < n; i += 37) x[i] = static_cast<T>(kNaN);
    for (std::size_t i = 5; i < n; i += 211) x[i] = static_cast<T>((i & 1) != 0 ? kInf : -kInf);
    return x;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

template <class T>
int raw_binning_mismatches() {
    std::mt19937_64 gen(11);
    int bad = 0, raw_done = 0;
    for (int shape = 0; shape < 7; ++shape) {
        for (const bool integer : {false, true}) {
            for (const std::int32_t B : {(shape % 2 == 0) == integer ? 40 : 4}) {
                for (const std::size_t n : {std::size_t{1500}}) {
                    const std::vector<T> x = column<T>(shape, n, gen);
                    const RawRange range = raw_range(std::span<const T>(x));
                    const ColumnScale scale = column_scale(range, integer);
                    const RawBinning raw = raw_binning(std::span<const T>(x), range, integer, B, B + 1);
                    if (!raw.done) continue;
                    ++raw_done;
                    // The scaled road.
                    std::vector<double> z(x.begin(), x.end());
                    binning_values(z, scale.min, scale.range, !integer);
                    const std::int32_t nb = choose_nb_dense(z, DenseLabels{}, 0.0, B, count_distinct_capped(z, B + 1));
                    const std::vector<double> edges = kbins_edges(z, nb);
                    bad += same_bits(raw.edges, edges) ? 0 : 1;
                    std::vector<std::int32_t> codes(n);
                    kbins_codes(edges, z, codes.data());
                    std::vector<std::uint8_t> bytes(n);
                    const CodedSum sum = raw_bytes(std::span<const T>(x), raw.thresholds, bytes.data());
                    std::int64_t want_sum = 0, want_missing = 0;
                    for (std::size_t i = 0; i < n; ++i) {
                        const bool missing = std::isnan(z[i]);
                        want_missing += missing ? 1 : 0;
                        want_sum += missing ? 0 : codes[i];
                        bad += bytes[i] == (missing ? kNoCachedBin : codes[i]) ? 0 : 1;
                    }
                    bad += sum.codes == want_sum && sum.missing == want_missing ? 0 : 1;
                }
            }
        }
    }
    return raw_done >= 8 ? bad : -1;  // most columns take the raw road
}

// Two CSR structures (or the errors making them) are the same.
bool same_csr(const CsrStructure& a, const CsrStructure& b) {
    if (a.index() != b.index()) return false;
    if (a.index() == 0) {
        const auto& x = std::get<0>(a);
        const auto& y = std::get<0>(b);
        return x.indptr == y.indptr && x.indices == y.indices;
    }
    const auto& x = std::get<1>(a);
    const auto& y = std::get<1>(b);
    return x.indptr == y.indptr && x.indices == y.indices;
}

template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return std::string(typeid(e).name()) + ": " + e.what();
    }
    return "";
}

// The conversion of one pair both ways: 0 when both give the same structure, or fail alike.
int csr_mismatches(std::span<const std::int32_t> rows, std::span<const std::int32_t> cols, std::int64_t n_rows,
                   std::int64_t n_cols) {
    CsrStructure want, got;
    const std::string want_error = error_of([&] { want = csr_from_coo(rows, cols, n_rows, n_cols); });
    const std::string got_error = error_of([&] { got = l1_fit_csr(rows, cols, n_rows, n_cols); });
    if (want_error != got_error) return 1;
    return want_error.empty() && !same_csr(want, got) ? 1 : 0;
}

}  // namespace

TEST(fused_raw_binning_is_the_binning_of_the_scaled_values) {
    CHECK(raw_binning_mismatches<double>() == 0);
    CHECK(raw_binning_mismatches<float>() == 0);
}

TEST(fused_csr_of_every_entry_order_is_the_counting_sort) {
    std::mt19937_64 gen(5);
    int bad = 0;
    // The last size holds over a million entries, which the conversion splits among the team (its
    // vectors are mapped apart, as the fits' are, so they leave nothing resident behind them); the
    // others are converted by one thread whatever the team.
    {
        TeamSize team(4);
        for (const std::int64_t n_rows : {1, 7, 1200, 76000}) {
            const std::int64_t n_cols = 70;
            // Row by row (columns within a row in any order), pattern by pattern (rows ascending).
            FillLaterVector<std::int32_t> rr, rc, pr, pc;
            for (auto* v : {&rr, &rc, &pr, &pc}) v->reserve(static_cast<std::size_t>(n_rows * n_cols / 3));
            for (std::int64_t r = 0; r < n_rows; ++r) {
                for (std::int64_t c = 0; c < n_cols; ++c) {
                    if (gen() % 5 != 0) continue;
                    rr.push_back(static_cast<std::int32_t>(r));
                    rc.push_back(static_cast<std::int32_t>((c * 37) % n_cols));
                }
            }
            for (std::int64_t c = 0; c < n_cols; ++c) {
                for (std::int64_t r = 0; r < n_rows; ++r) {
                    if (gen() % 4 != 0) continue;
                    pr.push_back(static_cast<std::int32_t>(r));
                    pc.push_back(static_cast<std::int32_t>(c));
                }
            }
            bad += csr_mismatches(rr, rc, n_rows, n_cols) + csr_mismatches(pr, pc, n_rows, n_cols);
            if (n_rows > 1200) continue;  // the orders and bounds below on small tables
            bad += csr_mismatches(rr, rc, n_rows + 5, n_cols + 300) + csr_mismatches(pr, pc, n_rows + 5, n_cols + 9);
            // Out of bounds: the first bad entry's error; a repeated entry in a row; any order.
            bad += csr_mismatches(rr, rc, n_rows, n_cols - 1) + csr_mismatches(pr, pc, n_rows - 1, n_cols);
            if (!rr.empty()) {
                FillLaterVector<std::int32_t> dr = rr, dc = rc;
                dr.push_back(rr.back());
                dc.push_back(rc.back());
                bad += csr_mismatches(dr, dc, n_rows, n_cols);
                std::shuffle(dr.begin(), dr.end(), gen);
                bad += csr_mismatches(dr, dc, n_rows, n_cols);
            }
            // The first column's rows rotated, its last row first: they no longer ascend.
            const auto first_end =
                std::find_if(pc.begin(), pc.end(), [](std::int32_t c) { return c != 0; }) - pc.begin();
            if (first_end >= 2) {
                FillLaterVector<std::int32_t> pr2 = pr;
                std::rotate(pr2.begin(), pr2.begin() + first_end - 1, pr2.begin() + first_end);
                bad += csr_mismatches(pr2, pc, n_rows, n_cols);
            }
        }
    }
    CHECK(bad == 0);
    const std::vector<std::int32_t> none;
    CHECK(csr_mismatches(none, none, 3, 2) == 0 && csr_mismatches(none, none, 0, 0) == 0);
}

namespace {

// The order a fit recorded for its pair is the order a pass over the pair finds, and converting the
// pair with it gives what converting it unread gives, for the fit's own shape and for too few rows
// or columns.
int recorded_order_mismatches(const L1FitResult& r) {
    const CooOrder found = coo_order(r.coo_rows, r.coo_cols);
    const CooOrder& kept = r.coo_order;
    int bad = kept.known && kept.by_row == found.by_row && kept.low == found.low && kept.top_row == found.top_row &&
                      kept.top_col == found.top_col && (kept.by_row || kept.by_column == found.by_column)
                  ? 0
                  : 1;
    const std::int64_t n_rows = kept.top_row + 1, n_cols = kept.top_col + 1;
    for (const auto& [rows, cols] : {std::pair{n_rows, n_cols}, std::pair{n_rows + 3, n_cols + 70},
                                     std::pair{n_rows - 1, n_cols}, std::pair{n_rows, n_cols - 1}}) {
        CsrStructure want, got;
        const std::string want_error = error_of([&] { want = l1_fit_csr(r.coo_rows, r.coo_cols, rows, cols); });
        const std::string got_error = error_of([&] { got = l1_fit_csr(r.coo_rows, r.coo_cols, rows, cols, kept); });
        bad += want_error == got_error && (!want_error.empty() || same_csr(want, got)) ? 0 : 1;
    }
    return bad;
}

}  // namespace

TEST(fused_fits_record_the_order_of_their_pair) {
    constexpr std::int64_t n = 3000, p = 6;
    std::vector<double> x(n * p);
    std::vector<std::int64_t> y(n);
    for (std::int64_t i = 0; i < n; ++i) {
        y[static_cast<std::size_t>(i)] = (i * 7) % 3;
        for (std::int64_t j = 0; j < p; ++j) {
            x[static_cast<std::size_t>(i * p + j)] =
                std::sin(static_cast<double>(i * (j + 3))) + 0.3 * static_cast<double>(((i * 7) % 3) * j);
        }
    }
    const TableView<double> t{x.data(), n, p};
    int bad = 0;
    // One pattern: the general fit's single column also has its rows never decreasing.
    for (const std::int32_t K : {1, 7, 40}) {
        bad += recorded_order_mismatches(prepare_and_mine_l1_fixed_numeric_cpp(t, y, 5, {}, {}, K, 0.0, 0.0, false));
        bad += recorded_order_mismatches(prepare_and_mine_l1_cpp(t, y, 5, {}, {}, {}, {}, {}, {}, K, 0.0, 0.0, false));
    }
    CHECK(bad == 0);
}

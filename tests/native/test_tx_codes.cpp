// Many cells at once: the counted codes and the batch coder give exactly the codes of the search and
// of the single-cell coder, for every column kind, on edges with few and with many interior edges.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "check.hpp"
#include "transactions/column_coder.hpp"
#include "transactions/discretization.hpp"
#include "transactions/transaction.hpp"

using namespace tarsel;

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Lcg {
    std::uint64_t s;
    double unit() {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(s >> 11) / 9007199254740992.0;
    }
};

// Ascending distinct edges: m interior ones between 0 and 1.
std::vector<double> edges_with(std::size_t m, Lcg& g) {
    std::vector<double> e{0.0};
    double x = 0.0;
    for (std::size_t k = 0; k < m; ++k) e.push_back(x += (0.5 + g.unit()) / static_cast<double>(m + 1));
    e.push_back(x + 0.25);
    return e;
}

// Values around the edges: on them, between them, outside, and the non-finite ones.
std::vector<double> probes(const std::vector<double>& e, Lcg& g) {
    std::vector<double> v{kNan, kInf, -kInf, -1.0, 2.0, -0.0};
    for (const double x : e) {
        v.push_back(x);
        v.push_back(std::nextafter(x, -kInf));
        v.push_back(std::nextafter(x, kInf));
    }
    for (int k = 0; k < 200; ++k) v.push_back(g.unit() * 1.2 - 0.1);
    return v;
}

}  // namespace

TEST(tx_counted_codes_equal_searched_codes) {
    Lcg g{3};
    // 0 .. 40 interior edges: the counted path up to 16 and the searched one above it.
    for (std::size_t m = 0; m <= 40; ++m) {
        const std::vector<double> e = m == 0 ? std::vector<double>{0.0, 1.0} : edges_with(m, g);
        const std::vector<double> v = probes(e, g);
        std::vector<std::int32_t> got(v.size(), -7);
        kbins_codes(e, v, got.data());
        bool same = true;
        for (std::size_t i = 0; i < v.size(); ++i) same = same && got[i] == kbins_code(e, v[i]);
        CHECK(same);
    }
    // Fewer than two edges: every code is 0.
    const std::vector<double> one{5.0};
    const std::vector<double> v{1.0, kNan};
    std::vector<std::int32_t> got(2, -7);
    kbins_codes(one, v, got.data());
    CHECK(got[0] == 0 && got[1] == 0);
}

TEST(tx_cell_batches_code_as_single_cells) {
    Lcg g{11};
    for (const ColKind kind : {ColKind::Continuous, ColKind::Integer, ColKind::Precoded}) {
        for (const std::size_t m : {std::size_t{0}, std::size_t{3}, std::size_t{9}, std::size_t{30}}) {
            ColumnCoder c;
            c.kind = kind;
            const std::vector<double> e = m == 0 ? std::vector<double>{0.0, 1.0} : edges_with(m, g);
            c.edges = e;
            c.n_bins = static_cast<std::int32_t>(e.size() - 1);
            c.col_min = -3.0;
            c.col_range = kind == ColKind::Continuous ? 7.0 : 1.0;
            // Raw values that scale onto and around the edges, with a stride of 3 between cells.
            std::vector<double> raw;
            for (const double v : probes(e, g)) raw.push_back(kind == ColKind::Continuous ? v * 7.0 - 3.0 : v * 5.0);
            raw.push_back(4.0e300);  // scales to a finite value far above every edge
            const auto n = static_cast<std::int64_t>(raw.size());
            std::vector<double> table(static_cast<std::size_t>(3 * n), 99.0);
            std::vector<float> table32(table.size(), 99.0f);
            for (std::int64_t i = 0; i < n; ++i) {
                table[static_cast<std::size_t>(3 * i + 1)] = raw[static_cast<std::size_t>(i)];
                table32[static_cast<std::size_t>(3 * i + 1)] = static_cast<float>(raw[static_cast<std::size_t>(i)]);
            }
            std::vector<std::int32_t> got(static_cast<std::size_t>(n), -7), got32(static_cast<std::size_t>(n), -7);
            c.code_cells(table.data() + 1, 3, n, got.data());
            c.code_cells(table32.data() + 1, 3, n, got32.data());
            bool same = true;
            for (std::int64_t i = 0; i < n; ++i) {
                same = same && got[static_cast<std::size_t>(i)] == c.code(raw[static_cast<std::size_t>(i)]);
                same =
                    same && got32[static_cast<std::size_t>(i)] == c.code(table32[static_cast<std::size_t>(3 * i + 1)]);
            }
            CHECK(same);
        }
    }
    // A column without bins codes nothing.
    ColumnCoder none;
    none.n_bins = 0;
    const double x[2] = {0.5, 1.5};
    std::int32_t out[2] = {7, 7};
    none.code_cells(x, 1, 2, out);
    CHECK(out[0] == -1 && out[1] == -1);
}

TEST(tx_raw_edges_code_as_scaled_values) {
    // Continuous columns of awkward scalings: every raw value lands where its scaled value lands,
    // on both sides of each moved edge and on it, for single cells and batches.
    Lcg g{5};
    const double scalings[][2] = {{-3.0, 7.0},    {0.1, 0.3},   {-1e-300, 3e-300},
                                  {1e15, 2.5e15}, {-7.25, 1.0}, {0.0, 1e-3}};
    for (const auto& sc : scalings) {
        for (const std::size_t m : {std::size_t{1}, std::size_t{9}, std::size_t{25}}) {
            const std::vector<double> e = edges_with(m, g);
            TransactionDataCpp td;
            td.nb_col = {static_cast<std::int32_t>(e.size() - 1)};
            td.all_edges = {e};
            td.col_min = {sc[0]};
            td.col_range = {sc[1]};
            td.is_cat_v = {false};
            td.is_int_v = {false};
            td.is_precoded_v = {false};
            const ColumnCoder raw = column_coder(td, 0);
            CHECK(raw.raw_edges.size() == e.size());
            ColumnCoder scaled = raw;
            scaled.raw_edges.clear();
            std::vector<double> x;
            for (const double t : raw.raw_edges) {
                if (!std::isfinite(t)) continue;
                x.push_back(t);
                x.push_back(std::nextafter(t, -kInf));
                x.push_back(std::nextafter(t, kInf));
            }
            for (int k = 0; k < 300; ++k) x.push_back(sc[0] + (g.unit() * 1.4 - 0.2) * sc[1]);
            x.push_back(kNan);
            x.push_back(1e308);
            x.push_back(-1e308);
            std::vector<std::int32_t> batch(x.size(), -7);
            raw.code_cells(x.data(), 1, static_cast<std::int64_t>(x.size()), batch.data());
            bool same = true;
            for (std::size_t i = 0; i < x.size(); ++i)
                same = same && raw.code(x[i]) == scaled.code(x[i]) && batch[i] == scaled.code(x[i]);
            CHECK(same);
        }
    }
}

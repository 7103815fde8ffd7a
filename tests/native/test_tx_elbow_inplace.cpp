// The elbow stop over the caller's rows: no padding in its row type, and the same choice, edges and
// gains whether the labels are numbered through a table or, for a huge class count, by sorting.
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "check.hpp"
#include "transactions/discretization.hpp"

using namespace tarsel;

static_assert(sizeof(ValueLabel) == 12);

namespace {

struct Elbow {
    std::int32_t chosen = 0;
    std::vector<double> edges, gains;
};

Elbow inplace(std::vector<ValueLabel> rows, std::int32_t n_cls, const std::vector<std::int32_t>& cands) {
    Elbow e;
    e.chosen = elbow_stop_nb_inplace(rows, n_cls, cands, 0.01, e.edges, e.gains);
    return e;
}

bool same(const Elbow& a, const Elbow& b) { return a.chosen == b.chosen && a.edges == b.edges && a.gains == b.gains; }

}  // namespace

TEST(tx_elbow_inplace_label_numbering_paths_agree) {
    std::mt19937 g(3);
    std::normal_distribution<double> nd;
    const std::vector<std::int32_t> cands = {2, 3, 4, 6, 8, 12};
    std::vector<ValueLabel> small, huge;
    for (int i = 0; i < 500; ++i) {
        const std::int32_t c = i % 3 == 0 ? -1 : i % 2;  // -1: no class
        double x = nd(g) + c;
        if (i % 17 == 0) x = std::numeric_limits<double>::quiet_NaN();
        if (i % 29 == 0) x = -std::numeric_limits<double>::infinity();
        small.push_back({x, c});
        // Labels 0 and 1e9 under a class count beyond any table: the sorted numbering.
        huge.push_back({x, c == 1 ? 1000000000 : c});
    }
    const Elbow a = inplace(small, 2, cands), b = inplace(huge, 2000000000, cands);
    CHECK(same(a, b) && a.gains.size() >= 2);
    // Labels at or above n_cls are in no class, like negative ones.
    std::vector<ValueLabel> outside = small;
    for (auto& r : outside) r.label = r.label < 0 ? 7 : r.label;
    CHECK(same(a, inplace(outside, 2, cands)));
    // The copying entry gives the same.
    std::vector<double> v;
    std::vector<std::int32_t> y;
    for (const auto& r : small) {
        v.push_back(r.value);
        y.push_back(r.label);
    }
    Elbow c;
    c.chosen = elbow_stop_nb_cpp(v, y, 2, cands, 0.01, c.edges, c.gains);
    CHECK(same(a, c));
}

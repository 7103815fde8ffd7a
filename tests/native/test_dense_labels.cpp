// Dense renumbering (module/dense_labels.hpp): the direct table and the sorted road give the ranks
// of the kept values among the distinct kept values, whatever the limit picks.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "check.hpp"
#include "module/dense_labels.hpp"

using namespace tarsel;

namespace {

using Ints = std::vector<std::int32_t>;
constexpr std::int32_t kBig = 2'000'000'000;

struct Case {
    Ints in;
    std::int64_t lo, hi;
    std::int64_t keep_below;  // kept: lo <= v < keep_below
    Ints ids, values;
};

}  // namespace

TEST(dense_renumber_table_and_sorted_roads_agree) {
    const std::vector<Case> cases{
        {{7, -3, 7, 2, -3}, -3, 7, 100, {2, 0, 2, 1, 0}, {-3, 2, 7}},   // negative codes, offset by lo
        {{4, -1, 0, 4, 9}, 0, 9, 5, {1, -1, 0, 1, -1}, {0, 4}},         // out of range left as -1
        {{-2, -5}, 0, -1, 0, {-1, -1}, {}},                               // nothing kept, empty range
        {{}, 0, 3, 4, {}, {}},
        {{kBig, -kBig, 0}, -kBig, kBig, kBig + 1, {2, 0, 1}, {-kBig, 0, kBig}},  // range beyond int32
    };
    for (const Case& c : cases) {
        const auto keep = [&c](std::int32_t v) { return v >= c.lo && v < c.keep_below; };
        const std::uint64_t range = c.hi < c.lo ? 0 : static_cast<std::uint64_t>(c.hi - c.lo) + 1;
        for (const std::uint64_t limit : {range, range == 0 ? std::uint64_t{0} : range - 1}) {
            if (range > 1'000'000 && limit == range) continue;  // no table that large in a test
            Ints out(c.in.size(), 99);
            const Ints values = dense_renumber(c.in, out, c.lo, c.hi, limit, keep);
            CHECK(out == c.ids);
            CHECK(values == c.values);
        }
    }
}

TEST(dense_renumber_in_place) {
    for (const std::uint64_t limit : {std::uint64_t{16}, std::uint64_t{0}}) {
        Ints labels{5, 1, 5, 3, 8};
        const Ints values = dense_renumber(labels, labels, 0, 7, limit, [](std::int32_t y) { return y < 8; });
        CHECK((labels == Ints{2, 0, 2, 1, -1}));
        CHECK((values == Ints{1, 3, 5}));
    }
    CHECK(direct_table_limit(10) == 65536 && direct_table_limit(20000) == 80000);
}

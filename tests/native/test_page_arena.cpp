#include <cstdint>
#include <new>
#include <vector>

#include "check.hpp"
#include "mining/page_arena.hpp"

using tarsel::PageArena;

namespace {

struct Span {
    std::int32_t* p;
    std::size_t n;
};

}  // namespace

TEST(page_arena_takes_are_aligned_disjoint_and_keep_their_contents) {
    PageArena arena;
    std::vector<Span> spans;
    // Sizes that straddle a mapping: 8 MiB holds two million ints, so the later takes need more.
    for (const std::size_t n : {std::size_t{1}, std::size_t{17}, std::size_t{1000}, std::size_t{3000000},
                                std::size_t{0}, std::size_t{5}, std::size_t{2100000}}) {
        std::int32_t* p = arena.take_int32(n);
        CHECK(reinterpret_cast<std::uintptr_t>(p) % 64 == 0);
        for (std::size_t k = 0; k < n; ++k) p[k] = static_cast<std::int32_t>(spans.size() * 7 + k);
        spans.push_back(Span{p, n});
    }
    for (std::size_t s = 0; s < spans.size(); ++s) {
        bool intact = true;
        for (std::size_t k = 0; k < spans[s].n; ++k) {
            intact = intact && spans[s].p[k] == static_cast<std::int32_t>(s * 7 + k);
        }
        CHECK(intact);
    }
}

TEST(page_arena_small_takes_share_a_mapping) {
    PageArena arena;
    CHECK(arena.mapped_bytes() == 0);
    arena.take_int32(10);
    const std::size_t first = arena.mapped_bytes();
    CHECK(first >= std::size_t{8} << 20);
    for (int k = 0; k < 100; ++k) arena.take_int32(1000);
    CHECK(arena.mapped_bytes() == first);
    arena.take_int32(std::size_t{4} << 20);   // 16 MiB: a mapping of its own
    CHECK(arena.mapped_bytes() > first + (std::size_t{16} << 20));
}

TEST(page_arena_refuses_an_impossible_size) {
    PageArena arena;
    bool refused = false;
    try {
        arena.take_int32(static_cast<std::size_t>(-1) / 8);
    } catch (const std::bad_alloc&) {
        refused = true;
    }
    CHECK(refused);
}

// Takes of wider types, with or without huge pages, are aligned, disjoint and checked for overflow
// by their own size.
TEST(page_arena_takes_of_any_trivial_type) {
    for (const bool huge : {true, false}) {
        PageArena arena(huge);
        double* d = arena.take<double>(3);
        std::int64_t* w = arena.take<std::int64_t>(std::size_t{2} << 20);  // 16 MiB: past the first mapping
        std::int32_t* i = arena.take_int32(1);
        CHECK(reinterpret_cast<std::uintptr_t>(d) % 64 == 0 && reinterpret_cast<std::uintptr_t>(w) % 64 == 0);
        d[0] = 0.5;
        d[2] = 2.5;
        w[0] = -1;
        w[(std::size_t{2} << 20) - 1] = 7;
        *i = 3;
        CHECK(d[0] == 0.5 && d[2] == 2.5 && w[0] == -1 && w[(std::size_t{2} << 20) - 1] == 7 && *i == 3);
        bool refused = false;
        try {
            arena.take<double>(static_cast<std::size_t>(-1) / 8 + 1);  // its bytes wrap around as doubles only
        } catch (const std::bad_alloc&) {
            refused = true;
        }
        CHECK(refused);
    }
}

// The seeded shuffle and the OpenMP region helper.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "check.hpp"
#include "module/omp_region.hpp"
#include "module/seeded_shuffle.hpp"

using namespace tarsel;

namespace {

template <class Engine>
std::vector<int> shuffled_iota(int m, typename Engine::result_type seed) {
    std::vector<int> v(static_cast<std::size_t>(m));
    std::iota(v.begin(), v.end(), 0);
    Engine g(seed);
    seeded_shuffle(v, g);
    return v;
}

// An engine that returns a fixed script of outputs.
struct Scripted {
    using result_type = std::uint32_t;
    static constexpr std::size_t word_size = 32;
    std::vector<std::uint32_t> out;
    std::size_t at = 0;
    std::uint32_t operator()() { return out[at++]; }
};

}  // namespace

TEST(shuffle_pinned_vectors_64) {
    CHECK((shuffled_iota<std::mt19937_64>(10, 0) == std::vector<int>{4, 7, 2, 3, 8, 0, 1, 5, 9, 6}));
    CHECK((shuffled_iota<std::mt19937_64>(10, 123) == std::vector<int>{1, 8, 3, 0, 5, 6, 4, 9, 7, 2}));
}

TEST(shuffle_pinned_vectors_32) {
    CHECK((shuffled_iota<std::mt19937>(3, 0) == std::vector<int>{2, 1, 0}));
    CHECK((shuffled_iota<std::mt19937>(5, 0) == std::vector<int>{2, 4, 3, 0, 1}));
    CHECK((shuffled_iota<std::mt19937>(7, 0) == std::vector<int>{2, 4, 6, 0, 5, 1, 3}));
    CHECK((shuffled_iota<std::mt19937>(10, 0) == std::vector<int>{0, 2, 1, 5, 9, 8, 4, 7, 6, 3}));
}

TEST(shuffle_short_lists_draw_nothing) {
    for (int m : {0, 1}) {
        std::mt19937_64 g(7), fresh(7);
        std::vector<int> v(static_cast<std::size_t>(m), 5);
        seeded_shuffle(v, g);
        CHECK(v == std::vector<int>(static_cast<std::size_t>(m), 5));
        CHECK(g() == fresh());
    }
}

// The one-swap-per-draw branch (m x m beyond the engine word) is what a 32-bit engine takes for
// m > 65535. Every entry survives, and the order depends on the seed.
TEST(shuffle_long_list_is_a_permutation) {
    const auto a = shuffled_iota<std::mt19937>(70000, 1);
    const auto b = shuffled_iota<std::mt19937>(70000, 2);
    auto sorted = a;
    std::sort(sorted.begin(), sorted.end());
    std::vector<int> iota(70000);
    std::iota(iota.begin(), iota.end(), 0);
    CHECK(sorted == iota);
    CHECK(a != b);
    CHECK(a != iota);
}

TEST(draw_rejects_the_biased_low_range) {
    // With r = 3 the 32-bit threshold is (2^32 - 3) mod 3 = 1: an output whose product's low word is
    // 0 must be redrawn. Output 0 gives product 0, so a draw starting at it takes the next output.
    Scripted g{{0u, 0xFFFFFFFFu}, 0};
    CHECK(seeded_draw(g, 2u) == 2u);  // (2^32 - 1) x 3 >> 32 = 2
    CHECK(g.at == 2);
}

TEST(region_first_error_surfaces_once_after_the_loop) {
    const int old = omp_get_max_threads();
    omp_set_num_threads(4);
    std::atomic<std::int64_t> ran{0};
    std::atomic<bool> thrown{false};
    bool caught = false;
    try {
        // Items after the failing one wait for it and then take a little while each, so a loaded machine that
        // parks the failing thread cannot let the rest of the team finish every item first.
        parallel_for(100000, 2, Schedule::Dynamic, 1, [&](std::int64_t i) {
            if (i == 10) {
                thrown.store(true);
                throw std::out_of_range("item 10");
            }
            if (i > 10) {
                while (!thrown.load()) std::this_thread::yield();
                const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(5);
                while (std::chrono::steady_clock::now() < until) {
                }
            }
            ran.fetch_add(1, std::memory_order_relaxed);
        });
    } catch (const std::out_of_range& e) {
        caught = std::string(e.what()) == "item 10";
    }
    CHECK(caught);
    CHECK(ran.load() < 100000 - 1);  // the others stopped early
    omp_set_num_threads(old);
}

TEST(region_serial_path_below_threshold) {
    std::vector<int> seen;
    parallel_for(5, 6, Schedule::Static, 0, [&](std::int64_t i) { seen.push_back(static_cast<int>(i)); });
    CHECK((seen == std::vector<int>{0, 1, 2, 3, 4}));
    CHECK_THROWS(std::length_error, "serial", parallel_for(5, 6, Schedule::Static, 0, [](std::int64_t i) {
                     if (i == 3) throw std::length_error("serial");
                 }));
}

TEST(region_keeps_the_first_of_several_errors) {
    OmpRegion region;
    int kept = 0;
#pragma omp parallel for schedule(static) num_threads(4)
    for (int i = 0; i < 64; ++i) region.run([&] { throw std::runtime_error("e" + std::to_string(i)); });
    CHECK(region.failed());
    CHECK(region.stopped());
    try {
        region.rethrow_if_failed();
    } catch (const std::runtime_error& e) {
        kept = std::string(e.what()).size() >= 2 && e.what()[0] == 'e';
    }
    CHECK(kept == 1);
}

TEST(static_blocks_cover_the_range) {
    for (std::int64_t n : {0, 1, 7, 64, 1001}) {
        for (std::int64_t T : {1, 3, 8}) {
            std::int64_t next = 0;
            for (std::int64_t t = 0; t < T; ++t) {
                const Block b = static_block(n, T, t);
                CHECK(b.begin == next);
                CHECK(b.end - b.begin == n / T + (t < n % T ? 1 : 0));
                next = b.end;
            }
            CHECK(next == n);
        }
    }
}

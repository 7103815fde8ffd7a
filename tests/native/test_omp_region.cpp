// The region helper's loop with per-thread state and its task capture.
#include <omp.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "check.hpp"
#include "omp_team.hpp"
#include "module/omp_region.hpp"

using namespace tarsel;

// Every iteration runs once, on a state its thread made once; the serial form is a team of one.
TEST(region_loop_with_state_covers_every_iteration) {
    const TeamSize threads(4);
    for (const Schedule sched : {Schedule::Static, Schedule::Dynamic, Schedule::NonmonotonicDynamic}) {
        for (const bool parallel : {true, false}) {
            OmpRegion region;
            std::vector<int> seen(1000, 0);
            std::atomic<int> states{0};
            std::atomic<int> foreign{0};  // iterations that saw another thread's state
            parallel_for_each(
                region, 1000, parallel, sched, 7,
                [&] {
                    ++states;
                    return omp_get_thread_num();
                },
                [&](int& state, std::int64_t i) {
                    ++seen[static_cast<std::size_t>(i)];
                    if (state != omp_get_thread_num()) ++foreign;
                });
            region.rethrow_if_failed();
            CHECK(!region.stopped());
            bool once = true;
            for (const int s : seen) once = once && s == 1;
            CHECK(once);
            CHECK(states.load() == (parallel ? omp_get_max_threads() : 1));
            CHECK(foreign.load() == 0);
        }
    }
}

// A halt stops the remaining iterations without an error; an exception stops them and surfaces
// once after the loop, with its type; so does one thrown while a thread makes its state.
TEST(region_loop_halt_and_first_error) {
    const TeamSize threads(4);
    OmpRegion halted;
    std::atomic<std::int64_t> ran{0};
    parallel_for_each(halted, 100000, true, Schedule::Dynamic, 1, [] { return 0; }, [&](int, std::int64_t i) {
        if (i == 5) halted.halt();
        ran.fetch_add(1);
    });
    CHECK(halted.stopped() && !halted.failed());
    CHECK(ran.load() < 100000);

    OmpRegion failing;
    parallel_for_each(failing, 100000, true, Schedule::NonmonotonicDynamic, 2, [] { return 0; },
                      [&](int, std::int64_t i) {
                          if (i == 10) throw std::out_of_range("item 10");
                      });
    CHECK_THROWS(std::out_of_range, "item 10", failing.rethrow_if_failed());

    OmpRegion no_state;
    std::atomic<int> bodies{0};
    parallel_for_each(no_state, 64, false, Schedule::Static, 0,
                      []() -> int { throw std::length_error("no state"); }, [&](int, std::int64_t) { ++bodies; });
    CHECK_THROWS(std::length_error, "no state", no_state.rethrow_if_failed());
    CHECK(bodies.load() == 0);
}

// Tasks spawned inside a team all run before wait_tasks returns; the first exception of a task is
// kept and raised once by the spawning thread, and later tasks are skipped.
TEST(region_tasks_capture_the_first_error) {
    const TeamSize threads(4);
    std::vector<int> done(200, 0);
    bool caught = false;
#pragma omp parallel
    {
#pragma omp single
        {
            OmpRegion tasks;
            for (int k = 0; k < 200; ++k) tasks.spawn([&, k] { done[static_cast<std::size_t>(k)] = 1; });
            OmpRegion::wait_tasks();
            tasks.rethrow_if_failed();

            OmpRegion failing;
            for (int k = 0; k < 50; ++k) {
                failing.spawn([k] {
                    if (k == 3) throw std::runtime_error("task 3");
                });
            }
            OmpRegion::wait_tasks();
            try {
                failing.rethrow_if_failed();
            } catch (const std::runtime_error& e) {
                caught = std::string(e.what()) == "task 3";
            }
        }
    }
    bool all = true;
    for (const int d : done) all = all && d == 1;
    CHECK(all);
    CHECK(caught);
}

// Phases without barriers: every opener and item sees all that the items of the phases before it
// wrote (an opener that ran before the last item finished would read a short sum), an opener
// returning 0 is followed at once by the next, and an item's exception stops the rest.
TEST(omp_phased_work_orders_phases) {
    TeamSize team(8);
    constexpr std::int64_t kItems = 4000;
    std::vector<std::int64_t> first(kItems, 0), second(kItems, 0);
    std::int64_t sum_first = 0, sum_second = 0;
    int openers = 0;
    const auto slow = [](std::int64_t i) {
        volatile std::int64_t x = 0;
        for (std::int64_t k = 0; k < (i % 7) * 200; ++k) x = x + k;
        return x;
    };
    PhasedWork work;
    work.add([&] { ++openers; return kItems; },
             [&](std::int64_t i) { slow(i); first[static_cast<std::size_t>(i)] = i + 1; });
    work.add([&] {
                 ++openers;
                 for (const auto v : first) sum_first += v;
                 return std::int64_t{0};
             },
             [&](std::int64_t) { sum_first = -1; });
    work.add([&] { ++openers; return kItems; },
             [&](std::int64_t i) {
                 slow(i);
                 second[static_cast<std::size_t>(i)] = first[static_cast<std::size_t>(kItems - 1 - i)] * 2;
             });
    work.add([&] {
                 ++openers;
                 for (const auto v : second) sum_second += v;
                 return std::int64_t{0};
             },
             [](std::int64_t) {});
    work.run(true);
    CHECK(openers == 4);
    CHECK(sum_first == kItems * (kItems + 1) / 2);
    CHECK(sum_second == kItems * (kItems + 1));

    std::atomic<int> after{0};
    bool caught = false;
    PhasedWork failing;
    failing.add([] { return std::int64_t{100}; },
                [](std::int64_t i) {
                    if (i == 37) throw std::out_of_range("item 37");
                });
    failing.add([&] { after.fetch_add(1); return std::int64_t{100}; }, [&](std::int64_t) { after.fetch_add(1); });
    try {
        failing.run(true);
    } catch (const std::out_of_range& e) {
        caught = std::string(e.what()) == "item 37";
    }
    CHECK(caught);
    CHECK(after.load() == 0);
}

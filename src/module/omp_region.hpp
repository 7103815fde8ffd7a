// The first-error rule of every OpenMP parallel region: no exception may leave a region, so the
// first one is kept, the remaining work is skipped, and it is raised again once the region ended.
// No pybind11 here.
#pragma once

#include <omp.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace tarsel {

class OmpRegion {
public:
    bool stopped() const noexcept { return stop_.load(std::memory_order_relaxed); }
    // Stops the remaining work without an error (a deadline, say).
    void halt() noexcept { stop_.store(true, std::memory_order_relaxed); }

    // Called from a catch block inside the region: keeps the first exception and stops the rest.
    void record_current_exception() noexcept {
#pragma omp critical(tarsel_region_error)
        {
            if (!first_error_) first_error_ = std::current_exception();
        }
        halt();
    }

    // Runs fn unless the region has stopped; an exception it throws is recorded, never propagated.
    template <class F>
    void run(F&& fn) noexcept {
        if (stopped()) return;
        try {
            std::forward<F>(fn)();
        } catch (...) {
            record_current_exception();
        }
    }

    // Runs fn as an OpenMP task of the current team, under the same rule as run(). The tasks are
    // waited for by wait_tasks(), called by the task that spawned them, before what they wrote is
    // read; the region must outlive them.
    template <class F>
    void spawn(F fn) {
#pragma omp task default(shared) firstprivate(fn)
        run(fn);
    }
    static void wait_tasks() {
#pragma omp taskwait
    }

    bool failed() const noexcept { return static_cast<bool>(first_error_); }
    // Called after the region, by the thread that started it.
    void rethrow_if_failed() const {
        if (first_error_) std::rethrow_exception(first_error_);
    }

private:
    std::exception_ptr first_error_;
    std::atomic<bool> stop_{false};
};

enum class Schedule { Static, Dynamic, NonmonotonicDynamic };

// fn(i) for i in 0 .. n-1, on the default team when n >= min_parallel, else serially on the calling
// thread. Dynamic (and NonmonotonicDynamic, which lets a thread take chunks out of order) hands out
// chunks of `chunk` iterations; Static gives each thread one contiguous block (see static_block).
// The first exception is raised again after the loop, with its type.
template <class F>
void parallel_for(std::int64_t n, std::int64_t min_parallel, Schedule sched, std::int64_t chunk, F&& fn) {
    if (n <= 0) return;
    if (n < min_parallel) {
        for (std::int64_t i = 0; i < n; ++i) fn(i);
        return;
    }
    OmpRegion region;
    const std::int64_t c = chunk < 1 ? 1 : chunk;
    if (sched == Schedule::Dynamic) {
#pragma omp parallel for schedule(dynamic, c)
        for (std::int64_t i = 0; i < n; ++i) region.run([&] { fn(i); });
    } else if (sched == Schedule::NonmonotonicDynamic) {
#pragma omp parallel for schedule(nonmonotonic : dynamic, c)
        for (std::int64_t i = 0; i < n; ++i) region.run([&] { fn(i); });
    } else {
#pragma omp parallel for schedule(static)
        for (std::int64_t i = 0; i < n; ++i) region.run([&] { fn(i); });
    }
    region.rethrow_if_failed();
}

// parallel_for on the default team when `parallel` and there are at least two iterations, else
// serially on the calling thread (for callers that decide the team by the size of their work).
template <class F>
void parallel_for_if(bool parallel, std::int64_t n, Schedule sched, std::int64_t chunk, F&& fn) {
    parallel_for(n, parallel ? 2 : std::numeric_limits<std::int64_t>::max(), sched, chunk, std::forward<F>(fn));
}

// The loop of parallel_for on a region the caller owns, with state of each thread: every thread of
// the team makes its state once, by make_state(), then runs fn(state, i) for its iterations. A
// team when `parallel`, else the calling thread alone (a team of one). fn may halt the region;
// a halt or an exception skips the remaining iterations. The caller rethrows (rethrow_if_failed)
// and reads stopped() after the loop.
template <class MakeState, class F>
void parallel_for_each(OmpRegion& region, std::int64_t n, bool parallel, Schedule sched, std::int64_t chunk,
                       MakeState&& make_state, F&& fn) {
    if (n <= 0) return;
    const std::int64_t c = chunk < 1 ? 1 : chunk;
#pragma omp parallel if (parallel)
    {
        std::optional<decltype(make_state())> state;
        region.run([&] { state.emplace(make_state()); });
        const auto body = [&](std::int64_t i) {
            if (state) region.run([&] { fn(*state, i); });
        };
        if (sched == Schedule::Static) {
#pragma omp for schedule(static)
            for (std::int64_t i = 0; i < n; ++i) body(i);
        } else if (sched == Schedule::Dynamic) {
#pragma omp for schedule(dynamic, c)
            for (std::int64_t i = 0; i < n; ++i) body(i);
        } else {
#pragma omp for schedule(nonmonotonic : dynamic, c)
            for (std::int64_t i = 0; i < n; ++i) body(i);
        }
    }
}

// The contiguous block [begin, end) of thread t among T over n items: q = n div T items each, the
// first n mod T threads one more, so thread t starts at t x q + min(t, n mod T).
struct Block {
    std::int64_t begin = 0;
    std::int64_t end = 0;
};

inline Block static_block(std::int64_t n, std::int64_t T, std::int64_t t) noexcept {
    const std::int64_t q = n / T;
    const std::int64_t r = n % T;
    const std::int64_t begin = t * q + (t < r ? t : r);
    return {begin, begin + q + (t < r ? 1 : 0)};
}

// Work in phases on one team, with no barrier between them: the items of a phase are claimed one
// at a time by whichever thread is free, and a phase opens once every item of the phase before it
// has finished, after its opener has run on the thread that finished the last of them. A thread
// that the system does not run meanwhile holds no item and so delays no one, where a barrier
// would wait for it; a thread with nothing left to claim sleeps until the next phase opens. The
// first exception (of an opener or an item) empties every later phase and is raised by run().
class PhasedWork {
public:
    // opener() runs alone, after every item of the previous phase, and returns the phase's item
    // count; item(i) then runs for each i below it, in any order, on any thread of the team.
    void add(std::function<std::int64_t()> opener, std::function<void(std::int64_t)> item) {
        phases_.push_back({std::move(opener), std::move(item)});
    }

    // On a team when `parallel`, else on the calling thread alone.
    void run(bool parallel) {
        std::vector<State> state(phases_.size());
        OmpRegion region;
        open_from(region, state, 0);
#pragma omp parallel if (parallel)
        {
            for (std::size_t k = 0; k < phases_.size(); ++k) {
                State& s = state[k];
                wait_open(s);
                for (;;) {
                    const std::int64_t i = s.next.fetch_add(1, std::memory_order_relaxed);
                    if (i >= s.n) break;
                    region.run([&] { phases_[k].item(i); });
                    if (s.done.fetch_add(1, std::memory_order_acq_rel) + 1 == s.n) open_from(region, state, k + 1);
                }
            }
        }
        region.rethrow_if_failed();
    }

private:
    struct Phase {
        std::function<std::int64_t()> opener;
        std::function<void(std::int64_t)> item;
    };
    struct State {
        std::atomic<std::int64_t> next{0};
        std::atomic<std::int64_t> done{0};
        std::int64_t n = 0;  // written before `open` is set, read after
        std::atomic<int> open{0};
    };

    // Opens phase k, and the phases after it while they have no items.
    void open_from(OmpRegion& region, std::vector<State>& state, std::size_t k) {
        for (; k < phases_.size(); ++k) {
            std::int64_t n = 0;
            region.run([&] { n = phases_[k].opener(); });
            state[k].n = region.stopped() ? 0 : n;
            state[k].open.store(1, std::memory_order_release);
            state[k].open.notify_all();
            if (state[k].n > 0) return;
        }
    }

    static void wait_open(State& s) {
        for (int spin = 0; spin < 4096; ++spin) {
            if (s.open.load(std::memory_order_acquire) != 0) return;
        }
        while (s.open.load(std::memory_order_acquire) == 0) s.open.wait(0, std::memory_order_acquire);
    }

    std::vector<Phase> phases_;
};

}  // namespace tarsel

/*
 * Sums wall time and entry counts per phase slot through scoped timers, and prints each named slot
 * to stderr at program exit when TMP_PHASE is set.
 */
#pragma once
#include <chrono>
#include <cstdio>
#include <cstdlib>
namespace tmpphase {
inline double acc[32];
inline long cnt[32];
inline const char* names[32];
struct Scope {
    int k; std::chrono::steady_clock::time_point t0;
    // k must lie in 0 to 31, and the last name given to a slot is the one printed.
    Scope(int k_, const char* n) : k(k_), t0(std::chrono::steady_clock::now()) { names[k] = n; }
    ~Scope() { acc[k] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); ++cnt[k]; }
};
struct Dump { ~Dump() { if (!std::getenv("TMP_PHASE")) return; for (int k = 0; k < 32; ++k) if (names[k]) std::fprintf(stderr, "%-22s %9.4f s %8ld\n", names[k], acc[k], cnt[k]); } };
inline Dump dump;
}
#define PHASE(k, n) tmpphase::Scope _ph##k(k, n)

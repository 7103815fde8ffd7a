// Deadlines of the three-item miner, placed in each phase by a scripted clock.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "check.hpp"
#include "omp_team.hpp"
#include "scripted_clock.hpp"
#include "mining/mining_l3.hpp"

using tarsel::ExplicitTransactions;
using tarsel::make_transaction_data_from_transactions;

namespace {

// 300 rows of four columns with three bins each (12 items) and a rare item, labels from a fixed pattern.
struct Store {
    tarsel::TransactionDataCpp td;
    std::vector<std::int32_t> labels;
};

Store make_store() {
    ExplicitTransactions rows;
    std::vector<std::int32_t> labels;
    std::uint32_t x = 12345;
    for (int t = 0; t < 300; ++t) {
        std::vector<std::pair<std::int32_t, double>> row;
        for (int c = 0; c < 4; ++c) {
            x = x * 1103515245u + 12345u;
            const int bin = static_cast<int>((x >> 16) % 3);
            row.emplace_back(c * 3 + bin + 1, 1.0 + static_cast<double>((x >> 8) % 7));
        }
        // One rare item keeps the starting threshold (the smallest single utility) low.
        if (t == 0) row.emplace_back(13, 1.0);
        rows.push_back(row);
        x = x * 1103515245u + 12345u;
        labels.push_back(static_cast<std::int32_t>((x >> 16) % 2));
    }
    std::vector<std::int32_t> item_col;
    for (int i = 0; i < 13; ++i) item_col.push_back(i / 3);
    return Store{make_transaction_data_from_transactions(rows, 13, item_col), labels};
}

std::vector<tarsel::PatternEntry> run(const Store& s, std::int64_t pass_at, std::int64_t* reads = nullptr) {
    ScriptedClock clock(pass_at);
    auto out = tarsel::mine_patterns_l3_cpp(s.td, s.labels, 2, 100000, -1.0, 1.0, clock.clock());
    if (reads != nullptr) *reads = clock.reads.load();
    return out;
}

std::vector<std::vector<std::int32_t>> item_sets(const std::vector<tarsel::PatternEntry>& ps, std::size_t len) {
    std::vector<std::vector<std::int32_t>> out;
    for (const auto& p : ps) {
        if (p.items.size() <= len) out.push_back(p.items);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// Clock reads: 1 at the start, 2 in the scan (row 256 of 300 in the count pass and in the fill;
// sizing and summing the lists, 5 occurrences to a step, reach 240 steps and read none), then one
// per outer rank in each of the two phases (12 outer ranks for 13 items).
TEST(l3_deadline_in_each_phase) {
    const Store s = make_store();
    std::int64_t reads = 0;
    const auto full = run(s, 1000, &reads);
    const std::int64_t scan = 2;
    CHECK(reads == 1 + scan + 12 + 12);
    CHECK(item_sets(full, 3).size() == full.size());
    CHECK(item_sets(full, 2).size() < full.size());   // triples were found
    CHECK(item_sets(full, 1).size() == 13);

    for (std::int64_t k = 1; k <= scan; ++k) CHECK(run(s, k).empty());  // each read of the scan
    CHECK(item_sets(run(s, 1 + scan), 3) == item_sets(full, 1));         // first read of the pair phase
    CHECK(item_sets(run(s, 1 + scan + 6), 3) == item_sets(full, 1));     // in the middle: pairs found so far dropped
    CHECK(item_sets(run(s, 1 + scan + 12), 3) == item_sets(full, 2));    // first read of the triple phase
    CHECK(item_sets(run(s, 1 + scan + 12 + 6), 3) == item_sets(full, 2));
    CHECK(item_sets(run(s, 1 + scan + 12 + 12), 3) == item_sets(full, 3));  // never passes
}

// Without a time limit the clock is never read.
TEST(l3_no_deadline_reads_no_clock) {
    const Store s = make_store();
    for (const double timeout : {0.0, -1.0, 1e300}) {
        ScriptedClock clock;
        const auto out = tarsel::mine_patterns_l3_cpp(s.td, s.labels, 2, 100000, -1.0, timeout, clock.clock());
        CHECK(!out.empty());
        CHECK(clock.reads.load() <= (timeout > 1.0 ? 1 : 0));
    }
}

namespace {

// 3000 rows of eight columns with five bins of unequal size (40 items, above the parallel
// threshold), integer utilities.
Store make_wide_store() {
    ExplicitTransactions rows;
    std::vector<std::int32_t> labels;
    std::uint32_t x = 777;
    const int cum[5] = {55, 80, 92, 99, 100};
    for (int t = 0; t < 3000; ++t) {
        std::vector<std::pair<std::int32_t, double>> row;
        for (int c = 0; c < 8; ++c) {
            x = x * 1103515245u + 12345u;
            const int v = static_cast<int>((x >> 16) % 100);
            int bin = 0;
            while (v >= cum[bin]) ++bin;
            x = x * 1103515245u + 12345u;
            row.emplace_back(c * 5 + bin + 1, 1.0 + static_cast<double>((x >> 8) % 997));
        }
        rows.push_back(row);
        x = x * 1103515245u + 12345u;
        labels.push_back(static_cast<std::int32_t>((x >> 16) % 2));
    }
    std::vector<std::int32_t> item_col;
    for (int i = 0; i < 40; ++i) item_col.push_back(i / 5);
    return Store{make_transaction_data_from_transactions(rows, 40, item_col), labels};
}

struct EnvVar {
    const char* name;
    EnvVar(const char* n, const char* value) : name(n) {
        if (value != nullptr) {
            setenv(n, value, 1);
        } else {
            unsetenv(n);
        }
    }
    ~EnvVar() { unsetenv(name); }
};


std::vector<tarsel::PatternEntry> run_stats(const Store& s, std::int32_t K, tarsel::l3_detail::L3RunStats& st,
                                            double G = 0.0) {
    ScriptedClock clock;
    return tarsel::l3_detail::mine_patterns_l3_with_stats(s.td, s.labels, 2, K, G, 0.0, clock.clock(), &st);
}

}  // namespace

// The cache budget caps the row ids admitted over all threads; any budget gives the same patterns.
TEST(l3_pair_cache_budget) {
    const Store s = make_wide_store();
    const TeamSize threads(4);
    EnvVar off("TARSEL_L3_PAIR_CACHE_ENABLE", nullptr);
    tarsel::l3_detail::L3RunStats base_st;
    std::vector<std::vector<std::int32_t>> base;
    {
        EnvVar budget("TARSEL_L3_PAIR_CACHE_MAX_TIDS", nullptr);
        base = item_sets(run_stats(s, 300, base_st), 3);
    }
    CHECK(base_st.triple_phase_ran);
    CHECK(base_st.cached_lists > 2);
    CHECK(base_st.cache_hits > 0);
    CHECK(base_st.cached_row_ids <= 8000000);
    bool has_triple = false;
    for (const auto& p : base) has_triple = has_triple || p.size() == 3;
    CHECK(has_triple);

    const std::int64_t small = base_st.cached_row_ids / 3;
    const std::string small_text = std::to_string(small);
    struct Case {
        const char* enable;
        const char* budget;
        bool some_cached;
    };
    const Case cases[] = {{nullptr, small_text.c_str(), true}, {nullptr, "0", false},
                          {nullptr, "9223372036854775808", false}, {nullptr, "-1", false},
                          {"Off", nullptr, false}, {"7", nullptr, true}};
    for (const Case& c : cases) {
        EnvVar e("TARSEL_L3_PAIR_CACHE_ENABLE", c.enable);
        EnvVar b("TARSEL_L3_PAIR_CACHE_MAX_TIDS", c.budget);
        for (int rep = 0; rep < 3; ++rep) {
            tarsel::l3_detail::L3RunStats st;
            CHECK(item_sets(run_stats(s, 300, st), 3) == base);
            CHECK((st.cached_lists > 0) == c.some_cached);
            if (c.budget == small_text.c_str()) CHECK(st.cached_row_ids > 0 && st.cached_row_ids <= small);
        }
    }
}

// Items 1, 2, 3 (ranks 3, 1, 2 by TWU): with K = 1 the pair (1, 2) sets the threshold to 10, above
// item 3's only bound (6 + 3), so the triple phase does not run; with K = 2 the threshold 9 meets it.
TEST(l3_triple_phase_skipped_when_no_bound_reaches_the_threshold) {
    ExplicitTransactions rows = {{{1, 2.0}, {2, 3.0}, {3, 1.0}}, {{1, 2.0}, {3, 1.0}}, {{2, 3.0}, {3, 1.0}},
                                 {{1, 2.0}, {2, 3.0}}};
    const Store s{make_transaction_data_from_transactions(rows, 3, {0, 1, 2}), {0, 1, 0, 1}};
    tarsel::l3_detail::L3RunStats st;
    const auto one = run_stats(s, 1, st, -1.0);
    CHECK(!st.triple_phase_ran);
    CHECK(one.size() == 1 && one[0].items == std::vector<std::int32_t>({1, 2}) && one[0].utility == 10.0);
    tarsel::l3_detail::L3RunStats st2;
    run_stats(s, 2, st2, -1.0);
    CHECK(st2.triple_phase_ran);
}

namespace {

std::vector<tarsel::PatternEntry> run_shared(const Store& s, std::int64_t pass_at, std::int64_t* reads = nullptr) {
    ScriptedClock clock(pass_at);
    auto out = tarsel::mine_patterns_l3_cpp(s.td, s.labels, 2, 100000, -1.0, 1.0, clock.clock());
    if (reads != nullptr) *reads = clock.reads.load();
    return out;
}

}  // namespace

// Above the parallel threshold: a deadline passed in the pair phase drops every pair the threads had
// found, one passed in the triple phase every triple.
TEST(l3_deadline_in_parallel_phases) {
    const Store s = make_wide_store();
    const TeamSize threads(4);
    std::int64_t reads = 0;
    const auto full = run_shared(s, 1LL << 40, &reads);
    // 1 read at the start, 11 in each of the two passes over the rows (rows 256 .. 2816 of 3000, 8 in
    // the first block of rows, 3 in the second) and as many in sizing and in summing the lists (8
    // occurrences, a row's worth, to a step), then one per outer rank in each phase.
    const std::int64_t scan = 1 + 4 * 11;
    const std::int64_t outer = (reads - scan) / 2;
    CHECK((reads - scan) % 2 == 0 && outer >= 32);
    CHECK(item_sets(full, 2).size() < full.size() && item_sets(full, 1).size() < item_sets(full, 2).size());
    CHECK(run_shared(s, scan - 1).empty());
    for (const std::int64_t k : {std::int64_t{0}, std::int64_t{9}, outer - 1}) {
        CHECK(item_sets(run_shared(s, scan + k), 3) == item_sets(full, 1));
        CHECK(item_sets(run_shared(s, scan + outer + k), 3) == item_sets(full, 2));
    }
    CHECK(item_sets(run_shared(s, scan + 2 * outer), 3) == item_sets(full, 3));
}

// Deadlines of the three-item miner, placed in each phase by a scripted clock.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "check.hpp"
#include "mining/mining_l3.hpp"

namespace {

// Reads 0 .. pass_at-1 return 0, later reads a time far past any deadline.
struct ScriptedClock {
    std::int64_t reads = 0;
    std::int64_t pass_at = 0;
};

std::int64_t scripted_now(void* ctx) {
    auto* c = static_cast<ScriptedClock*>(ctx);
    return c->reads++ < c->pass_at ? 0 : 4000000000000000000LL;
}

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
    ScriptedClock clock{0, pass_at};
    auto out = tarsel::l3_detail::mine_patterns_l3_with_clock(s.td, s.labels, 2, 100000, -1.0, 1.0,
                                                               &scripted_now, &clock);
    if (reads != nullptr) *reads = clock.reads;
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

// Clock reads: 1 at the start, 2 in the scan (row 256 of 300, and once the lists are filled), then
// one per outer rank in each of the two phases (12 outer ranks for 13 items).
TEST(l3_deadline_in_each_phase) {
    const Store s = make_store();
    std::int64_t reads = 0;
    const auto full = run(s, 1000, &reads);
    CHECK(reads == 1 + 2 + 12 + 12);
    CHECK(item_sets(full, 3).size() == full.size());
    CHECK(item_sets(full, 2).size() < full.size());   // triples were found
    CHECK(item_sets(full, 1).size() == 13);

    CHECK(run(s, 1).empty());                                     // during the scan
    CHECK(run(s, 2).empty());                                     // at its end
    CHECK(item_sets(run(s, 3), 3) == item_sets(full, 1));         // first read of the pair phase
    CHECK(item_sets(run(s, 3 + 6), 3) == item_sets(full, 1));     // in the middle: pairs found so far dropped
    CHECK(item_sets(run(s, 3 + 12), 3) == item_sets(full, 2));    // first read of the triple phase
    CHECK(item_sets(run(s, 3 + 12 + 6), 3) == item_sets(full, 2));
    CHECK(item_sets(run(s, 3 + 12 + 12), 3) == item_sets(full, 3));  // never passes
}

// Without a time limit the clock is never read.
TEST(l3_no_deadline_reads_no_clock) {
    const Store s = make_store();
    for (const double timeout : {0.0, -1.0, 1e300}) {
        ScriptedClock clock{0, 0};
        const auto out = tarsel::l3_detail::mine_patterns_l3_with_clock(s.td, s.labels, 2, 100000, -1.0, timeout,
                                                                         &scripted_now, &clock);
        CHECK(!out.empty());
        CHECK(clock.reads <= (timeout > 1.0 ? 1 : 0));
    }
}

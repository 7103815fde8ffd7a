// The miners' entry points: the dispatchers, and a scripted clock placing a deadline in each phase of
// the L=1, L=2 and generic miners (the L=3 miner has its own tests).
#include <atomic>
#include <cstdint>
#include <tuple>
#include <vector>

#include "check.hpp"
#include "scripted_clock.hpp"
#include "mining/mine_patterns.hpp"
#include "mining/mining.hpp"
#include "mining/mining_l1.hpp"
#include "mining/mining_l2.hpp"
#include "mining/mining_l3.hpp"

using namespace tarsel;

namespace {

constexpr std::int64_t kNever = 1 << 30;

using Entry = std::tuple<double, std::vector<std::int32_t>, double>;

std::vector<Entry> entries(const std::vector<PatternEntry>& ps) {
    std::vector<Entry> out;
    for (const PatternEntry& p : ps) out.emplace_back(p.utility, p.items, p.ig);
    return out;
}

std::vector<std::vector<std::int32_t>> items(const std::vector<PatternEntry>& ps) {
    std::vector<std::vector<std::int32_t>> out;
    for (const PatternEntry& p : ps) out.push_back(p.items);
    return out;
}

struct Store {
    TransactionDataCpp td;
    std::vector<std::int32_t> labels;
};

// Six rows, items 1 and 2 of one column; ranks 1, 2, 4, 3.
Store hand_store(int copies = 1) {
    const ExplicitTransactions rows = {{{1, 1.0}, {3, 2.0}, {4, 1.0}}, {{1, 1.0}, {3, 2.0}},
                                       {{2, 3.0}, {3, 2.0}, {4, 1.0}}, {{2, 3.0}, {4, 1.0}},
                                       {{1, 1.0}, {4, 1.0}},           {{2, 3.0}, {3, 2.0}}};
    const std::vector<std::int32_t> y = {0, 0, 1, 1, 1, 0};
    Store s;
    ExplicitTransactions all;
    for (int c = 0; c < copies; ++c) {
        all.insert(all.end(), rows.begin(), rows.end());
        s.labels.insert(s.labels.end(), y.begin(), y.end());
    }
    s.td = make_transaction_data_from_transactions(all, 4, {0, 0, 1, 2});
    return s;
}

// Item i alone in i rows of utility 1, labelled 1; the other rows empty and labelled 0.
Store ladder_store(int n_rows) {
    Store s;
    ExplicitTransactions tx;
    for (std::int32_t i = 1; i <= 10; ++i) {
        for (std::int32_t k = 0; k < i; ++k) {
            tx.push_back({{i, 1.0}});
            s.labels.push_back(1);
        }
    }
    while (static_cast<int>(tx.size()) < n_rows) {
        tx.push_back({});
        s.labels.push_back(0);
    }
    s.td = make_transaction_data_from_transactions(tx, 0, {});
    return s;
}

}  // namespace

TEST(dispatchers_reach_the_miner_of_each_length) {
    const Store s = hand_store();
    const auto& td = s.td;
    const auto& y = s.labels;
    CHECK(entries(mine_patterns_cpp(td, y, 2, 10, 1, 0.01, 0)) == entries(mine_patterns_l1_cpp(td, y, 2, 10, 0.01, 0)));
    CHECK(entries(mine_patterns_cpp(td, y, 2, 10, 2, 0.01, 0)) == entries(mine_patterns_l2_cpp(td, y, 2, 10, 0.01, 0)));
    CHECK(entries(mine_patterns_cpp(td, y, 2, 10, 3, 0.01, 0)) == entries(mine_patterns_l3_cpp(td, y, 2, 10, 0.01, 0)));
    for (const std::int32_t L : {-1, 4}) {
        CHECK(entries(mine_patterns_cpp(td, y, 2, 10, L, 0.01, 0)) ==
              entries(mine_patterns_generic_cpp(td, y, 2, 10, L, 0.01, 0)));
    }
    // The hot path of L = 2 and the generic miner offer in other orders: their heap arrays differ.
    CHECK(entries(mine_patterns_cpp(td, y, 2, 10, 2, 0.01, 0)) !=
          entries(mine_patterns_generic_cpp(td, y, 2, 10, 2, 0.01, 0)));
    const std::vector<std::int32_t> cols = {2};
    CHECK(entries(mine_patterns_relaxed_cpp(td, y, 2, 10, 2, 0.01, cols, 0)) ==
          entries(mine_patterns_l2_augmented_patterns_v2_cpp(td, y, 2, 10, 0.01, cols, 0)));
    CHECK(entries(mine_patterns_relaxed_cpp(td, y, 2, 10, 3, 0.01, cols, 0)) ==
          entries(mine_patterns_generic_relaxed_cpp(td, y, 2, 10, 3, 0.01, cols, 0)));
}

// L = 1: one read when the call starts, one at every 256th row; a deadline passed in the scan gives
// nothing.
TEST(l1_deadline_by_scripted_clock) {
    ExplicitTransactions tx;
    std::vector<std::int32_t> y;
    for (int i = 0; i < 600; ++i) {
        tx.push_back({{1 + i % 5, 1.0 + i % 7}});
        y.push_back(i % 5 < 2 ? 1 : 0);
    }
    const TransactionDataCpp td = make_transaction_data_from_transactions(tx, 0, {});
    const auto full = entries(mine_patterns_l1_cpp(td, y, 2, 3, 0.0, 0.0));
    CHECK(!full.empty());
    ScriptedClock never(kNever);
    CHECK(entries(mine_patterns_l1_cpp(td, y, 2, 3, 0.0, 1.0, never.clock())) == full);
    CHECK(never.reads.load() == 3);
    for (const std::int64_t pass_at : {1, 2}) {
        ScriptedClock c(pass_at);
        CHECK(mine_patterns_l1_cpp(td, y, 2, 3, 0.0, 1.0, c.clock()).empty());
    }
}

// L = 2: fewer than 256 rows never read the clock in the scan; every outer rank reads it once; a
// deadline passed at any of those reads keeps the single items only.
TEST(l2_deadline_by_scripted_clock) {
    const Store s = hand_store();
    const auto full = mine_patterns_l2_cpp(s.td, s.labels, 2, 10, 0.01, 0.0);
    const std::vector<std::vector<std::int32_t>> singles = {{1}, {4}, {2}, {3}};
    CHECK(items(full).size() > singles.size());
    ScriptedClock never(kNever);
    CHECK(entries(mine_patterns_l2_cpp(s.td, s.labels, 2, 10, 0.01, 1.0, never.clock())) == entries(full));
    CHECK(never.reads.load() == 1 + 3);
    for (const std::int64_t pass_at : {1, 2, 3}) {
        ScriptedClock c(pass_at);
        CHECK(items(mine_patterns_l2_cpp(s.td, s.labels, 2, 10, 0.01, 1.0, c.clock())) == singles);
    }
}

// The relaxed L=2 miners count one step per row, outer rank and partner: with 42 copies of the hand
// store the first read (step 256) falls on outer rank 1's first partner, so rank 2's pairs are kept.
TEST(l2_relaxed_deadline_by_scripted_clock) {
    const Store s = hand_store(42);
    const std::vector<std::int32_t> cols = {2};
    ScriptedClock never(kNever);
    const auto full = mine_patterns_l2_augmented_patterns_cpp(s.td, s.labels, 2, 10, 0.01, cols, 3, 1.0, never.clock());
    const auto plain = mine_patterns_l2_augmented_patterns_cpp(s.td, s.labels, 2, 10, 0.01, cols, 3, 0.0);
    CHECK(entries(full.patterns) == entries(plain.patterns) &&
          entries(full.relaxed_patterns) == entries(plain.relaxed_patterns));
    CHECK(never.reads.load() == 2);
    ScriptedClock cut(1);
    const auto part = mine_patterns_l2_augmented_patterns_cpp(s.td, s.labels, 2, 10, 0.01, cols, 3, 1.0, cut.clock());
    CHECK(items(part.patterns) == (std::vector<std::vector<std::int32_t>>{{1}, {2}, {3}}));
    CHECK(items(part.relaxed_patterns) == (std::vector<std::vector<std::int32_t>>{{4, 3}, {4}}));
}

// The generic miner: a deadline passed in the seeding scan leaves nothing, one passed in the search
// keeps what was saved; neither raises.
TEST(generic_deadline_by_scripted_clock) {
    {
        const Store s = ladder_store(300);  // the first read (row 256) falls in the scan
        ScriptedClock c(1);
        THUIsl m(10, 2, 0.0, 1.0, c.clock());
        m.min_util = starting_threshold(s.td, 10);
        m.mine(s.td, s.labels, 2);
        CHECK(m.deadline.passed() && m.heap.empty());
        ScriptedClock c2(1);
        CHECK(mine_patterns_generic_relaxed_cpp(s.td, s.labels, 2, 10, 3, 0.0, {9}, 1.0, c2.clock()).empty());
    }
    const Store s = ladder_store(250);  // steps 251 .. 255 save [10] .. [6]; step 256 reads the clock
    ScriptedClock cut(1);
    const auto part = mine_patterns_generic_cpp(s.td, s.labels, 2, 10, 2, 0.0, 1.0, cut.clock());
    CHECK(items(part) == (std::vector<std::vector<std::int32_t>>{{6}, {7}, {9}, {10}, {8}}));
    ScriptedClock never(kNever);
    CHECK(mine_patterns_generic_cpp(s.td, s.labels, 2, 10, 2, 0.0, 1.0, never.clock()).size() == 10);
}

// A deadline placed by a scripted clock in each phase of the L=2, relaxed L=2, L=3 and generic
// miners, at one thread and on a team: every phase reads the clock (every 256 rows of each pass
// over the rows, every 256 ranks of each pass over the lists, in the cell sums and in the pair
// loops), and the call ends with the outcome of the phase the deadline fell in.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "check.hpp"
#include "omp_team.hpp"
#include "scripted_clock.hpp"
#include "mining/mining.hpp"
#include "mining/mining_l2.hpp"
#include "mining/mining_l3.hpp"

using namespace tarsel;

namespace {

constexpr std::int64_t kNever = std::int64_t{1} << 40;

struct Store {
    TransactionDataCpp td;
    std::vector<std::int32_t> labels;
};

// n_rows rows of 8 columns with 40 bins each (item c * 40 + bin + 1; 320 items, 8 in a row) and one
// rare item (321), utilities from 1 to 4, labels leaning on the first two columns. Passes over its
// lists count 8 occurrences, a row's worth, as a step.
Store binned_store(int n_rows) {
    constexpr int kCols = 8;
    constexpr int kBins = 40;
    ExplicitTransactions rows;
    Store s;
    std::uint32_t x = 2024;
    const auto next = [&x] {
        x = x * 1103515245u + 12345u;
        return static_cast<int>((x >> 16) & 0x7fff);
    };
    for (int t = 0; t < n_rows; ++t) {
        std::vector<std::pair<std::int32_t, double>> row;
        int lean = 0;
        for (int c = 0; c < kCols; ++c) {
            const int bin = next() % kBins;
            if (c < 2) lean += bin;
            row.emplace_back(c * kBins + bin + 1, 1.0 + 0.25 * (next() % 13));
        }
        // A rare item, in place of row 0's last column, keeps the starting threshold (the smallest
        // single utility) below every pair.
        if (t == 0) row.back() = {kCols * kBins + 1, 0.01};
        rows.push_back(row);
        s.labels.push_back(lean + next() % 9 > 42 ? 1 : 0);
    }
    std::vector<std::int32_t> item_col;
    for (int i = 0; i <= kCols * kBins; ++i) item_col.push_back(i / kBins);
    s.td = make_transaction_data_from_transactions(rows, kCols * kBins + 1, item_col);
    return s;
}

// Every pattern of the store is kept: all of them pass G = -1 but those covering every row.
constexpr std::int32_t kAll = 1000000;

// Sets one environment variable for the life of the object (nullptr: unset) and unsets it after.
struct SetEnv {
    const char* name;
    SetEnv(const char* n, const char* value) : name(n) {
        if (value != nullptr) setenv(n, value, 1);
        else unsetenv(n);
    }
    ~SetEnv() { unsetenv(name); }
};

std::size_t longest(const std::vector<PatternEntry>& ps) {
    std::size_t m = 0;
    for (const PatternEntry& p : ps) m = std::max(m, p.items.size());
    return m;
}

std::vector<std::vector<std::int32_t>> item_sets(const std::vector<PatternEntry>& ps) {
    std::vector<std::vector<std::int32_t>> out;
    for (const PatternEntry& p : ps) out.push_back(p.items);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// L = 2 on the 321 items (a team from 65): reads at the start, in the count pass, the fill and the
// sums (rows 256, 512, ..., and as often in the sums), then in the cell sums of each range (every
// 256 rows it walks; a range of these items, an eighth of the rows or more, walks every row) and
// before every outer rank. A deadline in the cell sums ends the call as one in the scan when they
// are the EUCS triangles, else as one in the pair loop. The spread scan (16384 rows and more, on a
// team) reads at the same rows.
TEST(l2_deadline_in_every_phase) {
    for (const int n_rows : {1024, 16384}) {
        const Store s = binned_store(n_rows);
        const std::int64_t scan = 1 + 3 * (n_rows / 256);
        for (const bool eucs : {true, false}) {
            const SetEnv env("TARSEL_EUCS_ENABLE", eucs ? nullptr : "0");
            for (const int threads : {1, 4}) {
                const TeamSize team(threads);
                const auto run = [&](std::int64_t pass_at) {
                    ScriptedClock c(pass_at);
                    return mine_patterns_l2_cpp(s.td, s.labels, 2, kAll, -1.0, 1.0, c.clock());
                };
                const auto full = run(kNever);
                CHECK(longest(full) == 2);
                for (std::int64_t k = 1; k < scan; ++k) CHECK(run(k).empty());  // count, fill, sums
                const auto in_cells = run(scan);
                CHECK(eucs ? in_cells.empty() : longest(in_cells) == 1);
                if (threads == 1) {
                    // one range: its cell sums read at rows 256 .. n_rows, then the outer ranks
                    const auto in_pairs = run(scan + n_rows / 256);
                    CHECK(longest(in_pairs) == 1 && !in_pairs.empty());
                }
            }
        }
    }
}

// Fewer than 256 rows: only the outer ranks read the clock, so on a team too a deadline passed at
// any of those reads keeps the single items alone.
TEST(l2_deadline_in_the_team_pair_loop) {
    const Store s = binned_store(200);
    const TeamSize team(4);
    ScriptedClock never(kNever);
    const auto full = mine_patterns_l2_cpp(s.td, s.labels, 2, kAll, -1.0, 1.0, never.clock());
    CHECK(longest(full) == 2 && never.reads.load() == 1 + 320);
    for (const std::int64_t pass_at : {1, 100, 320}) {
        ScriptedClock c(pass_at);
        const auto got = mine_patterns_l2_cpp(s.td, s.labels, 2, kAll, -1.0, 1.0, c.clock());
        CHECK(!got.empty() && longest(got) == 1);
    }
}

// The relaxed miners, serial: one count numbers the scan's rows and then the pair loop's outer ranks
// and partners; the fill (by row), the sums (by occurrences) and the cell sums (by row walked) read
// on counts of their own. Before the pair loop the reads are: the start, rows 256 .. 1024 of the
// count pass and of the fill, as many in the sums, rows 256 .. 1024 of the one range's cell sums;
// the pair loop then goes on from step 1024 and reads first at step 1280.
TEST(l2_relaxed_deadline_in_every_phase) {
    const Store s = binned_store(1024);
    const std::vector<std::int32_t> cols = {0};
    const std::int64_t scan = 1 + 4 + 4 + 4;
    for (const bool eucs : {true, false}) {
        const SetEnv env("TARSEL_EUCS_ENABLE", eucs ? nullptr : "0");
        const auto quota = [&](std::int64_t pass_at) {
            ScriptedClock c(pass_at);
            return mine_patterns_l2_augmented_patterns_cpp(s.td, s.labels, 2, kAll, -1.0, cols, kAll / 2, 1.0, c.clock());
        };
        const auto merged = [&](std::int64_t pass_at) {
            ScriptedClock c(pass_at);
            return mine_patterns_l2_augmented_patterns_v2_cpp(s.td, s.labels, 2, kAll, -1.0, cols, 1.0, c.clock());
        };
        const auto full = quota(kNever);
        CHECK(longest(full.patterns) == 2 && longest(full.relaxed_patterns) == 2);
        for (std::int64_t k = 1; k < scan; ++k) {
            const auto q = quota(k);
            CHECK(q.patterns.empty() && q.relaxed_patterns.empty() && merged(k).empty());
        }
        const auto in_cells = quota(scan);
        if (eucs) {
            CHECK(in_cells.patterns.empty() && in_cells.relaxed_patterns.empty() && merged(scan).empty());
        } else {
            CHECK(longest(in_cells.patterns) == 1 && longest(in_cells.relaxed_patterns) == 1);
            CHECK(!merged(scan).empty() && longest(merged(scan)) == 1);
        }
        // the first read of the pair loop: the pools as they stand, pairs of the first outer ranks in
        const auto in_pairs = quota(scan + 4);
        CHECK(std::max(longest(in_pairs.patterns), longest(in_pairs.relaxed_patterns)) == 2);
        CHECK(in_pairs.patterns.size() + in_pairs.relaxed_patterns.size() <
              full.patterns.size() + full.relaxed_patterns.size());
    }
}

// L = 3 on the 321 items with EUCS on (a maximum density of 0.5) and off: reads at the start, in the
// count pass (rows 256 .. 1024), in the sizing of the lists (as often), in the triangle when EUCS is
// on (rows 256 .. 1024), in the fill (rows 256 .. 1024) and in the sums (as often): each of them
// gives nothing; then one read per outer rank in the pair phase (single items only) and in the
// triple phase (single items and pairs).
TEST(l3_deadline_in_every_phase_of_the_scan) {
    const Store s = binned_store(1024);
    for (const bool eucs : {true, false}) {
        const SetEnv density("TARSEL_EUCS_MAX_DENSITY", "0.5");
        const SetEnv env("TARSEL_EUCS_ENABLE", eucs ? nullptr : "0");
        const std::int64_t scan = 1 + 4 + 4 + (eucs ? 4 : 0) + 4 + 4;
        for (const int threads : {1, 4}) {
            const TeamSize team(threads);
            const auto run = [&](std::int64_t pass_at, std::int64_t* reads = nullptr) {
                ScriptedClock c(pass_at);
                auto out = mine_patterns_l3_cpp(s.td, s.labels, 2, kAll, -1.0, 1.0, c.clock());
                if (reads != nullptr) *reads = c.reads.load();
                return out;
            };
            std::int64_t reads = 0;
            const auto full = run(kNever, &reads);
            CHECK(longest(full) == 3 && reads == scan + 2 * 320);
            for (std::int64_t k = 1; k < scan; ++k) CHECK(run(k).empty());
            CHECK(longest(run(scan)) == 1 && longest(run(scan + 319)) == 1);
            CHECK(longest(run(scan + 320)) == 2 && longest(run(scan + 2 * 320 - 1)) == 2);
        }
    }
}

// The generic miner: the density pass of its EUCS decision (by row) and the sealing of its lists (by
// occurrences) read the clock on counts of their own, beside the seeding scan's rows; a deadline in
// any of them leaves nothing, one in the search keeps what was saved.
TEST(generic_deadline_in_density_and_sealing) {
    const Store s = binned_store(1024);
    const SetEnv density("TARSEL_EUCS_MAX_DENSITY", "0.5");
    const auto run = [&](std::int64_t pass_at) {
        ScriptedClock c(pass_at);
        return mine_patterns_generic_cpp(s.td, s.labels, 2, kAll, 2, -1.0, 1.0, c.clock());
    };
    const auto full = run(kNever);
    CHECK(longest(full) == 2);
    const std::int64_t before_search = 1 + 4 + 4 + 4;  // the start, density, scan and sealing
    for (std::int64_t k = 1; k < before_search; ++k) CHECK(run(k).empty());
    const auto cut = run(before_search);
    CHECK(!cut.empty() && item_sets(cut) != item_sets(full));
}

// Utility lists, the seeding scan's EUCS table and the leaf-run threshold raising of the generic miner.
#include <cmath>
#include <cstdlib>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "check.hpp"
#include "mining/mining.hpp"

using namespace tarsel;

namespace {

UL sealed_list(std::int32_t item, std::vector<std::int32_t> t, std::vector<double> u, std::vector<double> r) {
    UL l;
    l.item = item;
    l.seal_from_arrays(std::move(t), std::move(u), std::move(r));
    return l;
}

// Sets (or clears, for nullptr) one environment variable for the life of the object.
class EnvVar {
public:
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            had_ = true;
            old_ = old;
        }
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~EnvVar() {
        if (had_) {
            setenv(name_, old_.c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

// Runs mine() on a fresh miner with the given threshold; a time-out is absorbed.
void run_mine(THUIsl& m, const TransactionDataCpp& td, const std::vector<std::int32_t>& labels) {
    try {
        m.mine(td, labels, 2);
    } catch (const std::runtime_error& e) {
        if (std::string(e.what()) != "mining_timeout") throw;
    }
}

// Items 1, 2, 3 in own columns; rows {1,2,3}, {1,2}, {2,3} with utilities 1, 2, 3 per item; item 4
// (column 3) alone in a last row with utility 0.5. twu: 1 -> 9, 2 -> 14, 3 -> 11, 4 -> 0.5.
TransactionDataCpp eucs_store() {
    return make_transaction_data_from_transactions(
        {{{1, 1.0}, {2, 2.0}, {3, 3.0}}, {{1, 1.0}, {2, 2.0}}, {{2, 2.0}, {3, 3.0}}, {{4, 0.5}}}, 0, {});
}

}  // namespace

TEST(ul_seal_twice_and_seal_from_arrays_sums_in_order) {
    UL l;
    l.item = 5;
    l.add(0, 1.5, 2.0);
    l.add(3, 2.5, 0.5);
    l.seal();
    l.elements.push_back(El{9, 9.0, 9.0});  // a second seal must not copy again
    l.seal();
    CHECK(l.sealed && l.tids == (std::vector<std::int32_t>{0, 3}));
    CHECK(l.ius == (std::vector<double>{1.5, 2.5}) && l.rus == (std::vector<double>{2.0, 0.5}));
    CHECK(l.iu == 4.0 && l.ru == 2.5);

    UL m = sealed_list(7, {1, 4, 6}, {0.1, 0.2, 0.3}, {1.0, 0.0, 2.0});
    CHECK(m.iu == (0.0 + 0.1 + 0.2) + 0.3);  // summed from 0 in array order
    CHECK(m.ru == 3.0 && m.elements.size() == 3 && m.elements[2].tid == 6 && m.elements[2].ru == 2.0);
}

TEST(ul_gain_nan_for_all_parent_rows_zero_for_none) {
    const std::vector<std::int32_t> labels{0, 1, 0, 1};
    UL all = sealed_list(1, {0, 1, 2, 3}, {1, 1, 1, 1}, {0, 0, 0, 0});
    all.compute_ig(nullptr, labels, 2);
    CHECK(std::isnan(all.ig));
    UL none;
    none.compute_ig(nullptr, labels, 2);
    CHECK(none.ig == 0.0);
    UL parent = sealed_list(2, {0, 1}, {1, 1}, {0, 0});
    UL child = sealed_list(3, {0, 1}, {2, 2}, {0, 0});
    child.compute_ig(&parent, labels, 2);
    CHECK(std::isnan(child.ig));
    UL half = sealed_list(3, {0}, {2}, {0});
    half.compute_ig(&parent, labels, 2);
    CHECK(std::fabs(half.ig - std::log(2.0)) < 1e-12);  // a pure split of a 1:1 parent
}

TEST(child_ul_sums_utilities_and_leaves_out_rows_absent_from_parent) {
    THUIsl m(5, 3, 0.0, 0.0);
    const UL parent = sealed_list(1, {0, 2, 4}, {1.0, 1.0, 1.0}, {5, 5, 5});
    const UL X = sealed_list(2, {0, 1, 2, 4}, {3.0, 3.0, 3.0, 3.0}, {4, 4, 4, 4});  // row 1 not in parent
    const UL Y = sealed_list(3, {1, 2, 3, 4}, {1.5, 1.5, 1.5, 1.5}, {0.25, 0.5, 0.75, 1.0});
    const UL c = m.child_ul(&parent, X, Y, false);
    CHECK(c.item == 3 && c.sealed);
    CHECK(c.tids == (std::vector<std::int32_t>{2, 4}));
    CHECK(c.ius == (std::vector<double>{3.5, 3.5}) && c.rus == (std::vector<double>{0.5, 1.0}));
    CHECK(c.iu == 7.0 && c.ru == 1.5 && c.ig == 0.0);

    const UL pair = m.child_ul(nullptr, X, Y, false);  // no parent: plain sum of both utilities
    CHECK(pair.tids == (std::vector<std::int32_t>{1, 2, 4}) && pair.iu == 3 * 4.5);
}

TEST(child_ul_budget_abandons_only_with_prune) {
    THUIsl m(5, 3, 0.0, 0.0);
    // X rows 0..3 each worth 2 + 1 = 3: budget 12. Y holds only row 3.
    const UL X = sealed_list(1, {0, 1, 2, 3}, {2, 2, 2, 2}, {1, 1, 1, 1});
    const UL Y = sealed_list(2, {3}, {5}, {0});
    m.min_util = 7.0;  // after rows 0 and 1 the budget is 6 < 7
    CHECK(m.child_ul(nullptr, X, Y, true).tids.empty());
    const UL full = m.child_ul(nullptr, X, Y, false);
    CHECK(full.tids == (std::vector<std::int32_t>{3}) && full.iu == 7.0);
    m.min_util = 3.0;  // the budget is 3 after the third row: not below, so the join reaches row 3
    CHECK(m.child_ul(nullptr, X, Y, true).tids.size() == 1);
    // Rows of X after Y's last row also count against the budget.
    const UL Y0 = sealed_list(2, {0}, {5}, {0});
    m.min_util = 4.0;  // 12 - 3 (row 1) - 3 (row 2) = 6, - 3 (row 3) = 3 < 4
    CHECK(m.child_ul(nullptr, X, Y0, true).tids.empty());
    CHECK(m.child_ul(nullptr, X, Y0, false).iu == 7.0);
    // A list with no row joins to the empty list.
    CHECK(m.child_ul(nullptr, UL{}, Y, false).tids.empty());
}

TEST(seeding_scan_fills_ranks_and_eucs_cells) {
    EnvVar e1("TARSEL_EUCS_ENABLE", "1"), e2("TARSEL_EUCS_MIN_ITEMS", "2"), e3("TARSEL_EUCS_MAX_DENSITY", "1");
    EnvVar e4("TARSEL_EUCS_MAX_CELLS", "3");
    const TransactionDataCpp td = eucs_store();
    const std::vector<std::int32_t> labels{0, 1, 0, 1};
    THUIsl m(3, 2, 0.0, 0.0);
    m.min_util = 2.0;  // item 4 (twu 0.5) is not seeded
    run_mine(m, td, labels);
    CHECK(m.eucs_enabled && m.n_promising == 3);
    CHECK(m.rank == (std::vector<std::int32_t>{-1, 0, 2, 1, -1}));  // twu order 1 (9), 3 (11), 2 (14)
    // cells (0,1), (0,2), (1,2): rows {1,2,3} add 6 to all three, {1,2} adds 3 to (0,2), {2,3} 5 to (1,2)
    CHECK(m.eucs == (std::vector<double>{6.0, 9.0, 11.0}));
}

TEST(seeding_scan_eucs_limits) {
    const TransactionDataCpp td = eucs_store();
    const std::vector<std::int32_t> labels{0, 1, 0, 1};
    struct Case {
        const char* min_items;
        const char* max_cells;
        const char* max_density;
        std::int32_t L;
        bool used;
    };
    // Seeded ids per counted row: 3, 2, 2 over 3 items: density 7/9.
    const Case cases[] = {
        {"2", "3", "0.78", 2, true}, {"3", "3", "1", 2, false},  // n must exceed the minimum
        {"2", "2", "1", 2, false},                                // three cells needed
        {"2", "3", "0.77", 2, false},                             // density 0.777...
        {"2", "3", "nan", 2, false},                              // a NaN maximum keeps it off
        {"2", "3", "1", 1, false},                                // L = 1 never uses it
    };
    for (const Case& c : cases) {
        EnvVar e1("TARSEL_EUCS_ENABLE", "1"), e2("TARSEL_EUCS_MIN_ITEMS", c.min_items);
        EnvVar e3("TARSEL_EUCS_MAX_CELLS", c.max_cells), e4("TARSEL_EUCS_MAX_DENSITY", c.max_density);
        THUIsl m(3, c.L, 0.0, 0.0);
        m.min_util = 2.0;
        run_mine(m, td, labels);
        CHECK(m.eucs_enabled == c.used);
        CHECK(m.eucs.size() == (c.used ? 3u : 0u));
    }
    EnvVar off("TARSEL_EUCS_ENABLE", "Off"), e2("TARSEL_EUCS_MIN_ITEMS", "0"), e3("TARSEL_EUCS_MAX_DENSITY", "1");
    THUIsl m(3, 2, 0.0, 0.0);
    m.min_util = 2.0;
    run_mine(m, td, labels);
    CHECK(!m.eucs_enabled && m.eucs.empty());
}

TEST(relaxed_item_below_threshold_is_seeded_into_eucs) {
    EnvVar e1("TARSEL_EUCS_ENABLE", "1"), e2("TARSEL_EUCS_MIN_ITEMS", "0"), e3("TARSEL_EUCS_MAX_DENSITY", "1");
    const TransactionDataCpp td = eucs_store();
    const std::vector<std::int32_t> labels{0, 1, 0, 1};
    THUIsl m(3, 2, 0.0, 0.0);
    m.relaxed_cols = {3};  // item 4's column
    m.min_util = 2.0;
    run_mine(m, td, labels);
    CHECK(m.eucs_enabled && m.n_promising == 4);
    CHECK(m.rank == (std::vector<std::int32_t>{-1, 1, 3, 2, 0}));
    // Item 4 (rank 0) shares no row with the others: its cells stay 0.
    CHECK(m.eucs == (std::vector<double>{0.0, 0.0, 0.0, 6.0, 9.0, 11.0}));
}

namespace {

// 255 rows: row 0 holds items 4, 5, 7, 8 (utilities 1, 2, 4, 8), row 1 items 1, 2, 3 (10 each), the
// rest are empty. item_twu is set to the id, so rank = id - 1 and row 0 holds ranks 3, 4, 6, 7. A
// deadline of 1 ns then passes exactly at the 256th step, the first saving step of the search, so
// the raised threshold stays readable with nothing saved.
TransactionDataCpp leaf_store() {
    ExplicitTransactions tx;
    tx.push_back({{7, 4.0}, {4, 1.0}, {8, 8.0}, {5, 2.0}});
    tx.push_back({{3, 10.0}, {1, 10.0}, {2, 10.0}});
    while (tx.size() < 255) tx.push_back({});
    TransactionDataCpp td = make_transaction_data_from_transactions(tx, 0, {});
    for (std::size_t i = 0; i < td.item_twu.size(); ++i) td.item_twu[i] = static_cast<double>(i + 1);
    return td;
}

double raised_min_util(std::int32_t K, std::int32_t L, double G) {
    EnvVar off("TARSEL_EUCS_ENABLE", "0");
    static const TransactionDataCpp td = leaf_store();
    std::vector<std::int32_t> labels(255);
    for (std::size_t r = 0; r < labels.size(); ++r) labels[r] = static_cast<std::int32_t>(r % 2);
    THUIsl m(K, L, G, 1e-9);
    m.min_util = 0.0;
    run_mine(m, td, labels);
    CHECK(m.heap.empty() && m.deadline.passed());
    return m.min_util;
}

}  // namespace

TEST(leaf_runs_raise_the_threshold_by_length_rules) {
    // Pair runs: (1,2) 20, (2,3) 20, (4,5) 3, (7,8) 12; (5,7) is no run (rank 5 is missing from row 0).
    // The run (1,2,3) of 30 is offered only for unlimited L.
    CHECK(raised_min_util(1, 2, -1.0) == 20.0);
    CHECK(raised_min_util(1, 3, -1.0) == 20.0);
    CHECK(raised_min_util(4, 2, -1.0) == 3.0);
    CHECK(raised_min_util(4, 7, -1.0) == 3.0);
    CHECK(raised_min_util(5, 2, -1.0) == 0.0);    // only four values: the threshold stays
    CHECK(raised_min_util(1, 2, 10.0) == 0.0);    // the gain gate holds for bounded L
    CHECK(raised_min_util(1, -1, 10.0) == 30.0);  // ... and not for unlimited L
    // Unlimited: runs 30, 20, 20, 12, 3, then the items' utilities 10, 10, 10, 8, 4, 2, 1, 0.
    CHECK(raised_min_util(3, -1, -1.0) == 20.0);
    CHECK(raised_min_util(5, -1, -1.0) == 10.0);
    CHECK(raised_min_util(10, -1, -1.0) == 3.0);
    CHECK(raised_min_util(1, 1, -1.0) == 0.0);    // L = 1 has no leaf runs
}

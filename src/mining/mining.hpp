// The generic recursive top-K miner: depth-first search over utility lists, for any pattern length,
// with an optional set of relaxed root columns whose patterns are ranked by gain in a pool of their own.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "mining/mining_common.hpp"
#include "mining/pattern.hpp"
#include "transactions/transaction.hpp"

namespace tarsel {

// One row of a utility list while it is being built.
struct El {
    std::int32_t tid = 0;
    double iu = 0;  // the itemset's utility in the row
    double ru = 0;  // utility of the row's seeded items ranked after the itemset's last item
};

// Utility list of one itemset: its rows (ascending), per-row utility and remaining utility.
struct UL {
    std::int32_t item = 0;  // last item added to the itemset
    double iu = 0;
    double ru = 0;
    double ig = 0;  // gain against the parent rows; 0 until computed
    std::vector<El> elements;
    std::vector<std::int32_t> tids;
    std::vector<double> ius;
    std::vector<double> rus;
    bool sealed = false;

    void add(std::int32_t tid, double u, double r);
    // Copies the element buffer into the flat arrays, once.
    void seal();
    // Takes the arrays, recomputes iu/ru as their sums in array order and rebuilds the element buffer.
    void seal_from_arrays(std::vector<std::int32_t> t, std::vector<double> u, std::vector<double> r);
    // Gain against the parent list's rows, or against every labelled row when parent is null.
    void compute_ig(const UL* parent, std::span<const std::int32_t> labels, std::int32_t n_cls);
};

// Reservation hint for the heaps: the generic miner cannot bound its candidate count in advance.
inline constexpr std::int64_t kHeapReserveHint = 256;

class THUIsl {
public:
    THUIsl(std::int32_t K_, std::int32_t L_, double G_, double timeout_s, const MiningClock& clock = {})
        : K(K_), L(L_), G(G_), heap(HeapKey::Utility, K_, kHeapReserveHint),
          relaxed_heap(HeapKey::Gain, K_, kHeapReserveHint), deadline(timeout_s, clock) {}

    std::int32_t K;
    std::int32_t L;
    double G;
    double min_util = 0;
    TopKHeap heap;  // by utility; its top is min_util once full
    bool eucs_enabled = false;
    std::int32_t n_promising = 0;
    std::vector<std::int32_t> rank;
    std::vector<double> eucs;
    const std::vector<std::int32_t>* item_col = nullptr;
    const std::vector<double>* item_iu = nullptr;
    const std::vector<std::vector<double>>* tx_utilities = nullptr;
    std::vector<std::int32_t> relaxed_cols;
    TopKHeap relaxed_heap;  // by gain, patterns whose first item is a relaxed root
    double min_ig = -std::numeric_limits<double>::infinity();
    MiningDeadline deadline;  // the time limit and its step counter, shared by scan and search

    // The whole search: seeding scan, threshold raising, exploration. When the deadline passes the
    // search ends where it stands (deadline.passed() then tells): the heaps keep what was saved,
    // nothing when it passed during the scan.
    void mine(const TransactionDataCpp& td, std::span<const std::int32_t> labels, std::int32_t n_cls);

    // One level of the search: saves the lists that qualify, then extends each X by the later lists.
    // Returns at once, saving nothing more, once the deadline has passed.
    void explore(std::vector<std::int32_t> prefix, const std::vector<const UL*>& lists,
                 std::span<const std::int32_t> labels, std::int32_t n_cls, std::int32_t depth, const UL* parent);

    // The list of P+{x,y} from those of P+{x} and P+{y}; empty when no row holds it or when the
    // budget (prune) shows it cannot reach min_util.
    UL child_ul(const UL* parent, const UL& X, const UL& Y, bool prune) const;

    void save(const std::vector<std::int32_t>& items, const UL& list);
    void save_by_ig(const std::vector<std::int32_t>& items, const UL& list);
    bool same_feature(std::int32_t a, std::int32_t b) const;
    bool candidate_conflicts_with_prefix(const std::vector<std::int32_t>& prefix, std::int32_t last,
                                         std::int32_t candidate) const;
    bool is_relaxed_root(std::int32_t item) const;

private:
    // One deadline step; true once the deadline has passed.
    bool step() { return deadline.step(); }
    // Whether the EUCS cell of two items can still reach min_util.
    bool eucs_cell_reaches(std::int32_t a, std::int32_t b) const;
};

// Top-K patterns by utility, in heap order.
std::vector<PatternEntry> mine_patterns_generic_cpp(const TransactionDataCpp& td,
                                                    std::span<const std::int32_t> labels, std::int32_t n_cls,
                                                    std::int32_t K, std::int32_t L, double G, double timeout_s,
                                                    const MiningClock& clock = {});

// As above, with the items of relaxed_cols as relaxed roots; when relaxed mining is active the two
// pools are merged, sorted by gain (largest first) and cut to K.
std::vector<PatternEntry> mine_patterns_generic_relaxed_cpp(const TransactionDataCpp& td,
                                                            std::span<const std::int32_t> labels,
                                                            std::int32_t n_cls, std::int32_t K, std::int32_t L,
                                                            double G, const std::vector<std::int32_t>& relaxed_cols,
                                                            double timeout_s, const MiningClock& clock = {});

}  // namespace tarsel

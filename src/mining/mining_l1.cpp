/*
 * Picks the top-K single items, scoring each promising item by its RIU utility and by the class
 * information gain of splitting the rows on it. One pass over the rows counts, per rank, the rows
 * holding the item and, for rows with a counted class, per-class counts laid out row-major by
 * rank. Ranks are then visited from the highest down. An item is skipped when its utility is below
 * the heap threshold or not positive, when its support is 0 or every row, or when it fails the
 * gain gate. The rest are offered to a utility-keyed heap.
 */
#include "mining/mining_l1.hpp"

#include <cstddef>

#include "mining/mining_common.hpp"

namespace tarsel {

std::vector<PatternEntry> mine_patterns_l1_cpp(const TransactionDataCpp& td, std::span<const std::int32_t> labels,
                                               std::int32_t n_cls, std::int32_t K, double G, double timeout_s,
                                               const MiningClock& clock) {
    MiningDeadline deadline(timeout_s, clock);
    const double start = starting_threshold(td, K);

    const auto n_items = static_cast<std::int64_t>(td.item_twu.size());
    if (n_items == 0) return {};
    const PromisingItems promising = promising_items(td.item_twu, start);
    const std::int64_t n = promising.size();
    if (n == 0) return {};

    // Count slots: supports per rank, class counts row-major by rank, the root and rest counts.
    n_cls = class_table_width(labels, n_cls);
    const std::int64_t C = n_cls > 0 ? n_cls : 0;
    ensure_class_tables(n + 2, n_cls, sizeof(std::int64_t));
    const std::vector<std::int64_t> root = root_class_counts(labels, n_cls);
    const auto N = static_cast<std::int64_t>(labels.size());

    std::vector<std::int64_t> support(static_cast<std::size_t>(n), 0);
    std::vector<std::int64_t> class_counts(static_cast<std::size_t>(n * C), 0);

    const std::size_t n_rows = td.transactions.size();
    for (std::size_t r = 0; r < n_rows; ++r) {
        // A deadline reached mid-scan discards everything and returns an empty list.
        if (deadline.step()) return {};
        const std::vector<std::int32_t>& row = td.transactions[r];
        const std::int32_t y = counted_label(labels, r, n_cls);
        if (y >= 0) {
            // cc starts at class column y, so cc[k * C] is rank k's count for class y. For
            // example, C = 3, y = 1, k = 2 gives index 7.
            std::int64_t* cc = class_counts.data() + y;
            for_each_promising(row, promising.rank, [&](std::size_t, std::int32_t, std::int32_t k) {
                ++support[static_cast<std::size_t>(k)];
                ++cc[static_cast<std::int64_t>(k) * C];
            });
        } else {
            for_each_promising(row, promising.rank, [&](std::size_t, std::int32_t, std::int32_t k) {
                ++support[static_cast<std::size_t>(k)];
            });
        }
    }

    const double h_root = entropy_nats_reciprocal(root, N);
    std::vector<std::int64_t> rest(static_cast<std::size_t>(C), 0);

    TopKHeap heap(HeapKey::Utility, K, n);
    heap.set_threshold(start);
    for (std::int64_t k = n - 1; k >= 0; --k) {
        const std::int32_t id = promising.items[static_cast<std::size_t>(k)];
        // Item ids start at 1. An id beyond RIU gets utility 0, which the next check skips.
        const std::size_t idx = static_cast<std::size_t>(id - 1);
        const double u = idx < td.RIU.size() ? td.RIU[idx] : 0.0;
        // The threshold is read fresh for each item because it rises as the heap fills.
        if (heap.threshold() > u || u <= 0) continue;
        const std::int64_t c = support[static_cast<std::size_t>(k)];
        // A support of 0 or N leaves one side of the split empty, so such an item gains nothing.
        if (c == 0 || c == N) continue;
        const std::int64_t* item_counts = class_counts.data() + k * C;
        // rest holds the class counts of the rows without the item: the root counts minus the
        // item's counts.
        for (std::int64_t j = 0; j < C; ++j) rest[static_cast<std::size_t>(j)] = root[static_cast<std::size_t>(j)] - item_counts[j];
        const auto Cz = static_cast<std::size_t>(C);
        const double h_in = entropy_nats_reciprocal({item_counts, Cz}, c);
        const double ig = split_gain(h_root, h_in, entropy_nats_reciprocal(rest, N - c), c, N);
        if (!passes_gain_gate(ig, G)) continue;
        heap.offer(u, {id}, ig);
    }
    return std::move(heap).take();
}

}  // namespace tarsel

#include "mining/mining_l1.hpp"

#include <cmath>
#include <cstddef>
#include <new>

#include "mining/mining_common.hpp"

namespace tarsel {

namespace {

// -sum p ln p over the first `length` counts above 0, p = count * (1 / n); 0 for n <= 0 or length <= 0.
double l1_entropy(const std::int64_t* counts, std::int64_t length, std::int64_t n) {
    if (n <= 0 || length <= 0) return 0.0;
    const double r = 1.0 / static_cast<double>(n);
    double h = 0.0;
    for (std::int64_t k = 0; k < length; ++k) {
        if (counts[k] > 0) {
            const double p = static_cast<double>(counts[k]) * r;
            h -= p * std::log(p);
        }
    }
    return h < 0.0 ? 0.0 : h;
}

}  // namespace

std::vector<PatternEntry> mine_patterns_l1_cpp(const TransactionDataCpp& td, std::span<const std::int32_t> labels,
                                               std::int32_t n_cls, std::int32_t K, double G, double timeout_s) {
    MiningDeadline deadline(timeout_s);
    const double start = starting_threshold(td, K);

    const auto n_items = static_cast<std::int64_t>(td.item_twu.size());
    if (n_items == 0) return {};
    const PromisingItems promising = promising_items(td.item_twu, start);
    const std::int64_t n = promising.size();
    if (n == 0) return {};

    const std::int64_t C = n_cls > 0 ? n_cls : 0;
    const std::vector<std::int64_t> root = root_class_counts(labels, n_cls);
    const auto N = static_cast<std::int64_t>(labels.size());

    // Count slots: supports per rank, class counts row-major by rank.
    if (C > 0 && static_cast<std::uint64_t>(n) > std::vector<std::int64_t>().max_size() / static_cast<std::uint64_t>(C)) {
        throw std::bad_alloc();
    }
    std::vector<std::int64_t> support(static_cast<std::size_t>(n), 0);
    std::vector<std::int64_t> class_counts(static_cast<std::size_t>(n * C), 0);
    const std::int32_t* rank = promising.rank.data();

    const std::size_t n_rows = td.transactions.size();
    for (std::size_t r = 0; r < n_rows; ++r) {
        if (deadline.step()) return {};
        const std::vector<std::int32_t>& row = td.transactions[r];
        if (row.size() == 1 && row[0] == -1) continue;
        const std::int32_t y = counted_label(labels, r, n_cls);
        if (y >= 0) {
            std::int64_t* cc = class_counts.data() + y;
            for (const std::int32_t id : row) {
                if (id <= 0 || id > n_items) continue;
                const std::int32_t k = rank[id];
                if (k < 0) continue;
                ++support[static_cast<std::size_t>(k)];
                ++cc[static_cast<std::int64_t>(k) * C];
            }
        } else {
            for (const std::int32_t id : row) {
                if (id <= 0 || id > n_items) continue;
                const std::int32_t k = rank[id];
                if (k >= 0) ++support[static_cast<std::size_t>(k)];
            }
        }
    }

    const double h_root = l1_entropy(root.data(), C, N);
    const double dN = static_cast<double>(N);
    std::vector<std::int64_t> rest(static_cast<std::size_t>(C), 0);

    TopKHeap heap(HeapKey::Utility, K, n);
    heap.set_threshold(start);
    for (std::int64_t k = n - 1; k >= 0; --k) {
        const std::int32_t id = promising.items[static_cast<std::size_t>(k)];
        const std::size_t idx = static_cast<std::size_t>(id - 1);
        const double u = idx < td.RIU.size() ? td.RIU[idx] : 0.0;
        if (heap.threshold() > u || u <= 0) continue;
        const std::int64_t c = support[static_cast<std::size_t>(k)];
        if (c == 0 || c == N) continue;
        const std::int64_t* item_counts = class_counts.data() + k * C;
        for (std::int64_t j = 0; j < C; ++j) rest[static_cast<std::size_t>(j)] = root[static_cast<std::size_t>(j)] - item_counts[j];
        const double ig = h_root - ((static_cast<double>(c) / dN) * l1_entropy(item_counts, C, c) +
                                    (static_cast<double>(N - c) / dN) * l1_entropy(rest.data(), C, N - c));
        if (!passes_gain_gate(ig, G)) continue;
        heap.offer(u, {id}, ig);
    }
    return std::move(heap).take();
}

}  // namespace tarsel

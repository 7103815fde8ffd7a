/*
 * Measures a store and builds one from explicit (item, utility) rows. The builder first takes the
 * item count as the largest of n_items and every id in the input, then checks that memory allows
 * the per-item tables. It then makes one pass over the rows, in which each kept item adds the
 * row's total utility to its TWU and its own utility to its RIU, and gets a numeric label if it
 * has none. memory_usage_bytes and riu_thresh only read the store.
 */
#include "transactions/transaction.hpp"

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "module/guards.hpp"

namespace tarsel {

std::uint64_t TransactionDataCpp::memory_usage_bytes() const {
    // The estimate starts from a fixed base. It adds each container's capacity times its element
    // size, 24 bytes per inner vector, and fixed per-entry overheads for strings and map entries,
    // so the total is an estimate and not a measurement.
    std::uint64_t total = 584;
    auto nested_i32 = [](const std::vector<std::vector<std::int32_t>>& v) {
        std::uint64_t s = 24ull * v.capacity();
        for (const auto& r : v) s += 4ull * r.capacity() + 24;
        return s;
    };
    total += nested_i32(transactions);
    total += nested_i32(col_bin_items);
    total += 8ull * (item_twu.capacity() + RIU.capacity() + item_iu.capacity());
    total += 24ull * tx_utilities.capacity();
    for (const auto& r : tx_utilities) total += 8ull * r.capacity() + 24;
    total += 4ull * item_col.capacity();
    total += 8ull * (col_min.capacity() + col_range.capacity() + col_corr.capacity());
    for (const auto& r : all_edges) total += 8ull * r.capacity() + 24;
    for (const auto& r : bin_factors) total += 8ull * r.capacity() + 24;
    for (const auto& col : cat_categories) {
        for (const auto& s : col) total += s.capacity() + 32;
    }
    for (const auto& kv : item_map) total += kv.second.capacity() + 68;
    // bn2id is counted by its size at 48 bytes per entry, since both its keys and its values have
    // a fixed size.
    total += 48ull * bn2id.size();
    return total;
}

double TransactionDataCpp::riu_thresh(std::int32_t k) const {
    if (k < 1 || RIU.empty()) return 0.0;
    // Sorting a copy leaves RIU in item order. Example: RIU {0.2, 0.9, 0.5} sorts to {0.9, 0.5,
    // 0.2}, so k = 2 gives 0.5, and k = 10 is clamped to the last entry, 0.2.
    std::vector<double> sorted(RIU);
    std::sort(sorted.begin(), sorted.end(), std::greater<double>());
    const std::size_t idx = std::min(static_cast<std::size_t>(k) - 1, sorted.size() - 1);
    return sorted[idx];
}

TransactionDataCpp make_transaction_data_from_transactions(const ExplicitTransactions& transactions,
                                                           std::int32_t n_items,
                                                           const std::vector<std::int32_t>& item_col) {
    const auto T = checked_native_dimension(static_cast<std::int64_t>(transactions.size()), "transaction count");
    std::int64_t N = n_items;
    for (const auto& row : transactions) {
        // Any id above n_items raises N, so a row naming item 12 with n_items 10 yields 12 items.
        // Ids below 1 never lower N.
        for (const auto& pr : row) N = std::max<std::int64_t>(N, pr.first);
    }
    // A negative n_items with no positive id in the input gives empty item tables.
    const auto n_tab = static_cast<std::size_t>(checked_native_dimension(std::max<std::int64_t>(N, 0), "item count"));
    // The per-item tables are sized by the largest id in the input, which the caller controls.
    ensure_native_memory_available(n_tab * (3 * sizeof(double) + sizeof(std::int32_t)),
                                   "TransactionDataCpp item tables", 0.9);

    TransactionDataCpp td;
    td.item_twu.assign(n_tab, 0.0);
    td.RIU.assign(n_tab, 0.0);
    td.item_iu.assign(n_tab, 0.0);
    if (!item_col.empty()) {
        // When item_col is given it must cover all N items, and only its first N entries are kept.
        // Without it, each item's column is its own 0-based index.
        if (static_cast<std::int64_t>(item_col.size()) < N) {
            throw std::invalid_argument("item_col length must be >= number of items");
        }
        td.item_col.assign(item_col.begin(), item_col.begin() + static_cast<std::ptrdiff_t>(n_tab));
    } else {
        td.item_col.resize(n_tab);
        for (std::size_t i = 0; i < n_tab; ++i) td.item_col[i] = static_cast<std::int32_t>(i);
    }
    td.n_transactions = static_cast<std::int32_t>(T);
    td.n_items = static_cast<std::int32_t>(N);
    td.transactions.reserve(transactions.size());
    td.tx_utilities.reserve(transactions.size());

    for (const auto& row : transactions) {
        // A row holding only item -1 marks a row with no usable item. It is stored as [-1] with
        // utility 0 and adds nothing to any item table.
        if (row.size() == 1 && row[0].first == -1) {
            td.transactions.push_back({-1});
            td.tx_utilities.push_back({0.0});
            continue;
        }
        std::vector<std::int32_t> items;
        std::vector<double> utils;
        double tu = 0.0;
        for (const auto& [item, u] : row) {
            // N already covers every larger id, so only ids below 1 are dropped here, such as a -1
            // inside a longer row. A dropped item's utility is left out of the row total tu.
            if (item < 1 || item > N) continue;
            items.push_back(item);
            utils.push_back(u);
            double& iu = td.item_iu[static_cast<std::size_t>(item - 1)];
            // item_iu keeps the first non-zero utility seen for the item. A stored 0 counts as
            // unset, so a later row can still fill it.
            if (iu == 0.0) iu = u;
            tu += u;
        }
        // A second loop is needed because every item gets the row total tu, which is known only
        // after the first loop. Example: row (1, 2.0), (3, 5.0) gives items 1 and 3 each 7.0 of
        // TWU, while RIU gains 2.0 and 5.0. An item listed twice in a row adds tu twice.
        for (std::size_t p = 0; p < items.size(); ++p) {
            const auto idx = static_cast<std::size_t>(items[p] - 1);
            td.item_twu[idx] += tu;
            td.RIU[idx] += utils[p];
            // try_emplace leaves any existing label in place, so each id gets its decimal number
            // as a label only when it has none.
            td.item_map.try_emplace(items[p], std::to_string(items[p]));
        }
        td.transactions.push_back(std::move(items));
        td.tx_utilities.push_back(std::move(utils));
    }
    return td;
}

}  // namespace tarsel

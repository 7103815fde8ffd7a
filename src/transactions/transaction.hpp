// The training-data store: transactions, per-item utility tables and per-column binning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarsel {

// The bin-key stride of a store that no preparation has set (see store_builder.hpp).
inline constexpr std::int32_t kDefaultBkeyStride = 10000;

struct TransactionDataCpp {
    std::vector<std::vector<std::int32_t>> transactions;   // per row, 1-based item ids; [-1] = no usable item
    std::vector<double> item_twu;                          // per item (id - 1): transaction-weighted utility
    std::unordered_map<std::int32_t, std::string> item_map;  // item id -> label
    std::vector<double> RIU;                               // per item: real item utility
    std::vector<double> item_iu;                           // per item: its utility in any row
    std::vector<std::vector<double>> tx_utilities;         // per row, parallel to transactions (explicit rows only)
    std::vector<std::int32_t> item_col;                    // per item: 0-based source column
    std::int32_t n_transactions = 0;
    std::int32_t n_items = 0;
    std::unordered_map<std::int32_t, std::int32_t> bn2id;  // bin key -> item id
    std::vector<std::vector<std::int32_t>> col_bin_items;  // per column, nb_col + 1 entries (entry 0 is 0)
    std::vector<std::int32_t> nb_col;                      // per column: bins or categories
    std::vector<std::vector<double>> bin_factors;          // per column: utility factor of each bin
    std::vector<double> col_corr;                          // per column: Pearson correlation with the labels
    std::vector<std::vector<double>> all_edges;            // per column: ascending bin edges
    std::vector<double> col_min;                           // per column: min-max scaling minimum
    std::vector<double> col_range;                         // per column: min-max scaling range
    std::vector<bool> is_cat_v;
    std::vector<bool> is_int_v;
    std::vector<bool> is_precoded_v;
    std::vector<std::vector<std::string>> cat_categories;  // per column: sorted vocabulary
    std::int32_t bkey_stride = kDefaultBkeyStride;

    TransactionDataCpp() = default;
    TransactionDataCpp(const TransactionDataCpp&) = default;
    TransactionDataCpp(TransactionDataCpp&&) noexcept = default;
    TransactionDataCpp& operator=(TransactionDataCpp&&) noexcept = default;
    TransactionDataCpp& operator=(const TransactionDataCpp&) = default;
    ~TransactionDataCpp() = default;

    // Estimated footprint in bytes (capacities, not sizes).
    std::uint64_t memory_usage_bytes() const;

    // Utility of `item` at `position` of `row`: the stored per-row utility, else item_iu, else 0.
    double utility_at(std::size_t row, std::size_t position, std::int32_t item) const {
        if (row < tx_utilities.size() && position < tx_utilities[row].size()) return tx_utilities[row][position];
        if (item > 0 && static_cast<std::size_t>(item - 1) < item_iu.size()) {
            return item_iu[static_cast<std::size_t>(item - 1)];
        }
        return 0.0;
    }

    // The k-th largest RIU (k >= 1); the smallest when k exceeds the item count; 0 when k < 1 or no items.
    double riu_thresh(std::int32_t k) const;
};

using ExplicitTransactions = std::vector<std::vector<std::pair<std::int32_t, double>>>;

// The store built from explicit (item, utility) rows; the class constructor calls it with the
// interpreter lock held.
TransactionDataCpp make_transaction_data_from_transactions(const ExplicitTransactions& transactions,
                                                           std::int32_t n_items,
                                                           const std::vector<std::int32_t>& item_col);

}  // namespace tarsel

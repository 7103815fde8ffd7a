// Per-key accumulation over rows keyed by arbitrary int64 ids, returned in ascending key order.
// Rows are added to their key's accumulator in row order, so floating-point sums come out the same
// whichever table serves the keys. No pybind11 here.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace tarsel::drex_core {

// A key range up to this many slots (or n / 8, when larger) is counted in a direct table.
inline constexpr std::int64_t kDirectKeyRange = 65536;

namespace groups_detail {

// Open addressing with linear probing, grown at half load; only for key ranges too wide for a
// direct table.
template <class Acc>
class KeyTable {
public:
    explicit KeyTable(std::size_t capacity = 1024) { rehash(capacity); }

    Acc& at(std::int64_t key) {
        std::size_t h = slot_of(key);
        while (used_[h]) {
            if (keys_[h] == key) return accs_[h];
            h = (h + 1) & mask_;
        }
        if (2 * (size_ + 1) > keys_.size()) {
            rehash(keys_.size() * 2);
            return at(key);
        }
        used_[h] = 1;
        keys_[h] = key;
        ++size_;
        return accs_[h];
    }

    std::vector<std::pair<std::int64_t, Acc>> sorted() const {
        std::vector<std::pair<std::int64_t, Acc>> out;
        out.reserve(size_);
        for (std::size_t h = 0; h < keys_.size(); ++h) {
            if (used_[h]) out.emplace_back(keys_[h], accs_[h]);
        }
        std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        return out;
    }

private:
    std::size_t slot_of(std::int64_t key) const {
        const auto x = static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ull;
        return static_cast<std::size_t>(x >> shift_);
    }

    void rehash(std::size_t capacity) {
        std::vector<std::uint8_t> old_used = std::move(used_);
        std::vector<std::int64_t> old_keys = std::move(keys_);
        std::vector<Acc> old_accs = std::move(accs_);
        used_.assign(capacity, 0);
        keys_.assign(capacity, 0);
        accs_.assign(capacity, Acc{});
        mask_ = capacity - 1;
        shift_ = 64;
        for (std::size_t c = capacity; c > 1; c >>= 1) --shift_;
        size_ = 0;
        for (std::size_t h = 0; h < old_keys.size(); ++h) {
            if (!old_used[h]) continue;
            std::size_t s = slot_of(old_keys[h]);
            while (used_[s]) s = (s + 1) & mask_;
            used_[s] = 1;
            keys_[s] = old_keys[h];
            accs_[s] = old_accs[h];
            ++size_;
        }
    }

    std::vector<std::uint8_t> used_;
    std::vector<std::int64_t> keys_;
    std::vector<Acc> accs_;
    std::size_t mask_ = 0;
    int shift_ = 64;
    std::size_t size_ = 0;
};

}  // namespace groups_detail

// add(acc, i) for every row i in order, acc being the accumulator of keys[i]; returns the keys that
// occur, ascending, each with its accumulator.
template <class Acc, class Add>
std::vector<std::pair<std::int64_t, Acc>> grouped_by_key(const std::int64_t* keys, std::int64_t n, Add&& add) {
    std::vector<std::pair<std::int64_t, Acc>> out;
    if (n <= 0) return out;
    const auto [lo_it, hi_it] = std::minmax_element(keys, keys + n);
    const std::int64_t lo = *lo_it, hi = *hi_it;
    // hi - lo may overflow int64: compare in unsigned arithmetic.
    const auto range = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
    const auto direct_max = static_cast<std::uint64_t>(std::max(kDirectKeyRange, n / 8));
    if (range < direct_max) {
        std::vector<Acc> accs(static_cast<std::size_t>(range) + 1);
        std::vector<std::uint8_t> seen(accs.size(), 0);
        for (std::int64_t i = 0; i < n; ++i) {
            const auto s =
                static_cast<std::size_t>(static_cast<std::uint64_t>(keys[i]) - static_cast<std::uint64_t>(lo));
            seen[s] = 1;
            add(accs[s], i);
        }
        for (std::size_t s = 0; s < accs.size(); ++s) {
            if (seen[s]) out.emplace_back(static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + s), accs[s]);
        }
        return out;
    }
    groups_detail::KeyTable<Acc> table;
    for (std::int64_t i = 0; i < n; ++i) add(table.at(keys[i]), i);
    return table.sorted();
}

}  // namespace tarsel::drex_core

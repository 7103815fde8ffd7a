#include "fused_l1/l1_codes.hpp"

namespace tarsel {

std::int32_t CodeClassTable::rows(std::int32_t code) const {
    const std::int32_t* r = row(code);
    std::int32_t total = 0;
    for (std::int32_t s = 0; s <= n_classes; ++s) total += r[s];
    return total;
}

namespace {

// table[slot(code) x (K + 1) + class + 1] += 1 for each row, two rows at a time into two tables so
// that runs of one code and class do not wait on one counter.
template <class Slot>
void count_rows(Slot&& slot, const std::int32_t* classes, Block rows, CodeClassTable& table) {
    const auto width = static_cast<std::size_t>(table.n_classes) + 1;
    std::vector<std::int32_t> odd(table.cells.size(), 0);
    std::int32_t* even = table.cells.data();
    std::int64_t i = rows.begin;
    for (; i + 2 <= rows.end; i += 2) {
        ++even[slot(i) * width + static_cast<std::size_t>(classes[i] + 1)];
        ++odd[slot(i + 1) * width + static_cast<std::size_t>(classes[i + 1] + 1)];
    }
    if (i < rows.end) ++even[slot(i) * width + static_cast<std::size_t>(classes[i] + 1)];
    for (std::size_t k = 0; k < odd.size(); ++k) even[k] += odd[k];
}

}  // namespace

void count_cached_bins(const std::uint8_t* bins, const std::int32_t* classes, Block rows, CodeClassTable& table) {
    std::array<std::uint16_t, 256> slot{};
    const auto none = static_cast<std::uint16_t>(table.n_codes);
    for (std::size_t c = 0; c < slot.size(); ++c) {
        slot[c] = c < static_cast<std::size_t>(table.n_codes) && c != kNoCachedBin ? static_cast<std::uint16_t>(c) : none;
    }
    count_rows([&](std::int64_t i) { return static_cast<std::size_t>(slot[bins[i]]); }, classes, rows, table);
}

void count_codes(const std::int32_t* codes, const std::int32_t* classes, Block rows, CodeClassTable& table) {
    const auto none = static_cast<std::uint32_t>(table.n_codes);
    count_rows(
        [&](std::int64_t i) {
            const auto c = static_cast<std::uint32_t>(codes[i]);  // -1 becomes the largest value
            return static_cast<std::size_t>(c < none ? c : none);
        },
        classes, rows, table);
}

}  // namespace tarsel

/*
 * Stores each row's bin code as one byte, reads those bytes back for a correlation or as 32-bit
 * codes, and counts a block of rows by code and class. kbins_bytes produces the bytes and their
 * code sum in cache-sized chunks. kept_bins_correlation and kept_codes map kNoCachedBin to a
 * chosen missing code or to -1. count_cached_bins and count_codes each map a row to a table slot,
 * with slot n_codes for rows without a code, and share count_rows to add into a CodeClassTable.
 */
#include "fused_l1/l1_codes.hpp"

#include <algorithm>
#include <cmath>

#include "transactions/discretization.hpp"
#include "transactions/math.hpp"

namespace tarsel {

namespace {

// Values coded at a time: their 32-bit codes stay in the first cache level until they are bytes.
constexpr std::size_t kCodeChunk = 4096;

}  // namespace

std::int64_t kbins_bytes(std::span<const double> v, std::span<const double> edges, std::uint8_t* out) {
    // Reused stack buffer for one chunk (4096 × 4 bytes = 16 KiB).
    std::int32_t codes[kCodeChunk];
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < v.size(); i += kCodeChunk) {
        const std::size_t len = std::min(kCodeChunk, v.size() - i);
        kbins_codes(edges, v.subspan(i, len), codes);
        for (std::size_t k = 0; k < len; ++k) {
            // The sum takes whatever code kbins_codes gives a NaN value, while the stored byte is
            // kNoCachedBin.
            sum += codes[k];
            out[i + k] = std::isnan(v[i + k]) ? kNoCachedBin : static_cast<std::uint8_t>(codes[k]);
        }
    }
    return sum;
}

double kept_bins_correlation(std::span<const std::uint8_t> bins, std::int32_t missing_code, std::int64_t code_sum,
                             const L1Labels& labels) {
    std::array<std::int32_t, 256> code{};
    // Each byte maps to itself except kNoCachedBin, which reads as missing_code (for example 3
    // when there are 4 bins).
    for (std::size_t c = 0; c < code.size(); ++c) code[c] = c == kNoCachedBin ? missing_code : static_cast<std::int32_t>(c);
    const std::uint8_t* b = bins.data();
    return pearson_codes(bins.size(), [&](std::size_t i) { return code[b[i]]; }, code_sum,
                         std::max<std::int32_t>(missing_code, kNoCachedBin), labels.values, labels.moments);
}

std::vector<std::int32_t> kept_codes(std::span<const std::uint8_t> bins) {
    std::vector<std::int32_t> out(bins.size());
    for (std::size_t i = 0; i < bins.size(); ++i) out[i] = bins[i] == kNoCachedBin ? -1 : bins[i];
    return out;
}

std::int32_t CodeClassTable::rows(std::int32_t code) const {
    const std::int32_t* r = row(code);
    std::int32_t total = 0;
    // The loop runs to n_classes inclusive, so column 0 (rows outside the classes) is counted too.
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
    // even writes straight into the table, so existing counts are added to, not replaced; odd is
    // merged in at the end.
    std::int32_t* even = table.cells.data();
    std::int64_t i = rows.begin;
    for (; i + 2 <= rows.end; i += 2) {
        // Class -1 plus 1 lands in column 0.
        ++even[slot(i) * width + static_cast<std::size_t>(classes[i] + 1)];
        ++odd[slot(i + 1) * width + static_cast<std::size_t>(classes[i + 1] + 1)];
    }
    // An odd-length block leaves one row, which goes to even.
    if (i < rows.end) ++even[slot(i) * width + static_cast<std::size_t>(classes[i] + 1)];
    for (std::size_t k = 0; k < odd.size(); ++k) even[k] += odd[k];
}

}  // namespace

void count_cached_bins(const std::uint8_t* bins, const std::int32_t* classes, Block rows, CodeClassTable& table) {
    std::array<std::uint16_t, 256> slot{};
    const auto none = static_cast<std::uint16_t>(table.n_codes);
    for (std::size_t c = 0; c < slot.size(); ++c) {
        // kNoCachedBin and every byte at or above n_codes share the last slot.
        slot[c] = c < static_cast<std::size_t>(table.n_codes) && c != kNoCachedBin ? static_cast<std::uint16_t>(c) : none;
    }
    count_rows([&](std::int64_t i) { return static_cast<std::size_t>(slot[bins[i]]); }, classes, rows, table);
}

void count_codes(const std::int32_t* codes, const std::int32_t* classes, Block rows, CodeClassTable& table) {
    const auto none = static_cast<std::uint32_t>(table.n_codes);
    count_rows(
        [&](std::int64_t i) {
            // Any negative code wraps above none, so a single comparison sends it to slot n_codes.
            const auto c = static_cast<std::uint32_t>(codes[i]);  // -1 becomes the largest value
            return static_cast<std::size_t>(c < none ? c : none);
        },
        classes, rows, table);
}

}  // namespace tarsel

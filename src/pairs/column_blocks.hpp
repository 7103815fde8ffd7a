// Columns of a row-major table, one contiguous column at a time. A column read straight from a
// row-major table touches a cache line per row; reading the table a block of columns at a time
// touches each line once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarsel::augmented_pair {

// A block spans 256 bytes of each row (4 cache lines), within 64 MiB for the whole block: every
// pass over the rows of a wide table touches a page per row, so fewer, wider blocks go faster.
inline constexpr std::size_t kBlockRowBytes = 256;
inline constexpr std::size_t kBlockMaxBytes = std::size_t{64} << 20;
// Rows requested ahead of the one being read: wide rows are pages apart, beyond what the hardware
// prefetcher follows.
inline constexpr std::size_t kRowsAhead = 16;

template <class T>
std::int64_t column_block_width(std::int64_t n) {
    const std::size_t by_row = kBlockRowBytes / sizeof(T);
    const std::size_t by_total = kBlockMaxBytes / (std::max<std::size_t>(static_cast<std::size_t>(n), 1) * sizeof(T));
    return static_cast<std::int64_t>(std::max<std::size_t>(1, std::min(by_row, by_total)));
}

// Calls fn(j, column j as n values) for j = 0 .. p - 1 in order.
template <class T, class Fn>
void for_each_column(const T* X, std::int64_t n, std::int64_t p, Fn&& fn) {
    const auto rows = static_cast<std::size_t>(n), stride = static_cast<std::size_t>(p);
    const std::int64_t block_width = column_block_width<T>(n);
    std::vector<T> block(static_cast<std::size_t>(std::min(p, block_width)) * rows);
    for (std::int64_t j0 = 0; j0 < p; j0 += block_width) {
        const auto width = static_cast<std::size_t>(std::min(block_width, p - j0));
        const T* first = X + static_cast<std::size_t>(j0);
        for (std::size_t r = 0; r < rows; ++r) {
            if (r + kRowsAhead < rows) {
                __builtin_prefetch(first + (r + kRowsAhead) * stride);
                __builtin_prefetch(first + (r + kRowsAhead) * stride + width - 1);
            }
            const T* row = first + r * stride;
            for (std::size_t c = 0; c < width; ++c) block[c * rows + r] = row[c];
        }
        for (std::size_t c = 0; c < width; ++c) {
            fn(j0 + static_cast<std::int64_t>(c), std::span<const T>(block.data() + c * rows, rows));
        }
    }
}

// Column j of the row-major n x p table into out, rows requested ahead.
template <class T>
void copy_column(const T* X, std::int64_t n, std::int64_t p, std::int64_t j, std::vector<T>& out) {
    const auto rows = static_cast<std::size_t>(n), stride = static_cast<std::size_t>(p);
    const T* col = X + static_cast<std::size_t>(j);
    out.resize(rows);
    for (std::size_t r = 0; r < rows; ++r) {
        if (r + kRowsAhead < rows) __builtin_prefetch(col + (r + kRowsAhead) * stride);
        out[r] = col[r * stride];
    }
}

}  // namespace tarsel::augmented_pair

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

inline constexpr std::int64_t kColumnBlock = 16;

// Calls fn(j, column j as n values) for j = 0 .. p - 1 in order.
template <class T, class Fn>
void for_each_column(const T* X, std::int64_t n, std::int64_t p, Fn&& fn) {
    const auto rows = static_cast<std::size_t>(n);
    std::vector<T> block(static_cast<std::size_t>(std::min(p, kColumnBlock)) * rows);
    for (std::int64_t j0 = 0; j0 < p; j0 += kColumnBlock) {
        const auto width = static_cast<std::size_t>(std::min(kColumnBlock, p - j0));
        for (std::size_t r = 0; r < rows; ++r) {
            const T* row = X + r * static_cast<std::size_t>(p) + static_cast<std::size_t>(j0);
            for (std::size_t c = 0; c < width; ++c) block[c * rows + r] = row[c];
        }
        for (std::size_t c = 0; c < width; ++c) {
            fn(j0 + static_cast<std::int64_t>(c), std::span<const T>(block.data() + c * rows, rows));
        }
    }
}

// Column j of the row-major n x p table into out; rows are requested ahead so that the strided
// loads overlap.
template <class T>
void copy_column(const T* X, std::int64_t n, std::int64_t p, std::int64_t j, std::vector<T>& out) {
    constexpr std::size_t kAhead = 16;
    const auto rows = static_cast<std::size_t>(n), stride = static_cast<std::size_t>(p);
    const T* col = X + static_cast<std::size_t>(j);
    out.resize(rows);
    for (std::size_t r = 0; r < rows; ++r) {
        if (r + kAhead < rows) __builtin_prefetch(col + (r + kAhead) * stride);
        out[r] = col[r * stride];
    }
}

}  // namespace tarsel::augmented_pair

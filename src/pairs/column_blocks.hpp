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
// Rows moved together into a block: two cache lines of each column.
template <class T>
inline constexpr std::size_t kTileRows = 128 / sizeof(T);

template <class T>
std::int64_t column_block_width(std::int64_t n) {
    const std::size_t by_row = kBlockRowBytes / sizeof(T);
    const std::size_t by_total = kBlockMaxBytes / (std::max<std::size_t>(static_cast<std::size_t>(n), 1) * sizeof(T));
    return static_cast<std::int64_t>(std::max<std::size_t>(1, std::min(by_row, by_total)));
}

// The columns from + offsets[c] of the row-major table into block (column c at c x n), and
// on_rows(c, r0, rows r0 .. of column c) for every run of rows as it lands, still in cache.
template <class T, class OnRows>
void fill_column_block(const T* X, std::int64_t n, std::int64_t p, std::int64_t from,
                       std::span<const std::size_t> offsets, std::vector<T>& tile, std::vector<T>& block,
                       OnRows&& on_rows) {
    const auto rows = static_cast<std::size_t>(n), stride = static_cast<std::size_t>(p);
    const std::size_t width = offsets.size(), far = offsets.back();
    const T* first = X + static_cast<std::size_t>(from);
    tile.resize(std::max(tile.size(), kTileRows<T> * width));
    block.resize(std::max(block.size(), width * rows));
    // Rows are taken a tile at a time, so that each column receives whole cache lines rather
    // than a value per row, each to a page of its own.
    for (std::size_t r0 = 0; r0 < rows; r0 += kTileRows<T>) {
        const std::size_t tile_rows = std::min(kTileRows<T>, rows - r0);
        for (std::size_t i = 0; i < tile_rows; ++i) {
            const std::size_t r = r0 + i;
            if (r + kRowsAhead < rows) {
                __builtin_prefetch(first + (r + kRowsAhead) * stride);
                __builtin_prefetch(first + (r + kRowsAhead) * stride + far);
            }
            const T* row = first + r * stride;
            T* into = tile.data() + i * width;
            if (far + 1 == width) {  // adjacent columns
                std::copy(row, row + width, into);
            } else {
                for (std::size_t c = 0; c < width; ++c) into[c] = row[offsets[c]];
            }
        }
        for (std::size_t c = 0; c < width; ++c) {
            T* out = block.data() + c * rows + r0;
            for (std::size_t i = 0; i < tile_rows; ++i) out[i] = tile[i * width + c];
            on_rows(c, r0, std::span<const T>(out, tile_rows));
        }
    }
}

// Calls fn(j, column j as n values) for the columns j = 0 .. p - 1 for which wanted(j) holds, in
// order; a block gathers up to a block width of wanted columns.
template <class T, class Wanted, class Fn>
void for_each_column_where(const T* X, std::int64_t n, std::int64_t p, Wanted&& wanted, Fn&& fn) {
    const auto rows = static_cast<std::size_t>(n), stride = static_cast<std::size_t>(p);
    const auto block_width = static_cast<std::size_t>(column_block_width<T>(n));
    std::vector<T> block(std::min(stride, block_width) * rows);
    std::vector<T> tile(kTileRows<T> * block_width);
    std::vector<std::size_t> offsets;
    std::int64_t next = 0;
    while (next < p) {
        const std::int64_t from = next;
        offsets.clear();
        for (; next < p && offsets.size() < block_width; ++next) {
            if (wanted(next)) offsets.push_back(static_cast<std::size_t>(next - from));
        }
        if (offsets.empty()) continue;
        fill_column_block(X, n, p, from, offsets, tile, block, [](std::size_t, std::size_t, std::span<const T>) {});
        for (std::size_t c = 0; c < offsets.size(); ++c) {
            fn(from + static_cast<std::int64_t>(offsets[c]), std::span<const T>(block.data() + c * rows, rows));
        }
    }
}

// Calls fn(j, column j as n values) for j = 0 .. p - 1 in order.
template <class T, class Fn>
void for_each_column(const T* X, std::int64_t n, std::int64_t p, Fn&& fn) {
    for_each_column_where(X, n, p, [](std::int64_t) { return true; }, fn);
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

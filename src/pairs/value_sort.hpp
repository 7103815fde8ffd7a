// A stable sort of finite doubles that carry a 64-bit payload (a label or a row position), by an
// order-preserving integer key. The pair features sort one value list per candidate or column, so
// the sort is a radix sort: linear in the rows, where a comparison sort pays log n per row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace tarsel::augmented_pair {

struct KeyedValue {
    std::uint64_t key;
    std::int64_t payload;
};

// Keys order as the values do; -0.0 takes the key of +0.0, so equal values have equal keys.
inline std::uint64_t order_key(double v) {
    const double z = v + 0.0;  // -0.0 becomes +0.0
    std::uint64_t bits;
    std::memcpy(&bits, &z, sizeof bits);
    return (bits >> 63) ? ~bits : (bits | (std::uint64_t{1} << 63));
}

inline double key_value(std::uint64_t key) {
    const std::uint64_t bits = (key >> 63) ? (key & ~(std::uint64_t{1} << 63)) : ~key;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Buffers of the sort, reused between calls.
struct SortScratch {
    std::vector<KeyedValue> buffer;
    std::vector<std::size_t> counts;
};

// Sorts rows in place by key ascending, equal keys in their input order.
void sort_keyed_values(std::span<KeyedValue> rows, SortScratch& scratch);

}  // namespace tarsel::augmented_pair

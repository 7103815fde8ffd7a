// Size arithmetic in unsigned 64-bit for memory requests and table sizes, and the low 32 bits of a
// label. A saturated size is larger than any budget, so a request built from saturating products
// is refused by the memory guard instead of wrapping round to a small one; a checked product leaves
// the overflow to the caller, who raises its own error. No pybind11 here.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace tarsel {

inline constexpr std::uint64_t kSaturatedSize = std::numeric_limits<std::uint64_t>::max();

// a x b, or kSaturatedSize when the product does not fit 64 bits.
constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    return (a != 0 && b > kSaturatedSize / a) ? kSaturatedSize : a * b;
}

// a + b, or kSaturatedSize when the sum does not fit 64 bits.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > kSaturatedSize - a ? kSaturatedSize : a + b;
}

// a x b, or nothing when the product does not fit 64 bits.
constexpr std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > kSaturatedSize / a) return std::nullopt;
    return a * b;
}

// v as a signed count, the int64 maximum for anything above it.
constexpr std::int64_t saturating_int64(std::uint64_t v) {
    constexpr auto top = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(v > top ? top : v);
}

// The class every int64 label stands for where classes are 32-bit: its low 32 bits, read as a
// signed value (2^32 + 1 is class 1, -1 stays -1).
constexpr std::int32_t label_low32(std::int64_t y) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(y)));
}

// Each of the first n labels cut to label_low32 (the labels the miners and the fused paths work with).
inline std::vector<std::int32_t> labels_low32(std::span<const std::int64_t> y, std::int64_t n) {
    std::vector<std::int32_t> out(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = label_low32(y[i]);
    return out;
}

}  // namespace tarsel

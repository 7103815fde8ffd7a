// A stable sort of finite doubles that carry a 64-bit payload (a label or a row position), by an
// order-preserving integer key, and a sort of keys that carry a class code of two bits, packed one
// to a word. The pair features sort one value list per candidate or column, so the sorts are radix
// sorts: linear in the rows, where a comparison sort pays log n per row.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "module/order_key.hpp"

namespace tarsel::augmented_pair {

struct KeyedValue {
    std::uint64_t key;
    std::int64_t payload;
};

// The keys are order_key of the values (-0.0 and +0.0 share one), read back by from_order_key.
using tarsel::from_order_key;
using tarsel::order_key;

// Buffers of the sort, reused between calls.
using SortScratch = RadixScratch<KeyedValue>;

// Order keys that each carry a small class code, sorted as single 64-bit words: the top 12 bits of
// a key (sign and exponent) are replaced by their rank among the patterns present, which frees the
// low bits for the code; ranks at the top make the first 22 bits tell most values apart, so two
// radix passes sort the words. Equal keys come out adjacent, their codes in no particular order.
class PackedSortedKeys {
    static constexpr unsigned kLowBits = 52;

public:
    // The top 12 bits of a key, its sign-and-exponent pattern.
    static constexpr std::size_t kPatterns = std::size_t{1} << 12;
    static std::size_t pattern(std::uint64_t key) { return static_cast<std::size_t>(key >> kLowBits); }

    // Packs the keys with their codes (in 0 .. max_code, at most 3), counting each code; present[p]
    // is nonzero for the patterns p the keys use. False, with nothing packed, when ranks and codes
    // together need more than the 12 freed bits.
    bool pack(std::span<const std::uint64_t> keys, std::span<const std::uint8_t> codes,
              std::span<const std::uint8_t> present, std::uint32_t max_code);
    // Sorts the packed words.
    void sort();

    std::size_t size() const { return words_.size(); }
    std::int64_t code_count(std::uint32_t code) const { return code_counts_[code]; }
    // A key's ordinal orders and equals as the key does: the rank-and-low-bits value of its word.
    std::uint64_t ordinal(std::size_t i) const { return words_[i] >> value_shift_; }
    std::uint64_t key_of_ordinal(std::uint64_t ordinal) const {
        return (std::uint64_t{unrank_[ordinal >> kLowBits]} << kLowBits) | (ordinal & kLowMask);
    }
    std::uint64_t key(std::size_t i) const { return key_of_ordinal(ordinal(i)); }
    std::uint32_t code(std::size_t i) const {
        return static_cast<std::uint32_t>((words_[i] >> code_shift_) & code_mask_);
    }

private:
    static constexpr std::uint64_t kLowMask = (std::uint64_t{1} << kLowBits) - 1;
    // The two radix digits: 11 bits each, the top 22 bits of a word.
    static constexpr unsigned kDigitBits = 11, kDigits = 2, kDigitShift = 64 - kDigits * kDigitBits;
    using Digits = RadixDigits<kDigitBits, kDigits, kDigitShift>;
    static constexpr std::size_t kBuckets = Digits::kBuckets;
    void scatter();
    void finish();

    std::vector<std::uint64_t> words_, buffer_;
    std::vector<std::uint32_t> counts_;  // per digit and bucket, filled while packing
    std::vector<std::uint16_t> rank_, unrank_;
    std::array<std::int64_t, 4> code_counts_{};
    unsigned value_shift_ = 0, code_shift_ = 0;
    std::uint64_t code_mask_ = 0;
};

// Sorts rows in place by key ascending, equal keys in their input order.
void sort_keyed_values(std::span<KeyedValue> rows, SortScratch& scratch);

// The same order, left in rows or in the scratch buffer, whichever the last pass wrote: the
// returned view, valid until the scratch is used again. Saves copying the rows back.
std::span<const KeyedValue> sorted_keyed_values(std::span<KeyedValue> rows, SortScratch& scratch);

}  // namespace tarsel::augmented_pair

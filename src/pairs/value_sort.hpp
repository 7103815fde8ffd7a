// A stable sort of finite doubles that carry a 64-bit payload (a label or a row position), by an
// order-preserving integer key. The pair features sort one value list per candidate or column, so
// the sort is a radix sort: linear in the rows, where a comparison sort pays log n per row.
#pragma once

#include <bit>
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

// Order keys that each carry a small class code, sorted as single 64-bit words: the top 12 bits of
// a key (sign and exponent) are replaced by their rank among the patterns present, which frees the
// low bits for the code; ranks at the top make the first 22 bits tell most values apart, so two
// radix passes sort the words. Equal keys come out adjacent, their codes in no particular order.
class PackedSortedKeys {
public:
    // Sorts the keys key_of(row) with their codes code_of(row) in 0 .. max_code; false, with
    // nothing sorted, when ranks and codes together need more than the 12 freed bits.
    template <class KeyOf, class CodeOf>
    bool assign(std::span<const KeyedValue> rows, std::uint32_t max_code, KeyOf key_of, CodeOf code_of);

    std::size_t size() const { return words_.size(); }
    std::uint64_t key(std::size_t i) const {
        const std::uint64_t value = words_[i] >> value_shift_;
        return (std::uint64_t{unrank_[value >> kLowBits]} << kLowBits) | (value & kLowMask);
    }
    std::uint32_t code(std::size_t i) const {
        return static_cast<std::uint32_t>((words_[i] >> code_shift_) & code_mask_);
    }

private:
    static constexpr unsigned kLowBits = 52;
    static constexpr std::uint64_t kLowMask = (std::uint64_t{1} << kLowBits) - 1;
    static constexpr std::size_t kPatterns = std::size_t{1} << (64 - kLowBits);

    void sort_words();

    std::vector<std::uint64_t> words_, buffer_;
    std::vector<std::size_t> counts_;
    std::vector<std::uint16_t> rank_, unrank_;
    unsigned value_shift_ = 0, code_shift_ = 0;
    std::uint64_t code_mask_ = 0;
};

template <class KeyOf, class CodeOf>
bool PackedSortedKeys::assign(std::span<const KeyedValue> rows, std::uint32_t max_code, KeyOf key_of,
                              CodeOf code_of) {
    rank_.assign(kPatterns, 0);
    for (const auto& r : rows) rank_[key_of(r) >> kLowBits] = 1;
    unrank_.clear();
    for (std::size_t p = 0; p < kPatterns; ++p) {
        if (rank_[p] == 0) continue;
        rank_[p] = static_cast<std::uint16_t>(unrank_.size());
        unrank_.push_back(static_cast<std::uint16_t>(p));
    }
    const auto rank_bits = static_cast<unsigned>(std::bit_width(unrank_.empty() ? 0 : unrank_.size() - 1));
    const auto code_bits = static_cast<unsigned>(std::bit_width(max_code));
    if (rank_bits + code_bits > 64 - kLowBits) return false;
    value_shift_ = 64 - kLowBits - rank_bits;
    code_shift_ = value_shift_ - code_bits;
    code_mask_ = (std::uint64_t{1} << code_bits) - 1;
    words_.resize(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::uint64_t k = key_of(rows[i]);
        const std::uint64_t value = (std::uint64_t{rank_[k >> kLowBits]} << kLowBits) | (k & kLowMask);
        words_[i] = (value << value_shift_) | (std::uint64_t{code_of(rows[i])} << code_shift_);
    }
    sort_words();
    return true;
}

// Sorts rows in place by key ascending, equal keys in their input order.
void sort_keyed_values(std::span<KeyedValue> rows, SortScratch& scratch);

// The same order, left in rows or in the scratch buffer, whichever the last pass wrote: the
// returned view, valid until the scratch is used again. Saves copying the rows back.
std::span<const KeyedValue> sorted_keyed_values(std::span<KeyedValue> rows, SortScratch& scratch);

}  // namespace tarsel::augmented_pair

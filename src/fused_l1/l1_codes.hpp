// Bin codes kept per row from a column's binning, and the row passes of the fused fits that read
// them: counting a block of rows by code and class, and the rows of each code. A column's codes
// are read in place, one byte a row, so a pass over many rows costs a pass over their bytes. No
// pybind11.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fused_l1/l1_select.hpp"
#include "module/fill_later.hpp"
#include "module/omp_region.hpp"

namespace tarsel {

// The training matrix's passes (its writing and its CSR conversion) run on the team from this many
// entries: fewer are written sooner than a team meets, above all on a busy machine.
inline constexpr std::size_t kParallelEntries = std::size_t{1} << 20;

// A row without a bin in a column's kept codes; columns of this many bins or more keep none.
inline constexpr std::uint8_t kNoCachedBin = 255;

using CachedBins = FillLaterVector<std::uint8_t>;

// The kbins code of each value (scaled, NaN for a missing one) under edges of fewer than
// kNoCachedBin bins, as one byte: kNoCachedBin where the value is NaN. Returns the sum of the
// kbins codes, in which such a value has the highest code (as a correlation of kbins codes reads it).
std::int64_t kbins_bytes(std::span<const double> v, std::span<const double> edges, std::uint8_t* out);

// pearson_cpp of kept codes with the labels, a row without a code (kNoCachedBin) read as
// missing_code; code_sum is the sum of the codes so read.
double kept_bins_correlation(std::span<const std::uint8_t> bins, std::int32_t missing_code, std::int64_t code_sum,
                             const L1Labels& labels);

// The kbins code of a missing value among n_bins bins: the highest (0 with a single bin).
inline std::int32_t kbins_missing_code(std::int32_t n_bins) { return n_bins > 1 ? n_bins - 1 : 0; }

// The kept codes as 32-bit codes, -1 where a row has none (what l1_ig_multicodes reads).
std::vector<std::int32_t> kept_codes(std::span<const std::uint8_t> bins);

// Per code and class, the rows of a block: (n_codes + 1) x (n_classes + 1) counters, the last row
// for rows without a code, column 0 for rows outside the classes, column k + 1 for class k.
struct CodeClassTable {
    std::int32_t n_codes = 0;
    std::int32_t n_classes = 0;
    std::vector<std::int32_t> cells;

    CodeClassTable(std::int32_t codes, std::int32_t classes)
        : n_codes(codes), n_classes(classes),
          cells((static_cast<std::size_t>(codes) + 1) * (static_cast<std::size_t>(classes) + 1), 0) {}

    const std::int32_t* row(std::int32_t code) const {
        return cells.data() + static_cast<std::size_t>(code) * (static_cast<std::size_t>(n_classes) + 1);
    }
    // Rows of the code, whatever their class.
    std::int32_t rows(std::int32_t code) const;
};

// Adds the rows [begin, end) of kept codes (kNoCachedBin or a code >= n_codes: none) with their
// dense classes (-1: none) to the table.
void count_cached_bins(const std::uint8_t* bins, const std::int32_t* classes, Block rows, CodeClassTable& table);

// The same for 32-bit codes (-1 or a code >= n_codes: none), as a coder gives them.
void count_codes(const std::int32_t* codes, const std::int32_t* classes, Block rows, CodeClassTable& table);

// Per kept code, the value the table of that code gives (a code >= the table's size, kNoCachedBin
// among them, gives `none`): code lookups of a pass over bytes without a bounds test.
template <class V>
std::array<V, 256> code_lookup(std::span<const V> per_code, V none) {
    std::array<V, 256> out{};
    for (std::size_t c = 0; c < out.size(); ++c) out[c] = c < per_code.size() ? per_code[c] : none;
    return out;
}

}  // namespace tarsel

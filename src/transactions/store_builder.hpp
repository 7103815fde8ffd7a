// What a store means, written once for every writer of a TransactionDataCpp: the training
// preparation and both fused single-item fits. Each writer keeps its own scans and column choices;
// the kind marks, the bin key and its stride, the item labels, the utility a bin draws from its
// column's correlation and the normalisation of item utilities are the ones here. No Python here.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "transactions/transaction.hpp"

namespace tarsel {

// ---- kinds ----

// Byte j of a mask with one byte per column; a mask shorter than j + 1 leaves column j unmarked.
inline bool mask_flag(std::span<const std::uint8_t> mask, std::int64_t j) {
    return j < static_cast<std::int64_t>(mask.size()) && mask[static_cast<std::size_t>(j)] != 0;
}

// The store's kind marks for p columns: a pre-coded mark clears the categorical and integer ones.
// Masks shorter than p leave the remaining columns unmarked.
void set_store_kinds(TransactionDataCpp& td, std::int64_t p, std::span<const std::uint8_t> is_cat,
                     std::span<const std::uint8_t> is_int, const std::vector<bool>& is_precoded);

// Column j marked pre-coded and nothing else, whatever its marks were.
void mark_precoded(TransactionDataCpp& td, std::size_t j);

// ---- bin keys ----

// The stride of a store with p columns: at least p, so that no two (bin, column) pairs share a key,
// and never below the default a store starts with.
constexpr std::int32_t bin_key_stride(std::int64_t p) {
    return static_cast<std::int32_t>(std::max<std::int64_t>(p, kDefaultBkeyStride));
}

// The key of column j's bin b (1-based), in 64 bits.
constexpr std::int64_t bin_key(std::int64_t b, std::int64_t j, std::int64_t stride) { return b * stride + j; }

// The same as the store keeps it, for a column that check_bin_key_range has let through.
constexpr std::int32_t store_bin_key(std::int64_t b, std::int64_t j, std::int64_t stride) {
    return static_cast<std::int32_t>(bin_key(b, j, stride));
}

// overflow_error "column <name> (index <j>) has <nb> bins or categories, too many for the 32-bit bin
// key range" when column j's largest bin key, bin_key(nb, j, stride), does not fit a signed 32-bit int.
void check_bin_key_range(const std::string& name, std::int64_t j, std::int64_t nb, std::int64_t stride);

// Column j's bin b (1-based) entered as item `id`: its label and its bin key.
void enter_item(TransactionDataCpp& td, std::int32_t id, std::int64_t j, std::int64_t b, std::string label);

// ---- item labels ----

// v in fixed notation with 3 decimals, as printf's "%.3f" gives in the C locale; to_chars ignores
// the process locale, so a caller's decimal comma never reaches a label.
std::string fixed3(double v);

// An integer bound: truncated towards zero and printed as an integer ("0", never "-0"); beyond the
// 64-bit range the truncated value is printed in full.
std::string truncated_integer(double v);

// "<name>=[<lo>,<hi>]" with both bounds as fixed3.
std::string bin_label(const std::string& name, double lo, double hi);

// The same for bin b (0-based) of edges in scaled units, its bounds back in raw units:
// edges[b] x range + min and edges[b + 1] x range + min.
std::string scaled_bin_label(const std::string& name, std::span<const double> edges, std::size_t b, double min,
                             double range);

// "<name>=[<lo>,<hi>]" with both bounds as truncated_integer.
std::string integer_bin_label(const std::string& name, double lo, double hi);

// "<name>=<category>".
std::string category_label(const std::string& name, const std::string& category);

// ---- utilities ----

// The factor bin b takes from a column's factors: its own, or the mirrored bin's (nb - 1 - b) when
// the column does not correlate positively, so that a falling column gives its highest factor to
// its lowest bin (a NaN correlation takes the mirrored one).
inline double mirrored_factor(std::span<const double> factors, double corr, std::size_t b) {
    return factors[corr >= 0.0 ? b : factors.size() - 1 - b];
}

// Per bin, w x its mirrored factor; w is the column's weight (|corr|, or raised to a floor).
inline std::vector<double> bin_utilities(std::span<const double> factors, double corr, double w) {
    std::vector<double> u(factors.size());
    for (std::size_t b = 0; b < u.size(); ++b) u[b] = w * mirrored_factor(factors, corr, b);
    return u;
}

// How a store keeps its normalised utilities: the quotient itself, or rounded to six decimals
// (half away from zero).
enum class UtilityRounding : std::uint8_t { Exact, SixDecimals };

// Item utilities relative to the largest one, so that the best item has 1.0.
struct UtilityScale {
    UtilityRounding rounding = UtilityRounding::Exact;
    double top = 0.0;  // the largest utility seen above 0 (a NaN one is ignored); 0 before any

    void see(double u) {
        if (u > top) top = u;
    }
    // u / top (0 while top is not above 0), rounded as asked.
    double normalised(double u) const {
        const double rel = top > 0.0 ? u / top : 0.0;
        return rounding == UtilityRounding::SixDecimals ? std::round(1e6 * rel) / 1e6 : rel;
    }
};

}  // namespace tarsel

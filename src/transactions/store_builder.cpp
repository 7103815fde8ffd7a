/*
 * Writes what a store means: each column's kind marks, bin keys checked against the signed 32-bit
 * range, entered items, and the text of item labels. set_store_kinds sizes the three mark vectors
 * to p, and mark_precoded indexes them without a bound check, so it needs them to already hold
 * column j. enter_item builds the key from td.bkey_stride, so the stride must be set before any
 * item is entered.
 */
#include "transactions/store_builder.hpp"

#include <charconv>
#include <limits>
#include <stdexcept>
#include <utility>

namespace tarsel {

void set_store_kinds(TransactionDataCpp& td, std::int64_t p, std::span<const std::uint8_t> is_cat,
                     std::span<const std::uint8_t> is_int, const std::vector<bool>& is_precoded) {
    const auto pu = static_cast<std::size_t>(p);
    td.is_cat_v.assign(pu, false);
    td.is_int_v.assign(pu, false);
    td.is_precoded_v.assign(pu, false);
    for (std::size_t j = 0; j < pu; ++j) {
        // A pre-coded bit wins, so such a column keeps neither the categorical nor the integer
        // mark even when its mask bytes are set. An is_precoded shorter than p leaves the
        // remaining columns to the masks.
        if (j < is_precoded.size() && is_precoded[j]) {
            td.is_precoded_v[j] = true;
        } else {
            td.is_cat_v[j] = mask_flag(is_cat, static_cast<std::int64_t>(j));
            td.is_int_v[j] = mask_flag(is_int, static_cast<std::int64_t>(j));
        }
    }
}

void mark_precoded(TransactionDataCpp& td, std::size_t j) {
    td.is_cat_v[j] = false;
    td.is_int_v[j] = false;
    td.is_precoded_v[j] = true;
}

void check_bin_key_range(const std::string& name, std::int64_t j, std::int64_t nb, std::int64_t stride) {
    // A column with nb = 0 is never refused. Example: stride 10000, j = 3, nb = 300000 gives key
    // 3000000003, which is above 2147483647, so the call throws.
    if (nb > 0 && bin_key(nb, j, stride) > std::numeric_limits<std::int32_t>::max()) {
        throw std::overflow_error("column " + name + " (index " + std::to_string(j) + ") has " + std::to_string(nb) +
                                  " bins or categories, too many for the 32-bit bin key range");
    }
}

void enter_item(TransactionDataCpp& td, std::int32_t id, std::int64_t j, std::int64_t b, std::string label) {
    // emplace keeps an entry that already exists, so an id or bin key entered twice keeps its
    // first label or item.
    td.item_map.emplace(id, std::move(label));
    td.bn2id.emplace(store_bin_key(b, j, td.bkey_stride), id);
}

std::string fixed3(double v) {
    char buf[400];  // the longest double in fixed notation with 3 decimals is 313 characters
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
    // to_chars writes no terminating null, so the string is built from the range that ends at
    // res.ptr.
    return std::string(buf, res.ptr);
}

std::string truncated_integer(double v) {
    const double t = std::trunc(v);
    // -0.0 compares equal to 0.0, so -0.4 prints as "0" and not as "-0".
    if (t == 0.0) return "0";
    // Inside ±9.2e18 the truncated value fits int64, so the cast is defined. Beyond that range,
    // to_chars prints every integer digit of the double, so 1e20 prints as 100000000000000000000.
    if (t > -9.2e18 && t < 9.2e18) return std::to_string(static_cast<std::int64_t>(t));
    char buf[400];
    const auto res = std::to_chars(buf, buf + sizeof buf, t, std::chars_format::fixed, 0);
    return std::string(buf, res.ptr);
}

std::string bin_label(const std::string& name, double lo, double hi) {
    return name + "=[" + fixed3(lo) + "," + fixed3(hi) + "]";
}

std::string scaled_bin_label(const std::string& name, std::span<const double> edges, std::size_t b, double min,
                             double range) {
    // Example: edges {0, 0.5, 1}, b = 1, min 10 and range 4 give "=[12.000,14.000]". Because b + 1
    // is read, b can be at most edges.size() - 2.
    return bin_label(name, edges[b] * range + min, edges[b + 1] * range + min);
}

std::string integer_bin_label(const std::string& name, double lo, double hi) {
    return name + "=[" + truncated_integer(lo) + "," + truncated_integer(hi) + "]";
}

std::string category_label(const std::string& name, const std::string& category) { return name + "=" + category; }

}  // namespace tarsel

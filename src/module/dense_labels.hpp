// Dense renumbering of integer labels or codes, and the limit up to which a direct table indexed
// by the value is used instead of sorting. Both ways give the same numbers: the kept values
// numbered 0, 1, ... in ascending order. No pybind11 here.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarsel {

// The table limit of the preparation measures and the fused columns: a direct table while it
// stays within a small multiple of the n rows it is filled from (at least 65536 entries).
inline std::uint64_t direct_table_limit(std::size_t n) { return std::max<std::uint64_t>(65536, 4ull * n); }

// in[i] numbered densely into out[i] (the same span may be given for both): each value v with
// keep(v) gets the rank of v among the distinct kept values, every other value -1. Every kept value
// lies in lo .. hi; a direct table over that range is used while it has at most table_limit
// entries, the sorted distinct values otherwise. Returns the distinct kept values, ascending.
template <class Keep>
std::vector<std::int32_t> dense_renumber(std::span<const std::int32_t> in, std::span<std::int32_t> out,
                                         std::int64_t lo, std::int64_t hi, std::uint64_t table_limit, Keep&& keep) {
    std::vector<std::int32_t> values;
    const std::size_t n = in.size();
    const std::uint64_t range = hi < lo ? 0 : static_cast<std::uint64_t>(hi - lo) + 1;
    if (range <= table_limit) {
        std::vector<std::int32_t> map(static_cast<std::size_t>(range), -1);
        for (const std::int32_t v : in) {
            if (keep(v)) map[static_cast<std::size_t>(v - lo)] = 0;
        }
        for (std::size_t k = 0; k < map.size(); ++k) {
            if (map[k] != 0) continue;
            map[k] = static_cast<std::int32_t>(values.size());
            values.push_back(static_cast<std::int32_t>(static_cast<std::int64_t>(k) + lo));
        }
        for (std::size_t i = 0; i < n; ++i) {
            const std::int32_t v = in[i];
            out[i] = keep(v) ? map[static_cast<std::size_t>(v - lo)] : -1;
        }
        return values;
    }
    for (const std::int32_t v : in) {
        if (keep(v)) values.push_back(v);
    }
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t v = in[i];
        out[i] = keep(v) ? static_cast<std::int32_t>(std::lower_bound(values.begin(), values.end(), v) - values.begin())
                         : -1;
    }
    return values;
}

}  // namespace tarsel

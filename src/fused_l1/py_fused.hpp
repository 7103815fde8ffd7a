// Argument preparation shared by the fused module functions: table shape and dtype dispatch, the
// label checks, the candidate list and the memory texts. Binding side only: everything here needs
// the interpreter lock.
#pragma once

#include "module/py_common.hpp"

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "fused_l1/fused_types.hpp"
#include "fused_l1/l1_select.hpp"
#include "module/py_arrays.hpp"
#include "module/py_checks.hpp"

namespace tarsel_py {

inline constexpr const char* kOomAdaptiveSelect = "TARSEL native OOM during adaptive bin selection";
inline constexpr const char* kOomFusedL1 = "TARSEL native OOM during fused prepare_and_mine_l1";
inline constexpr const char* kOomFusedAdaptiveL1 = "TARSEL native OOM during fused adaptive prepare_and_mine_l1";
inline constexpr const char* kOomFixedNumericL1 = "TARSEL native OOM during fixed numeric prepare_and_mine_l1";

// Identity with NumPy's native float32 dtype object: a float32 of the other byte order is not one.
inline bool is_float32_array(const py::array& a) { return a.dtype().ptr() == py::dtype::of<float>().ptr(); }

// C-contiguous float32 without forced casting: a copy only when the layout is not C order.
inline f32c_uncast ensure_float32_c(const py::array& a) {
    f32c_uncast out = f32c_uncast::ensure(a);
    if (!out) throw std::invalid_argument("X_num float32 input must be C-contiguous");
    return out;
}

// C-contiguous float64, cast from any numeric dtype; no copy when it already is one.
inline f64c ensure_float64_c(const py::array& a) {
    f64c out = f64c::ensure(a);
    if (!out) throw std::invalid_argument("X_num must be convertible to a C-contiguous float64 array");
    return out;
}

// Runs fn(TableRef<float>) for a native float32 table, read in place when C-ordered, and
// fn(TableRef<double>) for every other dtype after the float64 conversion. The converted array
// lives until fn returns.
template <class F>
auto with_fused_table(const py::array& X_num, F&& fn) {
    if (is_float32_array(X_num)) {
        const f32c_uncast a = ensure_float32_c(X_num);
        return fn(tarsel::TableRef<float>{a.data(), static_cast<std::int64_t>(a.shape(0)),
                                          static_cast<std::int64_t>(a.shape(1))});
    }
    const f64c a = ensure_float64_c(X_num);
    return fn(tarsel::TableRef<double>{a.data(), static_cast<std::int64_t>(a.shape(0)),
                                       static_cast<std::int64_t>(a.shape(1))});
}

// One label per row: a 1-D y of at least n_rows entries (a longer y passes; its first n are read).
inline void check_labels_cover(const i64c& y, std::int64_t n_rows) {
    validate_1d_array(y, "y", -1);
    const auto have = static_cast<std::int64_t>(y.shape(0));
    if (have < n_rows) {
        throw std::invalid_argument("y has " + std::to_string(have) + " labels, fewer than the " +
                                    std::to_string(n_rows) + " rows of X_num");
    }
}

// The checks every fit starts with, in order: X_num 2-D with rows, K > 0 and G >= 0, then one label
// per row of X_num, none of them 2147483647 in its low 32 bits.
inline void check_fit_table(const py::array& X_num, const i64c& y, int K, double G) {
    validate_2d_shape(X_num, "X_num");
    validate_mining_params(K, 1, G);
    const auto n = static_cast<std::int64_t>(X_num.shape(0));
    check_labels_cover(y, n);
    tarsel::check_l1_label_range({y.data(), static_cast<std::size_t>(n)}, n);
}

// The first n_rows labels, read in place.
inline std::span<const std::int64_t> first_labels(const i64c& y, std::int64_t n_rows) {
    return {y.data(), static_cast<std::size_t>(n_rows)};
}

// Each element as a 32-bit integer, in order; then the list must be non-empty and every count at
// least 1 (a count below 1 has no bins of its own and could still be chosen).
inline std::vector<std::int32_t> read_candidates(const py::list& candidates) {
    std::vector<std::int32_t> out;
    out.reserve(candidates.size());
    for (const py::handle h : candidates) out.push_back(h.cast<std::int32_t>());
    if (out.empty()) throw std::invalid_argument("candidates must be non-empty");
    for (const std::int32_t c : out) {
        if (c < 1) throw std::invalid_argument("candidates must be >= 1, got " + std::to_string(c));
    }
    return out;
}

}  // namespace tarsel_py

// Binding-side argument checks, run with the interpreter lock held before any native work. Each
// raises ValueError (invalid_argument) unless noted; the texts of the first four are fixed here,
// the require_* checks take the calling function's own text, and require_ndim_standard keeps
// pybind11's. Which of the three dimension checks an argument gets is part of its function's
// interface, as its text is:
// - validate_*: "<name> must be 2-D, got 1-D" and its kin. prepare_transactions, the mining
//   functions, build_test_matrix(_csr), select_adaptive_bins and the prepare_and_mine_l1* fits.
// - require_ndim / require_1d_covering: the function's own sentence. The drex_* functions,
//   score_pair_candidates(_bounded), transform_pair_features, the pair cache's dataset key, and
//   the is_cat mask of the raw categorical readers.
// - require_ndim_standard: pybind11's "array has incorrect number of dimensions: 1; expected 2"
//   (ValueError from domain_error). strict_topk_filter_dense, strict_topk_filter_csc(64),
//   select_interaction_information_features and select_pair_aware_adaptive_bins.
#pragma once

#include "module/py_common.hpp"

#include <cstdint>
#include <string>

namespace tarsel_py {

// 2-D, sizes within the native range, at least one row (in this order); any layout, zero columns pass.
void validate_2d_shape(const py::array& a, const std::string& name);
// validate_2d_shape, then C-contiguous.
void validate_2d_array(const py::array& a, const std::string& name);
// 1-D; when expected >= 0 also exactly expected entries.
void validate_1d_array(const py::array& a, const std::string& name, std::int64_t expected);
// K > 0, L == -1 or L >= 1, G >= 0 (NaN passes).
void validate_mining_params(int K, int L, double G);

// invalid_argument(text) unless a has nd dimensions.
void require_ndim(const py::array& a, py::ssize_t nd, const char* text);
// invalid_argument(text) unless a's first dimension holds n entries.
void require_length(const py::array& a, std::int64_t n, const char* text);
// invalid_argument(text) unless a is 1-D with at least n entries (extra entries are the caller's to ignore).
void require_1d_covering(const py::array& a, std::int64_t n, const char* text);

// domain_error with pybind11's own text unless a has Dims dimensions: the check a view taken by
// unchecked<Dims>() makes, for arguments whose function has always refused with that text.
template <py::ssize_t Dims>
void require_ndim_standard(const py::array& a) {
    static_cast<void>(a.unchecked<std::uint8_t, Dims>());
}

}  // namespace tarsel_py

// The tree grower's operation table for a pair of columns: 0 |a - b|, 1 a - b, 2 a + b, 3 a x b,
// any other code NaN. The pair features elsewhere in the module number their operations otherwise.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace tarsel::drex_core {

// An operation by the code the tree dicts and the search's arrays carry. A code from outside the
// table is kept as it came (the enum holds every int32) and combines to NaN; None marks a split
// with no pair behind it.
enum class PairOp : std::int32_t { None = -1, AbsDifference = 0, Difference = 1, Sum = 2, Product = 3 };

inline constexpr std::int32_t pair_op_code(PairOp op) {
    return static_cast<std::int32_t>(op);
}
inline constexpr PairOp pair_op_from_code(std::int32_t code) {
    return static_cast<PairOp>(code);
}

inline std::vector<std::int32_t> pair_op_codes(std::span<const PairOp> ops) {
    std::vector<std::int32_t> codes;
    codes.reserve(ops.size());
    for (const PairOp op : ops) codes.push_back(pair_op_code(op));
    return codes;
}
inline std::vector<PairOp> pair_ops_from_codes(std::span<const std::int32_t> codes) {
    std::vector<PairOp> ops;
    ops.reserve(codes.size());
    for (const std::int32_t code : codes) ops.push_back(pair_op_from_code(code));
    return ops;
}

inline double pair_op_value(PairOp op, double a, double b) {
    switch (op) {
        case PairOp::AbsDifference: return std::fabs(a - b);
        case PairOp::Difference: return a - b;
        case PairOp::Sum: return a + b;
        case PairOp::Product: return a * b;
        default: return std::numeric_limits<double>::quiet_NaN();
    }
}

// A binarised source: 1 above its threshold, else 0 (NaN included).
inline double source_bit(double v, double threshold) { return v > threshold ? 1.0 : 0.0; }

namespace pair_ops_detail {

template <PairOp Op, bool Binarise>
void combine_rows(const double* a, const double* b, std::int64_t stride, std::int64_t n, double ta, double tb,
                  double* out) {
    for (std::int64_t r = 0; r < n; ++r) {
        double va = a[r * stride], vb = b[r * stride];
        if constexpr (Binarise) {
            va = source_bit(va, ta);
            vb = source_bit(vb, tb);
        }
        out[r] = pair_op_value(Op, va, vb);
    }
}

template <PairOp Op>
void combine_rows(bool binarise, const double* a, const double* b, std::int64_t stride, std::int64_t n, double ta,
                  double tb, double* out) {
    if (binarise) {
        combine_rows<Op, true>(a, b, stride, n, ta, tb, out);
    } else {
        combine_rows<Op, false>(a, b, stride, n, ta, tb, out);
    }
}

}  // namespace pair_ops_detail

// out[r] = op of rows r of two sources (a[r x stride], b[r x stride]), each first replaced by its
// bit above ta and tb when binarise: the value of a synthetic column, one loop per operation.
inline void combine_rows(PairOp op, bool binarise, const double* a, const double* b, std::int64_t stride,
                         std::int64_t n, double ta, double tb, double* out) {
    using pair_ops_detail::combine_rows;
    using enum PairOp;
    switch (op) {
        case AbsDifference: combine_rows<AbsDifference>(binarise, a, b, stride, n, ta, tb, out); break;
        case Difference: combine_rows<Difference>(binarise, a, b, stride, n, ta, tb, out); break;
        case Sum: combine_rows<Sum>(binarise, a, b, stride, n, ta, tb, out); break;
        case Product: combine_rows<Product>(binarise, a, b, stride, n, ta, tb, out); break;
        default: combine_rows<None>(binarise, a, b, stride, n, ta, tb, out); break;
    }
}

}  // namespace tarsel::drex_core

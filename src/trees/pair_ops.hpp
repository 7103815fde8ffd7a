// The tree grower's operation table for a pair of columns: 0 |a - b|, 1 a - b, 2 a + b, 3 a x b,
// any other code NaN. The pair features elsewhere in the module number their operations otherwise.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace tarsel::drex_core {

inline double pair_op_value(int op, double a, double b) {
    switch (op) {
        case 0: return std::fabs(a - b);
        case 1: return a - b;
        case 2: return a + b;
        case 3: return a * b;
        default: return std::numeric_limits<double>::quiet_NaN();
    }
}

// A binarised source: 1 above its threshold, else 0 (NaN included).
inline double source_bit(double v, double threshold) { return v > threshold ? 1.0 : 0.0; }

namespace pair_ops_detail {

template <int Op, bool Binarise>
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

template <int Op>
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
inline void combine_rows(int op, bool binarise, const double* a, const double* b, std::int64_t stride, std::int64_t n,
                         double ta, double tb, double* out) {
    using pair_ops_detail::combine_rows;
    switch (op) {
        case 0: combine_rows<0>(binarise, a, b, stride, n, ta, tb, out); break;
        case 1: combine_rows<1>(binarise, a, b, stride, n, ta, tb, out); break;
        case 2: combine_rows<2>(binarise, a, b, stride, n, ta, tb, out); break;
        case 3: combine_rows<3>(binarise, a, b, stride, n, ta, tb, out); break;
        default: combine_rows<-1>(binarise, a, b, stride, n, ta, tb, out); break;
    }
}

}  // namespace tarsel::drex_core

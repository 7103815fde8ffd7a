// The tree grower's operation table for a pair of columns: 0 |a - b|, 1 a - b, 2 a + b, 3 a x b,
// any other code NaN. The pair features elsewhere in the module number their operations otherwise.
#pragma once

#include <cmath>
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

}  // namespace tarsel::drex_core

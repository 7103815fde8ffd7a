// Rows ordered by a column's value, ascending, by an LSD radix sort on the values' order-preserving
// bit patterns (stable, so equal values keep row order). Only finite values are ordered; the
// callers route NaN and infinities themselves. No pybind11 here.
#pragma once

#include <cstdint>
#include <vector>

namespace tarsel::drex_core {

struct ValueRow {
    double value = 0.0;
    std::int64_t row = 0;
};

// Sorts items by value, ascending, stably; scratch is reused between calls.
void sort_by_value(std::vector<ValueRow>& items, std::vector<ValueRow>& scratch);

// Buffers of sort_values and distinct_finite_values, reused between calls.
struct SortScratch {
    std::vector<double> work, zeros;
    std::vector<std::uint64_t> keys, keys_scratch;
};

// Sorts plain values ascending (the order of sort_by_value, without rows to carry).
void sort_values(std::vector<double>& values, SortScratch& scratch);

// The distinct values of items sorted by value (equal as doubles, so -0.0 and 0.0 are one value).
void distinct_sorted_values(const std::vector<ValueRow>& items, std::vector<double>& out);

// The same for values sorted ascending: out receives them without repeats.
void distinct_sorted_values(const std::vector<double>& sorted, std::vector<double>& out);

// The distinct finite values among values[0 .. n-1], ascending, in out.
void distinct_finite_values(const double* values, std::int64_t n, SortScratch& scratch, std::vector<double>& out);

}  // namespace tarsel::drex_core

// The inputs every coder reads: a numeric table viewed in place (float or double, row-major) and the
// raw categorical cells with their presence bits. No Python here; the binding side fills them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarsel {

// A row-major table of n_rows x n_cols values of type T (float or double), read in place; at()
// widens a value exactly to double, so both instances compute alike.
template <class T>
struct TableView {
    const T* data = nullptr;
    std::int64_t n_rows = 0;
    std::int64_t n_cols = 0;

    const T* row(std::int64_t i) const {
        return data + static_cast<std::size_t>(i) * static_cast<std::size_t>(n_cols);
    }
    double at(std::int64_t i, std::int64_t j) const { return static_cast<double>(row(i)[j]); }
};

// Raw categorical cells, [column][row]: the category text, and whether the cell holds one (a
// cleared bit is a missing value). A column without data has two empty vectors.
using CatStrings = std::vector<std::vector<std::string>>;
using CatPresent = std::vector<std::vector<bool>>;

// One categorical column's cells; without data every cell is missing.
struct CatColumn {
    const std::vector<std::string>* strings = nullptr;
    const std::vector<bool>* present = nullptr;

    bool has_data() const { return strings != nullptr; }
    // At least n cells, or no data at all.
    bool covers(std::int64_t n) const {
        return !has_data() || (static_cast<std::int64_t>(strings->size()) >= n &&
                               static_cast<std::int64_t>(present->size()) >= n);
    }
    // The category of row i, or null when the cell is missing.
    const std::string* cell(std::int64_t i) const {
        if (!has_data() || !(*present)[static_cast<std::size_t>(i)]) return nullptr;
        return &(*strings)[static_cast<std::size_t>(i)];
    }
};

// Column j of the categorical input: it has data when both its strings and its presence bits are
// there and non-empty.
inline CatColumn cat_column(const CatStrings& strings, const CatPresent& present, std::int64_t j) {
    const auto ju = static_cast<std::size_t>(j);
    if (j < 0 || ju >= strings.size() || ju >= present.size()) return {};
    if (strings[ju].empty() || present[ju].empty()) return {};
    return {&strings[ju], &present[ju]};
}

}  // namespace tarsel

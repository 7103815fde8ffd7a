#include "pairs/strict_topk.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <numeric>
#include <span>
#include <stdexcept>
#include <type_traits>

#include "pairs/augmented_pair.hpp"
#include "pairs/cell_entropy.hpp"
#include "pairs/column_blocks.hpp"
#include "pairs/quantile_select.hpp"
#include "pairs/quantile_view.hpp"

namespace tarsel::augmented_pair {

namespace {

std::size_t idx(std::int64_t i) { return static_cast<std::size_t>(i); }

// 1 when the value is finite and above 0.5, else 0, from its bits: one unsigned range, tested
// without a branch so that a row of such tests vectorises. A positive value's bits order as the
// value does, +inf and NaN lie above the largest finite value, negative values wrap past it.
std::uint32_t indicator_on(float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    constexpr std::uint32_t kHalf = 0x3f000000U, kInf = 0x7f800000U;
    return b - (kHalf + 1) < kInf - (kHalf + 1) ? 1U : 0U;
}

double clamped(double gain) { return gain > 0.0 ? gain : 0.0; }

bool labelled(std::int64_t label, std::int64_t n_classes) { return label >= 0 && label < n_classes; }

// The gain of an indicator column from its rows that are on, per class: the other rows of each
// class are off (code 0, with the missing ones).
double indicator_gain(std::span<const std::int64_t> on, std::span<const std::int64_t> classes, std::int64_t n_rows,
                      double h_y) {
    const std::size_t k = classes.size();
    std::vector<std::int64_t> table(2 * k, 0), totals(2, 0);
    for (std::size_t l = 0; l < k; ++l) {
        table[k + l] = on[l];
        totals[1] += on[l];
        table[l] = classes[l] - on[l];
        totals[0] += table[l];
    }
    return clamped(h_y - conditional_entropy_from_table(table, totals, static_cast<std::int64_t>(k), n_rows));
}

std::vector<std::int64_t> class_counts(const std::int64_t* y, std::int64_t n_rows, std::int64_t n_classes) {
    std::vector<std::int64_t> classes(idx(n_classes), 0);
    for (std::int64_t r = 0; r < n_rows; ++r) {
        if (labelled(y[r], n_classes)) ++classes[idx(y[r])];
    }
    return classes;
}

// Keeps the top_k best columns, by score and then lower index, when 0 <= top_k < n_cols.
void keep_best(ColumnFilter& f, std::int64_t top_k) {
    const auto n = static_cast<std::int64_t>(f.scores.size());
    if (top_k < 0 || top_k >= n) return;
    std::vector<std::int64_t> order(idx(n));
    std::iota(order.begin(), order.end(), 0);
    const auto& s = f.scores;
    std::partial_sort(order.begin(), order.begin() + top_k, order.end(), [&](std::int64_t a, std::int64_t b) {
        return s[idx(a)] != s[idx(b)] ? s[idx(a)] > s[idx(b)] : a < b;
    });
    std::fill(f.keep.begin(), f.keep.end(), 0);
    for (std::int64_t t = 0; t < top_k; ++t) f.keep[idx(order[idx(t)])] = 1;
}

// The filter of both forms: the degenerate label cases (unscored() then runs in place of the
// scoring), then score_columns(h_y, class counts, scores), then the keep mask.
template <class ScoreColumns, class Unscored>
ColumnFilter filter_columns(std::int64_t n_rows, std::int64_t n_cols, const std::int64_t* y, std::int64_t n_classes,
                            std::int64_t top_k, ScoreColumns&& score_columns, Unscored&& unscored) {
    ColumnFilter f{std::vector<double>(idx(n_cols), 0.0), std::vector<std::uint8_t>(idx(n_cols), 1)};
    if (n_rows == 0 || n_cols == 0) {
        unscored();
        return f;
    }
    if (n_classes <= 1) {
        unscored();
        if (top_k >= 0 && top_k < n_cols) std::fill(f.keep.begin() + top_k, f.keep.end(), 0);
        return f;
    }
    // entropy_labels over these counts: the divisor is every row.
    const std::vector<std::int64_t> classes = class_counts(y, n_rows, n_classes);
    const double h_y = entropy_from_counts(classes, n_rows);
    if (h_y <= 0.0) {
        unscored();
        return f;
    }
    score_columns(h_y, classes, f.scores);
    keep_best(f, top_k);
    return f;
}

// Each row's class, n_classes for a row without one, so that counting a class is one increment
// among n_classes + 1 counters; packed Bits to a word, as few as the values allow. The rows of a
// sparse column lie far apart, so every look-up is a cache line of its own: at a bit or two per
// row the table of a million rows stays within the second-level cache.
template <unsigned Bits>
class RowClasses {
public:
    static constexpr unsigned kBits = Bits;

private:
    using Word = std::conditional_t<Bits == 32, std::uint32_t, std::uint64_t>;
    static constexpr std::size_t kPerWord = 8 * sizeof(Word) / Bits;
    static constexpr Word kMask = Bits == 32 ? ~Word{0} : (Word{1} << Bits) - 1;

public:
    RowClasses(const std::int64_t* y, std::int64_t n_rows, std::int64_t n_classes)
        : words_((idx(n_rows) + kPerWord - 1) / kPerWord, 0) {
        for (std::size_t w = 0; w < words_.size(); ++w) {
            const std::size_t first = w * kPerWord, rows = std::min(kPerWord, idx(n_rows) - first);
            Word word = 0;
            for (std::size_t i = 0; i < rows; ++i) {
                const std::int64_t label = y[first + i];
                const auto c = static_cast<Word>(labelled(label, n_classes) ? label : n_classes);
                word |= static_cast<Word>(c << (i * Bits));
            }
            words_[w] = word;
        }
    }

    std::size_t operator[](std::size_t r) const {
        return static_cast<std::size_t>((words_[r / kPerWord] >> ((r % kPerWord) * Bits)) & kMask);
    }

private:
    std::vector<Word> words_;
};

// fn(RowClasses<Bits>) at the fewest bits that hold every row's class value; classes counts the
// rows of each class.
template <class Fn>
void with_row_classes(const std::int64_t* y, std::int64_t n_rows, std::span<const std::int64_t> classes, Fn&& fn) {
    const auto n_classes = static_cast<std::int64_t>(classes.size());
    const bool unlabelled = std::accumulate(classes.begin(), classes.end(), std::int64_t{0}) < n_rows;
    const std::int64_t values = n_classes + (unlabelled ? 1 : 0);
    if (values <= 2) return fn(RowClasses<1>(y, n_rows, n_classes));
    if (values <= 4) return fn(RowClasses<2>(y, n_rows, n_classes));
    if (values <= 16) return fn(RowClasses<4>(y, n_rows, n_classes));
    if (values <= 256) return fn(RowClasses<8>(y, n_rows, n_classes));
    return fn(RowClasses<32>(y, n_rows, n_classes));
}

// Entries from .. to - 1 of column j; invalid_argument when its offsets decrease or leave 0 .. nnz.
template <class Index>
std::array<std::int64_t, 2> column_entries(const CscMatrix<Index>& m, std::int64_t j) {
    const auto from = static_cast<std::int64_t>(m.indptr[j]), to = static_cast<std::int64_t>(m.indptr[j + 1]);
    if (to < from || from < 0 || to > m.nnz) throw std::invalid_argument("Invalid CSC indptr.");
    return {from, to};
}

void throw_invalid_row() { throw std::invalid_argument("Invalid CSC row index."); }

template <class Index>
void check_row(const CscMatrix<Index>& m, std::int64_t e) {
    if (m.indices[e] < 0 || static_cast<std::int64_t>(m.indices[e]) >= m.n_rows) throw_invalid_row();
}

// The structure of every column, in order, for the calls that score none.
template <class Index>
void check_csc_columns(const CscMatrix<Index>& m) {
    for (std::int64_t j = 0; j < m.n_cols; ++j) {
        const auto [from, to] = column_entries(m, j);
        for (std::int64_t e = from; e < to; ++e) check_row(m, e);
    }
}

// Whether the rows of entries from .. to - 1 ascend strictly, in 0 .. n_rows - 1: then each row is
// stored once. A row out of range fails the check.
template <class Index>
bool rows_ascend(const CscMatrix<Index>& m, std::int64_t from, std::int64_t to) {
    if (from == to) return true;
    // Counted rather than searched for, so that the pass runs in vector lanes.
    std::size_t descents = 0;
    for (auto e = from + 1; e < to; ++e) descents += m.indices[e - 1] >= m.indices[e] ? 1U : 0U;
    if (descents != 0) return false;
    check_row(m, from);
    check_row(m, to - 1);
    return true;
}

// Per class value (n_classes + 1 of them, the last for rows without a class), the entries from ..
// to - 1 whose value is on, added to on; the rows are distinct and in range.
template <class Index, class Labels>
void count_on(const CscMatrix<Index>& m, const Labels& label, std::int64_t from, std::int64_t to,
              std::vector<std::int64_t>& on) {
    if constexpr (Labels::kBits <= 2) {
        // At most 4 class values: 16-bit fields of one register word count them, emptied before
        // any can overflow, so no count waits on a store.
        constexpr std::int64_t kRound = 65535;
        for (std::int64_t start = from; start < to; start += kRound) {
            std::uint64_t fields = 0;
            for (std::int64_t e = start; e < std::min(to, start + kRound); ++e) {
                fields += static_cast<std::uint64_t>(indicator_on(m.data[e])) << (16 * label[idx(m.indices[e])]);
            }
            for (std::size_t c = 0; c < on.size(); ++c) {
                on[c] += static_cast<std::int64_t>((fields >> (16 * c)) & 0xffff);
            }
        }
    } else {
        for (std::int64_t e = from; e < to; ++e) on[label[idx(m.indices[e])]] += indicator_on(m.data[e]);
    }
}

// Scores the columns of a CSC matrix from their stored entries, checking each column's structure
// as it comes: an indicator column in O(stored entries + classes), a coded one by a sorted view of
// its stored values with the rows it does not store as one run of zeros. A column whose rows
// ascend stores each row once and is read in place; any other is first summed row by row. Class
// counts are integers, so every score is the one of the dense column the matrix denotes.
template <class Index, class Labels>
class CscColumnScorer {
public:
    CscColumnScorer(const CscMatrix<Index>& m, const std::int64_t* y, std::int64_t n_classes, double h_y,
                    std::span<const std::int64_t> classes, const Labels& labels)
        : m_(m), y_(y), k_(n_classes), h_y_(h_y), classes_(classes), label_(labels) {}

    double indicator(std::int64_t from, std::int64_t to) {
        std::vector<std::int64_t> on(idx(k_) + 1, 0);
        if (rows_ascend(m_, from, to)) {
            count_on(m_, label_, from, to, on);
        } else {
            gather(from, to);
            for (std::size_t i = 0; i < rows_.size(); ++i) on[label_[idx(rows_[i])]] += indicator_on(sums_[i]);
        }
        return indicator_gain(std::span<const std::int64_t>(on).first(idx(k_)), classes_, m_.n_rows, h_y_);
    }

    double coded(std::int64_t from, std::int64_t to, std::int32_t bins) {
        values_.clear();
        if (rows_ascend(m_, from, to)) {
            rows_.assign(m_.indices + from, m_.indices + to);
            for (auto e = from; e < to; ++e) values_.push_back(static_cast<double>(m_.data[e]));
        } else {
            gather(from, to);
            for (const float v : sums_) values_.push_back(static_cast<double>(v));
        }
        view_.assign(values_, m_.n_rows - static_cast<std::int64_t>(rows_.size()), buffers_);
        const auto u = view_.distinct_count();
        if (!dense_table_fits(u, k_, static_cast<std::int64_t>(rows_.size()) + 1)) return expanded(bins);
        // Class counts per distinct value; the unstored rows are the zero run, non-finite stored
        // values fold into code 0 as missing codes do.
        const auto k = idx(k_);
        std::vector<std::int64_t> per_distinct(idx(u) * k, 0), missing(k, 0);
        std::vector<std::int64_t> unstored(classes_.begin(), classes_.end());
        const auto ranks = view_.ranks();
        for (std::size_t i = 0; i < rows_.size(); ++i) {
            const std::size_t label = label_[idx(rows_[i])];
            if (label == k) continue;
            --unstored[label];
            if (ranks[i] < 0) {
                ++missing[label];
            } else {
                ++per_distinct[idx(ranks[i]) * k + label];
            }
        }
        if (view_.zero_rank() >= 0) {
            for (std::size_t l = 0; l < k; ++l) per_distinct[idx(view_.zero_rank()) * k + l] += unstored[l];
        }
        std::vector<std::int64_t> running, table, totals;
        running_class_counts(per_distinct, k_, running);
        code_class_table(view_, running, k_, bins, table, totals);
        for (std::size_t l = 0; l < k; ++l) {
            table[l] += missing[l];
            totals[0] += missing[l];
        }
        return clamped(h_y_ - conditional_entropy_from_table(table, totals, k_, m_.n_rows));
    }

private:
    // The entries from .. to - 1 summed by row, each row checked: the rows in first-storage order
    // into rows_ and their float32 sums, in storage order, into sums_.
    void gather(std::int64_t from, std::int64_t to) {
        if (slot_.empty()) slot_.assign(idx(m_.n_rows), -1);
        rows_.clear();
        sums_.clear();
        for (auto e = from; e < to; ++e) {
            check_row(m_, e);
            const auto r = idx(m_.indices[e]);
            // Slots of earlier columns lie below this column's first entry.
            if (slot_[r] < from) {
                slot_[r] = from + static_cast<std::int64_t>(rows_.size());
                rows_.push_back(m_.indices[e]);
                sums_.push_back(0.0f);
            }
            sums_[idx(slot_[r] - from)] += m_.data[e];
        }
    }

    // The whole column as n_rows values, for a class table too large to hold by distinct value.
    double expanded(std::int32_t bins) {
        std::vector<double> column(idx(m_.n_rows), 0.0);
        for (std::size_t i = 0; i < rows_.size(); ++i) column[idx(rows_[i])] = values_[i];
        const std::vector<std::int32_t> codes = continuous_to_quantile_codes_fixed(column, bins);
        return clamped(discrete_ig(codes, y_, m_.n_rows, k_, h_y_));
    }

    const CscMatrix<Index>& m_;
    const std::int64_t* y_;
    std::int64_t k_;
    double h_y_;
    std::span<const std::int64_t> classes_;
    const Labels& label_;
    std::vector<std::int64_t> slot_;  // per row: where its sum went in the last gathered column
    std::vector<Index> rows_;
    std::vector<float> sums_;
    std::vector<double> values_;
    QuantileView view_;
    QuantileBuildBuffers buffers_;
};

// Counters of one row pass over the dense table: classes x columns within this many entries.
constexpr std::size_t kOnCounters = std::size_t{1} << 16;
// Rows counted per round into 32-bit counters.
constexpr std::size_t kOnRound = std::size_t{1} << 31;

// Per column and class ([j * n_classes + l]): the rows of that class whose value is on. The table is
// read row by row, a row's columns side by side into its class's counters, in column ranges whose
// counters stay within the cache.
std::vector<std::int64_t> rows_on_by_class(const float* X, std::int64_t n_rows, std::int64_t n_cols,
                                           const std::int64_t* y, std::int64_t n_classes) {
    const auto n = idx(n_rows), p = idx(n_cols), k = idx(n_classes);
    std::vector<std::int64_t> out(p * k, 0);
    const std::size_t width = std::max<std::size_t>(1, std::min(p, kOnCounters / k));
    std::vector<std::uint32_t> on;
    for (std::size_t j0 = 0; j0 < p; j0 += width) {
        const std::size_t w = std::min(width, p - j0);
        for (std::size_t from = 0; from < n; from += kOnRound) {
            const std::size_t to = std::min(n, from + kOnRound);
            on.assign(k * w, 0);
            for (std::size_t r = from; r < to; ++r) {
                if (!labelled(y[r], n_classes)) continue;
                const float* row = X + r * p + j0;
                std::uint32_t* count = on.data() + idx(y[r]) * w;
                for (std::size_t c = 0; c < w; ++c) count[c] += indicator_on(row[c]);
            }
            for (std::size_t l = 0; l < k; ++l) {
                for (std::size_t c = 0; c < w; ++c) out[(j0 + c) * k + l] += on[l * w + c];
            }
        }
    }
    return out;
}

// The counters of every column and class in one pass where they take no more than a dense table
// over the rows may; a column at a time otherwise.
void score_indicator_columns(const float* X, std::int64_t n_rows, std::int64_t n_cols, const std::int64_t* y,
                             std::int64_t n_classes, const std::uint8_t* discrete, double h_y,
                             std::span<const std::int64_t> classes, std::vector<double>& scores) {
    const auto indicator = [&](std::int64_t j) { return discrete[j] != 0; };
    const auto k = idx(n_classes);
    if (!dense_table_fits(n_cols, n_classes, n_rows)) {
        std::vector<std::int64_t> on(k);
        for_each_column_where(X, n_rows, n_cols, indicator, [&](std::int64_t j, std::span<const float> col) {
            std::fill(on.begin(), on.end(), 0);
            for (std::size_t r = 0; r < col.size(); ++r) {
                if (labelled(y[r], n_classes) && indicator_on(col[r]) != 0) ++on[idx(y[r])];
            }
            scores[idx(j)] = indicator_gain(on, classes, n_rows, h_y);
        });
        return;
    }
    if (std::none_of(discrete, discrete + n_cols, [](std::uint8_t d) { return d != 0; })) return;
    const std::vector<std::int64_t> on = rows_on_by_class(X, n_rows, n_cols, y, n_classes);
    for (std::int64_t j = 0; j < n_cols; ++j) {
        if (!indicator(j)) continue;
        scores[idx(j)] = indicator_gain(std::span<const std::int64_t>(on).subspan(idx(j) * k, k), classes, n_rows, h_y);
    }
}

// discrete_ig of each coded column: by selection, straight from the rows' codes, where the bin
// count allows; from the code vector otherwise.
void score_coded_columns(const float* X, std::int64_t n_rows, std::int64_t n_cols, const std::int64_t* y,
                         std::int64_t n_classes, const std::uint8_t* discrete, std::int32_t bins, double h_y,
                         std::vector<double>& scores) {
    std::vector<std::int32_t> codes(idx(n_rows));
    std::vector<double> values(idx(n_rows));
    QuantileCoder coder;
    const auto coded = [&](std::int64_t j) { return discrete[j] == 0; };
    for_each_column_where(X, n_rows, n_cols, coded, [&](std::int64_t j, std::span<const float> col) {
        if (codes_by_selection_pay(bins, col.size())) {
            const CutCodes& cut = coder.cut_codes(col, bins);
            const auto folded = [&](std::int64_t r) -> std::int64_t { return std::max(cut.code(idx(r), col), 0); };
            scores[idx(j)] =
                clamped(h_y - conditional_entropy_of_cells(n_rows, folded, y, n_classes, cut.count(), n_rows));
            return;
        }
        std::copy(col.begin(), col.end(), values.begin());  // non-finite values get code -1
        coder.codes(values, bins, codes);
        scores[idx(j)] = clamped(discrete_ig(codes, y, n_rows, n_classes, h_y));
    });
}

}  // namespace

ColumnFilter strict_topk_filter_dense_native(const float* X, std::int64_t n_rows, std::int64_t n_cols,
                                             const std::int64_t* y, std::int64_t n_classes,
                                             const std::uint8_t* discrete, std::int64_t top_k, std::int32_t max_bins) {
    const auto score = [&](double h_y, std::span<const std::int64_t> classes, std::vector<double>& scores) {
        score_indicator_columns(X, n_rows, n_cols, y, n_classes, discrete, h_y, classes, scores);
        score_coded_columns(X, n_rows, n_cols, y, n_classes, discrete, std::max(max_bins, 2), h_y, scores);
    };
    return filter_columns(n_rows, n_cols, y, n_classes, top_k, score, [] {});
}

template <class Index>
ColumnFilter strict_topk_filter_csc_native(const CscMatrix<Index>& m, const std::int64_t* y, std::int64_t n_classes,
                                           const std::uint8_t* discrete, std::int64_t top_k, std::int32_t max_bins) {
    const auto score = [&](double h_y, std::span<const std::int64_t> classes, std::vector<double>& scores) {
        const std::int32_t bins = std::max(max_bins, 2);
        with_row_classes(y, m.n_rows, classes, [&]<class Labels>(const Labels& labels) {
            CscColumnScorer<Index, Labels> scorer(m, y, n_classes, h_y, classes, labels);
            for (std::int64_t j = 0; j < m.n_cols; ++j) {
                const auto [from, to] = column_entries(m, j);
                scores[idx(j)] = discrete[j] != 0 ? scorer.indicator(from, to) : scorer.coded(from, to, bins);
            }
        });
    };
    return filter_columns(m.n_rows, m.n_cols, y, n_classes, top_k, score, [&] { check_csc_columns(m); });
}

template ColumnFilter strict_topk_filter_csc_native<std::int32_t>(const CscMatrix<std::int32_t>&, const std::int64_t*,
                                                                  std::int64_t, const std::uint8_t*, std::int64_t,
                                                                  std::int32_t);
template ColumnFilter strict_topk_filter_csc_native<std::int64_t>(const CscMatrix<std::int64_t>&, const std::int64_t*,
                                                                  std::int64_t, const std::uint8_t*, std::int64_t,
                                                                  std::int32_t);

}  // namespace tarsel::augmented_pair

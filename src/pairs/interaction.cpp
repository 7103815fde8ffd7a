#include "pairs/interaction.hpp"

#include <algorithm>
#include <numeric>
#include <optional>
#include <random>
#include <span>

#include "module/seeded_shuffle.hpp"
#include "pairs/augmented_pair.hpp"
#include "pairs/cell_entropy.hpp"
#include "pairs/column_blocks.hpp"
#include "pairs/quantile_select.hpp"

namespace tarsel::augmented_pair {

namespace {

constexpr std::int32_t kBins = 4;
constexpr std::size_t kPlanes = 4;  // one bit plane per code 0 .. 3
constexpr std::size_t kCells = kPlanes * kPlanes;

std::size_t idx(std::int64_t i) { return static_cast<std::size_t>(i); }

// The labelled rows grouped by class, each class on 64-bit words of its own, so that the words of
// one class count rows of that class only: the class tables of a pair come from popcounts of
// plane intersections, with no label read per row.
struct ClassLayout {
    std::int64_t n_classes = 0;
    std::int64_t labelled = 0;              // k, the rows with a label in range
    std::vector<std::int64_t> class_count;  // per class
    std::vector<std::size_t> word_begin;    // class l's words are [word_begin[l], word_begin[l + 1])
    std::vector<std::int64_t> bit;          // per row: its bit position, -1 without a label
    double h_y = 0.0;                       // entropy of the labelled rows' classes, over k
};

ClassLayout class_layout(const std::int64_t* y, std::int64_t n, std::int64_t n_classes) {
    ClassLayout L;
    L.n_classes = n_classes;
    L.class_count.assign(idx(n_classes), 0);
    for (std::int64_t r = 0; r < n; ++r) {
        if (y[r] >= 0 && y[r] < n_classes) ++L.class_count[idx(y[r])];
    }
    L.word_begin.assign(idx(n_classes) + 1, 0);
    std::vector<std::int64_t> next(idx(n_classes));
    for (std::size_t l = 0; l < idx(n_classes); ++l) {
        L.word_begin[l + 1] = L.word_begin[l] + (idx(L.class_count[l]) + 63) / 64;
        next[l] = static_cast<std::int64_t>(L.word_begin[l] * 64);
        L.labelled += L.class_count[l];
    }
    L.bit.assign(idx(n), -1);
    for (std::int64_t r = 0; r < n; ++r) {
        if (y[r] >= 0 && y[r] < n_classes) L.bit[idx(r)] = next[idx(y[r])]++;
    }
    L.h_y = L.labelled > 0 ? entropy_from_counts(L.class_count, L.labelled) : 0.0;
    return L;
}

struct CodedColumn {
    std::int32_t n_codes = 1;
    bool complete = true;  // no labelled row has code -1
    double marginal = 0.0;
};

// Every column's 4-bin codes as bit planes, word by word: plane word w of code c of column j at
// ((j * words) + w) * 4 + c. A row with code -1 or without a label is in no plane.
struct CodedTable {
    std::vector<CodedColumn> columns;
    std::size_t words = 0;
    std::vector<std::uint64_t> planes;

    const std::uint64_t* planes_of(std::int64_t j) const { return planes.data() + idx(j) * words * kPlanes; }
};

// The default x86-64 target has no popcount instruction (a library call per word); a second build
// of the hot loops for processors that have one is picked at load time.
#if defined(__GNUC__) && defined(__x86_64__)
#define TARSEL_POPCOUNT_CLONES __attribute__((target_clones("popcnt", "default")))
#else
#define TARSEL_POPCOUNT_CLONES
#endif

// table[c * n_classes + l] = rows of class l in plane c, for the codes c below n_codes: a class's
// rows have words of their own, so a plane's popcount over them is its class count.
TARSEL_POPCOUNT_CLONES void plane_class_table(const std::uint64_t* planes, const ClassLayout& L,
                                              std::int32_t n_codes, std::vector<std::int64_t>& table,
                                              std::vector<std::int64_t>& totals) {
    const auto k = idx(L.n_classes);
    table.assign(idx(n_codes) * k, 0);
    totals.assign(idx(n_codes), 0);
    for (std::size_t l = 0; l < k; ++l) {
        std::int64_t counts[kPlanes] = {};
        for (std::size_t w = L.word_begin[l]; w < L.word_begin[l + 1]; ++w) {
            for (std::size_t c = 0; c < kPlanes; ++c) counts[c] += __builtin_popcountll(planes[w * kPlanes + c]);
        }
        for (std::size_t c = 0; c < idx(n_codes); ++c) {
            table[c * k + l] = counts[c];
            totals[c] += counts[c];
        }
    }
}

// Sets the labelled rows' plane bits of one column, clears its complete flag when a labelled row
// has no code, and takes its marginal gain from the class counts of the planes' rows (the rows
// marginal_ig_skip_missing counts), counted from the planes once they are set.
template <class CodeOf>
void fill_planes(CodedColumn& c, std::uint64_t* planes, const ClassLayout& L, std::int64_t n, CodeOf code_of,
                 std::vector<std::int64_t>& table, std::vector<std::int64_t>& totals) {
    bool complete = true;
    for (std::size_t r = 0; r < idx(n); ++r) {
        const std::int64_t b = L.bit[r];
        if (b < 0) continue;
        const std::int32_t code = code_of(r);
        if (code < 0) {
            complete = false;
            continue;
        }
        planes[idx(b >> 6) * kPlanes + idx(code)] |= std::uint64_t{1} << (b & 63);
    }
    c.complete = complete;
    plane_class_table(planes, L, c.n_codes, table, totals);
    c.marginal = gain_from_table(table, totals, L.n_classes);
}

// Long columns: each block's columns are bucketed as their rows land in the block, so that the
// block is read again only where the cuts need values and where a cut shares a row's bucket.
void code_columns_by_selection(const double* X, std::int64_t n, std::int64_t p, const ClassLayout& L,
                               CodedTable& t) {
    const auto rows = idx(n), stride = idx(p);
    const auto block_width = idx(column_block_width<double>(n));
    std::vector<double> block, tile;
    std::vector<ValueBuckets> buckets(std::min(stride, block_width));
    std::vector<std::size_t> offsets;
    QuantileCoder coder;
    std::vector<std::int64_t> table, totals;
    for (std::size_t from = 0; from < stride; from += block_width) {
        offsets.resize(std::min(block_width, stride - from));
        std::iota(offsets.begin(), offsets.end(), std::size_t{0});
        for (std::size_t c = 0; c < offsets.size(); ++c) {
            const double* column = X + from + c;
            const auto range = ValueBuckets::sampled_range(rows, [&](std::size_t r) { return column[r * stride]; });
            buckets[c].start(range[0], range[1], rows);
        }
        fill_column_block(X, n, p, static_cast<std::int64_t>(from), offsets, tile, block,
                          [&](std::size_t c, std::size_t r0, std::span<const double> v) { buckets[c].take(r0, v); });
        for (std::size_t c = 0; c < offsets.size(); ++c) {
            buckets[c].finish();
            const std::span<const double> values(block.data() + c * rows, rows);
            const CutCodes& cut = coder.cut_codes(buckets[c], values, kBins);
            const std::size_t j = from + c;
            CodedColumn& col = t.columns[j];
            col.n_codes = cut.count();
            std::uint64_t* planes = t.planes.data() + j * t.words * kPlanes;
            fill_planes(col, planes, L, n, [&](std::size_t r) { return cut.code(r, values); }, table, totals);
        }
    }
}

CodedTable code_columns(const double* X, std::int64_t n, std::int64_t p, const ClassLayout& L) {
    CodedTable t;
    t.columns.resize(idx(p));
    t.words = L.word_begin.back();
    t.planes.assign(idx(p) * t.words * kPlanes, 0);
    if (codes_by_selection_pay(kBins, idx(n))) {  // no code vector: each row coded as its bits are set
        code_columns_by_selection(X, n, p, L, t);
        return t;
    }
    QuantileCoder coder;
    std::vector<std::int32_t> codes;
    std::vector<std::int64_t> table, totals;
    for_each_column(X, n, p, [&](std::int64_t j, std::span<const double> values) {
        coder.codes(values, kBins, codes);  // -1: not finite
        CodedColumn& c = t.columns[idx(j)];
        c.n_codes = code_count(codes);
        fill_planes(c, t.planes.data() + idx(j) * t.words * kPlanes, L, n, [&](std::size_t r) { return codes[r]; },
                    table, totals);
    });
    return t;
}

// counts[c * 4 + d] += popcount(a's plane c & b's plane d) over words [begin, end).
TARSEL_POPCOUNT_CLONES void and_popcounts(const std::uint64_t* a, const std::uint64_t* b, std::size_t begin,
                                          std::size_t end, std::uint64_t* counts) {
    std::uint64_t acc[kCells] = {};
    for (std::size_t w = begin; w < end; ++w) {
        for (std::size_t c = 0; c < kPlanes; ++c) {
            for (std::size_t d = 0; d < kPlanes; ++d) {
                const std::uint64_t both = a[w * kPlanes + c] & b[w * kPlanes + d];
                acc[c * kPlanes + d] += static_cast<std::uint64_t>(__builtin_popcountll(both));
            }
        }
    }
    for (std::size_t k = 0; k < kCells; ++k) counts[k] += acc[k];
}

// The class table of the pair's jointly coded labelled rows: cell code_a * 4 + code_b, n_classes
// counts per cell. Codes at or above a column's code count are empty, so the occupied cells come in
// the order of code_a * n_codes(b) + code_b.
void joint_table(const CodedTable& t, const ClassLayout& L, std::int64_t a, std::int64_t b,
                 std::vector<std::int64_t>& table) {
    const auto k = idx(L.n_classes);
    table.assign(kCells * k, 0);
    for (std::size_t l = 0; l < k; ++l) {
        std::uint64_t counts[kCells] = {};
        and_popcounts(t.planes_of(a), t.planes_of(b), L.word_begin[l], L.word_begin[l + 1], counts);
        for (std::size_t cell = 0; cell < kCells; ++cell) table[cell * k + l] = static_cast<std::int64_t>(counts[cell]);
    }
}

// Cell totals, and the table summed over one column's codes (the other column's class table).
struct TableSums {
    std::vector<std::int64_t> totals;      // per joint cell
    std::vector<std::int64_t> by_a, by_b;  // 4 cells x n_classes each
    std::vector<std::int64_t> tot_a, tot_b;
    std::vector<std::int64_t> classes;
    std::int64_t rows = 0;
};

TableSums table_sums(const std::vector<std::int64_t>& table, std::size_t k) {
    TableSums s;
    s.totals.assign(kCells, 0);
    s.by_a.assign(kPlanes * k, 0);
    s.by_b.assign(kPlanes * k, 0);
    s.tot_a.assign(kPlanes, 0);
    s.tot_b.assign(kPlanes, 0);
    s.classes.assign(k, 0);
    for (std::size_t c = 0; c < kPlanes; ++c) {
        for (std::size_t d = 0; d < kPlanes; ++d) {
            for (std::size_t l = 0; l < k; ++l) {
                const std::int64_t v = table[(c * kPlanes + d) * k + l];
                s.totals[c * kPlanes + d] += v;
                s.by_a[c * k + l] += v;
                s.by_b[d * k + l] += v;
                s.tot_a[c] += v;
                s.tot_b[d] += v;
                s.classes[l] += v;
                s.rows += v;
            }
        }
    }
    return s;
}

// The interaction information of a pair, or none. Two complete columns: the joint gain over all k
// labelled rows, clamped at 0, minus the whole-column marginal gains. Otherwise all three terms on
// the jointly coded rows, each clamped at 0.
std::optional<double> interaction_information(const CodedColumn& a, const CodedColumn& b,
                                              const std::vector<std::int64_t>& table, const ClassLayout& L) {
    const std::int64_t k = L.n_classes;
    const TableSums s = table_sums(table, idx(k));
    if (a.complete && b.complete) {
        if (L.labelled <= 2 || L.h_y <= 0.0) return std::nullopt;
        const double joint = L.h_y - conditional_entropy_from_table(table, s.totals, k, L.labelled);
        return std::max(joint, 0.0) - a.marginal - b.marginal;
    }
    const std::int64_t rows = s.rows;
    if (rows <= 2) return std::nullopt;
    const double h = entropy_from_counts(s.classes, rows);
    if (h <= 0.0) return std::nullopt;
    const double joint = h - conditional_entropy_from_table(table, s.totals, k, rows);
    const double gain_a = h - conditional_entropy_from_table(s.by_a, s.tot_a, k, rows);
    const double gain_b = h - conditional_entropy_from_table(s.by_b, s.tot_b, k, rows);
    return std::max(joint, 0.0) - std::max(gain_a, 0.0) - std::max(gain_b, 0.0);
}

// Best score and partner of every column over the pairs a < b that touch an eligible column; a
// column moves to a partner only on a strictly larger score, so an earlier pair keeps ties.
std::vector<InteractionScore> best_partners(const CodedTable& t, const ClassLayout& L,
                                            const std::vector<bool>& eligible) {
    const auto p = static_cast<std::int64_t>(t.columns.size());
    std::vector<InteractionScore> s(idx(p));
    for (std::int64_t j = 0; j < p; ++j) {
        s[idx(j)].column = j;
        s[idx(j)].marginal_ig = t.columns[idx(j)].marginal;
    }
    std::vector<std::int64_t> table;
    for (std::int64_t a = 0; a < p; ++a) {
        for (std::int64_t b = a + 1; b < p; ++b) {
            if (!eligible[idx(a)] && !eligible[idx(b)]) continue;
            joint_table(t, L, a, b, table);
            const std::optional<double> ii = interaction_information(t.columns[idx(a)], t.columns[idx(b)], table, L);
            if (!ii) continue;
            if (*ii > s[idx(a)].score) {
                s[idx(a)].score = *ii;
                s[idx(a)].best_partner = b;
            }
            if (*ii > s[idx(b)].score) {
                s[idx(b)].score = *ii;
                s[idx(b)].best_partner = a;
            }
        }
    }
    return s;
}

std::vector<InteractionScore> ranked(std::vector<InteractionScore> s, const std::vector<std::string>& names,
                                     std::int64_t aug_feature_size) {
    const auto before = [&](const InteractionScore& x, const InteractionScore& y) {
        if (x.score != y.score) return x.score > y.score;
        if (x.marginal_ig != y.marginal_ig) return x.marginal_ig > y.marginal_ig;
        return names[idx(x.column)] < names[idx(y.column)];
    };
    const auto p = static_cast<std::int64_t>(s.size());
    const std::int64_t take = std::clamp<std::int64_t>(aug_feature_size, 0, p);
    if (aug_feature_size < p) {
        std::partial_sort(s.begin(), s.begin() + take, s.end(), before);
        s.resize(idx(take));
    } else {
        std::sort(s.begin(), s.end(), before);
    }
    return s;
}

}  // namespace

std::vector<bool> partner_eligible_columns(std::int64_t p, std::int64_t partner_size) {
    if (!(partner_size > 0 && partner_size < p)) return std::vector<bool>(idx(p), true);
    std::vector<std::int64_t> order(idx(p));
    std::iota(order.begin(), order.end(), 0);
    std::mt19937 engine(0);
    seeded_shuffle(order, engine);
    std::vector<bool> eligible(idx(p), false);
    for (std::int64_t i = 0; i < partner_size; ++i) eligible[idx(order[idx(i)])] = true;
    return eligible;
}

std::vector<InteractionScore> select_interaction_information_native(const double* X, const std::int64_t* y,
                                                                    std::int64_t n, std::int64_t p,
                                                                    std::int64_t n_classes,
                                                                    const std::vector<std::string>& col_names,
                                                                    std::int64_t aug_feature_size,
                                                                    std::int64_t partner_size) {
    if (n <= 0 || p <= 0 || aug_feature_size <= 0) return {};
    const ClassLayout layout = class_layout(y, n, n_classes);
    const CodedTable coded = code_columns(X, n, p, layout);
    const std::vector<bool> eligible = partner_eligible_columns(p, partner_size);
    return ranked(best_partners(coded, layout, eligible), col_names, aug_feature_size);
}

}  // namespace tarsel::augmented_pair

#include "pairs/pair_candidates.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <new>
#include <span>
#include <utility>

#include "module/sizes.hpp"
#include "pairs/augmented_pair.hpp"
#include "pairs/value_sort.hpp"

namespace tarsel::augmented_pair {

namespace {

constexpr std::int64_t kMaxBins = 12;

struct OpText {
    const char* prefix;
    const char* word;
};

constexpr std::array<OpText, 5> kOpText{{
    {"augmented_pair_prod__", "product"},
    {"augmented_pair_absdiff__", "absolute_difference"},
    {"augmented_pair_sum__", "sum"},
    {"augmented_pair_diff__", "signed_difference"},
    {"augmented_pair_unknown__", "unknown"},
}};

const OpText& op_text(std::uint8_t op) { return kOpText[std::min<std::size_t>(op, kPairOpCount)]; }

std::size_t idx(std::int64_t i) { return static_cast<std::size_t>(i); }

// Adds to counts (n_classes of them) the rows whose label lies in 0 .. n_classes - 1. Up to 3
// classes, 16-bit fields of one register word count them (a fourth field takes the other rows),
// emptied before any can overflow, so that no count waits on the store of the one before.
void add_class_counts(std::span<const KeyedValue> rows, std::int64_t n_classes, std::int64_t* counts) {
    const auto k = static_cast<std::uint64_t>(n_classes);
    if (k > 3) {
        for (const auto& r : rows) {
            if (r.payload >= 0 && r.payload < n_classes) ++counts[idx(r.payload)];
        }
        return;
    }
    constexpr std::size_t kRound = 65535;
    for (std::size_t start = 0; start < rows.size(); start += kRound) {
        const std::size_t end = std::min(rows.size(), start + kRound);
        std::uint64_t fields = 0;
        for (std::size_t i = start; i < end; ++i) {
            const auto label = static_cast<std::uint64_t>(rows[i].payload);  // a negative one wraps above k
            fields += std::uint64_t{1} << (16 * (label < k ? label : 3));
        }
        for (std::size_t l = 0; l < k; ++l) counts[l] += static_cast<std::int64_t>((fields >> (16 * l)) & 0xffff);
    }
}

// One operation's available values in row order: with up to 3 classes their keys, the class code
// of each row (its label, or n_classes for a row without one) and the sign-and-exponent patterns
// the keys use (one slot more for non-finite values); with more classes (key, label) records.
struct OpValues {
    std::vector<std::uint64_t> keys;
    std::vector<std::uint8_t> codes;
    std::vector<std::uint8_t> patterns;
    std::vector<KeyedValue> records;
    std::size_t count = 0;
};

// One pair's values: the product, the signed difference (the absolute difference is available on
// the same rows) and the sum, with the row-order sum of the values of each of the four operations.
struct PairValueLists {
    bool coded;
    OpValues prod, diff, sum;
    std::array<double, kPairOpCount> total{};

    PairValueLists(std::int64_t n_rows, std::int64_t n_classes) : coded(n_classes <= 3) {
        for (OpValues* v : {&prod, &diff, &sum}) {
            if (coded) {
                v->keys.resize(idx(n_rows));
                v->codes.resize(idx(n_rows));
                v->patterns.resize(PackedSortedKeys::kPatterns + 1);
            } else {
                v->records.resize(idx(n_rows));
            }
        }
    }

    OpValues& of(int op) { return op == kPairProduct ? prod : (op == kPairSum ? sum : diff); }
    std::size_t count(int op) { return of(op).count; }
};

// Appends v at slot n of out when it is finite; the slot is written either way (no branch), and so
// is a pattern: a store without a load, so that consecutive rows of one pattern do not wait on
// each other.
template <bool Coded>
inline bool take(OpValues& out, std::size_t& n, double v, std::int64_t label, std::uint8_t code) {
    const std::uint64_t key = order_key(v);
    const bool ok = is_finite_value(v);
    if constexpr (Coded) {
        out.keys[n] = key;
        out.codes[n] = code;
        out.patterns[ok ? PackedSortedKeys::pattern(key) : PackedSortedKeys::kPatterns] = 1;
    } else {
        out.records[n] = {key, label};
    }
    n += ok;
    return ok;
}

// Row r's value of column col, the rows read ahead so that the strided loads overlap.
struct ColumnReader {
    const double* X;
    std::int64_t n_rows;
    std::int64_t n_cols;

    static constexpr std::int64_t kAhead = 16;

    double at(std::int64_t r, std::int64_t col) const {
        if (r + kAhead < n_rows) __builtin_prefetch(X + idx(r + kAhead) * idx(n_cols) + idx(col));
        return X[idx(r) * idx(n_cols) + idx(col)];
    }
};

// a: column left, copied once for all its pairs.
template <bool Coded>
void collect_values(const ColumnReader& X, const std::vector<double>& a, const std::int64_t* y, std::int64_t n_classes,
                    std::int64_t right, PairValueLists& lists) {
    std::size_t np = 0, nd = 0, ns = 0;
    double t_prod = 0.0, t_abs = 0.0, t_sum = 0.0, t_diff = 0.0;
    if constexpr (Coded) {
        for (OpValues* v : {&lists.prod, &lists.diff, &lists.sum}) std::fill(v->patterns.begin(), v->patterns.end(), 0);
    }
    const auto k = static_cast<std::uint64_t>(n_classes);
    for (std::int64_t r = 0; r < X.n_rows; ++r) {
        const double va = a[idx(r)], vb = X.at(r, right);
        if (!is_finite_value(va) || !is_finite_value(vb)) continue;
        const double prod = va * vb, diff = va - vb, sum = va + vb;
        const auto label = static_cast<std::uint64_t>(y[r]);  // a negative one wraps above k
        const auto code = static_cast<std::uint8_t>(label < k ? label : k);
        if (take<Coded>(lists.prod, np, prod, y[r], code)) t_prod += prod;
        if (take<Coded>(lists.diff, nd, diff, y[r], code)) {
            t_abs += std::abs(diff);
            t_diff += diff;
        }
        if (take<Coded>(lists.sum, ns, sum, y[r], code)) t_sum += sum;
    }
    lists.prod.count = np;
    lists.diff.count = nd;
    lists.sum.count = ns;
    lists.total = {t_prod, t_abs, t_sum, t_diff};
}

void collect_pair_values(const ColumnReader& X, const std::vector<double>& a, const std::int64_t* y,
                         std::int64_t n_classes, std::int64_t right, PairValueLists& lists) {
    if (lists.coded) {
        collect_values<true>(X, a, y, n_classes, right, lists);
    } else {
        collect_values<false>(X, a, y, n_classes, right, lists);
    }
}

// Sorted rows as (key, label) records; a row's ordinal is its key.
struct RecordView {
    std::span<const KeyedValue> rows;

    std::size_t size() const { return rows.size(); }
    std::uint64_t key(std::size_t i) const { return rows[i].key; }
    std::uint64_t ordinal(std::size_t i) const { return rows[i].key; }
    std::uint64_t key_of(std::uint64_t ordinal) const { return ordinal; }
    void add_classes(std::size_t from, std::size_t to, std::int64_t n_classes, std::int64_t* counts) const {
        add_class_counts(rows.subspan(from, to - from), n_classes, counts);
    }
};

// Sorted packed keys with the class code of each row (n_classes for a row without a class), for
// at most 3 classes: 16-bit fields of one register word count them, as add_class_counts does.
struct PackedView {
    const PackedSortedKeys& keys;

    std::size_t size() const { return keys.size(); }
    std::uint64_t key(std::size_t i) const { return keys.key(i); }
    std::uint64_t ordinal(std::size_t i) const { return keys.ordinal(i); }
    std::uint64_t key_of(std::uint64_t ordinal) const { return keys.key_of_ordinal(ordinal); }
    void add_classes(std::size_t from, std::size_t to, std::int64_t n_classes, std::int64_t* counts) const {
        constexpr std::size_t kRound = 65535;
        for (std::size_t start = from; start < to; start += kRound) {
            const std::size_t end = std::min(to, start + kRound);
            std::uint64_t fields = 0;
            for (std::size_t i = start; i < end; ++i) fields += std::uint64_t{1} << (16 * keys.code(i));
            for (std::size_t l = 0; l < idx(n_classes); ++l) {
                counts[l] += static_cast<std::int64_t>((fields >> (16 * l)) & 0xffff);
            }
        }
    }
};

// The first position of the sorted view whose key is not below key (above key: past it).
template <class View>
std::size_t first_position(const View& sorted, std::uint64_t key, bool past) {
    std::size_t lo = 0, hi = sorted.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        const std::uint64_t at = sorted.key(mid);
        if (at < key || (past && at == key)) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// Per kBlock-th position of the sorted rows: the class counts of the rows before it and how many
// distinct values they hold, taken in one pass; the counts below any position, and the t-th
// distinct value, then take at most kBlock rows more.
class SortedCheckpoints {
public:
    static constexpr std::size_t kBlock = 64;

    template <class View>
    void build(const View& sorted, std::int64_t n_classes) {
        k_ = idx(n_classes);
        const std::size_t m = sorted.size();
        at_.assign(k_, 0);
        distinct_before_.clear();
        std::size_t u = 0;
        std::uint64_t previous = 0;
        for (std::size_t from = 0; from < m; from += kBlock) {
            distinct_before_.push_back(u);
            const std::size_t to = std::min(m, from + kBlock);
            for (std::size_t i = from; i < to; ++i) {
                const std::uint64_t o = sorted.ordinal(i);
                u += (i == 0 || o != previous) ? 1 : 0;
                previous = o;
            }
            if (to - from < kBlock) continue;
            const std::size_t last = at_.size() - k_;
            at_.insert(at_.end(), at_.begin() + static_cast<std::ptrdiff_t>(last), at_.end());
            sorted.add_classes(from, to, n_classes, at_.data() + last + k_);
        }
        distinct_ = u;
    }

    std::size_t distinct() const { return distinct_; }

    // The class counts of the rows before position, added to out (n_classes values) with sign.
    template <class View>
    void add_below(const View& sorted, std::size_t position, std::int64_t sign, std::int64_t* out) const {
        const std::size_t block = position / kBlock;
        scratch_.assign(at_.begin() + static_cast<std::ptrdiff_t>(block * k_),
                        at_.begin() + static_cast<std::ptrdiff_t>((block + 1) * k_));
        sorted.add_classes(block * kBlock, position, static_cast<std::int64_t>(k_), scratch_.data());
        for (std::size_t l = 0; l < k_; ++l) out[l] += sign * scratch_[l];
    }

    // The key of the t-th smallest distinct value, t < distinct().
    template <class View>
    std::uint64_t distinct_key(const View& sorted, std::size_t t) const {
        const auto block = static_cast<std::size_t>(
            std::upper_bound(distinct_before_.begin(), distinct_before_.end(), t) - distinct_before_.begin() - 1);
        std::size_t seen = distinct_before_[block];
        for (std::size_t i = block * kBlock;; ++i) {
            if (i == 0 || sorted.ordinal(i) != sorted.ordinal(i - 1)) {
                if (seen == t) return sorted.key(i);
                ++seen;
            }
        }
    }

private:
    std::size_t k_ = 0, distinct_ = 0;
    std::vector<std::int64_t> at_;                // (full blocks + 1) x n_classes
    std::vector<std::size_t> distinct_before_;    // per block
    mutable std::vector<std::int64_t> scratch_;
};

// The distinct absolute values, as keys ascending, of the signed values whose keys are given
// ascending: the negative ones read backwards (a negative value's absolute value has the
// complement of its key) merged with the rest, equal keys then kept once. Each step of a merge
// waits on the one before, so two run side by side: one from the smallest absolute values up, one
// from the largest down, each picking without a branch, which side gives the next key being a coin
// toss. Where the two meet, equal keys from the two sides may go either way: the same key is
// written whichever side gives it.
void distinct_absolute_keys(std::span<const std::uint64_t> keys, std::vector<std::uint64_t>& merged,
                            std::vector<std::uint64_t>& out) {
    const std::size_t n = keys.size();
    const auto split =
        static_cast<std::size_t>(std::lower_bound(keys.begin(), keys.end(), order_key(0.0)) - keys.begin());
    merged.resize(n);
    constexpr std::uint64_t kAbove = ~std::uint64_t{0};
    // Ascending from the split: negatives down from split - 1, the rest up from split.
    std::size_t up_neg = split, up_pos = split;
    // Descending from the ends: negatives up from 0, the rest down from n - 1 (down_pos one past).
    std::size_t down_neg = 0, down_pos = n;
    const std::size_t half = n / 2;
    for (std::size_t t = 0; t < half; ++t) {
        const std::uint64_t a = up_neg > 0 ? ~keys[up_neg - 1] : kAbove;
        const std::uint64_t b = up_pos < n ? keys[up_pos] : kAbove;
        const bool from_neg = a <= b;
        merged[t] = from_neg ? a : b;
        up_neg -= from_neg ? 1 : 0;
        up_pos += from_neg ? 0 : 1;
        const std::uint64_t c = down_neg < split ? ~keys[down_neg] : 0;
        const std::uint64_t d = down_pos > split ? keys[down_pos - 1] : 0;
        const bool from_pos = d >= c;
        merged[n - 1 - t] = from_pos ? d : c;
        down_pos -= from_pos ? 1 : 0;
        down_neg += from_pos ? 0 : 1;
    }
    if (n % 2 == 1) {  // the middle key: what the ascending merge would take next
        const std::uint64_t a = up_neg > 0 ? ~keys[up_neg - 1] : kAbove;
        const std::uint64_t b = up_pos < n ? keys[up_pos] : kAbove;
        merged[half] = std::min(a, b);
    }
    out.resize(n);
    std::size_t u = 0;
    for (std::size_t i = 0; i < n; ++i) {
        out[u] = merged[i];
        u += (i == 0 || merged[i] != merged[i - 1]) ? 1 : 0;
    }
    out.resize(u);
}

// The kept edges of B equal-frequency bins over the u distinct values (value_at(t) the t-th
// smallest): positions j (u - 1) / B, interpolated between neighbours, an edge equal to the one
// before it dropped.
template <class ValueAt>
std::vector<double> binning_edges(std::int64_t u, ValueAt value_at, std::int64_t bins) {
    const double span = static_cast<double>(u - 1);
    std::vector<double> edges;
    for (std::int64_t j = 0; j <= bins; ++j) {
        const double pos = (static_cast<double>(j) * span) / static_cast<double>(bins);
        const double lo = std::floor(pos);
        const double frac = pos - lo;
        const double e = frac * value_at(static_cast<std::size_t>(std::ceil(pos))) +
                         (1.0 - frac) * value_at(static_cast<std::size_t>(lo));
        if (edges.empty() || e != edges.back()) edges.push_back(e);
    }
    return edges;
}

struct BinnedGain {
    double ig = 0.0;
    std::vector<double> edges;
};

// The best gain above 0 over B = 2 .. min(u, 12), the smaller B on ties. value_at(t) is the t-th
// smallest distinct value and add_below(e, counts) adds the class counts of the values below e; a
// value's code counts the interior edges at or below it, so a cell holds the values from one
// interior edge up to the next. classes: the class counts of all m values.
template <class ValueAt, class AddBelow>
BinnedGain best_binned_gain(std::int64_t u, ValueAt value_at, AddBelow add_below, std::span<const std::int64_t> classes,
                            std::int64_t m, double h_y) {
    BinnedGain best;
    if (u < 2) return best;
    const std::size_t k = classes.size();
    std::vector<std::int64_t> below, table, totals;
    for (std::int64_t bins = 2; bins <= std::min(u, kMaxBins); ++bins) {
        std::vector<double> edges = binning_edges(u, value_at, bins);
        if (edges.size() < 3) continue;
        std::vector<double> interior(edges.begin() + 1, edges.end() - 1);
        std::sort(interior.begin(), interior.end());
        const std::size_t cells = interior.size() + 1;
        below.assign((cells + 1) * k, 0);
        for (std::size_t c = 1; c < cells; ++c) add_below(interior[c - 1], below.data() + c * k);
        std::copy(classes.begin(), classes.end(), below.begin() + static_cast<std::ptrdiff_t>(cells * k));
        table.assign(cells * k, 0);
        totals.assign(cells, 0);
        for (std::size_t c = 0; c < cells; ++c) {
            for (std::size_t l = 0; l < k; ++l) {
                table[c * k + l] = below[(c + 1) * k + l] - below[c * k + l];
                totals[c] += table[c * k + l];
            }
        }
        const double gain = h_y - conditional_entropy_from_table(table, totals, static_cast<std::int64_t>(k), m);
        if (gain > best.ig) {
            best.ig = gain;
            best.edges = std::move(edges);
        }
    }
    return best;
}

// The binnings of an operation's own sorted values.
template <class View>
BinnedGain sorted_gain(const View& sorted, const SortedCheckpoints& c, std::span<const std::int64_t> classes,
                       double h_y) {
    const auto value_at = [&](std::size_t t) { return from_order_key(c.distinct_key(sorted, t)); };
    const auto add_below = [&](double e, std::int64_t* out) {
        c.add_below(sorted, first_position(sorted, order_key(e), false), 1, out);
    };
    return best_binned_gain(static_cast<std::int64_t>(c.distinct()), value_at, add_below, classes,
                            static_cast<std::int64_t>(sorted.size()), h_y);
}

// The binnings of the absolute values of the sorted signed values: the absolute values below e > 0
// are the signed ones strictly between -e and e.
template <class View>
BinnedGain absolute_gain(const View& signed_sorted, const SortedCheckpoints& c, std::vector<std::uint64_t>& keys,
                         std::vector<std::uint64_t>& merged, std::vector<std::uint64_t>& absolute,
                         std::span<const std::int64_t> classes, double h_y) {
    // The keys read out once: the merge then waits on plain loads.
    keys.resize(signed_sorted.size());
    for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = signed_sorted.key(i);
    distinct_absolute_keys(keys, merged, absolute);
    const auto value_at = [&](std::size_t t) { return from_order_key(absolute[t]); };
    const auto add_below = [&](double e, std::int64_t* out) {
        if (!(e > 0.0)) return;
        c.add_below(signed_sorted, first_position(signed_sorted, order_key(e), false), 1, out);
        c.add_below(signed_sorted, first_position(signed_sorted, order_key(-e), true), -1, out);
    };
    return best_binned_gain(static_cast<std::int64_t>(absolute.size()), value_at, add_below, classes,
                            static_cast<std::int64_t>(signed_sorted.size()), h_y);
}

struct BinScratch {
    SortScratch prod, diff, sum;  // one per list, as a sorted view may lie in its list's scratch
    PackedSortedKeys packed, packed_diff;
    SortedCheckpoints checkpoints, checkpoints_diff;
    std::vector<std::uint64_t> keys, merged, absolute;
    std::vector<std::int64_t> classes;
};

// One pair's value lists, each sorted when its binning first needs it: as packed keys where the
// class count and the values allow, as records otherwise. The signed difference is sorted and
// described once for both differences.
class PairSortedValues {
    struct List {
        bool packed_tried = false, packed = false, sorted = false;
        std::span<const KeyedValue> records;  // the sorted rows, when not packed
    };

public:
    PairSortedValues(PairValueLists& lists, BinScratch& s, std::int64_t n_classes)
        : lists_(lists), s_(s), n_classes_(n_classes) {}

    // The class counts of the operation's rows into classes (n_classes values); packing the
    // values counts them on the way.
    void count_classes(int op, std::vector<std::int64_t>& classes) {
        classes.assign(idx(n_classes_), 0);
        const bool diff = op == kPairAbsDiff || op == kPairDiff;
        List& list = diff ? diff_ : one_;
        PackedSortedKeys& packed = diff ? s_.packed_diff : s_.packed;
        if (!diff || !list.packed_tried) {
            list = List{};
            list.packed = pack(lists_.of(op), packed);
            list.packed_tried = true;
        }
        if (list.packed) {
            for (std::size_t l = 0; l < classes.size(); ++l) {
                classes[l] = packed.code_count(static_cast<std::uint32_t>(l));
            }
        } else if (lists_.coded) {
            const OpValues& v = lists_.of(op);
            for (std::size_t i = 0; i < v.count; ++i) {
                if (v.codes[i] < n_classes_) ++classes[v.codes[i]];
            }
        } else {
            add_class_counts(records(op), n_classes_, classes.data());
        }
    }

    // After count_classes(op).
    BinnedGain gain(int op, std::span<const std::int64_t> classes, double h_y) {
        if (op == kPairProduct || op == kPairSum) {
            return with_sorted(op, one_, s_.packed, [&](const auto& sorted) {
                s_.checkpoints.build(sorted, n_classes_);
                return sorted_gain(sorted, s_.checkpoints, classes, h_y);
            });
        }
        const bool described = diff_.sorted;
        return with_sorted(op, diff_, s_.packed_diff, [&](const auto& sorted) {
            if (!described) s_.checkpoints_diff.build(sorted, n_classes_);
            if (op == kPairDiff) return sorted_gain(sorted, s_.checkpoints_diff, classes, h_y);
            return absolute_gain(sorted, s_.checkpoints_diff, s_.keys, s_.merged, s_.absolute, classes, h_y);
        });
    }

private:
    // The operation's rows as (key, label) records in row order; with codes, made from them (a row
    // without a class gets the label -1).
    std::span<KeyedValue> records(int op) {
        OpValues& v = lists_.of(op);
        if (lists_.coded) {
            v.records.resize(v.count);
            for (std::size_t i = 0; i < v.count; ++i) {
                v.records[i] = {v.keys[i], v.codes[i] < n_classes_ ? std::int64_t{v.codes[i]} : -1};
            }
        }
        return {v.records.data(), v.count};
    }

    // fn(view of the list's rows in ascending order), sorting them the first time.
    template <class Fn>
    BinnedGain with_sorted(int op, List& list, PackedSortedKeys& packed, Fn&& fn) {
        if (!list.sorted) {
            if (list.packed) {
                packed.sort();
            } else {
                SortScratch& scratch = op == kPairProduct ? s_.prod : (op == kPairSum ? s_.sum : s_.diff);
                list.records = sorted_keyed_values(records(op), scratch);
            }
            list.sorted = true;
        }
        return list.packed ? fn(PackedView{packed}) : fn(RecordView{list.records});
    }

    // The values' keys with their class codes into packed, where the keys' patterns leave room.
    bool pack(const OpValues& v, PackedSortedKeys& packed) const {
        if (!lists_.coded) return false;
        return packed.pack(std::span(v.keys).first(v.count), std::span(v.codes).first(v.count), v.patterns,
                           static_cast<std::uint32_t>(n_classes_));
    }

    PairValueLists& lists_;
    BinScratch& s_;
    std::int64_t n_classes_;
    List one_, diff_;  // the product or the sum, whichever is being scored; the signed difference
};

PairCandidateRecord score_candidate(std::int64_t left, std::int64_t right, int op, PairSortedValues& values,
                                    std::int64_t m, double total, std::int64_t n_rows, BinScratch& s) {
    PairCandidateRecord r;
    r.left = left;
    r.right = right;
    r.op = static_cast<std::uint8_t>(op);
    r.eligible_count = m;
    r.eligible_rate = static_cast<double>(m) / static_cast<double>(std::max<std::int64_t>(n_rows, 1));
    r.missing_pair_rate = 1.0 - r.eligible_rate;
    r.reference_raw_value = total / static_cast<double>(m);
    values.count_classes(op, s.classes);
    const double h_y = entropy_from_counts(s.classes, m);
    // Without label entropy on these rows every "gain" is a rounding residue: none is reported.
    if (h_y <= 0.0) return r;
    BinnedGain g = values.gain(op, s.classes, h_y);
    r.ig = g.ig;
    r.bin_edges = std::move(g.edges);
    return r;
}

// 4 x pairs of n_cols columns, saturating at the int64 maximum.
std::int64_t candidate_slots(std::int64_t n_cols) {
    const auto n = static_cast<std::uint64_t>(n_cols);
    return n < 2 ? 0 : saturating_int64(saturating_mul(saturating_mul(2, n), n - 1));
}

// Keeps every record (top_k < 0), none (0) or the top_k best through a worst-first heap.
class CandidateKeeper {
public:
    CandidateKeeper(std::int64_t top_k, const std::vector<std::string>& col_names, std::int64_t slots)
        : top_k_(top_k), worst_first_{&col_names} {
        const std::int64_t room = top_k < 0 ? slots : std::min(slots, top_k);
        if (static_cast<std::uint64_t>(room) > kept_.max_size()) throw std::bad_alloc();
        kept_.reserve(idx(room));
    }

    bool keeps_none() const { return top_k_ == 0; }

    void offer(PairCandidateRecord&& r) {
        if (top_k_ < 0) {
            kept_.push_back(std::move(r));
        } else if (static_cast<std::int64_t>(kept_.size()) < top_k_) {
            kept_.push_back(std::move(r));
            std::push_heap(kept_.begin(), kept_.end(), worst_first_);
        } else if (top_k_ > 0 && pair_candidate_better(r, kept_.front(), *worst_first_.col_names)) {
            std::pop_heap(kept_.begin(), kept_.end(), worst_first_);
            kept_.back() = std::move(r);
            std::push_heap(kept_.begin(), kept_.end(), worst_first_);
        }
    }

    // The heap is emptied top first, worst to best; sort then puts the best first.
    std::vector<PairCandidateRecord> finish(bool sort) {
        std::vector<PairCandidateRecord> out;
        if (top_k_ > 0) {
            out.reserve(kept_.size());
            while (!kept_.empty()) {
                std::pop_heap(kept_.begin(), kept_.end(), worst_first_);
                out.push_back(std::move(kept_.back()));
                kept_.pop_back();
            }
        } else {
            out = std::move(kept_);
        }
        if (sort) std::stable_sort(out.begin(), out.end(), worst_first_);
        return out;
    }

private:
    std::int64_t top_k_;
    PairWorstFirstComparator worst_first_;
    std::vector<PairCandidateRecord> kept_;
};

}  // namespace

const char* pair_op_prefix(std::uint8_t op) { return op_text(op).prefix; }

const char* pair_op_word(std::uint8_t op) { return op_text(op).word; }

std::string pair_op_formula(std::uint8_t op, const std::string& left, const std::string& right) {
    switch (op) {
        case kPairProduct: return left + " * " + right;
        case kPairAbsDiff: return "abs(" + left + " - " + right + ")";
        case kPairSum: return left + " + " + right;
        case kPairDiff: return left + " - " + right;
        default: return left + " ? " + right;
    }
}

std::string pair_candidate_name(const PairCandidateRecord& r, const std::vector<std::string>& col_names) {
    return pair_op_prefix(r.op) + col_names[idx(r.left)] + "__" + col_names[idx(r.right)];
}

bool pair_candidate_better(const PairCandidateRecord& a, const PairCandidateRecord& b,
                           const std::vector<std::string>& col_names) {
    if (a.ig != b.ig) return a.ig > b.ig;
    return pair_candidate_name(a, col_names) < pair_candidate_name(b, col_names);
}

PairCandidates compute_pair_candidates_native(const double* X, const std::int64_t* y, std::int64_t n_rows,
                                              std::int64_t n_cols, std::int64_t n_classes,
                                              const std::vector<std::string>& col_names, std::int64_t top_k,
                                              bool sort) {
    PairCandidates out;
    if (n_rows < 3 || n_cols < 2) return out;  // no operation can reach 3 rows
    CandidateKeeper keeper(top_k, col_names, candidate_slots(n_cols));
    PairValueLists lists(n_rows, n_classes);
    BinScratch scratch;
    const ColumnReader reader{X, n_rows, n_cols};
    std::vector<double> a(idx(n_rows));
    for (std::int64_t left = 0; left + 1 < n_cols; ++left) {
        for (std::int64_t r = 0; r < n_rows; ++r) a[idx(r)] = reader.at(r, left);
        for (std::int64_t right = left + 1; right < n_cols; ++right) {
            collect_pair_values(reader, a, y, n_classes, right, lists);
            PairSortedValues values(lists, scratch, n_classes);
            for (int op = 0; op < kPairOpCount; ++op) {
                const auto m = static_cast<std::int64_t>(lists.count(op));
                if (m < 3) continue;
                ++out.total;
                if (keeper.keeps_none()) continue;
                keeper.offer(score_candidate(left, right, op, values, m, lists.total[idx(op)], n_rows, scratch));
            }
        }
    }
    out.records = keeper.finish(sort);
    return out;
}

}  // namespace tarsel::augmented_pair

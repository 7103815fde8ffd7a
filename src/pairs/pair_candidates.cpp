#include "pairs/pair_candidates.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <new>
#include <span>
#include <utility>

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

// One pair's available values, each with the label of its row, in row order: the product, the
// signed difference (the absolute difference is available on the same rows) and the sum, with the
// row-order sum of the values of each of the four operations.
struct PairValueLists {
    std::vector<KeyedValue> prod, diff, sum;
    std::size_t n_prod = 0, n_diff = 0, n_sum = 0;
    std::array<double, kPairOpCount> total{};

    explicit PairValueLists(std::int64_t n_rows) : prod(idx(n_rows)), diff(idx(n_rows)), sum(idx(n_rows)) {}

    std::size_t count(int op) const { return op == kPairProduct ? n_prod : (op == kPairSum ? n_sum : n_diff); }
};

// Appends v at slot n of out when it is finite; the slot is written either way (no branch).
inline bool take(KeyedValue* out, std::size_t& n, double v, std::int64_t label) {
    out[n] = {order_key(v), label};
    const bool ok = is_finite_value(v);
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
void collect_pair_values(const ColumnReader& X, const std::vector<double>& a, const std::int64_t* y,
                         std::int64_t right, PairValueLists& lists) {
    std::size_t np = 0, nd = 0, ns = 0;
    double t_prod = 0.0, t_abs = 0.0, t_sum = 0.0, t_diff = 0.0;
    for (std::int64_t r = 0; r < X.n_rows; ++r) {
        const double va = a[idx(r)], vb = X.at(r, right);
        if (!is_finite_value(va) || !is_finite_value(vb)) continue;
        const double prod = va * vb, diff = va - vb, sum = va + vb;
        if (take(lists.prod.data(), np, prod, y[r])) t_prod += prod;
        if (take(lists.diff.data(), nd, diff, y[r])) {
            t_abs += std::abs(diff);
            t_diff += diff;
        }
        if (take(lists.sum.data(), ns, sum, y[r])) t_sum += sum;
    }
    lists.n_prod = np;
    lists.n_diff = nd;
    lists.n_sum = ns;
    lists.total = {t_prod, t_abs, t_sum, t_diff};
}

// Sorted rows as (key, label) records.
struct RecordView {
    std::span<const KeyedValue> rows;

    std::size_t size() const { return rows.size(); }
    std::uint64_t key(std::size_t i) const { return rows[i].key; }
    std::int64_t payload(std::size_t i) const { return rows[i].payload; }
    void add_classes(std::size_t from, std::size_t to, std::int64_t n_classes, std::int64_t* counts) const {
        add_class_counts(rows.subspan(from, to - from), n_classes, counts);
    }
};

// Sorted keys with the class code of each row (n_classes for a row without a class), for at most
// 3 classes: 16-bit fields of one register word count them, as add_class_counts does.
struct PackedView {
    const PackedSortedKeys& keys;

    std::size_t size() const { return keys.size(); }
    std::uint64_t key(std::size_t i) const { return keys.key(i); }
    std::int64_t payload(std::size_t i) const { return keys.code(i); }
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

// The first position of the sorted view whose key is not below key.
template <class View>
std::size_t first_not_below(const View& sorted, std::uint64_t key) {
    std::size_t lo = 0, hi = sorted.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (sorted.key(mid) < key) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// The absolute values of ascending signed values, ascending, as records: the negative run read
// backwards merged with the rest, a negative value first on equal keys. For a negative value the
// key of its absolute value is the key's complement. The merge picks without a branch, as which
// run gives the next row is a coin toss.
template <class View>
void absolute_values_sorted(const View& sorted, std::vector<KeyedValue>& out) {
    const std::size_t split = first_not_below(sorted, order_key(0.0));
    const auto negated = [&](std::size_t i) { return KeyedValue{~sorted.key(i), sorted.payload(i)}; };
    const auto kept = [&](std::size_t i) { return KeyedValue{sorted.key(i), sorted.payload(i)}; };
    out.resize(sorted.size());
    std::size_t neg = split, pos = split, o = 0;
    while (neg > 0 && pos < sorted.size()) {
        const KeyedValue n = negated(neg - 1), p = kept(pos);
        const bool from_neg = n.key <= p.key;
        out[o++] = from_neg ? n : p;
        neg -= from_neg ? 1 : 0;
        pos += from_neg ? 0 : 1;
    }
    for (; neg > 0; --neg) out[o++] = negated(neg - 1);
    for (; pos < sorted.size(); ++pos) out[o++] = kept(pos);
}

// The kept edges of B equal-frequency bins over the u distinct values: positions j (u - 1) / B,
// interpolated between neighbours, an edge equal to the one before it dropped.
std::vector<double> binning_edges(const std::vector<double>& distinct, std::int64_t bins) {
    const double span = static_cast<double>(distinct.size() - 1);
    std::vector<double> edges;
    for (std::int64_t j = 0; j <= bins; ++j) {
        const double pos = (static_cast<double>(j) * span) / static_cast<double>(bins);
        const double lo = std::floor(pos);
        const double frac = pos - lo;
        const double e = frac * distinct[static_cast<std::size_t>(std::ceil(pos))] +
                         (1.0 - frac) * distinct[static_cast<std::size_t>(lo)];
        if (edges.empty() || e != edges.back()) edges.push_back(e);
    }
    return edges;
}

// A binning as the row positions where its cells start in the sorted rows (0 first, m last): a
// value's code counts the interior edges at or below it, so code k starts at the first value that
// is not below the k-th smallest interior edge.
template <class View>
std::vector<std::size_t> cell_bounds(const View& sorted, const std::vector<double>& edges) {
    std::vector<double> interior(edges.begin() + 1, edges.end() - 1);
    std::sort(interior.begin(), interior.end());
    std::vector<std::size_t> bounds{0};
    for (const double e : interior) {
        bounds.push_back(first_not_below(sorted, order_key(e)));
    }
    bounds.push_back(sorted.size());
    return bounds;
}

struct Binning {
    std::vector<double> edges;
    std::vector<std::size_t> bounds;
};

// Class counts of the sorted rows before each of the given ascending positions, one sweep.
struct CountSnapshots {
    std::vector<std::size_t> positions;
    std::size_t n_classes;
    std::vector<std::int64_t> counts;  // positions.size() x n_classes

    template <class View>
    CountSnapshots(const std::vector<Binning>& binnings, const View& sorted, std::int64_t n_classes_)
        : n_classes(idx(n_classes_)) {
        for (const auto& b : binnings) positions.insert(positions.end(), b.bounds.begin(), b.bounds.end());
        std::sort(positions.begin(), positions.end());
        positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
        const std::size_t k = n_classes;
        counts.assign(positions.size() * k, 0);
        std::vector<std::int64_t> running(k, 0);
        std::size_t i = 0;
        for (std::size_t p = 0; p < positions.size(); ++p) {
            sorted.add_classes(i, positions[p], n_classes_, running.data());
            i = positions[p];
            std::copy(running.begin(), running.end(), counts.begin() + static_cast<std::ptrdiff_t>(p * k));
        }
    }

    const std::int64_t* at(std::size_t position) const {
        const auto p = std::lower_bound(positions.begin(), positions.end(), position) - positions.begin();
        return counts.data() + static_cast<std::size_t>(p) * n_classes;
    }
};

// discrete_ig of the codes the binning gives, from the class counts of its cells.
double binning_gain(const Binning& b, const CountSnapshots& snaps, std::int64_t n_classes, std::int64_t m,
                    double h_y) {
    const auto k = idx(n_classes);
    const std::size_t cells = b.bounds.size() - 1;
    std::vector<std::int64_t> table(cells * k), totals(cells, 0);
    for (std::size_t c = 0; c < cells; ++c) {
        const std::int64_t* lo = snaps.at(b.bounds[c]);
        const std::int64_t* hi = snaps.at(b.bounds[c + 1]);
        for (std::size_t l = 0; l < k; ++l) {
            table[c * k + l] = hi[l] - lo[l];
            totals[c] += hi[l] - lo[l];
        }
    }
    return h_y - conditional_entropy_from_table(table, totals, n_classes, m);
}

struct BinnedGain {
    double ig = 0.0;
    std::vector<double> edges;
};

// The best gain above 0 over B = 2 .. min(u, 12) of ascending rows, the smaller B on ties.
template <class View>
BinnedGain best_binned_gain(const View& sorted, std::int64_t n_classes, double h_y, std::vector<double>& distinct) {
    // Every value is written to the slot after the last distinct one, which only a new value
    // keeps: no branch on ties.
    distinct.resize(sorted.size());
    std::size_t u_kept = 0;
    std::uint64_t previous = 0;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const std::uint64_t key = sorted.key(i);
        distinct[u_kept] = key_value(key);
        u_kept += (i == 0 || key != previous) ? 1 : 0;
        previous = key;
    }
    distinct.resize(u_kept);
    const auto u = static_cast<std::int64_t>(distinct.size());
    BinnedGain best;
    if (u < 2) return best;
    std::vector<Binning> binnings;
    for (std::int64_t bins = 2; bins <= std::min(u, kMaxBins); ++bins) {
        Binning b{binning_edges(distinct, bins), {}};
        if (b.edges.size() < 3) continue;
        b.bounds = cell_bounds(sorted, b.edges);
        binnings.push_back(std::move(b));
    }
    if (binnings.empty()) return best;
    const CountSnapshots snaps(binnings, sorted, n_classes);
    const auto m = static_cast<std::int64_t>(sorted.size());
    for (auto& b : binnings) {
        const double gain = binning_gain(b, snaps, n_classes, m, h_y);
        if (gain > best.ig) {
            best.ig = gain;
            best.edges = std::move(b.edges);
        }
    }
    return best;
}

struct BinScratch {
    SortScratch prod, diff, sum;  // one per list, as a sorted view may lie in its list's scratch
    PackedSortedKeys packed, packed_diff;
    std::vector<KeyedValue> absolute;
    std::vector<double> distinct;
    std::vector<std::int64_t> classes;
};

// One pair's value lists, each sorted when its binning first needs it: as packed keys where the
// class count and the values allow, as records otherwise. The signed difference is sorted once
// for both differences.
class PairSortedValues {
public:
    PairSortedValues(PairValueLists& lists, BinScratch& s, std::int64_t n_classes)
        : lists_(lists), s_(s), n_classes_(n_classes) {}

    std::span<KeyedValue> rows(int op) {
        auto& v = op == kPairProduct ? lists_.prod : (op == kPairSum ? lists_.sum : lists_.diff);
        return {v.data(), lists_.count(op)};
    }

    // fn(view of the operation's values in ascending order).
    template <class Fn>
    auto with_sorted(int op, Fn&& fn) {
        if (op == kPairProduct || op == kPairSum) {
            if (pack(rows(op), s_.packed)) return fn(PackedView{s_.packed});
            return fn(RecordView{sorted_keyed_values(rows(op), op == kPairProduct ? s_.prod : s_.sum)});
        }
        if (!diff_sorted_) {
            diff_packed_ = pack(rows(kPairDiff), s_.packed_diff);
            if (!diff_packed_) diff_ = sorted_keyed_values(rows(kPairDiff), s_.diff);
            diff_sorted_ = true;
        }
        if (op == kPairDiff) return diff_packed_ ? fn(PackedView{s_.packed_diff}) : fn(RecordView{diff_});
        if (diff_packed_) {
            absolute_values_sorted(PackedView{s_.packed_diff}, s_.absolute);
        } else {
            absolute_values_sorted(RecordView{diff_}, s_.absolute);
        }
        return fn(RecordView{s_.absolute});
    }

private:
    // The rows' keys with their class codes (n_classes for a row without a class) into packed, for
    // up to 3 classes and keys whose sign-and-exponent patterns leave room for the codes.
    bool pack(std::span<const KeyedValue> rows, PackedSortedKeys& packed) const {
        if (n_classes_ > 3) return false;
        const auto k = static_cast<std::uint64_t>(n_classes_);
        const auto code_of = [k](const KeyedValue& r) {
            const auto label = static_cast<std::uint64_t>(r.payload);  // a negative one wraps above k
            return static_cast<std::uint32_t>(label < k ? label : k);
        };
        return packed.assign(rows, static_cast<std::uint32_t>(k), [](const KeyedValue& r) { return r.key; }, code_of);
    }

    PairValueLists& lists_;
    BinScratch& s_;
    std::int64_t n_classes_;
    std::span<const KeyedValue> diff_;
    bool diff_sorted_ = false;
    bool diff_packed_ = false;
};

PairCandidateRecord score_candidate(std::int64_t left, std::int64_t right, int op, PairSortedValues& values,
                                    double total, std::int64_t n_rows, std::int64_t n_classes, BinScratch& s) {
    const std::span<const KeyedValue> rows = values.rows(op);
    const auto m = static_cast<std::int64_t>(rows.size());
    PairCandidateRecord r;
    r.left = left;
    r.right = right;
    r.op = static_cast<std::uint8_t>(op);
    r.eligible_count = m;
    r.eligible_rate = static_cast<double>(m) / static_cast<double>(std::max<std::int64_t>(n_rows, 1));
    r.missing_pair_rate = 1.0 - r.eligible_rate;
    r.reference_raw_value = total / static_cast<double>(m);
    s.classes.assign(idx(n_classes), 0);
    add_class_counts(rows, n_classes, s.classes.data());
    const double h_y = entropy_from_counts(s.classes, m);
    // Without label entropy on these rows every "gain" is a rounding residue: none is reported.
    if (h_y <= 0.0) return r;
    BinnedGain g =
        values.with_sorted(op, [&](const auto& sorted) { return best_binned_gain(sorted, n_classes, h_y, s.distinct); });
    r.ig = g.ig;
    r.bin_edges = std::move(g.edges);
    return r;
}

// 4 x pairs of n_cols columns, saturating at the int64 maximum.
std::int64_t candidate_slots(std::int64_t n_cols) {
    const auto n = static_cast<std::uint64_t>(n_cols);
    if (n > (std::uint64_t{1} << 31)) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(2 * n * (n - 1));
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
    PairValueLists lists(n_rows);
    BinScratch scratch;
    const ColumnReader reader{X, n_rows, n_cols};
    std::vector<double> a(idx(n_rows));
    for (std::int64_t left = 0; left + 1 < n_cols; ++left) {
        for (std::int64_t r = 0; r < n_rows; ++r) a[idx(r)] = reader.at(r, left);
        for (std::int64_t right = left + 1; right < n_cols; ++right) {
            collect_pair_values(reader, a, y, right, lists);
            PairSortedValues values(lists, scratch, n_classes);
            for (int op = 0; op < kPairOpCount; ++op) {
                if (lists.count(op) < 3) continue;
                ++out.total;
                if (keeper.keeps_none()) continue;
                keeper.offer(score_candidate(left, right, op, values, lists.total[idx(op)], n_rows, n_classes,
                                             scratch));
            }
        }
    }
    out.records = keeper.finish(sort);
    return out;
}

}  // namespace tarsel::augmented_pair

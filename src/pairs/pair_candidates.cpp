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

// The absolute values of ascending signed values, ascending: the negative run read backwards
// merged with the rest. For a negative value the key of its absolute value is the key's complement.
void absolute_values_sorted(std::span<const KeyedValue> sorted, std::vector<KeyedValue>& out) {
    const auto zero = order_key(0.0);
    const auto split = static_cast<std::size_t>(
        std::partition_point(sorted.begin(), sorted.end(), [zero](const KeyedValue& r) { return r.key < zero; }) -
        sorted.begin());
    out.resize(sorted.size());
    std::size_t neg = split, pos = split, o = 0;
    while (neg > 0 || pos < sorted.size()) {
        const bool from_neg = neg > 0 && (pos == sorted.size() || ~sorted[neg - 1].key <= sorted[pos].key);
        if (from_neg) {
            --neg;
            out[o++] = {~sorted[neg].key, sorted[neg].payload};
        } else {
            out[o++] = sorted[pos++];
        }
    }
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
std::vector<std::size_t> cell_bounds(std::span<const KeyedValue> sorted, const std::vector<double>& edges) {
    std::vector<double> interior(edges.begin() + 1, edges.end() - 1);
    std::sort(interior.begin(), interior.end());
    std::vector<std::size_t> bounds{0};
    for (const double e : interior) {
        const auto it = std::partition_point(sorted.begin(), sorted.end(),
                                             [k = order_key(e)](const KeyedValue& r) { return r.key < k; });
        bounds.push_back(static_cast<std::size_t>(it - sorted.begin()));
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

    CountSnapshots(const std::vector<Binning>& binnings, std::span<const KeyedValue> sorted,
                   std::int64_t n_classes_)
        : n_classes(idx(n_classes_)) {
        for (const auto& b : binnings) positions.insert(positions.end(), b.bounds.begin(), b.bounds.end());
        std::sort(positions.begin(), positions.end());
        positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
        const std::size_t k = n_classes;
        counts.assign(positions.size() * k, 0);
        std::vector<std::int64_t> running(k, 0);
        std::size_t i = 0;
        for (std::size_t p = 0; p < positions.size(); ++p) {
            for (; i < positions[p]; ++i) {
                const std::int64_t label = sorted[i].payload;
                if (label >= 0 && label < n_classes_) ++running[idx(label)];
            }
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
BinnedGain best_binned_gain(std::span<const KeyedValue> sorted, std::int64_t n_classes, double h_y,
                            std::vector<double>& distinct) {
    distinct.clear();
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i == 0 || sorted[i].key != sorted[i - 1].key) distinct.push_back(key_value(sorted[i].key));
    }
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
    SortScratch sort;
    std::vector<KeyedValue> absolute;
    std::vector<double> distinct;
    std::vector<std::int64_t> classes;
};

// One pair's value lists, each sorted when its binning first needs it; the signed difference is
// sorted once for both differences.
class PairSortedValues {
public:
    PairSortedValues(PairValueLists& lists, BinScratch& s) : lists_(lists), s_(s) {}

    std::span<KeyedValue> rows(int op) {
        auto& v = op == kPairProduct ? lists_.prod : (op == kPairSum ? lists_.sum : lists_.diff);
        return {v.data(), lists_.count(op)};
    }

    std::span<const KeyedValue> sorted(int op) {
        if (op == kPairProduct || op == kPairSum) {
            sort_keyed_values(rows(op), s_.sort);
            return rows(op);
        }
        if (!diff_sorted_) sort_keyed_values(rows(kPairDiff), s_.sort);
        diff_sorted_ = true;
        if (op == kPairDiff) return rows(kPairDiff);
        absolute_values_sorted(rows(kPairDiff), s_.absolute);
        return s_.absolute;
    }

private:
    PairValueLists& lists_;
    BinScratch& s_;
    bool diff_sorted_ = false;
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
    for (const auto& row : rows) {
        if (row.payload >= 0 && row.payload < n_classes) ++s.classes[idx(row.payload)];
    }
    const double h_y = entropy_from_counts(s.classes, m);
    // Without label entropy on these rows every "gain" is a rounding residue: none is reported.
    if (h_y <= 0.0) return r;
    BinnedGain g = best_binned_gain(values.sorted(op), n_classes, h_y, s.distinct);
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
            PairSortedValues values(lists, scratch);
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

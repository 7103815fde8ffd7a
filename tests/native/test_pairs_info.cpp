// Information helpers in bits, the quantile coder, the label renumbering, the keyed value sort and
// the byte digests and the column reader of the pair features.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "check.hpp"
#include "pairs/augmented_pair.hpp"
#include "pairs/byte_digest.hpp"
#include "pairs/cell_entropy.hpp"
#include "pairs/column_blocks.hpp"
#include "pairs/pair_labels.hpp"
#include "pairs/quantile_select.hpp"
#include "pairs/quantile_view.hpp"
#include "pairs/value_sort.hpp"

using namespace tarsel::augmented_pair;

namespace {

using Counts = std::vector<std::int64_t>;
using Codes = std::vector<std::int32_t>;
using Labels = std::vector<std::int64_t>;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// -p log2(p + 1e-15) for p = c * (1 / n), as written out by hand.
double term(std::int64_t c, std::int64_t n) {
    // The checks compare with ==, so this has to repeat the code's exact steps: it multiplies by
    // 1/n instead of dividing, and adds 1e-15 inside the log.
    const double p = static_cast<double>(c) * (1.0 / static_cast<double>(n));
    return -(p * std::log2(p + 1e-15));
}

}  // namespace

TEST(pairs_entropy_from_counts_edges) {
    // A row count of zero or below, or counts that are all zero, give exactly 0.
    CHECK(entropy_from_counts(Counts{3, 4}, 0) == 0.0);
    CHECK(entropy_from_counts(Counts{3, 4}, -5) == 0.0);
    CHECK(entropy_from_counts(Counts{0, 0}, 7) == 0.0);
    // One class holding every row: a tiny negative value, not 0.
    for (std::int64_t n : {1, 3, 10, 1000, 49999}) {
        // With p = 1 the term is -log2(1 + 1e-15), which is about -1.44e-15. That is why the bound
        // is -1.7e-15.
        const double h = entropy_from_counts(Counts{0, n, 0}, n);
        CHECK(h < 0.0 && h > -1.7e-15);
    }
    // Each half gives -0.5·log2(0.5 + 1e-15), a little under 0.5, so the sum lands just below 1.
    const double halves = entropy_from_counts(Counts{5, 5}, 10);
    CHECK(halves < 1.0 && halves > 1.0 - 1e-14);
    const double quarters = entropy_from_counts(Counts{2, 2, 2, 2}, 8);
    CHECK(quarters < 2.0 && quarters > 2.0 - 1e-14);
    // Counts need not add up to n; skipped rows still divide.
    CHECK(entropy_from_counts(Counts{1, -3, 2}, 5) == term(1, 5) + term(2, 5));
}

TEST(pairs_entropy_labels_divides_by_all_rows) {
    const Labels y{0, 1, 1, -1, 7, 2};  // -1 and 7 are outside 3 classes
    // Over 6 rows, class 0 has 1 row, class 1 has 2 and class 2 has 1. Labels -1 and 7 are counted
    // in no class, yet they still add to the divisor.
    CHECK(entropy_labels(y.data(), 6, 3) == term(1, 6) + term(2, 6) + term(1, 6));
    // With n = 3 only {0, 1, 1} is read.
    CHECK(entropy_labels(y.data(), 3, 3) == term(1, 3) + term(2, 3));
    CHECK(entropy_labels(y.data(), 0, 3) == 0.0);
}

TEST(pairs_conditional_entropy_weights_by_total) {
    // Cells: {2, 0}, {0, 0} (empty, skipped), {1, 3}; n = 10 includes rows in no cell.
    const Counts table{2, 0, 0, 0, 1, 3}, totals{2, 0, 4};
    // Each cell weighs totals/n times the sum of its terms. Cell {2, 0} adds term(0, 2), which is
    // 0, plus term(2, 2). The all-zero middle cell adds nothing.
    const double want = (2.0 / 10.0) * (0.0 + term(2, 2)) + (4.0 / 10.0) * (term(1, 4) + term(3, 4));
    CHECK(conditional_entropy_from_table(table, totals, 2, 10) == want);
}

TEST(pairs_discrete_ig_folds_missing_into_code_zero) {
    const Labels y{0, 0, 1, 1, 1, -1};
    // The -1 label is skipped by the classes but still divides, as in entropy_labels.
    const double h = entropy_labels(y.data(), 6, 2);
    // Every code -1: one cell of the five in-range labels, weighted 5 / 6.
    const Codes missing(6, -1);
    // The one cell holds the five labelled rows: two of class 0 and three of class 1.
    const double cell = term(2, 5) + term(3, 5);
    CHECK(discrete_ig(missing, y.data(), 6, 2, h) == h - (5.0 / 6.0) * cell);
    // -1 joins code 0; the out-of-range row is in no cell but divides.
    const Codes codes{0, -1, 1, 1, 2, 0};
    // Code 0 covers rows 0, 1 and 5, but only two of them have in-range labels (both 0), so it is
    // weighted 2/6. Code 1 covers rows 2 and 3 (both label 1) and code 2 covers row 4, each pure.
    const double want = h - ((2.0 / 6.0) * (term(2, 2)) + (2.0 / 6.0) * term(2, 2) + (1.0 / 6.0) * term(1, 1));
    CHECK(discrete_ig(codes, y.data(), 6, 2, h) == want);
    // With n = 0 the gain is 0, whatever h is.
    CHECK(discrete_ig(codes, y.data(), 0, 2, h) == 0.0);
    // Not clamped: a made-up h_y below the conditional entropy gives a negative gain.
    CHECK(discrete_ig(missing, y.data(), 6, 2, 0.0) < 0.0);
}

TEST(pairs_marginal_ig_skip_missing_rules) {
    // The last argument bounds the codes: codes at or above it, like 5 and 9 here, are skipped
    // just like -1.
    const Labels y{0, 1, 0, 1, 0, 1};
    // Only two rows with an in-range code and label.
    CHECK(marginal_ig_skip_missing(Codes{0, 1, -1, -1, 5, 5}, y.data(), 6, 2, 2) == 0.0);
    // Constant label on the used rows.
    const Labels same{1, 1, 1, 1, 1, 1};
    CHECK(marginal_ig_skip_missing(Codes{0, 1, 0, 1, 0, 1}, same.data(), 6, 2, 2) == 0.0);
    // Codes that say nothing leave a rounding-size difference, never below 0.
    const double none = marginal_ig_skip_missing(Codes{0, 0, 1, 1, 2, 2}, y.data(), 6, 2, 3);
    CHECK(none >= 0.0 && none < 1e-14);
    // A perfect code on the 4 used rows: H - 0, H over those rows only.
    const Codes perfect{0, 1, 0, 1, -1, 9};
    // The used rows 0 to 3 carry labels 0, 1, 0, 1, so H is 2·term(2, 4). Each code cell is pure,
    // which leaves a conditional entropy of 2·0.5·term(2, 2).
    CHECK(marginal_ig_skip_missing(perfect, y.data(), 6, 2, 2) == term(2, 4) + term(2, 4) - 0.0 -
                                                                          (0.5 * term(2, 2) + 0.5 * term(2, 2)));
    // A bound of 0 leaves no code in range, so the gain is 0.
    CHECK(marginal_ig_skip_missing(perfect, y.data(), 6, 2, 0) == 0.0);
}

TEST(pairs_quantile_codes_cases) {
    // 2 bins over {1, 1, 2, 3, 4}: the cut sits at position 0.5·4 = 2, value 2. Values below the
    // cut get 0 and values at or above it get 1; NaN gets -1.
    CHECK((continuous_to_quantile_codes_fixed(std::vector<double>{kNaN, 1, 1, 2, 3, 4}, 2) ==
           Codes{-1, 0, 0, 1, 1, 1}));
    // Four bins for only two distinct values: the codes are the ranks of the distinct values (0
    // for 5, 1 for 7), not cuts.
    CHECK((continuous_to_quantile_codes_fixed(std::vector<double>{5, 5, 7}, 4) == Codes{0, 0, 1}));
    // A bin count of 0 or below puts every finite value in code 0. Infinities of either sign get
    // -1 like NaN.
    CHECK((continuous_to_quantile_codes_fixed(std::vector<double>{3, 1, 2, kInf}, 0) == Codes{0, 0, 0, -1}));
    CHECK((continuous_to_quantile_codes_fixed(std::vector<double>{3, 1, 2}, -4) == Codes{0, 0, 0}));
    CHECK((continuous_to_quantile_codes_fixed(std::vector<double>{2, 2, -kInf}, 0) == Codes{0, 0, -1}));
    CHECK((continuous_to_quantile_codes_fixed(std::vector<double>{kNaN, kInf}, 3) == Codes{-1, -1}));
    CHECK(continuous_to_quantile_codes_fixed(std::vector<double>{}, 3).empty());
    // Many ties: the cuts at positions 2.25, 4.5 and 6.75 of {0 x6, 1, 2, 3, 4} are 0, 0 and 1.75, so
    // two survive and no value gets code 0.
    CHECK((continuous_to_quantile_codes_fixed(std::vector<double>{1, 0, 0, 0, 2, 0, 0, 3, 4, 0}, 4) ==
           Codes{1, 1, 1, 1, 2, 1, 1, 2, 2, 1}));
    // Cuts interpolate over all values, duplicates included: {1, 2, 2, 2, 9}, 2 bins: cut at 2.
    CHECK((continuous_to_quantile_codes_fixed(std::vector<double>{9, 2, 1, 2, 2}, 2) == Codes{1, 1, 0, 1, 1}));
    // -0.0 and 0.0 are one value.
    CHECK((continuous_to_quantile_codes_fixed(std::vector<double>{0.0, -0.0, 1.0}, 2) == Codes{0, 0, 1}));
}

TEST(pairs_dense_class_labels_keep_order) {
    const std::int64_t big = std::numeric_limits<std::int64_t>::max();
    const Labels y{big, 0, -4, 1000000000000, 0, big};
    // DenseClassLabels exposes a pointer, so this copies its first n labels for comparison.
    const auto rows = [](const DenseClassLabels& d, std::size_t n) { return Labels(d.y, d.y + n); };
    const DenseClassLabels d = dense_class_labels(y.data(), 6);
    CHECK(d.n_classes == 3);
    // Non-negative labels are numbered by sorted value: 0 becomes 0, 1e12 becomes 1 and int64 max
    // becomes 2. The negative label becomes -1.
    CHECK((rows(d, 6) == Labels{2, 0, -1, 1, 0, 2}));
    const Labels small{5, 2, -1, 2, 9};
    const DenseClassLabels s = dense_class_labels(small.data(), 5);
    CHECK(s.n_classes == 3);
    // 2, 5 and 9 become 0, 1 and 2; the -1 stays -1.
    CHECK((rows(s, 5) == Labels{1, 0, -1, 0, 2}));
    const Labels none{-1, -2};
    const DenseClassLabels unlabelled = dense_class_labels(none.data(), 2);
    CHECK(unlabelled.n_classes == 0);
    // With only negative labels there are no classes, and every row reads -1.
    CHECK((rows(unlabelled, 2) == Labels{-1, -1}));
    CHECK(dense_class_labels(none.data(), 0).n_classes == 0);
    // Labels that already are 0 .. K - 1 come back as they are; one class missing renumbers.
    const Labels codes{1, 0, 2, 1};
    const DenseClassLabels same = dense_class_labels(codes.data(), 4);
    CHECK(same.n_classes == 3);
    CHECK((rows(same, 4) == codes));
    const Labels gap{3, 0, 3, 1};
    const DenseClassLabels closed = dense_class_labels(gap.data(), 4);
    CHECK(closed.n_classes == 3);
    CHECK((rows(closed, 4) == Labels{2, 0, 2, 1}));
}

namespace {

// Sorted by value, equal keys in payload (input) order.
bool sorted_stably(const std::vector<KeyedValue>& rows) {
    // A pair fails if either the decoded values or the raw keys go down. A pair with equal keys
    // fails if the later row's payload is smaller. Since -0.0 and 0.0 share a key, they must keep
    // input order.
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const auto& a = rows[i - 1];
        const auto& b = rows[i];
        if (from_order_key(a.key) > from_order_key(b.key) || a.key > b.key) return false;
        if (a.key == b.key && a.payload > b.payload) return false;
    }
    return true;
}

std::vector<KeyedValue> sorted_rows(const std::vector<double>& values) {
    std::vector<KeyedValue> rows;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The payload is the input index, which sorted_stably uses to check stability.
        rows.push_back({order_key(values[i]), static_cast<std::int64_t>(i)});
    }
    SortScratch scratch;
    // The test reads the order back from rows, so the sort must work in place.
    sort_keyed_values(rows, scratch);
    return rows;
}

}  // namespace

TEST(pairs_keyed_sort_is_stable_and_ordered) {
    std::mt19937_64 g(5);
    const double pool[] = {-kInf, -1e308, -2.5, -0.0, 0.0, 1e-310, 3.0, 1e308};
    for (std::size_t n : {5u, 300u, 5000u}) {
        std::vector<double> v;
        // Each value is a pool entry, halved one time in three. That gives many repeats, both
        // zeros and a halved subnormal.
        for (std::size_t i = 0; i < n; ++i) v.push_back(pool[g() % 8] * ((g() % 3) ? 1.0 : 0.5));
        CHECK(sorted_stably(sorted_rows(v)));
    }
    // Values that differ only below the radix digits: short runs, long runs, and ties inside them.
    for (std::size_t run : {3u, 40u, 3000u}) {
        std::vector<double> v;
        for (std::size_t i = 0; i < 6000; ++i) {
            // For run = 3000 there are 6000/3000 + 1 = 3 bases, each about 2000 times. Every value
            // is 8·(1 + base) plus up to 49·2^-30, so equal bases differ only in low bits.
            const double base = static_cast<double>(i % (6000 / run + 1));
            v.push_back(std::ldexp(1.0 + base, 3) + std::ldexp(static_cast<double>(g() % 50), -30));
        }
        CHECK(sorted_stably(sorted_rows(v)));
    }
    CHECK(order_key(-0.0) == order_key(0.0));
    CHECK(from_order_key(order_key(-3.25)) == -3.25);
}

TEST(pairs_sparse_cells_sum_like_a_dense_table) {
    std::mt19937_64 g(11);
    const std::int64_t n = 60, k = 3, cells = 100000;  // 3e5 table entries: the sparse path
    // 100000 cells times 3 classes is 3e5 entries, more than the dense check allows here.
    CHECK(!dense_table_fits(cells, k, n));
    std::vector<std::int64_t> cell(n), y(n);
    for (std::int64_t i = 0; i < n; ++i) {
        // Every seventh row has no cell. The others use ids 0, 11111, … 88888, all below `cells`.
        cell[static_cast<std::size_t>(i)] = (i % 7 == 0) ? -1 : static_cast<std::int64_t>(g() % 9) * 11111;
        y[static_cast<std::size_t>(i)] = static_cast<std::int64_t>(g() % 4) - 1;  // -1 .. 2
    }
    // This builds the dense reference by hand, skipping rows whose cell or label is negative, as
    // the code under test does.
    Counts table(static_cast<std::size_t>(cells * k), 0), totals(static_cast<std::size_t>(cells), 0);
    for (std::size_t i = 0; i < cell.size(); ++i) {
        if (cell[i] < 0 || y[i] < 0) continue;
        ++table[static_cast<std::size_t>(cell[i] * k + y[i])];
        ++totals[static_cast<std::size_t>(cell[i])];
    }
    const auto cell_of = [&](std::int64_t i) { return cell[static_cast<std::size_t>(i)]; };
    // Both calls divide by 77 rather than the 60 rows iterated, so the weight's divisor comes from
    // that argument.
    const double sparse = conditional_entropy_of_cells(n, cell_of, y.data(), k, cells, 77);
    CHECK(sparse == conditional_entropy_from_table(table, totals, k, 77));
    CHECK(sparse > 0.0);
    // The same grouping under codes 0 .. 8: marginal gains agree bit for bit.
    Codes spread(static_cast<std::size_t>(n)), dense(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < cell.size(); ++i) {
        // The codes cell·100 (up to 8888800) and cell/11111 (0 to 8) group the same rows. Only the
        // code values and their bounds differ.
        spread[i] = cell[i] < 0 ? -1 : static_cast<std::int32_t>(cell[i] * 100);
        dense[i] = cell[i] < 0 ? -1 : static_cast<std::int32_t>(cell[i] / 11111);
    }
    // The gain must depend only on which rows share a code, not on the code values or the bound
    // passed.
    CHECK(marginal_ig_skip_missing(spread, y.data(), n, k, 2000000000) ==
          marginal_ig_skip_missing(dense, y.data(), n, k, 9));
    const double h = entropy_labels(y.data(), n, k);
    CHECK(discrete_ig(spread, y.data(), n, k, h) == discrete_ig(dense, y.data(), n, k, h));
}

TEST(pairs_quantile_view_serves_every_bin_count) {
    std::mt19937_64 g(3);
    std::vector<double> v;
    // Rows 0, 9, … 495 are NaN, which is 56 rows, leaving 444 finite. The finite values are
    // quarters from 0 to 9.75, 40 possible values.
    for (int i = 0; i < 500; ++i) v.push_back(i % 9 == 0 ? kNaN : static_cast<double>(g() % 40) / 4.0);
    const QuantileView view(v);
    CHECK(view.finite_count() == 444);
    CHECK(view.distinct_count() == 40);
    Codes out;
    // The bin counts run from negative ones through just below, at and above the 40 distinct
    // values. Each must match the reference coder and code_count.
    for (std::int32_t bins : {-2, 0, 1, 2, 3, 7, 39, 40, 41, 1000}) {
        const std::int32_t n_codes = view.codes(bins, out);
        CHECK(out == continuous_to_quantile_codes_fixed(v, bins));
        CHECK(n_codes == code_count(out));
    }
    view.codes(40, out);  // rank branch: the rank among the 40 distinct values
    // Row 1 is finite with value m/4, and its rank among the quarters is m, so its code is v·4.
    // Row 0 is NaN and gets -1.
    CHECK(out[1] == static_cast<std::int32_t>(v[1] * 4.0) && out[0] == -1);
}

TEST(pairs_byte_digest_vectors) {
    const unsigned char abc[] = {'a', 'b', 'c'};
    const ByteDigest d = digest_bytes(abc, 3);
    CHECK(d.a == 16242233503745875709ULL);
    CHECK(d.b == 3753097402276396762ULL);
    const ByteDigest none = digest_bytes(abc, 0);
    CHECK(none.a == 1469598103934665603ULL && none.b == 11400713719811571110ULL);
}

namespace {

// The digests byte by byte, as their definition reads.
ByteDigest digest_by_definition(const unsigned char* bytes, std::size_t n) {
    std::uint64_t a = 0x14650fb0739d0383ULL, b = 0x9e3778b97f4a7da6ULL;
    for (std::size_t i = 0; i < n; ++i) {
        // Unsigned arithmetic wraps modulo 2^64, so the multiply keeps the low 64 bits of each
        // step.
        a = (a ^ bytes[i]) * 0x100000001b3ULL;
        // The second digest mixes shifted copies of itself, a constant and the byte before the
        // same multiply.
        b = (b ^ ((b << 6) + (b >> 2) + 0x9e3779b97f4a7c15ULL + bytes[i])) * 0x100000001b3ULL;
    }
    return {a, b};
}

}  // namespace

TEST(pairs_byte_digest_matches_its_definition) {
    std::mt19937_64 g(9);
    std::vector<unsigned char> bytes(1100);
    for (auto& x : bytes) x = static_cast<unsigned char>(g());
    bool same = true;
    // Every length around the eight-byte steps, from an odd start, and a long run.
    for (std::size_t start : {0u, 3u}) {
        // Lengths 0 to 39 cover every remainder around several eight-byte steps. Start 3 uses a
        // pointer off any eight-byte boundary.
        for (std::size_t n = 0; n < 40; ++n) {
            const ByteDigest got = digest_bytes(bytes.data() + start, n);
            const ByteDigest want = digest_by_definition(bytes.data() + start, n);
            same = same && got.a == want.a && got.b == want.b;
        }
    }
    const ByteDigest got = digest_bytes(bytes.data() + 1, 1099);
    const ByteDigest want = digest_by_definition(bytes.data() + 1, 1099);
    CHECK(same && got.a == want.a && got.b == want.b);
}

TEST(pairs_selected_quantile_codes_equal_sorted_ones) {
    std::mt19937_64 g(21);
    std::normal_distribution<double> normal;
    const auto draw = [&](int kind) -> double {
        switch (kind) {
            case 0: return normal(g);
            case 1: return static_cast<double>(g() % 7) - 3.0;  // few distinct values, many ties
            case 2: return (g() % 2 ? -0.0 : 0.0) + ((g() % 10 == 0) ? 1.0 : 0.0);
            case 3: return std::ldexp(normal(g), static_cast<int>(g() % 600) - 300);  // wide exponents
            default: return 1.0 + std::ldexp(static_cast<double>(g() % 5000), -45);  // share the high bits
        }
    };
    bool same = true;
    // One coder serves every column and bin count, so any state left over between calls would show
    // up as a mismatch.
    QuantileCoder coder;
    for (int kind = 0; kind < 5; ++kind) {
        for (std::size_t n : {1024u, 3000u}) {
            std::vector<double> v(n);
            // About one entry in 40 becomes NaN or -inf, and both coders must give these the same
            // code.
            for (auto& x : v) x = g() % 40 == 0 ? (g() % 2 ? kNaN : -kInf) : draw(kind);
            const QuantileView view(v);
            for (std::int32_t bins : {1, 2, 3, 4, 7, 10, 33, 64}) {
                Codes a, b;
                coder.codes_by_selection(v, bins, a);
                view.codes(bins, b);
                same = same && a == b;
            }
        }
    }
    CHECK(same);
}

TEST(pairs_keys_at_sorted_positions) {
    std::mt19937_64 g(8);
    std::vector<std::uint64_t> keys(5000);
    for (auto& k : keys) {
        const double fine = std::ldexp(static_cast<double>(g() % 997), -20);
        // A third of the keys are the integers 0 to 3, and the rest are from 997 fine fractions,
        // so positions land inside long runs of equal keys.
        k = order_key(g() % 3 == 0 ? static_cast<double>(g() % 4) : fine);
    }
    std::vector<std::uint64_t> sorted(keys);
    std::sort(sorted.begin(), sorted.end());
    // Positions on both sides of the first quarter (1250) and at both ends.
    const std::vector<std::int64_t> pos{0, 1, 1249, 1250, 2499, 4998, 4999};
    const auto at = keys_at_sorted_positions(keys, pos);
    bool same = at.size() == pos.size();
    for (std::size_t i = 0; same && i < pos.size(); ++i) same = at[i] == sorted[static_cast<std::size_t>(pos[i])];
    CHECK(same);
}

namespace {

template <class T>
bool columns_read_back(std::int64_t n, std::int64_t p) {
    // X is row-major: entry (r, j) sits at r·p + j, which is how the check reads it back.
    std::vector<T> X(static_cast<std::size_t>(n * p));
    for (std::size_t i = 0; i < X.size(); ++i) X[i] = static_cast<T>(i);
    std::int64_t next = 0;
    bool ok = true;
    for_each_column(X.data(), n, p, [&](std::int64_t j, std::span<const T> col) {
        // The columns must arrive in order 0 … p-1, each n entries long.
        ok = ok && j == next++ && static_cast<std::int64_t>(col.size()) == n;
        for (std::int64_t r = 0; ok && r < n; ++r) {
            ok = col[static_cast<std::size_t>(r)] == X[static_cast<std::size_t>(r * p + j)];
        }
        std::vector<T> copy;
        copy_column(X.data(), n, p, j, copy);
        ok = ok && std::equal(copy.begin(), copy.end(), col.begin());
    });
    // next == p shows every column was visited exactly once.
    return ok && next == p;
}

}  // namespace

TEST(pairs_columns_read_by_blocks) {
    // 32 doubles and 64 floats are both 256 bytes per row. With 2^24 rows the width drops to 1.
    CHECK(column_block_width<double>(1000) == 32 && column_block_width<float>(1000) == 64);
    CHECK(column_block_width<double>(std::int64_t{1} << 24) == 1);
    CHECK((columns_read_back<double>(37, 70)));  // blocks of 32, 32 and 6 columns
    // 130 float columns split as 64, 64 and 2.
    CHECK((columns_read_back<float>(37, 130)));
    CHECK((columns_read_back<double>(1, 3)));
    // With zero rows each column is still visited, as an empty span.
    CHECK((columns_read_back<float>(0, 5)));
}

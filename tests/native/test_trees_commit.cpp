// Commits of hand-built candidates: node numbering, synthetic columns, the growth-log entry.
#include <cmath>
#include <random>
#include <utility>
#include <cstdint>
#include <set>
#include <vector>

#include "check.hpp"
#include "module/seeded_shuffle.hpp"
#include "trees/drex_tree.hpp"
#include "trees/drex_tree_builder.hpp"

using namespace tarsel::drex;

namespace {

// 8 rows, 3 base columns.
const std::vector<double> kX = {
    0.0, 1.0, 5.0,  //
    1.0, 0.0, 4.0,  //
    2.0, 3.0, 3.0,  //
    3.0, 2.0, 2.0,  //
    4.0, 5.0, 1.0,  //
    5.0, 4.0, 0.0,  //
    6.0, 7.0, 9.0,  //
    7.0, 6.0, 8.0,
};
const std::vector<std::int8_t> kY = {0, 1, 0, 1, 0, 1, 0, 1};

TreeBuilder builder() {
    TreeBuilder b(kX.data(), 8, 3, kY.data(), {0, 1, 2}, {0, 1, 2}, {0}, {{10}, {11}, {12, 10}}, TreeHyperparams{});
    b.start({0, 1, 2, 3, 4, 5, 6, 7}, {1, 3, 6});
    return b;
}

// Describes a pair child that has no column yet. The owners go both on the descriptor and on its
// pair spec. The spec's flag is false, so a NaN input is not filled, as the spec_value table
// shows.
ChildDescriptor pair_child(int a, int b, PairOp op, double threshold, std::vector<int> owners) {
    ChildDescriptor d;
    d.kind = ChildKind::RawPair;
    d.threshold = threshold;
    d.owners = owners;
    d.pair_spec = {a, b, op, 0.5, 0.5, false, owners};
    return d;
}

ChildDescriptor column_child(int column, double threshold) {
    ChildDescriptor d;
    d.kind = ChildKind::ExistingColumn;
    d.column = column;
    d.threshold = threshold;
    return d;
}

// extra_leaves 3 turns one leaf into four, which matches leaf_count_after 4 below. The grandchild
// test raises it to 7 for eight leaves.
Candidate lookahead(int leaf) {
    Candidate c;
    c.kind = CandidateKind::Lookahead;
    c.leaf_id = leaf;
    c.extra_leaves = 3;
    return c;
}

}  // namespace

TEST(trees_commit_greedy_split) {
    TreeBuilder b = builder();
    Candidate c;
    c.kind = CandidateKind::Greedy;
    c.leaf_id = 0;
    c.root_index = 0;
    // Column 0 holds 0..7 down the rows, so 3.5 sends rows 0..3 to node 1 and rows 4..7 to node 2.
    // The probe rows 1, 3 and 6 follow the same split.
    c.threshold = 3.5;
    c.grow_gain = 0.25;
    const std::vector<int> fresh = b.commit_candidate(0, c);
    CHECK((fresh == std::vector<int>{1, 2}));
    CHECK((b.leaves() == std::set<int>{1, 2}));
    CHECK(!b.node(0).is_leaf && b.node(0).feature_index == 0 && b.node(0).left == 1 && b.node(0).right == 2);
    CHECK((b.node(1).grow_rows == std::vector<std::int64_t>{0, 1, 2, 3}));
    CHECK((b.node(2).grow_rows == std::vector<std::int64_t>{4, 5, 6, 7}));
    CHECK((b.node(1).probe_rows == std::vector<std::int64_t>{1, 3}));
    CHECK((b.node(2).probe_rows == std::vector<std::int64_t>{6}));
    CHECK((b.node(2).path_columns == std::vector<int>{0}) && b.node(2).depth == 1);
    const GrowthLogEntry& e = b.growth_log().at(0);
    CHECK(e.step == 1 && e.leaf_id == 0 && e.kind == CandidateKind::Greedy && e.root_index == 0 && e.grow_gain == 0.25);
    // A greedy split records no child or grandchild columns, only its root column.
    CHECK(!e.left_child_index && !e.right_child_index && !e.grandchild_index);
    CHECK(e.leaf_count_before == 1 && e.leaf_count_after == 2);
}

TEST(trees_commit_synthetic_root_and_shared_pair_child) {
    TreeBuilder b = builder();
    Candidate c = lookahead(0);
    // The synthetic root x0 + x1 becomes column 3, right after the three base columns.
    // commit_candidate rewrites c in place, so root_index and the children's columns are read back
    // from c afterwards.
    c.synthetic_root = {true, 0, 1, 0.0, 0.0, false};
    c.operation = PairOp::Sum;
    c.threshold = 6.5;
    c.source_features = {10, 11};
    // The same descriptor on both sides is materialised once, as column 4 = x1 - x2, and both
    // children are turned into references to that existing column.
    const ChildDescriptor shared = pair_child(1, 2, PairOp::Difference, 0.0, {11, 12, 10});
    c.left_child = shared;
    c.right_child = shared;
    const std::vector<int> fresh = b.commit_candidate(0, c);
    CHECK(b.synthetic_specs().size() == 2);  // the shared child once
    CHECK(c.root_index == 3 && c.left_child->column == 4 && c.right_child->column == 4);
    CHECK(c.left_child->kind == ChildKind::ExistingColumn && c.right_child->kind == ChildKind::ExistingColumn);
    for (std::int64_t r = 0; r < 8; ++r) {
        CHECK(b.value(3, r) == kX[static_cast<std::size_t>(r * 3)] + kX[static_cast<std::size_t>(r * 3 + 1)]);
        CHECK(b.value(4, r) == kX[static_cast<std::size_t>(r * 3 + 1)] - kX[static_cast<std::size_t>(r * 3 + 2)]);
    }
    CHECK((b.owners_of(3) == std::vector<int>{10, 11}));
    // Nodes 1 and 2 are the root's children and both split on column 4. The fresh ids 3..6 are the
    // four new leaves.
    CHECK((fresh == std::vector<int>{3, 4, 5, 6}));
    CHECK(b.node(1).feature_index == 4 && b.node(2).feature_index == 4 && b.node(1).left == 3 && b.node(2).right == 6);
    // Node 3 lies left of both splits. Its path lists the root column, then the child column, one
    // entry per level.
    CHECK((b.node(3).path_columns == std::vector<int>{3, 4}) && b.node(3).depth == 2);
    const GrowthLogEntry& e = b.growth_log().at(0);
    CHECK(e.root_index == 3 && *e.left_child_index == 4 && *e.right_child_index == 4 && !e.grandchild_index);
    CHECK(e.operation == PairOp::Sum && (e.source_features == std::vector<int>{10, 11}));
    CHECK(e.leaf_count_before == 1 && e.leaf_count_after == 4);
    // Rows a + b > 6.5 are rows 4 .. 7; under them b - c > 0 for rows 4, 5.
    CHECK((b.node(2).grow_rows == std::vector<std::int64_t>{4, 5, 6, 7}));
    CHECK((b.node(6).grow_rows == std::vector<std::int64_t>{4, 5}));
}

TEST(trees_commit_same_pair_both_sides_takes_the_left_threshold) {
    TreeBuilder b = builder();
    Candidate c = lookahead(0);
    c.root_index = 2;
    c.threshold = 2.5;
    c.left_child = pair_child(0, 1, PairOp::AbsDifference, 0.5, {10, 11});
    c.right_child = pair_child(0, 1, PairOp::AbsDifference, 9.0, {10, 11});
    b.commit_candidate(0, c);
    CHECK(b.synthetic_specs().size() == 1);
    // Both children name the AbsDifference pair (0, 1). Only column 3 is made, and the right side
    // takes the left's threshold of 0.5 instead of 9.0, so both children split alike.
    CHECK(c.left_child->column == 3 && c.right_child->column == 3 && c.right_child->threshold == 0.5);
    CHECK(b.node(2).threshold == 0.5);
}

TEST(trees_commit_grandchild_makes_nodes_1_to_14) {
    TreeBuilder b = builder();
    Candidate c = lookahead(0);
    // Seven extra leaves give eight: the two children have grandchild nodes 3..6, and each of
    // those splits on the grandchild pair.
    c.extra_leaves = 7;
    c.root_index = 0;
    c.threshold = 3.5;
    c.left_child = pair_child(0, 1, PairOp::Product, 4.0, {10, 11});
    c.right_child = column_child(1, 4.5);
    c.grandchild = pair_child(0, 2, PairOp::Sum, 6.0, {10, 12});
    const std::vector<int> fresh = b.commit_candidate(0, c);
    CHECK((fresh == std::vector<int>{7, 8, 9, 10, 11, 12, 13, 14}));
    // Only the pair descriptors get new columns. The product becomes 3, the existing column 1
    // stays 1, and the grandchild sum becomes 4.
    CHECK(c.left_child->column == 3 && c.right_child->column == 1 && c.grandchild->column == 4);
    CHECK(b.node(0).left == 1 && b.node(0).right == 2);
    CHECK(b.node(1).left == 3 && b.node(1).right == 4 && b.node(2).left == 5 && b.node(2).right == 6);
    for (int g = 3; g <= 6; ++g) {
        // Grandchild g gets the consecutive leaf ids 7 + 2(g - 3) and the next one. So node 3 has
        // leaves 7 and 8, and node 6 has leaves 13 and 14.
        CHECK(b.node(g).left == 7 + 2 * (g - 3) && b.node(g).right == 8 + 2 * (g - 3));
        CHECK(b.node(g).feature_index == 4 && b.node(g).threshold == 6.0);
    }
    CHECK((b.node(7).path_columns == std::vector<int>{0, 3, 4}) && b.node(7).depth == 3);
    // Node 14 lies under the right child, so its path holds the base column 1 in the middle.
    CHECK((b.node(14).path_columns == std::vector<int>{0, 1, 4}));
    const GrowthLogEntry& e = b.growth_log().at(0);
    CHECK(*e.left_child_index == 3 && *e.right_child_index == 1 && *e.grandchild_index == 4);
    CHECK(e.leaf_count_after == 8);
    std::size_t rows = 0;
    // The eight leaves together hold the eight grow rows, so the three levels of splits lose no
    // row.
    for (int leaf = 7; leaf <= 14; ++leaf) rows += b.node(leaf).grow_rows.size();
    CHECK(rows == 8);
}

TEST(trees_queue_order_larger_gain_then_earlier_push) {
    Cmp cmp;
    Entry a{0.5, 0, {}}, b{0.5, 1, {}}, c{0.7, 2, {}};
    // cmp(x, y) holds when x comes out after y. That happens for a smaller gain, or for an equal
    // gain that was pushed later.
    CHECK(cmp(b, a) && !cmp(a, b));  // equal keys: the earlier push is first
    CHECK(cmp(a, c) && !cmp(c, a));
}

TEST(trees_spec_value_table) {
    const double nan = std::nan("");
    // By the codes a tree dict carries.
    const auto op = tarsel::drex_core::pair_op_from_code;
    // On 2 and 5, codes 0..3 give |a - b| = 3, a - b = -3, a + b = 7 and a x b = 10.
    CHECK(spec_value({0, 1, op(0), 0, 0, false, {}}, 2.0, 5.0) == 3.0);
    CHECK(spec_value({0, 1, op(1), 0, 0, false, {}}, 2.0, 5.0) == -3.0);
    CHECK(spec_value({0, 1, op(2), 0, 0, false, {}}, 2.0, 5.0) == 7.0);
    CHECK(spec_value({0, 1, op(3), 0, 0, false, {}}, 2.0, 5.0) == 10.0);
    // An unknown code yields NaN rather than throwing.
    CHECK(std::isnan(spec_value({0, 1, op(7), 0, 0, false, {}}, 2.0, 5.0)));
    // With the flag set, -1 equals 4 - 5, as if the NaN first value were 4.0. Without the flag, on
    // the next line, the NaN passes through.
    CHECK(spec_value({0, 1, op(1), 0.0, 4.0, true, {}}, nan, 5.0) == -1.0);
    CHECK(std::isnan(spec_value({0, 1, op(0), 0, 0, false, {}}, nan, 5.0)));
}

namespace {

// 30 rows of 11 continuous raw columns.
std::vector<double> raw_table() {
    // Values run from 0.00 to 9.99 in steps of 0.01. A seeded std::mt19937_64 makes the table the
    // same on every run.
    std::mt19937_64 g(11);
    std::vector<double> x(30 * 11);
    for (double& v : x) v = static_cast<double>(g() % 1000) / 100.0;
    return x;
}

std::vector<std::pair<int, int>> pool_pairs(const ChildPool& pool) {
    std::vector<std::pair<int, int>> out;
    for (const ChildDescriptor& d : pool.descriptors) {
        // Only RawPair descriptors are collected. The 11 descriptors ahead of the pairs in the
        // pool are of other kinds.
        if (d.kind == ChildKind::RawPair) out.emplace_back(d.pair_spec.a_idx, d.pair_spec.b_idx);
    }
    return out;
}

}  // namespace

TEST(trees_child_pool_pair_shuffle) {
    const std::vector<double> X = raw_table();
    const std::vector<std::int8_t> y(30, 0);
    std::vector<std::vector<int>> owners;
    for (int c = 0; c < 11; ++c) owners.push_back({c});
    UsableRaw u;
    for (int c = 0; c < 11; ++c) {
        u.columns.push_back(c);
        u.thresholds.push_back(5.0);
        u.binary.push_back(0);
    }
    std::vector<std::pair<int, int>> all;
    for (int i = 0; i < 11; ++i) {
        for (int j = i + 1; j < 11; ++j) all.emplace_back(i, j);
    }
    // 11 usable raw columns give 55 pairs: kept in (i, j) order up to a cap of 55, else shuffled with
    // the leaf's engine (node 0 + random_state) and cut.
    for (const int cap : {100, 55, 20, 0}) {
        TreeHyperparams h;
        h.aug_child_max_candidates = cap;
        // Codes 2 then 0 mean Sum then AbsDifference in spec_value's table. So each kept pair
        // appears twice, with Sum first.
        h.lookahead_ops = {2, 0};
        h.random_state = 41;
        std::vector<std::int64_t> rows(30);
        for (std::int64_t r = 0; r < 30; ++r) rows[static_cast<std::size_t>(r)] = r;
        TreeBuilder c(X.data(), 30, 11, y.data(), {}, u.columns, {}, owners, h);
        c.start(rows, {});
        // The pool's engine is seeded with node 0 plus random_state 41. The reference shuffle
        // below starts from the same seed, so a cut list must match it pair for pair.
        std::mt19937_64 engine(0 + 41);
        const ChildPool pool = c.build_child_pool(0, u, engine);
        std::vector<std::pair<int, int>> want = all;
        // Caps of 100 and 55 keep all 55 pairs in (i, j) order. Caps of 20 and 0 shuffle and then
        // cut, and 0 leaves no pair at all.
        if (cap < 55) {
            std::mt19937_64 ref(41);
            tarsel::seeded_shuffle(want, ref);
            want.resize(static_cast<std::size_t>(cap));
        }
        std::vector<std::pair<int, int>> twice;  // each pair once per op, ops in the given order
        for (const auto& pr : want) {
            twice.push_back(pr);
            twice.push_back(pr);
        }
        CHECK(pool_pairs(pool) == twice);
        CHECK(pool.size() == 11 + static_cast<std::int64_t>(twice.size()));
        // The pool holds one bit column over the 30 rows per descriptor, base columns and pairs
        // alike.
        CHECK(pool.bits.rows == 30 && pool.bits.columns == pool.size());
        if (!twice.empty()) {
            const ChildDescriptor& first_pair = pool.descriptors.at(11);
            CHECK(first_pair.kind == ChildKind::RawPair && first_pair.pair_spec.op == PairOp::Sum &&
                  first_pair.column == -1);
            CHECK((first_pair.owners == std::vector<int>{twice[0].first, twice[0].second}));
        }
    }
}

TEST(trees_owner_list_rules) {
    // An empty owner list is disjoint from any other list.
    CHECK(TreeBuilder::owners_disjoint({}, {1, 2}));
    CHECK(TreeBuilder::owners_disjoint({3}, {}));
    CHECK(TreeBuilder::owners_disjoint({3, 4}, {1, 2}));
    // {3, 2} and {1, 2} share owner 2, so they are not disjoint.
    CHECK(!TreeBuilder::owners_disjoint({3, 2}, {1, 2}));
    // The union comes back sorted with duplicates dropped: {5, 1, 5} and {3, 1} give {1, 3, 5}.
    CHECK((TreeBuilder::owners_union({5, 1, 5}, {3, 1}) == std::vector<int>{1, 3, 5}));
}

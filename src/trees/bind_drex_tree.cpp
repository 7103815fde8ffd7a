// drex_grow_tree and drex_apply_tree, and the plain-dict form in which a fitted tree leaves and
// re-enters the module.
#include "module/py_common.hpp"
#include "module/registrars.hpp"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "module/py_arrays.hpp"
#include "module/py_checks.hpp"
#include "module/py_exact_array.hpp"
#include "module/py_readers.hpp"
#include "module/py_regimes.hpp"
#include "trees/drex_tree.hpp"

namespace tarsel_py {

namespace {

using tarsel::drex::ColumnSpec;
using tarsel::drex::FittedTree;
using tarsel::drex::GrowthLogEntry;
using tarsel::drex::TreeHyperparams;
using tarsel::drex::TreeNodeData;
using tarsel::drex_core::pair_op_code;
using tarsel::drex_core::pair_op_from_code;

// An empty optional becomes None, so a growth entry with no child index or no p-value shows None
// in Python rather than a number.
template <class T>
py::object optional_to_py(const std::optional<T>& v) {
    return v ? py::cast(*v) : py::none();
}

// The op is stored as its integer code from pair_op_code, and column_spec_from_dict turns it back
// with pair_op_from_code; the key names here and in column_spec_from_dict must stay the same.
py::dict column_spec_to_dict(const ColumnSpec& s) {
    using namespace py::literals;
    return py::dict("a_idx"_a = s.a_idx, "b_idx"_a = s.b_idx, "op"_a = pair_op_code(s.op),
                    "a_threshold"_a = s.a_threshold, "b_threshold"_a = s.b_threshold, "is_binarized"_a = s.is_binarized,
                    "owners"_a = s.owners);
}

// The kind is written as its name string and the operation as its integer code.
// fitted_tree_from_dict never reads growth_log, so this dict goes out only and is lost when a tree
// is read back.
py::dict growth_entry_to_dict(const GrowthLogEntry& e) {
    using namespace py::literals;
    return py::dict("step"_a = e.step, "leaf_id"_a = e.leaf_id, "leaf_depth"_a = e.leaf_depth,
                    "kind"_a = tarsel::drex::candidate_kind_name(e.kind), "root_index"_a = e.root_index,
                    "operation"_a = pair_op_code(e.operation), "source_features"_a = e.source_features,
                    "left_child_index"_a = optional_to_py(e.left_child_index),
                    "right_child_index"_a = optional_to_py(e.right_child_index),
                    "grandchild_index"_a = optional_to_py(e.grandchild_index), "grow_gain"_a = e.grow_gain,
                    "probe_gain"_a = e.probe_gain, "root_probe_gain"_a = e.root_probe_gain,
                    "weighted_probe_gain"_a = e.weighted_probe_gain,
                    "statistically_significant"_a = e.statistically_significant,
                    "significance_p_value"_a = optional_to_py(e.significance_p_value),
                    "leaf_count_before"_a = e.leaf_count_before, "leaf_count_after"_a = e.leaf_count_after);
}

// Builds one Python list per node field, in t.nodes order, so index i of every list describes the
// same node; fitted_tree_from_dict reads these parallel lists back by position.
template <class F>
py::list node_list(const FittedTree& t, F&& field) {
    py::list out;
    for (const TreeNodeData& nd : t.nodes) out.append(field(nd));
    return out;
}

// An unfitted tree becomes only {"is_fitted": False}, which fitted_tree_from_dict turns back into
// a default FittedTree. The keys written here are the ones fitted_tree_from_dict reads, apart from
// growth_log.
py::dict fitted_tree_to_dict(const FittedTree& t) {
    py::dict d;
    d["is_fitted"] = t.is_fitted;
    if (!t.is_fitted) return d;
    // Written as 1 or 0 so that the list reads back into the std::vector<std::uint8_t> that
    // fitted_tree_from_dict expects.
    d["node_is_leaf"] = node_list(t, [](const TreeNodeData& nd) { return nd.is_leaf ? 1 : 0; });
    d["node_feature_index"] = node_list(t, [](const TreeNodeData& nd) { return nd.feature_index; });
    d["node_threshold"] = node_list(t, [](const TreeNodeData& nd) { return nd.threshold; });
    d["node_left"] = node_list(t, [](const TreeNodeData& nd) { return nd.left; });
    d["node_right"] = node_list(t, [](const TreeNodeData& nd) { return nd.right; });
    py::list specs;
    for (const ColumnSpec& s : t.synthetic_specs) specs.append(column_spec_to_dict(s));
    d["synthetic_specs"] = specs;
    d["used_columns"] = py::cast(t.used_columns);
    d["used_raw_features"] = py::cast(t.used_raw_features);
    py::list log;
    for (const GrowthLogEntry& e : t.growth_log) log.append(growth_entry_to_dict(e));
    d["growth_log"] = log;
    return d;
}

// Each key is looked up with d[...], so a dict that lacks a key raises the Python KeyError from
// that lookup before any field is set.
ColumnSpec column_spec_from_dict(const py::dict& d) {
    ColumnSpec s;
    s.a_idx = d["a_idx"].cast<int>();
    s.b_idx = d["b_idx"].cast<int>();
    s.op = pair_op_from_code(d["op"].cast<int>());
    s.a_threshold = d["a_threshold"].cast<double>();
    s.b_threshold = d["b_threshold"].cast<double>();
    s.is_binarized = d["is_binarized"].cast<bool>();
    s.owners = d["owners"].cast<std::vector<int>>();
    return s;
}

// obj as a T (py::list, py::dict) without conversion: another type fails as a pybind11 cast does,
// where obj.cast<T>() would build a list from a tuple.
template <class T>
T exactly(const py::handle& obj, const char* cpp_type) {
    if (!py::isinstance<T>(obj)) {
        throw py::cast_error("Unable to cast Python instance of type " +
                             py::str(py::type::handle_of(obj)).cast<std::string>() + " to C++ type '" + cpp_type + "'");
    }
    // Borrows a new reference to the same object, so no list or dict is built.
    return py::reinterpret_borrow<T>(obj);
}

// The node count comes from node_is_leaf alone. The other node lists may be longer, and their
// extra entries are ignored. Child indices are not checked here: apply_tree_py calls
// check_applicable afterwards. leaf_nodes is rebuilt from the flags, and growth_log is left empty.
FittedTree fitted_tree_from_dict(const py::dict& d) {
    FittedTree t;
    if (!d["is_fitted"].cast<bool>()) return t;
    const auto is_leaf = d["node_is_leaf"].cast<std::vector<std::uint8_t>>();
    const auto feature = d["node_feature_index"].cast<std::vector<int>>();
    const auto threshold = d["node_threshold"].cast<std::vector<double>>();
    const auto left = d["node_left"].cast<std::vector<int>>();
    const auto right = d["node_right"].cast<std::vector<int>>();
    // Example: three leaf flags and a node_left of two entries throws; a node_left of four entries
    // passes, and its last entry is never read.
    if (feature.size() < is_leaf.size() || threshold.size() < is_leaf.size() || left.size() < is_leaf.size() ||
        right.size() < is_leaf.size()) {
        throw std::invalid_argument(
            "node_feature_index, node_threshold, node_left and node_right need an entry per entry of node_is_leaf.");
    }
    t.is_fitted = true;
    t.nodes.resize(is_leaf.size());
    for (std::size_t i = 0; i < is_leaf.size(); ++i) {
        TreeNodeData& nd = t.nodes[i];
        nd.is_leaf = is_leaf[i] != 0;
        nd.feature_index = feature[i];
        nd.threshold = threshold[i];
        nd.left = left[i];
        nd.right = right[i];
        // leaf_nodes lists leaves in node index order; flags [0, 1, 1] give leaf_nodes [1, 2].
        if (nd.is_leaf) t.leaf_nodes.push_back(static_cast<int>(i));
    }
    // exactly rejects a tuple of specs, or a spec that is not a dict, with a cast_error instead of
    // converting it.
    for (const py::handle spec : exactly<py::list>(d["synthetic_specs"], "list")) {
        t.synthetic_specs.push_back(column_spec_from_dict(exactly<py::dict>(spec, "dict")));
    }
    t.used_columns = d["used_columns"].cast<std::vector<int>>();
    t.used_raw_features = d["used_raw_features"].cast<std::vector<int>>();
    return t;
}

// Leaf ids go out as a Python list of ints, so the returned dict holds only plain Python objects.
py::list to_list(const std::vector<std::int64_t>& v) {
    py::list out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = py::int_(v[i]);
    return out;
}

// The index arrays of a grow call, copied, with the limits the grower relies on checked.
struct GrowInputs {
    // One label per row of X, up to the array's length; rows past labels.size() have no label and
    // may not be grow or probe rows.
    std::vector<std::int8_t> labels;
    std::vector<std::int64_t> grow_rows, probe_rows;
    std::vector<int> eligible_columns, raw_indices, roots, lookahead_ops;
};

// Rejects an array that is not 1D, with a message naming the argument from Name.text. The result
// is a std::vector owned by the caller, which grow_tree then reads.
template <class T, ArgName Name>
std::vector<T> copy_1d_checked(const ExactIntArray<T, Name>& a) {
    require_ndim(a.array, 1, (std::string(Name.text) + " must be 1D.").c_str());
    return copy_1d(a.array);
}

// limit is min(n, number of labels), so each row must index both X and labels. Example: with n =
// 100 and 80 labels, row 80 is rejected.
void check_rows(const std::vector<std::int64_t>& rows, std::int64_t limit, const char* name) {
    for (const std::int64_t r : rows) {
        if (r < 0 || r >= limit) throw std::invalid_argument(std::string(name) + " must be row ids of X with a label.");
    }
}

// Every listed column must lie in [0, p); for example, with p = 5, column 5 and column -1 both
// throw.
void check_columns(const std::vector<int>& columns, std::int64_t p, const char* name) {
    for (const int c : columns) {
        if (c < 0 || c >= p) throw std::invalid_argument(std::string(name) + " must be base columns of X.");
    }
}

// Only NaN is rejected here; infinities pass through to the grower.
void check_not_nan(double v, const char* name) {
    if (std::isnan(v)) throw std::invalid_argument(std::string(name) + " must not be NaN.");
}

// Checks X, the index arrays and the float limits, copies the arrays into GrowInputs, and fills
// TreeHyperparams. It then grows the tree and serializes it. For a fitted tree, it also applies
// the tree to all n rows of X, so train_leaf_ids covers every row, not only grow_rows.
py::dict grow_tree_py(const f64c& X, const ExactI8<"labels">& labels, const ExactI64<"grow_rows">& grow_rows,
                      const ExactI64<"probe_rows">& probe_rows, const ExactI32<"eligible_columns">& eligible_columns,
                      const ExactI32<"raw_indices">& raw_indices, const ExactI32<"roots">& roots,
                      const std::vector<std::vector<int>>& owner_by_column, int max_depth, int max_leaf_nodes,
                      int min_samples_leaf, int min_probe_leaf, std::uint64_t random_state,
                      double greedy_stall_probe_ig, double lookahead_min_probe_ig, double lookahead_min_increment,
                      int lookahead_beam_width, bool lookahead_child_mode_shared,
                      const ExactI32<"lookahead_ops">& lookahead_ops, int max_root_thresholds,
                      double min_weighted_probe_gain, bool raw_pair_fallback, int raw_pair_max_candidates,
                      bool aug_child_enabled, int aug_child_max_candidates, bool use_statistical_acceptance,
                      double significance_alpha) {
    require_ndim(X, 2, "X must be 2D.");
    const std::int64_t n = X.shape(0), p = X.shape(1);
    // owner_by_column is indexed by base column, so its length must equal the column count of X.
    if (static_cast<std::int64_t>(owner_by_column.size()) != p) {
        throw std::invalid_argument("owner_by_column must have one entry per base column.");
    }
    GrowInputs in;
    in.labels = copy_1d_checked(labels);
    in.grow_rows = copy_1d_checked(grow_rows);
    in.probe_rows = copy_1d_checked(probe_rows);
    in.eligible_columns = copy_1d_checked(eligible_columns);
    in.raw_indices = copy_1d_checked(raw_indices);
    in.roots = copy_1d_checked(roots);
    in.lookahead_ops = copy_1d_checked(lookahead_ops);
    const std::int64_t labelled = std::min(n, static_cast<std::int64_t>(in.labels.size()));
    check_rows(in.grow_rows, labelled, "grow_rows");
    check_rows(in.probe_rows, labelled, "probe_rows");
    check_columns(in.eligible_columns, p, "eligible_columns");
    check_columns(in.raw_indices, p, "raw_indices");
    check_columns(in.roots, p, "roots");
    // aug_child_max_candidates is the only integer parameter checked here; the other integers go
    // into h unchanged.
    if (aug_child_max_candidates < 0) throw std::invalid_argument("aug_child_max_candidates must not be negative.");
    check_not_nan(greedy_stall_probe_ig, "greedy_stall_probe_ig");
    check_not_nan(lookahead_min_probe_ig, "lookahead_min_probe_ig");
    check_not_nan(lookahead_min_increment, "lookahead_min_increment");
    check_not_nan(min_weighted_probe_gain, "min_weighted_probe_gain");
    check_not_nan(significance_alpha, "significance_alpha");

    TreeHyperparams h;
    h.max_depth = max_depth;
    h.max_leaf_nodes = max_leaf_nodes;
    h.min_samples_leaf = min_samples_leaf;
    h.min_probe_leaf = min_probe_leaf;
    h.random_state = random_state;
    h.greedy_stall_probe_ig = greedy_stall_probe_ig;
    h.lookahead_min_probe_ig = lookahead_min_probe_ig;
    h.lookahead_min_increment = lookahead_min_increment;
    h.lookahead_beam_width = lookahead_beam_width;
    h.lookahead_child_mode_shared = lookahead_child_mode_shared;
    // lookahead_ops reaches the grower through h, not as a separate argument.
    h.lookahead_ops = in.lookahead_ops;
    h.max_root_thresholds = max_root_thresholds;
    h.min_weighted_probe_gain = min_weighted_probe_gain;
    h.raw_pair_fallback = raw_pair_fallback;
    h.raw_pair_max_candidates = raw_pair_max_candidates;
    h.aug_child_enabled = aug_child_enabled;
    h.aug_child_max_candidates = aug_child_max_candidates;
    h.use_statistical_acceptance = use_statistical_acceptance;
    h.significance_alpha = significance_alpha;

    const double* x = X.data();
    // The lambda captures by reference and reads the vectors copied into `in`, not the numpy
    // arrays passed in.
    const FittedTree tree = released([&] {
        return tarsel::drex::grow_tree(x, n, p, in.labels.data(), in.grow_rows, in.probe_rows, in.eligible_columns,
                                       in.raw_indices, in.roots, owner_by_column, h);
    });
    py::dict out = fitted_tree_to_dict(tree);
    // An unfitted tree gets no train_leaf_ids key; its dict holds only is_fitted.
    if (tree.is_fitted) {
        const auto leaves = released([&] { return tarsel::drex::apply_tree(x, n, p, tree); });
        out["train_leaf_ids"] = to_list(leaves);
    }
    return out;
}

// Rebuilds the tree from the dict, and check_applicable validates it against the column count of X
// before any output is written. The result holds one leaf id per row of X.
py::array_t<std::int64_t> apply_tree_py(const f64c& X, const py::dict& tree) {
    require_ndim(X, 2, "X must be 2D.");
    const std::int64_t n = X.shape(0), p = X.shape(1);
    const FittedTree t = fitted_tree_from_dict(tree);
    tarsel::drex::check_applicable(t, p);
    // The output array is allocated with n entries before the call, and apply_tree_into fills it
    // in place through dst.
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(n));
    std::int64_t* dst = out.mutable_data();
    const double* x = X.data();
    released([&] { tarsel::drex::apply_tree_into(x, n, p, t, dst); });
    return out;
}

}  // namespace

// Every parameter is a required keyword whose name matches the C++ argument; none has a default.
void bind_drex_tree(py::module_& m) {
    m.def("drex_grow_tree", &grow_tree_py, py::arg("X"), py::arg("labels"), py::arg("grow_rows"),
          py::arg("probe_rows"), py::arg("eligible_columns"), py::arg("raw_indices"), py::arg("roots"),
          py::arg("owner_by_column"), py::arg("max_depth"), py::arg("max_leaf_nodes"), py::arg("min_samples_leaf"),
          py::arg("min_probe_leaf"), py::arg("random_state"), py::arg("greedy_stall_probe_ig"),
          py::arg("lookahead_min_probe_ig"), py::arg("lookahead_min_increment"), py::arg("lookahead_beam_width"),
          py::arg("lookahead_child_mode_shared"), py::arg("lookahead_ops"), py::arg("max_root_thresholds"),
          py::arg("min_weighted_probe_gain"), py::arg("raw_pair_fallback"), py::arg("raw_pair_max_candidates"),
          py::arg("aug_child_enabled"), py::arg("aug_child_max_candidates"), py::arg("use_statistical_acceptance"),
          py::arg("significance_alpha"),
          "Grows one leaf-wise bounded-lookahead tree natively. Returns a plain dict describing the fitted tree "
          "structure (picklable as-is), including this round's leaf assignment over X.");
    m.def("drex_apply_tree", &apply_tree_py, py::arg("X"), py::arg("tree"),
          "Assigns each row of X to a leaf of a previously fitted tree (as returned by drex_grow_tree), "
          "reconstructing any synthesized columns the tree committed to.");
}

}  // namespace tarsel_py

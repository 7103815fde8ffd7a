/*
 * Exposes the pattern miners to Python, one wrapper per miner, with PatternEntry and
 * AugmentedPatternsResult as the result classes. Every wrapper goes through run_miner, which
 * checks ytrain's shape, runs the wrapper's own checks and then checks ytrain's length against the
 * store. It then copies the labels into a native int32 vector and calls the native miner through
 * call_native under the wrapper's own out-of-memory text. def_miner fixes the Python argument
 * order that all of them share. PatternEntry also gets pickling as a (utility, items, ig) tuple.
 */
#include "module/py_common.hpp"
#include "module/registrars.hpp"

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "mining/mine_patterns.hpp"
#include "mining/mining.hpp"
#include "mining/mining_l2.hpp"
#include "mining/mining_l3.hpp"
#include "mining/pattern.hpp"
#include "module/py_arrays.hpp"
#include "module/py_checks.hpp"
#include "module/py_regimes.hpp"
#include "module/py_results.hpp"
#include "module/sizes.hpp"
#include "transactions/transaction.hpp"

namespace tarsel_py {

namespace {

using tarsel::AugmentedPatternsResult;
using tarsel::PatternEntry;
using tarsel::PatternList;
using tarsel::TransactionDataCpp;

using ColumnList = std::vector<std::int32_t>;

// Docstrings of the mining functions.
constexpr const char* kDocMinePatterns =
    "Run top-K HUI mining; returns list of PatternEntry.\n"
    "\n"
    "timeout_s: wall-clock seconds before mining is aborted gracefully\n"
    "(0 = no limit; partial results are returned on timeout).";
constexpr const char* kDocMineGeneric =
    "Run the generic recursive top-K HUI miner; intended for regression tests/benchmarks.";
constexpr const char* kDocMineL2 = "Run the exact L=2 top-K HUI hot path; intended for regression tests/benchmarks.";
constexpr const char* kDocMineL3 = "Run the L=3 top-K HUI hot path; intended for regression tests/benchmarks.";
// This binding only refuses a negative relaxed_quota (check_relaxed_quota); it does not cut the
// quota to K - 1 or test it against K itself.
constexpr const char* kDocMineL2Augmented =
    "Extended: L=2 hot path where items whose source column is in relaxed_cols bypass G-based and RIU/TWU-seed "
    "gates so interaction-information survivors are mined even below G, without generating any augmented-pair "
    "operator features.\n"
    "\n"
    "relaxed_quota is a CARVE-OUT of K, not an addition: ordinary patterns are capped at K - relaxed_quota "
    "(utility-ranked, same as mine_patterns_l2; with K >= 2 relaxed_quota is cut to K - 1, so at least one "
    "ordinary slot remains) and relaxed-survivor patterns are capped at relaxed_quota (IG-ranked, since "
    "utility-based ranking would crowd them out). len(patterns) + len(relaxed_patterns) <= K always. A pattern "
    "touching a relaxed item is routed only to relaxed_patterns, never both. relaxed_quota=0 with empty "
    "relaxed_cols keeps the ordinary patterns of mine_patterns_l2, except pairs holding an item whose gain is "
    "NaN (up to patterns tied at the final threshold and the order of the heap array). Returns an "
    "AugmentedPatternsResult with .patterns and .relaxed_patterns.";
constexpr const char* kDocMineL2AugmentedV2 =
    "Extended v2: like mine_patterns_l2_augmented_patterns but with no relaxed_quota parameter. The ordinary "
    "(utility-ranked) heap and the relaxed-survivor (IG-ranked) heap each run at full capacity K, producing up to "
    "2K raw candidates; the union is then re-ranked globally by IG and truncated to the final top-K. Returns a "
    "plain list[PatternEntry] of length <= K (no .patterns/.relaxed_patterns split, since the final selection is "
    "a single IG-sorted list).";
constexpr const char* kDocMineRelaxed =
    "interaction_relaxed_mining for supported L values (dispatches to the L2 hotpath's v2 relaxed variant when "
    "L==2, otherwise to the generic recursive path). Items whose source column is in relaxed_cols are relaxed. "
    "With L==2 a relaxed item bypasses the TWU/RIU seed filter and the G checks wherever it stands in a pair, and "
    "every pattern holding one goes to the relaxed pool. On the generic path relaxed items are admitted as "
    "depth-0 (root) candidates even if they fail the ordinary TWU/RIU seed filter; a pattern whose first (root) "
    "item is relaxed goes to the relaxed pool and is saved whenever its utility is above 0, without the G check "
    "on that pattern (its extensions still need gains above G); a relaxed item in a later position makes no "
    "pattern relaxed and is treated as any other item, except that a depth-0 join with it skips its gain, "
    "budget and EUCS tests. Ordinary and relaxed patterns are tracked in independent K-sized pools "
    "(utility-ranked and IG-ranked respectively), then merged and globally re-ranked by IG, truncated to the "
    "final top-K. With relaxed_cols empty no item is relaxed: the L==2 path returns its ordinary patterns "
    "re-ranked by IG, the generic path returns what mine_patterns_generic returns; this is not the output of "
    "mine_patterns, which uses the L=1, L=2 and L=3 hot paths. Returns a plain list[PatternEntry] of length <= K.";

// The checks of the module functions, each in its order; each raises ValueError (invalid_argument)
// with its text. The generic form checks L and G too; the hot paths take any G.
void check_n_cls(std::int32_t n_cls) {
    // A single class is refused before any mining starts; n_cls = 1 raises "n_cls must be >= 2,
    // got 1".
    if (n_cls < 2) throw std::invalid_argument("n_cls must be >= 2, got " + std::to_string(n_cls));
}
void check_generic_args(std::int32_t K, std::int32_t L, double G, std::int32_t n_cls) {
    // validate_mining_params runs before the class check, so with a bad K and n_cls = 1 the error
    // reported names K, not n_cls.
    validate_mining_params(K, L, G);
    check_n_cls(n_cls);
}
void check_hot_path_args(std::int32_t K, std::int32_t n_cls) {
    // The hot paths take no L argument, so only K and n_cls are checked here, and G passes through
    // unchecked with any value, NaN included.
    if (K <= 0) throw std::invalid_argument("K must be > 0, got " + std::to_string(K));
    check_n_cls(n_cls);
}
void check_relaxed_quota(std::int32_t relaxed_quota) {
    // Zero is allowed and is the registered default; only a negative quota is refused.
    if (relaxed_quota < 0) {
        throw std::invalid_argument("relaxed_quota must be >= 0, got " + std::to_string(relaxed_quota));
    }
}

// Every row of the store needs a label: a shorter ytrain is refused before any native work.
void check_labels_cover_rows(const i64c& ytrain, const TransactionDataCpp& td) {
    // ytrain is already known to be 1-D here, because run_miner validates it before calling this,
    // so shape(0) is its length.
    const auto n = static_cast<std::int64_t>(ytrain.shape(0));
    const auto rows = static_cast<std::int64_t>(td.transactions.size());
    // Only a shorter ytrain is refused. A longer one passes, and run_miner copies all of its
    // entries: 100 transactions with 120 labels hand the miner 120 labels.
    if (n < rows) {
        throw std::invalid_argument("ytrain length " + std::to_string(n) + " does not match expected " +
                                    std::to_string(rows));
    }
}

// The preparation every mining function shares, with its own checks in between: ytrain must be
// 1-D, then checks() runs the function's checks in its order, then ytrain must cover the store's
// rows; the labels are copied with the lock held, and the miner runs on them with the lock
// released (MemoryError texts as for every module function).
template <class Checks, class Miner>
decltype(auto) run_miner(const TransactionDataCpp& td, const i64c& ytrain, const char* oom_text, Checks&& checks,
                         Miner&& miner) {
    // The order sets which error the caller sees. A 2-D ytrain fails here before any K or n_cls
    // check, and a short ytrain is reported only after the function's own checks have passed.
    validate_1d_array(ytrain, "ytrain", -1);
    checks();
    check_labels_cover_rows(ytrain, td);
    const std::int64_t n = ytrain.shape(0);
    // The copy belongs to run_miner, so the span handed to the miner points at native memory that
    // stays alive until call_native returns, not at the NumPy buffer.
    const std::vector<std::int32_t> labels = tarsel::labels_low32({ytrain.data(), static_cast<std::size_t>(n)}, n);
    // The lambda captures labels and miner by reference, and its result is returned as is, so each
    // wrapper's declared return type is what Python receives.
    return call_native(oom_text, [&] { return miner(std::span<const std::int32_t>(labels)); });
}

using Labels = std::span<const std::int32_t>;

// mine_patterns and mine_patterns_generic share the generic checks and differ only in their
// out-of-memory text and the native entry point they call.
PatternList mine_patterns_py(const TransactionDataCpp& td, const i64c& ytrain, std::int32_t n_cls, std::int32_t K,
                          std::int32_t L, double G, double timeout_s) {
    return run_miner(
        td, ytrain, "TARSEL native OOM during pattern mining", [&] { check_generic_args(K, L, G, n_cls); },
        [&](Labels y) { return tarsel::mine_patterns_cpp(td, y, n_cls, K, L, G, timeout_s); });
}

PatternList mine_patterns_generic_py(const TransactionDataCpp& td, const i64c& ytrain, std::int32_t n_cls, std::int32_t K,
                                  std::int32_t L, double G, double timeout_s) {
    return run_miner(
        td, ytrain, "TARSEL native OOM during generic pattern mining", [&] { check_generic_args(K, L, G, n_cls); },
        [&](Labels y) { return tarsel::mine_patterns_generic_cpp(td, y, n_cls, K, L, G, timeout_s); });
}

// mine_patterns_l2 and mine_patterns_l3 have no L parameter, because the path fixes it; the
// hot-path checks therefore skip L and G.
PatternList mine_patterns_l2_py(const TransactionDataCpp& td, const i64c& ytrain, std::int32_t n_cls, std::int32_t K,
                             double G, double timeout_s) {
    return run_miner(
        td, ytrain, "TARSEL native OOM during L=2 pattern mining hotpath", [&] { check_hot_path_args(K, n_cls); },
        [&](Labels y) { return tarsel::mine_patterns_l2_cpp(td, y, n_cls, K, G, timeout_s); });
}

PatternList mine_patterns_l3_py(const TransactionDataCpp& td, const i64c& ytrain, std::int32_t n_cls, std::int32_t K,
                             double G, double timeout_s) {
    return run_miner(
        td, ytrain, "TARSEL native OOM during L=3 pattern mining hotpath", [&] { check_hot_path_args(K, n_cls); },
        [&](Labels y) { return tarsel::mine_patterns_l3_cpp(td, y, n_cls, K, G, timeout_s); });
}

// This is the only wrapper that returns AugmentedPatternsResult rather than PatternList.
AugmentedPatternsResult mine_patterns_l2_augmented_patterns_py(const TransactionDataCpp& td, const i64c& ytrain,
                                                               std::int32_t n_cls, std::int32_t K, double G,
                                                               const ColumnList& relaxed_cols,
                                                               std::int32_t relaxed_quota, double timeout_s) {
    return run_miner(
        td, ytrain, "TARSEL native OOM during L=2 augmented_patterns hot path",
        [&] {
            // The quota check runs after the K and n_cls checks, so with K = 0 and relaxed_quota =
            // -1 the error reported is about K.
            check_hot_path_args(K, n_cls);
            check_relaxed_quota(relaxed_quota);
        },
        [&](Labels y) {
            return tarsel::mine_patterns_l2_augmented_patterns_cpp(td, y, n_cls, K, G, relaxed_cols, relaxed_quota,
                                                                   timeout_s);
        });
}

// v2 has no quota parameter and therefore no quota check; it returns a plain PatternList.
PatternList mine_patterns_l2_augmented_patterns_v2_py(const TransactionDataCpp& td, const i64c& ytrain, std::int32_t n_cls,
                                                   std::int32_t K, double G, const ColumnList& relaxed_cols,
                                                   double timeout_s) {
    return run_miner(
        td, ytrain, "TARSEL native OOM during L=2 augmented_patterns_v2 hot path",
        [&] { check_hot_path_args(K, n_cls); },
        [&](Labels y) {
            return tarsel::mine_patterns_l2_augmented_patterns_v2_cpp(td, y, n_cls, K, G, relaxed_cols, timeout_s);
        });
}

// The relaxed miner takes L, so it uses the generic checks, L and G included, unlike the two
// augmented L=2 wrappers.
PatternList mine_patterns_relaxed_py(const TransactionDataCpp& td, const i64c& ytrain, std::int32_t n_cls, std::int32_t K,
                                  std::int32_t L, double G, const ColumnList& relaxed_cols, double timeout_s) {
    return run_miner(
        td, ytrain, "TARSEL native OOM during relaxed pattern mining", [&] { check_generic_args(K, L, G, n_cls); },
        [&](Labels y) { return tarsel::mine_patterns_relaxed_cpp(td, y, n_cls, K, L, G, relaxed_cols, timeout_s); });
}

// Registers one mining function: td, ytrain, n_cls and K first, then the function's own arguments,
// then timeout_s = 0.0, with its docstring.
template <class Fn, class... Own>
void def_miner(py::module_& m, const char* name, Fn fn, const char* doc, Own... own) {
    // The own arguments are placed between K and timeout_s, so they must follow the wrapper's C++
    // parameter order. For example, the augmented miner's signature becomes (td, ytrain, n_cls, K,
    // G, relaxed_cols, relaxed_quota=0, timeout_s=0.0).
    m.def(name, fn, py::arg("td"), py::arg("ytrain"), py::arg("n_cls"), py::arg("K"), own...,
          py::arg("timeout_s") = 0.0, doc);
}

void bind_pattern_entry(py::module_& m) {
    // All three fields are read-only from Python. Only the pickle pair below builds a PatternEntry
    // with chosen values.
    py::class_<PatternEntry>(m, "PatternEntry", "One mined KOV pattern: utility, item IDs, and information gain.")
        .def_readonly("utility", &PatternEntry::utility)
        .def_readonly("items", &PatternEntry::items)
        .def_readonly("ig", &PatternEntry::ig)
        .def(py::pickle(
            [](const PatternEntry& p) { return py::make_tuple(p.utility, p.items, p.ig); },
            [](const py::tuple& state) {
                // Any state other than a 3-tuple is refused with a RuntimeError before a cast is
                // tried, so a tuple of the wrong length never yields a partly filled entry.
                if (state.size() != 3) {
                    throw std::runtime_error("PatternEntry.__setstate__: expected 3-tuple, got " +
                                             std::to_string(state.size()));
                }
                // The casts read the tuple in the order the getstate lambda writes it (utility,
                // items, ig). A wrong element type makes its cast throw instead of storing a
                // value.
                PatternEntry p;
                p.utility = state[0].cast<double>();
                p.items = state[1].cast<std::vector<std::int32_t>>();
                p.ig = state[2].cast<double>();
                return p;
            }));
}

void bind_augmented_patterns_result(py::module_& m) {
    py::class_<AugmentedPatternsResult>(
        m, "AugmentedPatternsResult",
        "Result of mine_patterns_l2_augmented_patterns: ordinary (utility-ranked) patterns plus a separate "
        "IG-ranked list of patterns that touch at least one relaxed interaction-information survivor item. "
        "len(patterns) + len(relaxed_patterns) <= K always; relaxed_quota is carved out of K, not added to it.")
        .def_property_readonly("patterns", views_property(&AugmentedPatternsResult::patterns))
        .def_property_readonly("relaxed_patterns", views_property(&AugmentedPatternsResult::relaxed_patterns));
}

}  // namespace

void bind_mine_patterns(py::module_& m) {
    // PatternEntry is registered before the miners that return lists of it.
    // AugmentedPatternsResult is likewise registered just before the first miner that returns it.
    bind_pattern_entry(m);
    def_miner(m, "mine_patterns", &mine_patterns_py, kDocMinePatterns, py::arg("L"), py::arg("G"));
    def_miner(m, "mine_patterns_generic", &mine_patterns_generic_py, kDocMineGeneric, py::arg("L"), py::arg("G"));
    def_miner(m, "mine_patterns_l2", &mine_patterns_l2_py, kDocMineL2, py::arg("G"));
    def_miner(m, "mine_patterns_l3", &mine_patterns_l3_py, kDocMineL3, py::arg("G"));
    bind_augmented_patterns_result(m);
    // relaxed_quota defaults to 0, so Python callers may omit it. relaxed_cols has no default and
    // must always be passed.
    def_miner(m, "mine_patterns_l2_augmented_patterns", &mine_patterns_l2_augmented_patterns_py, kDocMineL2Augmented,
              py::arg("G"), py::arg("relaxed_cols"), py::arg("relaxed_quota") = 0);
    def_miner(m, "mine_patterns_l2_augmented_patterns_v2", &mine_patterns_l2_augmented_patterns_v2_py,
              kDocMineL2AugmentedV2, py::arg("G"), py::arg("relaxed_cols"));
    def_miner(m, "mine_patterns_relaxed", &mine_patterns_relaxed_py, kDocMineRelaxed, py::arg("L"), py::arg("G"),
              py::arg("relaxed_cols"));
}

}  // namespace tarsel_py

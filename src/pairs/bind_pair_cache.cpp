#include "module/py_common.hpp"
#include "module/registrars.hpp"

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include "module/py_arrays.hpp"
#include "module/py_checks.hpp"
#include "module/py_exact_array.hpp"
#include "pairs/byte_digest.hpp"
#include "pairs/py_pairs.hpp"

namespace tarsel_py {

namespace {

// "ndim=2;itemsize=8;shape=10,3,;nbytes=240;digest_a=...;digest_b=..." over the array's bytes in
// memory order, or "null" for an array without data.
std::string array_digest_key(const py::array& a) {
    if (a.data() == nullptr) return "null";
    std::string key = "ndim=" + std::to_string(a.ndim()) + ";itemsize=" + std::to_string(a.itemsize()) + ";shape=";
    std::uint64_t nbytes = static_cast<std::uint64_t>(a.itemsize());
    for (py::ssize_t d = 0; d < a.ndim(); ++d) {
        key += std::to_string(a.shape(d)) + ",";
        nbytes *= a.shape(d) < 0 ? 0 : static_cast<std::uint64_t>(a.shape(d));
    }
    const auto digest = tarsel::augmented_pair::digest_bytes(static_cast<const unsigned char*>(a.data()), nbytes);
    return key + ";nbytes=" + std::to_string(nbytes) + ";digest_a=" + std::to_string(digest.a) +
           ";digest_b=" + std::to_string(digest.b);
}

// "1:a|2:bc|": each name's length in bytes, ":", the name and "|".
std::string join_col_key(const ColumnNames& names) {
    std::string key;
    for (const auto& name : names) key += std::to_string(name.size()) + ":" + name + "|";
    return key;
}

// The shapes and the digests of both arrays, as both cached calls start their keys.
std::string dataset_key(const char* kind, const f64c& X, const ExactI64<"y">& y) {
    require_ndim(X, 2, "X must be a 2D array.");
    require_ndim(y.array, 1, "y must be a 1D array.");
    return std::string(kind) + "|n=" + std::to_string(X.shape(0)) + "|p=" + std::to_string(X.shape(1)) +
           "|ysize=" + std::to_string(y.array.shape(0)) + "|xbytes=" + array_digest_key(X) +
           "|ybytes=" + array_digest_key(y.array);
}

// Results of the selection and of the bounded scoring per dataset key, kept until clear() or the
// cache's end. Relies on the interpreter lock: a miss runs the module function, which releases the
// lock for its numeric part, so no iterator is held across it and the result is stored by key
// (the last store wins).
class AugmentedPairCache {
public:
    py::object select_interaction_information_features_cached(const f64c& X, const ExactI64<"y">& y,
                                                              const ColumnNames& col_names,
                                                              std::int64_t aug_feature_size,
                                                              const py::object& ii_partner_size) {
        std::string key = dataset_key("select", X, y) + "|aug=" + std::to_string(aug_feature_size) + "|partner=" +
                          (ii_partner_size.is_none() ? std::string("none")
                                                     : std::to_string(ii_partner_size.cast<std::int64_t>())) +
                          "|cols=" + join_col_key(col_names);
        return cached(select_cache_, select_, std::move(key), [&] {
            return select_interaction_information_features(X, y, col_names, aug_feature_size, ii_partner_size);
        });
    }

    py::object score_pair_candidates_cached(const f64c& X, const ExactI64<"y">& y, const ColumnNames& col_names,
                                            std::int64_t top_k) {
        std::string key = dataset_key("score", X, y) + "|top=" + std::to_string(top_k) + "|cols=" +
                          join_col_key(col_names);
        return cached(score_cache_, score_, std::move(key),
                      [&] { return score_pair_candidates_bounded(X, y, col_names, top_k); });
    }

    void clear() {
        select_cache_.clear();
        score_cache_.clear();
        select_ = {};
        score_ = {};
    }

    py::dict stats() const {
        py::dict d;
        d["select_requests"] = select_.requests;
        d["select_hits"] = select_.hits;
        d["select_misses"] = select_.misses;
        d["select_entries"] = select_cache_.size();
        d["score_requests"] = score_.requests;
        d["score_hits"] = score_.hits;
        d["score_misses"] = score_.misses;
        d["score_entries"] = score_cache_.size();
        return d;
    }

private:
    struct Counters {
        std::int64_t requests = 0;
        std::int64_t hits = 0;
        std::int64_t misses = 0;
    };

    // A request counts before the computation; a failing computation stores nothing but stays
    // counted as a request and a miss.
    template <class Compute>
    static py::object cached(std::map<std::string, py::object>& cache, Counters& c, std::string key,
                             Compute&& compute) {
        ++c.requests;
        if (const auto it = cache.find(key); it != cache.end()) {
            ++c.hits;
            return it->second;
        }
        ++c.misses;
        py::object result = compute();
        cache.insert_or_assign(std::move(key), result);
        return result;
    }

    std::map<std::string, py::object> select_cache_;
    std::map<std::string, py::object> score_cache_;
    Counters select_;
    Counters score_;
};

}  // namespace

void bind_pair_cache(py::module_& m) {
    py::class_<AugmentedPairCache>(m, "AugmentedPairCache")
        .def(py::init<>())
        .def("select_interaction_information_features",
             &AugmentedPairCache::select_interaction_information_features_cached, py::arg("X"), py::arg("y"),
             py::arg("col_names"), py::arg("aug_feature_size"), py::arg("ii_partner_size") = py::none(),
             "Dataset/fold-scoped native cache for interaction-information source selection.")
        .def("score_pair_candidates", &AugmentedPairCache::score_pair_candidates_cached, py::arg("X"), py::arg("y"),
             py::arg("col_names"), py::arg("top_k") = -1,
             "Dataset/fold-scoped native cache for exact bounded pair-candidate scoring.")
        .def("clear", &AugmentedPairCache::clear)
        .def("stats", &AugmentedPairCache::stats);
}

}  // namespace tarsel_py

#include "mining/mining_common.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>

namespace tarsel {

std::vector<std::int64_t> root_class_counts(std::span<const std::int32_t> labels, std::int32_t n_cls) {
    std::vector<std::int64_t> counts(static_cast<std::size_t>(std::max<std::int32_t>(n_cls, 0)), 0);
    for (const std::int32_t y : labels) {
        if (y >= 0 && y < n_cls) ++counts[static_cast<std::size_t>(y)];
    }
    return counts;
}

double starting_threshold(const TransactionDataCpp& td, std::int32_t K) { return td.riu_thresh(K); }

bool item_order_before(std::span<const double> item_twu, std::int32_t a, std::int32_t b) {
    const double ta = item_twu[static_cast<std::size_t>(a - 1)];
    const double tb = item_twu[static_cast<std::size_t>(b - 1)];
    const bool na = std::isnan(ta), nb = std::isnan(tb);
    if (na != nb) return nb;  // the number comes first
    if (!na && ta != tb) return ta < tb;
    return a < b;
}

void sort_in_item_order(std::vector<std::int32_t>& ids, std::span<const double> item_twu) {
    std::sort(ids.begin(), ids.end(),
              [item_twu](std::int32_t a, std::int32_t b) { return item_order_before(item_twu, a, b); });
}

PromisingItems promising_items(std::span<const double> item_twu, double threshold) {
    PromisingItems out;
    const std::size_t n_items = item_twu.size();
    out.rank.assign(n_items + 1, -1);
    for (std::size_t i = 0; i < n_items; ++i) {
        if (item_twu[i] >= threshold) out.items.push_back(static_cast<std::int32_t>(i + 1));
    }
    sort_in_item_order(out.items, item_twu);
    for (std::size_t r = 0; r < out.items.size(); ++r) {
        out.rank[static_cast<std::size_t>(out.items[r])] = static_cast<std::int32_t>(r);
    }
    return out;
}

namespace {

template <class Int>
double entropy_impl(std::span<const Int> counts, std::int64_t n) {
    if (n <= 0) return 0.0;
    const double r = 1.0 / static_cast<double>(n);
    double h = 0.0;
    for (const Int c : counts) {
        if (c > 0) {
            const double p = static_cast<double>(c) * r;
            h -= p * std::log(p);
        }
    }
    return h < 0.0 ? 0.0 : h;
}

// Entropy of parent - child per class, without materialising the rest counts.
template <class Int>
double rest_entropy(std::span<const Int> child, std::span<const Int> parent, std::int64_t n) {
    if (n <= 0) return 0.0;
    const double r = 1.0 / static_cast<double>(n);
    double h = 0.0;
    for (std::size_t k = 0; k < parent.size(); ++k) {
        const std::int64_t c = static_cast<std::int64_t>(parent[k]) -
                               (k < child.size() ? static_cast<std::int64_t>(child[k]) : 0);
        if (c > 0) {
            const double p = static_cast<double>(c) * r;
            h -= p * std::log(p);
        }
    }
    return h < 0.0 ? 0.0 : h;
}

template <class Int>
double gain_impl(std::span<const Int> child, std::int64_t n_child, std::span<const Int> parent, std::int64_t n_parent) {
    if (n_child < 1 || n_child > n_parent || n_parent < 1) return 0.0;
    if (n_child == n_parent) return std::numeric_limits<double>::quiet_NaN();
    const std::int64_t n_rest = n_parent - n_child;
    const double np = static_cast<double>(n_parent);
    const double h_parent = entropy_impl(parent, n_parent);
    const double h_child = entropy_impl(child, n_child);
    const double h_rest = rest_entropy(child, parent, n_rest);
    return h_parent - ((static_cast<double>(n_child) / np) * h_child + (static_cast<double>(n_rest) / np) * h_rest);
}

}  // namespace

double entropy_from_counts(std::span<const std::int64_t> counts, std::int64_t n) { return entropy_impl(counts, n); }
double entropy_from_counts(std::span<const std::int32_t> counts, std::int64_t n) { return entropy_impl(counts, n); }

double information_gain_from_child_parent_counts(std::span<const std::int64_t> child_counts, std::int64_t n_child,
                                                 std::span<const std::int64_t> parent_counts, std::int64_t n_parent) {
    return gain_impl(child_counts, n_child, parent_counts, n_parent);
}
double information_gain_from_child_parent_counts(std::span<const std::int32_t> child_counts, std::int64_t n_child,
                                                 std::span<const std::int32_t> parent_counts, std::int64_t n_parent) {
    return gain_impl(child_counts, n_child, parent_counts, n_parent);
}

// ---------------------------------------------------------------------------------------------

MiningDeadline::MiningDeadline(double timeout_s) {
    if (!(timeout_s > 0)) return;  // 0, negative and NaN: no limit
    enabled_ = true;
    const double ns = timeout_s * 1e9;
    // 2^63 as a double: anything at or above it (inf included) does not fit a signed 64-bit count.
    if (!(ns < 9223372036854775808.0)) return;
    const auto now = std::chrono::steady_clock::now();
    const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    std::int64_t end_ns = 0;
    if (__builtin_add_overflow(now_ns, static_cast<std::int64_t>(ns), &end_ns)) return;
    deadline_ = std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(end_ns)));
    reachable_ = true;
}

// ---------------------------------------------------------------------------------------------

void sort_by_gain_and_keep(std::vector<PatternEntry>& patterns, std::int64_t K) {
    std::stable_sort(patterns.begin(), patterns.end(), gain_rank_before);
    const std::size_t keep = K <= 0 ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(K), patterns.size()));
    patterns.resize(keep);
}

TopKHeap::TopKHeap(HeapKey key, std::int64_t cap, std::int64_t max_candidates)
    : key_(key),
      cap_(std::max<std::int64_t>(cap, 0)),
      threshold_(key == HeapKey::Utility ? -std::numeric_limits<double>::infinity()
                                         : std::numeric_limits<double>::quiet_NaN()) {
    const std::int64_t bound = std::min(cap_, std::max<std::int64_t>(max_candidates, 0));
    heap_.reserve(static_cast<std::size_t>(bound) + 1);
}

bool TopKHeap::would_take(double key) const {
    if (!full()) return cap_ > 0;
    return heap_key_above(key_, key, threshold_);
}

void TopKHeap::sift_up(std::size_t hole, PatternEntry value) {
    const double k = key_of(value);
    while (hole > 0) {
        const std::size_t parent = (hole - 1) / 2;
        if (!heap_key_above(key_, key_of(heap_[parent]), k)) break;
        heap_[hole] = std::move(heap_[parent]);
        hole = parent;
    }
    heap_[hole] = std::move(value);
}

// Moves the top into the last place and drops it; the rest is re-heaped like pop_heap does.
void TopKHeap::remove_top() {
    const std::size_t len = heap_.size() - 1;  // entries that stay
    PatternEntry value = std::move(heap_[len]);
    heap_[len] = std::move(heap_[0]);
    std::size_t hole = 0;
    if (len > 0) {
        // Hole descends to the lower-ranked child; the right child when neither ranks above the other.
        std::size_t child = hole;
        while (child < (len - 1) / 2) {
            child = 2 * (child + 1);
            if (heap_key_above(key_, key_of(heap_[child]), key_of(heap_[child - 1]))) --child;
            heap_[hole] = std::move(heap_[child]);
            hole = child;
        }
        if ((len & 1) == 0 && child == (len - 2) / 2) {
            child = 2 * (child + 1);
            heap_[hole] = std::move(heap_[child - 1]);
            hole = child - 1;
        }
        sift_up(hole, std::move(value));
    }
    heap_.pop_back();
}

bool TopKHeap::offer(PatternEntry&& candidate) {
    if (cap_ <= 0) return false;
    if (!full()) {
        heap_.emplace_back();
        sift_up(heap_.size() - 1, std::move(candidate));
        if (full()) threshold_ = key_of(heap_.front());
        return true;
    }
    if (!heap_key_above(key_, key_of(candidate), threshold_)) return false;
    if (heap_.size() > 1) {
        remove_top();
        heap_.emplace_back();
    }
    sift_up(heap_.size() - 1, std::move(candidate));
    threshold_ = key_of(heap_.front());
    return true;
}

bool TopKHeap::offer(double utility, std::vector<std::int32_t> items, double ig) {
    return offer(PatternEntry{utility, std::move(items), ig});
}

// ---------------------------------------------------------------------------------------------

std::uint64_t fnv1a_row_list(std::span<const std::int32_t> rows) {
    std::uint64_t h = 14695981039346656037ull;
    for (const std::int32_t r : rows) {
        auto u = static_cast<std::uint32_t>(r);
        for (int b = 0; b < 4; ++b) {
            h ^= static_cast<std::uint64_t>(u & 0xFFu);
            h *= 1099511628211ull;
            u >>= 8;
        }
    }
    return h;
}

bool DuplicateRowListFilter::keep(std::span<const std::int32_t> rows) {
    const std::uint64_t key = fnv1a_row_list(rows);
    if (keys_.insert(key).second) {
        kept_keys_.push_back(key);
        kept_.push_back(rows);
        return true;
    }
    // Equal lists have equal keys, so only kept lists under this key can match.
    for (std::size_t i = 0; i < kept_.size(); ++i) {
        if (kept_keys_[i] == key && std::ranges::equal(kept_[i], rows)) return false;
    }
    kept_keys_.push_back(key);
    kept_.push_back(rows);
    return true;
}

void DuplicateRowListFilter::reset() {
    keys_.clear();
    kept_keys_.clear();
    kept_.clear();
}

// ---------------------------------------------------------------------------------------------

namespace {

// The value of an environment variable, or nullptr when unset.
const char* env_value(const char* name) { return std::getenv(name); }

}  // namespace

bool eucs_env_enabled() {
    const char* v = env_value("TARSEL_EUCS_ENABLE");
    if (v == nullptr) v = env_value("TARSEL_EUCS_ENABLED");
    if (v == nullptr || *v == '\0') return true;
    std::string s(v);
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return !(s == "0" || s == "false" || s == "no" || s == "off" || s == "disable" || s == "disabled");
}

std::int64_t eucs_env_min_items() {
    const char* v = env_value("TARSEL_EUCS_MIN_ITEMS");
    if (v == nullptr || *v == '\0') return kEucsDefaultMinItems;
    errno = 0;
    char* end = nullptr;
    const long long x = std::strtoll(v, &end, 10);
    if (end == v || *end != '\0' || errno == ERANGE || x < 0 || x > 2147483647LL) return kEucsDefaultMinItems;
    return static_cast<std::int64_t>(x);
}

std::uint64_t eucs_env_max_cells() {
    const char* v = env_value("TARSEL_EUCS_MAX_CELLS");
    if (v == nullptr || *v == '\0') return kEucsDefaultMaxCells;
    const char* p = v;
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p == '-') return kEucsDefaultMaxCells;  // a negative count would wrap around: use the default
    errno = 0;
    char* end = nullptr;
    const unsigned long long x = std::strtoull(v, &end, 10);
    if (end == v || *end != '\0' || errno == ERANGE) return kEucsDefaultMaxCells;
    return static_cast<std::uint64_t>(x);
}

double eucs_env_double(const char* name, double default_value) {
    const char* v = env_value(name);
    if (v == nullptr || *v == '\0') return default_value;
    errno = 0;
    char* end = nullptr;
    const double x = std::strtod(v, &end);
    if (end == v || *end != '\0') return default_value;
    if (errno == ERANGE && std::isinf(x)) return default_value;  // overflow
    if (x < 0) return default_value;
    return x;
}

EucsSettings read_eucs_settings(double default_max_density) {
    EucsSettings s;
    s.enabled = eucs_env_enabled();
    s.min_items = eucs_env_min_items();
    s.max_cells = eucs_env_max_cells();
    s.max_density = eucs_env_double("TARSEL_EUCS_MAX_DENSITY", default_max_density);
    return s;
}

bool eucs_size_allows(const EucsSettings& s, std::int64_t n) {
    return s.enabled && n >= 2 && n > s.min_items && eucs_cell_count(n) <= s.max_cells;
}

double eucs_density(const TransactionDataCpp& td, const PromisingItems& promising) {
    const std::int64_t n = promising.size();
    if (n < 1) return 1.0;
    const auto n_items = static_cast<std::int64_t>(td.item_twu.size());
    std::int64_t sum = 0, rows = 0;
    for (const auto& row : td.transactions) {
        if (is_empty_row(row)) continue;
        std::int64_t c = 0;
        for (const std::int32_t id : row) {
            if (id > 0 && id <= n_items && promising.rank[static_cast<std::size_t>(id)] >= 0) ++c;
        }
        if (c > 0) {
            ++rows;
            sum += c;
        }
    }
    if (rows == 0) return 1.0;
    return (static_cast<double>(sum) / static_cast<double>(rows)) / static_cast<double>(n);
}

bool eucs_should_use(const EucsSettings& s, std::int64_t n, double density) {
    return eucs_size_allows(s, n) && density <= s.max_density;
}

}  // namespace tarsel

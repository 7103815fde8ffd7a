#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "check.hpp"
#include "module/guards.hpp"
#include "transactions/prepare_tx.hpp"

using namespace tarsel;

namespace {

void set_budget(std::uint64_t bytes) { setenv("TARSEL_MAX_NATIVE_BYTES", std::to_string(bytes).c_str(), 1); }

}  // namespace

TEST(tx_code_cache_decisions) {
    const std::uint64_t rss = current_rss_bytes();
    const std::uint64_t mib = std::uint64_t{1} << 20;
    CHECK(!category_code_cache_allowed(0, 1000));  // no categorical column: never
    CHECK(!bin_code_cache_allowed(0, 1000));       // no numeric column: never
    // Half the budget leaves 256 MiB above the resident size: 4 bytes x 3 columns x 1e6 rows fit,
    // 4 x 3 x 1e8 do not.
    set_budget(2 * (rss + 256 * mib));
    CHECK(category_code_cache_allowed(3, 1000000));
    CHECK(!category_code_cache_allowed(3, 100000000));
    // A bin code is a byte: 100 columns x 2e6 rows fit (at 4 bytes they would not), x 3e6 do not.
    CHECK(bin_code_cache_allowed(100, 2000000) && !bin_code_cache_allowed(100, 3000000));
    // Half the budget below the resident size: no cache, however small the codes.
    set_budget(rss);
    CHECK(!category_code_cache_allowed(1, 1));
    unsetenv("TARSEL_MAX_NATIVE_BYTES");
    rlimit rl{};
    if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur == RLIM_INFINITY) {
        CHECK(category_code_cache_allowed(1000, 2000000000));  // no budget known: always
    }
}

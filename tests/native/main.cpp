/*
 * Runs every registered test in registry order, names each test that added a failure, prints the
 * totals and exits with 1 if any test failed.
 */
#include "check.hpp"

int main() {
    int passed = 0, failed = 0;
    for (const auto& c : native_test::registry()) {
        const int before = native_test::failures();
        c.fn();
        if (native_test::failures() == before) {
            ++passed;
        } else {
            ++failed;
            std::printf("FAILED %s\n", c.name);
        }
    }
    std::printf("native: %d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}

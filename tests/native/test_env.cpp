// The environment parser: one number reader, each variable's rule a parameter.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>

#include "check.hpp"
#include "module/env.hpp"

using namespace tarsel::env;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Each of the three rules differs from the next in one field: the first reads a numeric prefix and
// clamps overflow to kMax, the second refuses trailing text, and the third also accepts a minus
// sign by wrapping.
constexpr UnsignedRule kPrefixSaturating{Trailing::Ignore, Minus::NoNumber, Overflow::Saturates};
constexpr UnsignedRule kWhole{Trailing::Refuse, Minus::NoNumber, Overflow::NoNumber};
constexpr UnsignedRule kWholeWrapping{Trailing::Refuse, Minus::Wraps, Overflow::NoNumber};

// The expected result of one text under each rule, in declaration order; an empty optional means
// no number.
struct UnsignedCase {
    const char* text;
    std::optional<std::uint64_t> prefix_saturating, whole, whole_wrapping;
};

}  // namespace

TEST(env_unsigned_rules) {
    const std::optional<std::uint64_t> none;
    // For example, "-5" under the wrapping rule gives 2^64 - 5, which is kMax - 4, and "0x10"
    // under the prefix rule reads only the leading 0 and stops at the x.
    const UnsignedCase cases[] = {
        {"2048", 2048, 2048, 2048},
        {" \t2048", 2048, 2048, 2048},
        {"+4096", 4096, 4096, 4096},
        {"2048abc", 2048, none, none},
        {"10 ", 10, none, none},
        {"-5", none, none, kMax - 4},
        {" -1", none, none, kMax},
        {"-0", none, none, 0},
        {"18446744073709551615", kMax, kMax, kMax},
        {"18446744073709551616", kMax, none, none},
        {"-18446744073709551616", none, none, none},
        {"", none, none, none},
        {"abc", none, none, none},
        {"+", none, none, none},
        {"- 5", none, none, none},
        {"0x10", 0, none, none},
    };
    for (const UnsignedCase& c : cases) {
        CHECK(parse_unsigned(c.text, kPrefixSaturating) == c.prefix_saturating);
        CHECK(parse_unsigned(c.text, kWhole) == c.whole);
        CHECK(parse_unsigned(c.text, kWholeWrapping) == c.whole_wrapping);
    }
    // A null text, as an unset variable yields, gives no number.
    CHECK(!parse_unsigned(nullptr, kWhole));
}

TEST(env_signed_and_double) {
    CHECK(parse_signed_in(" 10", 0, 100) == 10);
    CHECK(parse_signed_in("+7", 0, 100) == 7);
    CHECK(parse_signed_in("-0", 0, 100) == 0);
    CHECK(!parse_signed_in("10 ", 0, 100));
    CHECK(!parse_signed_in("-1", 0, 100));
    CHECK(!parse_signed_in("101", 0, 100));
    const std::int64_t lo = std::numeric_limits<std::int64_t>::min();
    const std::int64_t hi = std::numeric_limits<std::int64_t>::max();
    // The whole int64 range is accepted, its minimum included, while one past the maximum and a
    // far larger value give no number rather than a clamped one.
    CHECK(parse_signed_in("-9223372036854775808", lo, hi) == lo);
    CHECK(!parse_signed_in("9223372036854775808", lo, hi));
    CHECK(!parse_signed_in("99999999999999999999", lo, hi));

    CHECK(parse_double("1e-1") == 0.1);
    CHECK(parse_double("inf") == HUGE_VAL);
    CHECK(std::isnan(*parse_double("nan")));
    CHECK(parse_double("1e-400").has_value());  // an underflow is a value
    CHECK(!parse_double("1e999"));              // an overflow is not
    CHECK(!parse_double("0.3x"));
    CHECK(!parse_double(""));
}

TEST(env_switch_words_and_fallbacks) {
    // Off words match without regard to case but only whole: a leading space, or an extra or a
    // missing letter, leaves the switch on.
    for (const char* off : {"0", "false", "NO", "Off", "disable", "DisAbled"}) CHECK(is_off_word(off));
    for (const char* on : {"", "1", "yes", " off", "offf", "of", "disabledd"}) CHECK(!is_off_word(on));

    const char* name = "TARSEL_TEST_ENV_PARSER";
    // An unset variable takes every default and leaves the switch on.
    unsetenv(name);
    CHECK(switch_on(name));
    CHECK(unsigned_or(name, 7, kWhole) == 7);
    CHECK(signed_in_or(name, 0, 9, 3) == 3);
    CHECK(nonnegative_double_or(name, 0.5) == 0.5);
    setenv(name, "", 1);  // set and empty: the defaults
    CHECK(switch_on(name));
    CHECK(unsigned_or(name, 7, kWhole) == 7);
    CHECK(signed_in_or(name, 0, 9, 3) == 3);
    CHECK(nonnegative_double_or(name, 0.5) == 0.5);
    // OFF turns the switch off but is no number, so the unsigned read keeps its default.
    setenv(name, "OFF", 1);
    CHECK(!switch_on(name));
    CHECK(unsigned_or(name, 7, kWhole) == 7);
    // -0.25 is refused by both reads: it is negative for the double rule and not a whole number
    // for the wrapping unsigned rule.
    setenv(name, "-0.25", 1);
    CHECK(nonnegative_double_or(name, 0.5) == 0.5);
    CHECK(unsigned_or(name, 7, kWholeWrapping) == 7);
    // NaN passes the nonnegative test and comes back as NaN, not as the default.
    setenv(name, "nan", 1);
    CHECK(std::isnan(nonnegative_double_or(name, 0.5)));
    // -1 is refused by the plain rule, wraps to kMax under the wrapping rule, and lies within -5
    // to 5 for the signed read.
    setenv(name, "-1", 1);
    CHECK(unsigned_or(name, 7, kWhole) == 7);
    CHECK(unsigned_or(name, 7, kWholeWrapping) == kMax);
    CHECK(signed_in_or(name, -5, 5, 3) == -1);
    // Unset at the end, so later tests find the variable absent.
    unsetenv(name);
}

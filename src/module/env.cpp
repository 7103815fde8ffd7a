/*
 * Implements the environment readers declared in env.hpp around one integer scanner. scan_integer
 * finds the sign, the digits and where they end, and records overflow without stopping.
 * parse_unsigned then applies a caller's UnsignedRule to that result, and parse_signed_in applies
 * its own fixed rule plus a range. parse_double relies on strtod instead. The *_or readers call
 * getenv on every call, send an unset or empty value straight to the fallback, and use the
 * fallback again when parsing gives nothing.
 */
#include "module/env.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace tarsel::env {

namespace {

// Sign and digits of an integer text: leading white space, one optional sign, at least one digit.
struct IntegerText {
    bool negative = false;
    bool overflow = false;      // the digits exceed 64 bits
    std::uint64_t magnitude = 0;
    const char* end = nullptr;  // first character after the digits
};

std::optional<IntegerText> scan_integer(const char* text) {
    if (text == nullptr) return std::nullopt;
    const char* p = text;
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
    IntegerText out;
    if (*p == '+' || *p == '-') out.negative = *p++ == '-';
    if (!std::isdigit(static_cast<unsigned char>(*p))) return std::nullopt;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // The loop keeps consuming digits after an overflow, so end always points past the last digit
    // and the trailing-text rules still see what follows.
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        const auto d = static_cast<std::uint64_t>(*p - '0');
        // This tests whether magnitude x 10 + d would exceed 2^64 - 1 without computing it. For
        // 1844674407370955161 and d = 5, (kMax - 5) / 10 is 1844674407370955161, which is not
        // greater, so the digit is added and gives kMax. With d = 6 the bound is
        // 1844674407370955160, so the value overflows.
        if (out.magnitude > (kMax - d) / 10) {
            out.overflow = true;
        } else if (!out.overflow) {
            out.magnitude = out.magnitude * 10 + d;
        }
    }
    out.end = p;
    return out;
}

bool is_empty(const char* text) { return text == nullptr || *text == '\0'; }

}  // namespace

const char* value(const char* name) { return std::getenv(name); }

std::optional<std::uint64_t> parse_unsigned(const char* text, UnsignedRule rule) {
    const std::optional<IntegerText> t = scan_integer(text);
    if (!t) return std::nullopt;
    // Under Ignore, "12abc" reads as 12, while "abc" was already refused by the scanner.
    if (rule.trailing == Trailing::Refuse && *t->end != '\0') return std::nullopt;
    if (t->negative && rule.minus == Minus::NoNumber) return std::nullopt;
    if (t->overflow) {
        if (rule.overflow == Overflow::NoNumber) return std::nullopt;
        return std::numeric_limits<std::uint64_t>::max();
    }
    // Under Wraps, "-3" gives 2^64 - 3 and "-0" gives 0.
    return t->negative ? std::uint64_t{0} - t->magnitude : t->magnitude;
}

std::optional<std::int64_t> parse_signed_in(const char* text, std::int64_t lo, std::int64_t hi) {
    const std::optional<IntegerText> t = scan_integer(text);
    if (!t || *t->end != '\0' || t->overflow) return std::nullopt;
    constexpr auto kMaxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // A negative text may reach 2^63, so "-9223372036854775808" is accepted, while the positive
    // limit is 2^63 - 1.
    if (t->magnitude > kMaxPositive + (t->negative ? 1 : 0)) return std::nullopt;
    const std::int64_t v = t->negative ? static_cast<std::int64_t>(std::uint64_t{0} - t->magnitude)
                                       : static_cast<std::int64_t>(t->magnitude);
    if (v < lo || v > hi) return std::nullopt;
    return v;
}

std::optional<double> parse_double(const char* text) {
    if (text == nullptr) return std::nullopt;
    // errno is cleared first so that an ERANGE left by an earlier call is not read as this one's
    // overflow.
    errno = 0;
    char* end = nullptr;
    const double x = std::strtod(text, &end);
    if (end == text || *end != '\0') return std::nullopt;
    if (errno == ERANGE && std::isinf(x)) return std::nullopt;  // overflow; an underflow is taken
    return x;
}

bool is_off_word(const char* text) {
    static constexpr const char* kOff[] = {"0", "false", "no", "off", "disable", "disabled"};
    for (const char* word : kOff) {
        const char* a = text;
        const char* b = word;
        // Only the text is lowered, because every word is already lowercase. A match needs both
        // strings to end together, so "offx" and " off" are not off words.
        while (*a != '\0' && *b != '\0' && std::tolower(static_cast<unsigned char>(*a)) == *b) {
            ++a;
            ++b;
        }
        if (*a == '\0' && *b == '\0') return true;
    }
    return false;
}

std::uint64_t unsigned_or(const char* name, std::uint64_t fallback, UnsignedRule rule) {
    const char* v = value(name);
    if (is_empty(v)) return fallback;
    return parse_unsigned(v, rule).value_or(fallback);
}

std::int64_t signed_in_or(const char* name, std::int64_t lo, std::int64_t hi, std::int64_t fallback) {
    const char* v = value(name);
    if (is_empty(v)) return fallback;
    return parse_signed_in(v, lo, hi).value_or(fallback);
}

double nonnegative_double_or(const char* name, double fallback) {
    const char* v = value(name);
    if (is_empty(v)) return fallback;
    const std::optional<double> x = parse_double(v);
    // -0.0 passes too, since it is not below 0.
    return x && !(*x < 0) ? *x : fallback;
}

bool switch_on(const char* name) {
    const char* v = value(name);
    // An empty value counts as on, the same as an unset one.
    return is_empty(v) || !is_off_word(v);
}

}  // namespace tarsel::env

// Environment switches and counts read at call time. One number parser serves every variable; how a
// variable treats trailing text, a leading minus and overflow is its rule, given as a parameter.
// Nothing is cached: every call reads the environment afresh. No pybind11 here.
#pragma once

#include <cstdint>
#include <optional>

namespace tarsel::env {

// What the parser does with the text around and beyond the digits. Leading white space (as the C
// library's isspace sees it) and one sign are always accepted; at least one digit must follow.
enum class Trailing {
    Refuse,  // the whole value must be the number
    Ignore,  // the number is the leading digits; what follows is dropped
};
enum class Minus {
    NoNumber,  // a leading minus makes the value unparsable
    Wraps,     // -v is 2^64 - v, as the C library's unsigned conversion reads it
};
enum class Overflow {
    NoNumber,   // more than 64 bits make the value unparsable
    Saturates,  // more than 64 bits read as 2^64 - 1
};

struct UnsignedRule {
    Trailing trailing = Trailing::Refuse;
    Minus minus = Minus::NoNumber;
    Overflow overflow = Overflow::NoNumber;
};

// The value of `name`, or nullptr when it is unset.
const char* value(const char* name);

// A base-10 unsigned number by `rule`; nullopt for a null or unparsable text.
std::optional<std::uint64_t> parse_unsigned(const char* text, UnsignedRule rule);

// A whole base-10 signed number (sign and leading white space accepted) within [lo, hi]; nullopt
// otherwise (also on overflow).
std::optional<std::int64_t> parse_signed_in(const char* text, std::int64_t lo, std::int64_t hi);

// A whole decimal floating-point number (the C library's conversion: exponents, "inf", "nan");
// nullopt when the text does not parse in full or overflows.
std::optional<double> parse_double(const char* text);

// "0", "false", "no", "off", "disable" or "disabled" in any letter case.
bool is_off_word(const char* text);

// Unset or empty: fallback; otherwise the value by `rule`, or fallback when it does not parse.
std::uint64_t unsigned_or(const char* name, std::uint64_t fallback, UnsignedRule rule);
// Unset or empty: fallback; otherwise parse_signed_in, or fallback when it gives nothing.
std::int64_t signed_in_or(const char* name, std::int64_t lo, std::int64_t hi, std::int64_t fallback);
// Unset or empty: fallback; otherwise parse_double when it gives a value not below 0 (NaN is not
// below 0), else fallback.
double nonnegative_double_or(const char* name, double fallback);
// Unset or empty: on; an off word: off; anything else: on.
bool switch_on(const char* name);

}  // namespace tarsel::env

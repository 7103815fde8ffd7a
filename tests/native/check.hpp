// A minimal test registry for the native kernels: TEST(name) { CHECK(...); }.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace native_test {

// One registered test: the name printed when it fails and the body that main runs.
struct Case {
    const char* name;
    std::function<void()> fn;
};

// A function-local static, so a Register constructed during another file's static initialization
// finds the vector already built, whatever the order of initialization across files.
inline std::vector<Case>& registry() {
    static std::vector<Case> cases;
    return cases;
}

// The running count of failed checks over all tests; main reads it before and after each test to
// tell whether that test added a failure.
inline int& failures() {
    static int n = 0;
    return n;
}

// Each construction appends one test to the registry, and TEST makes a static instance per test,
// so every test is listed before main runs.
struct Register {
    Register(const char* name, std::function<void()> fn) { registry().push_back({name, std::move(fn)}); }
};

}  // namespace native_test

// The extra level lets an argument that is itself a macro expand before ## pastes it.
#define TARSEL_CAT2(a, b) a##b
#define TARSEL_CAT(a, b) TARSEL_CAT2(a, b)
// Declares the function, registers it through a static Register named reg_ followed by the test
// name, then opens its definition for the body that follows. The name must be a valid identifier
// and unique in its file.
#define TEST(name)                                                                      \
    static void name();                                                                 \
    static native_test::Register TARSEL_CAT(reg_, name)(#name, name);                  \
    static void name()
// A failed check prints its file, line and condition text and counts one failure, but the test
// goes on, so later checks still run.
#define CHECK(cond)                                                                     \
    do {                                                                                \
        if (!(cond)) {                                                                  \
            std::printf("  %s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond);      \
            ++native_test::failures();                                                  \
        }                                                                               \
    } while (0)
// Runs stmt and checks that it throws exactly type E with message msg.
#define CHECK_THROWS(E, msg, stmt)                                                      \
    do {                                                                                \
        bool caught_ = false;                                                           \
        try { stmt; } catch (const E& e_) {                                             \
            caught_ = true;                                                             \
            if (std::string(e_.what()) != std::string(msg)) {                           \
                std::printf("  %s:%d: message was \"%s\"\n", __FILE__, __LINE__, e_.what()); \
                ++native_test::failures();                                              \
            }                                                                           \
        } catch (...) {}                                                                \
        if (!caught_) {                                                                 \
            std::printf("  %s:%d: %s did not throw %s\n", __FILE__, __LINE__, #stmt, #E); \
            ++native_test::failures();                                                  \
        }                                                                               \
    } while (0)

// A few checks for the core's plain C++ tests, which run without Qt under the thread sanitizer.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace coretest {

// State of a whole test process: the failure count only grows, while the name is replaced as each
// case begins, so a failure line can say which case it belongs to.
struct CheckState {
    int failures = 0;
    std::string current;
};

inline CheckState &checks()
{
    // A static in an inline function is one object for the whole program, so checks in different
    // source files add to the same total.
    static CheckState state;
    return state;
}

inline void reportFailure(const char *file, int line, const std::string &what)
{
    // Count and name carry no lock, so failures must be reported from one thread at a time.
    ++checks().failures;
    std::fprintf(stderr, "FAIL %s (%s:%d): %s\n", checks().current.c_str(), file, line, what.c_str());
}

// Runs each named case in order and returns the process exit code.
inline int runCases(const std::vector<std::pair<std::string, std::function<void()>>> &cases)
{
    for (const auto &[name, body] : cases) {
        checks().current = name;
        // Turns the running total into a verdict per case: with 2 failures before and 3 after,
        // this case prints FAIL, and the next one starts from 3.
        const int before = checks().failures;
        const auto start = std::chrono::steady_clock::now();
        body();
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
        std::fprintf(stderr, "%s %s (%lld ms)\n", checks().failures == before ? "PASS" : "FAIL", name.c_str(),
                     static_cast<long long>(ms));
    }
    std::fprintf(stderr, "%d failure(s)\n", checks().failures);
    // The result is 0 or 1 and not the count, since an exit status keeps only 8 bits and 256
    // failures would read as success.
    return checks().failures == 0 ? 0 : 1;
}

} // namespace coretest

#define CHECK(cond)                                                                                          \
    do {                                                                                                     \
        if (!(cond))                                                                                         \
            ::coretest::reportFailure(__FILE__, __LINE__, #cond);                                            \
    } while (0)

// Each argument is evaluated once, and the references keep temporaries alive until the message is
// built. Both values must be printable with operator<<, even when they are equal.
#define CHECK_EQ(actual, expected)                                                                           \
    do {                                                                                                     \
        const auto &a_ = (actual);                                                                           \
        const auto &e_ = (expected);                                                                         \
        if (!(a_ == e_)) {                                                                                   \
            std::ostringstream s_;                                                                           \
            s_ << #actual << " == " << #expected << " (got " << a_ << ", want " << e_ << ")";                \
            ::coretest::reportFailure(__FILE__, __LINE__, s_.str());                                         \
        }                                                                                                    \
    } while (0)

// A plain test harness: every TEST registers itself, CHECK_* records a failure and goes on, and
// run_all_tests() reports each test and returns non-zero when a check failed.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

struct TestCase {
    const char* name;
    void (*run)();
};

// The list is a function-local static, so the first registration builds it, however early that
// comes in static initialisation. Each source file that includes this header has its own list.
std::vector<TestCase>& registry()
{
    static std::vector<TestCase> tests;
    return tests;
}

struct Registrar {
    Registrar(const char* name, void (*run)()) { registry().push_back({name, run}); }
};

int failures = 0;
const char* current_test = "";

[[maybe_unused]] void report(const char* file, int line, const std::string& what)
{
    ++failures;
    std::printf("FAIL %s (%s:%d): %s\n", current_test, file, line, what.c_str());
}

[[maybe_unused]] std::string number(double value)
{
    char text[32];
    // 17 significant digits tell any two different doubles apart, and the longest such text, as in
    // -1.2345678901234567e-308, has 24 characters, so 32 bytes are enough.
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

[[maybe_unused]] void check_equal(double got, double want, const char* expr, const char* file, int line)
{
    // Written as a negated == so that a NaN on either side is reported; 0.0 and -0.0 count as
    // equal.
    if (!(got == want)) report(file, line, std::string(expr) + " = " + number(got) + ", want " + number(want));
}

[[maybe_unused]] void check_near(double got, double want, double tolerance, const char* expr, const char* file, int line)
{
    // A NaN difference is not <= the tolerance, so it fails here too.
    if (!(std::fabs(got - want) <= tolerance))
        report(file, line, std::string(expr) + " = " + number(got) + ", want " + number(want) + " +- " + number(tolerance));
}

// Ends the process with a failure unless destroyed within `limit`: all the tests of a program take
// seconds, and a lost wake-up of a waiting thread would make them wait for ever.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit = std::chrono::seconds(600))
        : thread_([this, limit] {
              const auto end = std::chrono::steady_clock::now() + limit;
              while (!disarmed_.load()) {
                  if (std::chrono::steady_clock::now() > end) {
                      std::printf("FAIL %s: still running after %lld s\n", current_test, (long long)limit.count());
                      // _Exit neither flushes streams nor runs destructors, so the message must be
                      // flushed first.
                      std::fflush(stdout);
                      std::_Exit(1);
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
          })
    {
    }
    // The join can take about 10 ms, until the thread wakes from its sleep and sees the flag.
    ~Watchdog()
    {
        disarmed_.store(true);
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::atomic<bool> disarmed_{false};
    // Declared after disarmed_, which the new thread reads at once and which must therefore be
    // initialised before it.
    std::thread thread_;
};

int run_all_tests()
{
    for (const TestCase& test : registry()) {
        current_test = test.name;
        // The count runs over all tests, so a test has failed if it raised it.
        const int before = failures;
        test.run();
        std::printf("%s %s\n", failures == before ? "ok  " : "FAIL", test.name);
    }
    std::printf("%zu tests, %d failed checks\n", registry().size(), failures);
    return failures == 0 ? 0 : 1;
}

}  // namespace

// Declares the function, registers it, then opens its definition, for which the braces after
// TEST(...) are the body.
#define TEST(name)                                              \
    static void name();                                         \
    static const Registrar name##_registrar{#name, name};       \
    static void name()
// The do-while makes the check a single statement, so it can stand before an else.
#define CHECK(cond) \
    do { if (!(cond)) report(__FILE__, __LINE__, #cond); } while (0)
#define CHECK_EQ(got, want) check_equal((got), (want), #got, __FILE__, __LINE__)
#define CHECK_NEAR(got, want, tol) check_near((got), (want), (tol), #got, __FILE__, __LINE__)

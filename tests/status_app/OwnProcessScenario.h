// Runs a test's scenario in a process of its own. The I/O Kit stand-in links
// a process to the first machine it reaches and loses that link for good
// when the machine ends, so every test against a machine needs a fresh
// process: gtest's death-test machinery in its "threadsafe" style starts
// this program again for just the one test, the scenario runs there with its
// private machine, and its verdict comes back as the exit status.
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace owntest {

// In the scenario's process: runs it, writes its failures to standard error
// (shown by the parent when the process fails) and exits with the verdict; in
// a sanitizer build a leak fails it too.
[[noreturn]] inline void runAndExit(const std::function<void()>& scenario)
{
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
        scenario();
    }
    int failures = 0;
    for (int i = 0; i < results.size(); ++i) {
        const ::testing::TestPartResult& result = results.GetTestPartResult(i);
        if (result.failed()) {
            ++failures;
            std::fprintf(stderr, "%s:%d: %s\n", result.file_name() ? result.file_name() : "?", result.line_number(),
                         result.message());
        }
    }
#if defined(__SANITIZE_ADDRESS__)
    if (__lsan_do_recoverable_leak_check() != 0)
        ++failures;
#endif
    std::fflush(nullptr);
    std::_Exit(failures == 0 ? 0 : 1);
}

// Runs `scenario` in a new process of this program and expects it to end
// without a failure.
inline void runInOwnProcess(const std::function<void()>& scenario)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(runAndExit(scenario), ::testing::ExitedWithCode(0), "");
}

} // namespace owntest

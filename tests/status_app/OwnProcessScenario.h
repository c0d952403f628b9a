// Runs a test's scenario in a process of its own. The I/O Kit stand-in links
// a process to the socket of the first machine it reaches, and follows only
// the machines that serve that socket later, so every test against a
// machine of its own (on a socket of its own) needs a fresh process: gtest's death-test machinery in its "threadsafe" style starts
// this program again for just the one test, the scenario runs there with its
// private machine, and its verdict comes back as the exit status.
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include <fcntl.h>
#include <unistd.h>

#include "AddressSanitizer.h"

#if VQX_ADDRESS_SANITIZER
#include <sanitizer/lsan_interface.h>
#endif

namespace owntest {

// A scenario that crashes cannot end the machine and clients it started;
// left running they would also keep the parent waiting on its end of the
// process's status pipe. So the test's process leads a process group of its
// own, which its machine and clients join, and a watcher process signals
// that group (SIGTERM) once the test's process has gone, however it went.
inline void endGroupWithThisProcess()
{
    if (::setpgid(0, 0) != 0)
        return;
    int gone[2];
    if (::pipe2(gone, O_CLOEXEC) != 0)
        return;
    const pid_t watcher = ::fork();
    if (watcher == 0) {
        // Only async-signal-safe calls here: the process has threads.
        ::close(gone[1]);
        char byte;
        while (::read(gone[0], &byte, 1) < 0 && errno == EINTR) { }
        ::kill(0, SIGTERM);
        ::_exit(0);
    }
    // The writing end stays open, and out of spawned programs, until this
    // process ends.
    ::close(gone[0]);
}


// In the scenario's process: runs it, writes its failures to standard error
// (shown by the parent when the process fails) and exits with the verdict; in
// a sanitizer build a leak fails it too.
[[noreturn]] inline void runAndExit(const std::function<void()>& scenario)
{
    endGroupWithThisProcess();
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
#if VQX_ADDRESS_SANITIZER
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

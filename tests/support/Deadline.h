#pragma once
// For races that could deadlock: the body runs in a death-test child process with a watchdog, so a
// hang fails its own test instead of stalling the suite. A sanitizer report in the child (a
// lock-order inversion under TSan) makes it exit non-zero and fails the test as well.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace testdeadline
{
// Runs body and exits with 0, or 1 when an expectation failed; still running at the deadline, exits with 3.
template <class F>
[[noreturn]] void RunThenExit(std::chrono::milliseconds deadline, const F& body)
{
	std::mutex mutex;
	std::condition_variable finished;
	bool done = false;
	std::thread watchdog(
	    [&]
	    {
		    std::unique_lock<std::mutex> lock(mutex);
		    if (!finished.wait_for(lock, deadline, [&] { return done; }))
		    {
			    static const char text[] = "still running at the deadline: hung\n";
			    (void)!write(STDERR_FILENO, text, sizeof(text) - 1);
			    _exit(3);
		    }
	    });
	body();
	{
		std::lock_guard<std::mutex> lock(mutex);
		done = true;
	}
	finished.notify_one();
	watchdog.join();
	// exit, not _exit: a sanitizer sets the exit code of a run with reports in its exit handler.
	std::exit(::testing::Test::HasFailure() ? 1 : 0);
}
} // namespace testdeadline

// Fails the current test unless body returns within deadline, with its expectations met and no
// sanitizer report. The expectations' messages appear on the child's standard output.
template <class F>
void ExpectFinishesWithin(std::chrono::milliseconds deadline, const F& body)
{
	// Re-executes the test binary for the child: forking a process that runs threads is unsafe.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(testdeadline::RunThenExit(deadline, body), ::testing::ExitedWithCode(0), "");
}

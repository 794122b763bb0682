/*
 * Exercises AsyncTaskRunner with real threads: one-off functions, named serial queues, and the
 * ways to clear or destroy a runner with work in it. Finished work stays listed until
 * CheckAsyncTasks reaps it, so a test plays the main loop through Drain unless it clears the
 * runner instead. A Gate holds functions in place while the lists are examined. Most functions
 * capture locals of the test by reference, so those locals must outlive the work.
 */
#include "common/AsyncTaskRunner.h"
#include "QuietLogTest.h"
#include "TestUtils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace
{
// Opens the runner's two lists to the tests, taking each list's lock for the count because worker
// threads may be active.
struct TestRunner : AsyncTaskRunner
{
	size_t OneOffs()
	{
		ScopedLock lock(mAsyncTasks);
		return mAsyncTasks->size();
	}
	size_t Queues()
	{
		ScopedLock lock(mTaskQueues);
		return mTaskQueues->size();
	}
	// Polls like the main loop until every queue and one-off task is reaped.
	bool Drain()
	{
		// Reaping comes before counting, so a poll that takes the last result already reports
		// success.
		return WaitUntil(
		    [this]
		    {
			    CheckAsyncTasks();
			    return OneOffs() == 0 && Queues() == 0;
		    });
	}
};

// Holds functions until opened.
struct Gate
{
	// Must stay declared before Opened, whose initializer takes the future from it.
	std::promise<void> Opener;
	std::shared_future<void> Opened = Opener.get_future().share();
	// May be called once per Gate: a second set_value on the same promise throws.
	void Open() { Opener.set_value(); }
	// Gives up after 5 s, so a test that never opens the gate still lets its functions end.
	void Wait() const { Opened.wait_for(5s); }
};

class AsyncTaskRunnerTest : public QuietLogTest
{
};
} // namespace

TEST_F(AsyncTaskRunnerTest, OneOffRunsOnItsOwnThreadAndIsReaped)
{
	TestRunner runner;
	// An empty function is ignored and never listed.
	runner.DoAsyncTask({});
	EXPECT_EQ(runner.OneOffs(), 0u);

	std::promise<std::thread::id> ranOn;
	auto thread = ranOn.get_future();
	runner.DoAsyncTask([&] { ranOn.set_value(std::this_thread::get_id()); });
	ASSERT_EQ(thread.wait_for(3s), std::future_status::ready);
	EXPECT_NE(thread.get(), std::this_thread::get_id());
	EXPECT_TRUE(runner.Drain());
}

TEST_F(AsyncTaskRunnerTest, UnfinishedOneOffStaysListed)
{
	TestRunner runner;
	Gate gate;
	runner.DoAsyncTask([&] { gate.Wait(); });
	// This poll may reap finished work only; the gated function must survive it.
	runner.CheckAsyncTasks();
	EXPECT_EQ(runner.OneOffs(), 1u);
	gate.Open();
	EXPECT_TRUE(runner.Drain());
}

TEST_F(AsyncTaskRunnerTest, FailedOneOffIsLoggedAndTheRunnerGoesOn)
{
	TestRunner runner;
	runner.DoAsyncTask([] { throw std::runtime_error("one-off boom"); });
	// Not a std::exception, so it has no message and is logged as "unknown exception".
	runner.DoAsyncTask([] { throw 7; });
	// A failure must end in the log; an exception leaving CheckAsyncTasks would come out of Drain
	// here.
	EXPECT_NO_THROW(EXPECT_TRUE(runner.Drain()));
	EXPECT_EQ(CountLines("tasks", logs::Error, "Async task unhandled exception...one-off boom"), 1u);
	EXPECT_EQ(CountLines("tasks", logs::Error, "Async task unhandled exception...unknown exception"), 1u);

	// The list lock was released: the runner still takes work.
	std::atomic<bool> ran{false};
	runner.DoAsyncTask([&] { ran = true; });
	EXPECT_TRUE(runner.Drain());
	EXPECT_TRUE(ran);
}

TEST_F(AsyncTaskRunnerTest, QueueRunsItsFunctionsOneAfterAnother)
{
	TestRunner runner;
	std::mutex mutex;
	std::vector<int> order;
	std::atomic<int> running{0};
	std::atomic<bool> overlapped{false};
	for (int i = 0; i < 4; ++i)
		runner.QueueAsyncTask(
		    [&, i]
		    {
			    // fetch_add returns the count before the call, so anything but 0 means another
			    // function is still inside. The sleep below widens the window in which an overlap
			    // would show.
			    if (running.fetch_add(1) != 0)
				    overlapped = true;
			    std::this_thread::sleep_for(2ms);
			    {
				    // Keeps the vector intact even if the functions do overlap, so that the test
				    // fails cleanly instead of racing.
				    std::lock_guard<std::mutex> lock(mutex);
				    order.push_back(i);
			    }
			    running.fetch_sub(1);
		    },
		    "serial", 0);
	EXPECT_TRUE(runner.Drain());
	EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
	EXPECT_FALSE(overlapped);
}

TEST_F(AsyncTaskRunnerTest, NextQueuedFunctionStartsOnlyWhenPolled)
{
	TestRunner runner;
	std::atomic<bool> first{false}, second{false};
	runner.QueueAsyncTask([&] { first = true; }, "q", 0);
	runner.QueueAsyncTask([&] { second = true; }, "q", 0);
	ASSERT_TRUE(WaitUntil([&] { return first.load(); }));
	// Time enough for the second function to start by itself. Nothing polls the runner here: the
	// wait above only reads the flag.
	std::this_thread::sleep_for(20ms);
	EXPECT_FALSE(second);
	EXPECT_TRUE(runner.Drain());
	EXPECT_TRUE(second);
}

TEST_F(AsyncTaskRunnerTest, FullQueueDropsTheNewFunction)
{
	TestRunner runner;
	Gate gate;
	std::atomic<int> runs{0};
	std::atomic<bool> droppedRan{false};
	// Held at the gate so that the later functions stay pending. The limit of 2 counts pending
	// functions, not this running one.
	runner.QueueAsyncTask(
	    [&]
	    {
		    gate.Wait();
		    ++runs;
	    },
	    "limited", 2);
	runner.QueueAsyncTask([&] { ++runs; }, "limited", 2);
	runner.QueueAsyncTask([&] { ++runs; }, "limited", 2);
	// A running one and two pending ones: a third pending one is over the limit.
	runner.QueueAsyncTask([&] { droppedRan = true; }, "limited", 2);
	// No limit: accepted.
	runner.QueueAsyncTask([&] { ++runs; }, "limited", 0);
	gate.Open();
	EXPECT_TRUE(runner.Drain());
	// The gated function, the two pending within the limit and the one queued without a limit.
	EXPECT_EQ(runs, 4);
	EXPECT_FALSE(droppedRan);
}

TEST_F(AsyncTaskRunnerTest, FailedQueuedFunctionIsLoggedAndTheQueueGoesOn)
{
	TestRunner runner;
	std::atomic<bool> after{false};
	runner.QueueAsyncTask([] { throw std::runtime_error("queued boom"); }, "q", 0);
	runner.QueueAsyncTask([&] { after = true; }, "q", 0);
	// The failed function must be reaped without stopping the queue, or the next one would never
	// start and Drain would fail.
	EXPECT_NO_THROW(EXPECT_TRUE(runner.Drain()));
	EXPECT_TRUE(after);
	EXPECT_EQ(CountLines("tasks", logs::Error, "Async queue task unhandled exception...queued boom"), 1u);
}

// Clearing a queue runs its pending functions on the calling thread, without waiting for the one
// that is running. They therefore overtake it, and serial order does not hold across a clear.
TEST_F(AsyncTaskRunnerTest, ClearingAQueueRunsItsPendingFunctionsHere)
{
	TestRunner runner;
	Gate gate;
	std::atomic<bool> firstDone{false};
	// Needs no mutex: the two functions that write here run on this thread, inside
	// ClearAsyncTaskQueue.
	std::vector<int> order;
	std::vector<std::thread::id> threads;
	runner.QueueAsyncTask(
	    [&]
	    {
		    gate.Wait();
		    firstDone = true;
	    },
	    "q", 0);
	for (int i = 1; i <= 2; ++i)
		runner.QueueAsyncTask(
		    [&, i]
		    {
			    order.push_back(i);
			    threads.push_back(std::this_thread::get_id());
		    },
		    "q", 0);
	runner.ClearAsyncTaskQueue("q");
	// An unknown name does nothing and adds no queue, as the count of 1 below confirms.
	runner.ClearAsyncTaskQueue("no-such-queue");
	EXPECT_EQ(order, (std::vector<int>{1, 2}));
	EXPECT_EQ(threads, (std::vector<std::thread::id>(2, std::this_thread::get_id())));
	// The running one is left alone and the queue stays until it is reaped.
	EXPECT_FALSE(firstDone);
	EXPECT_EQ(runner.Queues(), 1u);
	gate.Open();
	EXPECT_TRUE(runner.Drain());
	EXPECT_TRUE(firstDone);
}

TEST_F(AsyncTaskRunnerTest, ClearAllTasksWaitsForAllWork)
{
	TestRunner runner;
	std::atomic<int> done{0};
	auto slow = [&]
	{
		std::this_thread::sleep_for(30ms);
		++done;
	};
	runner.DoAsyncTask(slow);
	runner.DoAsyncTask(slow);
	runner.QueueAsyncTask(slow, "a", 0);
	runner.QueueAsyncTask(slow, "a", 0);
	runner.QueueAsyncTask(slow, "b", 0);
	// No poll follows, so clearing alone must start the second function of queue "a", wait for all
	// five and empty both lists.
	runner.ClearAllTasks();
	EXPECT_EQ(done, 5);
	EXPECT_EQ(runner.OneOffs(), 0u);
	EXPECT_EQ(runner.Queues(), 0u);
}

// A function running on the runner's own thread clears or destroys that runner. It must wait for
// all other work but not for itself, which would never end. Each case runs the clearing function
// as a one-off or in a queue, next to a slow one-off.
TEST_F(AsyncTaskRunnerTest, AFunctionOfTheRunnerClearsItWithoutWaitingForItself)
{
	enum class EAction
	{
		Clear,
		ClearByDeadline,
		Destroy
	};
	struct Case
	{
		const char* label;
		bool queued;
		EAction action;
		// What the clearing returned: false when the deadline dropped a pending function.
		bool complete;
		// Other functions finished when the clearing returned: a one-off, and a pending function
		// of the clearing one's queue unless the deadline drops it.
		int others;
		// Where the clearing function's exception, thrown after the clearing, is logged when reaped;
		// empty when the runner is gone by then.
		std::string failure;
	};
	// With "queued", the pending function behind the clearing one is run, so others is 2 with the
	// slow one-off. With "queued with a deadline" it is dropped, so others is 1 and the clearing
	// returns false.
	const Case cases[] = {
	    {"one-off", false, EAction::Clear, true, 1, "Async task unhandled exception..."},
	    {"queued", true, EAction::Clear, true, 2, "Async queue task unhandled exception..."},
	    {"one-off with a deadline", false, EAction::ClearByDeadline, true, 1, "Async task unhandled exception..."},
	    {"queued with a deadline", true, EAction::ClearByDeadline, false, 1, "Async queue task unhandled exception..."},
	    {"one-off destroying it", false, EAction::Destroy, true, 1, ""},
	    {"queued destroying it", true, EAction::Destroy, true, 2, ""},
	};
	// Shared with the functions, which outlive a case whose clearing hangs.
	struct State
	{
		// Opened once everything is queued, so that the clearing finds its own result there.
		Gate queued;
		std::atomic<int> others{0};
		// Carries the clearing's return value and the count of other functions finished at that
		// moment.
		std::promise<std::pair<bool, int>> cleared;
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.label);
		// Leaked if the clearing hangs: destroying it would wait for the stuck function as well.
		auto* runner = new TestRunner;
		auto state = std::make_shared<State>();
		std::future<std::pair<bool, int>> cleared = state->cleared.get_future();
		runner->DoAsyncTask(
		    [state]
		    {
			    // Slow enough to be still running when the clearing starts, so others shows
			    // whether the clearing waited for it.
			    std::this_thread::sleep_for(30ms);
			    ++state->others;
		    });
		// Takes c by copy, since the function may outlive its loop iteration when the clearing
		// hangs.
		auto clear = [runner, state, c]
		{
			state->queued.Wait();
			bool complete = true;
			if (c.action == EAction::ClearByDeadline)
				complete = runner->ClearAllTasks(std::chrono::steady_clock::now() + 3s);
			else if (c.action == EAction::Clear)
				runner->ClearAllTasks();
			else
				delete runner;
			// After Destroy this still reads state and c, so the captures of a running function
			// must outlive the runner. The result is published before the throw, so the test need
			// not wait for the function to end.
			state->cleared.set_value({complete, state->others.load()});
			throw std::runtime_error(c.label);
		};
		const auto start = std::chrono::steady_clock::now();
		if (c.queued)
		{
			runner->QueueAsyncTask(clear, "q", 0);
			runner->QueueAsyncTask([state] { ++state->others; }, "q", 0);
		}
		else
			runner->DoAsyncTask(clear);
		state->queued.Open();
		if (cleared.wait_for(10s) != std::future_status::ready)
		{
			ADD_FAILURE() << "the clearing waits for the function that called it";
			continue;
		}
		// Not the deadline's 3 s either.
		EXPECT_LT(
		    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(),
		    2000);
		const auto [complete, others] = cleared.get();
		EXPECT_EQ(complete, c.complete);
		EXPECT_EQ(others, c.others);
		// The runner is already deleted in this case and must not be touched again.
		if (c.action == EAction::Destroy)
			continue;
		// The caller's own result stayed in the runner and is reaped once it has finished.
		EXPECT_TRUE(runner->Drain());
		EXPECT_EQ(CountLines("tasks", logs::Error, c.failure + c.label), 1u);
		delete runner;
	}
}

TEST_F(AsyncTaskRunnerTest, FailuresMetWhileClearingAreLogged)
{
	TestRunner runner;
	std::atomic<bool> last{false};
	runner.DoAsyncTask([] { throw std::runtime_error("cleared one-off"); });
	// One failure in the running function and one in a pending function: neither may keep the last
	// function from running.
	runner.QueueAsyncTask([] { throw std::runtime_error("cleared running"); }, "q", 0);
	runner.QueueAsyncTask([] { throw std::runtime_error("cleared pending"); }, "q", 0);
	runner.QueueAsyncTask([&] { last = true; }, "q", 0);
	EXPECT_NO_THROW(runner.ClearAllTasks());
	EXPECT_TRUE(last);
	EXPECT_EQ(CountLines("tasks", logs::Error, "Async task unhandled exception...cleared one-off"), 1u);
	EXPECT_EQ(CountLines("tasks", logs::Error, "Async queue task unhandled exception...cleared running"), 1u);
	EXPECT_EQ(CountLines("tasks", logs::Error, "Async queue task unhandled exception...cleared pending"), 1u);
}

// Nothing polls the runner here, so its destructor has to see to the pending queue functions too.
// The counter lives outside the scope because they write to it until the destructor returns.
TEST_F(AsyncTaskRunnerTest, DestructorWaitsForWork)
{
	std::atomic<int> done{0};
	{
		AsyncTaskRunner runner;
		runner.DoAsyncTask(
		    [&]
		    {
			    std::this_thread::sleep_for(20ms);
			    ++done;
		    });
		runner.QueueAsyncTask([&] { ++done; }, "q", 0);
		runner.QueueAsyncTask([&] { ++done; }, "q", 0);
	}
	EXPECT_EQ(done, 3);
}

TEST_F(AsyncTaskRunnerTest, BurstRunsOnABoundedNumberOfThreads)
{
	TestRunner runner;
	Gate gate;
	std::mutex mutex;
	std::set<std::thread::id> threads;
	std::atomic<size_t> running{0};
	std::atomic<size_t> done{0};
	// Four times what can run at once, so three quarters of the functions must wait for a thread.
	const size_t burst = 4 * AsyncTaskRunner::MaxThreads;
	for (size_t i = 0; i < burst; ++i)
		runner.DoAsyncTask(
		    [&]
		    {
			    ++running;
			    {
				    std::lock_guard<std::mutex> lock(mutex);
				    threads.insert(std::this_thread::get_id());
			    }
			    gate.Wait();
			    --running;
			    ++done;
		    });
	ASSERT_TRUE(WaitUntil([&] { return running.load() == AsyncTaskRunner::MaxThreads; }));
	// Gives a thread over the limit time to appear before the count is checked again.
	std::this_thread::sleep_for(50ms);
	EXPECT_EQ(running.load(), AsyncTaskRunner::MaxThreads);
	// Functions still waiting for a thread are listed like the running ones.
	EXPECT_EQ(runner.OneOffs(), burst);
	gate.Open();
	EXPECT_TRUE(runner.Drain());
	EXPECT_EQ(done.load(), burst);
	std::lock_guard<std::mutex> lock(mutex);
	// Functions that waited must reuse the existing threads; a new thread for each would leave
	// more ids here.
	EXPECT_LE(threads.size(), AsyncTaskRunner::MaxThreads);
}

// When the deadline passes, the runner forgets stuck work and drops pending functions, yet its
// threads still finish what they had begun. The gate and counters are declared outside the
// runner's scope because those threads use them until the destructor returns.
TEST_F(AsyncTaskRunnerTest, ClearingWithADeadlineLeavesStuckWorkBehind)
{
	Gate gate;
	std::atomic<bool> pendingRan{false};
	std::atomic<int> finished{0};
	{
		TestRunner runner;
		runner.DoAsyncTask([&] { ++finished; });
		runner.DoAsyncTask(
		    [&]
		    {
			    gate.Wait();
			    ++finished;
		    });
		runner.QueueAsyncTask(
		    [&]
		    {
			    gate.Wait();
			    ++finished;
		    },
		    "q", 0);
		runner.QueueAsyncTask([&] { pendingRan = true; }, "q", 0);
		const auto start = std::chrono::steady_clock::now();
		EXPECT_FALSE(runner.ClearAllTasks(start + 100ms));
		// Well below the gate's 5 s, so a clearing that waited for the stuck functions would fail
		// here.
		EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
		EXPECT_EQ(runner.OneOffs(), 0u);
		EXPECT_EQ(runner.Queues(), 0u);
		// The lists are empty now, so there is nothing left to miss the deadline, although two
		// functions are still held at the gate.
		EXPECT_TRUE(runner.ClearAllTasks(std::chrono::steady_clock::now() + 100ms));
		// The runner's threads finish what they run before it is gone.
		gate.Open();
	}
	// The quick one-off and the two gated functions.
	EXPECT_EQ(finished, 3);
	EXPECT_FALSE(pendingRan);
}

TEST_F(AsyncTaskRunnerTest, CapturesAreReleasedBeforeTheResultIsTaken)
{
	// A slow destructor shows whether the capture was gone before the clearing returned.
	struct SlowToRelease
	{
		explicit SlowToRelease(std::atomic<bool>* released) : Released(released) {}
		std::atomic<bool>* Released;
		~SlowToRelease()
		{
			// Were the result ready before the capture was released, the clearing would return
			// during this sleep and the test would see released still false.
			std::this_thread::sleep_for(50ms);
			*Released = true;
		}
	};
	std::atomic<bool> released{false};
	{
		TestRunner runner;
		auto capture = std::make_shared<SlowToRelease>(&released);
		runner.DoAsyncTask([capture] {});
		// Drops the test's own reference, so the last one belongs to the runner's function and its
		// release runs the destructor.
		capture.reset();
		runner.ClearAllTasks();
		EXPECT_TRUE(released);
	}
}

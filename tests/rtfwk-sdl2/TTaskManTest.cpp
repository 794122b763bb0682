/*
 * Drives the task manager along two paths. Handlers made with MakeLambda or Delay run on the
 * test's own thread, and only inside ProcessTasks for the type they were registered under, so a
 * test registers, runs passes and then checks runs, status and list size. TAsyncTimedTaskHandler
 * tasks run on a worker of their own; there a pass only removes finished handlers, and the tests
 * wait on completed(), a future or a run counter with a time limit. Registration, warnings and
 * errors are checked through the "tasks" log lines that the fixture collects.
 */
#include "TTaskMan.h"
#include "QuietLogTest.h"
#include "TestUtils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace rtfwk_sdl2;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace
{
long long MsSince(SteadyClock::time_point t)
{
	// The cast truncates: 999.9 ms counts as 999 and still meets a limit of "less than 1000".
	return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t).count();
}

struct TestTaskMan : TTaskMan
{
	// Takes no lock, so it suits the thread that runs the passes; AsyncListed locks because its
	// list is guarded by a mutex of its own.
	size_t Listed(TimedTaskType t) const { return TaskList[t].size(); }
	size_t AsyncListed() const
	{
		ScopedLock lock(AsyncTaskList);
		return AsyncTaskList->size();
	}
};

// Lets a test move the reference point back instead of waiting.
struct BackdatedLambda : TtthLambda
{
	using TtthLambda::TtthLambda;
	// Ages the task by d under the handler's own lock: with an interval of 10000 ms, a backdate of
	// 25000 ms makes it 15000 ms overdue.
	void Backdate(std::chrono::milliseconds d)
	{
		ScopedLock lock(this);
		LastExecuted -= d;
	}
};

struct ProbedAsyncHandler : TAsyncTimedTaskHandler
{
	using TAsyncTimedTaskHandler::TAsyncTimedTaskHandler;
	// Lets CompletionSignalSaturates tell one pending signal from several.
	size_t CompletedCount() const { return mCompletedSemaphore.Count(); }
};

// Only builds the handler; nothing runs before AddTimedTaskInternal and a pass. Tests keep the
// pointer to read status and counts later. An empty function is passed only where no pass follows.
std::shared_ptr<TtthLambda> MakeLambda(std::function<void()> f, uint32_t interval, TTimedTaskHandler::TTaskType type,
                                       const std::string& name)
{
	return std::make_shared<TtthLambda>(f, interval, type, name);
}

class TTaskManTest : public QuietLogTest
{
protected:
	// Outlives the locals of a test body. A background task whose lambda refers to such locals
	// must therefore be finished or unregistered before the body returns.
	TestTaskMan mMan;
};
} // namespace

// ---- descriptions and registration ----

TEST_F(TTaskManTest, Descriptions)
{
	struct Case
	{
		uint32_t interval;
		TTimedTaskHandler::TTaskType type;
		std::string expected;
	};
	// MakeLambda passes no repeat count, and the text for the two counting types then says 0
	// times, though CountTasksRunOnce shows that such tasks run once. The two spaces before "once"
	// are part of the text compared.
	const Case cases[] = {
	    {15000, TTimedTaskHandler::ENDLESS, "15000ms, execute forever"},
	    {100, TTimedTaskHandler::EXECUTE_COUNT, "100ms, execute 0 times"},
	    {100, TTimedTaskHandler::EXECUTE_COUNT_NO_REMOVE, "100ms, execute 0 times without removing it"},
	    {500, TTimedTaskHandler::EXECUTE_ONCE, "500ms, execute  once"},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.expected);
		EXPECT_EQ(TTaskMan::getHandlerDescription(MakeLambda({}, c.interval, c.type, "d")), c.expected);
	}
	EXPECT_STREQ(TTaskMan::getTaskType(TASK_NORMAL), "normal");
	EXPECT_STREQ(TTaskMan::getTaskType(TASK_DRAW), "draw");
	EXPECT_STREQ(TTaskMan::getTaskType(TASK_THREAD_SAFE), "thread safe");
	// TASK_ANY can be passed to ProcessTasks but is refused as a type to register under, and it
	// has no name.
	EXPECT_STREQ(TTaskMan::getTaskType(TASK_ANY), "");
}

TEST_F(TTaskManTest, RegistrationLines)
{
	auto pinger = mMan.AddTimedTask<TAsyncTimedTaskHandler, TASK_NORMAL>([] {}, 15000, TTimedTaskHandler::ENDLESS,
	                                                                     "client-pinger");
	mMan.Delay([] {}, 500, "delayed", TASK_NORMAL);
	mMan.AddTimedTaskInternal(MakeLambda({}, 100, TTimedTaskHandler::EXECUTE_COUNT, "counted"), TASK_THREAD_SAFE);

	// An asynchronous handler is logged as "async" whatever type it was registered with, here
	// TASK_NORMAL.
	EXPECT_EQ(CountLines("tasks", logs::Debug, "Registered async task 'client-pinger': 15000ms, execute forever"), 1u);
	EXPECT_EQ(CountLines("tasks", logs::Debug, "Registered normal task 'delayed': 500ms, execute  once"), 1u);
	EXPECT_EQ(CountLines("tasks", logs::Debug, "Registered thread safe task 'counted': 100ms, execute 0 times"), 1u);

	// Dropping the waiting pinger must not wait for its 15 s interval.
	const auto start = SteadyClock::now();
	mMan.CleanupAllTasks();
	// Belongs inside the measured time: while pinger still refers to the handler, the cleanup
	// alone cannot destroy it.
	pinger.reset();
	EXPECT_LT(MsSince(start), 1000);
}

TEST_F(TTaskManTest, RefusedRegistrations)
{
	EXPECT_EQ(mMan.AddTimedTaskInternal(nullptr, TASK_NORMAL), nullptr);
	int runs = 0;
	// Interval 0 and ENDLESS would make the task run in any pass that knew it, so a count of 0 at
	// the end shows that it was never registered.
	auto task = MakeLambda([&] { ++runs; }, 0, TTimedTaskHandler::ENDLESS, "any");
	EXPECT_EQ(mMan.AddTimedTaskInternal(task, TASK_ANY), nullptr);
	EXPECT_EQ((mMan.AddTimedTask<TtthLambda, TASK_ANY>([&] { ++runs; }, 0u, TTimedTaskHandler::ENDLESS, "any2")),
	          nullptr);
	// Unlike the two calls above, Delay returns a handler even for TASK_ANY. It is not registered
	// either: it neither runs nor leaves a log line.
	auto delayed = mMan.Delay([&] { ++runs; }, 0, "delay-any", TASK_ANY);
	ASSERT_NE(delayed, nullptr);
	mMan.ProcessTasks(TASK_ANY);
	EXPECT_EQ(runs, 0);
	EXPECT_TRUE(LinesOf("tasks").empty());
}

TEST_F(TTaskManTest, RegisteringTwiceGivesOneRegistration)
{
	int runs = 0;
	auto task = MakeLambda([&] { ++runs; }, 0, TTimedTaskHandler::ENDLESS, "twice");
	EXPECT_EQ(mMan.AddTimedTaskInternal(task, TASK_NORMAL), task);
	// The second call returns the same handler but changes nothing: the task keeps its first type,
	// so the thread safe pass below does not run it, and no second line is logged.
	EXPECT_EQ(mMan.AddTimedTaskInternal(task, TASK_THREAD_SAFE), task);
	EXPECT_EQ(CountLines("tasks", logs::Debug, "Registered normal task 'twice': 0ms, execute forever"), 1u);
	EXPECT_EQ(LinesOf("tasks").size(), 1u);

	mMan.ProcessTasks(TASK_THREAD_SAFE);
	EXPECT_EQ(runs, 0);
	mMan.ProcessTasks(TASK_NORMAL);
	EXPECT_EQ(runs, 1);
	EXPECT_EQ(mMan.Listed(TASK_NORMAL), 1u);
}

// ---- synchronous passes ----

TEST_F(TTaskManTest, IntervalZeroRunsInEveryPass)
{
	int runs = 0;
	mMan.AddTimedTaskInternal(MakeLambda([&] { ++runs; }, 0, TTimedTaskHandler::ENDLESS, "every-pass"), TASK_NORMAL);
	// A pass runs a due task once and moves on, even though interval 0 makes it due again
	// immediately.
	for (int pass = 1; pass <= 3; ++pass)
	{
		mMan.ProcessTasks(TASK_NORMAL);
		EXPECT_EQ(runs, pass);
	}
}

TEST_F(TTaskManTest, DelayRunsOnceInTheFirstDuePassAndIsErased)
{
	std::atomic<int> runs{0};
	// The handler's 500 ms begin somewhere between before and after. Measuring the run from before
	// and the last idle pass from after keeps both checks valid wherever that moment lies. For
	// example, with registration between 0 and 1 ms, an idle pass at 495 ms and a run at 505 ms
	// satisfy both.
	const auto before = SteadyClock::now();
	auto handler = mMan.Delay([&] { ++runs; }, 500, "delayed", TASK_NORMAL);
	const auto after = SteadyClock::now();

	SteadyClock::time_point previousPass{}, runPass{};
	// Starts at a value other than the expected 0, so a loop that never saw the run cannot pass
	// the check.
	size_t listedAfterRun = 99;
	// 300 passes with 10 ms sleeps allow at least 3 s for a 500 ms delay, and still end if the
	// task never runs.
	for (int i = 0; i < 300 && runs == 0; ++i)
	{
		// Taken before the pass: if the task was not run, it was not yet due at this moment.
		const auto passStart = SteadyClock::now();
		mMan.ProcessTasks(TASK_NORMAL);
		if (runs != 0)
		{
			runPass = SteadyClock::now();
			// Read before any further pass, to show that the pass that ran the task also erased
			// it.
			listedAfterRun = mMan.Listed(TASK_NORMAL);
			break;
		}
		previousPass = passStart;
		std::this_thread::sleep_for(10ms);
	}
	ASSERT_EQ(runs, 1);
	EXPECT_GE(runPass - before, 500ms);
	EXPECT_LT(previousPass - after, 500ms);
	EXPECT_EQ(listedAfterRun, 0u);
	EXPECT_EQ(handler->GetStatus(), ToRemove);
	// The test's own pointer is the only one left, so the manager has let go of the handler.
	EXPECT_EQ(handler.use_count(), 1);

	mMan.ProcessTasks(TASK_NORMAL);
	EXPECT_EQ(runs, 1);
}

TEST_F(TTaskManTest, CountTasksRunOnce)
{
	int counted = 0, kept = 0;
	auto countTask = MakeLambda([&] { ++counted; }, 0, TTimedTaskHandler::EXECUTE_COUNT, "count");
	auto keptTask = MakeLambda([&] { ++kept; }, 0, TTimedTaskHandler::EXECUTE_COUNT_NO_REMOVE, "kept");
	mMan.AddTimedTaskInternal(countTask, TASK_NORMAL);
	mMan.AddTimedTaskInternal(keptTask, TASK_NORMAL);

	mMan.ProcessTasks(TASK_NORMAL);
	EXPECT_EQ(counted, 1);
	EXPECT_EQ(kept, 1);
	EXPECT_EQ(countTask->GetStatus(), ToRemove);
	// The two types differ only after the run: one is marked ToRemove and erased, the other stays
	// listed as Finished, which leaves one entry.
	EXPECT_EQ(keptTask->GetStatus(), Finished);
	EXPECT_EQ(mMan.Listed(TASK_NORMAL), 1u);

	// Finished is final for these three calls: none of them revives or disables the handler, and
	// the pass below does not run it again.
	keptTask->Enable();
	keptTask->EnableAndExecuteImmediate();
	keptTask->Disable();
	EXPECT_EQ(keptTask->GetStatus(), Finished);
	mMan.ProcessTasks(TASK_NORMAL);
	EXPECT_EQ(kept, 1);
	EXPECT_EQ(mMan.Listed(TASK_NORMAL), 1u);
	EXPECT_EQ(keptTask->GetExecutionCount(), 1u);

	// Remove still works on a finished handler, and the next pass takes it off the list.
	keptTask->Remove();
	mMan.ProcessTasks(TASK_NORMAL);
	EXPECT_EQ(mMan.Listed(TASK_NORMAL), 0u);
}

TEST_F(TTaskManTest, TaskRegisteredDuringAPassWaitsForTheNext)
{
	int inner = 0;
	auto outer = MakeLambda(
	    [&] {
		    // Registers from inside a running pass. The inner task has interval 0, so it would run
		    // at once if the current pass picked it up; its count of 0 after the first pass shows
		    // that it did not.
		    mMan.AddTimedTaskInternal(MakeLambda([&] { ++inner; }, 0, TTimedTaskHandler::ENDLESS, "inner"),
		                              TASK_NORMAL);
	    },
	    0, TTimedTaskHandler::EXECUTE_ONCE, "outer");
	mMan.AddTimedTaskInternal(outer, TASK_NORMAL);

	mMan.ProcessTasks(TASK_NORMAL);
	EXPECT_EQ(outer->GetExecutionCount(), 1u);
	EXPECT_EQ(inner, 0);
	mMan.ProcessTasks(TASK_NORMAL);
	EXPECT_EQ(inner, 1);
}

TEST_F(TTaskManTest, EnableAndExecuteImmediateRunsAtTheNextPass)
{
	int runs = 0;
	auto task = MakeLambda([&] { ++runs; }, 10000, TTimedTaskHandler::ENDLESS, "immediate");
	mMan.AddTimedTaskInternal(task, TASK_NORMAL);
	task->Disable();
	mMan.ProcessTasks(TASK_NORMAL);
	EXPECT_EQ(runs, 0);
	EXPECT_EQ(task->GetStatus(), Disabled);

	task->EnableAndExecuteImmediate();
	// The call both enables the task and makes it due, although its 10 s interval has hardly
	// begun.
	EXPECT_EQ(task->GetTimeRemainigToExecute(), 0u);
	mMan.ProcessTasks(TASK_NORMAL);
	EXPECT_EQ(runs, 1);
	// The forced run starts a fresh interval, so this pass runs nothing and nearly 10000 ms
	// remain. The lower bound of 9000 leaves a slow machine a second between the run and the
	// check.
	mMan.ProcessTasks(TASK_NORMAL);
	EXPECT_EQ(runs, 1);
	EXPECT_GT(task->GetTimeRemainigToExecute(), 9000u);
	EXPECT_LE(task->GetTimeRemainigToExecute(), 10000u);
}

TEST_F(TTaskManTest, RealTimeCatchesUpOneRunPerPass)
{
	struct Case
	{
		bool realTime;
		int expectedRuns;
	};
	// Two and a half intervals late: drift-free scheduling owes two runs, plain scheduling one.
	for (const Case c : {Case{true, 2}, Case{false, 1}})
	{
		SCOPED_TRACE(c.realTime ? "real time" : "plain");
		// A manager for each case: the fixture's would keep the first case's endless task, whose
		// lambda refers to a runs that no longer exists.
		TestTaskMan man;
		int runs = 0;
		auto task = std::make_shared<BackdatedLambda>([&] { ++runs; }, 10000, TTimedTaskHandler::ENDLESS, "late");
		task->SetRealTime(c.realTime);
		// In real time each run pays off one interval: 25 s behind, then 15 s, then 5 s, which is
		// less than the interval, so the third and fourth passes run nothing. Plain scheduling
		// counts from the first run and owes nothing more.
		task->Backdate(25000ms);
		man.AddTimedTaskInternal(task, TASK_NORMAL);
		for (int pass = 0; pass < 4; ++pass)
			man.ProcessTasks(TASK_NORMAL);
		EXPECT_EQ(runs, c.expectedRuns);
	}
}

TEST_F(TTaskManTest, RealTimeAfterExecuteImmediateRunsOnce)
{
	int runs = 0;
	auto task = MakeLambda([&] { ++runs; }, 10000, TTimedTaskHandler::ENDLESS, "rt-immediate");
	task->SetRealTime(true);
	// Called before registration, so registering has to keep the task due. Even in real time this
	// owes a single run, not a backlog to catch up on.
	task->EnableAndExecuteImmediate();
	mMan.AddTimedTaskInternal(task, TASK_NORMAL);
	for (int pass = 0; pass < 3; ++pass)
		mMan.ProcessTasks(TASK_NORMAL);
	EXPECT_EQ(runs, 1);
}

TEST_F(TTaskManTest, SlowRunGivesOneWarning)
{
	mMan.AddTimedTaskInternal(
	    MakeLambda([] { std::this_thread::sleep_for(3ms); }, 0, TTimedTaskHandler::EXECUTE_ONCE, "slow"), TASK_NORMAL);
	mMan.AddTimedTaskInternal(MakeLambda([] {}, 0, TTimedTaskHandler::EXECUTE_ONCE, "quick"), TASK_NORMAL);
	mMan.ProcessTasks(TASK_NORMAL);
	// Both tasks run once only, so a second pass must not add a warning.
	mMan.ProcessTasks(TASK_NORMAL);

	const std::regex slow(R"(TTaskMan:: task slow took very long! \((\d+) ms\))");
	int warnings = 0;
	for (const auto& line : LinesOf("tasks"))
	{
		// The registration lines are in the same log and are skipped here.
		if (line.Verbosity != logs::Warning)
			continue;
		++warnings;
		std::smatch m;
		// The whole message must match, name included, so a warning about the quick task would
		// fail here. The captured time is at least 3 because sleep_for never sleeps for less than
		// it is asked.
		ASSERT_TRUE(std::regex_match(line.Message, m, slow)) << line.Message;
		EXPECT_GE(std::stoi(m[1]), 3);
	}
	EXPECT_EQ(warnings, 1);
}

TEST_F(TTaskManTest, ThrowingTaskIsLoggedAndKeepsItsSchedule)
{
	int runs = 0;
	auto thrower = MakeLambda(
	    [&]
	    {
		    ++runs;
		    // The first run throws a std::exception type and the second a plain int, so a handler
		    // that caught only std::exception would let the second escape.
		    if (runs == 1)
			    throw std::runtime_error("boom");
		    throw 42;
	    },
	    0, TTimedTaskHandler::ENDLESS, "thrower");
	mMan.AddTimedTaskInternal(thrower, TASK_NORMAL);
	mMan.ProcessTasks(TASK_NORMAL);
	mMan.ProcessTasks(TASK_NORMAL);
	EXPECT_EQ(runs, 2);
	// The line names the task and not the exception, so both throws give the same text and are
	// counted together.
	EXPECT_EQ(CountLines("tasks", logs::Error, "ExecuteConditional unhandled exception...thrower"), 2u);
	EXPECT_EQ(thrower->GetStatus(), Enabled);
	EXPECT_EQ(mMan.Listed(TASK_NORMAL), 1u);
}

TEST_F(TTaskManTest, TaskMayRemoveItselfAndUnregisterAllWhileRunning)
{
	int selfRuns = 0, cleanerRuns = 0;
	// Declared before the lambda that uses it. The lambda captures it by reference and reads it
	// when it runs, so the handler does not own itself.
	std::shared_ptr<TtthLambda> self;
	self = MakeLambda(
	    [&]
	    {
		    ++selfRuns;
		    self->Remove();
	    },
	    0, TTimedTaskHandler::ENDLESS, "self-removing");
	mMan.AddTimedTaskInternal(self, TASK_NORMAL);
	mMan.ProcessTasks(TASK_NORMAL);
	EXPECT_EQ(selfRuns, 1);
	EXPECT_EQ(mMan.Listed(TASK_NORMAL), 0u);

	// Each cleaner empties the list that the running pass is working through, its own entry
	// included.
	mMan.AddTimedTaskInternal(
	    MakeLambda([&] { ++cleanerRuns, mMan.CleanupAllTasks(); }, 0, TTimedTaskHandler::ENDLESS, "cleaner"),
	    TASK_NORMAL);
	mMan.AddTimedTaskInternal(
	    MakeLambda([&] { ++cleanerRuns, mMan.CleanupAllTasks(); }, 0, TTimedTaskHandler::ENDLESS, "cleaner2"),
	    TASK_NORMAL);
	mMan.ProcessTasks(TASK_NORMAL);
	// Whichever runs first unregisters the other before its turn.
	EXPECT_EQ(cleanerRuns, 1);
	EXPECT_EQ(mMan.Listed(TASK_NORMAL), 0u);
	self.reset();
}

TEST_F(TTaskManTest, CleanupLeavesHandlersThatWaitForTheirFirstPass)
{
	int runs = 0;
	auto task = MakeLambda([&] { ++runs; }, 0, TTimedTaskHandler::ENDLESS, "waiting");
	mMan.AddTimedTaskInternal(task, TASK_NORMAL);
	// No pass has seen the task yet, so this cleanup leaves it registered and the pass below runs
	// it. After that pass the same call does remove it.
	mMan.CleanupAllTasks();
	mMan.ProcessTasks(TASK_NORMAL);
	EXPECT_EQ(runs, 1);
	mMan.CleanupAllTasks();
	EXPECT_EQ(mMan.Listed(TASK_NORMAL), 0u);
	// Unregistered now: it can be registered again.
	EXPECT_EQ(mMan.AddTimedTaskInternal(task, TASK_NORMAL), task);
	mMan.ProcessTasks(TASK_NORMAL);
	EXPECT_EQ(runs, 2);
}

// ---- asynchronous handlers ----

TEST_F(TTaskManTest, BackgroundTaskFirstRunsOneIntervalAfterRegistration)
{
	std::promise<SteadyClock::time_point> firstRun;
	auto firstRunTime = firstRun.get_future();
	std::atomic<bool> ran{false};
	const auto registered = SteadyClock::now();
	auto handler = mMan.AddTimedTask<TAsyncTimedTaskHandler, TASK_NORMAL>(
	    [&]
	    {
		    // The task is endless, but a promise accepts one value and throws on a second, so only
		    // the first run sets it.
		    if (!ran.exchange(true))
			    firstRun.set_value(SteadyClock::now());
	    },
	    200, TTimedTaskHandler::ENDLESS, "bg");
	ASSERT_EQ(firstRunTime.wait_for(3s), std::future_status::ready);
	const auto delay = firstRunTime.get() - registered;
	// Allows the wait to end up to 5 ms early; a first run straight after registration would be
	// near 0 ms and fail.
	EXPECT_GE(delay, 195ms);
	EXPECT_LT(delay, 1500ms);

	// Needed before the body returns: the task would otherwise run again every 200 ms and touch
	// ran after it is gone.
	mMan.CleanupAllTasks();
	handler.reset();
}

TEST_F(TTaskManTest, DroppingAWaitingBackgroundTaskReturnsPromptly)
{
	std::atomic<int> runs{0};
	auto handler = mMan.AddTimedTask<TAsyncTimedTaskHandler, TASK_THREAD_SAFE>([&] { ++runs; }, 10000,
	                                                                           TTimedTaskHandler::ENDLESS, "sleeper");
	// Gives the worker time to enter its 10 s wait, so that the drop has to interrupt it.
	std::this_thread::sleep_for(20ms);
	const auto start = SteadyClock::now();
	mMan.CleanupAllTasks();
	handler.reset();
	EXPECT_LT(MsSince(start), 1000);
	EXPECT_EQ(runs, 0);
}

TEST_F(TTaskManTest, DestroyingTheManagerStopsAWaitingWorker)
{
	std::atomic<int> runs{0};
	auto man = std::make_unique<TestTaskMan>();
	// The returned pointer is discarded, so no reference held by the test keeps the handler alive
	// when the manager goes.
	man->AddTimedTask<TAsyncTimedTaskHandler, TASK_NORMAL>([&] { ++runs; }, 10000, TTimedTaskHandler::ENDLESS, "owned");
	std::this_thread::sleep_for(10ms);
	const auto start = SteadyClock::now();
	man.reset();
	EXPECT_LT(MsSince(start), 1000);
	EXPECT_EQ(runs, 0);
}

TEST_F(TTaskManTest, BackgroundOnceRunsOnceAndIsReaped)
{
	std::atomic<int> runs{0};
	auto handler =
	    std::dynamic_pointer_cast<TAsyncTimedTaskHandler>(mMan.AddTimedTask<TAsyncTimedTaskHandler, TASK_NORMAL>(
	        [&] { ++runs; }, 1, TTimedTaskHandler::EXECUTE_ONCE, "bg-once"));
	ASSERT_NE(handler, nullptr);
	ASSERT_TRUE(WaitUntil([&] { return handler->completed(); }));
	EXPECT_EQ(runs, 1);
	EXPECT_EQ(handler->GetExecutionCount(), 1u);
	EXPECT_EQ(handler->GetStatus(), ToRemove);

	// Finished asynchronous handlers stay listed through a normal pass, even when registered as
	// TASK_NORMAL; the thread safe pass removes them.
	mMan.ProcessTasks(TASK_NORMAL);
	EXPECT_EQ(mMan.AsyncListed(), 1u);
	mMan.ProcessTasks(TASK_THREAD_SAFE);
	EXPECT_EQ(mMan.AsyncListed(), 0u);
	EXPECT_EQ(CountLines("tasks", logs::Verbose, "Removing task: bg-once"), 1u);
}

TEST_F(TTaskManTest, BackgroundExceptionIsLoggedNotFatal)
{
	auto handler =
	    std::dynamic_pointer_cast<TAsyncTimedTaskHandler>(mMan.AddTimedTask<TAsyncTimedTaskHandler, TASK_NORMAL>(
	        [] { throw std::runtime_error("worker boom"); }, 1, TTimedTaskHandler::EXECUTE_ONCE, "bg-thrower"));
	ASSERT_NE(handler, nullptr);
	ASSERT_TRUE(WaitUntil([&] { return handler->completed(); }));
	// An exception that left the worker's function would end the whole program through
	// std::terminate. It is logged before completed() turns true, so no further wait is needed.
	EXPECT_EQ(CountLines("tasks", logs::Error, "ExecuteConditional unhandled exception...bg-thrower"), 1u);
	// A TASK_ANY pass removes finished asynchronous handlers as well.
	mMan.ProcessTasks(TASK_ANY);
	EXPECT_EQ(mMan.AsyncListed(), 0u);
}

TEST_F(TTaskManTest, CompletionSignalSaturates)
{
	std::atomic<int> runs{0};
	auto handler = std::make_shared<ProbedAsyncHandler>([&] { ++runs; }, 1, TTimedTaskHandler::ENDLESS, "signaller");
	mMan.AddTimedTaskInternal(handler, TASK_NORMAL);
	ASSERT_TRUE(WaitUntil([&] { return runs >= 5; }));
	// At least five runs have ended or begun with nobody taking the signal, yet the count is 1: it
	// does not add up.
	EXPECT_EQ(handler->CompletedCount(), 1u);
	mMan.CleanupAllTasks();
	// The test still holds the handler after the cleanup, so the worker has to notice by itself
	// that it was unregistered.
	ASSERT_TRUE(WaitUntil([&] { return handler->completed(); }));
	handler.reset();
}

TEST_F(TTaskManTest, BackgroundTaskRemovedDuringItsWaitDoesNotRunAgain)
{
	struct Case
	{
		const char* name;
		std::function<void(TTimedTaskHandler&)> stop;
	};
	const Case cases[] = {
	    {"removed", [](TTimedTaskHandler& h) { h.Remove(); }},
	    {"disabled", [](TTimedTaskHandler& h) { h.Disable(); }},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::atomic<int> runs{0};
		auto handler =
		    std::dynamic_pointer_cast<TAsyncTimedTaskHandler>(mMan.AddTimedTask<TAsyncTimedTaskHandler, TASK_NORMAL>(
		        [&] { ++runs; }, 50, TTimedTaskHandler::ENDLESS, c.name));
		ASSERT_NE(handler, nullptr);
		// Comes right after registration, well inside the first 50 ms wait, so not even one run
		// may happen.
		c.stop(*handler);
		ASSERT_TRUE(WaitUntil([&] { return handler->completed(); }));
		EXPECT_EQ(runs, 0);
		// Disable ends a waiting asynchronous handler for good, whereas a synchronous one becomes
		// Disabled and can be enabled again.
		EXPECT_EQ(handler->GetStatus(), ToRemove);
		// Final: it cannot be enabled again.
		handler->Enable();
		EXPECT_EQ(handler->GetStatus(), ToRemove);
		mMan.ProcessTasks(TASK_THREAD_SAFE);
	}
	EXPECT_EQ(mMan.AsyncListed(), 0u);
}

TEST_F(TTaskManTest, BackgroundTaskWithoutAutoStartWaitsForStart)
{
	std::atomic<int> runs{0};
	// The last argument turns off the automatic start. With an interval of 1 ms, a worker started
	// by registration would have run within the 20 ms sleep below.
	auto handler =
	    std::make_shared<TAsyncTimedTaskHandler>([&] { ++runs; }, 1, TTimedTaskHandler::EXECUTE_ONCE, "manual", false);
	mMan.AddTimedTaskInternal(handler, TASK_NORMAL);
	std::this_thread::sleep_for(20ms);
	EXPECT_EQ(runs, 0);
	handler->start();
	// A second start has no effect: the task still runs once.
	handler->start();
	ASSERT_TRUE(WaitUntil([&] { return handler->completed(); }));
	EXPECT_EQ(runs, 1);
}

namespace
{
// Registers a background task whose run unregisters everything, so that the run drops the last
// reference to its own handler; exits 0 once the handler is gone after exactly one run.
void RunSelfDroppingTask()
{
	TestTaskMan man;
	std::atomic<int> runs{0};
	// A weak pointer watches the handler without keeping it alive, so the cleanup inside the run
	// can drop the last reference.
	std::weak_ptr<TTimedTaskHandler> watched = man.AddTimedTask<TAsyncTimedTaskHandler, TASK_NORMAL>(
	    [&]
	    {
		    ++runs;
		    man.CleanupAllTasks();
	    },
	    1, TTimedTaskHandler::ENDLESS, "self-dropping");
	const bool gone = WaitUntil([&] { return watched.expired(); });
	// Leaves without running destructors or exit handlers, so the code reports only this check: 0
	// if the handler went after one run, 1 on a timeout or another count.
	std::_Exit(gone && runs == 1 ? 0 : 1);
}
} // namespace

TEST_F(TTaskManTest, BackgroundTaskThatDropsTheLastReferenceToItselfEndsCleanly)
{
	// A destructor that joined its own worker would end in std::terminate: run in a child.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(RunSelfDroppingTask(), ::testing::ExitedWithCode(0), "");
}

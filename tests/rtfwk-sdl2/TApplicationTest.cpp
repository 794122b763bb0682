// In-process tests of the application core: construction from the environment, the state
// machine, frame times, deferred calls, the main loop's end conditions and the power requests
// (seen only by a recording platform).

#include "TApplication.h"
#include "QuietLogTest.h"
#include "RecordingPlatform.h"
#include "Signals.h"
#include "TestUtils.h"

#include <sys/reboot.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace rtfwk_sdl2;
using namespace std::chrono_literals;

namespace
{
class TestApp : public TApplication
{
public:
	// Construction reads the environment (CPU_FPS, DISABLE_REBOOT_ON_EXIT), so a test that needs a
	// certain value must set it before it creates a TestApp.
	TestApp() : TApplication("TEST APP") {}
	void OnAppStateChanged(EApplicationState s) override
	{
		// Recorded before the base class is called, so Changes holds the states in the order in
		// which the application reported them.
		Changes.push_back(s);
		TApplication::OnAppStateChanged(s);
	}
	int RunOnce() override
	{
		// Counted before the callback runs, so a callback sees the number of its own call: a check
		// for 3 is true during the third call.
		++RunOnceCalls;
		// With no callback set the result is 0, which lets the main loop go on; any callback can
		// end it by returning something else.
		return OnRunOnce ? OnRunOnce(*this) : 0;
	}
	void PreRunOnce() override { ++Iterations; }
	// Tells a test that another thread's Defer has really been queued. It takes the queue's lock
	// because that thread may be adding its entry at this moment.
	size_t QueuedDeferredCalls()
	{
		ScopedLock lock(mDeferredQueue);
		return mDeferredQueue->size();
	}
	using TApplication::MainLoop;
	using TApplication::SleepMicros;

	// A plain vector without a lock: read it only while no other thread can change the state.
	std::vector<EApplicationState> Changes;
	std::function<int(TestApp&)> OnRunOnce;
	std::atomic<int> RunOnceCalls{0};
	std::atomic<int> Iterations{0};
};

class TApplicationTest : public QuietLogTest
{
protected:
	void SetUp() override
	{
		// The log is set up first so that it is ready when the recording platform is put in place;
		// TearDown undoes the two in reverse order.
		QuietLogTest::SetUp();
		mScoped.emplace(mPlatform);
	}
	void TearDown() override
	{
		mScoped.reset();
		QuietLogTest::TearDown();
	}
	// Looks for an exact match of the whole message among the lines of the "app" component; a
	// partial match does not count.
	bool Logged(const std::string& text)
	{
		for (const auto& line : LinesOf("app"))
			if (line.Message == text)
				return true;
		return false;
	}

	// Declared before mScoped, so it is destroyed after it and outlives the scope that refers to
	// it.
	RecordingPlatform mPlatform;
	std::optional<ScopedPlatform> mScoped;
};
} // namespace

// A frequency is accepted from 1 to 100000, with blanks around it allowed. Anything else,
// including trailing letters, a fraction, or a number too large for 64 bits, gives the default of
// 1000 and clears the flag.
TEST(TApplicationParse, CpuFpsTable)
{
	struct Case
	{
		const char* text;
		unsigned expected;
		bool ok;
	};
	const Case cases[] = {{nullptr, 1000, false},
	                      {"", 1000, false},
	                      {"0", 1000, false},
	                      {"-5", 1000, false},
	                      {"abc", 1000, false},
	                      {"100abc", 1000, false},
	                      {"1.5", 1000, false},
	                      {"100", 100, true},
	                      {" 250 ", 250, true},
	                      {"1", 1, true},
	                      {"100000", 100000, true},
	                      {"100001", 1000, false},
	                      {"99999999999999999999", 1000, false}};
	for (const Case& c : cases)
	{
		// Starts as the opposite of the expected value, so a parser that forgets to set the flag
		// fails in either direction.
		bool ok = !c.ok;
		EXPECT_EQ(TApplication::ParseTargetFrequency(c.text, ok), c.expected) << (c.text ? c.text : "(null)");
		EXPECT_EQ(ok, c.ok) << (c.text ? c.text : "(null)");
	}
}

// The variable is read in the constructor, so each block sets it first and builds a new
// application. A rejected value is not fatal: the default is used and a log line quotes the text.
TEST_F(TApplicationTest, CpuFpsFromEnvironment)
{
	{
		ScopedEnv env("CPU_FPS", std::nullopt);
		TestApp app;
		EXPECT_EQ(app.GetTargetFrequency(), 1000u);
	}
	{
		ScopedEnv env("CPU_FPS", std::string("100"));
		TestApp app;
		EXPECT_EQ(app.GetTargetFrequency(), 100u);
	}
	{
		ScopedEnv env("CPU_FPS", std::string("-3"));
		TestApp app;
		EXPECT_EQ(app.GetTargetFrequency(), 1000u);
		EXPECT_TRUE(Logged("Invalid CPU_FPS '-3'; using 1000 iterations per second"));
	}
}

// The variable disables the reboot, so the sense is inverted: set to an empty text or "0" it
// leaves the reboot on, while "1" and "yes" turn it off. Not set at all also means no reboot.
TEST_F(TApplicationTest, RebootOnExitOnlyWhenAskedFor)
{
	struct Case
	{
		std::optional<std::string> value;
		bool reboot;
	};
	const Case cases[] = {{std::nullopt, false},
	                      {std::string(""), true},
	                      {std::string("0"), true},
	                      {std::string("1"), false},
	                      {std::string("yes"), false}};
	for (const Case& c : cases)
	{
		// Shrinking the history to 0 drops the lines of the previous case. Without it the reboot
		// message of the "0" case would still be found in the "1" case, which expects none.
		logs::Logger::SetCachedHistorySize(0);
		logs::Logger::SetCachedHistorySize(1000);
		ScopedEnv env("DISABLE_REBOOT_ON_EXIT", c.value);
		{
			TestApp app;
			EXPECT_EQ(app.RebootOnExit(), c.reboot) << c.value.value_or("(unset)");
			EXPECT_EQ(Logged("Will reboot system after close!"), c.reboot) << c.value.value_or("(unset)");
			// The destructor acts on this flag, and the check after the loop expects that no power
			// command was requested.
			app.SetRebootOnExit(false);
		}
	}
	EXPECT_TRUE(mPlatform.PowerCommands().empty());
}

// The power request is made by the destructor, so each application lives in its own block and the
// recorder is checked after it. The flag decides whether there is a request at all, the
// termination type which command it is: restart by default, shutdown after terminate(SHUTDOWN).
TEST_F(TApplicationTest, DestructorRunsRestartCommandOnlyWithRebootOnExit)
{
	{
		TestApp app;
		app.SetParam("SHELL_CMD_RESTART", std::string("restart-cmd"));
		app.SetParam("SHELL_CMD_SHUTDOWN", std::string("shutdown-cmd"));
		app.terminate(SHUTDOWN, true);
	}
	EXPECT_TRUE(mPlatform.PowerCommands().empty());
	{
		TestApp app;
		app.SetRebootOnExit(true);
		app.SetParam("SHELL_CMD_RESTART", std::string("restart-cmd"));
	}
	EXPECT_EQ(mPlatform.PowerCommands(), std::vector<std::string>{"restart-cmd"});
	{
		TestApp app;
		app.SetRebootOnExit(true);
		app.SetParam("SHELL_CMD_SHUTDOWN", std::string("shutdown-cmd"));
		app.terminate(SHUTDOWN, true);
	}
	// The recorder keeps what earlier blocks sent, so the restart command of the second block is
	// still in front.
	EXPECT_EQ(mPlatform.PowerCommands(), (std::vector<std::string>{"restart-cmd", "shutdown-cmd"}));
	// The configured commands travel as power commands; neither the ordinary command path nor a
	// direct reboot call is used.
	EXPECT_TRUE(mPlatform.Commands().empty());
	EXPECT_TRUE(mPlatform.Reboots().empty());
}

TEST_F(TApplicationTest, StateMovesOnlyForward)
{
	TestApp app;
	EXPECT_EQ(app.status(), TApplication::APP_INITIALIZING);
	app.setStatus(TApplication::APP_STARTUP);
	app.advanceStatus();
	EXPECT_EQ(app.status(), TApplication::APP_RUNNING);
	EXPECT_FALSE(app.shuttingDown());
	app.terminate(SHUTDOWN, true);
	EXPECT_EQ(app.status(), TApplication::APP_SHUTTING_DOWN);
	EXPECT_EQ(app.GetTerminationType(), SHUTDOWN);
	EXPECT_TRUE(app.shuttingDown());
	// A step back is ignored without an error, so a late setStatus cannot revive an application
	// that is shutting down.
	app.setStatus(TApplication::APP_RUNNING);
	EXPECT_EQ(app.status(), TApplication::APP_SHUTTING_DOWN);
	app.advanceStatus();
	EXPECT_EQ(app.status(), TApplication::APP_TERMINATE);
	EXPECT_TRUE(app.shouldTerminate());
	// advanceStatus stops at APP_TERMINATE. APP_QUIT is reached here by setStatus, and advancing
	// from there changes nothing either.
	app.advanceStatus();
	EXPECT_EQ(app.status(), TApplication::APP_TERMINATE);
	app.setStatus(TApplication::APP_QUIT);
	app.advanceStatus();
	EXPECT_EQ(app.status(), TApplication::APP_QUIT);
	EXPECT_TRUE(app.shouldTerminate());
	const std::vector<TApplication::EApplicationState> expected{TApplication::APP_STARTUP, TApplication::APP_RUNNING,
	                                                            TApplication::APP_SHUTTING_DOWN,
	                                                            TApplication::APP_TERMINATE, TApplication::APP_QUIT};
	// Ignored requests leave no entry, so each state appears once, and the initial state is
	// missing because it was never changed to.
	EXPECT_EQ(app.Changes, expected);
	EXPECT_TRUE(Logged("App state changed to 6"));
}

TEST_F(TApplicationTest, WaitForStatusFromAnotherThread)
{
	TestApp app;
	// Nothing changes the state here, so the wait has to run into its limit and report false.
	EXPECT_FALSE(app.waitForStatus(TApplication::APP_RUNNING, 10ms));
	std::thread t([&] { app.setStatus(TApplication::APP_QUIT); });
	// A state beyond the awaited one also satisfies the wait: the thread jumps straight to
	// APP_QUIT and never sets APP_TERMINATE. The 10 s limit matters only when the test fails.
	EXPECT_TRUE(app.waitForStatus(TApplication::APP_TERMINATE, 10s));
	t.join();
}

TEST_F(TApplicationTest, LanguageValidation)
{
	TestApp app;
	EXPECT_THROW(app.SetLanguage(None), std::runtime_error);
	app.SetLanguage(German);
	EXPECT_EQ(app.Language(), German);
}

// LOGIC gets 2.5 and 1.5, so its total is 4.0, its maximum 2.5 and its average 2.0; ACTION gets a
// single 1.0. Over several types the figures are added up: the maximum is 2.5 + 1.0 = 3.5 and the
// average 2.0 + 1.0 = 3.0.
TEST_F(TApplicationTest, FrameTimes)
{
	TestApp app;
	app.PushNewFrame(LOGIC, 2.5f);
	app.PushNewFrame(LOGIC, 1.5f);
	const auto logic = app.FrameDurationSnapshot(LOGIC);
	EXPECT_FLOAT_EQ(logic.Total, 4.0f);
	EXPECT_FLOAT_EQ(logic.Max, 2.5f);
	EXPECT_EQ(logic.NumFramesElapsed, 2u);
	EXPECT_FLOAT_EQ(logic.Last, 1.5f);
	app.PushNewFrame(ACTION, 1.0f);
	EXPECT_FLOAT_EQ(app.TotalFrameDuration(static_cast<EFrameType>(LOGIC | ACTION)), 5.0f);
	// A snapshot of a combined mask returns one record, here the one with the 1.0 of ACTION, while
	// TotalFrameDuration above adds up the records of both bits.
	EXPECT_FLOAT_EQ(app.FrameDurationSnapshot(static_cast<EFrameType>(LOGIC | ACTION)).Total, 1.0f);
	EXPECT_FLOAT_EQ(app.MaxFrameDuration(ALL), 3.5f);
	EXPECT_FLOAT_EQ(app.AvgFrameDuration(ALL), 3.0f);
	app.ResetFrameTimes();
	// With no frames recorded the average is 0 and not the result of a division by zero.
	EXPECT_FLOAT_EQ(app.AvgFrameDuration(ALL), 0.0f);
	EXPECT_EQ(FrameRecordIndex(ALL), 9u);
	EXPECT_EQ(FrameRecordIndex(0), 0u);
	EXPECT_EQ(FrameRecordIndex(DB_TRANSACTIONS), 8u);
}

TEST_F(TApplicationTest, DeferOnMainThreadRunsAtOnce)
{
	TestApp app;
	int calls = 0;
	app.Defer([&] { ++calls; }, false, false);
	EXPECT_EQ(calls, 1);
	// The second argument forces queueing even on the main thread, so the count stays at 1 until
	// the queue is executed.
	app.Defer([&] { ++calls; }, true, false);
	EXPECT_EQ(calls, 1);
	app.ExecuteDeferredMethods();
	EXPECT_EQ(calls, 2);
}

TEST_F(TApplicationTest, DeferFromAnotherThreadWaitsForTheMainThread)
{
	TestApp app;
	std::atomic<bool> ran{false};
	std::atomic<bool> returned{false};
	std::thread worker(
	    [&]
	    {
		    // The last argument makes the caller wait, so returned can become true only after the
		    // main thread has dealt with the call.
		    app.Defer(
		        [&]
		        {
			        ran = true;
			        throw std::runtime_error("deferred failure");
		        },
		        false, true);
		    returned = true;
	    });
	// The call runs only when the main thread executes the queue; the throw still releases the caller.
	const auto deadline = std::chrono::steady_clock::now() + 10s;
	while (!returned && std::chrono::steady_clock::now() < deadline)
	{
		// Repeated because the worker may not have queued its call at the first pass. The
		// exception of the deferred function must not come out of this call, or the test would end
		// here.
		app.ExecuteDeferredMethods();
		std::this_thread::sleep_for(1ms);
	}
	worker.join();
	EXPECT_TRUE(ran);
	EXPECT_TRUE(returned);
}

// A Defer made during a pass is queued even though it comes from the main thread: 1 is pushed, the
// nested call is put aside, 2 is pushed, and then the same pass goes on to 3. Run at once, the
// order would be 1, 3, 2.
TEST_F(TApplicationTest, DeferredCallsQueuedDuringThePassRunInOrder)
{
	TestApp app;
	std::vector<int> order;
	app.Defer(
	    [&]
	    {
		    order.push_back(1);
		    app.Defer([&] { order.push_back(3); }, false, false);
		    order.push_back(2);
	    },
	    true, false);
	app.ExecuteDeferredMethods();
	EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(TApplicationTest, MainLoopEndsAtTerminateOrBeyond)
{
	for (auto target : {TApplication::APP_TERMINATE, TApplication::APP_QUIT})
	{
		TestApp app;
		app.setStatus(TApplication::APP_RUNNING);
		app.SetLogicInterval(0);
		app.OnRunOnce = [target](TestApp& a)
		{
			// The state is set within the third call and the loop checks it before the next one,
			// so the count stays at 3 for both targets.
			if (a.RunOnceCalls == 3)
				a.setStatus(target);
			return 0;
		};
		EXPECT_EQ(app.MainLoop(), 0);
		EXPECT_EQ(app.RunOnceCalls, 3);
	}
}

// Unlike a direct change to APP_TERMINATE, a graceful request leaves one more iteration: call 2
// moves the state to shutting down, call 3 still happens, and the loop then ends in APP_TERMINATE.
// APP_QUIT is not set by the loop itself.
TEST_F(TApplicationTest, GracefulTerminationEndsTheLoopInTheNextIteration)
{
	TestApp app;
	app.setStatus(TApplication::APP_RUNNING);
	app.SetLogicInterval(0);
	app.OnRunOnce = [](TestApp& a)
	{
		if (a.RunOnceCalls == 2)
			a.terminate(DEFAULT, true);
		return 0;
	};
	EXPECT_EQ(app.MainLoop(), 0);
	EXPECT_EQ(app.status(), TApplication::APP_TERMINATE);
	EXPECT_EQ(app.RunOnceCalls, 3);
}

TEST_F(TApplicationTest, RunOnceResultEndsTheLoop)
{
	TestApp app;
	app.setStatus(TApplication::APP_RUNNING);
	app.SetLogicInterval(0);
	// No termination is requested, so the non-zero result alone has to end the loop and come back
	// as its return value.
	app.OnRunOnce = [](TestApp&) { return 3; };
	EXPECT_EQ(app.MainLoop(), 3);
}

TEST_F(TApplicationTest, RunGoesThroughTheWholeLifeWithTheRecordingPlatform)
{
	TestApp app;
	app.setStatus(TApplication::APP_STARTUP);
	app.OnRunOnce = [](TestApp& a)
	{
		if (a.RunOnceCalls == 5)
			a.terminate(DEFAULT, true);
		return 0;
	};
	// Run takes the application from startup through the loop to APP_QUIT and also destroys it,
	// which MainLoop alone does not do.
	EXPECT_EQ(app.Run(), 0);
	EXPECT_EQ(app.status(), TApplication::APP_QUIT);
	EXPECT_TRUE(app.Destroyed());
	// Real-time scheduling normally needs privileges, so the request is checked in the recorder.
	// The size is asserted first because the next line reads element 0.
	ASSERT_EQ(mPlatform.SchedulerRequests().size(), 1u);
	EXPECT_EQ(mPlatform.SchedulerRequests()[0], std::make_pair(SCHED_RR, 8));
}

TEST_F(TApplicationTest, SdlQuitEventNeverAsksForPowerOff)
{
	// Has to be set before SDL_Init, which would otherwise install handlers that turn SIGINT and
	// SIGTERM into quit events.
	SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
	ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError();
	{
		TestApp app;
		app.SetRebootOnExit(false);
		app.setStatus(TApplication::APP_RUNNING);
		SDL_Event e{};
		e.type = SDL_QUIT;
		ASSERT_EQ(SDL_PushEvent(&e), 1);
		EXPECT_FALSE(app.ProcessNextEvent());
		EXPECT_EQ(app.status(), TApplication::APP_SHUTTING_DOWN);
		EXPECT_EQ(app.GetTerminationType(), DEFAULT);
		// Gives the destructor a command that it could send, so that the empty recorder below
		// proves something. The block ends before SDL_Quit, so the application is destroyed while
		// SDL is still up.
		app.SetParam("SHELL_CMD_SHUTDOWN", std::string("shutdown-cmd"));
	}
	SDL_Quit();
	EXPECT_TRUE(mPlatform.PowerCommands().empty());
}

// The handler is called as a plain function, so no signal is raised and the process lives on. It
// carries out the whole shutdown by itself and returns the signal number.
TEST_F(TApplicationTest, CrashSignalWritesBacktraceAndReachesOnlyTheRecorder)
{
	TestApp app;
	app.SetRebootOnExit(true);
	app.setStatus(TApplication::APP_RUNNING);
	EXPECT_EQ(app.SignalHandler(SIGSEGV), SIGSEGV);
	EXPECT_EQ(app.status(), TApplication::APP_QUIT);
	EXPECT_TRUE(app.Destroyed());
	EXPECT_TRUE(Logged("================== BACKTRACE =================="));
	EXPECT_TRUE(Logged("================ BACKTRACE END ================"));
	EXPECT_TRUE(Logged("================ WILL REBOOT ON EXIT!!!!! ================"));
	// With the flag set the handler asks for a direct reboot instead of a configured command. The
	// sync matters because the reboot call does not flush the disk buffers.
	EXPECT_EQ(mPlatform.Reboots(), std::vector<int>{RB_AUTOBOOT});
	EXPECT_GE(mPlatform.Syncs(), 1u);
	// addr2line runs without a shell: nothing went through the platform's pipes.
	EXPECT_TRUE(mPlatform.PipeCommands().empty());
	// Otherwise the destructor would make a power request of its own.
	app.SetRebootOnExit(false);
}

TEST_F(TApplicationTest, SignalAfterTerminateDoesNothingMore)
{
	// A repeat of the shutdown would wait for a Destroy that never comes: keep that wait short.
	const auto savedTimeout = TApplication::SignalShutdownTimeout;
	TApplication::SignalShutdownTimeout = 2s;
	for (auto state : {TApplication::APP_TERMINATE, TApplication::APP_QUIT})
		for (int sig : {SIGTERM, SIGSEGV})
		{
			SCOPED_TRACE("state " + std::to_string(state) + ", signal " + std::to_string(sig));
			logs::Logger::SetCachedHistorySize(0);
			logs::Logger::SetCachedHistorySize(1000);
			TestApp app;
			app.SetRebootOnExit(true);
			app.setStatus(state);
			const auto start = std::chrono::steady_clock::now();
			EXPECT_EQ(app.SignalHandler(sig), sig);
			// The limit lies below the 2 s timeout set above, so a handler that starts to wait for
			// the shutdown fails here.
			EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
			EXPECT_FALSE(app.Destroyed());
			EXPECT_FALSE(Logged("================== BACKTRACE =================="));
			EXPECT_TRUE(mPlatform.Reboots().empty());
			app.SetRebootOnExit(false);
		}
	// The timeout is static and shared with the other tests, so it has to be put back.
	TApplication::SignalShutdownTimeout = savedTimeout;
}

TEST_F(TApplicationTest, RefusedSignalHandlerIsLogged)
{
	// The system lets no process handle SIGKILL and answers with EINVAL, which makes it a
	// dependable way to provoke the failure.
	EXPECT_FALSE(signals_detail::InstallHandler(SIGKILL));
	EXPECT_TRUE(Logged("Could not install the handler of signal 9: Invalid argument"));
}

TEST_F(TApplicationTest, DeferredCallsAfterTheMainLoopAreNotLeftWaiting)
{
	TestApp app;
	std::atomic<int> ran{0};
	// Queued when the main loop ended: run on the main thread by the exit steps, the caller released.
	auto queued = std::async(std::launch::async, [&] { app.Defer([&] { ++ran; }, false, true); });
	// Without this wait the exit steps could run before the call is queued; it would then be
	// dropped and ran would stay 0.
	ASSERT_TRUE(WaitUntil([&] { return app.QueuedDeferredCalls() == 1; }));
	app.OnExitMainLoop();
	EXPECT_EQ(queued.wait_for(5s), std::future_status::ready);
	EXPECT_EQ(ran, 1);
	// After it: dropped on other threads, run at once on the main thread.
	auto late = std::async(std::launch::async, [&] { app.Defer([&] { ran += 10; }, false, true); });
	EXPECT_EQ(late.wait_for(5s), std::future_status::ready);
	// Had the dropped call run, the value would be 11. Its caller is still released, although it
	// asked to wait.
	EXPECT_EQ(ran, 1);
	EXPECT_TRUE(Logged("Deferred call dropped: the main loop has ended"));
	// Once the loop has ended, the request to queue is ignored on the main thread, since nobody
	// would execute the queue: 1 + 100 = 101.
	app.Defer([&] { ran += 100; }, true, true);
	EXPECT_EQ(ran, 101);
	// Releases whatever a failure above left waiting, so that the futures can be dropped.
	app.ExecuteDeferredMethods();
}

// Deferred functions may rely on running on the main thread, so the exit steps called from another
// thread discard them and only wake the callers.
TEST_F(TApplicationTest, ExitStepsOffTheMainThreadOnlyReleaseDeferredCallers)
{
	TestApp app;
	std::atomic<bool> ran{false};
	auto waiting = std::async(std::launch::async, [&] { app.Defer([&] { ran = true; }, false, true); });
	ASSERT_TRUE(WaitUntil([&] { return app.QueuedDeferredCalls() == 1; }));
	auto closing = std::async(std::launch::async, [&] { app.OnExitMainLoop(); });
	EXPECT_EQ(closing.wait_for(5s), std::future_status::ready);
	EXPECT_EQ(waiting.wait_for(5s), std::future_status::ready);
	EXPECT_FALSE(ran);
	app.ExecuteDeferredMethods();
}

TEST(TApplicationSignals, ModuleOfSymbolLine)
{
	// The text is cut at the opening parenthesis or, when there is none, at the square bracket.
	// The second case keeps the blank in front of the bracket; a line without brackets comes back
	// unchanged.
	EXPECT_EQ(signals_detail::ModuleOfSymbolLine("/usr/bin/app(main+0x1e) [0x55]"), "/usr/bin/app");
	EXPECT_EQ(signals_detail::ModuleOfSymbolLine("/lib/libc.so.6 [0x7f]"), "/lib/libc.so.6 ");
	EXPECT_EQ(signals_detail::ModuleOfSymbolLine("no brackets"), "no brackets");
}

TEST_F(TApplicationTest, SystemCmdResultGoesThroughThePlatform)
{
	mPlatform.SetPipeOutput("line one\nline two\n");
	EXPECT_EQ(SystemCmdResult("echo hi"), "line one\nline two\n");
	EXPECT_EQ(mPlatform.PipeCommands(), std::vector<std::string>{"echo hi"});
	// A pipe that cannot be opened is reported by an exception, so it cannot be mistaken for a
	// command without output.
	mPlatform.SetPipeAvailable(false);
	EXPECT_THROW(SystemCmdResult("echo hi"), std::runtime_error);
}

TEST_F(TApplicationTest, RandomCycleThreadStopsWithTheApplication)
{
	TestApp app;
	app.SetParam("RANDOM_CYCLE", std::string("20"));
	app.Startup();
	// Gives the new thread time to enter its wait, so that the state change has something to
	// interrupt.
	std::this_thread::sleep_for(20ms);
	const auto start = std::chrono::steady_clock::now();
	app.terminate(DEFAULT, false);
	app.Destroy();
	// The thread wakes on the state change instead of finishing its (at least 100 ms) cycle.
	EXPECT_LT(std::chrono::steady_clock::now() - start, 90ms);
	EXPECT_TRUE(app.Destroyed());
}

// 1050000 microseconds have to become 1 s and 50000000 ns, since the nanosecond field must stay
// below one second. The lower bound shows that the call really slept; the upper one is wide for
// the sake of busy machines.
TEST(TApplicationSleep, SleepsOfASecondOrMoreAreSplit)
{
	// One nanosleep call with 1.05 s in its nanosecond field would fail at once (EINVAL).
	const auto start = std::chrono::steady_clock::now();
	TestApp::SleepMicros(1050000);
	const auto slept = std::chrono::steady_clock::now() - start;
	EXPECT_GE(slept, 1040ms);
	EXPECT_LT(slept, 5s);
}

/*
 * Tests how named actions are registered, generated and run by TActionMan and TAction.
 * Registrations and removals are first stored as commands, generating an action queues an entry
 * for each handle type that has handlers, and ExecuteActions for one type applies the stored
 * commands and then runs that type's entries. The handlers write into a shared Recorder, whose
 * contents the tests compare with the expected order of calls. Background handlers go through an
 * AsyncTaskRunner, which has to be drained before their results are read. Ownership is followed
 * through a counter that grows when a handler is destroyed.
 */
#include "TActionMan.h"
#include "QuietLogTest.h"

#include "TLogManager.h"
#include "TestUtils.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace rtfwk_sdl2;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace
{
// Compares the whole message, not a part of it, so the expected text must match to the last full
// stop.
size_t CountLines(logs::EVerbosity v, const std::string& message, const std::string& category = "actions")
{
	size_t n = 0;
	for (const auto& line : LinesOf(category))
		if (line.Verbosity == v && line.Message == message)
			++n;
	return n;
}

// What the handlers did, in order; shared by handlers on any thread.
struct Recorder
{
	void Add(const std::string& what)
	{
		std::lock_guard<std::mutex> lock(Mutex);
		Calls.push_back(what);
	}
	// Empties the list as it reads it, so the next check sees just the calls made since. Tests
	// also call it to throw away earlier records.
	std::vector<std::string> Take()
	{
		std::lock_guard<std::mutex> lock(Mutex);
		std::vector<std::string> out;
		// Swapping under the lock hands over the strings without copying them, and a handler on
		// another thread cannot add one halfway.
		out.swap(Calls);
		return out;
	}
	size_t Count()
	{
		std::lock_guard<std::mutex> lock(Mutex);
		return Calls.size();
	}

	std::mutex Mutex;
	std::vector<std::string> Calls;
};

// Records "<tag>:<action name>" and, when given, runs a body; counts its own destruction.
class TestHandler : public TActionHandler
{
public:
	// The recorder and the counter are held by reference and pointer, so both must outlive the
	// handler. The related pointer is the key by which an owner's handlers are removed together.
	TestHandler(Recorder& recorder, std::string tag, std::atomic<int>* destroyed = nullptr,
	            TAHType type = ahtExecuteEndless, void* related = nullptr)
	    : TActionHandler(related, type), mRecorder(recorder), mTag(std::move(tag)), mDestroyed(destroyed)
	{
	}
	~TestHandler() override
	{
		if (mDestroyed != nullptr)
			++*mDestroyed;
	}

	void execute(std::string ActionName, void* hActionData) override
	{
		// Stored before the body runs, so the data is visible even if the body throws.
		mLastData = hActionData;
		if (Body)
			Body();
		// Comes after the body, so a body that throws leaves no record, which the exception test
		// relies on.
		mRecorder.Add(mTag + ":" + ActionName);
	}

	// Must be set before the handler can run. Setting it after Listen is fine as long as the
	// action has not been generated yet.
	std::function<void()> Body;
	// Atomic because a background handler writes it on the runner's thread.
	std::atomic<void*> mLastData{nullptr};

private:
	Recorder& mRecorder;
	const std::string mTag;
	std::atomic<int>* mDestroyed;
};

class TestActionMan : public TActionMan
{
public:
	size_t Queued(ActionHandleType type)
	{
		ScopedLock lock(ToRunActionQueue[type]);
		return ToRunActionQueue[type]->size();
	}
	// Takes a plain index because one list is not tied to a handle type: registrations wait under
	// their type, removals by name under index 4.
	size_t Pending(size_t index)
	{
		ScopedLock lock(ActionCommands[index]);
		return ActionCommands[index]->size();
	}
	size_t ActionCount() const
	{
		// Reading the size needs just the shared lock, which other readers can hold at the same
		// time.
		SharedScopedLock lock(ActionList);
		return ActionList->size();
	}
	void ExecuteAll()
	{
		// ACTION_ANY is left out because ExecuteActions refuses it with a warning. The order fixes
		// which type runs first in tests that call this.
		for (auto type : {ACTION_NORMAL, ACTION_DRAW, ACTION_THREAD_SAFE, ACTION_ASYNC})
			ExecuteActions(type);
	}
};

class TActionManTest : public QuietLogTest
{
protected:
	void TearDown() override
	{
		// Waits for background handlers while the recorder, counter and manager still exist; a
		// late task would otherwise write into destroyed members.
		mRunner.ClearAllTasks();
		QuietLogTest::TearDown();
	}

	// Registers and applies at once.
	TestHandler* Listen(const std::string& name, ActionHandleType type, const std::string& tag,
	                    TActionHandler::TAHType htype = TActionHandler::ahtExecuteEndless, void* related = nullptr)
	{
		// Ownership passes to the manager with the next call. The returned pointer is good for as
		// long as the handler stays registered, so a run-once handler must not be touched after it
		// has run.
		auto* handler = new TestHandler(mRecorder, tag, &mDestroyed, htype, related);
		mMan.AddActionListener(name, handler, type);
		// Applies the registration just stored. It also runs entries of this type that were queued
		// earlier, so call Listen before generating.
		mMan.ExecuteActions(type);
		return handler;
	}

	// Members are destroyed in reverse order, so the manager goes first and its handlers can still
	// reach the counter and recorder. Keep mMan last.
	Recorder mRecorder;
	std::atomic<int> mDestroyed{0};
	AsyncTaskRunner mRunner;
	TestActionMan mMan;
};
} // namespace

// ---- matching ----

TEST_F(TActionManTest, PrefixMatchingRunsLongestNameFirst)
{
	// The shorter name is registered before the longer one, so the expected order cannot come from
	// the order of registration.
	Listen("Pow", ACTION_NORMAL, "Pow");
	Listen("PowerUP", ACTION_NORMAL, "PowerUP");
	Listen("PowerDownX", ACTION_NORMAL, "PowerDownX");
	Listen("Other", ACTION_NORMAL, "Other");
	mRecorder.Take();

	struct Case
	{
		const char* generated;
		size_t queued;
		std::vector<std::string> runs;
	};
	// An action matches when its own name is the start of the generated one. "PowerUPNow" begins
	// with both "PowerUP" and "Pow" and queues 2. "PowerDown" is one character short of
	// "PowerDownX", so that action stays out and "Pow" alone matches.
	const Case cases[] = {
	    {"PowerUP", 2, {"PowerUP:PowerUP", "Pow:Pow"}},
	    {"PowerDown", 1, {"Pow:Pow"}},
	    {"Po", 0, {}},
	    {"PowerUPNow", 2, {"PowerUP:PowerUP", "Pow:Pow"}},
	    {"Pow", 1, {"Pow:Pow"}},
	    {"P", 0, {}},
	    {"Powder", 1, {"Pow:Pow"}},
	    {"Pa", 0, {}},
	    {"", 0, {}},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.generated);
		EXPECT_EQ(mMan.ActionGenerated(c.generated, nullptr, ACTION_ANY), c.queued);
		mMan.ExecuteAll();
		// Handlers are told the name of their own action, not the generated one.
		EXPECT_EQ(mRecorder.Take(), c.runs);
	}
}

TEST_F(TActionManTest, NameShorterThanThreeCharactersOnlyMatchesItself)
{
	// "Po" has two characters, too few for prefix matching: "Pow" starts with it and still queues
	// nothing.
	Listen("Po", ACTION_NORMAL, "Po");
	mRecorder.Take();
	EXPECT_EQ(mMan.ActionGenerated("Po", nullptr, ACTION_NORMAL), 1u);
	EXPECT_EQ(mMan.ActionGenerated("Pow", nullptr, ACTION_NORMAL), 0u);
	EXPECT_EQ(mMan.ActionGenerated("PowerUP", nullptr, ACTION_NORMAL), 0u);
	mMan.ExecuteActions(ACTION_NORMAL);
	EXPECT_EQ(mRecorder.Take(), std::vector<std::string>{"Po:Po"});
}

TEST_F(TActionManTest, GeneratedDataReachesTheHandlerAndGenerationIsLogged)
{
	auto* handler = Listen("Data", ACTION_NORMAL, "h");
	int payload = 7;
	// The handler later receives this very pointer, so the payload must stay alive until the
	// action has been executed, not just generated.
	mMan.GenerateAction("Data", &payload, ACTION_NORMAL);
	EXPECT_EQ(CountLines(logs::Verbose, "Generate action: Data."), 1u);
	mMan.ExecuteActions(ACTION_NORMAL);
	EXPECT_EQ(handler->mLastData.load(), static_cast<void*>(&payload));
	EXPECT_EQ(CountLines(logs::Verbose, "execute action: Data, (Enabled=1, Type=0)."), 1u);
}

// ---- deferred registration ----

TEST_F(TActionManTest, RegistrationTakesEffectInsideExecuteActions)
{
	mMan.AddActionListener("Late", new TestHandler(mRecorder, "late", &mDestroyed), ACTION_NORMAL);
	EXPECT_EQ(mMan.Pending(ACTION_NORMAL), 1u);
	EXPECT_EQ(mMan.GetAction("Late"), nullptr);
	// Generated in the same iteration, before the listener is applied: nothing to queue.
	EXPECT_EQ(mMan.ActionGenerated("Late", nullptr, ACTION_ANY), 0u);

	// Running another type does not apply this registration; it waits for ACTION_NORMAL.
	mMan.ExecuteActions(ACTION_THREAD_SAFE);
	EXPECT_EQ(mMan.GetAction("Late"), nullptr);
	mMan.ExecuteActions(ACTION_NORMAL);
	// The action exists from here on, but the earlier generation left no entry behind, so nothing
	// ran.
	EXPECT_TRUE(mRecorder.Take().empty());
	ASSERT_NE(mMan.GetAction("Late"), nullptr);
	EXPECT_EQ(mMan.GetAction("Late")->GetHandlersCount(ACTION_NORMAL), 1u);
	EXPECT_EQ(CountLines(logs::Verbose, "New action with name \"Late\" created"), 1u);

	EXPECT_EQ(mMan.ActionGenerated("Late", nullptr, ACTION_ANY), 1u);
	mMan.ExecuteActions(ACTION_NORMAL);
	EXPECT_EQ(mRecorder.Take(), std::vector<std::string>{"late:Late"});
}

TEST_F(TActionManTest, SecondListenerJoinsTheExistingAction)
{
	Listen("Join", ACTION_NORMAL, "a");
	Listen("Join", ACTION_NORMAL, "b");
	EXPECT_EQ(mMan.ActionCount(), 1u);
	EXPECT_EQ(CountLines(logs::Verbose, "New action with name \"Join\" created"), 1u);
	// One generated action runs both handlers, in the order they were registered.
	mMan.ActionGenerated("Join", nullptr, ACTION_NORMAL);
	mMan.ExecuteActions(ACTION_NORMAL);
	EXPECT_EQ(mRecorder.Take(), (std::vector<std::string>{"a:Join", "b:Join"}));
}

// ---- run-once handlers ----

TEST_F(TActionManTest, RunOnceHandlerRunsOnceAndIsDeleted)
{
	Listen("Once", ACTION_NORMAL, "once", TActionHandler::ahtExecuteOnce);
	EXPECT_EQ(mMan.ActionGenerated("Once", nullptr, ACTION_ANY), 1u);
	mMan.ExecuteActions(ACTION_NORMAL);
	EXPECT_EQ(mRecorder.Take(), std::vector<std::string>{"once:Once"});
	// The manager deletes the handler after its single run; the test must not.
	EXPECT_EQ(mDestroyed.load(), 1);
	EXPECT_EQ(CountLines(logs::Verbose, "Action handler of Once was erased"), 1u);
	// The action itself stays, with no handlers, and so the next generation finds nothing to
	// queue.
	EXPECT_EQ(mMan.GetAction("Once")->GetHandlersCount(ACTION_ANY), 0u);
	EXPECT_EQ(mMan.ActionGenerated("Once", nullptr, ACTION_ANY), 0u);
}

TEST_F(TActionManTest, RunOnceGeneratedTwiceBeforeExecutionRunsOnce)
{
	Listen("Twice", ACTION_NORMAL, "once", TActionHandler::ahtExecuteOnce);
	mMan.ActionGenerated("Twice", nullptr, ACTION_NORMAL);
	// The handler is still registered until execution, so this adds a second entry. Running the
	// first entry removes the handler, and the second then does nothing.
	mMan.ActionGenerated("Twice", nullptr, ACTION_NORMAL);
	mMan.ExecuteActions(ACTION_NORMAL);
	EXPECT_EQ(mRecorder.Take(), std::vector<std::string>{"once:Twice"});
	// The second entry found the list empty: no execution line for it.
	EXPECT_EQ(CountLines(logs::Verbose, "execute action: Twice, (Enabled=1, Type=0)."), 1u);
}

TEST_F(TActionManTest, AsyncHandlerRunsOnTheRunnersThread)
{
	mMan.SetAsyncRunner(&mRunner);
	auto* handler = new TestHandler(mRecorder, "bg", &mDestroyed);
	std::promise<std::thread::id> ranOn;
	// A promise can be set just once, so a second run would throw here instead of passing
	// unnoticed.
	handler->Body = [&] { ranOn.set_value(std::this_thread::get_id()); };
	mMan.AddActionListener("Bg", handler, ACTION_ASYNC);
	mMan.ExecuteActions(ACTION_ASYNC);
	EXPECT_EQ(mMan.GetAction("Bg")->GetHandlersCount(ACTION_ASYNC), 1u);

	mMan.ActionGenerated("Bg", nullptr, ACTION_ANY);
	mMan.ExecuteActions(ACTION_ASYNC);
	auto ran = ranOn.get_future();
	// The time limit turns a task that was never started into a failed test instead of a hang.
	ASSERT_EQ(ran.wait_for(5s), std::future_status::ready);
	EXPECT_NE(ran.get(), std::this_thread::get_id());
	// The promise is set inside the body, before the handler records its call. Without this wait
	// the record could still be missing below.
	mRunner.ClearAllTasks();
	EXPECT_EQ(mRecorder.Take(), std::vector<std::string>{"bg:Bg"});
	// A repeating handler stays registered after its background run, so it must not have been
	// deleted.
	EXPECT_EQ(mDestroyed.load(), 0);
}

// No runner is set here, so an async handler runs inline and is finished when ExecuteActions
// returns. That is why a plain thread id is enough.
TEST_F(TActionManTest, AsyncHandlerWithoutRunnerRunsOnTheCallingThread)
{
	auto* handler = new TestHandler(mRecorder, "inline", &mDestroyed);
	std::thread::id ranOn;
	handler->Body = [&] { ranOn = std::this_thread::get_id(); };
	mMan.AddActionListener("Inline", handler, ACTION_ASYNC);
	mMan.ExecuteActions(ACTION_ASYNC);
	mMan.ActionGenerated("Inline", nullptr, ACTION_ASYNC);
	mMan.ExecuteActions(ACTION_ASYNC);
	EXPECT_EQ(ranOn, std::this_thread::get_id());
	EXPECT_EQ(mRecorder.Take(), std::vector<std::string>{"inline:Inline"});
}

// The wrapper and the action are deleted while the background run is still inside the handler.
TEST_F(TActionManTest, AsyncRunOnceHandlerOutlivesItsDeletionWhileRunning)
{
	mMan.SetAsyncRunner(&mRunner);
	std::promise<void> started;
	std::promise<void> release;
	// A std::function needs a copyable body, and a plain future cannot be copied; a shared one can
	// be captured by value.
	std::shared_future<void> released = release.get_future().share();
	std::atomic<bool> finished{false};

	auto* handler = new TestHandler(mRecorder, "once-bg", &mDestroyed, TActionHandler::ahtExecuteOnce);
	handler->Body = [&, handler, released]
	{
		started.set_value();
		// Holds the handler inside its run until the test lets it go. If a check fails first, the
		// limit ends the wait.
		const bool go = released.wait_for(5s) == std::future_status::ready;
		// Touches the handler itself after its owner has let go of it.
		handler->mLastData = &finished;
		finished = go;
	};
	mMan.AddActionListener("OnceBg", handler, ACTION_ASYNC);
	mMan.ExecuteActions(ACTION_ASYNC);
	EXPECT_EQ(mMan.ActionGenerated("OnceBg", nullptr, ACTION_ANY), 1u);
	mMan.ExecuteActions(ACTION_ASYNC);

	// From here the handler is known to be inside its body, so the removals below really overlap
	// with the run.
	ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
	// The run-once handler leaves the list when its run is started, not when it ends, so it cannot
	// be queued again meanwhile.
	EXPECT_EQ(mMan.GetAction("OnceBg")->GetHandlersCount(ACTION_ANY), 0u);
	mMan.UnregisterAction("OnceBg");
	mMan.ExecuteActions(ACTION_ASYNC);
	EXPECT_EQ(mMan.GetAction("OnceBg"), nullptr);
	// Handler list and action are gone, yet the object lives: the running task keeps it alive.
	EXPECT_EQ(mDestroyed.load(), 0);

	release.set_value();
	// Waits for the run to end. The task was the last to hold the handler, so the count then rises
	// to 1.
	mRunner.ClearAllTasks();
	EXPECT_TRUE(finished.load());
	EXPECT_EQ(mDestroyed.load(), 1);
	EXPECT_EQ(mRecorder.Take(), std::vector<std::string>{"once-bg:OnceBg"});
	EXPECT_EQ(mMan.ActionGenerated("OnceBg", nullptr, ACTION_ANY), 0u);
}

TEST_F(TActionManTest, AsyncHandlerExceptionSurfacesWhenTheRunnerReaps)
{
	mMan.SetAsyncRunner(&mRunner);
	auto* handler = new TestHandler(mRecorder, "bad", &mDestroyed);
	handler->Body = [] { throw std::runtime_error("async broke"); };
	mMan.AddActionListener("BadBg", handler, ACTION_ASYNC);
	mMan.ExecuteActions(ACTION_ASYNC);
	mMan.ActionGenerated("BadBg", nullptr, ACTION_ASYNC);
	mMan.ExecuteActions(ACTION_ASYNC);
	// The throw happens on the runner's thread, so the manager's own handler error is not logged
	// by ExecuteActions.
	EXPECT_EQ(CountLines(logs::Error, "handler of 'BadBg' threw exception: async broke"), 0u);
	mRunner.ClearAllTasks();
	// The runner reports it instead, under the "tasks" category, when it collects the finished
	// task.
	EXPECT_EQ(CountLines(logs::Error, "Async task unhandled exception...async broke", "tasks"), 1u);
}

// ---- enabled flag ----

TEST_F(TActionManTest, DisabledActionIsQueuedButDoesNotRun)
{
	Listen("Off", ACTION_NORMAL, "off");
	// Disabling leaves the handlers registered, so generating the action still finds and queues
	// it.
	mMan.GetAction("Off")->Disable();
	EXPECT_EQ(mMan.ActionGenerated("Off", nullptr, ACTION_ANY), 1u);
	EXPECT_EQ(mMan.Queued(ACTION_NORMAL), 1u);
	mMan.ExecuteActions(ACTION_NORMAL);
	EXPECT_TRUE(mRecorder.Take().empty());
	// The entry is used up although nothing ran, so enabling the action later does not replay it.
	EXPECT_EQ(mMan.Queued(ACTION_NORMAL), 0u);
	EXPECT_EQ(CountLines(logs::Verbose, "execute action: Off, (Enabled=0, Type=0)."), 1u);

	mMan.GetAction("Off")->Enable();
	mMan.ActionGenerated("Off", nullptr, ACTION_ANY);
	mMan.ExecuteActions(ACTION_NORMAL);
	EXPECT_EQ(mRecorder.Take(), std::vector<std::string>{"off:Off"});
}

// ---- misuse of ACTION_ANY ----

TEST_F(TActionManTest, AddActionListenerWithAnyDoesNothing)
{
	mMan.AddActionListener("Any", new TestHandler(mRecorder, "any", &mDestroyed), ACTION_ANY);
	// Refused handlers are ours to delete.
	EXPECT_EQ(mDestroyed.load(), 1);
	// Goes through all five command lists, the one for removals by name included, to show that
	// nothing was stored under some other type.
	for (size_t i = 0; i < 5; ++i)
		EXPECT_EQ(mMan.Pending(i), 0u);
	mMan.ExecuteAll();
	EXPECT_EQ(mMan.GetAction("Any"), nullptr);
	// A null handler is dropped before a command is stored.
	mMan.AddActionListener("Null", nullptr, ACTION_NORMAL);
	EXPECT_EQ(mMan.Pending(ACTION_NORMAL), 0u);
}

TEST_F(TActionManTest, ExecuteAsAnyWarns)
{
	Listen("Exec", ACTION_NORMAL, "x");
	mMan.ActionGenerated("Exec", nullptr, ACTION_ANY);
	mMan.ExecuteActions(ACTION_ANY);
	EXPECT_EQ(CountLines(logs::Warning,
	                     "Tried to execute actions as ANY, which is not allowed! Execution type must be specified."),
	          1u);
	// The refusal leaves the queue alone, so the entry could still be run under its proper type.
	EXPECT_EQ(mMan.Queued(ACTION_NORMAL), 1u);
	EXPECT_TRUE(mRecorder.Take().empty());

	// TAction checks the type itself as well, because it can be called without going through the
	// manager.
	mMan.GetAction("Exec")->Execute(nullptr, ACTION_ANY);
	EXPECT_EQ(
	    CountLines(logs::Warning,
	               "Tried to execute action Exec as ANY, which is not allowed! Execution type must be specified."),
	    1u);
	EXPECT_TRUE(mRecorder.Take().empty());
}

// Does without the quiet fixture because it needs a real TLogManager, installed as the global
// instance and writing to a file.
TEST(TActionLogManagerTest, RegisterWithAnyWritesTheWarningThroughTheLogManager)
{
	// The process id keeps test runs going on at the same time out of each other's directory.
	const fs::path dir = fs::temp_directory_path() / ("actions-" + std::to_string(getpid()));
	fs::create_directories(dir);
	{
		TLogManager manager;
		manager.Init((dir / "actions.log").string());
		ASSERT_EQ(logman::pDefInst.load(), &manager);
		// The worker writes its own first line; wait for it so that it cannot land after the warning.
		ASSERT_TRUE(WaitUntil([&] { return manager.GetLastLog().find("Logging to file") != std::string::npos; }));

		std::atomic<int> destroyed{0};
		Recorder recorder;
		TAction action("Trigger");
		action.RegisterActionHandler(new TestHandler(recorder, "t", &destroyed), ACTION_ANY);
		// Just the latest line can be read back, which is why the worker's own first line had to
		// be out of the way.
		EXPECT_EQ(manager.GetLastLog(),
		          "Tried to use handle type ANY for action Trigger will effectively trigger it 3 times and is not "
		          "allowed!");
		EXPECT_EQ(action.GetHandlersCount(ACTION_ANY), 0u);
		EXPECT_EQ(destroyed.load(), 1);
		// Closes the log before its directory is deleted below.
		manager.Close();
	}
	fs::remove_all(dir);
}

TEST_F(TActionManTest, FilterAnyQueuesOncePerTypeWithHandlers)
{
	mMan.SetAsyncRunner(&mRunner);
	Listen("Multi", ACTION_NORMAL, "normal");
	Listen("Multi", ACTION_THREAD_SAFE, "safe");
	Listen("Multi", ACTION_ASYNC, "async");
	EXPECT_EQ(mMan.GetAction("Multi")->GetHandlersCount(ACTION_ANY), 3u);

	// Normal, thread-safe and async have one handler each, which makes 3 entries. Draw has none,
	// so its queue stays empty.
	EXPECT_EQ(mMan.ActionGenerated("Multi", nullptr, ACTION_ANY), 3u);
	EXPECT_EQ(mMan.Queued(ACTION_NORMAL), 1u);
	EXPECT_EQ(mMan.Queued(ACTION_DRAW), 0u);
	EXPECT_EQ(mMan.Queued(ACTION_THREAD_SAFE), 1u);
	EXPECT_EQ(mMan.Queued(ACTION_ASYNC), 1u);

	mMan.ExecuteActions(ACTION_NORMAL);
	EXPECT_EQ(mRecorder.Take(), std::vector<std::string>{"normal:Multi"});
	mMan.ExecuteActions(ACTION_THREAD_SAFE);
	EXPECT_EQ(mRecorder.Take(), std::vector<std::string>{"safe:Multi"});
	mMan.ExecuteActions(ACTION_ASYNC);
	mRunner.ClearAllTasks();
	EXPECT_EQ(mRecorder.Take(), std::vector<std::string>{"async:Multi"});

	// A specific type narrows the same action to one queue, so 1 entry is added instead of 3.
	EXPECT_EQ(mMan.ActionGenerated("Multi", nullptr, ACTION_THREAD_SAFE), 1u);
	EXPECT_EQ(mMan.Queued(ACTION_NORMAL), 0u);
	EXPECT_EQ(mMan.Queued(ACTION_THREAD_SAFE), 1u);
}

// ---- failures ----

TEST_F(TActionManTest, HandlerExceptionsAreLoggedAndTheNextEntryRuns)
{
	Listen("Boom", ACTION_NORMAL, "boom")->Body = [] { throw std::runtime_error("bad thing"); };
	// An int is no std::exception and carries no text, so this one has to end in the "unknown
	// exception" message.
	Listen("Unknown", ACTION_NORMAL, "unknown")->Body = [] { throw 42; };
	Listen("After", ACTION_NORMAL, "after");
	mMan.ActionGenerated("Boom", nullptr, ACTION_NORMAL);
	mMan.ActionGenerated("Unknown", nullptr, ACTION_NORMAL);
	mMan.ActionGenerated("After", nullptr, ACTION_NORMAL);
	mMan.ExecuteActions(ACTION_NORMAL);

	EXPECT_EQ(CountLines(logs::Error, "handler of 'Boom' threw exception: bad thing"), 1u);
	EXPECT_EQ(CountLines(logs::Error, "handler of 'Unknown' threw unknown exception"), 1u);
	// Both failing handlers threw before recording, and the entry behind them still ran.
	EXPECT_EQ(mRecorder.Take(), std::vector<std::string>{"after:After"});
}

// ---- removal ----

TEST_F(TActionManTest, RemovalByNameDropsQueuedEntriesOfEveryType)
{
	Listen("Gone", ACTION_NORMAL, "normal");
	Listen("Gone", ACTION_THREAD_SAFE, "safe");
	Listen("Kept", ACTION_THREAD_SAFE, "kept");
	int payload = 0;
	// "Gone" has handlers for two types and adds 2 entries, "Kept" adds 1. The thread-safe queue
	// therefore holds one of each.
	EXPECT_EQ(mMan.ActionGenerated("Gone", &payload, ACTION_ANY), 2u);
	EXPECT_EQ(mMan.ActionGenerated("Kept", &payload, ACTION_ANY), 1u);

	mMan.UnregisterAction("Gone");
	// An empty name is ignored: one removal is pending below, not two.
	mMan.UnregisterAction("");
	EXPECT_EQ(mMan.Pending(4), 1u);
	// The removal is applied by whichever type runs first; the other queue keeps its entry.
	mMan.ExecuteActions(ACTION_NORMAL);
	EXPECT_EQ(mMan.GetAction("Gone"), nullptr);
	EXPECT_EQ(mDestroyed.load(), 2);
	// The orphaned "Gone" entry is still counted here. It is dropped without running when its own
	// type is executed, and "Kept" behind it runs as usual.
	EXPECT_EQ(mMan.Queued(ACTION_THREAD_SAFE), 2u);
	mMan.ExecuteActions(ACTION_THREAD_SAFE);
	EXPECT_EQ(mRecorder.Take(), std::vector<std::string>{"kept:Kept"});
	EXPECT_EQ(mMan.Queued(ACTION_THREAD_SAFE), 0u);
}

TEST_F(TActionManTest, RemovalAndNewListenerOfTheSameNameInOneCall)
{
	Listen("Again", ACTION_NORMAL, "old");
	mMan.ActionGenerated("Again", nullptr, ACTION_NORMAL);
	mMan.UnregisterAction("Again");
	// Removals are applied before registrations within one call. The other way round, the removal
	// would take this new handler along with the old one.
	mMan.AddActionListener("Again", new TestHandler(mRecorder, "new", &mDestroyed), ACTION_NORMAL);
	mMan.ExecuteActions(ACTION_NORMAL);
	// The queued entry belonged to the removed action.
	EXPECT_TRUE(mRecorder.Take().empty());
	// Just the old handler was deleted; the new one is registered on a fresh action.
	EXPECT_EQ(mDestroyed.load(), 1);
	mMan.ActionGenerated("Again", nullptr, ACTION_NORMAL);
	mMan.ExecuteActions(ACTION_NORMAL);
	EXPECT_EQ(mRecorder.Take(), std::vector<std::string>{"new:Again"});
}

TEST_F(TActionManTest, RemovalByRelatedObjectTakesItsHandlersFromEveryAction)
{
	mMan.SetAsyncRunner(&mRunner);
	// The values do not matter; the addresses serve to tell the two owners apart.
	int ownerA = 0;
	int ownerB = 0;
	Listen("First", ACTION_NORMAL, "a1", TActionHandler::ahtExecuteEndless, &ownerA);
	Listen("First", ACTION_NORMAL, "b1", TActionHandler::ahtExecuteEndless, &ownerB);
	Listen("Second", ACTION_THREAD_SAFE, "a2", TActionHandler::ahtExecuteEndless, &ownerA);
	Listen("Second", ACTION_ASYNC, "a3", TActionHandler::ahtExecuteEndless, &ownerA);

	mMan.UnregisterAllActionHandlersByRelatedObject(&ownerA);
	// No handler here is of the draw type, which shows that this removal is applied whichever type
	// is executed.
	mMan.ExecuteActions(ACTION_DRAW);
	// a1, a2 and a3 belong to the first owner and are deleted across both actions and three types;
	// b1 stays.
	EXPECT_EQ(mDestroyed.load(), 3);
	EXPECT_EQ(mMan.GetAction("First")->GetHandlersCount(ACTION_ANY), 1u);
	EXPECT_EQ(mMan.GetAction("Second")->GetHandlersCount(ACTION_ANY), 0u);
	// Actions stay, with or without handlers.
	EXPECT_EQ(mMan.ActionCount(), 2u);

	mMan.ActionGenerated("First", nullptr, ACTION_ANY);
	EXPECT_EQ(mMan.ActionGenerated("Second", nullptr, ACTION_ANY), 0u);
	mMan.ExecuteAll();
	mRunner.ClearAllTasks();
	EXPECT_EQ(mRecorder.Take(), std::vector<std::string>{"b1:First"});
}

TEST_F(TActionManTest, ActionUnregistersHandlersDirectly)
{
	AsyncTaskRunner runner;
	// Uses the action without a manager, so calls take effect at once and nothing is deferred.
	TAction action("Direct", &runner);
	std::atomic<int> destroyed{0};
	int owner = 0;
	auto* normal = new TestHandler(mRecorder, "n", &destroyed);
	auto* safe = new TestHandler(mRecorder, "s", &destroyed, TActionHandler::ahtExecuteEndless, &owner);
	auto* async = new TestHandler(mRecorder, "a", &destroyed, TActionHandler::ahtExecuteEndless, &owner);
	action.RegisterActionHandler(normal, ACTION_NORMAL);
	// Ignoring this matters for ownership: an object held in two lists could be deleted twice.
	action.RegisterActionHandler(normal, ACTION_THREAD_SAFE); // one object, one registration
	action.RegisterActionHandler(safe, ACTION_THREAD_SAFE);
	action.RegisterActionHandler(async, ACTION_ASYNC);
	action.RegisterActionHandler(nullptr, ACTION_NORMAL);
	EXPECT_EQ(action.GetHandlersCount(ACTION_NORMAL), 1u);
	EXPECT_EQ(action.GetHandlersCount(ACTION_THREAD_SAFE), 1u);
	EXPECT_EQ(action.GetHandlersCount(ACTION_ASYNC), 1u);
	EXPECT_EQ(action.GetHandlersCount(ACTION_ANY), 3u);

	// Wrong list: nothing happens.
	EXPECT_EQ(action.UnregisterActionHandler(normal, true, ACTION_THREAD_SAFE), 0);
	EXPECT_EQ(action.GetHandlersCount(ACTION_NORMAL), 1u);
	// Given back without deletion; the wrapped handler is found by its own pointer.
	action.UnregisterActionHandler(normal, false, ACTION_ANY);
	action.UnregisterActionHandler(async, false, ACTION_ASYNC);
	EXPECT_EQ(action.GetHandlersCount(ACTION_ANY), 1u);
	EXPECT_EQ(destroyed.load(), 0);
	// With deletion declined, the handler belongs to the caller again and has to be freed here.
	delete normal;
	delete async;
	EXPECT_EQ(destroyed.load(), 2);

	// Just the thread-safe handler of this owner is left, since the async one was taken out above.
	// Hence 1 removed and 3 destroyed in total.
	EXPECT_EQ(action.UnregisterActionHandlersByRelatedObject(&owner, true), 1);
	EXPECT_EQ(destroyed.load(), 3);
	EXPECT_EQ(action.GetHandlersCount(ACTION_ANY), 0u);
}

TEST_F(TActionManTest, DestroyingTheManagerDeletesActionsAndPendingHandlers)
{
	std::atomic<int> destroyed{0};
	{
		TestActionMan man;
		man.AddActionListener("Applied", new TestHandler(mRecorder, "a", &destroyed), ACTION_NORMAL);
		man.ExecuteActions(ACTION_NORMAL);
		// This registration is never applied, so the handler sits in a stored command when the
		// manager goes away and has to be deleted from there.
		man.AddActionListener("Pending", new TestHandler(mRecorder, "p", &destroyed), ACTION_THREAD_SAFE);
		man.ActionGenerated("Applied", nullptr, ACTION_ANY);
	}
	EXPECT_EQ(destroyed.load(), 2);
	// The entry queued just before destruction is discarded, not run.
	EXPECT_TRUE(mRecorder.Take().empty());
}

// ---- threads ----

// Generators, registrations and removals from other threads while the owner executes.
TEST_F(TActionManTest, OtherThreadsGenerateAndRegisterWhileTheOwnerExecutes)
{
	mMan.SetAsyncRunner(&mRunner);
	Listen("Tick", ACTION_NORMAL, "tick");
	Listen("Tick", ACTION_THREAD_SAFE, "tick-safe");
	constexpr int kPerThread = 200;
	std::atomic<int> done{0};
	std::vector<std::thread> threads;
	// Two threads generate 200 normal entries each, and the main thread alone executes.
	for (int t = 0; t < 2; ++t)
		threads.emplace_back(
		    [&]
		    {
			    for (int i = 0; i < kPerThread; ++i)
				    mMan.GenerateAction("Tick", nullptr, ACTION_NORMAL);
			    ++done;
		    });
	threads.emplace_back(
	    [&]
	    {
		    for (int i = 0; i < 50; ++i)
		    {
			    // Five names, "Temp0" to "Temp4", are used ten times each, so registrations,
			    // generations and removals of the same name keep crossing.
			    const std::string name = "Temp" + std::to_string(i % 5);
			    mMan.AddActionListener(name, new TestHandler(mRecorder, "temp", &mDestroyed), ACTION_ASYNC);
			    mMan.GenerateAction(name, nullptr, ACTION_ANY);
			    // Exercises the lookup against a concurrent removal. The result is dropped on
			    // purpose: the executing thread may delete the action, so the pointer must not be
			    // used here.
			    mMan.GetAction(name);
			    if (i % 3 == 0)
				    mMan.UnregisterAction(name);
		    }
		    ++done;
	    });

	const auto deadline = std::chrono::steady_clock::now() + 10s;
	// Three threads report in. The time limit ends the loop even if one of them gets stuck.
	while (done.load() < 3 && std::chrono::steady_clock::now() < deadline)
	{
		mMan.ExecuteAll();
		std::this_thread::sleep_for(1ms);
	}
	// Join before the last pass, so that no entry can be added behind it.
	for (auto& t : threads)
		t.join();
	// Picks up what was queued after the loop's last pass; without it the count below could fall
	// short.
	mMan.ExecuteAll();
	mRunner.ClearAllTasks();

	size_t ticks = 0;
	// The "temp" calls are not counted, because their number depends on timing.
	for (const auto& call : mRecorder.Take())
		if (call == "tick:Tick")
			++ticks;
	// Two threads times 200 gives 400: none of the normal entries may be lost or run twice.
	EXPECT_EQ(ticks, 2u * kPerThread);
}

/*
 * Follows a log call from formatting to its destinations: the cached history, the category's OnLog
 * observers, and one output, which is the category's override, else the process-wide handler, else
 * the console. Logger settings and categories are global, so the fixture empties the history and
 * installs a collector before each test, then removes the handlers afterwards. Other tests cover
 * verbosity filters, console text, the category registry and components that log under their own
 * identity. The last group checks scopes that queue entries and flush them as one batch on
 * destruction, and logging with handlers that log, throw or run on several threads.
 */
#include "common/Logger.h"

#include "QuietLogTest.h"

// Every file that logs would otherwise compile the thread pool's headers.
#ifdef TBB_VERSION_MAJOR
#error "common/Logger.h pulls in oneTBB"
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace logs;

DECLARE_LOG_CATEGORY(LogTestPlain, VeryVerbose);
DEFINE_LOG_CATEGORY(LogTestPlain, "test");
// The second argument is the compile-time ceiling: with Normal here, KEL_LOG at Debug does not
// even evaluate its arguments.
DECLARE_LOG_CATEGORY(LogTestCeiling, Normal);
DEFINE_LOG_CATEGORY(LogTestCeiling, "test-ceiling");

namespace
{
// Collects what reaches the process-wide output.
struct Collector
{
	// Output handlers can run on several threads at once, so whoever touches Entries takes this
	// first.
	std::mutex Mutex;
	std::vector<LogEntry> Entries;

	std::vector<std::string> Messages()
	{
		std::lock_guard<std::mutex> lock(Mutex);
		std::vector<std::string> out;
		for (const auto& e : Entries)
			out.push_back(e.Message);
		return out;
	}
};

class LoggerTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// Size 0 throws away what earlier tests logged; 100 is the bound that the history test
		// counts on.
		Logger::SetCachedHistorySize(0);
		Logger::SetCachedHistorySize(100);
		// Captures the fixture, so TearDown has to replace this handler before the fixture is
		// destroyed.
		Logger::Output = [this](const LogEntry& e)
		{
			std::lock_guard<std::mutex> lock(mCollector.Mutex);
			mCollector.Entries.push_back(e);
		};
		// Tests change this filter and TearDown does not restore it, so each test starts by
		// setting it again.
		LogTestPlain.DefaultFilter = LogVerbosityFilter(LogVerbosityFilter::MoreSevere_Inclusive(Normal), false);
	}
	void TearDown() override
	{
		Logger::Output = LogOutputHandler();
		// Overrides set by tests capture their local variables, so none may remain for the next
		// test.
		LogTestPlain.OverrideOutput = LogOutputHandler();
		Logger::SetVerbosity("app", Normal);
	}

	Collector mCollector;
};

std::string CaptureConsole(const LogEntry& entry)
{
	// Capture begins just before the call, so the returned text is what this one entry printed.
	testing::internal::CaptureStdout();
	Logger::DefaultConsoleOutput(entry);
	return testing::internal::GetCapturedStdout();
}
} // namespace

TEST(LogVerbosityFilterTest, MasksAndTheirMeaning)
{
	struct Case
	{
		int32_t filter;
		bool whitelist;
		EVerbosity v;
		bool suppressed;
	};
	// Each level owns one bit. With the flag false a set bit means shown; with the flag true the
	// meaning is inverted and a set bit means suppressed. Warning inclusive therefore shows
	// Critical to Warning in the first case and hides them in the second.
	const Case cases[] = {
	    {LogVerbosityFilter::MoreSevere_Inclusive(Warning), false, Critical, false},
	    {LogVerbosityFilter::MoreSevere_Inclusive(Warning), false, Warning, false},
	    {LogVerbosityFilter::MoreSevere_Inclusive(Warning), false, Important, true},
	    {LogVerbosityFilter::MoreSevere_Inclusive(Warning), true, Warning, true},
	    {LogVerbosityFilter::MoreSevere_Inclusive(Warning), true, VeryVerbose, false},
	    {0, false, Critical, true},
	    {0, true, Critical, false},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(testing::Message() << "filter " << c.filter << " whitelist " << c.whitelist << " level "
		                                << c.v._to_string());
		EXPECT_EQ(LogVerbosityFilter(c.filter, c.whitelist).IsSupressed(c.v), c.suppressed);
	}
	EXPECT_EQ(LogVerbosityFilter::MoreSevere_Inclusive(Critical), 0x1);
	// Critical, Error and Warning are bits 0 to 2, so 1 + 2 + 4 = 7.
	EXPECT_EQ(LogVerbosityFilter::MoreSevere_Inclusive(Warning), 0x7);
	EXPECT_EQ(LogVerbosityFilter::All(), 0x1ff);

	// Building from a level sets that level's bit alone: Debug is 6, giving 64.
	LogVerbosityFilter single(Debug, true);
	EXPECT_EQ(single.Filter, 1 << 6);
	single = Error;
	EXPECT_EQ(single.Filter, 1 << 1);
	EXPECT_TRUE(single.bWhitelist) << "assignments keep the flag";
}

TEST(LoggerFormatTest, PrefixNamesTheLevelUnlessNormal)
{
	EXPECT_EQ(Logger::GeneratePrefix(LogApp, Normal), "app: ");
	EXPECT_EQ(Logger::GeneratePrefix(LogApp, Warning), "app | Warning: ");
	EXPECT_EQ(Logger::GeneratePrefix(LogTestPlain, VeryVerbose), "test | VeryVerbose: ");
}

TEST(LoggerFormatTest, ConsoleLineHasTimeColourPrefixAndReset)
{
	LogEntry entry(LogApp);
	entry.Verbosity = Warning;
	entry.Message = "disk nearly full";
	entry.Time = 1700000000123ull;
	// Day and hour are matched by shape because they depend on the local time zone. The year can
	// be fixed, as this moment lies in mid-November 2023 everywhere.
	const std::regex line("\x1b\\[38;5;202m[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d 2023: "
	                      "app \\| Warning: disk nearly full\x1b\\[0m\n");
	EXPECT_TRUE(std::regex_match(CaptureConsole(entry), line)) << CaptureConsole(entry);

	// Index 196 does not fit a signed byte and would print as -60 if treated as one.
	entry.Verbosity = Critical;
	EXPECT_NE(CaptureConsole(entry).find("\x1b[38;5;196m"), std::string::npos) << "palette index printed unsigned";
}

TEST(LoggerFormatTest, ConsoleLineWithoutColourAndSuppressedLevels)
{
	// Colour 0 leaves out both the colour sequence and the reset at the end of the line.
	LogTestPlain.ConsoleColor[Normal] = 0;
	LogEntry entry(LogTestPlain);
	entry.Message = "plain";
	entry.Time = 1700000000000ull;
	const std::regex line("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d 2023: test: plain\n");
	EXPECT_TRUE(std::regex_match(CaptureConsole(entry), line)) << CaptureConsole(entry);
	// The category is shared with later tests, so its colours must be put back.
	LogTestPlain.ConsoleColor = DefaultVerbosityColors();

	entry.Verbosity = Debug;
	EXPECT_EQ(CaptureConsole(entry), "") << "Debug is above the default run-time level";
}

TEST(LoggerFormatTest, PeerTextIsEscapedForLogging)
{
	struct Case
	{
		const char* Label;
		std::string Text;
		std::string Escaped;
	};
	// Bytes below 0x20 and 0x7f become \x with two lowercase hex digits, while bytes from 0x80 up
	// pass unchanged so that UTF-8 stays readable. The explicit length 4 keeps the embedded NUL,
	// where a plain literal would end.
	const Case cases[] = {
	    {"plain", "node-1 alpha", "node-1 alpha"},
	    {"line feed and escape", "a\nb\x1b[31m", "a\\x0ab\\x1b[31m"},
	    {"carriage return, tab, NUL", std::string("\r\t\0z", 4), "\\x0d\\x09\\x00z"},
	    {"DEL", "x\x7f", "x\\x7f"},
	    {"UTF-8 and high bytes stay", "caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},
	    {"empty", "", ""},
	};
	for (const auto& c : cases)
		EXPECT_EQ(logs::EscapeForLog(c.Text), c.Escaped) << c.Label;
}

TEST_F(LoggerTest, MessagesAreCutAndLoseOneTrailingNewline)
{
	// Going through "%s" makes the formatted result too long, not the format string; 4095 of the
	// 5000 characters remain.
	Logger::Log(LogTestPlain, Normal, "%s", std::string(5000, 'x').c_str());
	Logger::Log(LogTestPlain, Normal, "one\n");
	Logger::Log(LogTestPlain, Normal, "two\n\n");
	// A null scope logs at once, but this overload does not strip the trailing newline as the
	// plain one does.
	Logger::Log(nullptr, LogTestPlain, Normal, "scoped keeps it\n");
	Logger::Log(LogTestPlain, Normal, "%s", "");
	const auto messages = LogMessages();
	ASSERT_EQ(messages.size(), 4u) << "an empty message makes no entry";
	EXPECT_EQ(messages[0], std::string(4095, 'x'));
	EXPECT_EQ(messages[1], "one");
	EXPECT_EQ(messages[2], "two\n");
	EXPECT_EQ(messages[3], "scoped keeps it\n");
	EXPECT_EQ(mCollector.Messages(), messages);
}

TEST_F(LoggerTest, HistoryIsBoundedAndCanBeOff)
{
	// One more than the bound of 100, so "entry 1" is pushed out and "entry 2" becomes the oldest.
	for (int i = 1; i <= 101; ++i)
		Logger::Log(LogTestPlain, Normal, "entry %d", i);
	auto messages = LogMessages();
	ASSERT_EQ(messages.size(), 100u);
	EXPECT_EQ(messages.front(), "entry 2");
	EXPECT_EQ(messages.back(), "entry 101");

	std::vector<LogEntry> newest;
	// Fills the vector newest first, unlike LogMessages, which lists the oldest first.
	EXPECT_EQ(Logger::GetHistory(newest, 3), 100u) << "returns the size of the whole history";
	ASSERT_EQ(newest.size(), 3u);
	EXPECT_EQ(newest[0].Message, "entry 101");

	// Size 0 drops what is stored and also stops new entries from being kept.
	Logger::SetCachedHistorySize(0);
	Logger::Log(LogTestPlain, Normal, "not kept");
	EXPECT_TRUE(LogHistory().empty());
	EXPECT_EQ(mCollector.Messages().back(), "not kept") << "output still happens";
}

TEST_F(LoggerTest, RunTimeFilterLimitsTheConsoleOnly)
{
	// With no handler set, entries fall through to the default console output, which is the one
	// that applies the filter.
	Logger::Output = LogOutputHandler();
	std::vector<std::string> observed;
	DelegateHandle observer = LogTestPlain.OnLog.bind([&](const LogEntry& e) { observed.push_back(e.Message); });
	LogTestPlain.DefaultFilter = LogVerbosityFilter::MoreSevere_Inclusive(Warning);

	testing::internal::CaptureStdout();
	for (const EVerbosity v : EVerbosity::_values())
		Logger::Log(LogTestPlain, v, "%s", v._to_string());
	const std::string console = testing::internal::GetCapturedStdout();

	for (const EVerbosity v : EVerbosity::_values())
	{
		// Normal has no level name in its prefix, so its line reads "test: Normal" and the name
		// comes from the message. Other lines start like "test | Warning".
		const std::string tag = std::string(v == Normal ? "test: " : "test | ") + v._to_string();
		// Smaller values are more severe, so only levels up to Warning may appear.
		EXPECT_EQ(console.find(tag) != std::string::npos, v <= Warning) << v._to_string();
	}
	// Observers and history sit before the console filter and receive every level.
	EXPECT_EQ(observed.size(), EVerbosity::_size());
	EXPECT_EQ(LogMessages().size(), EVerbosity::_size());
}

TEST_F(LoggerTest, OutputPrecedence)
{
	std::vector<std::string> overridden;
	LogTestPlain.OverrideOutput = [&](const LogEntry& e) { overridden.push_back(e.Message); };
	Logger::Log(LogTestPlain, Normal, "to the override");
	Logger::Log(LogApp, Normal, "to the process-wide output");
	EXPECT_EQ(overridden, std::vector<std::string>{"to the override"});
	EXPECT_EQ(mCollector.Messages(), std::vector<std::string>{"to the process-wide output"});
}

TEST_F(LoggerTest, SetVerbosityReportsEachChangedLevel)
{
	// Picks out the logger's own entries, since the history may also hold those of other
	// categories.
	auto reports = []
	{
		std::vector<std::string> out;
		for (const auto& e : LogHistory())
			if (&e.Category == &LogLogger)
			{
				EXPECT_EQ(e.Verbosity, Important);
				out.push_back(e.Message);
			}
		return out;
	};
	Logger::SetVerbosity("app", Debug);
	// Going from Normal to Debug changes the visibility of one level only, number 6, hence a
	// single report.
	EXPECT_EQ(reports(),
	          std::vector<std::string>{"Log category 'app' changed verbosity Debug(6) from hidden to shown!"});
	EXPECT_FALSE(LogApp.IsSupressed(Debug));

	// Empties the history so that the earlier report is not counted again.
	Logger::SetCachedHistorySize(0);
	Logger::SetCachedHistorySize(100);
	Logger::SetVerbosity("app", Normal);
	EXPECT_EQ(reports(),
	          std::vector<std::string>{"Log category 'app' changed verbosity Debug(6) from shown to hidden!"});

	Logger::SetVerbosity("no such category", Debug);
	Logger::SetVerbosity("app", Normal);
	// The one report left is the change to hidden from before these two calls.
	EXPECT_EQ(reports().size(), 1u) << "unknown names and unchanged levels report nothing";
}

TEST_F(LoggerTest, CompileTimeCeilingSkipsFormatting)
{
	int evaluated = 0;
	// Counts its calls, which shows whether the macro evaluated its arguments at all.
	auto argument = [&]
	{
		++evaluated;
		return "text";
	};
	KEL_LOG(LogTestCeiling, logs::Debug, "%s", argument());
	EXPECT_EQ(evaluated, 0);
	EXPECT_TRUE(LogHistory().empty());
	KEL_LOG(LogTestCeiling, logs::Normal, "%s", argument());
	EXPECT_EQ(evaluated, 1);
	EXPECT_EQ(LogMessages(), std::vector<std::string>{"text"});
}

TEST_F(LoggerTest, RegistryOfCategories)
{
	EXPECT_TRUE(Logger::CategoryExists("app"));
	EXPECT_EQ(Logger::GetCategory("test-ceiling"), &LogTestCeiling);
	EXPECT_EQ(Logger::GetCategory("nope"), nullptr);

	// Has the same name as a category that is already registered, and must not take over its
	// entry.
	LogCategoryLogTestPlain duplicate("test");
	EXPECT_EQ(Logger::GetCategory("test"), &LogTestPlain) << "the first registration stays";

	std::vector<LogCategory*> all;
	Logger::ListCategories(all);
	std::vector<std::string> names;
	for (auto* c : all)
		names.push_back(c->Name);
	EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
	// Looks for known names rather than comparing the full list, so further categories do not
	// break the test.
	for (const char* name : {"app", "component", "logger", "test", "test-ceiling"})
		EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
}

TEST_F(LoggerTest, LastLogAtOrAboveASeverity)
{
	Logger::Log(LogTestPlain, Info, "info");
	Logger::Log(LogTestPlain, Error, "error");
	Logger::Log(LogTestPlain, Debug, "debug");
	// The search starts at the newest entry and skips those less severe than asked: "debug" is
	// passed over here and "error" is found. VeryVerbose accepts the newest entry at once, and
	// Critical finds nothing and gives an empty string.
	EXPECT_EQ(Logger::GetLastLog(Warning), "error");
	EXPECT_EQ(Logger::GetLastLog(VeryVerbose), "debug");
	EXPECT_EQ(Logger::GetLastLog(Critical), "");
}

namespace
{
// Overrides both virtual functions, so the test can tell that a component's prefix and category
// are used.
struct Prefixed : LoggingComponent
{
	std::string LogPrefix() const override { return mPrefix; }
	const LogCategory& GetLogCategory() const override { return LogTestPlain; }
	std::string mPrefix;
};
} // namespace

TEST_F(LoggerTest, ComponentsLogAsThemselves)
{
	Prefixed c;
	c.LogComponentName = "node-a";
	c.mPrefix = "[a] ";
	c.Log(Warning, "value %d", 7);
	// An empty text is still logged if there is a prefix, so the prefix has to go as well.
	c.mPrefix.clear();
	c.Log(Warning, "%s", "");

	const auto history = LogHistory();
	ASSERT_EQ(history.size(), 1u) << "an empty prefix and text make no entry";
	EXPECT_EQ(history[0].Message, "[a] value 7");
	EXPECT_EQ(history[0].OwnerID, c.LoggingID());
	EXPECT_EQ(history[0].ComponentName, "node-a");
	EXPECT_EQ(&history[0].Category, &LogTestPlain);
	EXPECT_EQ(&LoggingComponent().GetLogCategory(), &LogComponent);
}

TEST_F(LoggerTest, ComponentIdentifiersStayUniqueAfterUnregistration)
{
	auto first = std::make_unique<LoggingComponent>();
	auto second = std::make_unique<LoggingComponent>();
	auto third = std::make_unique<LoggingComponent>();
	const uint32_t thirdID = third->LoggingID();
	// Removing one from the middle matters: an identifier taken from the number of live components
	// would now repeat that of third.
	second.reset();
	LoggingComponent fourth;
	EXPECT_NE(fourth.LoggingID(), thirdID);
	EXPECT_NE(fourth.LoggingID(), first->LoggingID());
	// A copy must register under a new identifier instead of copying the old one.
	LoggingComponent copy(fourth);
	EXPECT_NE(copy.LoggingID(), fourth.LoggingID());

	auto& components = Logger::Components();
	// Guards the map while it is read. Declared last, it is released before fourth and copy are
	// destroyed.
	SharedScopedLock lock(components);
	EXPECT_EQ(components->at(thirdID), third.get());
	EXPECT_EQ(components->at(fourth.LoggingID()), &fourth);
}

TEST_F(LoggerTest, ScopeFlushesAsOneBatchWhileAnotherThreadLogs)
{
	// A stray line lands inside a batch only now and then: flush many batches, each at a random
	// point (after a sleep) of a run of lines of the other thread, through a slow output.
	constexpr int kBatches = 100;
	constexpr int kNoisePerBatch = 200;
	// Room for 40000 entries, well above the 20000 noise lines and 300 batch lines, so no batch is
	// pushed out before it is checked.
	Logger::SetCachedHistorySize(2 * kBatches * kNoisePerBatch);
	// The yield before a noise line and the sleep after a batch line widen the window in which a
	// stray line could slip into a batch.
	Logger::Output = [this](const LogEntry& e)
	{
		const bool batch = e.Message.rfind("batch", 0) == 0;
		if (!batch)
			std::this_thread::yield();
		{
			std::lock_guard<std::mutex> lock(mCollector.Mutex);
			mCollector.Entries.push_back(e);
		}
		if (batch)
			std::this_thread::sleep_for(std::chrono::microseconds(20));
	};
	std::atomic<int> noise{0};
	std::atomic<int> flushed{0};
	// Both threads wait on each other's counters, so the deadline keeps a stalled run from
	// hanging.
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	auto inTime = [&] { return std::chrono::steady_clock::now() < deadline; };
	std::thread other(
	    [&]
	    {
		    while (noise < kBatches * kNoisePerBatch && inTime())
		    {
			    // Rations the noise to 200 lines per batch; without it the other thread could
			    // finish before most batches are flushed.
			    if (noise < (flushed + 1) * kNoisePerBatch)
			    {
				    Logger::Log(LogTestPlain, Normal, "noise");
				    ++noise;
			    }
			    else
				    std::this_thread::yield();
		    }
	    });
	for (int b = 0; b < kBatches; ++b)
	{
		// Batch b starts once 200 * b + 20 noise lines are out, for example 220 for batch 1, so
		// most of that round's noise can still overlap the flush.
		while (noise < b * kNoisePerBatch + kNoisePerBatch / 10 && inTime())
			std::this_thread::yield();
		std::this_thread::sleep_for(std::chrono::microseconds(10));
		LogScope scope;
		scope.Log(LogTestPlain, Normal, "batch %d.1", b);
		scope.Log(LogTestPlain, Warning, "batch %d.2", b);
		Logger::Log(&scope, LogTestPlain, Normal, "batch %d.3", b);
		EXPECT_EQ(scope.Messages.size(), 3u);
		// Set before the scope flushes at the end of this iteration, so the other thread may
		// already use its next ration during the flush.
		flushed = b + 1;
	}
	other.join();
	// After a timeout the waits above no longer hold, so the results would prove nothing.
	ASSERT_TRUE(inTime());

	auto brokenBatches = [](const std::vector<std::string>& messages)
	{
		std::vector<std::string> broken;
		for (int b = 0; b < kBatches; ++b)
		{
			const std::string first = "batch " + std::to_string(b) + ".";
			const auto it = std::find(messages.begin(), messages.end(), first + "1");
			// The three lines must be direct neighbours. The distance check comes first because it
			// keeps it[1] and it[2] inside the vector.
			if (it == messages.end() || messages.end() - it < 3 || it[1] != first + "2" || it[2] != first + "3")
				broken.push_back(first);
		}
		return broken;
	};
	EXPECT_EQ(brokenBatches(LogMessages()), std::vector<std::string>{});
	EXPECT_EQ(brokenBatches(mCollector.Messages()), std::vector<std::string>{});
}

TEST_F(LoggerTest, HandlersMayLogDuringABatchFlush)
{
	std::atomic<int> depth{0};
	Logger::Output = [&](const LogEntry& e)
	{
		// The handler's own entry belongs to LogApp and fails the first test, which stops the
		// recursion. The depth counter limits the nested call to the first batch entry.
		if (&e.Category == &LogTestPlain && depth++ == 0)
			Logger::Log(LogApp, Normal, "logged by the handler");
	};
	{
		LogScope scope;
		scope.Log(LogTestPlain, Normal, "first");
		scope.Log(LogTestPlain, Normal, "second");
	}
	// The nested entry lands between the two, so each entry is output before the next one is
	// stored. A non-recursive lock held around the handler would deadlock here.
	EXPECT_EQ(LogMessages(), (std::vector<std::string>{"first", "logged by the handler", "second"}));
}

TEST_F(LoggerTest, AThrowingHandlerDoesNotEscapeTheLogCall)
{
	Logger::Output = [](const LogEntry&) { throw std::runtime_error("sink broke"); };
	// Throws something other than a std::exception, so the observer path is tested with a value
	// that has no message.
	DelegateHandle observer = LogTestPlain.OnLog.bind([](const LogEntry&) { throw 42; });
	testing::internal::CaptureStderr();
	Logger::Log(LogTestPlain, Error, "still fine");
	// A second call shows that the first failure left logging usable.
	Logger::Log(LogTestPlain, Error, "and again");
	const std::string err = testing::internal::GetCapturedStderr();
	EXPECT_EQ(LogMessages(), (std::vector<std::string>{"still fine", "and again"}));
	EXPECT_NE(err.find("sink broke"), std::string::npos);
}

TEST_F(LoggerTest, LockDestroyedWhileHeldWarnsUnderApp)
{
	{
		Lockable<std::mutex> lock;
		// Leaves the lock held when the block ends, so its destructor has something to warn about.
		lock.SoftLock();
	}
	const auto history = LogHistory();
	ASSERT_EQ(history.size(), 1u);
	EXPECT_EQ(&history[0].Category, &LogApp);
	EXPECT_EQ(history[0].Verbosity, Warning);
	EXPECT_EQ(history[0].Message, "Mutex destroyed while locked!");
}

TEST_F(LoggerTest, FilterChangesWhileOtherThreadsLog)
{
	std::atomic<int> shown{0};
	// Runs on both logging threads and reads the filter while the main thread changes it. The
	// count depends on timing, so no expectation uses it.
	LogTestPlain.OverrideOutput = [&](const LogEntry& e)
	{
		if (!e.Category.IsSupressed(e.Verbosity))
			++shown;
	};
	std::atomic<bool> stop{false};
	std::vector<std::thread> loggers;
	for (int t = 0; t < 2; ++t)
		loggers.emplace_back(
		    [&]
		    {
			    // The loggers stop early once the filter changes are done, as there is nothing
			    // left to overlap with.
			    for (int i = 0; i < 5000 && !stop; ++i)
				    Logger::Log(LogTestPlain, Debug, "level test %d", i);
		    });
	for (int i = 0; i < 200; ++i)
		Logger::SetVerbosity("test", i % 2 ? Debug : Normal);
	stop = true;
	for (auto& t : loggers)
		t.join();
	// The loop ends on i = 199, which is odd and leaves Debug shown, so the level is set back
	// before the final check.
	Logger::SetVerbosity("test", Normal);
	EXPECT_TRUE(LogTestPlain.IsSupressed(Debug));
}

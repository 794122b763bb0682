/*
 * Runs the log manager against real files in a temporary folder and compares console output,
 * history and file contents with the exact expected text. A line given to WriteLog or to the
 * logger shows up in the console and the history at once, while a worker thread started by Init
 * writes it to a file named after the date. File checks therefore poll with WaitUntil instead of
 * reading once. The fixture replaces the wall clock and the tick counter by two atomics, so that
 * tests can move the date and the intervals by hand. Destroy stops the worker and has to come
 * before the folder is removed.
 */
#include "TLogManager.h"

#include "QuietLogTest.h"
#include "TestUtils.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace rtfwk_sdl2;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace
{
// The day may lie past the end of the month, as mktime carries it over: January 45 becomes
// February 14. MakeOldLogs relies on this.
time_t LocalTime(int year, int month, int day, int hour, int minute, int second)
{
	struct tm t = {};
	t.tm_year = year - 1900;
	t.tm_mon = month - 1;
	t.tm_mday = day;
	t.tm_hour = hour;
	t.tm_min = minute;
	t.tm_sec = second;
	// Lets the library find out whether daylight saving time applies; a fixed 0 could shift the
	// result by an hour.
	t.tm_isdst = -1;
	return mktime(&t);
}

// Uses local time like the names and lines it is compared with. The buffer holds 64 bytes, enough
// for the date and the full time text used here.
std::string Local(time_t when, const char* format)
{
	struct tm t = {};
	localtime_r(&when, &t);
	char text[64];
	strftime(text, sizeof(text), format, &t);
	return text;
}

// A file that does not exist yet reads as an empty text, so it can be polled before the worker has
// created it.
std::string ReadFile(const fs::path& path)
{
	std::ifstream in(path);
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

// `count` dated files of `base`, one a day from 2020-01-01, each modified on its day.
void MakeOldLogs(const fs::path& dir, const std::string& base, int count)
{
	const auto now = fs::file_time_type::clock::now();
	for (int day = 0; day < count; ++day)
	{
		const fs::path file = dir / (base + "_" + Local(LocalTime(2020, 1, 1 + day, 12, 0, 0), "%F") + ".log");
		std::ofstream(file) << "old";
		// The times count back from the real present: with 45 files the first is 46 days old and
		// the last 2 days, so the order by modification equals the order by name.
		fs::last_write_time(file, now - std::chrono::hours(24 * (count + 1 - day)));
	}
}

// Files that are not the log's own, modified before all of its own so that they would go first.
void MakeForeignFiles(const fs::path& dir, const std::vector<std::string>& names)
{
	for (const auto& name : names)
	{
		std::ofstream(dir / name) << "not ours";
		// 400 days is older than anything MakeOldLogs creates for the counts used here.
		fs::last_write_time(dir / name, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
	}
}

size_t CountDatedLogs(const fs::path& dir, const std::string& base)
{
	size_t count = 0;
	for (const auto& entry : fs::directory_iterator(dir))
	{
		const std::string name = entry.path().filename().string();
		// The date with its underscore takes 11 characters and the extension 4, hence 15: for
		// "hub" a name has 18. The length check keeps out longer names that merely start the same
		// way.
		if (name.size() == base.size() + 15 && name.rfind(base + "_20", 0) == 0 && entry.path().extension() == ".log")
			++count;
	}
	return count;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line)
{
	return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class TLogManagerTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// The process id and the test name keep test programs that run side by side out of each
		// other's folders.
		mDir = fs::temp_directory_path() / ("logman-" + std::to_string(getpid()) + "-" +
		                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
		fs::remove_all(mDir);
		fs::create_directories(mDir);
		// The clock and the save interval are set before Init, so the worker never sees the real
		// time. The lambdas read the atomics at each call, which lets a test change the time while
		// the worker runs.
		mManager.SetClock({[this] { return mNow.load(); }, [this] { return mTicks.load(); }});
		mManager.SetSaveInterval(20ms);
		// Drops the messages of earlier tests, which LogMessages would otherwise still return.
		logs::Logger::SetCachedHistorySize(0);
		logs::Logger::SetCachedHistorySize(200);
	}
	void TearDown() override
	{
		// The worker may still be writing into the folder, so it is stopped first.
		mManager.Destroy();
		fs::remove_all(mDir);
	}

	// Init, then wait for the worker's own first line so that it cannot interleave with a check.
	void Start(const fs::path& file)
	{
		mManager.Init(file.string());
		ASSERT_TRUE(WaitUntil([&] { return mManager.GetLastLog().find("Logging to file") != std::string::npos; }));
	}

	std::string Time() const { return Local(mNow, "%a %b %d %H:%M:%S %Y"); }
	fs::path Dated(const std::string& base, time_t when) const
	{
		return mDir / (base + "_" + Local(when, "%F") + ".log");
	}

	fs::path mDir;
	std::atomic<time_t> mNow{LocalTime(2030, 3, 14, 12, 0, 0)};
	std::atomic<uint32_t> mTicks{1000};
	// Declared last and so destroyed first, while the atomics that its clock reads still exist.
	TLogManager mManager;
};
} // namespace

TEST_F(TLogManagerTest, LineFormatsOnTheConsole)
{
	Start(mDir / "hub.log");
	mManager.SetOutputToConsole(true);
	struct Case
	{
		const char* label;
		char color;
		TLogType type;
		std::string text;
		std::string expected; // after the time text
		unsigned colorIndex;
	};
	// The type chooses the tag and the default colour, and a colour given by the caller replaces
	// that default: 33 is used for the error line. Type 9 has no tag at all, so even the colon is
	// missing and the text follows the time directly. An expected index of 0 stands for a line
	// without colour codes.
	const Case cases[] = {
	    {"warning, default colour", 0, 4, "abc", ": WARN: abc", 202},
	    {"error, own colour", static_cast<char>(33), 5, "disk", ": ERROR: disk", 33},
	    {"plain type 0", 0, 0, "hello", ": hello", 15},
	    {"critical", 0, 7, "boom", ": CRITICAL: boom", 196},
	    {"low byte above 8: no tag", 0, 9, "raw", "raw", 0},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.label);
		// Capturing starts after Start has seen the worker's own line, so that line cannot end up
		// in the compared output.
		testing::internal::CaptureStdout();
		mManager._WriteLog(c.color, c.type, 0, c.text);
		const std::string line = Time() + c.expected;
		const std::string expected =
		    c.colorIndex != 0 ? "\x1b[38;5;" + std::to_string(c.colorIndex) + "m" + line + "\x1b[0m\n" : line + "\n";
		EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
		// The last log is the bare text, without time, tag or colour.
		EXPECT_EQ(mManager.GetLastLog(), c.text);
	}
}

TEST_F(TLogManagerTest, UserTypesLongTextsAndEmptyTexts)
{
	Start(mDir / "hub.log");
	// 65541 is 65536 + 5: the low byte 5 gives the ERROR tag, and the number as a whole appears in
	// the LT_USER_ prefix.
	mManager.WriteLog(65541, 0, std::string("user line"));
	// Longer texts are cut to 2047 characters; the search for 2048 in a row below shows that
	// nothing more got through.
	mManager.WriteLog(0, 0, "%s", std::string(3000, 'x').c_str());
	mManager.WriteLog(0, 0, std::string());
	EXPECT_EQ(mManager.GetLastLog(), std::string(2047, 'x')) << "an empty text leaves the last log alone";

	const fs::path dated = Dated("hub", mNow);
	// Waits for the later of the two lines, so that the earlier one is in the file as well when it
	// is read.
	ASSERT_TRUE(WaitUntil([&] { return ReadFile(dated).find(std::string(2047, 'x')) != std::string::npos; }));
	const std::string content = ReadFile(dated);
	EXPECT_NE(content.find(Time() + ": LT_USER_65541: ERROR: user line\n"), std::string::npos) << content;
	EXPECT_NE(content.find(Time() + ": " + std::string(2047, 'x') + "\n"), std::string::npos);
	EXPECT_EQ(content.find(std::string(2048, 'x')), std::string::npos);

	mManager.PopLogHistory(); // the worker's own "Logging to file" line
	// The history gives back the oldest line first, formatted as in the file and not as the bare
	// text.
	EXPECT_EQ(mManager.PopLogHistory(), Time() + ": LT_USER_65541: ERROR: user line");
}

TEST_F(TLogManagerTest, LoggerEntriesReachTheDatedFileWithTheDefaultPeriod)
{
	// A manager of its own, without the fixture's clock and short interval: the date is today's
	// real one, and the wait below is longer because the default save period applies.
	TLogManager manager;
	const fs::path file = mDir / "serverhub.log";
	manager.Init(file.string());
	KEL_LOG(LogApp, logs::Warning, "reaching the file %d", 42);
	const auto today = std::time(nullptr);
	const fs::path dated = mDir / ("serverhub_" + Local(today, "%F") + ".log");
	EXPECT_TRUE(WaitUntil(
	    [&] { return ReadFile(dated).find("app | Warning: reaching the file 42") != std::string::npos; }, 6000ms));
	// The stored name is the path without extension and without date; the dated name is built from
	// it.
	EXPECT_EQ(manager.FullLogFileFilename.getCopy(), (mDir / "serverhub").string());
	manager.Destroy();
	// A second Destroy has nothing left to do and must not fail.
	manager.Destroy();
	EXPECT_EQ(manager.FullLogFileFilename.getCopy(), "") << "cleared when the file closes";
	EXPECT_TRUE(Contains(LogMessages(), "Log file " + (mDir / "serverhub").string() + " closed."));
}

TEST_F(TLogManagerTest, LoggerLinesCarryTheLoggerPrefixAndColour)
{
	Start(mDir / "hub.log");
	mManager.SetOutputToConsole(true);
	testing::internal::CaptureStdout();
	KEL_LOG(LogApp, logs::Warning, "careful");
	// Filtered out before it reaches the manager, so the captured output is exactly one line.
	KEL_LOG(LogApp, logs::Debug, "hidden at the default level");
	// The logger puts its own severity into the text, so the manager adds no WARN tag, but the
	// line still gets the warning colour 202.
	const std::string line = Time() + ": app | Warning: careful";
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "\x1b[38;5;202m" + line + "\x1b[0m\n");
	EXPECT_TRUE(WaitUntil([&] { return ReadFile(Dated("hub", mNow)).find(line + "\n") != std::string::npos; }))
	    << "the file has the console's line without the colour";
}

// Of 45 old files the newest 39 stay, which makes 40 with today's. The six removed are those of
// January 1 to 6, so January 7 is the oldest one left.
TEST_F(TLogManagerTest, PruningKeepsTheNewestOwnFilesAndNothingElse)
{
	MakeOldLogs(mDir, "hub", 45);
	// Near misses of the own pattern: no date, a wrong separator, an extra ending, another base, a
	// longer base and another extension. They are the oldest files, so a loose match would delete
	// them first.
	const std::vector<std::string> foreign = {"hub_notes.log",        "hub-2020-01-01.log",   "hub_2020-01-01.log.bak",
	                                          "other_2020-01-01.log", "hubby_2020-01-01.log", "hub_2020-01-01.txt"};
	MakeForeignFiles(mDir, foreign);

	mManager.Init((mDir / "hub.txt").string());
	// The pruning comes before today's file is created, so once that file exists the folder can be
	// counted.
	ASSERT_TRUE(WaitUntil([&] { return fs::exists(Dated("hub", mNow)); }));

	EXPECT_EQ(CountDatedLogs(mDir, "hub"), 39u + 1u) << "39 old files and today's";
	EXPECT_FALSE(fs::exists(mDir / "hub_2020-01-06.log")) << "the six least recently modified go";
	EXPECT_TRUE(fs::exists(mDir / "hub_2020-01-07.log"));
	for (const auto& name : foreign)
		EXPECT_TRUE(fs::exists(mDir / name)) << name;
}

TEST_F(TLogManagerTest, ExtensionsAreStrippedFromTheFileNameOnly)
{
	struct Case
	{
		std::string configured, expectedBase;
	};
	// Repeated .log and .txt endings are removed from the last part of the path, while a folder
	// called "a.log" keeps its name. A path that ends in a slash leaves an empty base, and its
	// files are named like "_2030-03-14.log".
	const Case cases[] = {
	    {"logs.txt.d/hub.log.txt", "logs.txt.d/hub"},
	    {"a.log/b.log.log", "a.log/b"},
	    {"folder/", "folder/"},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.configured);
		const fs::path dir = mDir / fs::path(c.configured).parent_path();
		const std::string base = fs::path(c.expectedBase).filename().string();
		fs::create_directories(dir);
		// Enough of its own files to prune, and others that the pruning must leave.
		MakeOldLogs(dir, base, 45);
		// With an empty base the second name could be taken for an own file if just its ending
		// were compared.
		const std::vector<std::string> foreign = {"unrelated.log", "unrelated_2020-01-01.log"};
		MakeForeignFiles(dir, foreign);
		TLogManager manager;
		manager.SetClock({[this] { return mNow.load(); }, [this] { return mTicks.load(); }});
		manager.Init((mDir / c.configured).string());
		const fs::path expected = mDir / (c.expectedBase + "_" + Local(mNow, "%F") + ".log");
		EXPECT_TRUE(WaitUntil([&] { return fs::exists(expected); })) << expected;
		manager.Destroy();
		EXPECT_EQ(CountDatedLogs(dir, base), 39u + 1u);
		for (const auto& name : foreign)
			EXPECT_TRUE(fs::exists(dir / name)) << name;
	}
}

TEST_F(TLogManagerTest, AMissingFolderTurnsTheConsoleOn)
{
	// The folder is not created on demand, so opening the file fails and the worker turns the
	// console on as the last channel left.
	const fs::path file = mDir / "no" / "such" / "hub.log";
	mManager.Init(file.string());
	ASSERT_TRUE(WaitUntil([&] { return mManager.OutputToConsole.load(); }));
	const auto messages = LogMessages();
	EXPECT_TRUE(Contains(messages, "Can't open log file " + Dated("no/such/hub", mNow).string()));
	EXPECT_TRUE(Contains(messages, "No channels to output. Will output to console."));
	testing::internal::CaptureStdout();
	mManager.WriteLog(0, 0, std::string("still on the console"));
	EXPECT_NE(testing::internal::GetCapturedStdout().find("still on the console"), std::string::npos);
}

TEST_F(TLogManagerTest, TheFileSwitchesAtMidnight)
{
	mNow = LocalTime(2030, 3, 14, 23, 59, 50);
	const time_t firstDay = mNow;
	mManager.Init((mDir / "hub.log").string());
	mManager.WriteLog(0, 0, std::string("before midnight"));
	ASSERT_TRUE(
	    WaitUntil([&] { return ReadFile(Dated("hub", firstDay)).find("before midnight") != std::string::npos; }));

	mNow = LocalTime(2030, 3, 15, 0, 0, 5);
	// The date is not looked up for each line but after an interval of ticks. At 5000 ms after the
	// start the line still goes to the old day's file, although the clock has passed midnight; at
	// 10001 ms the switch happens.
	mTicks += 5000;
	mManager.WriteLog(0, 0, std::string("early, date not checked yet"));
	ASSERT_TRUE(WaitUntil(
	    [&] { return ReadFile(Dated("hub", firstDay)).find("early, date not checked yet") != std::string::npos; }));

	mTicks += 5001;
	mManager.WriteLog(0, 0, std::string("after midnight"));
	ASSERT_TRUE(WaitUntil([&] { return ReadFile(Dated("hub", mNow)).find("after midnight") != std::string::npos; }));
	const std::string old = ReadFile(Dated("hub", firstDay));
	const std::string tail = "Switching to log with date 2030-03-15";
	// Guards the subtraction below, which would wrap around on a file shorter than the notice.
	ASSERT_GE(old.size(), tail.size());
	// The notice is the very end of the old file: nothing is written to it after the switch, not
	// even a line break.
	EXPECT_EQ(old.substr(old.size() - tail.size()), tail);
	EXPECT_EQ(mManager.CurrentDateString.getCopy(), "2030-03-15");
}

TEST_F(TLogManagerTest, AFailedWriteIsReportedAndTheFileReopenedLater)
{
	struct CountingManager : TLogManager
	{
		// Called for entries whose write failed too, which is how the test knows that both have
		// been tried.
		void OnWriteLog(const TLogEntry&, int) override { ++Written; }
		std::atomic<int> Written{0};
	} manager;
	manager.SetClock({[this] { return mNow.load(); }, [this] { return mTicks.load(); }});
	manager.SetSaveInterval(20ms);
	// A full disk for as long as today's file points at /dev/full.
	const fs::path dated = Dated("hub", mNow);
	// Opening /dev/full works but each write to it fails with "no space left", so the error
	// appears while writing and not while opening.
	fs::create_symlink("/dev/full", dated);

	testing::internal::CaptureStderr();
	manager.Init((mDir / "hub.log").string()); // its "Logging to file" line is the first to fail
	manager.WriteLog(0, 0, std::string("lost to the full disk"));
	// Kept in a variable because the captured output has to be collected before an assertion may
	// leave the test.
	const bool bothTried = WaitUntil([&] { return manager.Written >= 2; });
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
	          "logger: can't write the log file " + dated.string() + ": No space left on device\n")
	    << "one report, then the file stays closed";
	ASSERT_TRUE(bothTried);

	// Removes the link and not the device, so the next attempt to open creates an ordinary file.
	fs::remove(dated);
	// One tick more than the interval, so that the next line makes the manager try the file again.
	mTicks += TLogManager::ReopenIntervalMs + 1;
	manager.WriteLog(0, 0, std::string("room again"));
	// Compared as a whole: the lines lost earlier are not written again after the reopening.
	EXPECT_TRUE(WaitUntil([&] { return ReadFile(dated) == Time() + ": room again\n"; })) << ReadFile(dated);
	manager.Destroy();
}

TEST_F(TLogManagerTest, HistoryAndDefaultInstance)
{
	EXPECT_EQ(mManager.PopLogHistory(), "");
	// Without a running manager the global function has no instance to write to, and the call must
	// still return normally.
	logman::WriteLog("nobody listens yet");
	mManager.Destroy();
	mManager.Destroy();

	Start(mDir / "hub.log");
	// Init registers the manager as the default instance that the logman functions use; Destroy
	// takes it out again.
	EXPECT_EQ(logman::pDefInst.load(), &mManager);
	logman::WriteLog(4, 0, "via %s", "logman");
	EXPECT_EQ(logman::GetLastLog(), "via logman");
	for (int i = 0; i < 60; ++i)
		mManager.WriteLog(0, 0, "line %d", i);
	ASSERT_TRUE(WaitUntil([&] { return ReadFile(Dated("hub", mNow)).find("line 59") != std::string::npos; }));
	std::vector<std::string> history;
	for (std::string line = mManager.PopLogHistory(); !line.empty(); line = mManager.PopLogHistory())
		history.push_back(line);
	EXPECT_EQ(history.size(), 50u);
	EXPECT_TRUE(Contains(history, Time() + ": line 59"));
	EXPECT_FALSE(Contains(history, Time() + ": line 0")) << "the oldest lines are dropped";
	mManager.Destroy();
	EXPECT_EQ(logman::pDefInst.load(), nullptr);
	EXPECT_EQ(logman::GetLastLog(), "");
}

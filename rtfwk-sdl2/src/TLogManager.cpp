/*
 * Takes log lines from calling threads, formats them there, and leaves the file work to one worker
 * thread. Lines come from the WriteLog family or from the logger through the handler that Init
 * installs; both routes meet in WriteLine, which appends to mLogEntries. SaveWorker repeatedly
 * takes that whole queue and hands it to WriteBatch, which copies it to the history, changes or
 * reopens the dated file when needed, and writes. Init must run before anything reaches a file;
 * Close lets the worker finish before it detaches the logger.
 */
#include "TLogManager.h"

#include "MyUtils.h"
#include "Platform.h"
#include "common/KelUtils.h"

#include <SDL.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <shared_mutex>
#include <vector>

namespace fs = std::filesystem;

namespace rtfwk_sdl2
{
// The first manager to run Init while this is null takes the place; the logman functions at the
// end do nothing as long as it is null.
std::atomic<TLogManager*> logman::pDefInst{nullptr};

// Shared by a manager and the handler it installs in the logger. The handler co-owns the gate, so
// the mutex still exists if a handler outlives its manager, and it then finds Target null. Logger
// calls hold the mutex shared, Close takes it exclusively.
struct TLogManager::OutputGate
{
	std::shared_mutex Mutex;
	TLogManager* Target = nullptr; // guarded by Mutex
};

namespace
{
// The manager whose handler is the logger's output now.
std::atomic<TLogManager*> gInstalled{nullptr};

struct LogTypeInfo
{
	const char* Tag;
	logs::EVerbosity::_enumerated ColorOf;
};

// Indexed by the low byte of a TLogType, so the order of rows must agree with the numbers
// LogTypeOf returns: Warning gives 4, and row 4 is the WARN tag. ColorOf names the verbosity whose
// default colour is used when the caller gives none.
const LogTypeInfo kLogTypes[] = {
    {": ", logs::Normal},          {": ", logs::Info},
    {": debINFO: ", logs::Debug},  {": INFO: ", logs::Important},
    {": WARN: ", logs::Warning},   {": ERROR: ", logs::Error},
    {": debERROR: ", logs::Debug}, {": CRITICAL: ", logs::Critical},
    {": ", logs::Verbose},
};

TLogType LogTypeOf(logs::EVerbosity v)
{
	switch (v)
	{
		case logs::EVerbosity::Critical:
		case logs::EVerbosity::Important:
			return 3;
		case logs::EVerbosity::Error:
			return 5;
		case logs::EVerbosity::Warning:
			return 4;
		case logs::EVerbosity::Info:
			return 1;
		case logs::EVerbosity::Debug:
			return 2;
		default:
			return 0;
	}
}

// "YYYY-MM-DD"
bool IsDateText(const std::string& text)
{
	if (text.size() != 10)
		return false;
	for (size_t i = 0; i < text.size(); ++i)
	{
		// For "2024-05-01" indexes 4 and 7 are the hyphens. Only the shape is tested, so
		// "2024-99-99" passes as well.
		const bool hyphen = i == 4 || i == 7;
		if (hyphen ? text[i] != '-' : (text[i] < '0' || text[i] > '9'))
			return false;
	}
	return true;
}

// Only this log's own dated files: <base>_YYYY-MM-DD.log.
bool IsDatedLogOf(const std::string& fileName, const std::string& base)
{
	const std::string suffix = ".log";
	// With base "game" this is 4 + 1 + 10 + 4 = 19, the length of "game_2024-05-01.log". Testing
	// the length first keeps the later index and substr in range, and rules out
	// "game_net_2024-05-01.log", which belongs to another log.
	const size_t expected = base.size() + 1 + 10 + suffix.size();
	return fileName.size() == expected && fileName.compare(0, base.size(), base) == 0 && fileName[base.size()] == '_' &&
	       IsDateText(fileName.substr(base.size() + 1, 10)) &&
	       fileName.compare(fileName.size() - suffix.size(), suffix.size(), suffix) == 0;
}
} // namespace

TLogClock TLogClock::System()
{
	return {[] { return std::time(nullptr); }, [] { return static_cast<uint32_t>(SDL_GetTicks()); }};
}

TLogManager::TLogManager() : mClock(TLogClock::System()), mGate(std::make_shared<OutputGate>())
{
}

TLogManager::~TLogManager()
{
	// compare_exchange overwrites its first argument when it fails, hence the local copy. The
	// default instance is cleared only if it is this manager.
	TLogManager* self = this;
	logman::pDefInst.compare_exchange_strong(self, nullptr);
	Close();
}

int TLogManager::Init(const std::string& logFileFilename)
{
	// Makes a repeated Init possible: assigning to mSaveToFileThread while it is still joinable
	// would terminate the program.
	Close();
	CurrentDateString = std::string();
	FullLogFileFilename = std::string();
	LogFileFilename = logFileFilename;
	OutputToConsole = false;
	// All three timers start now, so the date check, the reopening and the timed flush count from
	// Init.
	LastTime = FileOpenTime = FileFlushTime = mClock.Ticks();
	TLogManager* none = nullptr;
	logman::pDefInst.compare_exchange_strong(none, this);

	{
		std::unique_lock<std::shared_mutex> lock(mGate->Mutex);
		mGate->Target = this;
	}
	// Captures the gate and not this, because the handler may be called after the manager has
	// gone.
	logs::Logger::Output = [gate = mGate](const logs::LogEntry& entry)
	{
		std::shared_lock<std::shared_mutex> lock(gate->Mutex);
		if (gate->Target != nullptr)
			gate->Target->OnLoggerEntry(entry);
	};
	gInstalled = this;

	// A permit left in the semaphore would end the new worker after its first round.
	while (ShouldQuit.TryAcquire())
	{
	}
	// Started last, since the worker reads the file name, timers and semaphore prepared above.
	mSaveToFileThread = std::thread(&TLogManager::SaveWorker, this);
	kelutils::SetThreadName(mSaveToFileThread, "log-save");
	return 0;
}

// Can be called repeatedly: a second call finds no thread to join and no handler to remove. It
// must not be called from OnWriteLog, which runs on the worker, as a thread can't join itself.
void TLogManager::Close()
{
	if (mSaveToFileThread.joinable())
	{
		// Wakes the worker from its timed wait; it still writes what is queued and closes the file
		// before join returns.
		ShouldQuit.Release();
		mSaveToFileThread.join();
	}
	// A manager initialised later has put its own handler in place, and that one must stay.
	TLogManager* self = this;
	if (gInstalled.compare_exchange_strong(self, nullptr))
		logs::Logger::Output = logs::LogOutputHandler();
	// Waits for logger calls that are writing through this manager right now.
	std::unique_lock<std::shared_mutex> lock(mGate->Mutex);
	mGate->Target = nullptr;
}

void TLogManager::Destroy()
{
	TLogManager* self = this;
	logman::pDefInst.compare_exchange_strong(self, nullptr);
	// The worker has ended and the file is closed before Sync is called.
	Close();
	Platform().Sync();
}

// ---- formatting, on the caller's thread ----

std::string TLogManager::TimeText() const
{
	return logs::FormatLocalTime(mClock.Now(), logs::Logger::TimeFormat);
}

std::string TLogManager::DateText() const
{
	return logs::FormatLocalTime(mClock.Now(), "%F");
}

void TLogManager::_WriteLog(char color, TLogType LogType, unsigned long GameId, const std::string& Text)
{
	WriteLine(color, LogType, GameId, Text, bAppendPrefix);
}

// Both routes end here, on the caller's thread. The finished line is time, optional user tag,
// level tag and text; empty text is dropped without an entry.
void TLogManager::WriteLine(char color, TLogType LogType, unsigned long GameId, const std::string& Text,
                            bool appendPrefix)
{
	if (Text.empty())
		return;

	TLogEntry entry;
	entry.LogType = LogType;
	entry.GameId = GameId;
	const std::string time = TimeText();
	entry.Message = time;
	// Only the low byte selects the tag: 0x20005 gives 5, the ERROR row. A low byte past the end
	// of the table adds no tag and leaves the colour as it was.
	const size_t low = LogType & 0xFF;
	if (!appendPrefix)
		entry.Message += ": ";
	else if (low < std::size(kLogTypes))
	{
		entry.Message += kLogTypes[low].Tag;
		if (color == 0)
			color = static_cast<char>(logs::DefaultVerbosityColors()[kLogTypes[low].ColorOf]);
	}
	entry.Message += Text;
	// Goes between the time and the level tag: type 0x10004 gives "<time>: LT_USER_65540: WARN:
	// text". 0x10000 itself gets no user tag.
	if (LogType > 0x10000)
		entry.Message.insert(time.size(), ": LT_USER_" + std::to_string(LogType));
	entry.Color = color;

	if (OutputToConsole)
		logs::WriteConsoleLine(static_cast<uint8_t>(color), entry.Message);
	// Keeps the bare text, without time or tags.
	LastLog = Text;

	ScopedLock lock(mLogEntries);
	mLogEntries->push_back(std::move(entry));
}

void TLogManager::WriteLog(TLogType LogType, unsigned long GameId, const std::string& Text)
{
	// Colour 0 asks WriteLine for the default colour of the type.
	_WriteLog(0, LogType, GameId, Text);
}

void TLogManager::WriteLog(TLogType LogType, unsigned long GameId, const char* pText, ...)
{
	va_list args;
	va_start(args, pText);
	WriteLogV(0, LogType, GameId, pText, args);
	va_end(args);
}

void TLogManager::WriteColoredLog(char color, TLogType LogType, unsigned long GameId, const char* pText, ...)
{
	va_list args;
	va_start(args, pText);
	WriteLogV(color, LogType, GameId, pText, args);
	va_end(args);
}

void TLogManager::WriteLogV(char color, TLogType LogType, unsigned long GameId, const char* pText, va_list args)
{
	std::string text;
	// When FormatMessage returns false, nothing is logged.
	if (logs::FormatMessage(text, pText, args, MaxFormattedLength))
		_WriteLog(color, LogType, GameId, text);
}

// Runs on the thread that logs, inside the handler's shared lock, so Close can't finish until it
// returns.
void TLogManager::OnLoggerEntry(const logs::LogEntry& entry)
{
	if (entry.Category.IsSupressed(entry.Verbosity))
		return;
	const auto color = entry.Category.ConsoleColor.find(entry.Verbosity);
	// Stays 0 if the category has no colour for this verbosity: WriteLine looks up a default only
	// when it adds the level tag.
	const char colorIndex = color != entry.Category.ConsoleColor.end() ? static_cast<char>(color->second) : 0;
	const std::string text = logs::Logger::GeneratePrefix(entry.Category, entry.Verbosity) + entry.Message;
	// The logger's prefix stands in for the level tag.
	WriteLine(colorIndex, LogTypeOf(entry.Verbosity), 0, text, false);
}

// Hands out the oldest line and removes it. An empty result means that there is no history,
// because WriteLine never queues an empty message. Lines show up here only once the worker has
// taken their batch.
std::string TLogManager::PopLogHistory()
{
	ScopedLock lock(mLogHistory);
	if (mLogHistory->empty())
		return {};
	std::string line = std::move(mLogHistory->front().Message);
	mLogHistory->pop_front();
	return line;
}

// Called by WriteBatch on the worker thread after each line. The number is how many lines of the
// batch are still to come: 2, 1, 0 for a batch of three.
void TLogManager::OnWriteLog(const TLogEntry&, int)
{
}

// ---- the worker ----

bool TLogManager::Due(uint32_t& last, uint32_t interval) const
{
	return MyUtils::IsTime(last, interval, true, mClock.Ticks());
}

void TLogManager::SaveWorker()
{
	// Nothing may end this thread early: the lines would pile up in memory for good.
	Guarded([this] {
		// Must precede OpenLogFile, which opens whatever mLogFileLocation holds.
		RefreshLogFileLocation();
		OpenLogFile(true);
	});
	for (bool last = false; !last;)
	{
		// True once Close has released the semaphore. The round still runs to its end, so lines
		// queued before that are written too.
		last = ShouldQuit.TryAcquireFor(mSaveInterval);
		std::list<TLogEntry> batch;
		{
			ScopedLock lock(mLogEntries);
			// Swapping under the lock keeps it short: callers of WriteLine don't wait for the
			// disk.
			batch.swap(&mLogEntries);
		}
		if (!batch.empty())
			Guarded([&] { WriteBatch(batch); });
	}
	Guarded([this] { CloseLogFile(logs::Important, "Log file %s closed."); });
}

void TLogManager::Guarded(const std::function<void()>& work)
{
	try
	{
		work();
	}
	catch (const std::exception& e)
	{
		KEL_LOG(LogLogger, logs::Error, "LogManager: writing the log file failed: %s", e.what());
	}
}

void TLogManager::WriteBatch(std::list<TLogEntry>& batch)
{
	LinesToGo = static_cast<int>(batch.size());
	{
		ScopedLock lock(mLogHistory);
		// Filled before any file work, so the history gets the lines even when no file is open.
		mLogHistory->insert(mLogHistory->end(), batch.begin(), batch.end());
		while (mLogHistory->size() > MaxHistoryLines)
			mLogHistory->pop_front();
	}
	if (Due(LastTime, DateCheckIntervalMs))
		SwitchFileIfDateChanged();
	// Before writing, so that the batch that finds the file writable again is not lost.
	if (!mLogFile.is_open() && Due(FileOpenTime, ReopenIntervalMs))
		OpenLogFile(false);

	for (const TLogEntry& entry : batch)
	{
		--LinesToGo;
		WriteToFile(entry.Message, true);
		// Caught for each entry, so that one failing call doesn't keep the rest of the batch out
		// of the file.
		try
		{
			OnWriteLog(entry, LinesToGo);
		}
		catch (const std::exception& e)
		{
			KEL_LOG(LogLogger, logs::Error, "LogManager:Poll:OnWriteLog unhandled exception: %s", e.what());
		}
		catch (...)
		{
			KEL_LOG(LogLogger, logs::Error, "LogManager:Poll:OnWriteLog unhandled unknown exception");
		}
	}

	if (mLogFile.is_open() && Due(FileFlushTime, FlushIntervalMs) && !mLogFile.flush())
		CloseFailedFile();
}

void TLogManager::WriteToFile(const std::string& text, bool lineEnd)
{
	// Without an open file the text is skipped here; WriteBatch tries to reopen the file at
	// intervals.
	if (!mLogFile.is_open())
		return;
	// Lets CloseFailedFile tell an error of this write from an older one.
	errno = 0;
	mLogFile << text;
	if (lineEnd)
		mLogFile << '\n';
	// A failed insertion leaves the stream in a failed state, so this one test covers the writes
	// above as well as the flush.
	if (!mLogFile.flush())
		CloseFailedFile();
}

void TLogManager::CloseFailedFile()
{
	// Read first, because the calls below may change errno.
	const int error = errno;
	const std::string what = "can't write the log file " + mLogFileLocation.getCopy().string();
	logs::ReportOutputFailure(what.c_str(), error != 0 ? std::strerror(error) : "the stream failed");
	// A stream that failed once writes nothing more: start again on a new one later.
	mLogFile.close();
	mLogFile.clear();
	// Makes the next attempt to open wait a full ReopenIntervalMs from this failure.
	FileOpenTime = mClock.Ticks();
}

void TLogManager::SwitchFileIfDateChanged()
{
	const std::string today = DateText();
	if (today == CurrentDateString.getCopy())
		return;
	// Last text of the old file, so it has to be written before the close.
	WriteToFile("Switching to log with date " + today, false);
	CloseLogFile(logs::Info, "Log file %s closed due to file switch.");
	// Has to follow CloseLogFile, which empties FullLogFileFilename. It also records the new date,
	// so if opening fails, further attempts are left to the timed reopening in WriteBatch.
	RefreshLogFileLocation();
	OpenLogFile(false);
	if (mLogFile.is_open())
		KEL_LOG(LogLogger, logs::Important, "Logging to file %s", LogFileFilename.getCopy().c_str());
}

void TLogManager::RefreshLogFileLocation()
{
	const std::string configured = LogFileFilename.getCopy();
	// Strip the extensions from the file name only: a folder such as "logs.txt/" keeps its name.
	const size_t nameStart = configured.find_last_of('/') + 1; // 0 when there is no folder
	// "logs/game.log" gives nameStart 5 and base "game"; the full name becomes "logs/game" and the
	// location "logs/game_2024-05-01.log".
	std::string base = configured.substr(nameStart);
	MyUtils::StringReplace(base, ".log", "");
	MyUtils::StringReplace(base, ".txt", "");
	const std::string full = configured.substr(0, nameStart) + base;
	FullLogFileFilename = full;

	const fs::path parent = fs::path(configured).parent_path();
	std::error_code ec;
	const fs::path directory = parent.empty() ? fs::current_path(ec) : parent;
	if (!ec)
		PruneOldFiles(directory, base);

	// One reading of the date serves both the file name and CurrentDateString, so they agree even
	// if midnight passes in between.
	const std::string today = DateText();
	CurrentDateString = today;
	mLogFileLocation = fs::path(full + "_" + today + ".log");
}

// Keeps the MaxOldFiles most recently modified files of this log. The error_code overloads keep
// file system errors from throwing: a folder that can't be opened yields no files, and a file
// whose time can't be read is left in place.
void TLogManager::PruneOldFiles(const fs::path& directory, const std::string& base)
{
	struct Found
	{
		fs::path Path;
		fs::file_time_type Modified;
	};
	std::vector<Found> files;
	std::error_code ec;
	fs::directory_iterator it(directory, ec);
	for (; !ec && it != fs::directory_iterator(); it.increment(ec))
	{
		std::error_code entryError;
		if (!it->is_regular_file(entryError) || !IsDatedLogOf(it->path().filename().string(), base))
			continue;
		const auto modified = it->last_write_time(entryError);
		if (!entryError)
			files.push_back({it->path(), modified});
	}
	if (files.size() <= MaxOldFiles)
		return;
	// Newest first, so the surplus is at the end: with a limit of 3 and five files, indexes 3 and
	// 4 are removed.
	std::sort(files.begin(), files.end(), [](const Found& a, const Found& b) { return a.Modified > b.Modified; });
	for (size_t i = MaxOldFiles; i < files.size(); ++i)
	{
		std::error_code removeError;
		// remove also returns false, without an error, for a file that is already gone; that isn't
		// reported.
		if (!fs::remove(files[i].Path, removeError) && removeError)
			KEL_LOG(LogLogger, logs::Warning, "Can't delete old log file %s: %s", files[i].Path.c_str(),
			        removeError.message().c_str());
	}
}

// Appends, so a restart on the same day continues the file. Only the worker's start passes report
// as true; later attempts fail without a message and leave console output unchanged.
bool TLogManager::OpenLogFile(bool report)
{
	const fs::path location = mLogFileLocation.getCopy();
	mLogFile.open(location, std::ios::out | std::ios::app);
	if (mLogFile.is_open())
	{
		if (report)
			KEL_LOG(LogLogger, logs::Important, "Logging to file %s", LogFileFilename.getCopy().c_str());
		return true;
	}
	if (report)
	{
		KEL_LOG(LogLogger, logs::Error, "Can't open log file %s", location.c_str());
		KEL_LOG(LogLogger, logs::Warning, "No channels to output. Will output to console.");
		OutputToConsole = true;
	}
	return false;
}

void TLogManager::CloseLogFile(logs::EVerbosity verbosity, const char* message)
{
	if (!mLogFile.is_open())
		return;
	mLogFile.close();
	// Logged after the close, so this line goes through the logger and not straight into the file.
	// The message needs exactly one %s, for the name that is cleared next.
	logs::Logger::Log(LogLogger, verbosity, message, FullLogFileFilename.getCopy().c_str());
	FullLogFileFilename = std::string();
}

// ---- the default instance ----

void logman::WriteLog(const std::string& Text)
{
	WriteLog(0, 0, Text);
}

void logman::WriteLog(unsigned LogType, const std::string& Text)
{
	WriteLog(LogType, 0, Text);
}

void logman::WriteLog(unsigned LogType, unsigned long GameId, const std::string& Text)
{
	if (TLogManager* manager = pDefInst.load())
		manager->WriteLog(LogType, GameId, Text);
}

void logman::WriteLog(unsigned LogType, unsigned long GameId, const char* pText, ...)
{
	TLogManager* manager = pDefInst.load();
	if (manager == nullptr)
		return;
	va_list args;
	va_start(args, pText);
	// Variable arguments can't be passed on to another "..." function, so this goes to the va_list
	// version, with colour 0 for the type's default.
	manager->WriteLogV(0, LogType, GameId, pText, args);
	va_end(args);
}

void logman::WriteColoredLog(char color, unsigned LogType, unsigned long GameId, const char* pText, ...)
{
	TLogManager* manager = pDefInst.load();
	if (manager == nullptr)
		return;
	va_list args;
	va_start(args, pText);
	manager->WriteLogV(color, LogType, GameId, pText, args);
	va_end(args);
}

std::string logman::GetLastLog()
{
	TLogManager* manager = pDefInst.load();
	return manager != nullptr ? manager->GetLastLog() : std::string();
}
} // namespace rtfwk_sdl2

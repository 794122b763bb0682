/*
 * Turns printf-style calls into entries, keeps a bounded history of them and hands each one to its
 * category's listeners and then to a single output. The variadic calls meet in LogV, which either
 * parks the entry in a LogScope, whose destructor flushes the batch, or passes it to PushLogEntry.
 * That method appends to the history and emits under one recursive order lock, so both see the
 * same sequence. DefaultConsoleOutput applies the category's filter; PushLogEntry does not, so
 * suppressed entries still reach history and handlers. Categories and components live in
 * registries with locks of their own.
 */
#include "common/Logger.h"

#include "common/Timing.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>

using namespace logs;

DEFINE_LOG_CATEGORY(LogLogger, "logger");
DEFINE_LOG_CATEGORY(LogComponent, "component");
DEFINE_LOG_CATEGORY(LogApp, "app");

namespace
{
void WarnDestroyedWhileLocked()
{
	KEL_LOG(LogApp, logs::Warning, "Mutex destroyed while locked!");
}

// Installed after LogApp is constructed and removed before it is destroyed (same unit, so
// construction follows definition order and destruction the reverse).
struct LockWarningHook
{
	LockWarningHook() { lockdiag::SetDestroyedWhileLockedHook(&WarnDestroyedWhileLocked); }
	~LockWarningHook() { lockdiag::SetDestroyedWhileLockedHook(nullptr); }
} gLockWarningHook;

// Held from the history append to the end of the output, so that observers and outputs see the
// entries in history order and a batch whole. Recursive: handlers may log. Lock order: this, then
// the history. Never destroyed, like the registries.
std::recursive_mutex& OutputOrder()
{
	static auto* mutex = new std::recursive_mutex();
	return *mutex;
}

// Takes the handler out under the shared lock and returns it by value, so it runs after the lock
// is released and may itself replace the property.
LogOutputHandler CopyHandler(const LogOutputProperty& property)
{
	SharedScopedLock lock(property);
	return &property;
}

// Listeners come first, then exactly one output: the category's override, else Logger::Output,
// else the console. Exceptions end here, because the callers are noexcept and a throwing handler
// would otherwise terminate the program.
void Emit(const LogEntry& entry) noexcept
{
	try
	{
		if (entry.Category.OnLog.isBound())
			entry.Category.OnLog(entry);

		LogOutputHandler handler = CopyHandler(entry.Category.OverrideOutput);
		if (!handler)
			handler = CopyHandler(Logger::Output);
		if (handler)
			handler(entry);
		else
			Logger::DefaultConsoleOutput(entry);
	}
	catch (const std::exception& e)
	{
		ReportOutputFailure("an output handler failed", e.what());
	}
	catch (...)
	{
		ReportOutputFailure("an output handler failed", "unknown exception");
	}
}

LogEntry MakeEntry(const LogCategory& category, EVerbosity v, std::string&& text)
{
	LogEntry entry(category);
	entry.Verbosity = v;
	// The time is taken when the entry is made, so entries held in a LogScope show when they were
	// logged and not when they were flushed.
	entry.Time = keltime::GetSystemTimeMsec();
	entry.Message = std::move(text);
	return entry;
}

LogEntry MakeComponentEntry(const LoggingComponent& c, EVerbosity v, std::string&& text)
{
	LogEntry entry = MakeEntry(c.GetLogCategory(), v, std::move(text));
	entry.OwnerID = c.LoggingID();
	entry.ComponentName = c.LogComponentName;
	return entry;
}

// Under every variadic log call. A component's entry carries its prefix and identity; only the
// plain category call drops a trailing newline.
void LogV(LogScope* scope, const LogCategory& category, const LoggingComponent* component, EVerbosity v,
          bool trimNewline, const char* format, va_list args) noexcept
{
	std::string text;
	const bool formatted = FormatMessage(text, format, args);
	// For a component a failed or empty format is not fatal: the prefix alone is logged, and
	// ComponentLog drops the entry only if that is empty too.
	if (component != nullptr)
	{
		Logger::ComponentLog(*component, scope, v, component->LogPrefix() + text);
		return;
	}
	// Besides skipping empty messages, this guarantees at least one character, which text.back()
	// below needs.
	if (!formatted)
		return;
	if (trimNewline && text.back() == '\n')
		text.pop_back();
	LogEntry entry = MakeEntry(category, v, std::move(text));
	if (scope != nullptr)
		scope->Messages.push_back(std::move(entry));
	else
		Logger::PushLogEntry(entry);
}
} // namespace

std::atomic<size_t> Logger::MaxHistoryCacheSize{100};
LogOutputProperty Logger::Output;

// ---- verbosity and filters ----

std::map<EVerbosity, uint8_t>& logs::DefaultVerbosityColors()
{
	static auto* colors = new std::map<EVerbosity, uint8_t>{
	    {Critical, 196}, {Error, 124}, {Warning, 202}, {Important, 154},   {Info, 153},
	    {Normal, 15},    {Debug, 249}, {Verbose, 246}, {VeryVerbose, 243},
	};
	return *colors;
}

// Maps a level to its mask bit. Values outside 0 to 30 give 0, which keeps the shift inside a
// signed 32-bit integer and makes such levels match no bit.
int32_t LogVerbosityFilter::Bit(EVerbosity v)
{
	const int32_t n = v._to_integral();
	return (n < 0 || n > 30) ? 0 : (int32_t(1) << n);
}

// The meaning of a set bit depends on bWhitelist: when it is true, set bits mark the hidden
// levels; when it is false, they mark the shown ones.
bool LogVerbosityFilter::IsSupressed(EVerbosity v) const
{
	const bool set = (Filter.load(std::memory_order_relaxed) & Bit(v)) != 0;
	return bWhitelist.load(std::memory_order_relaxed) ? set : !set;
}

int32_t LogVerbosityFilter::All()
{
	return MoreSevere_Inclusive(VeryVerbose);
}

// Sets the level's bit and all lower ones: for value 3, Bit is 8, and (8 << 1) - 1 = 15 covers 0
// to 3. The exclusive form gives 8 - 1 = 7, covering 0 to 2. The LessSevere masks are the
// complements of these within All().
int32_t LogVerbosityFilter::MoreSevere_Inclusive(EVerbosity v)
{
	return (Bit(v) << 1) - 1;
}

int32_t LogVerbosityFilter::MoreSevere_Exclusive(EVerbosity v)
{
	return Bit(v) - 1;
}

int32_t LogVerbosityFilter::LessSevere_Inclusive(EVerbosity v)
{
	return All() & ~MoreSevere_Exclusive(v);
}

int32_t LogVerbosityFilter::LessSevere_Exclusive(EVerbosity v)
{
	return All() & ~MoreSevere_Inclusive(v);
}

LogCategory::LogCategory(const std::string& name, EVerbosity verbosity)
    : Name(name), DefaultFilter(LogVerbosityFilter::MoreSevere_Inclusive(verbosity), false),
      ConsoleColor(DefaultVerbosityColors())
{
}

// ---- formatting and pushing ----

bool logs::FormatMessage(std::string& out, const char* format, va_list args, size_t maxLength) noexcept
{
	if (format == nullptr)
		return false;
	char buffer[Logger::MaxMessageLength + 1];
	const size_t kept = std::min(maxLength, Logger::MaxMessageLength);
	const int n = std::vsnprintf(buffer, kept + 1, format, args);
	if (n <= 0 || kept == 0)
		return false;
	// vsnprintf returns the length the full text would have had, not what it stored. With a limit
	// of 10 and a 25-character message, n is 25 and 10 characters are kept.
	out.assign(buffer, std::min(static_cast<size_t>(n), kept));
	return true;
}

std::string logs::FormatLocalTime(time_t seconds, const char* format)
{
	struct tm local = {};
	char text[64] = "";
	// localtime_r writes to a local struct; localtime would share one static buffer between
	// threads.
	if (localtime_r(&seconds, &local) != nullptr)
		std::strftime(text, sizeof(text), format, &local);
	return text;
}

void logs::WriteConsoleLine(uint8_t color, const std::string& line)
{
	// One call per line keeps lines of concurrent threads whole.
	if (color != 0)
		std::fprintf(stdout, "\x1b[38;5;%um%s\x1b[0m\n", static_cast<unsigned>(color), line.c_str());
	else
		std::fprintf(stdout, "%s\n", line.c_str());
	std::fflush(stdout);
}

// Writes straight to stderr, since going through the logger could fail again in the same handler.
// Reports within a second of the last one are dropped.
void logs::ReportOutputFailure(const char* what, const char* detail) noexcept
{
	static std::atomic<uint64_t> lastReport{0};
	const uint64_t now = keltime::GetTimeMsec();
	uint64_t last = lastReport.load();
	// Zero means nothing was reported yet, so the first failure passes even when the clock value
	// is below 1000.
	if (now - last < 1000 && last != 0)
		return;
	// Of several threads that read the same last time, one wins the exchange and prints; the
	// others leave.
	if (!lastReport.compare_exchange_strong(last, now))
		return;
	std::fprintf(stderr, "logger: %s: %s\n", what, detail);
}

void Logger::Log(const LogCategory& category, EVerbosity v, const char* format, ...) noexcept
{
	va_list args;
	va_start(args, format);
	LogV(nullptr, category, nullptr, v, true, format, args);
	va_end(args);
}

void Logger::Log(LogScope* scope, const LogCategory& category, EVerbosity v, const char* format, ...) noexcept
{
	va_list args;
	va_start(args, format);
	LogV(scope, category, nullptr, v, false, format, args);
	va_end(args);
}

void Logger::ComponentLog(const LoggingComponent& c, LogScope* scope, EVerbosity v, const std::string& text) noexcept
{
	if (text.empty())
		return;
	LogEntry entry = MakeComponentEntry(c, v, std::string(text));
	if (scope != nullptr)
		scope->Messages.push_back(std::move(entry));
	else
		PushLogEntry(entry);
}

// Stores a copy in the history, then emits the original. A size of 0 stores nothing but still
// emits.
void Logger::PushLogEntry(const LogEntry& entry) noexcept
{
	std::lock_guard<std::recursive_mutex> order(OutputOrder());
	{
		auto& history = CachedHistory();
		ScopedLock lock(history);
		const size_t max = MaxHistoryCacheSize.load();
		if (max != 0)
		{
			history->push_back(std::make_unique<LogEntry>(entry));
			// Drops the oldest entries; a loop, since more than one may be over the limit.
			while (history->size() > max)
				history->pop_front();
		}
	}
	// The history lock is already released, so a handler may read the history or log again; the
	// order lock is still held and lets the same thread in.
	Emit(entry);
}

void Logger::PushLogEntries(const std::list<LogEntry>& entries) noexcept
{
	// Other threads wait at the order lock, so the batch stays contiguous everywhere.
	std::lock_guard<std::recursive_mutex> order(OutputOrder());
	for (const LogEntry& entry : entries)
		PushLogEntry(entry);
}

// Builds the label before the message: category "app" gives "app | Warning: " for a warning and
// just "app: " for Normal. A level without a name shows its number.
std::string Logger::GeneratePrefix(const LogCategory& category, EVerbosity v)
{
	std::string prefix = category.Name;
	if (v != Normal)
	{
		const char* name = v._to_string();
		prefix += " | ";
		prefix += name != nullptr ? std::string(name) : std::to_string(v._to_integral());
	}
	prefix += ": ";
	return prefix;
}

void Logger::DefaultConsoleOutput(const LogEntry& entry)
{
	if (entry.Category.IsSupressed(entry.Verbosity))
		return;
	const auto color = entry.Category.ConsoleColor.find(entry.Verbosity);
	const std::string time = FormatLocalTime(static_cast<time_t>(entry.Time / 1000), TimeFormat);
	// A level missing from the colour map gets 0, which WriteConsoleLine prints without escape
	// codes.
	WriteConsoleLine(color != entry.Category.ConsoleColor.end() ? color->second : 0,
	                 time + ": " + GeneratePrefix(entry.Category, entry.Verbosity) + entry.Message);
}

// ---- categories ----

ThreadSafeProperty<std::map<std::string, LogCategory*>, std::shared_mutex>& Logger::Categories()
{
	// Created on first use and never freed, so static objects in other units can register or log
	// during start-up and shutdown, whatever their order.
	static auto* categories = new ThreadSafeProperty<std::map<std::string, LogCategory*>, std::shared_mutex>();
	return *categories;
}

void Logger::RegisterCategory(LogCategory& category)
{
	auto& categories = Categories();
	ScopedLock lock(categories);
	// emplace keeps the first category of a name; a later one with the same name is not reachable
	// through GetCategory.
	categories->emplace(category.Name, &category);
}

LogCategory* Logger::GetCategory(const std::string& name)
{
	auto& categories = Categories();
	SharedScopedLock lock(categories);
	const auto it = categories->find(name);
	return it != categories->end() ? it->second : nullptr;
}

bool Logger::CategoryExists(const std::string& name)
{
	return GetCategory(name) != nullptr;
}

// Appends to out in name order, keeping what it already holds.
void Logger::ListCategories(std::vector<LogCategory*>& out)
{
	auto& categories = Categories();
	SharedScopedLock lock(categories);
	out.reserve(out.size() + categories->size());
	for (const auto& [name, category] : &categories)
		out.push_back(category);
}

void Logger::SetVerbosity(const std::string& name, EVerbosity v)
{
	// Categories are never unregistered: the pointer outlives the look-up's lock.
	LogCategory* category = GetCategory(name);
	if (category == nullptr)
		return;

	// The exclusive or leaves the bits that differ. Going from level 3 (mask 15) to level 5 (mask
	// 63) gives 48, so levels 4 and 5 are announced and the rest stay quiet.
	const int32_t changed = category->DefaultFilter.Filter.exchange(LogVerbosityFilter::MoreSevere_Inclusive(v)) ^
	                        LogVerbosityFilter::MoreSevere_Inclusive(v);
	for (const EVerbosity level : EVerbosity::_values())
	{
		if ((changed & LogVerbosityFilter::Bit(level)) == 0)
			continue;
		// This reads the new filter; as the bit has changed, the old state was the opposite, which
		// the message uses.
		const bool hidden = category->IsSupressed(level);
		KEL_LOG(LogLogger, logs::Important, "Log category '%s' changed verbosity %s(%d) from %s to %s!",
		        category->Name.c_str(), level._to_string(), level._to_integral(), hidden ? "shown" : "hidden",
		        hidden ? "hidden" : "shown");
	}
}

// ---- components ----

ThreadSafeProperty<std::map<uint32_t, const LoggingComponent*>, std::shared_mutex>& Logger::Components()
{
	static auto* components = new ThreadSafeProperty<std::map<uint32_t, const LoggingComponent*>, std::shared_mutex>();
	return *components;
}

uint32_t Logger::RegisterComponent(const LoggingComponent* component)
{
	// A counter, not the table's size: after an unregistration the size would hand out an
	// identifier that a living component still has.
	static uint32_t lastID = 0;
	// The lock taken here also guards lastID, which is not atomic.
	auto& components = Components();
	ScopedLock lock(components);
	uint32_t id = ++lastID;
	// Matters once the counter wraps: 0 is skipped because the destructor takes it for
	// unregistered, and identifiers still in use are passed over.
	while (id == 0 || components->count(id) != 0)
		id = ++lastID;
	components->emplace(id, component);
	return id;
}

void Logger::UnregisterComponent(uint32_t id)
{
	auto& components = Components();
	ScopedLock lock(components);
	components->erase(id);
}

LoggingComponent::LoggingComponent() : mLogID(Logger::RegisterComponent(this))
{
}

// The copy registers under its own identifier, since sharing one would let the first destructor
// remove the other's entry.
LoggingComponent::LoggingComponent(const LoggingComponent& other)
    : LogComponentName(other.LogComponentName), mLogID(Logger::RegisterComponent(this))
{
}

// Only the name is taken over; the identifier belongs to this object's registration and stays.
LoggingComponent& LoggingComponent::operator=(const LoggingComponent& other)
{
	LogComponentName = other.LogComponentName;
	return *this;
}

LoggingComponent::~LoggingComponent()
{
	if (mLogID != 0)
		Logger::UnregisterComponent(mLogID);
}

const LogCategory& LoggingComponent::GetLogCategory() const
{
	return LogComponent;
}

void LoggingComponent::Log(EVerbosity v, const char* format, ...) const
{
	va_list args;
	va_start(args, format);
	LogV(nullptr, GetLogCategory(), this, v, false, format, args);
	va_end(args);
}

// ---- history ----

ThreadSafeProperty<std::list<std::unique_ptr<LogEntry>>, std::shared_mutex>& Logger::CachedHistory()
{
	static auto* history = new ThreadSafeProperty<std::list<std::unique_ptr<LogEntry>>, std::shared_mutex>();
	return *history;
}

void Logger::SetCachedHistorySize(size_t n)
{
	auto& history = CachedHistory();
	ScopedLock lock(history);
	// Set under the history lock, where PushLogEntry also reads it, so no push can trim to the old
	// size after this returns.
	MaxHistoryCacheSize = n;
	while (history->size() > n)
		history->pop_front();
}

// Appends up to max entries, newest first, with 0 meaning all of them. The return value is the
// total held, not the number copied: 100 held and max 10 gives 10 entries and returns 100.
size_t Logger::GetHistory(std::vector<LogEntry>& out, size_t max)
{
	auto& history = CachedHistory();
	SharedScopedLock lock(history);
	const size_t total = history->size();
	const size_t count = max == 0 ? total : std::min(max, total);
	out.reserve(out.size() + count);
	auto it = history->rbegin();
	for (size_t i = 0; i < count; ++i, ++it)
		out.push_back(**it);
	return total;
}

// Searches from the newest entry back for the first one whose level is v or numerically lower, and
// returns an empty string if there is none.
std::string Logger::GetLastLog(EVerbosity v)
{
	auto& history = CachedHistory();
	SharedScopedLock lock(history);
	for (auto it = history->rbegin(); it != history->rend(); ++it)
		if ((*it)->Verbosity <= v)
			return (*it)->Message;
	return {};
}

// ---- scopes ----

LogScope::~LogScope()
{
	if (!Messages.empty())
		Logger::PushLogEntries(Messages);
}

void LogScope::Log(const LogCategory& category, EVerbosity v, const char* format, ...)
{
	va_list args;
	va_start(args, format);
	LogV(this, category, nullptr, v, false, format, args);
	va_end(args);
}

void LogScope::Log(const LoggingComponent& component, EVerbosity v, const char* format, ...)
{
	va_list args;
	va_start(args, format);
	LogV(this, component.GetLogCategory(), &component, v, false, format, args);
	va_end(args);
}

// ---- peer text ----

std::string logs::EscapeForLog(std::string_view text)
{
	static const char digits[] = "0123456789abcdef";
	std::string out;
	out.reserve(text.size());
	for (const char c : text)
	{
		// char may be signed; without the cast, bytes from 0x80 up would be negative, fall below
		// 0x20 and be escaped.
		const auto byte = static_cast<unsigned char>(c);
		if (byte >= 0x20 && byte != 0x7f)
		{
			out += c;
			continue;
		}
		out += "\\x";
		out += digits[byte >> 4];
		out += digits[byte & 0xf];
	}
	return out;
}

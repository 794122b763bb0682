#include "common/TConfiguration.h"

#include "common/KelUtils.h"
#include "common/Logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

DECLARE_LOG_CATEGORY(LogConfig, Verbose);
DEFINE_LOG_CATEGORY(LogConfig, "config");

namespace
{
// Bytes of the file's name kept in the name of the file written beside it, so that the name stays
// within the file system's limit (255 bytes) whatever the file's name: the rest takes 40 at most.
constexpr size_t MaxTempStem = 64;

std::string Quoted(const fs::path& path)
{
	return "\"" + path.string() + "\"";
}

[[noreturn]] void ThrowSaveError(const fs::path& filename, int error)
{
	throw ConfigError("Can't save configuration file " + Quoted(filename) + ": " +
	                  std::error_code(error, std::generic_category()).message());
}

bool WriteAll(int fd, const std::string& text)
{
	const char* data = text.data();
	size_t left = text.size();
	while (left > 0)
	{
		const ssize_t written = ::write(fd, data, left);
		if (written < 0)
		{
			if (errno == EINTR)
				continue;
			return false;
		}
		data += written;
		left -= static_cast<size_t>(written);
	}
	return true;
}

// Writes text to a new file beside target and renames it over target, so that readers see the old
// file or the new one and never a truncated mix. Keeps the old file's permission bits.
void ReplaceFile(const fs::path& filename, const std::string& text)
{
	std::error_code ec;
	fs::path target = filename;
	// Replace what a link points to, not the link.
	if (fs::is_symlink(filename, ec))
	{
		const fs::path resolved = fs::weakly_canonical(filename, ec);
		if (!ec)
			target = resolved;
	}
	const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");

	const std::string stem = target.filename().string().substr(0, MaxTempStem);
	static std::atomic<unsigned> counter{0};
	std::string temp;
	int fd = -1;
	for (int attempt = 0; attempt < 100 && fd < 0; ++attempt)
	{
		const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
		temp = (folder / ("." + stem + ".tmp-" + std::to_string(::getpid()) + "-" +
		                  std::to_string(counter.fetch_add(1)) + "-" + std::to_string(ticks % 1000000)))
		           .string();
		fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
		if (fd < 0 && errno != EEXIST)
			ThrowSaveError(filename, errno);
	}
	if (fd < 0)
		ThrowSaveError(filename, EEXIST);

	struct stat old = {};
	bool bOk = true;
	int error = 0;
	if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode) && ::fchmod(fd, old.st_mode & 07777) != 0)
		bOk = false;
	if (bOk && !(WriteAll(fd, text) && ::fsync(fd) == 0))
		bOk = false;
	if (!bOk)
		error = errno;
	if (::close(fd) != 0 && bOk)
	{
		bOk = false;
		error = errno;
	}
	if (bOk && ::rename(temp.c_str(), target.c_str()) != 0)
	{
		bOk = false;
		error = errno;
	}
	if (!bOk)
	{
		::unlink(temp.c_str());
		ThrowSaveError(filename, error);
	}
}
// Line and column of byte offsets as the JSON reader reports them: lines end at "\n", "\r\n" or
// "\r", columns count bytes from 1.
class TextPositions
{
public:
	explicit TextPositions(const std::string& text)
	{
		for (size_t i = 0; i < text.size(); ++i)
		{
			if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')))
				mLineStarts.push_back(i + 1);
		}
	}
	std::string Where(size_t offset) const
	{
		const auto next = std::upper_bound(mLineStarts.begin(), mLineStarts.end(), offset);
		return "Line " + std::to_string(next - mLineStarts.begin()) + ", Column " +
		       std::to_string(offset - *(next - 1) + 1);
	}

private:
	std::vector<size_t> mLineStarts{0};
};

// Past the comment that starts at text[at] ("/*" or "//"); npos when a "/*" is never closed.
size_t CommentEnd(const std::string& text, size_t at)
{
	if (text[at + 1] == '*')
	{
		const size_t close = text.find("*/", at + 2);
		return close == std::string::npos ? close : close + 2;
	}
	const size_t lineEnd = text.find_first_of("\r\n", at + 2);
	return lineEnd == std::string::npos ? text.size() : lineEnd + 1;
}

bool IsCommentStart(const std::string& text, size_t at)
{
	return text[at] == '/' && at + 1 < text.size() && (text[at + 1] == '*' || text[at + 1] == '/');
}

// After the root value only white space and complete comments may follow. The reader stops at the
// end of the value (and would take a zero byte for the end of the text), so this is checked here.
void CheckTrailingContent(const std::string& text, size_t rootEnd)
{
	size_t at = rootEnd;
	while (at < text.size())
	{
		const char c = text[at];
		if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
		{
			++at;
			continue;
		}
		if (!IsCommentStart(text, at))
			throw ConfigError("* " + TextPositions(text).Where(at) + "\n  Extra non-whitespace after JSON value.\n");
		const size_t end = CommentEnd(text, at);
		if (end == std::string::npos)
			throw ConfigError("* " + TextPositions(text).Where(at) + "\n  Comment not closed after JSON value.\n");
		at = end;
	}
}

// Past the string that starts with the quote at text[at].
size_t StringEnd(const std::string& text, size_t at)
{
	for (size_t i = at + 1; i < text.size(); ++i)
	{
		if (text[i] == '\\')
			++i;
		else if (text[i] == '"')
			return i + 1;
	}
	return text.size();
}

std::string DecodeString(const std::string& quoted)
{
	if (quoted.find('\\') == std::string::npos)
		return quoted.substr(1, quoted.size() - 2);
	Json::Reader reader;
	Json::Value decoded;
	reader.parse(quoted.data(), quoted.data() + quoted.size(), decoded, false);
	return decoded.asString();
}

// Keys longer than this get no suggestion: the distance costs the product of the lengths.
constexpr size_t MaxSuggestedKeyLength = 64;

// Optimal string alignment distance: insertions, deletions, substitutions and swaps of neighbours
// count one each; ASCII letters compare without case, so "Port-WSS" finds "port-wss".
size_t EditDistance(const std::string& a, const std::string& b)
{
	const auto same = [](char x, char y) { return kelutils::EqualsNoCase({&x, 1}, {&y, 1}); };
	std::vector<size_t> beforeLast(b.size() + 1), last(b.size() + 1), row(b.size() + 1);
	for (size_t j = 0; j <= b.size(); ++j)
		last[j] = j;
	for (size_t i = 1; i <= a.size(); ++i)
	{
		row[0] = i;
		for (size_t j = 1; j <= b.size(); ++j)
		{
			row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + (same(a[i - 1], b[j - 1]) ? 0 : 1)});
			if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1]))
				row[j] = std::min(row[j], beforeLast[j - 2] + 1);
		}
		beforeLast.swap(last);
		last.swap(row);
	}
	return last[b.size()];
}

// The declared member name of object nearest to key, when it is close enough to be a likely slip
// (at most one edit per three characters); empty otherwise.
std::string NearestKey(const JsonSchema& object, const std::string& key)
{
	if (key.size() > MaxSuggestedKeyLength)
		return "";
	const size_t allowed = std::max<size_t>(1, key.size() / 3);
	std::string nearest;
	size_t best = allowed + 1;
	for (const auto& member : object.GetMembers())
	{
		const std::string& name = member.first.Name();
		if (!member.first.IsName() || name.size() > MaxSuggestedKeyLength ||
		    (name.size() > key.size() ? name.size() - key.size() : key.size() - name.size()) >= best)
			continue;
		const size_t distance = EditDistance(key, name);
		if (distance < best)
		{
			best = distance;
			nearest = name;
		}
	}
	return nearest;
}

// The schema of the child arg of a value the container schema describes: a declared member, else
// the schema of other children. Null when nothing is known about the child, and so nothing below
// it is checked: no schema, a schema without a type, or one of a different kind than the value.
const JsonSchema* ChildOf(const JsonSchema* container, const JsonPath::Argument& arg)
{
	const Json::ValueType kind = arg.IsName() ? Json::objectValue : Json::arrayValue;
	if (container == nullptr || container->GetType() != kind)
		return nullptr;
	const auto found = container->GetMembers().find(arg);
	if (found != container->GetMembers().end())
		return &found->second;
	return container->HasChildSchema() ? &container->GetChildSchema() : nullptr;
}

// An object schema that declares members and has no schema for other ones lists every key it
// knows; one without declared members takes anything.
bool KnowsEveryKey(const JsonSchema* container)
{
	return container != nullptr && container->GetType() == Json::objectValue && !container->GetMembers().empty() &&
	       !container->HasChildSchema();
}

// Warns of keys that are most likely mistakes, as the reader and the schema let them through:
//  - a key given twice in one object (the reader keeps the last one without a word);
//  - a key the schema does not declare where it knows every key (the value is carried along but
//    nothing reads it), with the nearest declared key when one is close.
// text[0, rootEnd) is a value the reader accepted, which keeps this scan simple: only strings,
// comments and brackets matter.
void WarnOfSuspectKeys(const std::string& text, size_t rootEnd, const fs::path& file, const JsonSchema& schema)
{
	struct Level
	{
		bool bObject;
		bool bKeyNext;
		// The member being read: its key in an object, its index in an array.
		JsonPath::Argument At;
		std::set<std::string> Keys;
		// Of this container and of the member being read; null when unknown.
		const JsonSchema* Schema;
		const JsonSchema* AtSchema;
	};
	std::vector<Level> levels;
	std::unique_ptr<TextPositions> positions;
	// The path of the member being read, its last step replaced by last, in quotes.
	const auto quotedPath = [&levels](const JsonPath::Argument& last)
	{
		std::vector<JsonPath::Argument> path;
		for (const Level& outer : levels)
			path.push_back(outer.At);
		path.back() = last;
		return "\"" + JsonPath(path).ToString() + "\"";
	};
	const auto warn = [&](size_t at, const std::string& what)
	{
		if (positions == nullptr)
			positions = std::make_unique<TextPositions>(text);
		KEL_LOG(LogConfig, logs::Warning, "%s, %s: %s", Quoted(file).c_str(), positions->Where(at).c_str(),
		        what.c_str());
	};
	for (size_t at = 0; at < rootEnd;)
	{
		const char c = text[at];
		if (IsCommentStart(text, at))
		{
			at = std::min(CommentEnd(text, at), rootEnd);
			continue;
		}
		if (c == '"')
		{
			const size_t end = StringEnd(text, at);
			if (!levels.empty() && levels.back().bKeyNext)
			{
				Level& level = levels.back();
				level.bKeyNext = false;
				level.At = JsonPath::Argument(DecodeString(text.substr(at, end - at)));
				level.AtSchema = ChildOf(level.Schema, level.At);
				if (!level.Keys.insert(level.At.Name()).second)
					warn(at, "key " + quotedPath(level.At) + " given again; the last value is used");
				if (level.AtSchema == nullptr && KnowsEveryKey(level.Schema))
				{
					const std::string nearest = NearestKey(*level.Schema, level.At.Name());
					warn(at, "unknown key " + quotedPath(level.At) +
					             (nearest.empty() ? "" : " (did you mean " + quotedPath(nearest) + "?)"));
				}
			}
			at = end;
			continue;
		}
		if (c == '{' || c == '[')
		{
			const JsonSchema* container = levels.empty() ? &schema : levels.back().AtSchema;
			levels.push_back({c == '{', c == '{', JsonPath::Argument(0), {}, container, nullptr});
			if (c == '[')
				levels.back().AtSchema = ChildOf(container, levels.back().At);
		}
		else if ((c == '}' || c == ']') && !levels.empty())
			levels.pop_back();
		else if (c == ',' && !levels.empty())
		{
			Level& level = levels.back();
			level.bKeyNext = level.bObject;
			if (!level.bObject)
			{
				level.At = JsonPath::Argument(level.At.Idx() + 1);
				level.AtSchema = ChildOf(level.Schema, level.At);
			}
		}
		++at;
	}
}
} // namespace

void TConfiguration::OnConfigLoaded(const fs::path& /*filename*/)
{
}

void TConfiguration::OnConfigChanged(const JsonPath& /*nodePath*/, const Json::Value& /*value*/)
{
}

void TConfiguration::LoadConfiguration(const fs::path& fileN, ESchemaScopeType scope)
{
	std::error_code ec;
	const fs::file_status status = fs::status(fileN, ec);
	if (status.type() == fs::file_type::not_found)
		throw ConfigError("Configuration file " + Quoted(fileN) + " doesn't exist!");
	const std::string cantOpen = "Can't open file " + Quoted(fileN) + ", but it does exist (permissions maybe?)";
	// A folder opens like a file and then reads as empty.
	if (status.type() == fs::file_type::directory)
		throw ConfigError(cantOpen);
	std::ifstream in(fileN, std::ios::binary);
	if (!in)
		throw ConfigError(cantOpen);
	std::string text;
	char buffer[65536];
	while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0)
		text.append(buffer, static_cast<size_t>(in.gcount()));
	if (in.bad())
		throw ConfigError(cantOpen);

	// The default features accept comments.
	Json::Reader reader;
	Json::Value document;
	bool bParsed = false;
	try
	{
		bParsed = reader.parse(text.data(), text.data() + text.size(), document, false);
	}
	catch (const Json::Exception& e)
	{
		// Nesting deeper than the reader allows.
		throw ConfigError(e.what());
	}
	const std::string errors = reader.getFormattedErrorMessages();
	if (!bParsed || !errors.empty())
		throw ConfigError(errors);
	const size_t rootEnd = static_cast<size_t>(document.getOffsetLimit());
	CheckTrailingContent(text, rootEnd);
	WarnOfSuspectKeys(text, rootEnd, fileN, GetSchema());
	LoadSubconfiguration(document, fileN, scope);
}

void TConfiguration::LoadSubconfiguration(const Json::Value& config, const fs::path& fileN, ESchemaScopeType scope)
{
	// Copies: either may live inside this store.
	const fs::path path = fileN;
	mSettings = Json::Value(config);
	mSettingsPath = path;
	mSettings = GetSchema().GenerateConfig(mSettings, scope);
	OnConfigLoaded(path);
}

void TConfiguration::LoadSubconfigurationUnchecked(const Json::Value& config, const fs::path& fileN)
{
	mSettings = Json::Value(config);
	mSettingsPath = fs::path(fileN);
}

void TConfiguration::Save(const fs::path& filename) const
{
	ReplaceFile(filename, SaveToString());
}

std::string TConfiguration::SaveToString() const
{
	Json::StreamWriterBuilder builder;
	builder["indentation"] = "\t";
	builder["commentStyle"] = "All";
	builder["dropNullPlaceholders"] = false;
	builder["useSpecialFloats"] = true;
	// Bytes as they are: escaping goes through UTF-8 decoding, which turns invalid sequences into
	// U+FFFD and so would change strings on the way to the file.
	builder["emitUTF8"] = true;
	return Json::writeString(builder, mSettings);
}

void TConfiguration::ResetToDefault()
{
	const Json::Value blank = GetSchema().GenerateBlankConfig(ESchemaScopeType::Default);
	try
	{
		LoadSubconfiguration(blank, fs::path(), ESchemaScopeType::Default);
	}
	catch (const SchemaError&)
	{
		// The blank document stays, with nulls where required settings have no default.
	}
}

void TConfiguration::Clear()
{
	mSettings = Json::Value();
	mSettingsPath.clear();
}

bool TConfiguration::ConfigExists(const JsonPath& nodePath) const
{
	return nodePath.Resolve(mSettings) != nullptr;
}

Json::Value TConfiguration::GetConfig(const JsonPath& configPath) const
{
	if (const Json::Value* node = configPath.Resolve(mSettings))
		return *node;
	try
	{
		return GetSchema().GetMember(configPath).Default();
	}
	catch (const SchemaError& e)
	{
		throw ConfigError(e.what());
	}
}

Json::Value TConfiguration::GetConfigOptional(const JsonPath& path, const Json::Value& defaultValue) const
{
	if (const Json::Value* node = path.Resolve(mSettings))
		return *node;
	if (GetSchema().IsMember(path))
	{
		const Json::Value& schemaDefault = GetSchema().GetMember(path).Default();
		if (!schemaDefault.isNull())
			return schemaDefault;
	}
	return defaultValue;
}

void TConfiguration::SetConfig(const JsonPath& configName, const Json::Value& value)
{
	if (!mSettings.isNull() && !mSettings.isObject())
		throw ConfigError("Could not set config because settings aren't a valid object!", value);
	// Made on a copy: a path that fails half-way must not leave new containers behind.
	Json::Value updated = mSettings;
	try
	{
		configName.Make(updated) = value;
	}
	catch (const JsonPathError& e)
	{
		throw ConfigError(e.what(), value);
	}
	mSettings.swap(updated);
	OnConfigChanged(configName, value);
}

void TConfiguration::RemoveConfig(const JsonPath& configPath)
{
	if (!mSettings.isObject())
		throw ConfigError("Could not remove config because settings aren't a valid object!");
	if (configPath.Erase(mSettings))
		OnConfigChanged(configPath, Json::Value());
}

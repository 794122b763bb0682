/*
 * Exercises a configuration store against real files: loading, validation, defaults, lookup,
 * changes and saving. Small test stores add their keys to the schema in their constructors and
 * record what the load and change hooks receive, so a test can tell both what was stored and who
 * was notified. The fixture gives each test its own temporary folder and turns errors and log
 * lines into plain strings for comparison. Loading goes through stages, from opening and parsing
 * to checking against the schema and calling the hook, and many checks pin down what remains when
 * a stage fails.
 */
#include "common/TConfiguration.h"
#include "JsonTestUtils.h"
#include "QuietLogTest.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace
{
// Declared the way components declare their keys.
const JsonSchema& ServerSchema()
{
	// Built on the first call and shared from then on. A key without a default is required, as
	// port-wss is here; the trailing false makes threads optional, with 1 as its default.
	static const JsonSchema schema(
	    {{"port-wss", JsonSchema(Json::uintValue, "The port to run the server on")},
	     {"threads", JsonSchema(Json::uintValue, "Number of HTTP listener threads to start", 1, false)
	                     .AddConstraint(ValueLimit(ELimitType::MoreThanOrEqual, 1))}});
	return schema;
}

const JsonSchema& HubSchema()
{
	// The dotted name declares a nested member, so a loaded document holds {"tls": {"certificate":
	// ...}}. The keys with a null default are optional and show up as null when not given. The
	// line break in the last description is there to show that saving turns it into a space, since
	// it ends up in a line comment.
	static const JsonSchema schema(
	    {{"http-timeout", JsonSchema(Json::uintValue, "Milliseconds before a forwarded request fails", 5000, false)},
	     {"tls.certificate", JsonSchema(Json::stringValue, "Certificate chain", "cert.pem", false)},
	     {"big", JsonSchema(Json::intValue, "A wide setting", Json::Value(), false)},
	     {"note", JsonSchema(Json::stringValue, "Free text\nover two lines", Json::Value(), false)}});
	return schema;
}

// Records the calls of both hooks. Base constructors run first, so a derived store adds its keys
// to a schema that already holds those of this class.
class TestServer : public TConfiguration
{
public:
	TestServer() { Schema() += ServerSchema(); }
	void OnConfigLoaded(const fs::path& filename) override
	{
		TConfiguration::OnConfigLoaded(filename);
		Loaded.push_back(filename);
		// Copied only when the hook runs, so mPort stays 0 after a load that fails earlier.
		mPort = GetConfig("port-wss").asUInt();
	}
	void OnConfigChanged(const JsonPath& nodePath, const Json::Value& value) override
	{
		// The value is kept as one line of JSON text, which makes a removal appear as "null" and a
		// string appear with its quotes.
		Changes.emplace_back(nodePath.ToString(), OneLine(value));
	}

	std::vector<fs::path> Loaded;
	std::vector<std::pair<std::string, std::string>> Changes;
	unsigned int mPort = 0;
};

class TestHub : public TestServer
{
public:
	TestHub() { Schema() += HubSchema(); }
};

class TConfigurationTest : public QuietLogTest
{
protected:
	void SetUp() override
	{
		QuietLogTest::SetUp();
		// mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and
		// afterwards the same string holds the name of the new folder.
		std::string pattern = (fs::temp_directory_path() / "TConfigurationTest.XXXXXX").string();
		ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
		mDir = pattern;
	}
	void TearDown() override
	{
		std::error_code ec;
		fs::permissions(mDir, fs::perms::owner_all, fs::perm_options::add, ec);
		fs::remove_all(mDir, ec);
		QuietLogTest::TearDown();
	}

	fs::path Write(const std::string& name, const std::string& content)
	{
		const fs::path path = mDir / name;
		// The temporary stream is closed at the end of this statement, so the content is on disk
		// before the path is handed out. Binary mode and a std::string keep carriage returns and
		// zero bytes exactly as given.
		std::ofstream(path, std::ios::binary) << content;
		return path;
	}
	static std::string Read(const fs::path& path)
	{
		std::ifstream in(path, std::ios::binary);
		return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
	}
	std::vector<std::string> Files() const
	{
		std::vector<std::string> names;
		for (const fs::directory_entry& entry : fs::directory_iterator(mDir))
			names.push_back(entry.path().filename().string());
		// Directory iteration has no defined order, so the names are sorted to be comparable with
		// a fixed list.
		std::sort(names.begin(), names.end());
		return names;
	}
	// Returns the text of the ConfigError thrown by action, or an empty string when it returns
	// normally, so comparing with "" asserts success. Exceptions of unrelated types pass through
	// and fail the test.
	static std::string ConfigErrorOf(const std::function<void()>& action)
	{
		try
		{
			action();
		}
		catch (const ConfigError& e)
		{
			return e.what();
		}
		return "";
	}

	// What action returns, computed in a child process so that what it changes (resource limits)
	// stays there; "child failed" when the child does not end well within 10 s.
	static std::string InChild(const std::function<std::string()>& action)
	{
		int out[2];
		if (::pipe(out) != 0)
			return "no pipe";
		const pid_t pid = ::fork();
		if (pid == 0)
		{
			::close(out[0]);
			// Just the returned string travels back through the pipe. A failed expectation inside
			// action would be recorded in the child and not fail the parent's test. Leaving
			// through _exit keeps the child from running destructors or the remaining tests.
			const std::string result = action();
			::_exit(::write(out[1], result.data(), result.size()) == ssize_t(result.size()) ? 0 : 1);
		}
		::close(out[1]);
		// The parent has closed its own copy of the write end by now; otherwise read would never
		// see the end of the data.
		std::string result;
		// The pipe ends when the child does.
		bool bEnded = pid < 0;
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		while (!bEnded && std::chrono::steady_clock::now() < deadline)
		{
			pollfd ready{out[0], POLLIN, 0};
			char buffer[4096];
			// Waiting at most 100 ms at a time brings the loop back to the deadline check even
			// when the child stays silent.
			if (::poll(&ready, 1, 100) <= 0)
				continue;
			const ssize_t n = ::read(out[0], buffer, sizeof(buffer));
			// read gives -1 on an error, which is clamped to 0 bytes here; both 0 and -1 then end
			// the loop.
			result.append(buffer, static_cast<size_t>(std::max<ssize_t>(n, 0)));
			bEnded = n <= 0;
		}
		::close(out[0]);
		// When fork fails there is no child to wait for, and the -1 left here does not count as a
		// normal exit, so the result is "child failed".
		int status = -1;
		// A child that missed the deadline has to be killed first, or the wait below could block
		// without limit.
		if (pid > 0 && !bEnded)
			::kill(pid, SIGKILL);
		if (pid > 0)
			::waitpid(pid, &status, 0);
		return bEnded && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? result : "child failed";
	}

	// "<level>: <message>" of the lines logged under "config".
	static std::vector<std::string> ConfigWarnings()
	{
		// Messages are gathered in the order they were logged, which lets tests compare the
		// sequence as well as the texts.
		std::vector<std::string> lines;
		for (const LogLine& line : LinesOf("config"))
			lines.push_back(std::string(line.Verbosity._to_string()) + ": " + line.Message);
		return lines;
	}

	fs::path mDir;
};
} // namespace

TEST_F(TConfigurationTest, SchemasOfTheChainAreMerged)
{
	const TestHub hub;
	// Two keys from the server and four from the hub. The nested one counts once, as
	// tls.certificate, with no extra entry for tls.
	EXPECT_EQ(hub.GetSchema().GetMemberNames(true).size(), 6u);
	EXPECT_TRUE(hub.GetSchema().Required());
	EXPECT_TRUE(TConfiguration().RootConfigNode().isNull());
	EXPECT_EQ(TConfiguration().GetSchema().GetType(), Json::nullValue);

	struct Clashing : TestServer
	{
		// Declaring a key twice is refused even with a different type, and the error leaves
		// through the constructor.
		Clashing() { Schema() += JsonSchema({{"threads", JsonSchema(Json::intValue, "Again")}}); }
	};
	EXPECT_EQ(SchemaErrorOf([] { Clashing(); }),
	          "BAD_SCHEMA: Member 'threads' already exist and cannot be overwritten!");
}

TEST_F(TConfigurationTest, LoadingErrorTexts)
{
	TestServer server;
	const fs::path missing = mDir / "missing.conf";
	EXPECT_EQ(ConfigErrorOf([&] { server.LoadConfiguration(missing); }),
	          "Configuration file \"" + missing.string() + "\" doesn't exist!");

	// A folder exists but cannot be read as a file (permission bits do not stop root).
	const fs::path folder = mDir / "folder.conf";
	fs::create_directory(folder);
	EXPECT_EQ(ConfigErrorOf([&] { server.LoadConfiguration(folder); }),
	          "Can't open file \"" + folder.string() + "\", but it does exist (permissions maybe?)");
	if (::geteuid() != 0)
	{
		const fs::path locked = Write("locked.conf", "{}");
		fs::permissions(locked, fs::perms::none);
		EXPECT_EQ(ConfigErrorOf([&] { server.LoadConfiguration(locked); }),
		          "Can't open file \"" + locked.string() + "\", but it does exist (permissions maybe?)");
	}

	// The column is that of the closing brace, where a value was expected: the quoted key fills
	// columns 2 to 11, the colon is 12 and the space 13.
	const fs::path broken = Write("broken.conf", "{\"port-wss\": }");
	EXPECT_EQ(ConfigErrorOf([&] { server.LoadConfiguration(broken); }),
	          "* Line 1, Column 14\n  Syntax error: value, object or array expected.\n");
	const fs::path empty = Write("empty.conf", "");
	EXPECT_EQ(ConfigErrorOf([&] { server.LoadConfiguration(empty); }),
	          "* Line 1, Column 1\n  Syntax error: value, object or array expected.\n");
	// Deeper than the reader allows: an error, not an escaping library exception.
	const fs::path deep = Write("deep.conf", std::string(5000, '['));
	EXPECT_EQ(ConfigErrorOf([&] { server.LoadConfiguration(deep); }), "Exceeded stackLimit in readValue().");
	// None of these failures got as far as the hook or recorded a path. A document that parses but
	// breaks the schema does keep its path, as MissingRequiredKeyKeepsTheRawDocument shows.
	EXPECT_TRUE(server.Loaded.empty());
	EXPECT_TRUE(server.SettingsPath().empty());
}

TEST_F(TConfigurationTest, OnlyCommentsMayFollowTheDocument)
{
	struct Case
	{
		const char* label;
		std::string text;
		// Empty when the file loads.
		std::string error;
	};
	const std::string extra = "  Extra non-whitespace after JSON value.\n";
	const std::string open = "  Comment not closed after JSON value.\n";
	const std::vector<Case> cases = {
	    {"comment sign", R"({"a":"b"}#)", "* Line 1, Column 10\n" + extra},
	    {"closing brace", "{} }", "* Line 1, Column 4\n" + extra},
	    {"closing bracket", "[1]]", "* Line 1, Column 4\n" + extra},
	    {"second value", R"({"a":true} "x")", "* Line 1, Column 12\n" + extra},
	    {"second object", R"({"port-wss": 443} {"port-wss": 8443})", "* Line 1, Column 19\n" + extra},
	    {"second number", "1 2", "* Line 1, Column 3\n" + extra},
	    {"lone slash", R"({"a":"b"}/)", "* Line 1, Column 10\n" + extra},
	    {"slash after a comment", R"({"a":"b"}/**//)", "* Line 1, Column 14\n" + extra},
	    {"end of a comment only", "{} */", "* Line 1, Column 4\n" + extra},
	    {"zero byte", std::string("{} \0 x", 6), "* Line 1, Column 4\n" + extra},
	    {"after line ends", "{}\r\n\r\n  x", "* Line 3, Column 3\n" + extra},
	    {"comment not closed", R"({"a":"b"}/*)", "* Line 1, Column 10\n" + open},
	    {"comment of a star", "{} /*/", "* Line 1, Column 4\n" + open},
	    {"second comment not closed", "{}\n// fine\n/* fine */ /* never closed", "* Line 3, Column 12\n" + open},
	    {"line comment to the end", "{} // the end", ""},
	    {"empty line comment", R"({"a":"b"}//)", ""},
	    {"comments and line ends", "{}\r\n/**/ /* a\n b */\r// c\n\t \n", ""},
	    {"zero byte in a comment", std::string("{} /* \0 */", 10), ""},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.label);
		// A store without declared keys, so the syntax alone decides whether a file loads.
		TConfiguration config;
		const fs::path file = Write("trailing.conf", c.text);
		EXPECT_EQ(ConfigErrorOf([&] { config.LoadConfiguration(file); }), c.error);
		EXPECT_EQ(config.SettingsPath(), c.error.empty() ? file : fs::path());
	}
}

TEST_F(TConfigurationTest, RepeatedKeysAreLoggedAndTheLastOneWins)
{
	TestHub hub;
	// The port is given three times, the last time with its first letter escaped, so keys have to
	// be compared after decoding. The same text used as a string value or inside a comment must
	// not count as a key.
	const fs::path file = Write("hub.conf", "{\n"
	                                        "\t\"port-wss\": 1, \"note\": \"port-wss\", /* \"port-wss\": */\n"
	                                        "\t\"tls\": {\"certificate\": \"a\", \"certificate\": \"b\"},\n"
	                                        "\t\"list\": [{\"x\": 1}, {\"x\": 2, \"x\": 3}], \"x\": 4,\n"
	                                        "\t\"port-wss\": 2, \"\\u0070ort-wss\": 3\n"
	                                        "}");
	hub.LoadConfiguration(file);
	EXPECT_EQ(hub.mPort, 3u);
	EXPECT_EQ(hub.GetConfig("tls.certificate").asString(), "b");
	EXPECT_EQ(OneLine(hub.GetConfig("list")), R"([{"x":1},{"x":3}])");

	const std::string at = "\"" + file.string() + "\", Line ";
	// Warnings follow the order of the file, and a tab counts as one column. Repeats are judged
	// within one object: x occurs twice inside list.[1], but the top-level x is merely unknown.
	// Array positions count from 0.
	EXPECT_EQ(ConfigWarnings(),
	          (std::vector<std::string>{
	              "Warning: " + at + "3, Column 30: key \"tls.certificate\" given again; the last value is used",
	              "Warning: " + at + "4, Column 2: unknown key \"list\"",
	              "Warning: " + at + "4, Column 30: key \"list.[1].x\" given again; the last value is used",
	              "Warning: " + at + "4, Column 40: unknown key \"x\"",
	              "Warning: " + at + "5, Column 2: key \"port-wss\" given again; the last value is used",
	              "Warning: " + at + "5, Column 17: key \"port-wss\" given again; the last value is used"}));
}

TEST_F(TConfigurationTest, UnknownKeysAreLoggedWithTheNearestKnownOne)
{
	struct Case
	{
		const char* label;
		std::string text;
		// "<line>, Column <column>: <warning>" each.
		std::vector<std::string> warnings;
		// Empty when the file loads.
		std::string error;
	};
	// Suggestions stop at 64 bytes.
	const std::string wide(64, 'w');
	// An unknown key is reported once, at its opening quote, and the keys below it are not
	// reported as unknown: after "tsl" only the repeated certificate is mentioned. Misspelling a
	// required key gives both a warning and an error. Names of 63 bytes still get a suggestion,
	// while those of 65 bytes get none.
	const std::vector<Case> cases = {
	    {"known keys", R"({"port-wss": 1, "threads": 2, "tls": {"certificate": "c"}, "cors": {"a": "b"}})", {}, ""},
	    {"misspelt top-level key",
	     R"({"port-wss": 1, "thread": 2})",
	     {"1, Column 17: unknown key \"thread\" (did you mean \"threads\"?)"},
	     ""},
	    {"misspelt required key",
	     R"({"port-ws": 8443})",
	     {"1, Column 2: unknown key \"port-ws\" (did you mean \"port-wss\"?)"},
	     "VALUE_NOT_VALID: Missing required member 'port-wss' of type 'uint'"},
	    {"misspelt nested key",
	     "{\"port-wss\": 1,\n \"tls\": {\"certficate\": \"c\"}}",
	     {"2, Column 10: unknown key \"tls.certficate\" (did you mean \"tls.certificate\"?)"},
	     ""},
	    {"other case",
	     R"({"port-wss": 1, "Threads": 2})",
	     {"1, Column 17: unknown key \"Threads\" (did you mean \"threads\"?)"},
	     ""},
	    {"swapped letters",
	     R"({"port-wss": 1, "tsl": {"certificate": "c", "certificate": "d"}})",
	     {"1, Column 17: unknown key \"tsl\" (did you mean \"tls\"?)",
	      "1, Column 45: key \"tsl.certificate\" given again; the last value is used"},
	     ""},
	    {"no near key",
	     R"({"port-wss": 1, "colour": "red", "port": 2})",
	     {"1, Column 17: unknown key \"colour\"", "1, Column 34: unknown key \"port\""},
	     ""},
	    {"in an array of objects",
	     R"({"port-wss": 1, "listeners": [{"port": 1}, {"prot": 2, "host": "h"}]})",
	     {"1, Column 45: unknown key \"listeners.[1].prot\" (did you mean \"listeners.[1].port\"?)"},
	     "VALUE_NOT_VALID: Missing required member 'listeners.[1].port' of type 'uint'"},
	    {"escaped key",
	     R"({"port-wss": 1, "\u0074hread": 2})",
	     {"1, Column 17: unknown key \"thread\" (did you mean \"threads\"?)"},
	     ""},
	    {"keys in comments", "{\"port-wss\": 1 /* \"thread\": 2 */ // \"colour\"\n}", {}, ""},
	    {"object with a schema for any key", R"({"port-wss": 1, "cors": {"https://a": "*", "thread": "x"}})", {}, ""},
	    {"object without declared keys", R"({"port-wss": 1, "extra": {"a": {"b": 1}}})", {}, ""},
	    {"value without a type", R"({"port-wss": 1, "any": {"thread": {"b": 1}}})", {}, ""},
	    {"value of another kind",
	     R"({"port-wss": 1, "threads": {"thread": 2}})",
	     {},
	     "VALUE_NOT_VALID: Value type 'object' of member 'threads' is not convertible to type 'uint'"},
	    {"long key",
	     "{\"port-wss\": 1, \"" + wide.substr(1) + "\": 2}",
	     {"1, Column 17: unknown key \"" + wide.substr(1) + "\" (did you mean \"" + wide + "\"?)"},
	     ""},
	    {"key past the length of suggestions",
	     "{\"port-wss\": 1, \"" + wide + "w\": 2}",
	     {"1, Column 17: unknown key \"" + wide + "w\""},
	     ""},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.label);
		// Shrinking the history to nothing and enlarging it again drops the lines of the previous
		// case; without this, its warnings would be compared again here.
		logs::Logger::SetCachedHistorySize(0);
		logs::Logger::SetCachedHistorySize(1000);
		TestHub hub;
		// These keys cover the ways an object can be described: one schema for whatever key it
		// holds (cors), no declared keys at all (extra), no type (any), and declared keys inside
		// array elements (listeners). Only the last kind can yield unknown keys below it.
		hub.Schema() += JsonSchema(
		    {{"cors", JsonSchema(Json::objectValue, "Allowed origins", Json::Value(), false)
		                  .SetChildSchema(JsonSchema(Json::stringValue, "Methods"))},
		     {"extra", JsonSchema(Json::objectValue, "Free-form", Json::Value(), false)},
		     {"any", JsonSchema(Json::nullValue, "Anything", Json::Value(), false)},
		     {wide, JsonSchema(Json::uintValue, "Wide", Json::Value(), false)},
		     {"listeners",
		      JsonSchema(Json::arrayValue, "Listeners", Json::Value(), false)
		          .SetChildSchema(JsonSchema({{"port", JsonSchema(Json::uintValue, "Port")},
		                                      {"host", JsonSchema(Json::stringValue, "Host", "::", false)}}))}});
		const fs::path file = Write("keys.conf", c.text);
		EXPECT_EQ(SchemaErrorOf([&] { hub.LoadConfiguration(file); }), c.error);
		std::vector<std::string> expected;
		for (const std::string& warning : c.warnings)
			expected.push_back("Warning: \"" + file.string() + "\", Line " + warning);
		// Compared after failed loads as well, so the warnings have to be logged before the schema
		// error is thrown.
		EXPECT_EQ(ConfigWarnings(), expected);
	}
}

TEST_F(TConfigurationTest, MissingRequiredKeyKeepsTheRawDocument)
{
	TestServer server;
	const fs::path file = Write("server.conf", "// no port\n{\"threads\": 2, \"x\": [1]}");
	EXPECT_EQ(SchemaErrorOf([&] { server.LoadConfiguration(file); }),
	          "VALUE_NOT_VALID: Missing required member 'port-wss' of type 'uint'");
	EXPECT_TRUE(server.Loaded.empty());
	// The document is stored before it is checked, so after the error it can still be inspected as
	// it was written: undeclared keys remain, and the missing port is not added as null.
	EXPECT_EQ(OneLine(server.RootConfigNode()), R"({"threads":2,"x":[1]})");
	EXPECT_EQ(server.SettingsPath(), file);
}

TEST_F(TConfigurationTest, DefaultsAreFilledInAndVisible)
{
	TestHub hub;
	const fs::path file = Write("hub.conf", "{\n\t// the port\n\t\"port-wss\": 8443 /* inline */, \"extra\": true\n}");
	hub.LoadConfiguration(file);
	ASSERT_EQ(hub.Loaded.size(), 1u);
	EXPECT_EQ(hub.Loaded[0], file);
	EXPECT_EQ(hub.mPort, 8443u);
	EXPECT_EQ(hub.SettingsPath(), file);
	EXPECT_EQ(hub.GetConfig("threads").asUInt(), 1u);
	EXPECT_EQ(hub.GetConfig("tls.certificate").asString(), "cert.pem");
	// Members come out sorted by name. Declared keys that were not given are added, with null
	// where there is no default, and the undeclared extra is kept. The tls object is created just
	// to hold its default.
	EXPECT_EQ(OneLine(hub.RootConfigNode()),
	          R"({"big":null,"extra":true,"http-timeout":5000,"note":null,"port-wss":8443,)"
	          R"("threads":1,"tls":{"certificate":"cert.pem"}})");
	// A key filled in from its default counts as existing, while one that is neither given nor
	// declared does not.
	EXPECT_TRUE(hub.ConfigExists("threads"));
	EXPECT_TRUE(hub.ConfigExists("tls.certificate"));
	EXPECT_FALSE(hub.ConfigExists("tls.key"));
}

TEST_F(TConfigurationTest, SavedFileLoadsAgainWithTheSameValues)
{
	// The numbers sit where a detour through double would change them: -9007199254740993 is -(2^53
	// + 1), and the unsigned ones are 2^64 - 1, 2^64 - 2 and 2^64 - 3.
	TestHub hub;
	const fs::path file =
	    Write("hub.conf", R"({"port-wss": 8443, "big": -9007199254740993, "threads": 18446744073709551613,
	                          "http-timeout": 18446744073709551615,
	                          "extra": {"raw": "\u00e9 \u0000", "n": 1.5, "u": 18446744073709551614}})");
	hub.LoadConfiguration(file);
	const fs::path saved = mDir / "saved.conf";
	hub.Save(saved);
	// Declared keys get a comment with type, necessity, description and limits, and undeclared
	// ones like extra get none. The comma goes before the comment, or it would be commented out.
	// For a nested object the comment stands on the line above. A zero byte is written as an
	// escape, while other non-ASCII text stays as raw UTF-8.
	EXPECT_EQ(Read(saved),
	          "{\n"
	          "\t\"big\" : -9007199254740993, // <int> [optional] A wide setting\n"
	          "\t\"extra\" : \n"
	          "\t{\n"
	          "\t\t\"n\" : 1.5,\n"
	          "\t\t\"raw\" : \"\xc3\xa9 \\u0000\",\n"
	          "\t\t\"u\" : 18446744073709551614\n"
	          "\t},\n"
	          "\t\"http-timeout\" : 18446744073709551615, // <uint> [optional] Milliseconds before a forwarded request "
	          "fails\n"
	          "\t\"note\" : null, // <string> [optional] Free text over two lines\n"
	          "\t\"port-wss\" : 8443, // <uint> [REQUIRED] The port to run the server on\n"
	          "\t\"threads\" : 18446744073709551613, // <uint> [optional] Number of HTTP listener threads to start "
	          "[>=1]\n"
	          "\t// <object> [optional] \n"
	          "\t\"tls\" : \n"
	          "\t{\n"
	          "\t\t\"certificate\" : \"cert.pem\" // <string> [optional] Certificate chain\n"
	          "\t}\n"
	          "} // <object> [REQUIRED] ");

	TestHub again;
	again.LoadConfiguration(saved);
	EXPECT_EQ(again.RootConfigNode(), hub.RootConfigNode());
	EXPECT_EQ(again.GetConfig("big").asInt64(), -9007199254740993);
	EXPECT_EQ(again.GetConfig("threads").asUInt64(), 18446744073709551613u) << "above 2^63 and limited by >=1";
	EXPECT_EQ(again.GetConfig("http-timeout").asUInt64(), 18446744073709551615u);
	again.Save(mDir / "again.conf");
	// Saving what was loaded from a saved file gives the same bytes, so comments neither pile up
	// nor get lost on the way.
	EXPECT_EQ(Read(mDir / "again.conf"), Read(saved));
}

TEST_F(TConfigurationTest, StringBytesSurviveSaving)
{
	TConfiguration config;
	// The explicit length of 20 counts each escaped byte as one. Bytes that are not valid UTF-8
	// have to come back unchanged instead of being replaced.
	config.SetConfig("bytes", std::string("\xff\xfe invalid \xc3 utf-8 \x01", 20));
	config.SetConfig("key\nwith break", 1);
	config.Save(mDir / "bytes.conf");
	TConfiguration again;
	again.LoadConfiguration(mDir / "bytes.conf");
	EXPECT_EQ(again.RootConfigNode(), config.RootConfigNode());
}

TEST_F(TConfigurationTest, SaveReplacesTheFileWhole)
{
	TestServer server;
	server.LoadSubconfiguration(Parse(R"({"port-wss": 1})"), "");
	// Far longer than what is saved next, so if the new text were merely written over the start,
	// the old rest would show up in the comparison.
	const fs::path file = Write("server.conf", std::string(100000, ' ') + "{}");
	fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
	server.Save(file);
	EXPECT_EQ(Read(file), server.SaveToString());
	// The old file's permissions stay; no temporary file is left behind.
	EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
	EXPECT_EQ(Files(), std::vector<std::string>{"server.conf"});

	// The file written beside it has a name of its own length, within the limit for any name.
	const std::string longest(255, 'n');
	// With 255 bytes the name is already as long as allowed, so a temporary name made by appending
	// to it could not be created.
	Write(longest, "old");
	server.Save(mDir / longest);
	EXPECT_EQ(Read(mDir / longest), server.SaveToString());
	EXPECT_EQ(Files(), (std::vector<std::string>{longest, "server.conf"}));
	fs::remove(mDir / longest);

	// Through a link, the file it points to is replaced and the link stays.
	fs::create_symlink("server.conf", mDir / "link.conf");
	// Changing a value first makes the expected text differ from what the file already holds, so a
	// save that never reached the link's target would be noticed.
	server.SetConfig("threads", 3);
	server.Save(mDir / "link.conf");
	EXPECT_TRUE(fs::is_symlink(mDir / "link.conf"));
	EXPECT_EQ(Read(file), server.SaveToString());
}

TEST_F(TConfigurationTest, SaveFailuresAreReportedAndKeepTheOldFile)
{
	TestServer server;
	server.LoadSubconfiguration(Parse(R"({"port-wss": 1})"), "");

	const fs::path noFolder = mDir / "missing" / "server.conf";
	EXPECT_EQ(ConfigErrorOf([&] { server.Save(noFolder); }),
	          "Can't save configuration file \"" + noFolder.string() + "\": No such file or directory");
	// Saving does not create missing parent folders.
	EXPECT_FALSE(fs::exists(noFolder.parent_path()));

	// The new file is written but cannot take a name longer than the file system allows.
	const fs::path tooLong = mDir / std::string(256, 'n');
	EXPECT_EQ(ConfigErrorOf([&] { server.Save(tooLong); }),
	          "Can't save configuration file \"" + tooLong.string() + "\": File name too long");

	// The new file is written but cannot replace a folder.
	const fs::path folder = mDir / "folder.conf";
	// The subfolder shows afterwards that the contents were not touched.
	fs::create_directories(folder / "inside");
	EXPECT_EQ(ConfigErrorOf([&] { server.Save(folder); }),
	          "Can't save configuration file \"" + folder.string() + "\": Is a directory");
	EXPECT_TRUE(fs::is_directory(folder / "inside"));
	EXPECT_EQ(Files(), std::vector<std::string>{"folder.conf"});

	if (::geteuid() != 0)
	{
		const fs::path locked = mDir / "locked";
		fs::create_directory(locked);
		const fs::path old = locked / "server.conf";
		std::ofstream(old) << "old";
		// Without write permission on the folder no new file can be created beside the old one,
		// although reading it back still works. Root is left out above because these bits do not
		// hold it back.
		fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
		EXPECT_EQ(ConfigErrorOf([&] { server.Save(old); }),
		          "Can't save configuration file \"" + old.string() + "\": Permission denied");
		EXPECT_EQ(Read(old), "old");
	}
}

TEST_F(TConfigurationTest, FailedWriteKeepsTheOldFile)
{
	TestHub hub;
	hub.LoadSubconfiguration(Parse(R"({"port-wss": 1})"), "");
	// Makes the saved text well over the 4096 bytes that the child is allowed to write.
	hub.SetConfig("note", std::string(20000, 'x'));
	const std::string old = "{\"port-wss\": 2} // the file as it was\n";
	const fs::path file = Write("hub.conf", old);

	// The file size limit stops the new file half-way.
	const std::string error = InChild(
	    [&]
	    {
		    ::signal(SIGXFSZ, SIG_IGN);
		    // Going over this limit normally kills the process with SIGXFSZ; with the signal
		    // ignored, the write fails with an error that Save can report. The limit covers files
		    // and not pipes, so the message still reaches the parent. It is set in a child because
		    // an ordinary process cannot raise its hard limit again.
		    const rlimit limit{4096, 4096};
		    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
			    return std::string("no limit");
		    return ConfigErrorOf([&] { hub.Save(file); });
	    });
	EXPECT_EQ(error, "Can't save configuration file \"" + file.string() + "\": File too large");
	EXPECT_EQ(Read(file), old);
	EXPECT_EQ(Files(), std::vector<std::string>{"hub.conf"});
}

TEST_F(TConfigurationTest, GetConfig)
{
	TestHub hub;
	// The unchecked load records the path but does not call the hook, so Loaded stays empty.
	hub.LoadSubconfigurationUnchecked(Parse(R"({"port-wss": 5, "other": {"x": 1}})"), "unchecked.conf");
	EXPECT_TRUE(hub.Loaded.empty());
	EXPECT_EQ(hub.SettingsPath(), fs::path("unchecked.conf"));
	EXPECT_EQ(OneLine(hub.GetConfig("port-wss")), "5");
	EXPECT_EQ(OneLine(hub.GetConfig("other.x")), "1");
	EXPECT_EQ(OneLine(hub.GetConfig("threads")), "1");
	// A declared key without a default yields null and not an error; only names that are neither
	// stored nor declared throw.
	EXPECT_EQ(OneLine(hub.GetConfig("big")), "null");
	EXPECT_EQ(ConfigErrorOf([&] { hub.GetConfig("nope"); }), "Member 'nope' doesn't exist!");
	// The message names just the part that could not be followed: tls is known, so "key.file" is
	// what remains.
	EXPECT_EQ(ConfigErrorOf([&] { hub.GetConfig("tls.key.file"); }), "Member 'key.file' doesn't exist!");
	try
	{
		// Caught by hand because ConfigErrorOf keeps only the text, and here the context matters:
		// there is no value to attach.
		hub.GetConfig("nope");
	}
	catch (const ConfigError& e)
	{
		EXPECT_TRUE(e.Context().isNull());
	}

	// The stored value comes first, then the default from the schema, then the caller's fallback.
	// The fallback also replaces a null, as for big, and covers a path missing from its first step
	// on.
	EXPECT_EQ(OneLine(hub.GetConfigOptional("port-wss", 9)), "5");
	EXPECT_EQ(OneLine(hub.GetConfigOptional("threads", 9)), "1");
	EXPECT_EQ(OneLine(hub.GetConfigOptional("big", 9)), "9");
	EXPECT_EQ(OneLine(hub.GetConfigOptional("nope.deeper", "d")), "\"d\"");
}

TEST_F(TConfigurationTest, SetAndRemoveConfig)
{
	TestServer server;
	// Missing parents are created on the way, even when the settings are still null.
	server.SetConfig("a.b", 1);
	EXPECT_EQ(OneLine(server.RootConfigNode()), R"({"a":{"b":1}})");
	// Setting index 1 of a new array fills index 0 with null.
	server.SetConfig("list.[1]", "x");
	EXPECT_EQ(OneLine(server.RootConfigNode()), R"({"a":{"b":1},"list":[null,"x"]})");
	server.RemoveConfig("a.b");
	// Removing something that is already gone, or never existed, is no error, and it still
	// notifies with null. The emptied parent stays as {}.
	server.RemoveConfig("a.b");
	server.RemoveConfig("gone.child");
	EXPECT_EQ(OneLine(server.RootConfigNode()), R"({"a":{},"list":[null,"x"]})");
	EXPECT_EQ(server.Changes, (std::vector<std::pair<std::string, std::string>>{
	                              {"a.b", "1"}, {"list.[1]", "\"x\""}, {"a.b", "null"}, {"gone.child", "null"}}));

	// A path that cannot be made leaves the settings as they were.
	const std::string before = OneLine(server.RootConfigNode());
	try
	{
		server.SetConfig("fresh.[100000000]", 7);
		ADD_FAILURE() << "no error";
	}
	catch (const ConfigError& e)
	{
		// The context carries the value that could not be stored.
		EXPECT_EQ(OneLine(e.Context()), "7");
	}
	// The path fails at its second step, so the new parent "fresh" must not be left behind either.
	EXPECT_EQ(OneLine(server.RootConfigNode()), before);

	// With an array at the root, a member name has nothing to attach to, so both changing and
	// removing are refused.
	server.LoadSubconfigurationUnchecked(Parse("[1]"), "");
	// Forgets the earlier notifications, so the check at the end covers the refused calls alone.
	server.Changes.clear();
	try
	{
		server.SetConfig("a", Parse(R"({"v": 2})"));
		ADD_FAILURE() << "no error";
	}
	catch (const ConfigError& e)
	{
		EXPECT_STREQ(e.what(), "Could not set config because settings aren't a valid object!");
		EXPECT_EQ(OneLine(e.Context()), R"({"v":2})");
	}
	try
	{
		server.RemoveConfig("a");
		ADD_FAILURE() << "no error";
	}
	catch (const ConfigError& e)
	{
		EXPECT_STREQ(e.what(), "Could not remove config because settings aren't a valid object!");
		EXPECT_TRUE(e.Context().isNull());
	}
	// Cleared settings are null. Setting a value would start a new object from there, but removing
	// one is refused.
	server.Clear();
	EXPECT_EQ(ConfigErrorOf([&] { server.RemoveConfig("a"); }),
	          "Could not remove config because settings aren't a valid object!");
	EXPECT_TRUE(server.Changes.empty());
}

TEST_F(TConfigurationTest, ResetToDefault)
{
	TestServer server;
	// Gives the reset a path to forget.
	server.SetSettingsPath("old.conf");
	server.ResetToDefault();
	// The required port has no default: the blank document stays and nothing is notified.
	EXPECT_EQ(OneLine(server.RootConfigNode()), R"({"port-wss":null,"threads":1})");
	EXPECT_TRUE(server.SettingsPath().empty());
	EXPECT_TRUE(server.Loaded.empty());

	TConfiguration complete(JsonSchema({{"threads", JsonSchema(Json::uintValue, "Threads", 2, false)}}));
	complete.ResetToDefault();
	EXPECT_EQ(OneLine(complete.RootConfigNode()), R"({"threads":2})");
	// Descriptions are attached to the nodes as JSON comments, which compact output leaves out, so
	// they are looked at directly.
	EXPECT_EQ(complete.RootConfigNode()["threads"].getComment(Json::commentAfterOnSameLine),
	          "// <uint> [optional] Threads");

	// Clearing the original afterwards shows that the copy holds its own document. Clearing leaves
	// the schema in place, so the two schemas still compare equal.
	TConfiguration copy(complete);
	complete.Clear();
	EXPECT_TRUE(complete.RootConfigNode().isNull());
	EXPECT_EQ(OneLine(copy.RootConfigNode()), R"({"threads":2})");
	EXPECT_EQ(copy.GetSchema(), complete.GetSchema());
}

TEST_F(TConfigurationTest, OnConfigLoadedErrorsPropagate)
{
	struct Strict : TestServer
	{
		void OnConfigLoaded(const fs::path& filename) override
		{
			// The base hook has to run first, since it is what fills mPort.
			TestServer::OnConfigLoaded(filename);
			if (mPort == 0)
				throw ConfigError("Port 0 is not a port", GetConfig("port-wss"));
		}
	};
	Strict strict;
	// Zero is a valid uint, so it passes the schema and only the hook rejects it. The exception
	// must reach the caller of LoadConfiguration unchanged.
	EXPECT_EQ(ConfigErrorOf([&] { strict.LoadConfiguration(Write("zero.conf", R"({"port-wss": 0})")); }),
	          "Port 0 is not a port");
}

TEST_F(TConfigurationTest, ConcurrentReadersOfALoadedStore)
{
	TestHub hub;
	// Loading is finished before any thread starts, and nothing writes afterwards. Lookup,
	// fallback and saving to text therefore have to work side by side without a lock held by the
	// caller.
	hub.LoadConfiguration(Write("hub.conf", R"({"port-wss": 1})"));
	std::vector<std::thread> readers;
	for (int t = 0; t < 4; ++t)
	{
		readers.emplace_back(
		    [&hub]
		    {
			    for (int i = 0; i < 200; ++i)
			    {
				    EXPECT_EQ(hub.GetConfig("threads").asUInt(), 1u);
				    EXPECT_EQ(hub.GetConfigOptional("missing", 3).asInt(), 3);
				    EXPECT_FALSE(hub.SaveToString().empty());
			    }
		    });
	}
	// The readers use hub by reference, so they must finish before it goes out of scope.
	for (std::thread& reader : readers)
		reader.join();
}
